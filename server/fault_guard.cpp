#include "fault_guard.h"

#include <unistd.h>

extern "C" {
volatile sig_atomic_t sasLocation = 0;
sigjmp_buf sasJmpEnv;
}

namespace {

plosk::server::FaultHook hook = nullptr;
volatile sig_atomic_t installed = 0;
volatile pid_t owner = 0;  // thread of the guarded step

void on_fault(int sig) {
  if (sasLocation && owner == gettid()) {
    sasLocation = 0;
    siglongjmp(sasJmpEnv, 1);
  }
  if (hook) hook(sig);
  signal(sig, SIG_DFL);
  raise(sig);
}

struct sigaction handler() {
  struct sigaction sa {};
  sa.sa_handler = on_fault;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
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
  if (sigsetjmp(sasJmpEnv, 1) != 0) {
    owner = 0;
    return false;
  }
  owner = gettid();  // not cached: a forked child has a thread id of its own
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
