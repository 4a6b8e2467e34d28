// cz_bench [-n blocks] [-s 16|32|64] [--seed N] [--keep file]
// Generates a block file of realistic VKN data and reports, for the same
// bytes in the same run: the .cz coder's compression and decompression
// MB/s (of uncompressed bytes) and size ratio, zlib levels 1 and 6 per
// block in process, and gzip -1, gzip -6 and zstd -3 on the whole file;
// last, .cz decoding against gzip -6 decoding as a ratio (median of five).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blockfile.h"
#include "czblock.h"
#include "vkngen.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepeats = 3;
constexpr int kRatioRounds = 5;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Row {
  std::string name;
  double in_bytes, out_bytes, comp_s, decomp_s;
};

void print(const Row& r) {
  std::printf("%-22s %8.3f %10.1f %10.1f\n", r.name.c_str(), r.out_bytes / r.in_bytes,
              r.in_bytes / r.comp_s / 1e6, r.decomp_s > 0 ? r.in_bytes / r.decomp_s / 1e6 : 0.0);
}

// Runs argv with stdin from `in` and stdout to `out`; returns wall seconds,
// or a negative value when the tool is missing or fails.
double run_tool(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
  auto t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (i < 0 || o < 0) _exit(127);
    dup2(i, 0);
    dup2(o, 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  double s = seconds_since(t);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
}

long file_size(const std::string& p) {
  FILE* f = fopen(p.c_str(), "rb");
  if (!f) return -1;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fclose(f);
  return n;
}

// Order-1 conditional entropy of each block (the previous byte as context,
// starting from 0 as the coder does), summed: the floor of an ideal order-1
// coder that knows each block's statistics in advance.
double order1_bytes(const std::vector<std::vector<unsigned char>>& blocks) {
  double bits = 0;
  std::vector<double> pair(65536), ctx(256);
  for (const auto& b : blocks) {
    std::fill(pair.begin(), pair.end(), 0);
    std::fill(ctx.begin(), ctx.end(), 0);
    unsigned prev = 0;
    for (unsigned char c : b) {
      pair[prev * 256 + c] += 1;
      ctx[prev] += 1;
      prev = c;
    }
    for (unsigned i = 0; i < 65536; ++i)
      if (pair[i] > 0) bits -= pair[i] * std::log2(pair[i] / ctx[i / 256]);
  }
  return bits / 8;
}

}  // namespace

int main(int argc, char** argv) {
  int nblocks = 64, size = 65536;
  uint64_t seed = 1;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-n") nblocks = std::atoi(argv[i + 1]);
    else if (a == "-s") size = std::atoi(argv[i + 1]) * 1024;
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--keep") keep = argv[i + 1];
  }
  if (size != 16384 && size != 32768 && size != 65536) size = 65536;

  // The block file, in memory and on disc for the command-line tools.
  vkngen::Options o;
  o.seed = seed;
  vkngen::Generator g(o);
  std::vector<std::vector<unsigned char>> blocks;  // header + data of each block
  char tmpl[] = "/tmp/cz_bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string file = keep.empty() ? dir + "/vkn.blk" : keep;
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  blockfile::Writer w(fd, size);
  double content = 0;
  for (int b = 0; b < nblocks; ++b) {
    auto words = g.block(static_cast<std::size_t>(size - 24) / 8);
    std::vector<unsigned char> d(words.size() * 8);
    std::memcpy(d.data(), words.data(), d.size());
    w.write_block(d, b + 1);
    std::vector<unsigned char> blk(24 + d.size());
    blockfile::store_header(blk.data(), blockfile::data_header(static_cast<int32_t>(d.size()), b + 1));
    std::memcpy(blk.data() + 24, d.data(), d.size());
    content += static_cast<double>(blk.size());
    blocks.push_back(std::move(blk));
  }
  close(fd);
  const double file_bytes = static_cast<double>(file_size(file));
  std::printf("VKN block file: %d blocks of %d bytes, %.0f bytes (%.0f of headers and data)\n",
              nblocks, size, file_bytes, content);
  std::printf("order-1 entropy floor: ratio %.3f\n", order1_bytes(blocks) / content);
  std::printf("%-22s %8s %10s %10s\n", "coder", "ratio", "comp MB/s", "dec MB/s");

  // .cz, block by block, as the tools and the sort's reader do it.
  std::vector<std::vector<unsigned char>> cz_payloads;
  {
    std::vector<std::vector<unsigned char>> payloads(blocks.size());
    std::vector<unsigned char> out(cz::kMaxPayload), back(cz::kMaxBlockContent);
    double best_c = 1e9, best_d = 1e9, total = 0;
    for (int r = 0; r < kRepeats; ++r) {
      auto t = Clock::now();
      total = 0;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        int len = static_cast<int>(blocks[i].size());
        do_compress(blocks[i].data(), out.data(), &len, cz::kMaxPayload);
        payloads[i].assign(out.begin(), out.begin() + len);
        payloads[i].resize(static_cast<std::size_t>(len) + 3, 0);
        total += 24 + len;
      }
      best_c = std::min(best_c, seconds_since(t));
      t = Clock::now();
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        int len = 0;
        do_decompress(payloads[i].data(), back.data(), &len, static_cast<int>(payloads[i].size() - 3),
                      cz::kMaxBlockContent);
        if (static_cast<std::size_t>(len) != blocks[i].size() ||
            std::memcmp(back.data(), blocks[i].data(), blocks[i].size()) != 0) {
          std::fprintf(stderr, "cz_bench: block %zu does not decode\n", i);
          return 1;
        }
      }
      best_d = std::min(best_d, seconds_since(t));
    }
    print({".cz (per block)", content, total, best_c, best_d});
    cz_payloads = std::move(payloads);
  }

  // zlib in process, per block.
  for (int level : {1, 6}) {
    std::vector<std::vector<unsigned char>> z(blocks.size());
    std::vector<unsigned char> back(cz::kMaxBlockContent);
    double best_c = 1e9, best_d = 1e9, total = 0;
    for (int r = 0; r < kRepeats; ++r) {
      auto t = Clock::now();
      total = 0;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        uLongf n = compressBound(blocks[i].size());
        z[i].resize(n);
        compress2(z[i].data(), &n, blocks[i].data(), blocks[i].size(), level);
        z[i].resize(n);
        total += static_cast<double>(n);
      }
      best_c = std::min(best_c, seconds_since(t));
      t = Clock::now();
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        uLongf n = back.size();
        uncompress(back.data(), &n, z[i].data(), z[i].size());
      }
      best_d = std::min(best_d, seconds_since(t));
    }
    print({"zlib -" + std::to_string(level) + " (per block)", content, total, best_c, best_d});
  }

  // Debian's command-line tools on the whole file.
  struct Tool {
    std::string name;
    std::vector<std::string> comp, decomp;
  };
  const Tool tools[] = {{"gzip -1 (file)", {"gzip", "-1", "-c"}, {"gzip", "-d", "-c"}},
                        {"gzip -6 (file)", {"gzip", "-6", "-c"}, {"gzip", "-d", "-c"}},
                        {"zstd -3 (file)", {"zstd", "-3", "-q", "-c"}, {"zstd", "-d", "-q", "-c"}}};
  for (const auto& t : tools) {
    std::string packed = dir + "/packed", unpacked = dir + "/unpacked";
    double best_c = 1e9, best_d = 1e9;
    bool ok = true;
    for (int r = 0; r < kRepeats && ok; ++r) {
      double c = run_tool(t.comp, file, packed);
      double d = c < 0 ? -1 : run_tool(t.decomp, packed, unpacked);
      ok = c >= 0 && d >= 0 && file_size(unpacked) == static_cast<long>(file_bytes);
      best_c = std::min(best_c, c);
      best_d = std::min(best_d, d);
    }
    if (!ok) {
      std::printf("%-22s (not available)\n", t.name.c_str());
      continue;
    }
    print({t.name, file_bytes, static_cast<double>(file_size(packed)), best_c, best_d});
    unlink(packed.c_str());
    unlink(unpacked.c_str());
  }
  std::printf("(tool figures include process start; ratios of the tools are of the whole file, "
              "filler included)\n");

  // .cz decoding against gzip -6 decoding of the same data, timed in
  // alternating rounds (so that both meet the same load): the median of the
  // rounds' ratios of uncompressed bytes per second.
  {
    const std::string packed = dir + "/ratio.gz", unpacked = dir + "/ratio.out";
    std::vector<unsigned char> back(cz::kMaxBlockContent);
    std::vector<double> ratios;
    if (run_tool({"gzip", "-6", "-c"}, file, packed) >= 0) {
      for (int r = 0; r < kRatioRounds; ++r) {
        auto t = Clock::now();
        for (std::size_t i = 0; i < blocks.size(); ++i) {
          int len = 0;
          do_decompress(cz_payloads[i].data(), back.data(), &len, static_cast<int>(cz_payloads[i].size() - 3),
                        cz::kMaxBlockContent);
        }
        const double cz_rate = content / seconds_since(t);
        const double d = run_tool({"gzip", "-d", "-c"}, packed, unpacked);
        if (d < 0) break;
        ratios.push_back(cz_rate / (file_bytes / d));
      }
    }
    if (ratios.size() == static_cast<std::size_t>(kRatioRounds)) {
      std::sort(ratios.begin(), ratios.end());
      std::printf(".cz decoding / gzip -6 decoding: %.3f (median of %d rounds)\n", ratios[kRatioRounds / 2],
                  kRatioRounds);
    } else {
      std::printf(".cz decoding / gzip -6 decoding: (gzip not available)\n");
    }
    unlink(packed.c_str());
    unlink(unpacked.c_str());
  }
  if (keep.empty()) unlink(file.c_str());
  rmdir(dir.c_str());
  return 0;
}
