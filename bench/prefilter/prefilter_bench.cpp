// Words filtered per second by the prefilter's filters, one case per mode,
// over generated buffers in memory (no rings, no other process), beside a
// plain copy of the same buffers into output buffers timed in the same run:
// vs_copy is the filter's rate over the copy's.  Both stages (mode "both")
// run one after the other over the stream, as the event builder chains
// them, and count the words of the raw stream once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "filters.h"
#include "vkngen.h"

namespace {

using Clock = std::chrono::steady_clock;
using Blocks = std::vector<std::vector<uint64_t>>;

constexpr int kLabels = 4097;
constexpr size_t kBlockWords = 1024;  // 8 KiB buffers
constexpr size_t kBlocks = 600;
constexpr int kFill = 8192;

// Label tables: Ge channels 2..21 guarded by the single shields 22..41, a
// pattern channel 42 whose elements 0..3 guard the Ge channels 44..47, slow
// channels 50..53, fast channels (the Ge channels and 54..59), 60..63 in a
// cluster but neither, and 0, 1, 48 and 49 in no cluster.
struct Tables {
  std::vector<int> cluster = std::vector<int>(kLabels, -1), type = std::vector<int>(kLabels, 0),
                   fastslow = std::vector<int>(kLabels, 0), bgo = std::vector<int>(kLabels, -1),
                   adjust = std::vector<int>(4096, 0);
  std::vector<int> ge = std::vector<int>(static_cast<size_t>(kLabels) * 16, -1);
  Tables() {
    auto at = [&](int l, int k) -> int& { return ge[static_cast<size_t>(l) * 16 + static_cast<size_t>(k)]; };
    for (int k = 0; k < 20; ++k) {
      cluster[2 + k] = 0, bgo[2 + k] = (22 + k) * 16, fastslow[2 + k] = 2;
      cluster[22 + k] = 1, at(22 + k, 0) = 2 + k;
    }
    cluster[42] = 1, type[42] = 1;
    for (int k = 0; k < 4; ++k)
      at(42, k) = 44 + k, cluster[44 + k] = 0, bgo[44 + k] = 42 * 16 + k, fastslow[44 + k] = 2;
    for (int l = 50; l < 64; ++l) cluster[l] = 2, fastslow[l] = l < 54 ? 1 : l < 60 ? 2 : 0;
  }
  prefilter::Tables view() const {
    return {cluster.data(), type.data(), fastslow.data(), bgo.data(), reinterpret_cast<const int(*)[16]>(ge.data()),
            adjust.data()};
  }
};

// Input blocks handed out one by one; output buffers from a pool that grows
// once and is reused, the blocks handed on kept for a next stage.
class BenchIo : public prefilter::Io {
 public:
  BenchIo(const prefilter::Settings& s, Blocks& in) : s_(s), in_(in) {}
  void reset() { next_ = used_ = 0, out_.clear(), words_out_ = 0; }
  prefilter::Settings settings() override { return s_; }
  bool take_input(prefilter::Buffer& b) override {
    if (next_ >= in_.size()) return false;
    auto& v = in_[next_++];
    b.base = v.data();
    b.data = reinterpret_cast<unsigned char*>(v.data());
    b.nwords = v.size();
    return true;
  }
  void release_input(void*) override {}
  char* take_output() override {
    if (used_ == pool_.size()) pool_.emplace_back(kFill / 8);
    return reinterpret_cast<char*>(pool_[used_++].data());
  }
  void return_output(char*) override {}
  void hand_on(char* base, int length) override {
    out_.push_back({reinterpret_cast<uint64_t*>(base), static_cast<size_t>(length) / 8});
    words_out_ += static_cast<size_t>(length) / 8;
  }
  // The blocks handed on, as the input of a next stage.
  Blocks handed_on() const {
    Blocks b;
    for (const auto& [p, n] : out_) b.emplace_back(p, p + n);
    return b;
  }
  size_t words_out() const { return words_out_; }

 private:
  prefilter::Settings s_;
  Blocks& in_;
  size_t next_ = 0, used_ = 0, words_out_ = 0;
  std::vector<std::vector<uint64_t>> pool_;
  std::vector<std::pair<uint64_t*, size_t>> out_;
};

const Blocks& stream() {
  static const Blocks b = [] {
    vkngen::Options o;
    o.seed = 5;
    o.channels = 64;
    o.mean_gap = 400;
    vkngen::Generator g(o);
    Blocks x;
    for (size_t k = 0; k < kBlocks; ++k) x.push_back(g.block(kBlockWords));
    return x;
  }();
  return b;
}

size_t words_of(const Blocks& b) {
  size_t n = 0;
  for (const auto& x : b) n += x.size();
  return n;
}

struct Counters {
  statistics_record st{};
  prefilter::Stage1Counters one() {
    return {&st.prefilter1_inputblocks_attached,  &st.prefilter1_inputblocks_freed, &st.bgofilter_tokens_incoming,
            &st.bgofilter_params_incoming,        &st.bgofilter_params_rejected,    &st.bgofilter_params_accepted,
            &st.bgofilter_params_pileup_filtered, &st.bgofilter_pileup_accepted,    &st.bgofilter_pileup_rejected,
            &st.bgofilter_pileup_invalid};
  }
  prefilter::Stage2Counters two() {
    return {&st.prefilter2_inputblocks_attached, &st.prefilter2_inputblocks_freed, &st.fastfilter_tokens_incoming,
            &st.fastfilter_params_incoming,      &st.fastfilter_params_rejected,   &st.fastfilter_params_undefined,
            &st.fastfilter_params_accepted};
  }
};

// The plain copy of every input buffer into an output buffer: seconds.
double copy_seconds(Blocks& work, const prefilter::Settings& s) {
  BenchIo io(s, work);
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    io.reset();
    const auto t0 = Clock::now();
    prefilter::Buffer b;
    while (io.take_input(b)) {
      char* o = io.take_output();
      std::memcpy(o, b.data, b.nwords * 8);
      io.hand_on(o, static_cast<int>(b.nwords * 8));
      io.release_input(b.base);
    }
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void filter_mode(benchmark::State& state, prefilter::Settings s) {
  s.fill = kFill;
  const Tables tables;
  const Blocks& pristine = stream();
  const size_t words = words_of(pristine);
  Blocks work = pristine;
  const double copy = copy_seconds(work, s);
  std::vector<int32_t> spectra[12];
  for (auto& x : spectra) x.assign(4096, 0);
  const prefilter::Stage1Spectra sp1{spectra[0].data(), spectra[1].data(), spectra[2].data(), spectra[3].data(),
                                     spectra[4].data(), spectra[5].data(), spectra[6].data()};
  const prefilter::Stage2Spectra sp2{spectra[7].data(), spectra[8].data(), spectra[9].data(), spectra[10].data(),
                                     spectra[11].data()};
  // The filters and their state live across runs, as in the worker.
  Counters c;
  Blocks between;
  BenchIo io1(s, work), io2(s, (s.prefilter_enable & 1) ? between : work);
  prefilter::BgoFilter f1(tables.view(), c.one(), io1);
  prefilter::WindowFilter f2(tables.view(), c.two(), io2);
  f1.set_spectra(sp1);
  f2.set_spectra(sp2);
  double total = 0;
  size_t out = 0;
  for (auto _ : state) {
    work = pristine;  // the filters work in place
    io1.reset();
    io2.reset();
    double t = 0;
    if (s.prefilter_enable & 1) {
      const auto t0 = Clock::now();
      f1.run();
      benchmark::ClobberMemory();
      t += std::chrono::duration<double>(Clock::now() - t0).count();
      out = io1.words_out();
      between = io1.handed_on();  // by reference in the event builder: not timed
    }
    if (s.prefilter_enable & 2) {
      const auto t0 = Clock::now();
      f2.run();
      benchmark::ClobberMemory();
      t += std::chrono::duration<double>(Clock::now() - t0).count();
      out = io2.words_out();
    }
    state.SetIterationTime(t);
    total += t;
  }
  const double rate = static_cast<double>(words) * static_cast<double>(state.iterations()) / total;
  state.counters["Mwords_s"] = rate / 1e6;
  state.counters["copy_Mwords_s"] = static_cast<double>(words) / copy / 1e6;
  state.counters["vs_copy"] = rate / (static_cast<double>(words) / copy);
  state.counters["kept"] = static_cast<double>(out) / static_cast<double>(words);
}

prefilter::Settings mode(int enable, int bgo_mode, int fold1, int fold2) {
  prefilter::Settings s;
  s.prefilter_enable = enable;
  s.bgo_filter_width = 40;
  s.bgo_filter_mode = bgo_mode;
  s.bgo_filter_pileup_mode = 1;
  s.bgo_filter_fold1mode = fold1;
  s.bgo_filter_fold1width = 200;
  s.bgo_filter_fold2mode = fold2;
  s.bgo_filter_fold2width = 200;
  s.fast_slow_delay = -500;
  return s;
}

void BM_BgoMark(benchmark::State& st) { filter_mode(st, mode(1, 0, 0, 0)); }
void BM_BgoRemove(benchmark::State& st) { filter_mode(st, mode(1, 1, 0, 0)); }
void BM_BgoFold(benchmark::State& st) { filter_mode(st, mode(1, 1, 2, 0)); }
void BM_Window(benchmark::State& st) { filter_mode(st, mode(2, 0, 0, 0)); }
void BM_WindowFold(benchmark::State& st) { filter_mode(st, mode(2, 0, 2, 2)); }
void BM_Both(benchmark::State& st) { filter_mode(st, mode(3, 1, 2, 2)); }

}  // namespace

BENCHMARK(BM_BgoMark)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgoRemove)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgoFold)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Window)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowFold)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Both)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
