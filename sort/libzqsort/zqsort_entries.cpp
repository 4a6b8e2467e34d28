// The gain-matching entries the event process calls at each load and at
// the end of a sort.  Gain matching itself is not built: they have nothing
// to do.
#include "libzqsort.h"

extern "C" {

void autogain_init(void) {}
void autogain_flush(void) {}

}  // extern "C"
