// Start-up pieces and the close-down of the scheduler: the table's creation
// values, the key file, the pid file "sort-pid", the paths in the base
// directory, and the close-down sequence.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "msgqueue.h"
#include "runfiles.h"
#include "scheduler.h"
#include "soap_service.h"
#include "trusted_files.h"

namespace zqsched {

namespace {

int syskey() { return sort_cntl->zqsort_syssemkey; }

// Writes `data` to `path` whole through the shared replacement (a new file
// renamed over it, never through a link nor over another user's file); 0
// or -1 with errno.
int replace_file(const char* path, const char* data, size_t length) {
  std::string why;
  return plosk::files::replace_file(path, std::string_view(data, length), 0644, why) ? 0 : -1;
}

}  // namespace

void set_basedir_paths() {
  std::snprintf(sortlog_path, sizeof sortlog_path, "%s/sortlog", basedir);
  std::snprintf(zqlog_path, sizeof zqlog_path, "%s/ZQlog", basedir);
  std::snprintf(pidfile_path, sizeof pidfile_path, "%s/sort-pid", basedir);
  if (sort_cntl != nullptr)
    std::snprintf(sort_cntl->sortlog_file, sizeof sort_cntl->sortlog_file, "%.127s", sortlog_path);
}

bool write_user_key() {
  char path[256], text[16];
  std::snprintf(path, sizeof path, "%s/.key", basedir);
  int n = std::snprintf(text, sizeof text, "%x\n", static_cast<unsigned>(sort_key));
  if (replace_file(path, text, static_cast<size_t>(n)) == 0) return true;
  std::perror("Write_user_key");
  return false;
}

bool write_scheduler_pid() {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
  plosk::files::FileRights rights(basedir_identity());
  if (!rights.ok() || replace_file(pidfile_path, text, static_cast<size_t>(n)) != 0) {
    if (errno == EIO) {
      std::printf("Pid file write failure\n");
    } else {
      std::printf("***Cannot record process id for sort...\n");
      std::perror("Pid file");
    }
    return false;
  }
  return true;
}

void init_control_table() {
  sort_cntl_struct* t = sort_cntl;
  int32_t traces[3] = {t->input_trace, t->event_trace, t->output_trace};
  std::memset(t, 0, SORT_BUFFERS_START);
  // A handler's trace level from 0 to 5 stays from the segment's last use.
  t->input_trace = traces[0] >= 0 && traces[0] <= 5 ? traces[0] : 0;
  t->event_trace = traces[1] >= 0 && traces[1] <= 5 ? traces[1] : 0;
  t->output_trace = traces[2] >= 0 && traces[2] <= 5 ? traces[2] : 0;
  t->buffers_start = SORT_BUFFERS_START;
  t->output_style = 7;
  t->input_maxstreams = 1;
  t->input_streams_inuse = 1;
  t->event_maxstreams = 1;
  t->event_streams_inuse = 1;
  t->output_maxstreams = SORT_OUTPUT_STREAMS;
  t->output_streams_inuse = 0;
  t->zqsort_syssemkey = SORT_SYSTEM_SEM_KEY(sort_key);
  t->zqsort_iosemkey = SORT_BUFFER_SEM_KEY(sort_key);
  t->output_maxfileoffset = 0x7fff0000;
  t->output_maxfile = 2;
  t->input[0].enabled = 1;
  t->input[0].stream = 1;
  for (int s = 0; s < SORT_OUTPUT_STREAMS; ++s) t->output[s].stream = s + 1;
  t->output[0].enabled = 1;
  t->event[0].enabled = 1;
  t->event[0].stream = 1;
  for (int i = 0; i < 16; ++i) {
    t->input_buffer_offset[i] = SORT_BUFFERS_START + i * SORT_BUFFER_SIZE;
    t->event_buffer_offset[i] = SORT_BUFFERS_START + (16 + i) * SORT_BUFFER_SIZE;
    t->output_buffer_offset[i] = SORT_BUFFERS_START + (32 + i) * SORT_BUFFER_SIZE;
  }
  // The log lock and the message channel are free.
  sema_setval(t->zqsort_syssemkey, SYSSEM_LOG_LOCK, 1);
  sema_setval(t->zqsort_syssemkey, SYSSEM_CHANNEL_FREE, 1);
  t->scheduler_command_source = -1;
  t->version = SORT_VERSION;
  t->comms_port = soap_port;
  std::snprintf(t->basedir, sizeof t->basedir, "%s", basedir);
  set_basedir_paths();
  t->scheduler_pid = static_cast<int32_t>(getpid());
  t->output_blocklength = 32768;
  t->event_pause = 0;
  std::memset(t->divider, '+', 79);
  t->divider[79] = '\n';
  t->divider[80] = '\0';
  set_buffer_addresses();
  // The table is ready: plug-in loads may start.
  sema_setval(t->zqsort_syssemkey, SYSSEM_LOAD_LOCK, 1);
}

void wake_main() {
  // By the key alone: the signal thread calls this while the main thread may
  // be detaching the table.
  sema_post(SORT_SYSTEM_SEM_KEY(sort_key), SYSSEM_WAKEUP);
}

namespace {

bool started(int kind) {
  switch (kind) {
    case INPUTHANDLER: return input_handler_tid != 0;
    case EVENTHANDLER: return event_handler_tid != 0;
    default: return output_handler_tid != 0;
  }
}

// Seconds a handler is given to end after its exit command before it is
// killed.  The input process writes back, as it ends, the progress of what
// it read but did not pass on: killed before that, the next sort would skip
// those blocks.  The bound lies above the input's own wait for its threads.
constexpr int kEndSeconds = 10;

// Waits (bounded) until every started handler process has ended by itself,
// replying to handler messages meanwhile; those still running after the
// bound are named.
void wait_handlers_end(const bool* was_started) {
  timespec from{};
  clock_gettime(CLOCK_MONOTONIC, &from);
  for (;;) {
    bool running = false;
    for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind)
      if (was_started[kind] && handler_alive(kind)) running = true;
    if (!running) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - from.tv_sec >= kEndSeconds) break;
    wait_msecs(10);
    answer_waiting_message();
  }
  for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind)
    if (was_started[kind] && handler_alive(kind))
      std::printf("Closing %s handler: still running after %d s, killed ... \n", handler(kind).name, kEndSeconds);
}

// Seconds each handler is given to answer a command of the close-down: the
// output answers its flush once its streams' files are closed (about a
// second), its exit once its stream threads have left (5 s each at most).
constexpr int kAnswerSeconds = kEndSeconds;

// Waits until each handler in `pending` has answered the command last sent
// to it (its answer semaphore) or has ended, at most kAnswerSeconds: the
// answer is written into the command word, so the next command is sent only
// once it is taken.  Handler messages are replied to meanwhile (and left
// undecoded): a handler thread waiting for its reply may hold the answer.
// Those that did not answer are named with `what` and marked in `deaf`: one
// marked so by an earlier command is not waited for again (its answer is
// taken only if it is there already), so that a handler that does not
// answer holds the close-down up once.  With `say_closed` those that
// answered are named too.
void await_answers(const bool* pending, bool* deaf, const char* what, bool say_closed) {
  const int key = syskey();
  bool waiting[4] = {false, false, false, false};
  bool answered[4] = {false, false, false, false};
  for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind) waiting[kind] = pending[kind];
  timespec from{};
  clock_gettime(CLOCK_MONOTONIC, &from);
  for (int round = 1;; ++round) {
    for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind) {
      if (waiting[kind] && sema_trywait(key, 0, handler(kind).answer_sem) == 0) {
        answered[kind] = true;
        waiting[kind] = false;
      }
      if (round == 1 && deaf[kind]) waiting[kind] = false;
    }
    int next = -1;
    for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER && next < 0; ++kind)
      if (waiting[kind]) next = kind;
    if (next < 0) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - from.tv_sec >= kAnswerSeconds) break;
    const int got = sema_timedwait(key, handler(next).answer_sem, 10);
    if (got == 0) {
      answered[next] = true;
      waiting[next] = false;
    }
    if (got < 0) wait_msecs(10);  // the set is gone: no busy loop
    answer_waiting_message();
    // One that ended answers no more.
    if (round % 20 == 0)
      for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind)
        if (waiting[kind] && !handler_alive(kind)) waiting[kind] = false;
  }
  for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind) {
    if (!pending[kind]) continue;
    deaf[kind] = !answered[kind];
    if (!answered[kind])
      std::printf("%s %s handler: timeout, not waiting ... \n", what, handler(kind).name);
    else if (say_closed)
      std::printf("Closed %s handler ... \n", handler(kind).name);
  }
}

void send_all(const bool* was_started, int code) {
  for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind) {
    if (!was_started[kind]) continue;
    if (kind == INPUTHANDLER) send_ih_nowait(code);
    if (kind == EVENTHANDLER) send_eh_nowait(code);
    if (kind == OUTPUTHANDLER) send_oh_nowait(code);
  }
}

}  // namespace

void close_down() {
  if (closing_down != 0) return;
  closing_down = 1;
  bool was_started[4] = {false, false, false, false};
  bool deaf[4] = {false, false, false, false};
  for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind) was_started[kind] = started(kind);
  bool any = was_started[1] || was_started[2] || was_started[3];
  if (any) {
    // Each command goes out once the one before it was answered (or its
    // bound passed): the input stops first, then the event and the output.
    for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind) {
      if (!was_started[kind]) continue;
      bool only[4] = {false, false, false, false};
      only[kind] = true;
      send_all(only, HC_STOP);
      await_answers(only, deaf, "Stopping", false);
    }
    send_all(was_started, HC_FLUSH);
    await_answers(was_started, deaf, "Flushing", false);
    send_all(was_started, HC_EXIT);
    await_answers(was_started, deaf, "Closing", true);
    wait_handlers_end(was_started);
  }
  for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind) {
    HandlerProcess& h = handler(kind);
    zap_pid(h.program);
    // A process this scheduler started (its child, not yet reaped, so the pid
    // is still its own), also one that never recorded a pid file.
    if (h.pid > 1) {
      kill(h.pid, SIGKILL);
      int status = 0;
      while (waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    h.pid = 0;
  }
  input_handler_tid = event_handler_tid = output_handler_tid = 0;
  // Every input stream's progress goes back to the run file before it is
  // unloaded, so that the next sort resumes there.
  for (int s = 1; s <= sort_cntl->input_streams_inuse && s <= 1; ++s) put_input_runfile(s);
  unload_input_runfiles(1);
  // A killed process may have held the log lock; the kernel gave it back.
  sema_setval(syskey(), SYSSEM_LOG_LOCK, 1);
  sort_message("Sort exited\n", 0);
  save_control_table();
  const int syssem = sort_cntl->zqsort_syssemkey, iosem = sort_cntl->zqsort_iosemkey;
  disconnect_localdata_segment();
  remove_localdata_segment(sort_key);
  delete_control_table();
  soap_close();
  std::printf("soap_done: close master socket and detach environment\n");
  sema_delete(syssem);
  sema_delete(iosem);
  queue_close();
}

}  // namespace zqsched
