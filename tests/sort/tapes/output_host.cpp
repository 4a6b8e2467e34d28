// A stand-in for ZQsortOutput's side of the output plug-in contract: the
// control table, the disc descriptors, the sort log gathered in a string.
#include <cstdio>
#include <string>

#include <zlib.h>

#include "sort_output_plugin.h"

namespace output_host {
std::string sortlog;
// The gzip plug-in writes through the host's zlib, as through ZQsortOutput's.
[[gnu::used]] void* const zlib_exports[] = {reinterpret_cast<void*>(&gzopen), reinterpret_cast<void*>(&gzwrite),
                                           reinterpret_cast<void*>(&gzclose)};
}

extern "C" {
sort_cntl_struct* sort_cntl = nullptr;
char basedir[128];
intptr_t discfd[4] = {-1, -1, -1, -1};

void sort_message(const char* text, int) {
  output_host::sortlog += text;
  std::fputs(text, stdout);
}
void* print_lines(const void* address, int count) { return static_cast<char*>(const_cast<void*>(address)) + count; }
void byteswap(void*, int, int) {}
int wait_abit(unsigned int, unsigned int) { return 0; }
int wait_msecs(unsigned int) { return 0; }
}
