// The scheduler's operations: its process state, the handler processes and
// the numeric commands sent to them, the state guards, the sort's start, go
// and stop, the spectrum save, the command log and the segment image.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "peer_text.h"
#include "process.h"
#include "runfiles.h"
#include "scheduler.h"
#include "peer_rights.h"
#include "trusted_files.h"


namespace zqsched {

char homedir[256] = "";
char basedir[128] = "";
char sortlog_path[256] = "";
char zqlog_path[256] = "";
char pidfile_path[256] = "";
char binpath[256] = "";
char libpath[256] = "";
char input_runfile[256] = "";
int soap_port = 11000;
int log_level = 0;
int sort_key = 0;
int run_state = 0, input_state = 0, event_state = 0, output_state = 0;
int input_handler_tid = 0, event_handler_tid = 0, output_handler_tid = 0;
std::atomic<int> closing_down_received{0};
int closing_down = 0;
int initiate_received = 0;
int spectra_saved = 0;
int current_output_stream = 1;
char retmsg[kReplySize] = "OK";
std::mutex command_lock;

void set_reply(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(retmsg, sizeof retmsg, format, ap);
  va_end(ap);
}

const char* reply() { return retmsg; }

// ---- handler processes -----------------------------------------------------------

namespace {

HandlerProcess handlers[4] = {
    {"", "", "", 0, 0, 0},
    {"ZQsortInput", "Send_ih", "input", SYSSEM_INPUT_COMMAND, SYSSEM_INPUT_ANSWER, 0},
    {"ZQsortEvent", "Send_eh", "event", SYSSEM_EVENT_COMMAND, SYSSEM_EVENT_ANSWER, 0},
    {"ZQsortOutput", "Send_oh", "output", SYSSEM_OUTPUT_COMMAND, SYSSEM_OUTPUT_ANSWER, 0},
};

int32_t* command_word(int kind) {
  switch (kind) {
    case INPUTHANDLER: return &sort_cntl->input_command;
    case EVENTHANDLER: return &sort_cntl->event_command;
    default: return &sort_cntl->output_command;
  }
}

int32_t* static_loaded(int kind) {
  switch (kind) {
    case INPUTHANDLER: return &sort_cntl->input_static_handler_loaded;
    case EVENTHANDLER: return &sort_cntl->event_static_handler_loaded;
    default: return &sort_cntl->output_static_handler_loaded;
  }
}

int& started_flag(int kind) {
  switch (kind) {
    case INPUTHANDLER: return input_handler_tid;
    case EVENTHANDLER: return event_handler_tid;
    default: return output_handler_tid;
  }
}

int& state_of(int kind) {
  switch (kind) {
    case INPUTHANDLER: return input_state;
    case EVENTHANDLER: return event_state;
    default: return output_state;
  }
}

int load(const int32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
void store(int32_t* word, int value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

// Forgets a handler process that has ended.
void handler_gone(int kind, int status) {
  HandlerProcess& h = handlers[kind];
  if (WIFSIGNALED(status))
    std::printf("Scheduler: %s ended by signal %d\n", h.program, WTERMSIG(status));
  else
    std::printf("Scheduler: %s ended with status %d\n", h.program, WEXITSTATUS(status));
  h.pid = 0;
  started_flag(kind) = 0;
  state_of(kind) = 0;
  if (sort_cntl != nullptr) store(static_loaded(kind), 0);
}

// The process of `kind`: the one this scheduler started, else the live
// program its pid file names (a handler started by hand).
pid_t handler_pid(int kind) {
  HandlerProcess& h = handlers[kind];
  if (h.pid > 0) return h.pid;
  char path[256];
  pid_file_path(h.program, path, sizeof path);
  int pid = read_pid(path);
  return pid > 1 && eb::process_is(pid, h.program) ? pid : 0;
}

bool alive(int kind) {
  HandlerProcess& h = handlers[kind];
  if (h.pid > 0) {
    int status = 0;
    pid_t r = waitpid(h.pid, &status, WNOHANG);
    if (r == h.pid) {
      handler_gone(kind, status);
      return false;
    }
    return true;
  }
  return handler_pid(kind) > 0;
}

const char* const kind_names[] = {"Error Handler", "Input Handler", "Event Handler", "Output Handler"};

// `by_state` (when given) is set when the wait ended on the event process's
// state rather than on its answer.
int send_to(int kind, int code, bool* by_state = nullptr) {
  HandlerProcess& h = handlers[kind];
  if (!handler_running(kind)) {
    std::printf("%s: %s is not running, command %d not sent\n", h.send_tag, h.program, code);
    return -2;
  }
  const int key = sort_cntl->zqsort_syssemkey;
  int32_t* word = command_word(kind);
  // An answer a handler gave after an earlier command timed out must not be
  // taken for this command's.
  sema_setval(key, h.answer_sem, 0);
  if (kind == INPUTHANDLER && trace >= 3) std::printf("Send_ih entry command %d ...\n", code);
  store(word, code);
  sema_post(key, h.command_sem);
  char line[96];
  std::snprintf(line, sizeof line, "%s: sent command %d", h.send_tag, code);
  log_message(line, 0);
  // The answer is waited for on its semaphore and taken as soon as it is
  // posted; every 10 ms the event stream's state is looked at (an event
  // process that is flushing or exiting counts as having answered), every
  // 200 ms whether the process still lives.  The whole wait is bounded as
  // 30000 rounds of 10 ms (fewer with the wait divisor).
  bool answered = false;
  const int rounds = zq_long_count(30000);
  for (int i = 0; i < rounds && !answered; ++i) {
    const int got = sema_timedwait(key, h.answer_sem, 10);
    if (got == 0) {
      answered = true;
      break;
    }
    if (got < 0) wait_msecs(10);  // the set is gone: no busy loop
    // A handler that waits for the reply to its message cannot answer.
    answer_waiting_message();
    if (kind == EVENTHANDLER && load(&sort_cntl->event[0].stream_state) > HS_GOING) {
      store(word, -1);
      answered = true;
      if (by_state != nullptr) *by_state = true;
      break;
    }
    if (closing_down_received) break;
    if (i % 20 == 19 && !alive(kind)) break;
  }
  int ret;
  if (!answered) {
    std::printf("%s timeout on command %d ...\n", h.send_tag, code);
    ret = -2;
  } else {
    ret = load(word);
  }
  if (trace >= 3) std::printf("%s command %d returned %d ...\n", h.send_tag, code, ret);
  std::snprintf(line, sizeof line, "%s: command %d ret %d", h.send_tag, code, ret);
  log_message(line, 0);
  return ret;
}

void send_nowait(int kind, int code) {
  if (sort_cntl == nullptr) return;
  const int key = sort_cntl->zqsort_syssemkey;
  sema_setval(key, handlers[kind].answer_sem, 0);
  store(command_word(kind), code);
  sema_post(key, handlers[kind].command_sem);
}

// Starts `program` in the background with an argument vector; 0 when it
// cannot be started.
pid_t spawn_handler(const char* program) {
  char port[24], level[24];
  std::snprintf(port, sizeof port, "-p%d", soap_port);
  std::snprintf(level, sizeof level, "-d%d", trace);
  std::string dir(sort_cntl->sortdir, strnlen(sort_cntl->sortdir, sizeof sort_cntl->sortdir));
  std::string name(program);
  // An empty sort directory gives no argument, as a shell line would.
  char* argv[] = {name.data(), port, level, dir.empty() ? nullptr : dir.data(), nullptr};
  std::string why;
  plosk::files::RunOptions options;
  options.search = true;
  pid_t pid = plosk::files::run_trusted(program, argv, options, why);
  if (pid == 0) std::printf("Scheduler: cannot start %s (%s)\n", program, why.c_str());
  return pid;
}

}  // namespace

HandlerProcess& handler(int kind) { return handlers[kind]; }

bool handler_running(int kind) {
  if (sort_cntl == nullptr || started_flag(kind) == 0) return false;
  return alive(kind);
}

void reap_handlers() {
  for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind) {
    HandlerProcess& h = handlers[kind];
    if (h.pid <= 0) continue;
    int status = 0;
    if (waitpid(h.pid, &status, WNOHANG) == h.pid) handler_gone(kind, status);
  }
}

bool handler_alive(int kind) { return alive(kind); }

pid_t running_pid(int kind) { return handler_running(kind) ? handler_pid(kind) : 0; }

int& handler_state_of(int kind) { return state_of(kind); }
int send_handler(int kind, int code) { return send_to(kind, code); }
int send_ih(int code) { return send_to(INPUTHANDLER, code); }
int send_eh(int code) { return send_to(EVENTHANDLER, code); }
int send_eh_flush() {
  bool by_state = false;
  const int ret = send_to(EVENTHANDLER, HC_FLUSH, &by_state);
  if (by_state && sort_cntl != nullptr) {
    const int key = sort_cntl->zqsort_syssemkey;
    if (sema_timedwait(key, handlers[EVENTHANDLER].answer_sem, std::max(1, 1000 / zq_wait_divisor())) < 0)
      zq_long_wait(1000);
  }
  return ret;
}
int send_oh(int code) { return send_to(OUTPUTHANDLER, code); }
void send_ih_nowait(int code) { send_nowait(INPUTHANDLER, code); }
void send_eh_nowait(int code) { send_nowait(EVENTHANDLER, code); }
void send_oh_nowait(int code) { send_nowait(OUTPUTHANDLER, code); }

// ---- guards -------------------------------------------------------------------------

namespace {
int loaded_guard(int kind) {
  if (state_of(kind) != 0 && handler_running(kind)) return 0;
  set_reply("Command invalid when exited!");
  return -1;
}
}  // namespace

int check_if_input_handler_loaded() { return loaded_guard(INPUTHANDLER); }
int check_if_event_handler_loaded() { return loaded_guard(EVENTHANDLER); }
int check_if_output_handler_loaded() { return loaded_guard(OUTPUTHANDLER); }

int check_if_stopped(int state) {
  if (state != HS_GOING) return 0;
  set_reply("Command invalid when going!");
  return -1;
}

int check_if_going(int state) {
  if (state != HS_STOPPED) return 0;
  set_reply("Command invalid when stopped!");
  return -1;
}

int check_if_paused(int state) {
  if (state == HS_PAUSED) return 0;
  set_reply("Command invalid when not paused!");
  return -1;
}

// ---- file names --------------------------------------------------------------------

namespace {
// "/..." unchanged, "~/..." in the home directory, "~x" refused, anything
// else in `dir`; -1 also when the result does not fit.
int construct_in(char* out, size_t size, const char* name, const char* dir) {
  int n;
  if (name[0] == '/') {
    n = std::snprintf(out, size, "%s", name);
  } else if (name[0] == '~') {
    if (name[1] != '/') return -1;
    n = std::snprintf(out, size, "%s%s", homedir, name + 1);
  } else {
    n = std::snprintf(out, size, "%s/%s", dir, name);
  }
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}
}  // namespace

namespace {
// A path component ".." anywhere in `name`.
bool climbs(const char* name) {
  for (const char* p = name; *p != '\0';) {
    const char* end = std::strchr(p, '/');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}
}  // namespace

int construct_handler_filename(char* out, size_t size, const char* name) {
  // A plain name is a plug-in of the plug-in directory and stays inside it.
  const bool outside = name[0] == '/' || name[0] == '~';
  if (!outside && climbs(name)) return -1;
  if (construct_in(out, size, name, libpath) != 0) return -1;
  // Names given as paths are taken as the command language allows, and
  // reported, so that the sort log shows every object loaded from elsewhere.
  if (outside) {
    char line[400];
    std::snprintf(line, sizeof line, "Load name %s lies outside the plug-in directory %s\n", out, libpath);
    sort_message(line, 0);
  }
  return 0;
}

int construct_sortdir_filename(char* out, size_t size, const char* name) {
  std::string sortdirs = std::string(homedir) + "/sortdirs";
  return construct_in(out, size, name, sortdirs.c_str());
}

// ---- handler start and plug-in loads ------------------------------------------------

int start_static_handlers() {
  for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind) {
    int32_t* flag = static_loaded(kind);
    if (load(flag) != 0 && alive(kind)) continue;
    // One started earlier that has not reported yet is waited for, not
    // started twice.
    if (handlers[kind].pid > 0 && alive(kind)) continue;
    // A flag left by a process that is gone does not make it run.
    store(flag, 0);
    started_flag(kind) = 0;
    if (kind == EVENTHANDLER) zero_statistics();
    handlers[kind].pid = spawn_handler(handlers[kind].program);
  }
  // Each process posts its answer semaphore once its flag is set: the wait
  // for the next process not yet up ends at that post, else after a step of
  // 200 ms (divided by the wait divisor); 20 steps' time in all.
  const int key = sort_cntl->zqsort_syssemkey;
  const int step_ms = std::max(1, 200 / zq_wait_divisor());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 * step_ms);
  for (;;) {
    int waiting = -1;
    for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER && waiting < 0; ++kind)
      if (load(static_loaded(kind)) == 0) waiting = kind;
    if (waiting < 0) {
      input_handler_tid = event_handler_tid = output_handler_tid = 1;
      input_state = event_state = output_state = HS_STOPPED;
      std::printf("ZQsort processes ready for Use\n");
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    if (sema_timedwait(key, handlers[waiting].answer_sem, step_ms) < 0) zq_long_wait(200);
  }
}

int start_handler(int kind, int stream) {
  int ret = -2;
  bool ok = false;
  switch (kind) {
    case INPUTHANDLER:
      store(&sort_cntl->input_handler_loaded, 0);
      ret = send_ih(HC_LOAD);
      // The input process answers 1 whether or not the load worked: the
      // loaded flag tells.
      ok = ret == 1 && load(&sort_cntl->input_handler_loaded) != 0;
      break;
    case EVENTHANDLER:
      std::snprintf(sort_cntl->event_command_message, sizeof sort_cntl->event_command_message, "%s",
                    sort_cntl->event_loadname);
      event_setup = 0;
      ret = send_eh(HC_LOAD);
      ok = ret == 1;
      if (ok) {
        zero_statistics();
        // The new code makes its own localdata segment: the old one's
        // mapping is dropped and the next variable command attaches anew.
        disconnect_localdata_segment();
        // The user code's set-up runs before any go.
        event_setup = send_eh(HC_INITIALISE);
        if (event_setup != 1) {
          set_reply("Event handler: Setup failure %d", event_setup);
          std::printf("%s\n", retmsg);
          return -1;
        }
      }
      break;
    case OUTPUTHANDLER:
      if (stream < 1 || stream > SORT_OUTPUT_STREAMS) break;
      store(&sort_cntl->output_command_stream, stream);
      store(&sort_cntl->output_handler_loaded[stream - 1], 0);
      ret = send_oh(HC_LOAD);
      ok = ret == 1;
      if (ok) {
        int type = static_cast<int>(static_cast<uint32_t>(load(&sort_cntl->output_handler_loaded[stream - 1])) >> 16);
        sort_cntl->output[stream - 1].handler = type;
        std::printf("Start_handler: output handler type = %d\n", type);
      }
      break;
    default: break;
  }
  if (ok) return 0;
  set_reply("Load %s", kind_names[kind >= 0 && kind <= 3 ? kind : 0]);
  std::printf("%s: answer %d\n", retmsg, ret);
  return -1;
}

int start_sort() {
  if (sort_cntl->sortdir[0] == '\0') {
    set_reply("No sort directory defined!");
    return -1;
  }
  input_stream_struct& in = sort_cntl->input[0];
  if (in.device[0] == '\0') std::snprintf(in.device, sizeof in.device, "/dev/rmt/0mbn");
  output_stream_struct& out1 = sort_cntl->output[0];
  if (out1.device[0] == '\0') std::snprintf(out1.device, sizeof out1.device, "/dev/rmt/1mbn");
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    output_stream_struct& o = sort_cntl->output[s - 1];
    std::printf("Output%d: Enabled %d ...\n", s, o.enabled);
    if (o.enabled == 0) continue;
    if (load(&sort_cntl->output_handler_loaded[s - 1]) == 0) {
      char* name = sort_cntl->output_loadname[s - 1];
      if (name[0] == '\0' && construct_handler_filename(name, 128, "ZQsortOutputNull") != 0) {
        name[0] = '\0';
        set_reply("Invalid output load filename!");
        return -1;
      }
      if (start_handler(OUTPUTHANDLER, s) != 0) return -1;
    }
    if (output_list_files(s) == 0) load_output_runfiles(s);
    if (output_list_files(s) == 0) output_list_default(s);
  }
  output_state = HS_STOPPED;
  if (load(&sort_cntl->input_handler_loaded) == 0) {
    if (sort_cntl->input_loadname[0] == '\0' &&
        construct_handler_filename(sort_cntl->input_loadname, sizeof sort_cntl->input_loadname,
                                   "ZQsortInputTarquenTape") != 0) {
      sort_cntl->input_loadname[0] = '\0';
      set_reply("Invalid input load filename!");
      return -1;
    }
    if (start_handler(INPUTHANDLER, 1) != 0) return -1;
  }
  input_state = HS_STOPPED;
  if (input_runfile[0] == '\0')
    std::snprintf(input_runfile, sizeof input_runfile, "%.127s/rundata", sort_cntl->sortdir);
  if (load_input_runfiles() != 0) {
    set_reply("Error opening input runfile %s", input_runfile);
    return -1;
  }
  if (load(&sort_cntl->event_handler_loaded) == 0) {
    std::snprintf(sort_cntl->event_loadname, sizeof sort_cntl->event_loadname, "%.100s/ZQsortEvent", basedir);
    if (start_handler(EVENTHANDLER, 1) != 0) return -1;
  }
  event_state = HS_STOPPED;
  sort_message("Sort started\n", 0);
  std::memset(sort_cntl->divider, '-', 79);
  sort_cntl->divider[79] = '\n';
  sort_cntl->divider[80] = '\0';
  sort_message(sort_cntl->divider, 1);
  return 0;
}

int event_setup = 0;

bool event_setup_failed() {
  if (load(&sort_cntl->event_handler_loaded) == 0 || event_setup == 1) return false;
  set_reply("Event handler not set up (event_init answer %d): correct the sort code and load it again", event_setup);
  return true;
}

int go_sort() {
  if (event_setup_failed()) return -1;
  // A sort whose input ended while it was stopped goes on to its end: what
  // the rings hold reaches the user code, then the sort is flushed.
  const bool ended = input_ended_while_stopped();
  if (allocate_input_runfiles() != 0) {
    if (!ended) return -1;
    set_reply("OK");
  } else {
    forget_input_end();
  }
  send_eh(HC_GO);
  event_state = HS_GOING;
  send_ih(HC_GO);
  input_state = HS_GOING;
  if (allocate_output_runfiles() != 0) return -1;
  send_oh(HC_GO);
  output_state = HS_GOING;
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  char line[320];
  std::snprintf(line, sizeof line, "Sort going on %s\n", host);
  sort_message(line, 0);
  run_state = HS_GOING;
  go_on_after_input_end();
  return 0;
}

int stop_sort() {
  send_ih(HC_STOP);
  input_state = HS_STOPPED;
  // The input process counts no block after its answer: each stream's
  // progress goes back to the run file, so that the next go carries on at
  // the next block to read.
  for (int s = 1; s <= sort_cntl->input_streams_inuse && s <= 1; ++s) put_input_progress(s);
  send_eh(HC_STOP);
  event_state = HS_STOPPED;
  send_oh(HC_STOP);
  output_state = HS_STOPPED;
  sort_message("Sort stopped\n", 0);
  return 0;
}

// ---- spectra, logs, image ---------------------------------------------------------------

void save_spectra() {
  std::string dir(sort_cntl->sortdir, strnlen(sort_cntl->sortdir, sizeof sort_cntl->sortdir));
  std::string spec = "-p" + std::string(sort_cntl->specdir, strnlen(sort_cntl->specdir, sizeof sort_cntl->specdir));
  std::string prog = "ZQspeccopy", server = "-ssort", write = "-w";
  char* argv[] = {prog.data(), spec.data(), server.data(), write.data(), nullptr};
  // ZQspeccopy runs in the sort directory with its spectrum list on standard
  // input; the names are passed as they are, never through a shell.
  plosk::files::RunOptions options;
  options.search = true;
  options.directory = dir.c_str();
  options.input = "specinfo";
  // The list and the spectrum files are named by whoever named the sort
  // and spectrum directories: ZQspeccopy runs as that user.
  options.user = writers().sortdir_uid != 0 ? writers().sortdir_uid : writers().specdir_uid;
  int code = 127;
  std::string why;
  pid_t pid = plosk::files::run_trusted(prog.c_str(), argv, options, why);
  if (pid != 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    std::printf("Scheduler: cannot start ZQspeccopy in %s (%s)\n", dir.c_str(), why.c_str());
  }
  if (code == 0) {
    std::printf("Scheduler: spectrum save completed\n");
    ++spectra_saved;
  } else {
    std::printf("Scheduler: spectrum_save returned code %d\n", code);
  }
}

uint32_t commanding_writer() { return plosk::server::commanding_writer(); }

sort_writers_struct& writers() {
  static sort_writers_struct none{};
  if (sort_writers_struct* w = sort_writers_of()) return *w;
  none = {};
  return none;
}

namespace {
plosk::files::FileIdentity basedir_id;
}  // namespace

void note_basedir_writer(uint32_t uid) {
  writers().basedir_uid = uid;
  basedir_id = plosk::files::file_identity(uid);
}

const plosk::files::FileIdentity& basedir_identity() { return basedir_id; }

namespace {
int zqlog_fd = -1;
std::string zqlog_open_path;
uint32_t zqlog_writer = 0;
}  // namespace

void log_message(const char* text, int raw) {
  if (log_level < 1 || sort_cntl == nullptr) return;
  const int key = sort_cntl->zqsort_syssemkey;
  if (sema_lock(key, SYSSEM_LOG_LOCK) != 0) return;
  const uint32_t writer = writers().basedir_uid;
  if (zqlog_fd >= 0 && (zqlog_open_path != zqlog_path || zqlog_writer != writer)) {
    close(zqlog_fd);
    zqlog_fd = -1;
  }
  if (zqlog_fd < 0) {
    // In the base directory, with the rights of whoever named it.
    std::string why;  // a log that cannot be written is left out
    plosk::files::FileRights rights(basedir_identity());
    if (rights.ok()) zqlog_fd = plosk::files::create_file(zqlog_path, O_WRONLY | O_APPEND, 0644, why);
    zqlog_open_path = zqlog_path;
    zqlog_writer = writer;
  }
  if (zqlog_fd >= 0) {
    // The text comes from a peer (a command, its reply): one line, its
    // control characters escaped.
    std::string line;
    if (raw != 0) {
      line = plosk::text::escaped(text) + "\n";
    } else {
      char when[26];
      sort_time_text(when);
      line = std::string(when) + "  " + plosk::text::escaped(text) + "\n";
    }
    ssize_t n = write(zqlog_fd, line.data(), line.size());
    (void)n;
  }
  sema_unlock(key, SYSSEM_LOG_LOCK);
}

int write_segment_image(const char* path) {
  // In the base directory, with the rights of whoever named it (looked up
  // ahead: the fault path takes it too).
  plosk::files::FileRights rights(basedir_identity());
  if (!rights.ok()) return -1;
  // Written beside the image and renamed over it, never through a link
  // (the stale new file, a link say, is removed first and the new one made
  // exclusively).  Not the shared Replacement: the crash path writes the
  // image from the fault guard, so nothing here may allocate.
  char tmp[300];
  int n = 0;
  for (const char* p = path; *p != '\0' && n < 280; ++p) tmp[n++] = *p;
  for (const char* p = ".new"; *p != '\0'; ++p) tmp[n++] = *p;
  tmp[n] = '\0';
  unlink(tmp);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const char* p = reinterpret_cast<const char*>(sort_cntl);
  size_t done = 0;
  while (done < SORT_CONTROL_SIZE) {
    ssize_t w = write(fd, p + done, SORT_CONTROL_SIZE - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  int saved = errno;
  if (close(fd) != 0 && done == SORT_CONTROL_SIZE) {
    saved = errno;
    done = 0;
  }
  if (done != SORT_CONTROL_SIZE || rename(tmp, path) != 0) {
    if (done == SORT_CONTROL_SIZE) saved = errno;
    unlink(tmp);
    errno = saved;
    return -1;
  }
  return 0;
}

void save_control_table() {
  if (sort_cntl == nullptr) return;
  char path[256];
  std::snprintf(path, sizeof path, "%.240s/ZQdump", basedir);
  if (write_segment_image(path) == 0) {
    std::printf("Control table saved to %s ...\n", path);
  } else {
    std::printf("Control table not saved to %s ... \n", path);
    std::perror("Control table save");
  }
}

void zero_statistics() {
  if (sort_cntl != nullptr) std::memset(&sort_cntl->event_statistics, 0, sizeof sort_cntl->event_statistics);
}

}  // namespace zqsched
