// libzqsort, the library the user's sort code and ZQsortEvent share: the
// entries the event process calls at each load of the user code.  The
// library finds the process's own exports (the tables, the statistics, the
// user entries' addresses) by name at run time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Connects the library to the spectrum service: 0, or -1 (the event
// process then closes down).
int qx_init(void);
// Resets the automatic gain matching for a new load of the user code.
void autogain_init(void);
// Writes out the gain matching at the end of a sort.
void autogain_flush(void);
// Seeds the random generator from the time of day; the new seed.
int ZQ_randinit(void);

#ifdef __cplusplus
}  // extern "C"
#endif
