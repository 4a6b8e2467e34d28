// Disc-resident spectra: updates per second through disc_update and the
// update thread with 1, 16 and 64 spectrum files (16 blocks of 64 KiB each),
// beside plain pwrite of the same blocks, as many times as the update path
// wrote them, in the same run.  The ratio is the update path's time over
// the pwrite time.
//
//   build/bin/bench_zqsort_disc [updates] [directory]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zqsort_host.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlocksEach = 16;
constexpr int kBlock = 65536;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long updates = argc > 1 ? std::atol(argv[1]) : 4000000;
  const std::string base = argc > 2 ? argv[2] : "/tmp";
  // mkdtemp overwrites the six X's in place, so the string must be writable, and it holds the real
  // directory name afterwards.
  std::string dir = base + "/bench_discXXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  static sort_cntl_struct table{};
  sort_cntl = &table;
  // The low 24 bits of the process id go into the key, so that benchmarks running side by side ask
  // for different semaphore sets: pid 0x1234 gives 0x0b001234 as the macro's argument.
  const int key = SORT_SYSTEM_SEM_KEY(0x0b000000 | (getpid() & 0xffffff));
  if (sema_init(key, SORT_SYSTEM_SEMS) != 0) {
    std::fprintf(stderr, "no semaphore set\n");
    return 1;
  }
  table.zqsort_syssemkey = key;
  std::snprintf(table.specdir, sizeof table.specdir, "%s", dir.c_str());
  std::printf("%-9s %14s %14s %14s %8s\n", "spectra", "updates/s", "blocks", "pwrite blk/s", "ratio");
  for (int nspec : {1, 16, 64}) {
    std::vector<std::string> names;
    std::vector<char*> cnames;
    std::vector<int> basev, blocks;
    // One file's image: 512 bytes ahead of the blocks, then 16 * 65536, which makes 1049088 bytes.
    // The pwrite loop skips the same 512.
    std::vector<char> zero(512 + static_cast<size_t>(kBlocksEach) * kBlock, 0);
    for (int s = 0; s < nspec; ++s) {
      names.push_back("spec" + std::to_string(s));
      const std::string path = dir + "/" + names.back();
      FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(zero.data(), 1, zero.size(), f);
      std::fclose(f);
      // Blocks are numbered through all the files, so spectrum 3 starts at block 48.
      basev.push_back(s * kBlocksEach);
      blocks.push_back(kBlocksEach);
    }
    // Pointers are taken only once names has stopped growing: a reallocation moves the strings,
    // and short ones hold their characters inside the object.
    for (auto& n : names) cnames.push_back(n.data());
    // These globals point into vectors of this pass, so each pass has to set them again before
    // disc_sortinit.
    specnames_ptr = cnames.data();
    discspecbase_ptr = basev.data();
    discspecblocks_ptr = blocks.data();
    nspectra = 0;
    std::memset(exec_fptr, 0, sizeof exec_fptr);
    std::fflush(stdout);
    FILE* saved = stdout;
    stdout = std::fopen("/dev/null", "w");  // the library's progress lines
    disc_sortinit(nspec * kBlocksEach);
    for (int s = 0; s < nspec; ++s) disc_specinit(s, 0, 4);
    std::mt19937 rng(1);
    // Four-byte elements in one file: 16 * 65536 / 4 = 262144.
    const uint32_t elements = kBlocksEach * kBlock / 4;
    // All targets are drawn before the clock starts, which keeps the generator's cost out of the
    // update time.
    std::vector<std::pair<int, int>> work(static_cast<size_t>(updates));
    for (auto& w : work) w = {static_cast<int>(rng() % static_cast<uint32_t>(nspec)), static_cast<int>(rng() % elements)};
    const auto t0 = Clock::now();
    for (const auto& w : work) disc_update(w.first, w.second, 0, 0);
    // The flush belongs to the timed span, so the updates' rate includes its cost.
    disc_flush();
    const auto t1 = Clock::now();
    std::fclose(stdout);
    stdout = saved;
    const int written = disc_block_updates;
    // The same number of 64 KiB writes over the same blocks.
    std::vector<int> fds;
    for (auto& n : names) fds.push_back(open((dir + "/" + n).c_str(), O_RDWR | O_CLOEXEC));
    std::vector<char> block(kBlock, 1);
    const auto t2 = Clock::now();
    for (int i = 0; i < written; ++i) {
      const int s = static_cast<int>(rng() % static_cast<uint32_t>(nspec));
      // Start of a random block: block 3 lies at 512 + 3 * 65536 = 197120.
      const off_t at = 512 + static_cast<off_t>(rng() % kBlocksEach) * kBlock;
      if (pwrite(fds[static_cast<size_t>(s)], block.data(), kBlock, at) != kBlock) return 1;
    }
    const auto t3 = Clock::now();
    for (int fd : fds) close(fd);
    // Both times cover the same number of blocks, so 3 s against 2 s prints 1.50, and a larger
    // ratio means a slower update path.
    const double ts = seconds(t0, t1), tp = seconds(t2, t3);
    std::printf("%-9d %14.0f %14d %14.0f %8.2f\n", nspec, static_cast<double>(updates) / ts, written,
                written / tp, ts / tp);
    // The files must go before the final rmdir, which removes only an empty directory.
    for (auto& n : names) std::remove((dir + "/" + n).c_str());
  }
  sema_delete(key);
  rmdir(dir.c_str());
  return 0;
}
