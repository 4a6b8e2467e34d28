// Placeholder until the logger client is written: no logger is reachable.
#include "vorsk.h"

#include <cerrno>

extern "C" int msgInitialise(const char*) { return -1; }

extern "C" int msgDefineMessage(int, int, int, int, const char*) {
  errno = ENOTCONN;
  return -1;
}
