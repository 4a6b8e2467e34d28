// Millisecond sleep.
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "ebcommon.h"

namespace eb {

// Sleeps for a number of milliseconds, with a long form that an environment setting can shorten;
// neither waits for 0 or less.
void wait_msecs(int n) {
  if (n <= 0) return;
  timespec t{};
  t.tv_sec = n / 1000;
  t.tv_nsec = static_cast<long>(n % 1000) * 1000000L;
  nanosleep(&t, nullptr);  // an interrupted sleep is not resumed
}

}  // namespace eb

namespace eb {

int wait_divisor() {
  static const int divisor = [] {
    const char* v = std::getenv("VKN_EB_WAIT_DIVISOR");
    long d = v != nullptr ? std::strtol(v, nullptr, 10) : 1;
    return d >= 1 && d <= 100000 ? static_cast<int>(d) : 1;
  }();
  return divisor;
}

void long_wait_msecs(int n) {
  if (n <= 0) return;
  // A divisor of 100 turns 250 into 2, and 50 into 1 because 0 would skip the wait.
  wait_msecs(std::max(1, n / wait_divisor()));
}

}  // namespace eb
