// The globals and functions ZQsortEvent exports to the user's sort code and
// to libzqsort, besides those of the event-block walk (blocks.cpp): the
// unpacking areas, the user entries' addresses, the pause, the run-file
// word, the close-down and the math library's error hook.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "handler_host.h"
#include "libzqsort.h"
#include "zqevent.h"

extern "C" {

void** simples = nullptr;
void** simples_addr = nullptr;
void** groups = nullptr;
void** groups_addr = nullptr;
int simples_found[16384];
int groups_found[8192];
int64_t TSInEvent[65536];
int64_t* TS = TSInEvent;
void* triggers[256];
int trigger_length[256];

int linenumber = 0;
char linenumber_file[128] = "";
int maxmemspace = 24 * 1024 * 1024;
int nthgainblock = 0, all_gains_found = 0, nbadspectra = 0;

int (*perform_autogain_ptr)(void) = nullptr;
int (*event_exec_ptr)(void) = nullptr;
int (*event_init_ptr)(void) = nullptr;
int* discspecbase_ptr = nullptr;
int* discspecblocks_ptr = nullptr;
int* autogain_period_ptr = nullptr;
char** specnames_ptr = nullptr;

int event_restart = 0;
int event_exec_loaded = 0;
int event_rerun_state = 0;

int event_sortword_init(int* record, int* blocks) {
  if (record != nullptr) *record = sort_cntl->input[0].nth_record;
  if (blocks != nullptr) {
    int64_t sum = 0;
    for (int s = 0; s < sort_cntl->input_streams_inuse && s < 1; ++s) sum += sort_cntl->input[s].blocks_processed;
    *blocks = static_cast<int>(sum);
  }
  return do_event_pause();
}

int set_event_pause(void) {
  zqhost::store(&sort_cntl->event_pause, 1);
  return 0;
}

int event_pause(void) {
  set_event_pause();
  return do_event_pause();
}

int do_event_pause(void) {
  if (zqhost::load(&sort_cntl->event_pause) == 0 || zqevent::stream_state() != HS_GOING) return 0;
  zqevent::set_stream_state(HS_PAUSED);
  std::printf("Event pause: Waiting for Resume ...");
  std::fflush(stdout);
  // The scheduler ends the pause by writing Going into the table or by
  // clearing the pause mode; commands are not read meanwhile.
  while (zqhost::load(&sort_cntl->event_pause) != 0 && zqevent::stream_state() == HS_PAUSED) zq_long_wait(1010);
  return 0;
}

int event_close_down(void) { zqevent::close_down_process(8, true); }

int matherr(struct exception* e) {
  if (e == nullptr) return 1;
  if (sort_cntl != nullptr && sort_cntl->event_trace > 3) {
    std::printf("Matherr: type %d fn %s args %f %f devret %f\n", e->type, e->name != nullptr ? e->name : "", e->arg1,
                e->arg2, e->retval);
    // Four lines of the event around the read position, within its buffer.
    const uintptr_t at = reinterpret_cast<uintptr_t>(eventptr);
    const uintptr_t lowest = reinterpret_cast<uintptr_t>(eventbuf);
    if (at != 0 && lowest != 0 && at >= lowest && at - lowest <= SORT_BUFFER_SIZE - 128) {
      const char* from = reinterpret_cast<const char*>(at - 124 >= lowest ? at - 124 : lowest);
      for (int line = 0; line < 4; ++line) {
        const char* p = from + 32 * line;
        uint16_t w[16];
        std::memcpy(w, p, sizeof w);
        std::printf("Event %p: %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x\n",
                    static_cast<const void*>(p), w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10],
                    w[11], w[12], w[13], w[14], w[15]);
      }
    }
  }
  e->retval = 0.0;
  return 1;
}

}  // extern "C"
