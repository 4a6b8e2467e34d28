// The rest of ZQsortInput's globals and functions that the tape and native
// plug-ins bind, beside the stand-in host of tests/sort/plugins.
#include <cstdint>

#include "sort_input_plugin.h"

extern "C" {
int input_deferred_close = 0;
char* input_buffer_address[16];
char discfname[128] = "";

int dts_get_bailout_status(void) { return __atomic_load_n(&input_run_state, __ATOMIC_ACQUIRE) != 5 ? 1 : 0; }
}
