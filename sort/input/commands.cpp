// The command decoder of ZQsortInput (main thread, for the life of the
// process) and its close-down.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handler_host.h"
#include "zqinput.h"

namespace zqinput {

namespace {

void reply(int value) {
  zqhost::answer(&sort_cntl->input_command, SYSSEM_INPUT_ANSWER, value);
  if (sort_cntl->input_trace > 1)
    std::printf("Input command returned %d stream %d\n", value, zqhost::load(&sort_cntl->input_command_stream));
}

bool exiting() { return run_state() == HS_EXITING; }

// The stream a command names, when this host serves it.
bool stream_ok(int stream) { return stream >= 1 && stream <= kStreams; }

// Command 8: the flush waits while a stream still shows it is flushing.
int flush_command() {
  set_run_state(HS_FLUSHING);
  const int looks = zq_long_count(600);
  for (int i = 0; i < looks; ++i) {
    bool busy = false;
    for (int s = 1; s <= kStreams; ++s)
      if (zqhost::load(&stream_record(s).command_action) == kActionFlushing) busy = true;
    if (!busy) return 1;
    wait_msecs(100);
  }
  std::printf("Input handler command timeout\n");
  return -1;
}

// Command 7: the input thread resets the rings and answers.  With no input
// thread the restart is done at once.
bool restart(bool answered_by_thread) {
  set_run_state(HS_STOPPED);
  const bool thread = zqhost::load(&stream_record(1).in_tid) != 0;
  if (answered_by_thread && thread) __atomic_store_n(&restart_by_command, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&input_restart, thread ? 1 : 0, __ATOMIC_RELEASE);
  return answered_by_thread && thread;
}

// Decodes and answers one command; nothing is answered when the answer is
// left to another thread or to the plug-in.
void decode(int code) {
  const int stream = zqhost::load(&sort_cntl->input_command_stream);
  if (sort_cntl->input_trace > 1)
    std::printf("Input command received (%p) %d strptr %p\n", static_cast<void*>(sort_cntl), code,
                stream_ok(stream) ? static_cast<void*>(&stream_record(stream)) : nullptr);
  switch (code) {
    case HC_STATUS:
      zqhost::store(&sort_cntl->input_command_data, run_state());
      reply(1);
      return;
    case HC_GO:
      set_run_state(HS_GOING);
      reply(1);
      return;
    case HC_STOP:
      // Answered at once, also while a stream thread is busy or waits for
      // the scheduler; what was read stays in the rings for the next go.
      stop_reading();
      reply(1);
      return;
    case HC_SETPOS: {
      if (run_state() == HS_GOING || !stream_ok(stream) || zqhost::load(&stream_record(stream).stream_state) != 1) {
        reply(-1);
        return;
      }
      zqhost::store(&stream_record(stream).command_action, kActionSetpos);
      reply(1);
      return;
    }
    case HC_NEWRECORD:
      if (!stream_ok(stream)) {
        reply(-1);
        return;
      }
      // Counted before the action is set: a thread that takes the record
      // through the action has it counted.
      new_record_assigned(stream);
      zqhost::store(&stream_record(stream).command_action, kActionNewRecord);
      sema_post(sort_cntl->zqsort_iosemkey, stream);
      reply(1);
      return;
    case HC_REVOKE:
    case HC_DEVICE:
      if (!stream_ok(stream)) {
        reply(-1);
        return;
      }
      zqhost::store(&stream_record(stream).command_action, code == HC_REVOKE ? kActionRevoke : kActionNewDevice);
      reply(1);
      return;
    case HC_RESTART:
      if (!restart(true)) reply(1);
      return;
    case HC_FLUSH:
      reply(flush_command());
      return;
    case HC_EXIT:
      set_run_state(HS_EXITING);
      close_down();
    case HC_LOAD:
      if (run_state() == HS_GOING) {
        reply(-1);
        return;
      }
      load_plugin();
      // The scheduler reads input_handler_loaded to learn whether it worked.
      reply(1);
      return;
    case HC_STATISTICS:
      statistics_entry(sort_cntl->input_command_message);
      sort_cntl->input_command_message[SORT_PLUGIN_TEXT - 1] = '\0';
      reply(1);
      return;
    case HC_PAUSE:
    case HC_RESUME: {
      const int next = zqhost::pause_or_resume(code, run_state());
      if (next >= 0) set_run_state(next);
      reply(next >= 0 ? 1 : -1);
      return;
    }
    default: {
      if (code < HC_USER_BASE) {
        reply(-1);
        return;
      }
      std::printf("!!!Input command %d \n", code - HC_USER_BASE);
      // A plug-in command with no plug-in loaded is refused.
      int ret = -1;
      if (plugin.command != nullptr) {
        ret = plugin.command(code - HC_USER_BASE, sort_cntl->input_command_message);
        sort_cntl->input_command_message[SORT_PLUGIN_TEXT - 1] = '\0';
      }
      std::printf("!!!Input command returned %d \n", ret);
      if (ret != 0) reply(ret);
      return;
    }
  }
}

}  // namespace

void command_decoder() {
  // A command may change what the stream threads wait for (a state, an
  // action, the restart): they look again at once.
  while (zqhost::wait_command(SYSSEM_INPUT_COMMAND, exiting)) {
    decode(zqhost::load(&sort_cntl->input_command));
    zqhost::announce();
  }
}

void close_down() {
  // The threads leave first (each flushes its stream on the way out), so
  // that nothing below runs beside them.
  const bool stopped = stop_stream_threads(5);
  if (zqhost::load(&sort_cntl->input_static_handler_loaded) != 0) {
    for (int s = 1; s <= sort_cntl->input_streams_inuse && s <= kStreams; ++s) {
      input_stream_struct& r = stream_record(s);
      // What was read but never reached the user code is read again by the
      // next sort: the record's progress goes back to the first such block.
      if (stopped) r.data_record.start_block = first_undelivered_block(r);
      if (stopped && plugin.flush != nullptr) plugin.flush(s, 1);
      if (zqhost::load(&r.stream_state) == 1) {
        char line[600];
        std::snprintf(line, sizeof line, "Input stream %dX: file (%.12s) %.200s completed, upto block %d\n", s,
                      r.data_record.vol_name, r.data_record.actual_file_name, r.data_record.start_block - 1);
        sort_message(line, 0);
      }
    }
    zqhost::store(&sort_cntl->input_static_handler_loaded, 0);
  }
  zqhost::answer(&sort_cntl->input_command, SYSSEM_INPUT_ANSWER, 1);
  if (sort_cntl->input_trace > 1) std::printf("Input command returned %d stream %d\n", 1, 1);
  if (sort_cntl->input_trace > 0)
    std::printf("InputHandler: thread %x exited\n", static_cast<unsigned>(zqhost::thread_id()));
  remove_pidfile(kProgram);
  std::fflush(stdout);
  // A thread that did not stop may still be inside the plug-in: nothing of
  // the process is torn down under it.
  _exit(0);
}

}  // namespace zqinput
