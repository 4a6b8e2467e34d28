/*
 * Reads option values and numeric levels from the command line and redirects a background server's
 * output.
 */
#include "sas_startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sasproto {

const char* option_value(int argc, char** argv, int& i, const char* dflt) {
  if (argv[i][2]) return argv[i] + 2;
  if (i + 1 < argc && argv[i + 1][0] != '-') return argv[++i];
  return dflt;
}

long read_level(const char* text, long fallback) {
  const char* s = text;
  // The base is chosen by hand so that a leading zero stays decimal: 010 gives 10, not 8.
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
    base = 16;
  }
  char* end = nullptr;
  errno = 0;
  const long v = strtol(s, &end, base);
  if (end == s || *end || errno) return fallback;
  return v;
}

void to_console() {
  int fd = open("/dev/console", O_RDWR | O_NOCTTY);
  if (fd < 0) fd = open("/dev/null", O_RDWR);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // When open returned 1 or 2, that descriptor is itself the output just set up and must stay
    // open.
    if (fd > STDERR_FILENO) close(fd);
  }
}

}  // namespace sasproto
