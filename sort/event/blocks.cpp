// The event-block walk and the output streams of the user code: get_block,
// put_block, pass_block, sort_flush and their companions, with the globals
// they keep.
//
// Not built yet beyond what the command cycle needs: get_block serves the
// commands that arrive while the user code runs (returning 0 when the sort
// must end) but hands out no event block; put_block and pass_block pass
// nothing on; sort_flush runs the flush hooks and logs the end of the sort.
// The event-block walk replaces this file.
#include <cstdio>
#include <cstring>

#include "handler_host.h"
#include "libzqsort.h"
#include "zqevent.h"

extern "C" {

ts_block_header* eventbuf = nullptr;
int32_t* eventstart = nullptr;
int32_t* eventptr = nullptr;
int32_t* eventend = nullptr;
int current_stream = 1;
wordstruct* stream = nullptr;
int pass_through = 0;
char *outbuf1 = nullptr, *outbuf2 = nullptr, *outbuf3 = nullptr, *outbuf4 = nullptr;
char *outptr1 = nullptr, *outptr2 = nullptr, *outptr3 = nullptr, *outptr4 = nullptr;
char *outhwm1 = nullptr, *outhwm2 = nullptr, *outhwm3 = nullptr, *outhwm4 = nullptr;
char *outend1 = nullptr, *outend2 = nullptr, *outend3 = nullptr, *outend4 = nullptr;
int nblock1 = 0, nblock2 = 0, nblock3 = 0, nblock4 = 0;
ts_block_header out_block_header;
statistics_record* stats = nullptr;
int64_t* blocks_input = nullptr;
int64_t* blocks_output = nullptr;
int64_t* events_input = nullptr;
int64_t* events_output = nullptr;
sort_flush_hook exec_fptr[65];

int32_t* get_block(void) {
  using zqevent::stream_state;
  eventbuf = nullptr;
  for (;;) {
    const int state = stream_state();
    if (state == HS_EXITING) return nullptr;
    if (__atomic_load_n(&event_rerun_state, __ATOMIC_ACQUIRE) != 0) return nullptr;
    wait_msecs(state == HS_GOING ? 10 : 100);
    if (check_commands() == 0) return nullptr;
  }
}

int put_block(char*, int s) {
  if (s < 1 || s > SORT_OUTPUT_STREAMS) {
    std::printf(">>>Write error: invalid stream number: %d\n", s);
    return 0;
  }
  int* counters[] = {&nblock1, &nblock2, &nblock3, &nblock4};
  ++*counters[s - 1];
  return 1;
}

int pass_block(void) { return 0; }

int flush_hook_add(sort_flush_hook function) {
  int i = 0;
  for (; i < 16 && exec_fptr[i] != nullptr; ++i)
    if (exec_fptr[i] == function) return 0;
  if (i == 16) {
    std::printf("funcarray full, cannot add exec routine address `%p'\n", reinterpret_cast<void*>(function));
    return -1;
  }
  exec_fptr[i] = function;
  return 1;
}

void sort_flush(void) {
  if (zqevent::stream_state() == HS_EXITING) {
    if (trace != 0) std::printf(">>>sort_flush() ... exiting\n");
    zqevent::close_down_process(0, true);
  }
  zqevent::set_stream_state(HS_STOPPED);
  autogain_flush();
  event_flush_buffers();
  for (int i = 0; i < 16 && exec_fptr[i] != nullptr; ++i) exec_fptr[i]();
  sort_message("Sort finished\n", 0);
  sort_message(sort_cntl->divider, 1);
}

void rewind_files(void) {}

int dummy_event_exec(void) {
  while (get_block() != nullptr) {
  }
  sort_flush();
  return 0;
}

void event_initialise_outhwm(void) {}
void event_flush_buffers(void) {}
int wait_output_buffers_free(void) { return 0; }
void release_current_input_buffer(ts_block_header*) {}
void buffer_status(void) {}

void current_runfile_status(void) {
  sort_message("Current Input runfile status ...\n", 0);
  for (int s = 0; s < sort_cntl->input_streams_inuse && s < 1; ++s) {
    const datarec& r = sort_cntl->input[s].data_record;
    char line[400];
    std::snprintf(line, sizeof line, "   Stream %u: Volume=%.12s file=%.200s block=%d\n", static_cast<unsigned>(s + 1),
                  r.vol_name, r.file_name, r.start_block);
    sort_message(line, 0);
  }
}

}  // extern "C"

namespace zqevent {

void event_initialise() { event_restart = 0; }

void clear_flush_hooks() { std::memset(exec_fptr, 0, sizeof exec_fptr); }

}  // namespace zqevent
