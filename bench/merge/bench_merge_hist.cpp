// Items histogrammed per second by the merge's histogrammer, with its
// histogram threads on and off, beside a plain loop that increments the
// same mapped spectra for the same items in the same run (the ratios are to
// that loop).  The items come in groups of 255 as the merge hands them on: 85%
// ADC items (three in four on one of 512 mapped channels, values below
// 4096), the rest other data words, pile-up items and sync pulses; the
// spectra (512 of 4096 counts and "Stat") are mapped and zeroed first.
// With threads on the figure runs to the end of the last half the
// histogram thread counts, and the main thread's own share (copying and
// handing over, its waits included) is shown beside it.  Each round times
// the plain loop and both modes; the figures are the medians of 5 rounds,
// each ratio taken within its round.  Goal: threads on >= 0.8 of the plain
// loop.
//
//   bench_merge_hist [million items]
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "merge_histogram.h"

namespace {

using namespace plosk::merge;
using Clock = std::chrono::steady_clock;

constexpr int kMapped = 512;
constexpr int kLength = 4096;

std::map<std::string, uint32_t*>& spectra() {
  static std::map<std::string, uint32_t*> m;
  return m;
}
void* map_spectrum(const char* name) {
  auto& p = spectra()[name];
  if (!p) {
    void* m = mmap(nullptr, kLength * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    p = m == MAP_FAILED ? nullptr : static_cast<uint32_t*>(m);
  }
  return p;
}
int spectrum_length(const char*) { return kLength * 4; }
int release_spectrum(const char*, void*) { return 0; }

std::vector<uint32_t> make_items(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<uint32_t> w;
  w.reserve(2 * n);
  uint32_t t = 0;
  for (size_t i = 0; i < n; ++i) {
    t = (t + uint32_t(rng() % 64)) & 0xFFFFFFF;
    const uint32_t r = uint32_t(rng() % 100);
    uint32_t word;
    if (r < 85) {
      const uint32_t channel = r < 64 ? uint32_t(rng() % kMapped) : kMapped + uint32_t(rng() % 512);
      word = 0xC0000000u | channel << 16 | uint32_t(rng() % kLength);
    } else if (r < 90) {
      word = 0xE0000000u | uint32_t(rng() % kMapped) << 16;
    } else if (r < 95) {
      word = 0x80100000u | uint32_t(rng() % 64) << 24 | uint32_t(rng() % 32);
    } else {
      word = 0x80400000u;
    }
    w.push_back(word);
    w.push_back(t);
  }
  return w;
}

// The plain loop: each ADC item of a mapped channel adds one to its count.
double run_plain(const std::vector<uint32_t>& w, uint32_t* const* spec) {
  auto t0 = Clock::now();
  for (size_t i = 0; i < w.size(); i += 2) {
    const uint32_t x = w[i];
    if ((x >> 28) != 0xC) continue;
    if (uint32_t* s = spec[(x >> 16) & 0xFFF]) ++s[x & 0xFFFF];
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Result {
  double total;  // seconds to the last count
  double main;   // seconds the main thread spent handing over
};

Result run_hist(MergeHistogrammer& h, const std::vector<uint32_t>& w) {
  auto t0 = Clock::now();
  const size_t group = 2 * kGroupItems;
  for (size_t i = 0; i < w.size(); i += group) h.Mergehistogram_data(w.data() + i, int(std::min(group, w.size() - i)));
  auto t1 = Clock::now();
  h.Mergehistogram_flush();
  auto t2 = Clock::now();
  return {std::chrono::duration<double>(t2 - t0).count(), std::chrono::duration<double>(t1 - t0).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const double millions = argc > 1 ? std::atof(argv[1]) : 8.0;
  const size_t n = size_t(millions * 1e6);
  const std::vector<uint32_t> w = make_items(n);

  int enable = 1, trace = 0, threads = 1, order = 0;
  int stats[64] = {};
  MergeHistogrammer h({&map_spectrum, &spectrum_length, &release_spectrum});
  h.shared = {&enable, &trace, stats, &threads, &order};
  std::vector<uint32_t*> plain(kHistChannels, nullptr);
  h.Local_Get_spectrum("Stat", 0);
  for (int c = 0; c < kMapped; ++c) {
    h.Local_Get_spectrum(("adc" + std::to_string(c)).c_str(), c);
    plain[size_t(c)] = h.entry(c).counts;
  }
  std::vector<uint32_t> once(size_t(kMapped) * kLength, 0);
  for (size_t i = 0; i < w.size(); i += 2)
    if ((w[i] >> 28) == 0xC && ((w[i] >> 16) & 0xFFF) < kMapped) ++once[((w[i] >> 16) & 0xFFF) * kLength + (w[i] & 0xFFFF)];

  constexpr int kRounds = 5;
  std::vector<double> tp, on, on_main, off, r_on, r_main, r_off;
  for (int rep = 0; rep < kRounds; ++rep) {
    tp.push_back(run_plain(w, plain.data()));
    threads = 1;
    Result r = run_hist(h, w);
    on.push_back(r.total);
    on_main.push_back(r.main);
    threads = 0;
    off.push_back(run_hist(h, w).total);
    r_on.push_back(tp.back() / on.back());
    r_main.push_back(tp.back() / on_main.back());
    r_off.push_back(tp.back() / off.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // Fifteen runs over the same items, each of which counts every item once.
  static_assert(3 * kRounds == 15);
  for (int c = 0; c < kMapped; ++c)
    for (int v = 0; v < kLength; ++v)
      if (h.entry(c).counts[v] != 15 * once[size_t(c) * kLength + size_t(v)]) {
        std::fprintf(stderr, "bench_merge_hist: channel %d value %d: %u counted, not 15 x %u\n", c, v,
                     h.entry(c).counts[v], once[size_t(c) * kLength + size_t(v)]);
        return 1;
      }

  std::printf("merge histogramming, %.1f million items in groups of 255, batches of %d, medians of %d rounds\n",
              millions, kHistBatchItems, kRounds);
  std::printf("%-34s %16s %14s\n", "", "items/s", "vs plain loop");
  auto line = [&](const char* what, const std::vector<double>& s, const std::vector<double>& ratio, const char* goal) {
    std::printf("%-34s %16.3g %13.2fx%s\n", what, double(n) / median(s), median(ratio), goal);
  };
  line("plain increment loop", tp, std::vector<double>(kRounds, 1.0), "");
  line("histogrammer, threads off", off, r_off, "");
  line("histogrammer, threads on", on, r_on, "   (goal >= 0.80x)");
  line("  of which the main thread's share", on_main, r_main, "");
  return 0;
}
