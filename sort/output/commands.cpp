// The command decoder of ZQsortOutput (main thread) and its close-down.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "handler_host.h"
#include "zqoutput.h"

namespace zqoutput {

namespace {

void reply(int value) {
  zqhost::answer(&sort_cntl->output_command, SYSSEM_OUTPUT_ANSWER, value);
  if (sort_cntl->output_trace > 1) std::printf("Output command returned %d\n", value);
}

bool exiting() { return run_state() == HS_EXITING; }

bool stream_ok(int s) { return s >= 1 && s <= SORT_OUTPUT_STREAMS; }

// Command 10: the stream's thread (re)started; it answers the load itself.
void start_stream(int s) {
  if (run_state() == HS_GOING || !stream_ok(s)) {
    reply(-1);
    return;
  }
  // One stream never has two threads: a running one leaves first.
  if (!stop_stream_thread(s, 20)) {
    reply(-1);
    return;
  }
  output_streams_supported_by_handler = 1;
  Stream& st = streams[s - 1];
  output_stream_struct& r = record(s);
  zqhost::store(&st.entered, 0);
  const int rc = pthread_create(&st.thread, nullptr, stream_thread, &r);
  if (rc != 0) {
    std::printf("Output stream %d: Creating thread: %s\n", s, zqhost::thread_error(rc));
    reply(-1);
    return;
  }
  st.started = true;
  zqhost::await([&] { return zqhost::load(&st.entered) != 0; }, 1000);
  std::printf("Output handler: stream %d thread ID %x\n", s, static_cast<unsigned>(zqhost::load(&st.entered)));
}

void decode(int code) {
  const int s = zqhost::load(&sort_cntl->output_command_stream);
  if (sort_cntl->output_trace > 1) std::printf("Output %d command received %d\n", s, code);
  switch (code) {
    case HC_STATUS:
      zqhost::store(&sort_cntl->output_command_data, run_state());
      reply(1);
      return;
    case HC_GO:
      set_run_state(HS_GOING);
      reply(1);
      return;
    case HC_STOP:
      set_run_state(HS_STOPPED);
      reply(1);
      return;
    case HC_SETPOS: {
      int ret = -1;
      if (stream_ok(s)) {
        Stream& st = streams[s - 1];
        std::lock_guard<std::mutex> hold(st.lock);
        if (st.setpos != nullptr) ret = st.setpos(s, zqhost::load(&sort_cntl->output_command_data));
      }
      if (ret != 0) reply(ret);
      return;
    }
    case HC_NEWRECORD:
      set_run_state(HS_STOPPED);
      if (stream_ok(s)) __atomic_store_n(&newrunfile[s - 1], 1, __ATOMIC_RELEASE);
      reply(1);
      return;
    case HC_REVOKE:
      if (run_state() == HS_GOING) {
        reply(-1);
        return;
      }
      __atomic_store_n(&revokerunfile, 1, __ATOMIC_RELEASE);
      reply(1);
      return;
    case HC_DEVICE:
      if (run_state() == HS_GOING || !stream_ok(s)) {
        reply(-1);
        return;
      }
      __atomic_store_n(&newdevice[s - 1], 1, __ATOMIC_RELEASE);
      reply(1);
      return;
    case HC_FLUSH:
      set_run_state(HS_FLUSHING);
      // Answered once every stream's thread has written what it was given
      // and closed its file (about a second at most), so that the output is
      // complete when the scheduler goes on.  A thread waiting for a block
      // is woken to see the flush at once.
      for (int t = 1; t <= SORT_OUTPUT_STREAMS; ++t)
        if (streams[t - 1].started && zqhost::load(&record(t).tid) != 0 &&
            __atomic_load_n(&output_file_open[t - 1], __ATOMIC_ACQUIRE) != 0)
          wake_stream(t);
      zqhost::await(
          [] {
            for (int t = 1; t <= SORT_OUTPUT_STREAMS; ++t)
              if (streams[t - 1].started && zqhost::load(&record(t).tid) != 0 &&
                  __atomic_load_n(&output_file_open[t - 1], __ATOMIC_ACQUIRE) != 0)
                return false;
            return true;
          },
          1000);
      reply(1);
      return;
    case HC_EXIT:
      set_run_state(HS_EXITING);
      close_down();
    case HC_LOAD:
      start_stream(s);
      return;
    case HC_PAUSE:
    case HC_RESUME: {
      const int next = zqhost::pause_or_resume(code, run_state());
      if (next >= 0) set_run_state(next);
      reply(next >= 0 ? 1 : -1);
      return;
    }
    default: {
      std::printf("Output command: %d unknown ...\n", code);
      // A plug-in command for a stream without a plug-in is refused.
      int ret = -1;
      if (stream_ok(s)) {
        Stream& st = streams[s - 1];
        std::lock_guard<std::mutex> hold(st.lock);
        if (st.command != nullptr) {
          ret = st.command(code - HC_USER_BASE, sort_cntl->output_command_message);
          sort_cntl->output_command_message[SORT_PLUGIN_TEXT - 1] = '\0';
        }
      }
      if (ret != 0) reply(ret);
      return;
    }
  }
}

}  // namespace

void command_decoder() {
  while (zqhost::wait_command(SYSSEM_OUTPUT_COMMAND, exiting)) decode(zqhost::load(&sort_cntl->output_command));
}

void close_down() {
  // The stream threads leave on Exiting; the open files are then flushed
  // here, with no thread beside.  A thread that has not left in 5 s (held
  // in its plug-in, or in a message the scheduler does not take) still owns
  // its stream: its file and flags are left as they are.
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    if (!stop_stream_thread(s, 5)) continue;
    if (record(s).enabled == 0 || output_file_open[s - 1] == 0) continue;
    put_completed(s);
    if (streams[s - 1].flush != nullptr) streams[s - 1].flush(s);
    output_file_open[s - 1] = 0;
  }
  if (sort_cntl->output_trace > 0)
    std::printf("OutputHandler: thread %x exited\n", static_cast<unsigned>(zqhost::thread_id()));
  zqhost::store(&sort_cntl->output_static_handler_loaded, 0);
  reply(1);
  remove_pidfile(kProgram);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace zqoutput
