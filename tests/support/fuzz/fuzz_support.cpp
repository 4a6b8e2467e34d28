#include "fuzz_support.h"

#include <ftw.h>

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

}  // namespace plosk::fuzz
