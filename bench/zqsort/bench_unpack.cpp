// Unpack plus increment: items per second through libzqsort's Tarquen
// unpacker and the user code's slots into 1-D spectra, beside a plain C++
// loop over the same items (their addresses and values taken out of the
// blocks beforehand) into the same spectra, measured in the same run, and a
// plain loop that decodes the blocks' words without slots or checks.  The
// spectra lie in malloc'd memory and, for the second figure, in a shared
// memory object mapped as the store's counts are.
//
//   build/bin/bench_zqsort_unpack [blocks] [repeats]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tarquen/tarquen_gen.h"
#include "zqsort_host.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAddresses = 16;
constexpr int kChannels = 4096;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Item {
  uint16_t address, value;
};

// The user code's loop: every event unpacked, each wanted parameter's slot
// incremented into its spectrum.
long sort_blocks(const std::vector<std::vector<unsigned char>>& blocks, int32_t* spectra) {
  static wordstruct* slot[kAddresses];
  for (int a = 0; a < kAddresses; ++a) simples_addr[a] = &slot[a];
  long items = 0;
  for (const auto& b : blocks) {
    eventstart = eventptr = reinterpret_cast<int32_t*>(const_cast<unsigned char*>(b.data()));
    eventend = reinterpret_cast<int32_t*>(const_cast<unsigned char*>(b.data() + b.size()));
    while (tarquen_unpack() == 1) {
      for (int i = 1; i <= simples_found[0]; ++i) {
        const int a = simples_found[i];
        ++spectra[a * kChannels + (slot[a]->data & (kChannels - 1))];
      }
      items += simples_found[0];
    }
  }
  return items;
}

// The floor: the same items, already taken out, incremented in one loop.
long plain_loop(const std::vector<Item>& items, int32_t* spectra) {
  for (const Item& it : items) ++spectra[it.address * kChannels + (it.value & (kChannels - 1))];
  return static_cast<long>(items.size());
}

// A plain loop over the blocks' words: parameter items incremented, start
// and length words passed over; no slots, lists or checks.
long plain_decode(const std::vector<std::vector<unsigned char>>& blocks, int32_t* spectra) {
  long n = 0;
  for (const auto& b : blocks) {
    const auto* w = reinterpret_cast<const uint16_t*>(b.data());
    const size_t words = b.size() / 2;
    for (size_t i = 0; i + 1 < words; i += 2) {
      if (w[i] == 0xFFFF) continue;
      ++spectra[(w[i] & 0x3FFF) * kChannels + (w[i + 1] & (kChannels - 1))];
      ++n;
    }
  }
  return n;
}

template <class F>
double best_rate(int repeats, F&& run) {
  double best = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t = Clock::now();
    const long n = run();
    best = std::max(best, static_cast<double>(n) / seconds_since(t));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int nblocks = argc > 1 ? std::atoi(argv[1]) : 400;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  statistics_record record{};
  zqsorttest::reset_areas(&record);

  // Blocks of 32 KiB of events of 1-8 distinct parameters each.
  tarquen_test::Generator gen(3, kAddresses, kChannels, 8, true);
  std::vector<std::vector<unsigned char>> blocks;
  for (int i = 0; i < nblocks; ++i) blocks.push_back(gen.block(32768));
  std::vector<Item> items;
  for (const auto& b : blocks) {
    for (size_t at = 0; at + 4 <= b.size(); at += 4) {
      uint16_t w, d;
      std::memcpy(&w, &b[at], 2);
      std::memcpy(&d, &b[at + 2], 2);
      if (w != 0xFFFF) items.push_back({w, d});
    }
  }

  const size_t bytes = sizeof(int32_t) * kAddresses * kChannels;
  std::vector<int32_t> heap(kAddresses * kChannels, 0);
  const std::string name = "/bench_zqsort_" + std::to_string(getpid());
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  shm_unlink(name.c_str());
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    std::perror("bench: shared memory");
    return 1;
  }
  auto* shared = static_cast<int32_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  if (shared == MAP_FAILED) return 1;

  // Both ways count every item once.
  std::vector<int32_t> check(kAddresses * kChannels, 0);
  if (sort_blocks(blocks, check.data()) != gen.items() || plain_loop(items, heap.data()) != gen.items() ||
      check != heap || record.repeated_word + record.no_blockend + record.bad_startevent != 0) {
    std::fprintf(stderr, "bench: the unpacker and the plain loop disagree\n");
    return 1;
  }

  const double base = best_rate(repeats, [&] { return plain_loop(items, heap.data()); });
  const double decode = best_rate(repeats, [&] { return plain_decode(blocks, heap.data()); });
  const double unpack_heap = best_rate(repeats, [&] { return sort_blocks(blocks, heap.data()); });
  const double base_shared = best_rate(repeats, [&] { return plain_loop(items, shared); });
  const double unpack_shared = best_rate(repeats, [&] { return sort_blocks(blocks, shared); });
  std::printf("libzqsort unpack + increment: %d blocks of 32 KiB, %ld events, %ld items\n", nblocks, gen.events(),
              gen.items());
  std::printf("%-44s %10s\n", "", "ratio");
  std::printf("%-44s %10.3f\n", "plain loop over the items (baseline)", 1.0);
  std::printf("%-44s %10.3f\n", "plain loop over the blocks' words", decode / base);
  std::printf("%-44s %10.3f\n", "unpack + increment, malloc'd spectra", unpack_heap / base);
  std::printf("%-44s %10.3f\n", "plain loop, shared-memory spectra", base_shared / base);
  std::printf("%-44s %10.3f\n", "unpack + increment, shared-memory spectra", unpack_shared / base);
  munmap(shared, bytes);
  return 0;
}
