// The moment between a consumer's empty wait on a semaphore and its look at
// a stop condition, made to happen on purpose: once a timed wait on
// `after_empty_wait_sem` runs out, the hook runs (once) before the wait
// returns, as a producer on another CPU would act at that moment.  It
// replaces sem_timedwait for the whole test program, so include this
// header in one source file of a program only.
#pragma once

#include <dlfcn.h>
#include <semaphore.h>

#include <cerrno>
#include <functional>

inline sem_t* after_empty_wait_sem = nullptr;
inline std::function<void()> after_empty_wait;

extern "C" int sem_timedwait(sem_t* s, const struct timespec* deadline) {
  using Wait = int (*)(sem_t*, const struct timespec*);
  static const Wait real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "sem_timedwait"));
  const int rc = real(s, deadline);
  if (rc != 0 && errno == ETIMEDOUT && s == after_empty_wait_sem && after_empty_wait) {
    const std::function<void()> hook = std::move(after_empty_wait);
    after_empty_wait = nullptr;
    hook();
    errno = ETIMEDOUT;
  }
  return rc;
}
