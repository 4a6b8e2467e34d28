// ZQsortInput, the handler process of a sort that reads the experiment
// data.  It loads one input plug-in by name, runs an input and a translator
// thread per served stream, and obeys the scheduler's numeric commands.
//
//   ZQsortInput [-p<port> | -p <port>] [-d<digit>] [sortdir]
//
// Exit status: 0 after the exit command or a bad command line; 8 when the
// control segment cannot be attached, its version differs, another
// ZQsortInput runs for the sort, or a fault ends the process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "handler_host.h"
#include "zqinput.h"

using namespace zqinput;

namespace {

// The crash path, on the fault guard's thread: the plug-in releases its
// media, the open file is logged, the scheduler is told, status 8.
void crash(int, int32_t tid) {
  std::printf("InputHandler 0: SEGV signal received (%x)\n", static_cast<unsigned>(tid));
  for (int s = 1; s <= sort_cntl->input_streams_inuse && s <= kStreams; ++s) {
    if (plugin.flush != nullptr) plugin.flush(s, 1);
    const input_stream_struct& r = stream_record(s);
    if (zqhost::load(&r.stream_state) == 1) {
      char line[600];
      std::snprintf(line, sizeof line, "Input stream %d: file (%.12s) %.200s completed, upto block %d\n", s,
                    r.data_record.vol_name, r.data_record.actual_file_name, r.data_record.start_block - 1);
      sort_message(line, 0);
    }
  }
  char message[256] = "<i exit";
  send_command_nowait(message);
  std::printf("InputHandler 0: SEGV terminating\n");
  remove_pidfile(kProgram);
}

}  // namespace

int main(int argc, char** argv) {
  zqhost::start_handler(kProgram, "Input", &sort_cntl_struct::input_trace, argc, argv);
  zqhost::record_pid(kProgram);
  sortlog_OK = 1;
  // A process just started has nothing loaded, whatever one before it left.
  zqhost::store(&sort_cntl->input_handler_loaded, 0);
  input_stream_struct& first = stream_record(1);
  first.stream = 1;
  first.command_action = 0;
  first.in_tid = first.tr_tid = 0;
  data_path_init();
  input_restart = 0;
  setup_rings();
  zqhost::block_terminate_signals();
  // Every fault of a thread takes the crash path, not only SIGSEGV.
  static const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, 0};
  static const char* const texts[] = {"Input SIGSEGV", "Input SIGBUS", "Input SIGFPE", "Input SIGILL"};
  zqhost::install_fault_guard(signals, texts, crash);
  statistics_entry = builtin_statistics;
  zqhost::report_up(&sort_cntl->input_static_handler_loaded, SYSSEM_INPUT_ANSWER);
  command_decoder();
  // The sort has gone without an exit command; the stream threads may still
  // run, so nothing of the process is torn down under them.
  remove_pidfile(kProgram);
  std::fflush(stdout);
  _exit(0);
}
