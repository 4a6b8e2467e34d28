// The host globals and quiet host functions that the Gammasphere handlers
// and translators bind, for the test hosts that bring their own block
// hand-over and disc reader (the thread test's ring, the fuzz targets'
// guarded blocks).
#include "sort_input_plugin.h"

extern "C" {
sort_cntl_struct* sort_cntl = nullptr;
char basedir[128];
short* inbuf = nullptr;
short* inptr = nullptr;
short* inend = nullptr;
int goodevents = 0, badevents = 0;
int input_handler_type = 0;
int input_blocks_read = 0;
intptr_t discfd = -1;
void sort_message(const char*, int) {}
void* print_lines(const void* address, int count) { return static_cast<char*>(const_cast<void*>(address)) + count; }
}
