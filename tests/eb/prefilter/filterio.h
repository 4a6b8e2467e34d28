// The prefilter's filters in this process, over buffers in memory: an Io
// that hands out the input blocks one by one and collects what a stage
// hands on, and a run of the stages of a fixture's configuration whose
// outcome (blocks, counters, spectra) compares with a fixture's.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "filters.h"
#include "fixture.h"

namespace filtertest {

using prefiltermodel::Blocks;

// The label tables of a configuration in the stages' form.
struct TableArrays {
  int cluster[4097], type[4097], fastslow[4097], bgo[4097], adjust[4096];
  int ge[4097][16];
  explicit TableArrays(const prefiltermodel::Config& c) {
    for (int l = 0; l < 4097; ++l) {
      const size_t L = static_cast<size_t>(l);
      cluster[l] = c.cluster[L];
      type[l] = c.type[L];
      fastslow[l] = c.fastslow[L];
      bgo[l] = c.bgo[L];
      if (l < 4096) adjust[l] = c.adjust[L];
      for (int k = 0; k < 16; ++k) ge[l][k] = c.ge[L][static_cast<size_t>(k)];
    }
  }
  prefilter::Tables tables() const { return {cluster, type, fastslow, bgo, ge, adjust}; }
};

inline prefilter::Settings settings_of(const prefiltermodel::Config& c) {
  prefilter::Settings s;
  s.prefilter_enable = c.get("prefilter_enable");
  s.bgo_filter_width = c.get("bgo_filter_width");
  s.bgo_filter_mode = c.get("bgo_filter_mode");
  s.bgo_filter_pileup_mode = c.get("bgo_filter_pileup_mode");
  s.bgo_filter_fold1width = c.get("bgo_filter_fold1width");
  s.bgo_filter_fold1mode = c.get("bgo_filter_fold1mode");
  s.bgo_filter_fold2width = c.get("bgo_filter_fold2width");
  s.bgo_filter_fold2mode = c.get("bgo_filter_fold2mode");
  s.fast_slow_delay = c.get("fast_slow_delay");
  s.offset = 0;
  s.fill = c.get("fill");
  return s;
}

// Input blocks in, handed-on blocks out.  Checks that every input buffer
// goes back once, in the order taken.
class MemoryIo : public prefilter::Io {
 public:
  MemoryIo(const prefilter::Settings& s, const Blocks& input, size_t hold_limit = SIZE_MAX)
      : s_(s), limit_(hold_limit) {
    for (const auto& b : input) {
      in_.push_back(b);
      in_.back().reserve(b.size() + 1);  // an empty block has an address too
    }
  }
  prefilter::Settings settings() override { return s_; }
  bool take_input(prefilter::Buffer& b) override {
    if (next_ >= in_.size()) return false;
    auto& v = in_[next_++];
    b.base = v.data();
    b.data = reinterpret_cast<unsigned char*>(v.data());
    b.nwords = v.size();
    most_held_ = std::max(most_held_, next_ - back_);
    return true;
  }
  void release_input(void* base) override {
    if (back_ >= next_ || base != static_cast<void*>(in_[back_].data()))
      faults_ += "input buffer given back out of order or twice\n";
    ++back_;
  }
  char* take_output() override {
    buffers_.push_back(std::make_unique<char[]>(static_cast<size_t>(std::max(s_.fill, 8))));
    return buffers_.back().get();
  }
  void return_output(char*) override {}
  void hand_on(char* base, int length) override {
    std::vector<uint64_t> w(static_cast<size_t>(length) / 8);
    if (!w.empty()) std::memcpy(w.data(), base + s_.offset, w.size() * 8);
    out_.push_back(std::move(w));
  }
  size_t hold_limit() override { return limit_; }

  const Blocks& handed_on() const { return out_; }
  bool all_back() const { return back_ == next_ && next_ == in_.size(); }
  size_t most_held() const { return most_held_; }
  const std::string& faults() const { return faults_; }
  // The input blocks as the stage left them (zapped and marked in place).
  const std::deque<std::vector<uint64_t>>& input() const { return in_; }

 private:
  prefilter::Settings s_;
  size_t limit_;
  std::deque<std::vector<uint64_t>> in_;
  size_t next_ = 0, back_ = 0, most_held_ = 0;
  std::vector<std::unique_ptr<char[]>> buffers_;
  Blocks out_;
  std::string faults_;
};

// Counters and spectra of a run, by the fixtures' names.
struct Counting {
  statistics_record st{};
  std::vector<int32_t> spectra[12];
  Counting() {
    for (auto& s : spectra) s.assign(4096, 0);
  }
  prefilter::Stage1Counters stage1() {
    return {&st.prefilter1_inputblocks_attached,  &st.prefilter1_inputblocks_freed, &st.bgofilter_tokens_incoming,
            &st.bgofilter_params_incoming,        &st.bgofilter_params_rejected,    &st.bgofilter_params_accepted,
            &st.bgofilter_params_pileup_filtered, &st.bgofilter_pileup_accepted,    &st.bgofilter_pileup_rejected,
            &st.bgofilter_pileup_invalid};
  }
  prefilter::Stage1Spectra stage1_spectra() {
    return {spectra[0].data(), spectra[1].data(), spectra[2].data(), spectra[3].data(),
            spectra[4].data(), spectra[5].data(), spectra[6].data()};
  }
  prefilter::Stage2Counters stage2() {
    return {&st.prefilter2_inputblocks_attached, &st.prefilter2_inputblocks_freed, &st.fastfilter_tokens_incoming,
            &st.fastfilter_params_incoming,      &st.fastfilter_params_rejected,   &st.fastfilter_params_undefined,
            &st.fastfilter_params_accepted};
  }
  prefilter::Stage2Spectra stage2_spectra() {
    return {spectra[7].data(), spectra[8].data(), spectra[9].data(), spectra[10].data(), spectra[11].data()};
  }
  void into(prefiltermodel::Outcome& o) const {
    const Stat* v[] = {
        &st.prefilter1_inputblocks_attached,  &st.prefilter1_inputblocks_freed,    &st.bgofilter_tokens_incoming,
        &st.bgofilter_params_incoming,        &st.bgofilter_params_rejected,       &st.bgofilter_params_accepted,
        &st.bgofilter_params_pileup_filtered, &st.bgofilter_pileup_accepted,       &st.bgofilter_pileup_rejected,
        &st.bgofilter_pileup_invalid,         &st.prefilter2_inputblocks_attached, &st.prefilter2_inputblocks_freed,
        &st.fastfilter_tokens_incoming,       &st.fastfilter_params_incoming,      &st.fastfilter_params_rejected,
        &st.fastfilter_params_undefined,      &st.fastfilter_params_accepted};
    const auto& names = prefiltermodel::counter_names();
    for (size_t k = 0; k < names.size(); ++k) o.counts[names[k]] = *v[k];
    const auto& sn = prefiltermodel::spectrum_names();
    for (size_t k = 0; k < sn.size(); ++k)
      for (int ch = 0; ch < 4096; ++ch)
        if (spectra[k][static_cast<size_t>(ch)] != 0) o.spectra[sn[k]][ch] = spectra[k][static_cast<size_t>(ch)];
  }
};

struct LibraryRun {
  prefiltermodel::Outcome outcome;
  std::string faults;    // buffers given back wrongly, empty when none
  long relieved = 0;     // stage 2's judgements before their slow word
  size_t most_held = 0;  // input buffers stage 2 held at once
};

// The stages a configuration enables, one after the other, as the event
// builder chains them (stage 1's blocks are stage 2's input).
inline LibraryRun run_library(const prefiltermodel::Config& config, const Blocks& input, size_t hold_limit = SIZE_MAX,
                              prefilter::Variant variant = {}) {
  LibraryRun r;
  const TableArrays arrays(config);
  const prefilter::Settings s = settings_of(config);
  Counting counting;
  Blocks blocks = input;
  if (s.prefilter_enable & 1) {
    MemoryIo io(s, blocks);
    prefilter::BgoFilter f(arrays.tables(), counting.stage1(), io, variant);
    f.set_spectra(counting.stage1_spectra());
    f.run();
    if (!io.all_back()) r.faults += "stage 1 kept input buffers\n";
    r.faults += io.faults();
    blocks = io.handed_on();
  }
  if (s.prefilter_enable & 2) {
    MemoryIo io(s, blocks, hold_limit);
    prefilter::WindowFilter f(arrays.tables(), counting.stage2(), io, variant);
    f.set_spectra(counting.stage2_spectra());
    f.run();
    if (!io.all_back()) r.faults += "stage 2 kept input buffers\n";
    r.faults += io.faults();
    r.relieved = f.relieved();
    r.most_held = io.most_held();
    blocks = io.handed_on();
  }
  r.outcome.output = blocks;
  counting.into(r.outcome);
  return r;
}

}  // namespace filtertest
