// The globals and functions ZQsortInput exports to its plug-in, the built-in
// statistics answer, and the rings set up at start-up.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "handler_host.h"
#include "zqinput.h"

extern "C" {

// Holds the state that the host's threads and a loaded plug-in share, and puts the buffer rings
// into their starting state. The run state goes through run_state and set_run_state, so a change
// is seen across threads and wakes those waiting on it. setup_rings runs before the command
// decoder, and thus before a stream thread exists to take a buffer.
int input_run_state = HS_STOPPED;
int input_rerun_state = 0;
int input_handler_type = NULL_HANDLER;
int input_streams_supported_by_handler = 0;
int input_deferred_close = 0;
int native_handler = 0;
int translated_block_hwm = SORT_TRANSLATED_BLOCK_HWM;
// These count in shorts, not bytes. The older-contract translator takes inptr at inend as a
// used-up block and a null inbuf as a block without data.
short* inbuf = nullptr;
short* inptr = nullptr;
short* inend = nullptr;
int goodevents = 0, badevents = 0;
int goodblocks = 0, badblocks = 0;
int input_goodevents_translated = 0, input_badevents_translated = 0;
int input_eof_reached = 0, input_eof_code = 0;
int translator_eof_reached = 0;
int input_restart = 0;
int input_blocks_read = 0;

// Gives 1 in every state but HS_GOING, so a stop or an exit both tell the caller to break off. The
// null check guards only the trace line.
int dts_get_bailout_status(void) {
  const int status = zqinput::run_state() != HS_GOING ? 1 : 0;
  if (sort_cntl != nullptr && sort_cntl->input_trace > 1) std::printf("Input stream: Bailout status %d\n", status);
  return status;
}

}  // extern "C"

namespace zqinput {

namespace {

// Keeps every host function a plug-in may bind in the program's exported
// symbols, also those the host itself never calls.
[[gnu::used]] void* const host_exports[] = {
    reinterpret_cast<void*>(&sort_message),         reinterpret_cast<void*>(&print_lines),
    reinterpret_cast<void*>(&byteswap),             reinterpret_cast<void*>(&wait_abit),
    reinterpret_cast<void*>(&wait_msecs),           reinterpret_cast<void*>(&input_get_next_block),
    reinterpret_cast<void*>(&input_return_block),   reinterpret_cast<void*>(&discfileopen),
    reinterpret_cast<void*>(&discfileread),         reinterpret_cast<void*>(&discfileclose),
    reinterpret_cast<void*>(&dts_get_bailout_status), reinterpret_cast<void*>(&input_buffer_address),
    reinterpret_cast<void*>(&sort_cntl),            reinterpret_cast<void*>(&basedir)};

}  // namespace

Plugin plugin;
// Goes back to the built-in before a plug-in is closed, so the statistics command never calls into
// an unloaded object.
input_handler_statistics_fn statistics_entry = builtin_statistics;
StreamThreads threads[kStreams];
// Set before input_restart, so a thread that sees the restart also sees that it owes the scheduler
// the answer.
int restart_by_command = 0;

// Reports stream 1 only; after 42 blocks the text is: OK "Input Blocks" 42.
int builtin_statistics(char* text) {
  std::snprintf(text, SORT_PLUGIN_TEXT, "OK \"Input Blocks\" %lld",
                static_cast<long long>(sort_cntl->input[0].blocks_processed));
  return 0;
}

// Streams count from 1, so stream 1 is input[0]. The number is not checked here; callers do that
// first.
input_stream_struct& stream_record(int stream) { return sort_cntl->input[stream - 1]; }

int run_state() { return __atomic_load_n(&input_run_state, __ATOMIC_ACQUIRE); }
// The store comes before the announcement, so a woken thread finds the new state.
void set_run_state(int state) {
  __atomic_store_n(&input_run_state, state, __ATOMIC_RELEASE);
  zqhost::announce();
}

// One nonzero thread id is enough; stop_stream_threads joins only once both are 0.
bool stream_threads_running(int stream) {
  const input_stream_struct& r = stream_record(stream);
  return zqhost::load(&r.in_tid) != 0 || zqhost::load(&r.tr_tid) != 0;
}

void setup_rings() {
  const int iokey = sort_cntl->zqsort_iosemkey;
  // The lock and the counts are set, never just posted, so that a process
  // started again after one that ended leaves them right.
  sema_setval(iokey, BUFSEM_RING_LOCK, 1);
  sema_lock(iokey, BUFSEM_RING_LOCK);
  for (int i = 0; i < SORT_INPUT_BUFFERS; ++i)
    sort_cntl->input_buffer_free[i] = static_cast<sort_addr>(reinterpret_cast<uintptr_t>(input_buffer_address[i]));
  // The free ring has a slot more than there are buffers, so a full ring (start 0, end
  // SORT_INPUT_BUFFERS) differs from an empty one, where start equals end.
  sort_cntl->input_buffer_free[SORT_INPUT_BUFFERS] = 0;
  sort_cntl->input_buffer_free_start = 0;
  sort_cntl->input_buffer_free_end = SORT_INPUT_BUFFERS;
  sort_cntl->input_buffer_ready_start = sort_cntl->input_buffer_ready_end = 0;
  std::memset(sort_cntl->input_buffer_ready, 0, sizeof sort_cntl->input_buffer_ready);
  for (int i = 0; i < SORT_EVENT_BUFFERS; ++i) {
    char* b = event_buffer_address[i];
    if (b != nullptr) {
      block_header h{};
      std::memcpy(h.name, SORT_EVENT_BUFFER_NAME, sizeof h.name);
      h.QXdatastreamno = 1;
      h.streamno = 1;
      std::memcpy(b, &h, sizeof h);
    }
    sort_cntl->event_buffer_free[i] = static_cast<sort_addr>(reinterpret_cast<uintptr_t>(b));
  }
  sort_cntl->event_buffer_free[SORT_EVENT_BUFFERS] = 0;
  sort_cntl->event_buffer_free_start = 0;
  sort_cntl->event_buffer_free_end = SORT_EVENT_BUFFERS;
  sort_cntl->event_buffer_ready_start = sort_cntl->event_buffer_ready_end = 0;
  std::memset(sort_cntl->event_buffer_ready, 0, sizeof sort_cntl->event_buffer_ready);
  // The counts must match the rings filled above: every buffer free, none filled.
  sema_setval(iokey, BUFSEM_INPUT_FREE, SORT_INPUT_BUFFERS);
  sema_setval(iokey, BUFSEM_INPUT_FILLED, 0);
  sema_setval(iokey, BUFSEM_EVENT_FREE, SORT_EVENT_BUFFERS);
  sema_setval(iokey, BUFSEM_EVENT_FILLED, 0);
  sema_unlock(iokey, BUFSEM_RING_LOCK);
}

}  // namespace zqinput
