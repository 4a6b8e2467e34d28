// ZQsortOutput inside: the output streams with their plug-ins and threads,
// shared by the command decoder, the stream threads and the crash path.
#pragma once

#include <pthread.h>

#include <mutex>

#include "sort_output_plugin.h"
#include "zqcommon.h"

extern "C" {
extern int output_streams_supported_by_handler;
}

namespace zqoutput {

inline constexpr const char* kProgram = "ZQsortOutput";

// One output stream: its plug-in's entries (bound by its thread) and the
// thread.  `lock` is held while the entries change and while the command
// thread calls into the plug-in (setpos, command).
struct Stream {
  std::mutex lock;
  void* handle = nullptr;
  output_handler_init_fn init = nullptr;
  output_handler_open_fn open = nullptr;
  output_handler_write_fn write = nullptr;
  output_handler_close_fn close = nullptr;
  output_handler_setpos_fn setpos = nullptr;
  output_handler_flush_fn flush = nullptr;
  output_handler_command_fn command = nullptr;
  pthread_t thread{};
  bool started = false;  // a thread was started and not yet joined
  int leave = 0;         // the thread is asked to leave (a reload)
  int32_t entered = 0;   // the thread's kernel id, recorded as it starts
};
extern Stream streams[SORT_OUTPUT_STREAMS];

int run_state();
void set_run_state(int state);
output_stream_struct& record(int stream);
bool has_plugin(int stream);

// The stream's thread: loads the stream's plug-in and writes its blocks.
void* stream_thread(void* record);
// The "completed" line of the stream's current file.
void put_completed(int stream);
// Wakes the stream's thread if it waits for a filled buffer, so that it
// sees a change of state at once: a count of its filled buffers with no
// buffer behind it, which the thread takes as a wake-up (its ready ring is
// empty) and nothing else does.
void wake_stream(int stream);
// Asks the stream's thread to leave and joins it (bounded); false when it
// still runs.
bool stop_stream_thread(int stream, int seconds);

void command_decoder();
[[noreturn]] void close_down();

}  // namespace zqoutput
