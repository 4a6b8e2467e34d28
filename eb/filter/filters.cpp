// The filter stages' runs, on the prefilter's filter library with the
// stand-alone filter's variant:
//   stage 1  (BGO filter thread) takes the input blocks; alone it copies what
//            survives its veto into output queue 1, and with stage 2 it gives
//            each block, zapped and marked in place, to the stage-1 queue;
//   slow     (slow thread) moves the stage-1 queue's blocks to the stage-2
//            queue, and an entry without a block to the entry that ends the
//            run for the fast thread;
//   stage 2  (fast thread) runs the time-window filter over the stage-2
//            queue's blocks and writes what survives into output queue 1.
// Input blocks go back to the input free ring once the last stage is done
// with them.  Filtered buffers carry the output mode word 2 and their data
// from byte 32, followed by a zero word when it fits.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>

#include "filter.h"
#include "filters.h"
#include "vkndata.h"

namespace vknfilter {

namespace {

// Statistics counters of the stages.
enum : int {
  S1_FREED = 11,
  S1_TAKEN = 12,
  S1_TO_STAGE2 = 13,
  S2_TAKEN = 14,
  S2_FREED = 15,
  S2_OUT_TAKEN = 16,
  S2_OUT_HANDED = 17,
  S2_TOKENS = 18,
  S2_UNDEFINED = 19,
  S1_OUT_TAKEN = 28,
  S1_OUT_HANDED = 29,
  S1_ACCEPTED = 30,
  S1_REJECTED = 31,
  S2_ACCEPTED = 32,
  S2_REJECTED = 33,
  S1_INCOMING = 34,
  S2_INCOMING = 35,
  S1_PILEUP_FILTERED = 40,
  S1_PILEUP_ACCEPTED = 41,
  S1_PILEUP_REJECTED = 42,
  S1_PILEUP_INVALID = 43,
  S1_TOKENS = 48,
};

// Spectra of the stages, by their place in filter_spectra.
int32_t* spectrum(int k) { return filter_spectrum_counts[k]; }
constexpr int kBgoAccepted = 1;

Stat* at(int c) { return &sd->statistics[c]; }

bool exiting() { return get(sd->systemState) == EXITING; }

// The stand-alone filter's passes: the veto pass steps over zapped words,
// the slow scan never anchors on one, and stage 2 reads stage 1's blocks in
// place.
prefilter::Variant variant() {
  prefilter::Variant v;
  v.veto_skips_zapped = true;
  v.slow_anchors_zapped = false;
  v.stage2_reads_input = true;
  return v;
}

prefilter::Tables tables() {
  return {sd->clusterfromparam,    sd->param_type,         sd->fast_slow,
          sd->bgo_filter_bgoparam, sd->bgo_filter_geparam, sd->tsadjust};
}

// The words of an input buffer holding `length` data bytes.
prefilter::Buffer words_of(void* buffer, int length) {
  const int offset = std::clamp(load(sd->inputbufferoffset), 0, pool_inputbuffersize);
  const long bytes = std::clamp<long>(length, 0, pool_inputbuffersize - offset);
  prefilter::Buffer b;
  b.base = buffer;
  b.data = static_cast<unsigned char*>(buffer) + offset;
  b.nwords = static_cast<size_t>(bytes) / 8;
  return b;
}

// The bytes of an output buffer, as the pools were made.
int output_size() { return std::min(load(sd->outputbuffersize), pool_outputbuffersize); }

// What both stages share: the settings and the output buffers of queue 1.
// A filled buffer is handed on one buffer late, so that the last one of a
// run is known when the run ends.
class StageIo : public prefilter::Io {
 public:
  StageIo(int fill_less, int out_taken, int out_handed, bool stamp, bool fill_tail)
      : fill_less_(fill_less), out_taken_(out_taken), out_handed_(out_handed), stamp_(stamp), fill_tail_(fill_tail) {}

  void begin(int enable) { enable_ = enable; }

  prefilter::Settings settings() override {
    prefilter::Settings s;
    s.prefilter_enable = enable_;
    prefilter::read_filter_settings(*sd, s);
    s.offset = 32;
    s.fill = output_size() - fill_less_;
    const int level = debug_level();
    s.trace = level;
    s.debug = level > 0 ? 0x80 : 0;
    return s;
  }
  char* take_output() override {
    void* b = output_free_buffer_get(FILTERED_QUEUE);
    if (b != nullptr) count(out_taken_);
    return static_cast<char*>(b);
  }
  bool output_going() override { return !(system_state() != GOING && get(sd->inputState) > FLUSHED); }
  void return_output(char* base) override { output_free_buffer_put(base, FILTERED_QUEUE); }
  void hand_on(char* base, int length) override {
    handed();
    const uint32_t mode[2] = {FILTERED_CHANNEL, 0};
    std::memcpy(base, mode, sizeof mode);
    if (stamp_) {
      const uint32_t n = static_cast<uint32_t>(counter(out_taken_));
      std::memcpy(base + 16, &n, sizeof n);
    }
    // The data end at a zero word, when it fits the data area.
    if (length >= 0 && 32 + length + 8 <= output_size()) {
      std::memset(base + 32 + length, 0, 8);
      length += 8;
    }
    pending_ = base;
    pending_length_ = length;
  }
  int system_state() override { return get(sd->systemState); }
  const char* task() override { return "VKNFilter"; }

  // The run is over: the last buffer goes out.  Stage 2 fills the rest of
  // its data area with "^^^^^^^^" words.
  void end_of_run() {
    if (pending_ != nullptr && fill_tail_) {
      const int end = output_size();
      for (int at = 32 + pending_length_; at + 8 <= end; at += 8) std::memset(pending_ + at, '^', 8);
    }
    handed();
  }

 protected:
  int enable_ = 0;

 private:
  // The buffer handed on before goes to the output, or back to its free
  // ring when no channel takes the filtered data.
  void handed() {
    if (pending_ == nullptr) return;
    if (load(sd->OutModeEnable[FILTERED_CHANNEL]) != 0) {
      output_ready_buffer_put(pending_, pending_length_, FILTERED_QUEUE);
      count(out_handed_);
    } else {
      output_free_buffer_put(pending_, FILTERED_QUEUE);
    }
    pending_ = nullptr;
  }

  int fill_less_, out_taken_, out_handed_;
  bool stamp_, fill_tail_;
  char* pending_ = nullptr;
  int pending_length_ = 0;
};

// Waits until the run control asks the filter to flush: the input has ended.
void await_flushing() {
  while (get(sd->prefilterState) == GOING && !exiting()) eb::wait_msecs(10);
}

// Stage 1: the input ready ring in; the blocks back to the input free ring,
// or on to stage 2.
class Stage1Io : public StageIo {
 public:
  Stage1Io() : StageIo(0, S1_OUT_TAKEN, S1_OUT_HANDED, true, false) {}

  bool take_input(prefilter::Buffer& b) override {
    for (;;) {
      int length = 0;
      void* buffer = input_ready_buffer_get(&length);
      if (buffer == nullptr) {
        if (exiting()) return false;
        if (get(sd->inputState) > FLUSHING || get(sd->prefilterState) != GOING) {
          await_flushing();
          return false;
        }
        continue;
      }
      if (length < 0) {
        // A block of negative length ends the input.
        input_free_buffer_put(buffer);
        await_flushing();
        return false;
      }
      b = words_of(buffer, length);
      held_.push_back({buffer, length});
      return true;
    }
  }
  void release_input(void* base) override {
    int length = 0;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->buffer != base) continue;
      length = it->length;
      held_.erase(it);
      break;
    }
    if ((enable_ & EB_PREFILTER_FAST_SLOW) != 0) {
      filter1_queue_put(base, length);
      count(S1_TO_STAGE2);
    } else {
      input_free_buffer_put(base);
    }
  }

 private:
  struct Held {
    void* buffer;
    int length;
  };
  std::deque<Held> held_;
};

// Stage 2: the stage-2 queue in; the blocks back to the input free ring.
class Stage2Io : public StageIo {
 public:
  Stage2Io() : StageIo(32, S2_OUT_TAKEN, S2_OUT_HANDED, false, true) {}

  bool take_input(prefilter::Buffer& b) override {
    for (;;) {
      Filter2Entry e{};
      const int rc = filter2_queue_get(&e);
      if (rc < 0) {
        std::printf("Input_free_buffer_get: sema_trywait errno\n");
        std::printf("%s Filter2 stopped ...\n", task());
        return false;
      }
      if (rc == 0) {
        // A stop that had to force the filter's answer ends the run here too.
        if (exiting() || (get(sd->prefilterState) > FLUSHING && get(sd->systemState) != GOING)) return false;
        continue;
      }
      if (e.times < 0) {
        std::printf("%s Flush sent: slow ret %d rawdata %p ...\n", task(), e.times, e.buffer);
        return false;
      }
      if (e.buffer == nullptr) continue;
      b = words_of(e.buffer, e.length);
      return true;
    }
  }
  void release_input(void* base) override { input_free_buffer_put(base); }
  // The input needs free buffers to go on: stage 1 may hold two, and one
  // stays free.
  size_t hold_limit() override { return static_cast<size_t>(std::max(1, load(sd->maxinputbuffers) - 3)); }
};

prefilter::Stage1Counters stage1_counters() {
  return {at(S1_TAKEN),    at(S1_FREED),           at(S1_TOKENS),          at(S1_INCOMING),
          at(S1_REJECTED), at(S1_ACCEPTED),        at(S1_PILEUP_FILTERED), at(S1_PILEUP_ACCEPTED),
          at(S1_PILEUP_REJECTED), at(S1_PILEUP_INVALID)};
}
prefilter::Stage1Spectra stage1_spectra() {
  return {spectrum(0), spectrum(1), spectrum(2), spectrum(3), spectrum(4), spectrum(5), spectrum(6)};
}
prefilter::Stage2Counters stage2_counters() {
  return {at(S2_TAKEN),    at(S2_FREED),     at(S2_TOKENS),  at(S2_INCOMING),
          at(S2_REJECTED), at(S2_UNDEFINED), at(S2_ACCEPTED)};
}
prefilter::Stage2Spectra stage2_spectra() {
  return {spectrum(7), spectrum(8), spectrum(9), spectrum(12), spectrum(14)};
}

// With both stages on, stage 1 counts no accepted words: every data word of
// a block that reaches stage 2 counts as accepted by stage 1 instead.
void count_stage1_accepted(void* buffer, int length) {
  const prefilter::Buffer b = words_of(buffer, length);
  for (size_t i = 0; i < b.nwords; ++i) {
    const uint64_t w = vkn::load_word(b.data + 8 * i);
    if (vkn::ends_scan(w)) break;
    if (vkn::is_zapped(w)) continue;
    const unsigned type = vkn::word_type(w);
    if (type == vkn::kTrace) {
      i += std::min<size_t>(vkn::trace_length(w), b.nwords - i - 1);
      continue;
    }
    if (type != 0 && type != vkn::kAdc) continue;
    count(S1_ACCEPTED);
    int32_t* s = spectrum(kBgoAccepted);
    if (s != nullptr) __atomic_fetch_add(&s[vkn::word_label(w)], 1, __ATOMIC_RELAXED);
  }
}

}  // namespace

int stage1_run() {
  static Stage1Io io;
  static prefilter::BgoFilter filter(tables(), stage1_counters(), io, variant());
  const int enable = load(sd->prefilter_enable);
  io.begin(enable);
  bool filtered = false;
  if ((enable & EB_PREFILTER_BGO) != 0) {
    filter.set_spectra(stage1_spectra());
    filtered = filter.run();
    if (!filtered) std::printf("BGOfilter: no output buffer, the input goes on unfiltered\n");
    io.end_of_run();
  }
  if (!filtered) {
    // The veto pass does not run: the blocks go on as they came.
    prefilter::Buffer b;
    while (io.take_input(b)) io.release_input(b.base);
  }
  // The run ends for stage 2 too.
  if ((enable & EB_PREFILTER_FAST_SLOW) != 0) filter1_queue_put(nullptr, 0);
  eb::wait_msecs(20);
  return enable;
}

void stage2_run() {
  static Stage2Io io;
  static prefilter::WindowFilter filter(tables(), stage2_counters(), io, variant());
  io.begin(load(sd->prefilter_enable));
  filter.set_spectra(stage2_spectra());
  if (!filter.run()) {
    std::printf("VKNfilter2: Unable to allocate first output buffer ...\n");
    prefilter::Buffer b;
    while (io.take_input(b)) io.release_input(b.base);
  }
  io.end_of_run();
}

void slow_scan() {
  while (!exiting()) {
    void* buffer = nullptr;
    int length = 0;
    const int rc = filter1_queue_get(&buffer, &length);
    if (rc == 0) continue;
    if (rc < 0) {
      eb::wait_msecs(10);
      continue;
    }
    if (buffer == nullptr) {
      set(process.prefilter2State, FLUSHING);
      std::printf("Slow: prefilter2State = FLUSHING\n");
      filter2_queue_put({nullptr, 0, -1, -1, 0});
      continue;
    }
    if ((load(sd->prefilter_enable) & EB_PREFILTER_BGO) != 0) count_stage1_accepted(buffer, length);
    filter2_queue_put({buffer, length, 0, -1, 0});
  }
}

}  // namespace vknfilter
