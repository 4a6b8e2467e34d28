// ZQsortOutput, the handler process of a sort that writes sorted data out.
// Each loaded output stream (1 to 4) has a thread with its own output
// plug-in, which gets every filled output buffer of the stream; the main
// thread obeys the scheduler's numeric commands.
//
//   ZQsortOutput [-p<port> | -p <port>] [-d<digit>] [sortdir]
//
// Exit status: 0 after the exit command or a bad command line; 8 when the
// control segment cannot be attached, its version differs, another
// ZQsortOutput runs for the sort, or a fault ends the process.
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "handler_host.h"
#include "zqoutput.h"

extern "C" {

int output_run_state = HS_STOPPED;
int output_handler_type = NULL_HANDLER;
int output_streams_supported_by_handler = 0;
int output_deferred_close[4] = {0, 0, 0, 0};
intptr_t discfd[4] = {-1, -1, -1, -1};
int output_file_open[4] = {0, 0, 0, 0};
int newrunfile[4] = {0, 0, 0, 0};
int newdevice[4] = {0, 0, 0, 0};
int revokerunfile = 0;
int stream_pid[4] = {0, 0, 0, 0};

}  // extern "C"

namespace zqoutput {

Stream streams[SORT_OUTPUT_STREAMS];

int run_state() { return __atomic_load_n(&output_run_state, __ATOMIC_ACQUIRE); }
void set_run_state(int state) {
  __atomic_store_n(&output_run_state, state, __ATOMIC_RELEASE);
  zqhost::announce();
}
output_stream_struct& record(int stream) { return sort_cntl->output[stream - 1]; }

bool has_plugin(int stream) { return streams[stream - 1].write != nullptr; }

}  // namespace zqoutput

using namespace zqoutput;

namespace {

// The host functions an output plug-in may bind, zlib's included, kept
// among the program's exports.
[[gnu::used]] void* const host_exports[] = {
    reinterpret_cast<void*>(&sort_message), reinterpret_cast<void*>(&wait_abit),
    reinterpret_cast<void*>(&wait_msecs),   reinterpret_cast<void*>(&print_lines),
    reinterpret_cast<void*>(&byteswap),     reinterpret_cast<void*>(&gzopen),
    reinterpret_cast<void*>(&gzwrite),      reinterpret_cast<void*>(&gzclose),
    reinterpret_cast<void*>(&sort_cntl),    reinterpret_cast<void*>(&basedir)};

// The crash path, on the fault guard's thread: the crashed stream's file is
// flushed and logged, the scheduler told, status 8.
void crash(int, int32_t tid) {
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    const output_stream_struct& r = record(s);
    if (r.enabled == 0 || zqhost::load(&r.tid) != tid) continue;
    std::printf("Output SEGV stream %d: Handler has crashed ...\n", s);
    if (output_file_open[s - 1] != 0) {
      put_completed(s);
      if (streams[s - 1].flush != nullptr) streams[s - 1].flush(s);
      output_file_open[s - 1] = 0;
    }
  }
  char message[256] = "<o exit";
  send_command_nowait(message);
  remove_pidfile(kProgram);
}

}  // namespace

int main(int argc, char** argv) {
  zqhost::start_handler(kProgram, "Output", &sort_cntl_struct::output_trace, argc, argv);
  zqhost::record_pid(kProgram);
  sortlog_OK = 1;
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    output_stream_struct& r = record(s);
    r.stream = s;
    r.command_action = 0;
    r.tid = 0;
    // A process just started has nothing loaded, whatever one before it left.
    zqhost::store(&sort_cntl->output_handler_loaded[s - 1], 0);
  }
  zqhost::block_terminate_signals();
  static const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, 0};
  static const char* const texts[] = {"Output SIGSEGV", "Output SIGBUS", "Output SIGFPE", "Output SIGILL"};
  zqhost::install_fault_guard(signals, texts, crash);
  zqhost::report_up(&sort_cntl->output_static_handler_loaded, SYSSEM_OUTPUT_ANSWER);
  command_decoder();
  // The sort has gone without an exit command; the stream threads may still
  // run, so nothing of the process is torn down under them.
  remove_pidfile(kProgram);
  std::fflush(stdout);
  _exit(0);
}
