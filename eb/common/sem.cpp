// Semaphore wait with a deadline in units of 10 ms.
#include <cerrno>
#include <ctime>

#include "ebcommon.h"

namespace eb {

// Fixes one absolute CLOCK_REALTIME deadline, so a wait resumed after a signal gets no longer: 150
// units from x.7 s end at x+2.2 s. Returns 0 when taken, -1 on timeout, -2 on other errors.
int sema_trywait(sem_t* semaphore, int nseconds) {
  timespec deadline{};
  if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) return -2;
  long long ns = deadline.tv_nsec + static_cast<long long>(nseconds) * 10000000LL;
  while (ns > 999999999LL) {
    ns -= 1000000000LL;
    deadline.tv_sec += 1;
  }
  if (ns < 0) ns = 0;
  deadline.tv_nsec = static_cast<long>(ns);
  for (;;) {
    if (sem_timedwait(semaphore, &deadline) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == ETIMEDOUT ? -1 : -2;
  }
}

}  // namespace eb
