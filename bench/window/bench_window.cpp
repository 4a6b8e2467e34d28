// Window reads over a 4096 x 4096 matrix: same-type copy, 16-bit to 32-bit,
// 32-bit to float, byte-reversed 32-bit counts, and down-sampling by 16.
// Each case reports the spectrum bytes it goes through per second (GB_s)
// and its ratio to memcpy of the same number of bytes, timed in the same
// run (vs_memcpy).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "byteorder.h"
#include "resize.h"
#include "spectrum_header.h"
#include "window.h"

namespace {

constexpr uint32_t kSide = 4096;
constexpr uint32_t kCells = kSide * kSide;

using Clock = std::chrono::steady_clock;

struct Matrix {
  HEADER h{};
  std::vector<uint8_t> counts;
  uint32_t type;
  Matrix(uint32_t t, bool reversed) : type(t) {
    auto w = [&](uint32_t v) { return reversed ? plosk::bswap32(v) : v; };
    h.magic = w(plosk::spectrum::kSpectrumMagic);
    h.dimension = w(2);
    h.base[0] = h.base[1] = 0;
    h.range[0] = h.range[1] = w(kSide);
    const size_t es = static_cast<size_t>(plosk::spectrum::kTypeSize[t]);
    counts.resize(kCells * es);
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<uint8_t>(i * 37 + (i >> 9));
    if (t == TYPE_32_BIT_FLOAT || t == TYPE_32_BIT_SIGNED)  // keep the values small and exact
      for (size_t i = 0; i < kCells; ++i) counts[4 * i + 3] = 0, counts[4 * i + 2] &= 0x3F;
  }
};

// memcpy of `bytes` in the same run: best of a few tries, bytes per second.
double memcpyRate(size_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return static_cast<double>(bytes) / best;
}

template <class Fn>
void timed(benchmark::State& state, size_t bytes, Fn fn) {
  const double ref = memcpyRate(bytes);
  fn();  // warm the pages
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    fn();
    benchmark::ClobberMemory();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  const double rate = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / total;
  state.counters["GB_s"] = rate / 1e9;
  state.counters["memcpy_GB_s"] = ref / 1e9;
  state.counters["vs_memcpy"] = rate / ref;
}

void readWhole(benchmark::State& state, uint32_t type, uint32_t typeout, bool reversed) {
  Matrix m(type, reversed);
  std::vector<uint8_t> out(kCells * static_cast<size_t>(plosk::spectrum::kTypeSize[typeout]));
  uint32_t base[8] = {0, 0}, range[8] = {kSide, kSide};
  timed(state, m.counts.size(), [&] {
    int32_t size[8] = {1, 1};
    uint32_t flag = 0, count = kCells;
    benchmark::DoNotOptimize(sasGetWindow2(m.counts.data(), m.counts.size(), out.data(), out.size(),
                                           &m.h, type, typeout, base, range, size, 0, &count, &flag,
                                           1));
  });
}

void BM_SameTypeContiguousRead(benchmark::State& state) {
  readWhole(state, TYPE_32_BIT_UNSIGNED, TYPE_32_BIT_UNSIGNED, false);
}
void BM_Unsigned16To32(benchmark::State& state) {
  readWhole(state, TYPE_16_BIT_UNSIGNED, TYPE_32_BIT_UNSIGNED, false);
}
void BM_Unsigned32ToFloat(benchmark::State& state) {
  readWhole(state, TYPE_32_BIT_UNSIGNED, TYPE_32_BIT_FLOAT, false);
}
void BM_Signed32ToFloat(benchmark::State& state) {
  readWhole(state, TYPE_32_BIT_SIGNED, TYPE_32_BIT_FLOAT, false);
}
void BM_FloatToSigned32(benchmark::State& state) {
  readWhole(state, TYPE_32_BIT_FLOAT, TYPE_32_BIT_SIGNED, false);
}
// A byte-reversed 32-bit spectrum read into host order (as signed counts,
// so that every element is reversed and converted).
void BM_Reversed32Read(benchmark::State& state) {
  readWhole(state, TYPE_32_BIT_UNSIGNED, TYPE_32_BIT_FLOAT, true);
}

// Host-order 32-bit counts written into a byte-reversed spectrum of the
// same type: one reversing copy.
void BM_Reversed32Write(benchmark::State& state) {
  Matrix m(TYPE_32_BIT_UNSIGNED, true);
  std::vector<uint8_t> data(m.counts.size(), 5);
  uint32_t base[8] = {0, 0}, range[8] = {kSide, kSide};
  timed(state, m.counts.size(), [&] {
    uint32_t flag = 0, count = kCells;
    benchmark::DoNotOptimize(sasPutWindow(m.counts.data(), m.counts.size(), data.data(),
                                          data.size(), &m.h, TYPE_32_BIT_UNSIGNED,
                                          TYPE_32_BIT_UNSIGNED, base, range, 0, &count, &flag));
  });
}

void BM_DownSampleBy16(benchmark::State& state) {
  Matrix m(TYPE_32_BIT_UNSIGNED, false);
  std::vector<uint8_t> out((kSide / 16) * (kSide / 16) * 4);
  uint32_t base[8] = {0, 0}, range[8] = {kSide, kSide};
  timed(state, m.counts.size(), [&] {
    int32_t size[8] = {16, 16};
    uint32_t flag = 0, count = kCells;
    benchmark::DoNotOptimize(sasGetWindow2(m.counts.data(), m.counts.size(), out.data(), out.size(),
                                           &m.h, TYPE_32_BIT_UNSIGNED, TYPE_32_BIT_UNSIGNED, base,
                                           range, size, 0, &count, &flag, 1));
  });
}

}  // namespace

BENCHMARK(BM_SameTypeContiguousRead)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unsigned16To32)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unsigned32ToFloat)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Signed32ToFloat)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatToSigned32)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reversed32Read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reversed32Write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownSampleBy16)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
