/*
 * Turns a wait into milliseconds, shortened by the divisor, and sleeps it off slice by slice.
 */
#include "tape_wait.h"

#include <time.h>

#include <cstdlib>

namespace tapewait {

int divisor() {
  static const int d = [] {
    const char* v = std::getenv("ZQSORT_WAIT_DIVISOR");
    const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 1;
    return n >= 1 && n <= 1000000 ? static_cast<int>(n) : 1;
  }();
  return d;
}

namespace {

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted sleep leaves the remaining time in t, so only that is slept next.
  while (nanosleep(&t, &t) != 0) {
  }
}

}  // namespace

bool wait_unless_stopped(int seconds, const int* run_state) {
  long left = static_cast<long>(seconds) * 1000 / divisor();
  // 5 seconds at divisor 2 sleeps 1000, 1000 and 500 ms; a zero wait still checks the state once.
  do {
    const long slice = left < 1000 ? left : 1000;
    sleep_ms(slice);
    left -= slice;
    if (stopping(__atomic_load_n(run_state, __ATOMIC_ACQUIRE))) return true;
  } while (left > 0);
  return false;
}

}  // namespace tapewait
