// Messages to the message logger and trace output on standard output.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ebcommon.h"
#include "vorsk.h"

namespace eb {

int logging = 1;

namespace {
bool given(const char* s) { return s != nullptr && s[0] != '\0'; }

// Appends to a fixed buffer, cutting what does not fit.
void append(char* buf, size_t size, size_t& used, const char* s) {
  while (*s != '\0' && used + 1 < size) buf[used++] = *s++;
  buf[used] = '\0';
}
}  // namespace

int logMessage(int severity, const char* path, const char* value, const char* errmess) {
  char text[512];
  size_t used = 0;
  text[0] = '\0';
  if (given(path)) append(text, sizeof text, used, path);
  if (given(errmess)) {
    if (used > 0) append(text, sizeof text, used, ": ");
    append(text, sizeof text, used, errmess);
  }
  if (given(value)) {
    if (used > 0) {
      append(text, sizeof text, used, ", (");
      append(text, sizeof text, used, value);
      append(text, sizeof text, used, ")");
    } else {
      append(text, sizeof text, used, value);
    }
  }
  int ret = 0;
  if (logging) {
    ret = msgDefineMessage(0, MSG_C_EB, severity, 0, text);
    if (ret == -1) {
      std::printf("Couldn't log message (Errno: %d).\n", errno);
      logging = 0;
    }
  }
  if (ebsh != nullptr && __atomic_load_n(&ebsh->trace, __ATOMIC_RELAXED) != 0) std::printf("%s\n", text);
  return ret;
}

void debugMessage(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
}

// trace and debug are set by the control service's thread while every
// thread of a stage reads them.
namespace {
int trace_level() { return __atomic_load_n(&ebsh->trace, __ATOMIC_RELAXED); }
int debug_bits() { return __atomic_load_n(&ebsh->debug, __ATOMIC_RELAXED); }
}  // namespace

bool trace_on(int level) { return ebsh != nullptr && trace_level() > level && (debug_bits() & EB_DEBUG_TRACE) != 0; }

bool ring_trace_on() { return ebsh != nullptr && trace_level() != 0 && (debug_bits() & EB_DEBUG_RINGS) != 0; }

bool spectrum_trace_on(int level) {
  return ebsh != nullptr && trace_level() > level && (debug_bits() & EB_DEBUG_SPECTRA) != 0;
}

}  // namespace eb
