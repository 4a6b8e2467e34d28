// The prefilter stage's worker: attachment, the two filter threads over the
// event builder's rings, the main thread's state loop, the hand-over of
// filtered blocks and the statistics spectra.
#include "worker.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ebstatspectra.h"
#include "ebversion.h"

namespace prefilterstage {

namespace {

const char* const task = "PreFilter";

EBshared* b = nullptr;

// prefilter_enable as the present run began (written by the main thread
// before it answers GOING, read by the filter threads after they see it).
std::atomic<int> run_enable{0};

std::atomic<int> prefilter1_pid{0};
std::atomic<int> prefilter2_pid{0};

// The block the main thread holds, and whether post-initialise succeeded.
void* prebuf_start = nullptr;
int prebuf_length = 0;
bool postinitialised = false;

// The statistics spectra, in the order post-initialise looks them up.
enum SpectrumIndex {
  FAST_INCOMING,
  FAST_ACCEPTED,
  FAST_REJECTED,
  FAST_FAILED,
  FAST_VETOED,
  FAST_PILEUP,
  BGO_INCOMING,
  BGO_ACCEPTED,
  BGO_REJECTED,
  BGO_FAILED,
  BGO_VETOED,
  BGO_PILEUP,
  BGO_PILEUPACCEPTED,
  FAST_UNDEFINED,
  N_SPECTRA
};
const char* const spectrum_names[N_SPECTRA] = {
    "fastfilter.params.incoming",    "fastfilter.params.accepted", "fastfilter.params.rejected",
    "fastfilter.params.failed",      "fastfilter.params.vetoed",   "fastfilter.params.pileup",
    "bgofilter.params.incoming",     "bgofilter.params.accepted",  "bgofilter.params.rejected",
    "bgofilter.params.failed",       "bgofilter.params.vetoed",    "bgofilter.params.pileup",
    EB_SPECTRUM_BGO_PILEUP_ACCEPTED, "fastfilter.params.undefined"};
int32_t* spectra[N_SPECTRA] = {};

prefilter::Stage1Spectra stage1_spectra() {
  return {spectra[BGO_INCOMING], spectra[BGO_ACCEPTED], spectra[BGO_REJECTED],      spectra[BGO_FAILED],
          spectra[BGO_VETOED],   spectra[BGO_PILEUP],   spectra[BGO_PILEUPACCEPTED]};
}
prefilter::Stage2Spectra stage2_spectra() {
  return {spectra[FAST_INCOMING], spectra[FAST_ACCEPTED], spectra[FAST_REJECTED], spectra[FAST_PILEUP],
          spectra[FAST_UNDEFINED]};
}

int state() { return eb::state_read(b->prefilterState); }
int load(const int& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }

// A buffer of a pool of `count` buffers of `size` bytes at `base`.
bool pool_buffer(const void* buffer, const void* base, long count, long size) {
  if (base == nullptr || count <= 0 || size <= 0) return false;
  const auto* p = static_cast<const char*>(buffer);
  const auto* q = static_cast<const char*>(base);
  return p >= q && p < q + count * size && (p - q) % size == 0;
}
bool prefilter_half(const void* buffer, int half) {
  const long size = b->maxprefilterbuffersize;
  const char* base = static_cast<const char*>(b->prefilterbufferspace);
  if (base == nullptr) return false;
  return pool_buffer(buffer, base + static_cast<long>(half) * b->maxprefilterbuffers * size, b->maxprefilterbuffers,
                     size);
}
bool raw_buffer(const void* buffer) {
  return pool_buffer(buffer, b->rawdatabufferspace, b->maxrawdatabuffers, b->maxrawdatabuffersize);
}

// The words of a buffer of `size` bytes holding `length` data bytes.
prefilter::Buffer words_of(void* buffer, int length, int size) {
  const int offset = buffer_offset(b);
  long bytes = length < 0 ? 0 : length;
  bytes = std::min<long>(bytes, size - offset);
  prefilter::Buffer w;
  w.base = buffer;
  w.data = static_cast<unsigned char*>(buffer) + offset;
  w.nwords = static_cast<size_t>(bytes < 0 ? 0 : bytes) / 8;
  return w;
}

// Buffers go back to rings only while the run is not yet being stopped:
// once the master asks for STOPPING the rings are made again, and a buffer
// the stages still hold comes back that way (never twice).
bool puts_allowed() { return state() < STOPPING; }

// The stages' common view of the control block.
class RingIo : public prefilter::Io {
 public:
  prefilter::Settings settings() override {
    prefilter::Settings s;
    s.prefilter_enable = run_enable.load(std::memory_order_acquire);
    prefilter::read_filter_settings(*b, s);
    s.offset = buffer_offset(b);
    s.fill = stage_fill(b, s.offset);
    s.trace = load(b->trace);
    s.debug = load(b->debug);
    return s;
  }
  int system_state() override { return eb::state_read(b->systemState); }
  const char* task() override { return prefilterstage::task; }
};

// Stage 1: raw data in, prefilter1 buffers out.
class Stage1Io : public RingIo {
 public:
  bool take_input(prefilter::Buffer& w) override {
    for (;;) {
      int len = 0;
      void* buf = eb::rawdata_ready_buffer_get(&len);
      if (buf == nullptr) return false;
      if (!raw_buffer(buf)) {
        std::printf("%s: raw-data block %p is no buffer of its pool, not used\n", task(), buf);
        continue;
      }
      if (eb::state_read(b->clusterState) != GOING && eb::state_read(b->inputState) > FLUSHING) {
        if ((load(b->debug) & 0x80) != 0 && load(b->trace) > 0)
          std::printf("Prefilter1-next_rawdata_buffer: SystemState=%d Not Going!\n", system_state());
        // Not used: back where it came from, once.
        if (puts_allowed()) eb::rawdata_free_buffer_put(buf);
        return false;
      }
      w = words_of(buf, len, b->maxrawdatabuffersize);
      return true;
    }
  }
  void release_input(void* base) override {
    if (puts_allowed()) eb::rawdata_free_buffer_put(base);
  }
  char* take_output() override {
    // The wait ends when the run is being stopped, so that the stage always
    // comes to its end of run.
    return static_cast<char*>(eb::prefilter1_free_buffer_get_unless([] { return state() >= STOPPING; }));
  }
  bool output_going() override { return !(system_state() != GOING && eb::state_read(b->inputState) > FLUSHED); }
  void return_output(char* base) override {
    if (puts_allowed()) eb::prefilter1_free_buffer_put(base);
  }
  void hand_on(char* base, int length) override {
    if (puts_allowed()) eb::prefilter1_ready_buffer_put(base, length);
  }
  void run_started() override { eb::state_write(eb::prefilter1State, GOING); }
};

// Stage 2: prefilter1 buffers (both stages) or raw data in, prefilter2
// buffers out.
class Stage2Io : public RingIo {
 public:
  bool from_stage1() const { return run_enable.load(std::memory_order_acquire) == 3; }
  bool take_input(prefilter::Buffer& w) override {
    for (;;) {
      int len = 0;
      const bool s1 = from_stage1();
      void* buf = s1 ? eb::prefilter1_ready_buffer_get(&len) : eb::rawdata_ready_buffer_get(&len);
      if (buf == nullptr) return false;
      if (s1 ? !prefilter_half(buf, 0) : !raw_buffer(buf)) {
        std::printf("%s: input block %p is no buffer of its pool, not used\n", task(), buf);
        continue;
      }
      w = words_of(buf, len, s1 ? b->maxprefilterbuffersize : b->maxrawdatabuffersize);
      return true;
    }
  }
  void release_input(void* base) override {
    if (!puts_allowed()) return;
    if (from_stage1())
      eb::prefilter1_free_buffer_put(base);
    else
      eb::rawdata_free_buffer_put(base);
  }
  char* take_output() override { return static_cast<char*>(eb::prefilter2_free_buffer_get()); }
  bool output_going() override { return !(system_state() != GOING && eb::state_read(eb::prefilter2State) > FLUSHING); }
  void return_output(char* base) override {
    if (puts_allowed()) eb::prefilter2_free_buffer_put(base);
  }
  void hand_on(char* base, int length) override {
    if (puts_allowed()) eb::prefilter2_ready_buffer_put(base, length);
  }
  void run_started() override { eb::state_write(eb::prefilter2State, GOING); }
  // The producer of the input needs one free buffer to go on.
  size_t hold_limit() override {
    const int n = from_stage1() ? b->maxprefilterbuffers : b->maxrawdatabuffers;
    return static_cast<size_t>(std::max(1, n - 1));
  }
};

int kernel_tid() { return static_cast<int>(syscall(SYS_gettid)); }

// The answers of a filter thread outside its runs: `bit` of prefilter_enable
// is the stage's, `poll_ms` its poll.
template <class Filter>
[[noreturn]] void filter_thread(Filter& filter, volatile int& stage, int bit, int poll_ms, const char* flushed) {
  for (;;) {
    const int s = state();
    const int mine = eb::state_read(stage);
    const bool enabled = (run_enable.load(std::memory_order_acquire) & bit) != 0;
    // A stage of this run that has not begun when the master already asks
    // for FLUSHING still filters what its input ring holds: those blocks
    // would otherwise wait there, unfiltered, until the rings are made again.
    if ((s == GOING || s == FLUSHING) && mine != FLUSHED && enabled) {
      if (filter.run()) {
        eb::wait_msecs(20);
        eb::state_write(stage, FLUSHED);
        if (flushed != nullptr) std::printf(flushed, task);
        continue;
      }
      if (s == FLUSHING) {
        // No output buffer to be had: nothing can be filtered this run.
        eb::state_write(stage, FLUSHED);
        std::printf("%s: prefilter%dState = FLUSHED (no output buffer)\n", task, bit);
      }
    } else if (s == FLUSHING && mine != FLUSHED) {
      // A stage that does not run this time.
      eb::state_write(stage, FLUSHED);
      std::printf("%s: prefilter%dState = FLUSHED\n", task, bit);
    } else if (s == STOPPING && mine != STOPPED) {
      eb::state_write(stage, STOPPED);
    }
    eb::wait_msecs(s == GOING ? 10 : poll_ms);
  }
}

void prefilter1_thread() {
  prefilter1_pid = kernel_tid();
  static Stage1Io io;
  static prefilter::BgoFilter filter(control_block_tables(b), stage1_counters(&b->stats), io);
  struct Runner {
    prefilter::BgoFilter& f;
    bool run() {
      f.set_spectra(stage1_spectra());
      return f.run();
    }
  } runner{filter};
  filter_thread(runner, eb::prefilter1State, 1, 10, "%s: prefilter1State = FLUSHED ...\n");
}

void prefilter2_thread() {
  prefilter2_pid = kernel_tid();
  static Stage2Io io;
  static prefilter::WindowFilter filter(control_block_tables(b), stage2_counters(&b->stats), io);
  struct Runner {
    prefilter::WindowFilter& f;
    bool run() {
      f.set_spectra(stage2_spectra());
      if (!f.run()) return false;
      std::printf("prefilter2State = FLUSHED\n");
      return true;
    }
  } runner{filter};
  filter_thread(runner, eb::prefilter2State, 2, 20, nullptr);
}

// ---- the hand-over --------------------------------------------------------------

// Takes a free buffer of output queue 1 into outdata_start[2].
void take_output_buffer() {
  void* o = eb::output_free_buffer_get(FILTERED_QUEUE);
  if (o == nullptr) return;
  if (!pool_buffer(o, b->outputbufferspace, static_cast<long>(MAX_OUTPUT_QUEUES) * b->maxoutputbuffers,
                   b->maxoutputbuffersize)) {
    std::printf("%s: output buffer %p is no buffer of its pool, not used\n", task, o);
    return;
  }
  char* start = static_cast<char*>(o);
  b->outdata_start[FILTERED_CHANNEL] = start;
  b->outdata[FILTERED_CHANNEL] = start + 32;
  b->outdata_bufend[FILTERED_CHANNEL] = start + std::min(b->outputblocksize, b->maxoutputbuffersize) - 32;
}

// The copy of a filtered block to output stream 1: mode word 2, then the
// block's words from byte 32.
void copy_to_output(const void* block, int length) {
  if (b->outdata_start[FILTERED_CHANNEL] == nullptr) take_output_buffer();
  char* start = b->outdata_start[FILTERED_CHANNEL];
  if (start == nullptr) return;  // none to be had: no copy of this block
  size_t bytes = static_cast<size_t>(length < 8 ? 0 : length) / 8 * 8;
  const size_t room = static_cast<size_t>(std::max(0, b->maxoutputbuffersize - 32)) / 8 * 8;
  if (bytes > room) {
    std::printf("%s: a block of %zu bytes cut to the %zu an output buffer holds\n", task, bytes, room);
    bytes = room;
  }
  std::memcpy(start + 32, static_cast<const char*>(block) + buffer_offset(b), bytes);
  const uint32_t head[2] = {FILTERED_CHANNEL, 0};
  std::memcpy(start, head, sizeof head);
  eb::output_ready_buffer_put(start, static_cast<int>(bytes), FILTERED_QUEUE);
  b->outdata_start[FILTERED_CHANNEL] = nullptr;
  take_output_buffer();
}

// The buffer of queue 1 kept in reserve goes back to its free ring at the
// end of a run.
void return_output_buffer() {
  char*& start = b->outdata_start[FILTERED_CHANNEL];
  if (start == nullptr) return;
  eb::output_free_buffer_put(start, FILTERED_QUEUE);
  start = nullptr;
}

void give_back(void* block) {
  if (prefilter_half(block, 0))
    eb::prefilter1_free_buffer_put(block);
  else
    eb::prefilter2_free_buffer_put(block);
}

// The prefilter-ready ring drains into the cluster stage: done when it is
// empty or has kept its count for 11 reads.
void drain() {
  int value = eb::sem_value(&b->prefilterbufferready_sem_key);
  int same = 0;
  while (value != 0 && same < 11) {
    eb::wait_msecs(10);
    const int now = eb::sem_value(&b->prefilterbufferready_sem_key);
    if (now == value) {
      ++same;
    } else {
      same = 0;
      value = now;
    }
  }
}

}  // namespace

int buffer_offset(const EBshared* c) {
  const int offset = c->rawdatabufferoffset;
  const int smaller = std::min(c->maxrawdatabuffersize, c->maxprefilterbuffersize);
  return offset >= 0 && offset < smaller ? offset : 0;
}

int stage_fill(const EBshared* c, int offset) {
  int block = c->outputblocksize;
  if (block <= 0) block = c->maxprefilterbuffersize;
  const int out = std::min(block, c->maxoutputbuffersize) - 32;
  return std::min({block, c->maxprefilterbuffersize, offset + out});
}

prefilter::Tables control_block_tables(EBshared* c) {
  return {c->clusterfromparam, c->param_type, c->fast_slow, c->bgo_filter_bgoparam, c->bgo_filter_geparam, c->tsadjust};
}

prefilter::Stage1Counters stage1_counters(statistics_record* s) {
  return {&s->prefilter1_inputblocks_attached,  &s->prefilter1_inputblocks_freed, &s->bgofilter_tokens_incoming,
          &s->bgofilter_params_incoming,        &s->bgofilter_params_rejected,    &s->bgofilter_params_accepted,
          &s->bgofilter_params_pileup_filtered, &s->bgofilter_pileup_accepted,    &s->bgofilter_pileup_rejected,
          &s->bgofilter_pileup_invalid};
}

prefilter::Stage2Counters stage2_counters(statistics_record* s) {
  return {&s->prefilter2_inputblocks_attached, &s->prefilter2_inputblocks_freed, &s->fastfilter_tokens_incoming,
          &s->fastfilter_params_incoming,      &s->fastfilter_params_rejected,   &s->fastfilter_params_undefined,
          &s->fastfilter_params_accepted};
}

int put_block() {
  if (eb::state_read(b->systemState) != GOING && state() > FLUSHED) return 0;
  const int enable = run_enable.load(std::memory_order_acquire);
  int length = 0;
  void* block = nullptr;
  if (enable == 1)
    block = eb::prefilter1_ready_buffer_get(&length);
  else if (enable == 2 || enable == 3)
    block = eb::prefilter2_ready_buffer_get(&length);
  if (block == nullptr) return 0;
  if (!prefilter_half(block, enable == 1 ? 0 : 1)) {
    std::printf("%s: filtered block %p is no buffer of its ring, not used\n", task, block);
    return 1;
  }
  const int most = b->maxprefilterbuffersize - buffer_offset(b);
  if (length < 0 || length > most) length = length < 0 ? 0 : most;
  if (eb::state_read(b->clusterState) != GOING && state() > FLUSHED) {
    // The run is over: the block stays here until the rings are made again.
    prebuf_start = block;
    prebuf_length = length;
    return 0;
  }
  b->stats.prefilter_inputblocks_attached += 1;
  if (b->OutModeEnable[FILTERED_CHANNEL] != 0) copy_to_output(block, length);
  if (b->transmit_state_cluster != 0) return eb::prefilter_ready_buffer_put(block, length);
  give_back(block);
  b->stats.prefilter_inputblocks_freed += 1;
  return 1;
}

int prefilter_postinitialise() {
  for (int32_t*& s : spectra) s = nullptr;
  eb::shmhist_detach_segments();
  if (eb::shmhist_connect() == nullptr) {
    std::printf("%s_postinitialise: shmhist_connect error return\n", task);
    return -1;
  }
  for (int k = 0; k < N_SPECTRA; ++k) {
    const int i = eb::shmhist_address_spectrum(spectrum_names[k]);
    if (i < 0) return -1;
    const spectable& e = b->spectable[i];
    if (e.address == nullptr || e.precision != 4 || e.ranges[0] < prefilter::kChannels) {
      std::printf("%s_postinitialise: spectrum %s has no counts of %d channels\n", task, spectrum_names[k],
                  prefilter::kChannels);
      return -1;
    }
    spectra[k] = static_cast<int32_t*>(e.address);
  }
  eb::state_write(eb::prefilter1State, INITIALISED);
  eb::state_write(eb::prefilter2State, INITIALISED);
  return 0;
}

int prefilter_main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  eb::thistask = task;
  if (!eb::control_space_init()) {
    std::printf("%s: Error creating/connecting shm control segment\n", task);
    return 8;
  }
  b = eb::ebsh;
  eb::version_guard(task);
  if (eb::buffer_space_init() != 0) {
    std::printf("VKN process buffer space allocation failure\n");
    return 8;
  }
  if (eb::shmhist_initialise() != 0) return 255;
  eb::setup_pid("VKNprefilter");

  std::thread(prefilter1_thread).detach();
  std::thread(prefilter2_thread).detach();
  while (prefilter2_pid.load() == 0) eb::wait_msecs(10);
  std::printf("%s: threads %d %d \n", task, prefilter1_pid.load(), prefilter2_pid.load());
  eb::state_write(b->prefilterState, UNINITIALISED);

  bool stop_reported = false;
  bool initialising = false;  // post-initialise done while inputState is 2
  for (;;) {
    if (state() == GOINGREADY) {
      if (!postinitialised) {
        const int ret = prefilter_postinitialise();
        std::printf("%s_postinitialise: ret %d\n", task, ret);
      }
      b->outdata_start[FILTERED_CHANNEL] = nullptr;
      run_enable.store(load(b->prefilter_enable), std::memory_order_release);
      // Both stages are in this run from its start.  A stage's word still at
      // STOPPED from the last run reads as past flushing: stage 2, begun
      // first, would end its run on stage 1's empty ring, and stage 1 would
      // then wait for free buffers that nobody gives back.
      eb::state_write(eb::prefilter1State, GOING);
      eb::state_write(eb::prefilter2State, GOING);
      eb::state_write(b->prefilterState, GOING);
      while (state() <= GOING) {
        if (run_enable.load() != 0) {
          if (put_block() == 0) break;
        } else {
          eb::wait_msecs(10);
        }
      }
      postinitialised = true;
      continue;
    }
    if (state() == EXITING) {
      std::printf("PloskEB %s: task exit\n", task);
      std::fflush(stdout);
      _exit(0);
    }
    const int s1 = eb::state_read(eb::prefilter1State), s2 = eb::state_read(eb::prefilter2State);
    if (state() == FLUSHING && (s1 != FLUSHED || s2 != FLUSHED) && run_enable.load() != 0) {
      // The stages filter their last input buffers while the run flushes:
      // what they fill is handed on meanwhile, since a stage that waits for
      // a free buffer would otherwise never flush (a raw-data buffer can
      // fill more prefilter buffers than the ring holds).
      if (put_block() != 0) continue;
    }
    if (state() == FLUSHING && s1 == FLUSHED && s2 == FLUSHED) {
      while (put_block() != 0) {
      }
      drain();
      return_output_buffer();
      eb::state_write(b->prefilterState, FLUSHED);
      std::printf("%s: State FLUSHED ... State1=%d State2=%d\n", task, s1, s2);
    }
    if (state() != STOPPING) {
      stop_reported = false;
    } else {
      if (!stop_reported) std::printf("%s: State STOPPED ...\n", task);
      stop_reported = true;
      if (s1 == STOPPED && s2 == STOPPED) {
        eb::prefilter_buffers_init();
        prebuf_start = nullptr;
        prebuf_length = 0;
        eb::state_write(b->prefilterState, STOPPED);
      }
    }
    eb::wait_msecs(20);
    if (eb::state_read(b->inputState) == POST_INITIALISEREADY) {
      if (!initialising) {
        const int ret = prefilter_postinitialise();
        if (ret < 0) {
          std::printf("%s_postinitialise: ret %d\n", task, ret);
        } else {
          postinitialised = true;
          initialising = true;
        }
      }
    } else {
      initialising = false;
    }
  }
}

}  // namespace prefilterstage
