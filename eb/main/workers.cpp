// The five workers of the master: their start in the background and the
// exit path that flushes, ends and kills them.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "master.h"
#include "settings.h"
#include "trusted_files.h"

namespace ebmaster {

namespace {

struct WorkerRow {
  Worker worker;
  const char* program;
  volatile int& (*word)();
  int tidy_pause_ms;  // the exit path's pause after flushing it
};

// eventState and outputState are plain ints in the block, read and written
// through a volatile view.
volatile int& plain(int& w) { return *const_cast<volatile int*>(&w); }

constexpr WorkerRow workers[] = {
    {INPUT_WORKER, "VKNinput", []() -> volatile int& { return ebsh->inputState; }, 100},
    {PREFILTER_WORKER, "VKNprefilter", []() -> volatile int& { return ebsh->prefilterState; }, 10},
    {CLUSTER_WORKER, "VKNcluster", []() -> volatile int& { return ebsh->clusterState; }, 1},
    {EVENT_WORKER, "VKNeventsearch", []() -> volatile int& { return plain(ebsh->eventState); }, 1},
    {OUTPUT_WORKER, "VKNoutput", []() -> volatile int& { return plain(ebsh->outputState); }, 10},
};

// The rows stand in pipeline order, each at its Worker.
constexpr bool rows_in_order() {
  for (int i = 0; i < N_WORKERS; ++i)
    if (workers[i].worker != i) return false;
  return std::size(workers) == N_WORKERS;
}
static_assert(rows_in_order());

// Starts `bindir`/`name` in the background with an argument vector and the
// signal dispositions and mask of a fresh process, through the trusted run
// (the program and its directories owned by root or this user and writable
// by nobody else).  The directory is the configuration's bindir (empty
// without one), never what the block kept.  A worker gets the standard
// streams and no other descriptor of the master.
pid_t start_worker(const char* name) {
  std::string path = std::string(config_file.bindir) + "/" + name;
  char* argv[] = {path.data(), nullptr};
  std::string why;
  pid_t pid = plosk::files::run_trusted(path.c_str(), argv, {}, why);
  if (pid == 0) std::printf("Main: cannot start %s (%s)\n", path.c_str(), why.c_str());
  return pid;
}

}  // namespace

const char* worker_program(Worker w) { return workers[w].program; }
volatile int& worker_state(Worker w) { return workers[w].word(); }

void start_workers() {
  for (Worker w : {OUTPUT_WORKER, EVENT_WORKER, CLUSTER_WORKER, PREFILTER_WORKER, INPUT_WORKER})
    master.spawned[w] = start_worker(worker_program(w));
}

[[noreturn]] void ends(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void tidyup() {
  if (master.tidied.exchange(true)) return;
  for (const WorkerRow& w : workers) {
    if (get_state(w.word()) == GOING) set_state(w.word(), FLUSHING);
    wait_msecs(w.tidy_pause_ms);
  }
  for (Worker w : {CLUSTER_WORKER, OUTPUT_WORKER, PREFILTER_WORKER, EVENT_WORKER, INPUT_WORKER})
    set_state(worker_state(w), EXITING);
  if (ring_trace_on()) put_buffer_info();
  // The workers go before their semaphores: destroying a semaphore that a
  // process still waits on is undefined.
  for (const WorkerRow& w : workers) zap_pid(w.program);
  // A worker that has not yet recorded its pid file, found by the process
  // this master started.
  for (int w = 0; w < N_WORKERS; ++w) {
    const pid_t pid = master.spawned[w];
    if (pid > 1 && process_is(pid, workers[w].program)) kill(pid, SIGKILL);
  }
  destroy_ring_semaphores();
  remove_pidfile("VKNmain");
}

[[noreturn]] void startup_failure(const char* text) {
  if (text != nullptr) std::printf("%s\n", text);
  remove_created_shared_memory();
  remove_pidfile("VKNmain");
  ends(8);
}

[[noreturn]] void exit_master() {
  state_write(ebsh->systemState, EXITING);
  std::printf("Main: Exiting ...\n");
  tidyup();
  std::printf("PloskEB Main: task exit\n");
  ends(0);
}

}  // namespace ebmaster
