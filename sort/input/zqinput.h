// ZQsortInput inside: the loaded plug-in, the threads of each served
// stream, and the pieces the command decoder, the loader and the data path
// call in one another.
//
// The data path (the input and translator threads, the block hand-off)
// lives in streams.cpp, the disc reader in sort/discread.  Its contract with
// the rest of the process:
// - each thread is given its stream record, writes its kernel thread id
//   into the record (in_tid, tr_tid) when it starts and clears it when it
//   leaves;
// - both threads leave when input_run_state is Exiting; the input thread
//   also leaves when input_rerun_state is set and its command action is
//   32768, the translator thread when its stream's translator_leave is set;
//   the loader and the close-down post the stream's wake-up semaphore so
//   that a waiting input thread sees the request;
// - the input thread answers a restart asked by command 7
//   (restart_by_command) with 1 once the rings are reset, and clears
//   input_restart; a stop is answered by the command decoder at once
//   (stop_reading), and no block is counted after it until the next go.
#pragma once

#include <pthread.h>

#include "discfile.h"
#include "sort_input_older_plugin.h"
#include "sort_input_plugin.h"
#include "zqcommon.h"

extern "C" {
// 1 while a load asks the running stream threads to leave.
extern int input_rerun_state;
}

namespace zqinput {

inline constexpr const char* kProgram = "ZQsortInput";
// Streams this host serves (the table has one input stream record).
inline constexpr int kStreams = 1;
// Input thread command actions.
inline constexpr int kActionSetpos = 1;
inline constexpr int kActionNewRecord = 16;
inline constexpr int kActionRevoke = 32;
inline constexpr int kActionNewDevice = 64;
inline constexpr int kActionFlushing = 16384;
inline constexpr int kActionLeave = 32768;

// The loaded plug-in's entries; a missing one is null.  A plug-in of the
// older contract (sort_input_older_plugin.h) has its read in older_read and
// the host's pass-through in translator (older.cpp).
struct Plugin {
  void* handle = nullptr;
  bool older = false;
  input_handler_init_fn init = nullptr;
  input_handler_open_fn open = nullptr;
  input_handler_read_fn read = nullptr;
  older_input_handler_read_fn older_read = nullptr;
  input_handler_close_fn close = nullptr;
  input_handler_setpos_fn setpos = nullptr;
  input_handler_flush_fn flush = nullptr;
  input_handler_command_fn command = nullptr;
  tarquen_translator_init_fn translator_init = nullptr;
  tarquen_translator_fn translator = nullptr;
  input_handler_statistics_fn statistics = nullptr;
};
extern Plugin plugin;
// The statistics answer in use: the plug-in's, or the built-in one.
extern input_handler_statistics_fn statistics_entry;
int builtin_statistics(char* text);

// The threads of one served stream.
struct StreamThreads {
  pthread_t input{};
  pthread_t translator{};
  bool input_started = false;
  bool translator_started = false;
  int translator_leave = 0;
};
extern StreamThreads threads[kStreams];
// Command 7 asked the running restart: the input thread answers it.
extern int restart_by_command;

input_stream_struct& stream_record(int stream);
int run_state();
void set_run_state(int state);
bool stream_threads_running(int stream);

// ---- data path (streams.cpp) --------------------------------------------

// Start-up: the translator's first block is marked as needed.
void data_path_init();
// Command 4: no wildcard file is in progress for the new record.
void new_record_assigned(int stream);
// Command 2: the stream stops where it stands (what is in the rings stays
// there); from the return on no block is counted until the next go, so the
// record's progress is the next block to read.
void stop_reading();
// With the threads of stream `s` gone (a load): every input buffer in
// neither ring, kept by the translator that left, goes back to the free
// ring.
void take_back_input_buffers(int s);
// With the stream threads stopped: the record block of the stream's open
// file from which on events have not all reached the event process (the
// next block to read when everything read was passed on).  A block whose
// events an event buffer began is counted as not passed on.
int32_t first_undelivered_block(const input_stream_struct& r);
void* input_thread(void* record);
void* translator_thread(void* record);

// ---- the older plug-in contract (older.cpp) ------------------------------

// Whether the control segment gives the four input buffers an older
// plug-in is handed through input_buffer_address.
bool older_buffers_present();
// The loaded plug-in's read in the current contract's terms: the data
// bytes of the block now in `buffer`, which begin at *data_offset; 0 at
// the end of the data (for an older plug-in also: no data came); below 0
// on a read error.
int read_block(int stream, void* buffer, int* data_offset);
// The translator the host gives an older plug-in: each input block is an
// event block already, and its data become one event buffer as they stand.
int older_block_translator(int stream, short* out, short* outend);

// ---- rings, loader, commands, close-down --------------------------------------------------

// Start-up: the ring lock, the free input and event rings, the event
// buffers' headers and the four ring counts.
void setup_rings();
// Command 10; the answer is given by the caller.
void load_plugin();
// Asks the threads of every served stream to leave and waits (bounded)
// until they have; false when one still runs.
bool stop_stream_threads(int seconds);
// Runs the command decoder for the life of the process.
void command_decoder();
// Command 9: ends the process after answering.
[[noreturn]] void close_down();

}  // namespace zqinput
