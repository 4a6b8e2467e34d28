#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>

namespace plosk::fuzz {

namespace {

std::string dir;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void remove_dir() { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

const std::string& scratch_dir() {
  if (dir.empty()) {
    char d[] = "/tmp/plosk-fuzz.XXXXXX";
    if (!mkdtemp(d)) abort();
    dir = d;
    atexit(remove_dir);
  }
  return dir;
}

FILE* sink() {
  static FILE* f = fopen("/dev/null", "w");
  if (!f) abort();
  return f;
}

namespace {

int saved_stdout = -1;
int null_fd = -1;

}  // namespace

QuietStdout::QuietStdout() {
  if (saved_stdout < 0) {
    saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 3);
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  fflush(stdout);
  dup2(null_fd, 1);
}

QuietStdout::~QuietStdout() {
  fflush(stdout);
  dup2(saved_stdout, 1);
}

}  // namespace plosk::fuzz
