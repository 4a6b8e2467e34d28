// ZQsortEvent, the handler process of a sort that runs the user's compiled
// sort code.  It loads that code by name, gives it libzqsort and its own
// exported functions and globals, and obeys the scheduler's numeric
// commands; with one event stream the user code runs on the main thread and
// commands that arrive meanwhile are served inside get_block.
//
//   ZQsortEvent [-p<port> | -p <port>] [-d<digit>] [sortdir]
//
// Exit status: 0 after the exit command or a bad command line; 8 when the
// control segment cannot be attached, its version differs, another
// ZQsortEvent runs for the sort, the spectrum service cannot be reached at a
// load, or a fault ends the process.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handler_host.h"
#include "libzqsort.h"
#include "zqevent.h"

using namespace zqevent;

namespace zqevent {

int stream_state() { return zqhost::load(&sort_cntl->event[0].stream_state); }
void set_stream_state(int state) { zqhost::store(&sort_cntl->event[0].stream_state, state); }

void close_down_process(int status, bool tell) {
  if (sort_cntl->event_trace != 0)
    std::printf("Event: thread %x close down ...\n", static_cast<unsigned>(zqhost::thread_id()));
  std::fflush(stderr);
  if (tell) {
    char message[256] = "<e exit";
    send_command_nowait(message);
  }
  zqhost::store(&sort_cntl->event_static_handler_loaded, 0);
  disconnect_localdata_segment();
  remove_pidfile(kProgram);
  std::fflush(stdout);
  _exit(status);
}

}  // namespace zqevent

namespace {

// The host functions the user code may bind, kept among the exports also
// when the host never calls them.
[[gnu::used]] void* const host_exports[] = {
    reinterpret_cast<void*>(&get_block),         reinterpret_cast<void*>(&put_block),
    reinterpret_cast<void*>(&pass_block),        reinterpret_cast<void*>(&sort_flush),
    reinterpret_cast<void*>(&flush_hook_add),    reinterpret_cast<void*>(&rewind_files),
    reinterpret_cast<void*>(&dummy_event_exec),  reinterpret_cast<void*>(&event_initialise_outhwm),
    reinterpret_cast<void*>(&event_flush_buffers), reinterpret_cast<void*>(&wait_output_buffers_free),
    reinterpret_cast<void*>(&release_current_input_buffer), reinterpret_cast<void*>(&buffer_status),
    reinterpret_cast<void*>(&current_runfile_status), reinterpret_cast<void*>(&event_sortword_init),
    reinterpret_cast<void*>(&set_event_pause),   reinterpret_cast<void*>(&event_pause),
    reinterpret_cast<void*>(&do_event_pause),    reinterpret_cast<void*>(&event_close_down),
    reinterpret_cast<void*>(&create_localdata_segment), reinterpret_cast<void*>(&matherr),
    reinterpret_cast<void*>(&sort_message),      reinterpret_cast<void*>(&print_lines),
    reinterpret_cast<void*>(&byteswap),          reinterpret_cast<void*>(&wait_abit),
    reinterpret_cast<void*>(&wait_msecs),        reinterpret_cast<void*>(&check_commands),
    reinterpret_cast<void*>(&sort_cntl),         reinterpret_cast<void*>(&basedir),
    reinterpret_cast<void*>(&localdata),         reinterpret_cast<void*>(&trace),
    reinterpret_cast<void*>(&soap_port)};

bool exiting() { return stream_state() == HS_EXITING; }

// The crash path, on the fault guard's thread: the line the user code was
// at, "<e exit" to the scheduler, then a bounded wait for the close-down it
// starts.
void crash(int sig, int32_t) {
  const bool fpe = sig == SIGFPE;
  const bool was_exiting = stream_state() == HS_EXITING;
  if (!was_exiting) {
    std::printf(fpe ? "\nEventHandler: FPE (Arithmetic exception) signal received\n"
                    : "\nEventHandler: SEGV signal received\n");
    std::printf("EventHandler: File %.127s line number %d\n\n", linenumber_file, linenumber);
  }
  char message[256] = "<e exit";
  send_command_nowait(message);
  if (!was_exiting) {
    for (int i = 0; i < 10 && stream_state() != HS_EXITING; ++i) {
      zq_long_wait(1000);
      std::printf(fpe ? "EventHandler: FPE loop ...\n" : "EventHandler: SEGV loop ...\n");
    }
  }
  zqhost::store(&sort_cntl->event_static_handler_loaded, 0);
  remove_pidfile(kProgram);
}

}  // namespace

int main(int argc, char** argv) {
  zqhost::start_handler(kProgram, "Event", &sort_cntl_struct::event_trace, argc, argv);
  zqhost::record_pid(kProgram);
  set_stream_state(HS_UNINITIALISED);
  // A process just started has nothing loaded, whatever one before it left.
  zqhost::store(&sort_cntl->event_handler_loaded, 0);
  zqhost::block_terminate_signals();
  // Every fault takes a crash path: SIGFPE its own, the others SIGSEGV's.
  static const int signals[] = {SIGSEGV, SIGFPE, SIGBUS, SIGILL, 0};
  static const char* const texts[] = {"Event SIGSEGV", "Event SIGFPE", "Event SIGBUS", "Event SIGILL"};
  zqhost::install_fault_guard(signals, texts, crash);
  event_initialise();
  set_stream_state(HS_STOPPED);
  zqhost::report_up(&sort_cntl->event_static_handler_loaded, SYSSEM_EVENT_ANSWER);
  while (zqhost::wait_command(SYSSEM_EVENT_COMMAND, exiting)) {
    bool start_user = false;
    decode_command(&start_user);
    if (start_user && stream_state() != HS_EXITING) event_stream_handler(&sort_cntl->event[0]);
    // After the exit command the process ends once the user code has
    // returned.
    if (stream_state() == HS_EXITING) break;
  }
  zqhost::store(&sort_cntl->event_static_handler_loaded, 0);
  disconnect_localdata_segment();
  remove_pidfile(kProgram);
  std::fflush(stdout);
  _exit(0);
}
