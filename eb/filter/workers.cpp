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

// The filter answers a STOP (prefilterState FLUSHED) once both stages have
// answered it: a stage that is off in the run (or did not run) as soon as
// the run leaves GOING, one that runs as its run ends.  Each stage runs once
// per GO, also when it sees the GO only after the STOP came, so that what
// the input queued is passed on.
namespace {

// A GO the stage has not run for, while the run control still looks for
// the filter (GOING, or FLUSHING of that run).
bool run_due(int ran_for) {
  const int ps = get(sd->prefilterState);
  return process.filter_gos.load() != ran_for && (ps == GOING || ps == FLUSHING);
}

// Stage `k` (0 or 1) has ended its run or is off: it answers the STOP in
// hand, and the filter answers once the other stage has too.
void stage_answers(int k) {
  const int stop = process.filter_stops.load();
  process.stage_answered[k].store(stop);
  if (process.stage_answered[1 - k].load() != stop) return;
  int flushing = FLUSHING;
  __atomic_compare_exchange_n(&sd->prefilterState, &flushing, FLUSHED, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// A STOP the stage, not running, has not answered yet.
bool answer_due(int k) {
  return get(sd->prefilterState) == FLUSHING && process.stage_answered[k].load() != process.filter_stops.load();
}

}  // namespace

// Stage 1 takes the input whatever the bits: with neither stage on it
// returns the buffers unread.
void* bgo_filter_thread(void*) {
  process.bgo_tid.store(tid());
  set(process.prefilter1State, UNINITIALISED);
  int ran_for = process.filter_gos.load();
  while (!exiting()) {
    if (run_due(ran_for)) {
      ran_for = process.filter_gos.load();
      set(process.prefilter1State, GOING);
      stage1_run();
      set(process.prefilter1State, FLUSHED);
      std::printf("BGOfilter stage flushed\n");
      stage_answers(0);
      continue;
    }
    if (answer_due(0)) {
      set(process.prefilter1State, FLUSHED);
      std::printf("prefilter1State = FLUSHED\n");
      stage_answers(0);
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

// Stage 2 runs, in a run with its bit set, until the entry the slow thread
// queues at the end of the run.
void* scan_fast_thread(void*) {
  process.fast_tid.store(tid());
  set(process.prefilter2State, UNINITIALISED);
  int ran_for = process.filter_gos.load();
  while (!exiting()) {
    if (run_due(ran_for)) {
      ran_for = process.filter_gos.load();
      if ((enabled() & EB_PREFILTER_FAST_SLOW) != 0) {
        set(process.prefilter2State, GOING);
        std::printf("VKNfilter2: Going ...\n");
        stage2_run();
        std::printf("Fast: prefilterState = FLUSHED\n");
        set(process.prefilter2State, FLUSHED);
        stage_answers(1);
        std::printf("%s Filter2 stopped ...\n", "VKNFilter");
        continue;
      }
    }
    if (answer_due(1)) {
      set(process.prefilter2State, FLUSHED);
      stage_answers(1);
    }
    eb::wait_msecs(20);
  }
  return nullptr;
}

}  // namespace vknfilter
