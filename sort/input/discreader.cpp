// The disc reader that disc plug-ins open, read and close their files with.
//
// Not built yet: every open fails with -1 and a line that says so.  The disc
// reader replaces this file.
#include <cstdio>

#include "zqinput.h"

namespace zqinput {

void disc_reader_init() {}

}  // namespace zqinput

extern "C" {

intptr_t discfileopen(int stream) {
  std::printf("Input stream %d: the disc reader is not available in this build\n", stream);
  return -1;
}

int discfileread(intptr_t, void*, int) { return -1; }

void discfileclose(intptr_t) {}

}  // extern "C"
