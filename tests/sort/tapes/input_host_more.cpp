// The rest of ZQsortInput's globals and functions that the tape and native
// plug-ins bind, beside the stand-in host of tests/sort/plugins.
#include <cstdint>
#include <cstring>

#include "sort_input_plugin.h"

extern "C" {
int input_run_state = 5;
int native_handler = 0;
int input_deferred_close = 0;
int input_eof_reached = 0, input_eof_code = 0;
int translator_eof_reached = 0;
int input_restart = 0;
char* input_buffer_address[16];
int gz_compressed = 0, bz_compressed = 0;
char discfname[128] = "";

int dts_get_bailout_status(void) { return __atomic_load_n(&input_run_state, __ATOMIC_ACQUIRE) != 5 ? 1 : 0; }

void byteswap(void* data, int count, int size) {
  auto* p = static_cast<unsigned char*>(data);
  if (size != 2 && size != 4 && size != 8) return;
  for (int i = 0; i < count; ++i, p += size) {
    for (int a = 0, b = size - 1; a < b; ++a, --b) {
      const unsigned char t = p[a];
      p[a] = p[b];
      p[b] = t;
    }
  }
}
int wait_abit(unsigned int, unsigned int) { return 0; }
int wait_msecs(unsigned int) { return 0; }
}
