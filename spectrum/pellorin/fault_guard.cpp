/*
 * Runs a callback under a temporary SIGBUS handler that jumps back out of it; the one shared jump
 * buffer allows a single call at a time.
 */
#include "fault_guard.h"

#include <setjmp.h>
#include <signal.h>

namespace {

sigjmp_buf guard_env;
volatile sig_atomic_t guard_active = 0;

void on_bus(int sig) {
  if (guard_active) siglongjmp(guard_env, 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

namespace pellorin {

bool guarded(const std::function<void()>& work) {
  struct sigaction sa {}, old {};
  sa.sa_handler = on_bus;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &old);
  bool ok = true;
  // The jump restores the saved signal mask, which unblocks SIGBUS again.
  if (sigsetjmp(guard_env, 1) == 0) {
    guard_active = 1;
    work();
  } else {
    ok = false;
  }
  guard_active = 0;
  sigaction(SIGBUS, &old, nullptr);
  return ok;
}

}  // namespace pellorin
