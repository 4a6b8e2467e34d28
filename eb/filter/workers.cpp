// The five workers of VKNFilter as state machines: each answers the run
// control's requests in its state word and runs its data path (input.cpp,
// output.cpp, filters.cpp) between GO and the end of a run.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "filter.h"

namespace vknfilter {

namespace {

int tid() { return static_cast<int>(syscall(SYS_gettid)); }

bool exiting() { return get(sd->systemState) == EXITING; }

int enabled() { return load(sd->prefilter_enable); }

}  // namespace

void* input_thread(void*) {
  process.input_tid.store(tid());
  sd->InChannel.status = 0;
  store(sd->input_reject_mode, 1);
  set(sd->inputState, UNINITIALISED);
  for (;;) {
    const int s = get(sd->inputState);
    switch (s) {
      case INITIALISEREADY:
        set(sd->inputState, INITIALISED);
        if (debug_level() >= 2) std::printf("Input: Initialised state %d\n", s);
        break;
      case POST_INITIALISEREADY:
        set(sd->inputState, INITIALISED);
        if (debug_level() >= 2) std::printf("Input: Post-Initialised state %d\n", s);
        break;
      case GOINGREADY:
        input_run();
        break;
      case FLUSHING:
        std::printf("%s: State FLUSHING ...\n", "Input");
        input_close();
        sd->InChannel.status = 0;
        set(sd->inputState, FLUSHED);
        break;
      case STOPPING:
        set(sd->inputState, STOPPED);
        std::printf("%s: State STOPPED ...\n", "Input");
        break;
      case EXITING:
        std::printf("VKNFilter Input: task exit\n");
        process.input_ended.store(1);
        request_end();
        return nullptr;
      default:
        break;
    }
    eb::wait_msecs(100);
    if (debug_level() >= 6) std::printf("Input: State %d ret %d\n", get(sd->inputState), 0);
  }
}

void* output_thread(void*) {
  process.output_tid.store(tid());
  set(sd->outputState, UNINITIALISED);
  for (;;) {
    eb::wait_msecs(100);
    const int s = get(sd->outputState);
    switch (s) {
      case EXITING:
        std::printf("VKNFilter Output: task exit\n");
        process.output_ended.store(1);
        request_end();
        return nullptr;
      case FLUSHING:
        std::printf("Output: State FLUSHED ...\n");
        set(sd->outputState, FLUSHED);
        break;
      case STOPPING:
        output_channels_close();
        output_buffers_init();
        set(sd->outputState, STOPPED);
        std::printf("Output: State STOPPED ...\n");
        break;
      case INITIALISEREADY:
        output_preinitialise();
        set(sd->outputState, INITIALISED);
        if (debug_level() >= 2) std::printf("Output: Pre-Initialised state %d\n", s);
        break;
      case POST_INITIALISEREADY:
        set(sd->outputState, INITIALISED);
        if (debug_level() >= 2) std::printf("Output: Post-Initialised state %d\n", s);
        break;
      case GOINGREADY:
        output_run();
        break;
      default:
        break;
    }
  }
}

// Stage 1 runs from GO to the end of the input, then reports FLUSHED and
// answers for the filter when it ran alone; at FLUSHING without a run it
// reports FLUSHED at once.  A stage that has flushed starts again at the
// next GO.
void* bgo_filter_thread(void*) {
  process.bgo_tid.store(tid());
  set(process.prefilter1State, UNINITIALISED);
  while (!exiting()) {
    const int ps = get(sd->prefilterState);
    const int p1 = get(process.prefilter1State);
    // The stage takes the input whatever its bits: with neither stage on it
    // returns the buffers unread.
    if (ps == GOING && p1 != GOING) {
      set(process.prefilter1State, GOING);
      const int enable = stage1_run();
      // Answered here, not at the next look at the state: the run control
      // may already have moved on.
      set(process.prefilter1State, FLUSHED);
      std::printf("BGOfilter stage flushed\n");
      if (enable == EB_PREFILTER_BGO) set(sd->prefilterState, FLUSHED);
      continue;
    }
    if (ps == FLUSHING && p1 != FLUSHED) {
      set(process.prefilter1State, FLUSHED);
      std::printf("prefilter1State = FLUSHED\n");
      if (enabled() == EB_PREFILTER_BGO) set(sd->prefilterState, FLUSHED);
    }
    eb::wait_msecs(10);
  }
  return nullptr;
}

// The slow scan feeds the fast scan through the stage-2 queue.
void* find_slow_thread(void*) {
  process.slow_tid.store(tid());
  set(sd->prefilterState, GOINGREADY);
  slow_scan();
  return nullptr;
}

// Stage 2 runs from GO with its bit set to the end of the run (the entry
// the slow thread queues), then answers for the filter.  At FLUSHING
// without a run it answers at once, unless stage 1 runs alone.
void* scan_fast_thread(void*) {
  process.fast_tid.store(tid());
  set(process.prefilter2State, UNINITIALISED);
  while (!exiting()) {
    const int ps = get(sd->prefilterState);
    const int p2 = get(process.prefilter2State);
    if (ps == GOING && p2 != GOING && p2 != FLUSHING && (enabled() & EB_PREFILTER_FAST_SLOW) != 0) {
      set(process.prefilter2State, GOING);
      std::printf("VKNfilter2: Going ...\n");
      stage2_run();
      std::printf("Fast: prefilterState = FLUSHED\n");
      eb::wait_msecs(20);
      set(process.prefilter2State, FLUSHED);
      set(sd->prefilterState, FLUSHED);
      std::printf("%s Filter2 stopped ...\n", "VKNFilter");
      continue;
    }
    if (ps == FLUSHING && p2 != FLUSHED) {
      set(process.prefilter2State, FLUSHED);
      // Stage 2 answers for the filter, unless stage 1 runs alone.
      if (enabled() != EB_PREFILTER_BGO) set(sd->prefilterState, FLUSHED);
    }
    eb::wait_msecs(20);
  }
  return nullptr;
}

}  // namespace vknfilter
