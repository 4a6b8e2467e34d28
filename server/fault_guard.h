// The fault guard for count accesses: a step that touches memory another
// process may shrink under it (a spectrum object, a mapped spectrum file, a
// count object) runs guarded, and a SIGBUS or SIGSEGV raised inside it ends
// only the step, which then fails, never the server.
//
// One guarded step runs at a time in a process, in the thread that started
// it; a guarded step inside another is part of the outer one.  The guard's
// state keeps the C names the memory server's fault handling has always had
// (sasLocation is 1 while a step runs; a fault resumes at sasJmpEnv).
//
//   install_fault_handler(hook)   the server's handler for SIGBUS and SIGSEGV:
//                                 a fault inside a guarded step resumes the
//                                 guard; any other calls `hook` (async-
//                                 signal-safe work only) and ends the process
//                                 by the signal.  Without it (a library in a
//                                 host process, a test) each guarded step
//                                 puts the handler in place for its own
//                                 length and restores the process's own.
//   ensure_fault_handler()        the handler without a hook, unless one is in
//                                 place already (the memory store's server
//                                 owner).
//   guarded(fn)                   true when fn ran to its end, false when a
//                                 fault cut it short.  fn must leave nothing
//                                 that needs destruction on a fault.
#pragma once

#include <csetjmp>
#include <csignal>
#include <memory>
#include <type_traits>

extern "C" {
extern volatile sig_atomic_t sasLocation;
extern sigjmp_buf sasJmpEnv;
}

namespace plosk::server {

using FaultHook = void (*)(int sig);

void install_fault_handler(FaultHook unguarded);
// Puts the handler in place (without a hook) unless it is already.
void ensure_fault_handler();

bool guarded_call(void (*fn)(void*), void* context);

template <class F>
bool guarded(F&& fn) {
  using Fn = std::remove_reference_t<F>;
  return guarded_call([](void* c) { (*static_cast<Fn*>(c))(); },
                      const_cast<void*>(static_cast<const void*>(std::addressof(fn))));
}

}  // namespace plosk::server
