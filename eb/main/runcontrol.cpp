// Run control of the event builder: the command loop of the run-control
// thread and the sequences it carries out.  The control service writes a
// command into `new_state` only while command_accepted() holds; the loop
// reads the word every 10 ms (kCommandPollMs), carries the command out when
// the same rule still holds, and then clears the word, unless the service
// has written another command meanwhile, which is carried out on the next
// turn.
//
// S is systemState; I, P, C, E and O are the words of the input, prefilter,
// cluster, event-search and output workers.  "W <- n" writes the request n
// into a word; "W = n" is a bounded wait for the answer n (test, then sleep,
// at most the wait's number of sleeps, then go on whatever came); "forced"
// writes the awaited answer after the wait.
//
// command    accepted when        function       requests, in order            answers awaited (wait)
// INITIALISE S is not GOING       do_initialise  S <- 1; a word above 9 <- 9
//                                                I, O, C <- 1                  I, O, C = 3 (kInitialiseAnswers)
//                                                E <- 1                        E = 3, or 0: failed (kInitialiseAnswers)
//                                                the spectra made;
//                                                S, E, I, O, C <- 2            I, C, E, O = 3 (kPostInitialiseAnswers)
//                                                S <- 3, or 0 when an answer is missing
// GO         S >= INITIALISED     do_go          S <- 5; P, E, C, O <- 4       P, E, C, O = 5 (kGoAnswers)
//            and S is not GOING                  I <- 4 (the input last)       I = 5 (kInputGoAnswer)
// STOP       S >= INITIALISED     do_stop        S <- 6; I, P, C, E, O <- 6,   each = 7, forced (flush_steps)
//                                                  one after the other
//                                                S <- 8; O <- 7;
//                                                I, P, C, E, O <- 8 in turn    each = 9, forced (kStopAnswer)
//                                                S <- 9; the raw-data rings refilled
// EXIT       always               exit_master    S <- 10; C, O, P, E, I <- 10  none: the workers are killed
// NOACTION and FLUSH are never accepted: the loop only clears the word.
#include <semaphore.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "master.h"
#include "vorsk.h"

namespace ebmaster {

namespace {

// A bounded wait for workers' answers.
struct Wait {
  int sleep_ms;  // divided by the wait divisor of the tests
  int most;      // sleeps
};

constexpr Wait kInitialiseAnswers{100, 200};     // 20 s
constexpr Wait kPostInitialiseAnswers{100, 50};  // 5 s
constexpr Wait kGoAnswers{10, 50};
constexpr Wait kInputGoAnswer{10, 10};
constexpr Wait kStopAnswer{10, 10};

// The loop reads the command word this often.
constexpr int kCommandPollMs = 10;

// Tests `done`, then sleeps, at most `w.most` sleeps; returns the sleeps made.
int wait_until(const std::function<bool()>& done, Wait w) {
  int n = 0;
  while (!done() && n < w.most) {
    long_wait_msecs(w.sleep_ms);
    ++n;
  }
  return n;
}

// The flush of a STOP, one stage after the other in pipeline order: the
// wait for its answer, the line printed after it (with the buffers queued
// behind the stage, where it names a ring) and the pause before the next.
struct FlushStep {
  Worker worker;
  Wait wait;
  const char* stage;       // null: no line
  sem_t* (*queued)();      // null: the line names no ring
  int pause_ms;
};

const FlushStep flush_steps[] = {
    {INPUT_WORKER, {100, 100}, nullptr, nullptr, 10},
    {PREFILTER_WORKER, {500, 25}, "PreFilter", [] { return &ebsh->prefilterbufferready_sem_key; }, 50},
    {CLUSTER_WORKER, {100, 20}, "Cluster", [] { return &ebsh->clusterbufferready_sem_key; }, 10},
    {EVENT_WORKER, {100, 100}, "EventSearch", nullptr, 10},
    {OUTPUT_WORKER, {10, 20}, nullptr, nullptr, 0},
};

volatile int& I() { return worker_state(INPUT_WORKER); }
volatile int& P() { return worker_state(PREFILTER_WORKER); }
volatile int& C() { return worker_state(CLUSTER_WORKER); }
volatile int& E() { return worker_state(EVENT_WORKER); }
volatile int& O() { return worker_state(OUTPUT_WORKER); }

bool four_are(int v) {
  return get_state(I()) == v && get_state(C()) == v && get_state(E()) == v && get_state(O()) == v;
}

int main_preinitialise() {
  shmhist_reset_spectable();
  return 0;
}

int main_postinitialise() { return shmhist_setup(); }

void do_initialise() {
  for (int m = 0; m < MAX_OUTPUT_MODES; ++m) {
    ebsh->outdata[m] = nullptr;
    ebsh->outdata_start[m] = nullptr;
    ebsh->outdata_bufend[m] = nullptr;
  }
  set_state(ebsh->systemState, INITIALISEREADY);
  for (volatile int* w : {&I(), &P(), &C(), &E(), &O()})
    if (get_state(*w) > STOPPED) set_state(*w, STOPPED);
  int ret = main_preinitialise();
  if (trace_on(0)) std::printf("Main: Pre-Initialise ret %d\n", ret);
  set_state(I(), INITIALISEREADY);
  set_state(O(), INITIALISEREADY);
  set_state(C(), INITIALISEREADY);
  wait_until(
      [] { return get_state(I()) == INITIALISED && get_state(O()) == INITIALISED && get_state(C()) == INITIALISED; },
      kInitialiseAnswers);
  if (trace_on(0))
    std::printf("Main: Pre-Initialise  I=%d C=%d E=%d O=%d\n", get_state(I()), get_state(C()), get_state(E()),
                get_state(O()));
  set_state(E(), INITIALISEREADY);
  wait_until([] { return get_state(E()) == INITIALISED || get_state(E()) == UNINITIALISED; }, kInitialiseAnswers);
  if (!four_are(INITIALISED)) {
    std::printf("Main: Pre-Initialise failed I=%d C=%d E=%d O=%d\n", get_state(I()), get_state(C()), get_state(E()),
                get_state(O()));
    set_state(ebsh->systemState, UNINITIALISED);
    return;
  }
  std::printf("Main: Pre-Initialise done\n");
  if (main_postinitialise() != 0) {
    std::printf("Main: Post-Initialise error\n");
    set_state(ebsh->systemState, UNINITIALISED);
    return;
  }
  for (volatile int* w : {&ebsh->systemState, &E(), &I(), &O(), &C()}) set_state(*w, POST_INITIALISEREADY);
  wait_until([] { return four_are(INITIALISED); }, kPostInitialiseAnswers);
  if (four_are(INITIALISED)) {
    std::snprintf(master.message, sizeof master.message, "VKN EB: Setup installation completed (ret %d)\n", 0);
    std::printf("%s", master.message);
    master.message[strcspn(master.message, "\n")] = '\0';
    logMessage(MSG_S_INFORMATION, "", master.message, "");
    set_state(ebsh->systemState, INITIALISED);
  } else {
    std::printf("Main: Post-Initialise failed I=%d C=%d E=%d O=%d\n", get_state(I()), get_state(C()),
                get_state(E()), get_state(O()));
    set_state(ebsh->systemState, UNINITIALISED);
  }
}

void do_go() {
  set_state(ebsh->systemState, GOING);
  if (__atomic_load_n(&ebsh->zero_on_go, __ATOMIC_RELAXED) != 0) shmhist_zerospectra();
  for (volatile int* w : {&P(), &E(), &C(), &O()}) set_state(*w, GOINGREADY);
  wait_until([] { return get_state(P()) == GOING && get_state(E()) == GOING && get_state(C()) == GOING &&
                         get_state(O()) == GOING; },
             kGoAnswers);
  set_state(I(), GOINGREADY);
  wait_until([] { return get_state(I()) == GOING; }, kInputGoAnswer);
  set_state(ebsh->systemState, GOING);
  std::printf("Main: Going ...\n");
}

void do_stop() {
  set_state(ebsh->systemState, FLUSHING);
  std::printf("%s: systemState now FLUSHING\n", thistask);
  for (const FlushStep& f : flush_steps) {
    volatile int& w = worker_state(f.worker);
    set_state(w, FLUSHING);
    const int n = wait_until([&w] { return get_state(w) == FLUSHED; }, f.wait);
    set_state(w, FLUSHED);
    if (f.stage != nullptr && f.queued != nullptr)
      std::printf("%s: %s FLUSHED after %d loops: %d buffers queued\n", thistask, f.stage, n, sem_value(f.queued()));
    else if (f.stage != nullptr)
      std::printf("%s: %s FLUSHED after %d loops\n", thistask, f.stage, n);
    wait_msecs(f.pause_ms);
  }
  set_state(ebsh->systemState, STOPPING);
  set_state(O(), FLUSHED);
  for (volatile int* w : {&I(), &P(), &C(), &E(), &O()}) {
    set_state(*w, STOPPING);
    wait_until([w] { return get_state(*w) == STOPPED; }, kStopAnswer);
    set_state(*w, STOPPED);
  }
  set_state(ebsh->systemState, STOPPED);
  rawdata_buffers_init();
  put_buffer_info();
  std::printf("Main: systemState Stopped ...\n");
}

void carry_out(int command) {
  switch (command) {
    case INITIALISE: do_initialise(); break;
    case GO: do_go(); break;
    case STOP:
      // Accepted by the service while STOPPED, and ignored.
      if (get_state(ebsh->systemState) != STOPPED) do_stop();
      break;
    case EXIT: exit_master();
    default: break;
  }
}

}  // namespace

[[noreturn]] void command_loop() {
  for (int iteration = 0;; ++iteration) {
    int command = __atomic_load_n(&ebsh->new_state, __ATOMIC_ACQUIRE);
    if (trace_on(4)) std::printf("Main: Interation %d\n", iteration);
    if (command_accepted(command, get_state(ebsh->systemState))) carry_out(command);
    // Clear only the command just carried out: one that the service wrote
    // while the sequence ran stays for the next turn instead of being lost.
    int done = command;
    __atomic_compare_exchange_n(&ebsh->new_state, &done, static_cast<int>(NOACTION), false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    wait_msecs(kCommandPollMs);
  }
}

}  // namespace ebmaster
