// What the three handler processes of a sort (ZQsortInput, ZQsortEvent,
// ZQsortOutput) do alike: the command line, the attach with its version
// check, the signals, the fault guard that runs a crash path outside the
// signal handler, the wait for and the answer to a numeric command, and the
// checked load of a plug-in or of the user's sort code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>

#include "zqcommon.h"

extern "C" {
// The sort directory of the command line (default: PWD), exported to the
// plug-ins and the user code.
extern char basedir[128];
// The port of the command line (-p); kept, not used by the handlers.
extern int soap_port;
}

namespace zqhost {

// The 32-bit kernel id of the calling thread.
int32_t thread_id();

// Decodes "<program> [-p<port> | -p <port>] [-d<digit>] [sortdir]": the
// trace level (the digit's low four bits, 1 above 9; `level_text` "Input",
// "Event" or "Output" names it in "Setting %s trace level to %d ...").  A
// bare word replaces basedir.  Any other option prints the unknown-argument
// and usage lines and "<program> process decode arg failure" and ends the
// process with status 0.
int decode_args(const char* program, const char* level_text, int argc, char** argv);

// Start-up of every handler: "<program> main thread %x ... ", basedir from
// PWD, the command line, the key from ".key" in basedir, the control
// segment attached and its version checked (the trace level stored in
// `trace_field`).  A failure prints its line and ends the process with
// status 8, before any pid file exists.  Returns the trace level.
int start_handler(const char* program, const char* level_text, int32_t sort_cntl_struct::*trace_field, int argc,
                  char** argv);

// Records the pid file of `program`; a live process of that program for
// this sort ends this one with status 8.
void record_pid(const char* program);

// Blocks SIGINT and SIGTERM in the process (threads made later inherit it):
// only the scheduler's commands and SIGKILL end a handler.
void block_terminate_signals();

// ---- fault guard -------------------------------------------------------------------

// Installs handlers for `signals` (0-terminated).  A fault makes the
// faulting thread stop where it is and runs `crash` on a thread of its own
// with the signal and the faulting thread's id; `crash` ends the process
// (status 8).  A fault of the crash thread itself, a second fault, or a
// crash path that has not ended the process within a bounded time, ends it
// at once with status 8.  `perror_text` per signal ("Input SIGSEGV") is
// printed when a handler cannot be installed.
using CrashPath = void (*)(int sig, int32_t tid);
void install_fault_guard(const int* signals, const char* const* perror_text, CrashPath crash);
// Gives the calling thread its own stack for the fault handler.
void guard_thread();

// ---- waits between the threads of a process --------------------------------------
//
// A thread that waits for another thread of its process to change something
// (a state, a flag, a thread that has entered or left) waits between its
// looks; the thread that makes the change announces it, which ends every
// such wait at once.  The count of changes is taken before the look, so
// that one announced between the look and the wait ends the wait too.  A
// wait not ended by an announcement lasts its time, so a change that is not
// announced is seen as by a poll.

// Ends every wait_for_change of the process's threads.
void announce();
// The changes announced so far.
unsigned long changes();
// Sleeps up to `ms` milliseconds, less when a change has been announced
// since `seen` was taken (at once when one has).
void wait_for_change(int ms, unsigned long seen);

// Waits until `done()` holds, looking again at each announced change; false
// when it still does not after `ms` milliseconds.
template <class Done>
bool await(Done done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const unsigned long seen = changes();
    if (done()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    wait_for_change(static_cast<int>(left), seen);
  }
}

// ---- commands ----------------------------------------------------------------------

// Waits for the next command on system semaphore `sem`.  True: a command is
// there.  False: the loop must end (the set is gone, or `exiting` says so
// after a failed wait); other failures are retried after 10 ms.
bool wait_command(int sem, bool (*exiting)());
// The answer: written into the command word, then the answer semaphore.
void answer(int32_t* word, int sem, int value);
// The process is up: its static-loaded flag set, then its answer semaphore
// posted, which the scheduler waits on after starting it.
void report_up(int32_t* loaded_flag, int answer_sem);
// Atomic accesses to words of the shared table that other processes and
// threads write.
inline int load(const int32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
inline void store(int32_t* word, int value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

// Pause (code 12) and resume (code 13) of a process's run state: the state
// they lead to, or -1 when refused (pause only while Going, resume only
// while Paused).
int pause_or_resume(int code, int state);

// The text of a thread-creation error ("not enough memory available",
// "system limit exceeded", "invalid stack specification").
const char* thread_error(int err);

// A record's medium suits a plug-in of `handler_type`: a tape plug-in
// refuses the volumes "DISC", "NULL" and "NET", any other plug-in needs one
// of them.
bool medium_fits(int handler_type, const char* volume, size_t volume_size);

// ---- loading ------------------------------------------------------------------------

// Opens "<loadname>.so" (loadname a field of the table, at most `size`
// bytes) with `flags` (RTLD_NOW, with RTLD_GLOBAL for the user code), a
// relative name against the working directory, never through the library
// search path, and through the trusted load (trusted_files.h): no link on
// the way, the file and the directories above it owned by root or by this
// process's user and writable by nobody else, and the very file checked is
// the one loaded.  The handle, or null with the reason in `error`.  `path`
// gets the name as formatted ("<loadname>.so").
void* open_object(const char* loadname, size_t size, int flags, char* path, size_t path_size, char* error,
                  size_t error_size);
// Closes a handle of open_object.
void close_object(void* handle);

// Looks `name` up in `handle`; null when it does not exist.
void* find_entry(void* handle, const char* name);

}  // namespace zqhost
