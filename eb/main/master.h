// The parts of VKNmain and the state they share.  The program has two
// threads: the main thread serves the control service (soapservice.cpp),
// the run-control thread `vknmain` starts the event builder up
// (startup.cpp) and then carries out its commands (runcontrol.cpp); the
// workers are started and ended in workers.cpp, signals are taken in
// signals.cpp.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "ebcommon.h"

namespace plosk::server {
class Signals;
}

namespace ebmaster {

using namespace eb;

// The five worker programs, in pipeline order.
enum Worker { INPUT_WORKER, PREFILTER_WORKER, CLUSTER_WORKER, EVENT_WORKER, OUTPUT_WORKER, N_WORKERS };

// The master's own state, apart from the control block.
struct Master {
  static constexpr const char* server_name = "VKNEB";
  static constexpr const char* libversion = "VKNEB Version 3.1 for %s made on %s";

  int soap_port = 15560;
  char message[128] = "";          // banner and completion texts
  char base_directory[256] = "";   // from VKNBASE or the default
  // Set once the exit path (or the fault handler) has begun: it runs once.
  std::atomic<bool> tidied{false};
  // The run-control thread's kernel id, published when it starts.
  std::atomic<int> control_tid{0};
  // Set once the run-control thread has applied the configuration and
  // started the workers; the service waits for it, so that no request reads
  // the block while the start-up still writes it.
  std::atomic<bool> setup_done{false};
  // Set once the service's port is bound: the workers are started only then,
  // so that a master that cannot serve leaves none behind.
  std::atomic<bool> service_bound{false};
  // Set when the port cannot be bound: the run-control thread then ends the
  // start as a failed one.
  std::atomic<bool> service_failed{false};
  // The workers this master started.  Written by the run-control thread,
  // read by the signal thread and the fault handler (lock-free, so safe
  // there).
  std::atomic<pid_t> spawned[N_WORKERS] = {};
};
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern Master master;

// ---- workers (workers.cpp) -------------------------------------------------

// A worker's program name ("VKNinput" ...) and its state word in the block.
const char* worker_program(Worker w);
volatile int& worker_state(Worker w);

// Starts the five workers in the background, the output first and the input
// last, from the configuration file's bindir.
void start_workers();

// The exit path: the workers flushed, told to exit and killed, the rings'
// semaphores destroyed, the pid file removed.  Runs once.
void tidyup();

// Ends the process with `status` after flushing the standard streams.
[[noreturn]] void ends(int status);
// A start-up failure: the line (when given), the pid file and the shared
// objects this start created removed, then status 8.
[[noreturn]] void startup_failure(const char* text);
// EXIT: "Main: Exiting ...", the exit path, "PloskEB Main: task exit", status 0.
[[noreturn]] void exit_master();

// ---- signals (signals.cpp) ---------------------------------------------------

// Puts the fault handler in place and opens the answered signals (SIGTERM,
// SIGINT), blocked in every thread started afterwards.
void install_signals();
plosk::server::Signals& answered_signals();

// ---- run control (startup.cpp, runcontrol.cpp) -------------------------------

// The run-control thread.
void* vknmain(void*);
// Carries out the commands written into the block, for ever.
[[noreturn]] void command_loop();

// trace and debug are written by the control service's thread as well.
inline int trace_level() { return __atomic_load_n(&ebsh->trace, __ATOMIC_RELAXED); }
inline void set_trace(int trace, int debug) {
  __atomic_store_n(&ebsh->trace, trace, __ATOMIC_RELAXED);
  __atomic_store_n(&ebsh->debug, debug, __ATOMIC_RELAXED);
}

// A state word written and read across processes.
inline void set_state(volatile int& w, int v) { state_write(w, v); }
inline int get_state(const volatile int& w) { return state_read(w); }

// ---- the control service (soapservice.cpp) -----------------------------------

// Binds the service's port, waits for the start-up and serves for ever.
[[noreturn]] void serve_control_service();

}  // namespace ebmaster
