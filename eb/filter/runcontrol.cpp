// The process thread of VKNFilter: it starts the five workers, then runs
// the run-state machine `vknmain`, which turns the commands that the
// control service writes into `new_state` into request states for the
// input, filter and output threads and waits, a bounded number of times,
// for their answers.  A wait that runs out does not stop a sequence: the
// state is forced and the sequence goes on, except in INITIALISE, where the
// filter returns to UNINITIALISED.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "clustersetup.h"
#include "ebstatspectra.h"
#include "filter.h"
#include "log_severity.h"
#include "qxstore.h"

namespace vknfilter {

const StatisticsSpectrum filter_spectra[N_FILTER_SPECTRA] = {
    {"bgofilter.params.incoming", 4096},
    {"bgofilter.params.accepted", 4096},
    {"bgofilter.params.rejected", 4096},
    {"bgofilter.params.failed", 4096},
    {"bgofilter.params.vetoed", 4096},
    {"bgofilter.params.pileup", 4096},
    // The store keeps names of at most 30 characters.
    {EB_SPECTRUM_BGO_PILEUP_ACCEPTED, 4096},
    {"fastfilter.params.incoming", 4096},
    {"fastfilter.params.accepted", 4096},
    {"fastfilter.params.rejected", 4096},
    {"fastfilter.params.failed", 4096},
    {"fastfilter.params.vetoed", 4096},
    {"fastfilter.params.pileup", 4096},
    {"fastfilter.params.defined", 4096},
    {"fastfilter.params.undefined", 4096},
    {"fastfilter.params.test1", 32768},
};
int32_t* filter_spectrum_counts[N_FILTER_SPECTRA] = {};

namespace {

constexpr const char* kMain = "Main";
// The spectrum the filter threads do not count into.
constexpr const char* kUncounted = "fastfilter.params.defined";

// The checks that the input and output threads are ready, with a sleep of
// 5 s after each that fails.
constexpr int kReadinessChecks = 11;
constexpr int kReadinessSleepMs = 5000;

int tid() { return static_cast<int>(syscall(SYS_gettid)); }

// Waits up to `tries` steps of `step_ms` until `done()`; the steps used, or
// -1 when it never held.  Steps of 100 ms and more are shortened by the
// event builder's wait divisor (tests).
template <class Done>
int await(int tries, int step_ms, Done done) {
  for (int n = 0; n < tries; ++n) {
    if (done()) return n;
    if (step_ms >= 100)
      eb::long_wait_msecs(step_ms);
    else
      eb::wait_msecs(step_ms);
  }
  return done() ? tries : -1;
}

bool is(const volatile int& w, int state) { return get(w) == state; }

// A state the run control had to write itself.  A forced FLUSHED means the
// thread may still be working on buffers.
void forced(const char* what, int state, int loops, bool error) {
  char text[160];
  std::snprintf(text, sizeof text, "Main: %s did not answer %s after %d loops, forced", what, eb::state_name(state),
                loops);
  if (error) {
    std::printf("%s\n", text);
    eb::logMessage(MSG_S_ERROR, "", text, "");
  } else if (debug_on()) {
    std::printf("%s\n", text);
  }
}

void log_line(int severity, const char* text) {
  std::printf("%s", text);
  char line[256];
  std::snprintf(line, sizeof line, "%s", text);
  line[strcspn(line, "\n")] = '\0';
  eb::logMessage(severity, "", line, "");
}

// ---- the process thread -----------------------------------------------------

struct Worker {
  void* (*body)(void*);
  std::atomic<int>* tid;
  const char* line;
};

void start_worker(const Worker& w) {
  pthread_t t;
  if (pthread_create(&t, nullptr, w.body, nullptr) != 0) {
    std::printf("VKNF Server: thread start failure\n");
    return;
  }
  pthread_detach(t);
  while (w.tid->load() == 0) eb::wait_msecs(10);
  std::printf(w.line, static_cast<unsigned>(w.tid->load()), static_cast<int>(getpid()));
}

// ---- INITIALISE -------------------------------------------------------------

// The per-label tables of the cluster set-up file in this block.
clustersetup::LabelTables label_tables() {
  return {sd->clusterfromparam, sd->clusterinstancefromparam, sd->clusteroffsetfromparam,
          sd->param_type,       sd->fast_slow,                sd->bgo_filter_bgoparam,
          sd->bgo_filter_geparam, sd->tsadjust,               &sd->nclusters,
          sd->cluster_type_name, sd->cluster_name_name};
}

// The run records and options of a run may have changed the rings' users:
// the input rings and the stage-2 queue are set up afresh when no thread
// can hold a buffer.
bool rings_idle() { return get(process.prefilter1State) != GOING && get(process.prefilter2State) != GOING; }

void initialise() {
  for (int m = 0; m < FILTER_OUTPUT_MODES; ++m) {
    sd->outdata[m] = nullptr;
    sd->outdata_start[m] = nullptr;
    sd->outdata_bufend[m] = nullptr;
  }
  set(sd->systemState, INITIALISEREADY);
  if (get(sd->inputState) > STOPPED) set(sd->inputState, STOPPED);
  if (get(sd->outputState) > STOPPED) set(sd->outputState, STOPPED);

  int ret = main_preinitialise();
  if (debug_on()) std::printf("Main: Pre-Initialise ret %d\n", ret);
  if (ret != 0) return;

  auto both_initialised = [] { return is(sd->inputState, INITIALISED) && is(sd->outputState, INITIALISED); };
  set(sd->inputState, INITIALISEREADY);
  set(sd->outputState, INITIALISEREADY);
  await(200, 100, both_initialised);
  if (debug_on()) std::printf("Main: Pre-Initialise  I=%d O=%d\n", get(sd->inputState), get(sd->outputState));
  if (!both_initialised()) {
    std::printf("Main: Pre-Initialise failed I=%d O=%d\n", get(sd->inputState), get(sd->outputState));
    set(sd->systemState, UNINITIALISED);
    return;
  }
  std::printf("Main: Pre-Initialise done\n");
  ret = main_postinitialise();
  if (ret != 0) {
    std::printf("Main: Post-Initialise error\n");
    set(sd->systemState, UNINITIALISED);
    return;
  }
  set(sd->systemState, POST_INITIALISEREADY);
  set(sd->inputState, POST_INITIALISEREADY);
  set(sd->outputState, POST_INITIALISEREADY);
  if (await(50, 100, both_initialised) < 0) {
    std::printf("Main: Post-Initialise failed I=%d O=%d\n", get(sd->inputState), get(sd->outputState));
    set(sd->systemState, UNINITIALISED);
    return;
  }
  // The input has answered, so it holds no buffer; once the filter threads
  // are idle too, rings a forced stop left as they were are set up afresh.
  if (process.rings_pending.load()) {
    if (rings_idle()) {
      input_buffers_init();
      filter2_buffers_init();
      process.rings_pending.store(false);
      std::printf("Main: input rings set up afresh\n");
    } else {
      std::printf("Main: a filter thread is still running; the input rings stay as they are\n");
    }
  }
  char text[128];
  std::snprintf(text, sizeof text, "VKN Filter: Setup installation completed (ret %d)\n", ret);
  log_line(MSG_S_INFORMATION, text);
  set(sd->systemState, INITIALISED);
}

// ---- GO ---------------------------------------------------------------------

void go() {
  if (process.rings_pending.load()) {
    log_line(MSG_S_ERROR,
             "Main: GO refused: a thread did not flush at the last STOP, so the input rings were not set up "
             "afresh; INITIALISE first\n");
    return;
  }
  put_buffer_info();
  set(sd->systemState, GOING);
  if (load(sd->zero_on_go) != 0) eb::shmhist_zerospectra();
  set(sd->outputState, GOINGREADY);
  await(50, 10, [] { return is(sd->outputState, GOING); });
  set(sd->inputState, GOINGREADY);
  if (await(10, 10, [] { return is(sd->inputState, GOING); }) < 0) std::printf("Main: Input not Going ...\n");
  process.filter_gos.fetch_add(1);
  set(sd->prefilterState, GOING);
  set(sd->systemState, GOING);
  std::printf("Main: Going ...\n");
}

// ---- STOP -------------------------------------------------------------------

void stop() {
  bool unsafe = false;
  set(sd->systemState, FLUSHING);
  std::printf("%s: systemState now FLUSHING\n", kMain);

  set(sd->inputState, FLUSHING);
  int loops = await(100, 100, [] { return is(sd->inputState, FLUSHED); });
  std::printf("%s: Input FLUSHED after %d loops: %d buffers queued\n", kMain, loops < 0 ? 100 : loops,
              semaphore_value(&sd->inputbufferready_sem_key));
  if (loops < 0) {
    forced("Input", FLUSHED, 100, true);
    unsafe = true;
  }
  set(sd->inputState, FLUSHED);

  eb::wait_msecs(10);
  process.filter_stops.fetch_add(1);
  set(sd->prefilterState, FLUSHING);
  loops = await(25, 500, [] { return is(sd->prefilterState, FLUSHED); });
  if (loops < 0) {
    forced("Filter", FLUSHED, 25, true);
    unsafe = true;
  }
  set(sd->prefilterState, FLUSHED);
  std::printf("%s: Filter FLUSHED after %d loops: %d buffers queued (%d/%d)\n", kMain, loops < 0 ? 25 : loops,
              semaphore_value(&sd->inputbufferready_sem_key), get(process.prefilter1State),
              get(process.prefilter2State));

  eb::wait_msecs(10);
  set(sd->outputState, FLUSHING);
  if (await(20, 10, [] { return is(sd->outputState, FLUSHED); }) < 0) forced("Output", FLUSHED, 20, false);
  set(sd->outputState, FLUSHED);

  set(sd->systemState, STOPPING);
  set(sd->inputState, STOPPING);
  if (await(10, 10, [] { return is(sd->inputState, STOPPED); }) < 0) forced("Input", STOPPED, 10, false);
  set(sd->inputState, STOPPED);
  set(sd->outputState, STOPPING);
  if (await(10, 10, [] { return is(sd->outputState, STOPPED); }) < 0) forced("Output", STOPPED, 10, false);
  set(sd->outputState, STOPPED);
  set(sd->systemState, STOPPED);

  // Only when every thread has given its buffers back: otherwise the same
  // buffer could be handed out twice.
  if (unsafe) {
    process.rings_pending.store(true);
    log_line(MSG_S_ERROR, "Main: input rings not set up afresh: a thread did not flush\n");
  } else {
    input_buffers_init();
    filter2_buffers_init();
  }
  put_buffer_info();
  std::printf("Main: systemState Stopped ...\n");
}

void exit_run_control() {
  set(sd->systemState, EXITING);
  std::printf("Main: Exiting ...\n");
  tidyup();
  std::printf("PloskEB Main: task exit\n");
}

}  // namespace

void* server_process_thread(void*) {
  process.pid = getpid();
  process.process_tid.store(tid());
  const Worker workers[] = {
      {input_thread, &process.input_tid, "VKNF Server: Input thread tid %08x pid %d\n"},
      {output_thread, &process.output_tid, "VKNF Server: Output thread tid %08x pid %d\n"},
      {bgo_filter_thread, &process.bgo_tid, "VKNF Server: BGO filter thread tid %08x pid %d\n"},
      {find_slow_thread, &process.slow_tid, "VKNF Server: Find_slow thread  tid %08x pid %d\n"},
      {scan_fast_thread, &process.fast_tid, "VKNF Server: Scan_fast thread  tid %08x pid %d\n"},
  };
  for (const Worker& w : workers) start_worker(w);
  vknmain();
  std::printf("PloskFilter Process: task exit\n");
  process.process_ended.store(1);
  request_end();
  return nullptr;
}

void vknmain() {
  for (int waits = 0;; ++waits) {
    if (debug_on()) std::printf("%d %d ...\n", get(sd->inputState), get(sd->outputState));
    if (is(sd->inputState, UNINITIALISED) && is(sd->outputState, UNINITIALISED)) break;
    if (get(sd->new_state) == EXIT || waits >= kReadinessChecks) {
      set(sd->new_state, NOACTION);
      exit_run_control();
      return;
    }
    eb::long_wait_msecs(kReadinessSleepMs);
  }
  set(sd->systemState, INITIALISEREADY);
  set(sd->new_state, NOACTION);
  std::printf("VKN processes ready for Use\n");

  for (int iteration = 0;; ++iteration) {
    eb::wait_msecs(10);
    if (debug_level() >= 5) std::printf("Main: Interation %d\n", iteration);
    // Taken whole, so that a command that arrives meanwhile waits for the
    // next iteration instead of being cleared unseen.
    const int command = __atomic_exchange_n(&sd->new_state, NOACTION, __ATOMIC_ACQ_REL);
    if (command == NOACTION) continue;
    // A command is carried out only while it is still accepted.
    if (!eb::command_accepted(command, get(sd->systemState))) continue;
    switch (command) {
      case INITIALISE: initialise(); break;
      case GO: go(); break;
      case STOP:
        if (!is(sd->systemState, STOPPED)) stop();
        break;
      case EXIT: exit_run_control(); return;
      default: break;
    }
  }
}

int main_preinitialise() {
  eb::shmhist_reset_spectable();
  for (const StatisticsSpectrum& s : filter_spectra) {
    const int ret = eb::shmhist_define_spectrum(s.name, 4, 0, s.channels, 0, 0, 0, 0);
    if (ret != 0) return ret;
  }
  for (int l = 0; l < FILTER_LABELS - 1; ++l) {
    sd->clusterfromparam[l] = -1;
    sd->clusterinstancefromparam[l] = 0;
    sd->clusteroffsetfromparam[l] = 0;
    sd->tsadjust[l] = 0;
  }
  for (int l = 0; l < FILTER_LABELS; ++l) {
    sd->fast_slow[l] = 0;
    sd->param_type[l] = 0;
    sd->bgo_filter_bgoparam[l] = -1;
    for (int k = 0; k < 16; ++k) sd->bgo_filter_geparam[l][k] = -1;
  }
  sd->nclusters = 0;
  for (auto& name : sd->cluster_type_name) name[0] = '\0';
  eb::hist_init();
  // The names as they stand now: the service may change them meanwhile.
  char path[256], vxifile[300];
  {
    std::lock_guard<std::mutex> lock(process.setup_names);
    std::snprintf(path, sizeof path, "%.*s", 255, sd->cluster_setup_filename);
    std::snprintf(vxifile, sizeof vxifile, "%.*s/VXIconfig", static_cast<int>(strnlen(sd->configdir, 256)),
                  sd->configdir);
  }
  if (path[0] == '\0') {
    std::printf("%s: cluster setup filename not defined\n", kMain);
    return -1;
  }
  // VKNFilter's reader: "viable" takes the hook name alone, the BGO pattern
  // tables leave out the entry position, no "outputmode" keyword, and no
  // descriptions, actions or spectra beside the label tables.
  clustersetup::Variant variant;
  variant.outputmode = false;
  variant.viable_fold = false;
  variant.pattern_position = false;
  const clustersetup::LabelTables tables = label_tables();
  return clustersetup::read_setup_file(path, tables, nullptr, variant, vxifile);
}

int main_postinitialise() {
  for (int32_t*& c : filter_spectrum_counts) c = nullptr;
  // Connects the experiment under "filter", deletes and creates the spectra
  // (disc-based, then shared-memory ones, then all), connects the store and
  // writes the address listing ".shmmain".
  if (eb::shmhist_setup() != 0) return -1;
  for (int k = 0; k < N_FILTER_SPECTRA; ++k) {
    if (std::strcmp(filter_spectra[k].name, kUncounted) == 0) continue;
    const int i = eb::shmhist_address_spectrum(filter_spectra[k].name);
    if (i < 0 || sd->spectable[i].address == nullptr) return -1;
    filter_spectrum_counts[k] = static_cast<int32_t*>(sd->spectable[i].address);
  }
  return 0;
}

void tidyup() {
  if (process.tidied.exchange(true)) return;
  if (is(sd->inputState, GOING)) set(sd->inputState, FLUSHING);
  eb::wait_msecs(100);
  if (is(sd->outputState, GOING)) set(sd->outputState, FLUSHING);
  eb::wait_msecs(10);
  set(sd->outputState, EXITING);
  set(sd->inputState, EXITING);
  // The input semaphores stay: threads may still wait on them, and the
  // block goes with the process.
}

}  // namespace vknfilter
