#include "fault_guard.h"

#include <pthread.h>
#include <unistd.h>

extern "C" {
volatile sig_atomic_t sasLocation = 0;
sigjmp_buf sasJmpEnv;
}

namespace {

plosk::server::FaultHook hook = nullptr;
volatile sig_atomic_t installed = 0;
volatile pid_t owner = 0;  // thread of the guarded step

// This thread's id, asked of the system once per thread; a forked child
// asks again (its thread has an id of its own).
thread_local pid_t my_tid = 0;
void forget_tid() { my_tid = 0; }
pid_t this_thread() {
  if (my_tid == 0) {
    static const int registered = pthread_atfork(nullptr, nullptr, forget_tid);
    (void)registered;
    my_tid = gettid();
  }
  return my_tid;
}

void on_fault(int sig) {
  if (sasLocation && owner == gettid()) {
    sasLocation = 0;
    siglongjmp(sasJmpEnv, 1);
  }
  // The default action first: a fault inside the hook ends the process too.
  signal(sig, SIG_DFL);
  if (hook) hook(sig);
  raise(sig);
}

struct sigaction handler() {
  struct sigaction sa {};
  sa.sa_handler = on_fault;
  sigemptyset(&sa.sa_mask);
  // The fault is not blocked while the handler runs, so a resumed step
  // leaves the signal mask as it was: the guard saves no mask (no system
  // call per step).
  sa.sa_flags = SA_NODEFER;
  return sa;
}

// The handler for one step of a process whose own handlers (a library's
// host, a test) stay in place around it.
struct StepHandler {
  StepHandler() {
    const struct sigaction sa = handler();
    sigaction(SIGBUS, &sa, &bus);
    sigaction(SIGSEGV, &sa, &segv);
  }
  ~StepHandler() {
    sigaction(SIGBUS, &bus, nullptr);
    sigaction(SIGSEGV, &segv, nullptr);
  }
  struct sigaction bus {}, segv {};
};

bool run_guarded(void (*fn)(void*), void* context) {
  if (sigsetjmp(sasJmpEnv, 0) != 0) {
    owner = 0;
    // A handler that let the fault be blocked while it ran (another
    // handler than this guard's) leaves it blocked: unblocked again, so that
    // the next fault reaches a handler too.
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGBUS);
    sigaddset(&faults, SIGSEGV);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    return false;
  }
  owner = this_thread();
  sasLocation = 1;
  fn(context);
  sasLocation = 0;
  owner = 0;
  return true;
}

}  // namespace

namespace plosk::server {

void install_fault_handler(FaultHook unguarded) {
  hook = unguarded;
  const struct sigaction sa = handler();
  sigaction(SIGBUS, &sa, nullptr);
  sigaction(SIGSEGV, &sa, nullptr);
  installed = 1;
}

void ensure_fault_handler() {
  if (!installed) install_fault_handler(nullptr);
}

bool guarded_call(void (*fn)(void*), void* context) {
  if (sasLocation) {
    // Inside a guarded step: a fault ends the outer one.
    fn(context);
    return true;
  }
  if (installed) return run_guarded(fn, context);
  StepHandler step;
  return run_guarded(fn, context);
}

}  // namespace plosk::server
