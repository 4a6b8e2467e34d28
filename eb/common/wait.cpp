// Millisecond sleep.
#include <ctime>

#include "ebcommon.h"

namespace eb {

void wait_msecs(int n) {
  if (n <= 0) return;
  timespec t{};
  t.tv_sec = n / 1000;
  t.tv_nsec = static_cast<long>(n % 1000) * 1000000L;
  nanosleep(&t, nullptr);  // an interrupted sleep is not resumed
}

}  // namespace eb
