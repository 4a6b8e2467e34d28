// ZQsortEvent inside: the stream state, the command decoder shared by the
// command loop and get_block, the loader of the user's code, and the
// pieces of the event-block walk (blocks.cpp) the rest of the process calls.
#pragma once

#include "sort_user.h"
#include "zqcommon.h"

extern "C" {
extern int event_restart;       // 1 after rewind_files; 0 at start
extern int event_exec_loaded;   // 1 while event_exec runs
extern int event_rerun_state;   // 1 while a load waits for the old event-stream threads
}

namespace zqevent {

inline constexpr const char* kProgram = "ZQsortEvent";

// The process's handler_state, kept in the table's event stream record
// (the scheduler writes it too).
int stream_state();
void set_stream_state(int state);

// The user code is bound (event_handler_loaded).
bool user_code_loaded();

// Decodes and answers the command in the table's event_command.  Returns
// 1, or 0 when a load must wait for the running user code to return (the
// command is posted again, nothing is answered).  `start_user` is set when
// the user code is to start on this thread once the answer is given.
int decode_command(bool* start_user);
// Runs the user code on `record` (event_exec), on the calling thread.
void event_stream_handler(event_stream_struct* record);
// Command 10 (sortevent_loader): the load result, 1 on success.
int load_user_code();

// Ends the process: "<e exit" to the scheduler (when `tell`), the static
// flag cleared, status `status`.
[[noreturn]] void close_down_process(int status, bool tell);

// ---- event blocks and output streams (blocks.cpp) -------------------------------------

// Process start: the output streams prepared and event_restart cleared.
void event_initialise();
// Each load: the flush hooks cleared.
void clear_flush_hooks();

}  // namespace zqevent

extern "C" {
// Commands arriving while the user code runs (called by get_block): 1, or 0
// when get_block must return 0.
int check_commands(void);
}

namespace zqevent {
// As check_commands, waiting up to `ms` for a command to come: one that
// comes is decoded at once.
int wait_commands(int ms);
}
