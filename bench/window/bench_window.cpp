// Window reads over a 4096 x 4096 matrix (out of the caches): same-type
// copy, 16-bit to 32-bit, 32-bit to float, float to 32-bit, byte-reversed
// 32-bit counts read and written, and down-sampling by 16; and reads of
// 2048-element windows (a server's 8192-byte reply, in the caches): same
// type, 16-bit to 32-bit and float to 32-bit.  Every iteration times memcpy
// of the same number of spectrum bytes, in the same state of the caches,
// beside the case: vs_memcpy is the case's rate over memcpy's in the same
// iterations.  Each case runs five times; the medians are shown.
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
constexpr uint32_t kWindow = 2048;  // elements of a small window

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

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Times `fn` in every iteration, and memcpy of `bytes` just before it: for
// a large case between buffers as large as the matrix (out of the caches),
// for a small one within a buffer that stays cached.  `calls` runs of each
// make one iteration.
template <class Fn>
void timed(benchmark::State& state, size_t bytes, int calls, Fn fn) {
  const bool large = bytes > (size_t{8} << 20);
  std::vector<uint8_t> a(large ? bytes : 2 * bytes, 1), b(large ? bytes : 2 * bytes, 2);
  fn();  // warm the pages
  std::memcpy(b.data(), a.data(), bytes);
  double total = 0, ref = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
      std::memcpy(b.data(), a.data() + (large ? 0 : (i & 1) * bytes / 2), bytes);
      benchmark::DoNotOptimize(b.data());
      benchmark::ClobberMemory();
    }
    ref += seconds(t0);
    t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
      fn();
      benchmark::ClobberMemory();
    }
    const double s = seconds(t0);
    state.SetIterationTime(s);
    total += s;
  }
  const double moved = static_cast<double>(bytes) * calls * static_cast<double>(state.iterations());
  state.counters["GB_s"] = moved / total / 1e9;
  state.counters["memcpy_GB_s"] = moved / ref / 1e9;
  state.counters["vs_memcpy"] = ref / total;
}

void readWhole(benchmark::State& state, uint32_t type, uint32_t typeout, bool reversed) {
  Matrix m(type, reversed);
  std::vector<uint8_t> out(kCells * static_cast<size_t>(plosk::spectrum::kTypeSize[typeout]));
  uint32_t base[8] = {0, 0}, range[8] = {kSide, kSide};
  timed(state, m.counts.size(), 1, [&] {
    int32_t size[8] = {1, 1};
    uint32_t flag = 0, count = kCells;
    benchmark::DoNotOptimize(sasGetWindow2(m.counts.data(), m.counts.size(), out.data(), out.size(),
                                           &m.h, type, typeout, base, range, size, 0, &count, &flag,
                                           1));
  });
}

// 2048 elements from the middle of one row (the last coordinate varies
// fastest), into an 8192-byte reply.
void readSmall(benchmark::State& state, uint32_t type, uint32_t typeout) {
  Matrix m(type, false);
  std::vector<uint8_t> out(kWindow * 4);
  uint32_t base[8] = {7, 1024}, range[8] = {1, kWindow};
  const size_t in_bytes = kWindow * static_cast<size_t>(plosk::spectrum::kTypeSize[type]);
  timed(state, in_bytes, 64, [&] {
    int32_t size[8] = {1, 1};
    uint32_t flag = 0, count = kWindow;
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
// A byte-reversed 32-bit spectrum read into host order (as float counts,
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
  timed(state, m.counts.size(), 1, [&] {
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
  timed(state, m.counts.size(), 1, [&] {
    int32_t size[8] = {16, 16};
    uint32_t flag = 0, count = kCells;
    benchmark::DoNotOptimize(sasGetWindow2(m.counts.data(), m.counts.size(), out.data(), out.size(),
                                           &m.h, TYPE_32_BIT_UNSIGNED, TYPE_32_BIT_UNSIGNED, base,
                                           range, size, 0, &count, &flag, 1));
  });
}

void BM_Small_SameType(benchmark::State& state) { readSmall(state, TYPE_32_BIT_UNSIGNED, TYPE_32_BIT_UNSIGNED); }
void BM_Small_Unsigned16To32(benchmark::State& state) {
  readSmall(state, TYPE_16_BIT_UNSIGNED, TYPE_32_BIT_UNSIGNED);
}
void BM_Small_FloatToSigned32(benchmark::State& state) {
  readSmall(state, TYPE_32_BIT_FLOAT, TYPE_32_BIT_SIGNED);
}

// Five runs of each case, medians shown (the machine may be shared).
void Runs(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}
void SmallRuns(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(BM_SameTypeContiguousRead)->Apply(Runs);
BENCHMARK(BM_Unsigned16To32)->Apply(Runs);
BENCHMARK(BM_Unsigned32ToFloat)->Apply(Runs);
BENCHMARK(BM_Signed32ToFloat)->Apply(Runs);
BENCHMARK(BM_FloatToSigned32)->Apply(Runs);
BENCHMARK(BM_Reversed32Read)->Apply(Runs);
BENCHMARK(BM_Reversed32Write)->Apply(Runs);
BENCHMARK(BM_DownSampleBy16)->Apply(Runs);
BENCHMARK(BM_Small_SameType)->Apply(SmallRuns);
BENCHMARK(BM_Small_Unsigned16To32)->Apply(SmallRuns);
BENCHMARK(BM_Small_FloatToSigned32)->Apply(SmallRuns);

BENCHMARK_MAIN();
