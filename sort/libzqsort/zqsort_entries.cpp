// The library's entries that the event process calls.
//
// Not built yet: the spectrum connection, the gain matching and the random
// generator answer as a library with nothing to do would (qx_init succeeds
// with no spectrum looked up).  libzqsort replaces this file.
#include <ctime>

#include "libzqsort.h"

extern "C" {

int qx_init(void) { return 0; }
void autogain_init(void) {}
void autogain_flush(void) {}
int ZQ_randinit(void) { return static_cast<int>(std::time(nullptr)); }

}  // extern "C"
