// Fuzz entry point of the event process's user-variable commands: the
// message text of another process, read (first byte even) or written, on a
// small segment.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "uservar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static unsigned char segment[24];
  char message[256];
  const size_t n = size - 1 < sizeof message ? size - 1 : sizeof message;
  std::memcpy(message, data + 1, n);
  zqevent::user_variable(message, n == 0 ? 1 : n, (data[0] & 1) != 0, segment, sizeof segment, false);
  return 0;
}
