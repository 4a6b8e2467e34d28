// The sort's command language: dispatch by the first character, the keyword
// tables, the argument helpers and the scheduler's own commands ("s ...").
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "peer_text.h"
#include "runfiles.h"
#include "scheduler.h"

namespace zqsched {

#define KW(k) {k, sizeof(k) - 1}

const CommandEntry scheduler_commands[] = {
    KW("state"), KW("exit"),  KW("go"),    KW("stop"), KW("run"),      KW("basedir"), KW("binpath"),
    KW("libpath"), KW("dir"), KW("specdir"), KW("ready"), KW("sigs"),  KW("pids"),    KW("trace"),
    KW("help"),  KW("initiate"), KW("log"), KW("pausemode"), {"", 0}};

const CommandEntry input_handler_commands[] = {
    KW("null"),   KW("state"),   KW("exit"),    KW("stream"),  KW("handler"), KW("go"),
    KW("stop"),   KW("pause"),   KW("resume"),  KW("runfile"), KW("revoke"),  KW("runinfo"),
    KW("current"), KW("device"), KW("load"),    KW("stats"),   KW("handlerstats"), KW("block"),
    KW("truss"),  KW("trace"),   KW("command"), KW("help"),    {"", 0}};

const CommandEntry output_handler_commands[] = {
    KW("null"),    KW("state"),  KW("exit"),   KW("stream"),  KW("handler"), KW("go"),    KW("stop"),
    KW("pause"),   KW("resume"), KW("runfile"), KW("revoke"), KW("runinfo"), KW("current"), KW("device"),
    KW("load"),    KW("stats"),  KW("block"),  KW("style"),   KW("truss"),   KW("trace"), KW("command"),
    KW("help"),    KW("maxfile"), {"", 0}};

const CommandEntry event_handler_commands[] = {
    KW("null"),  KW("state"),     KW("exit"),  KW("go"),      KW("stop"),    KW("pause"),
    KW("resume"), KW("handler"),  KW("load"),  KW("stats"),   KW("zerostats"), KW("truss"),
    KW("trace"), KW("badpeak"),   KW("setpass"), KW("command"), KW("variable"), KW("help"), {"", 0}};

#undef KW

// ---- helpers ------------------------------------------------------------------------

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

const char* next_word(const char* p, char* out, size_t size) {
  p = skip_blanks(p);
  size_t n = 0;
  while (*p != '\0' && *p != ' ' && *p != '\t') {
    if (n + 1 < size) out[n++] = *p;
    ++p;
  }
  if (size > 0) out[n] = '\0';
  return p;
}

bool parse_int(const char* p, int* value, const char** end) {
  p = skip_blanks(p);
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  int64_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + (*p++ - '0');
    if (v > static_cast<int64_t>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  if (end != nullptr) *end = p;
  return true;
}

int extract_command(const CommandEntry* table, const char* text) {
  size_t len = std::strcspn(text, " \t");
  for (int i = 0; table[i].length != 0; ++i)
    if (static_cast<size_t>(table[i].length) == len && std::strncmp(table[i].keyword, text, len) == 0) return i;
  return -1;
}

void generate_command_list(const CommandEntry* table, char* out, size_t size) {
  std::string list = "OK";
  for (int i = 0; table[i].length != 0; ++i) list += std::string(" ") + table[i].keyword;
  std::snprintf(out, size, "%s", list.c_str());
}

const char* argument_of(const char* text) { return skip_blanks(text + std::strcspn(text, " \t")); }

bool is_query(const char* arg) {
  arg = skip_blanks(arg);
  return arg[0] == '?' && *skip_blanks(arg + 1) == '\0';
}

Setting number_setting(const char* arg, int* value, int lo, int hi, const char* empty_text) {
  if (*arg == '\0') {
    set_reply("%s", empty_text);
    return Setting::Refused;
  }
  if (is_query(arg)) {
    set_reply("OK %d", *value);
    return Setting::Queried;
  }
  int v = 0;
  if (!parse_int(arg, &v) || v < lo || v > hi) return Setting::Kept;
  // Other threads (the library's traces) and processes (table fields) read it.
  __atomic_store_n(value, v, __ATOMIC_RELAXED);
  return Setting::Stored;
}

namespace {

// A level 0-9 (or a query) of the scheduler's trace or log level.
void level_command(const char* arg, int* level, const char* empty_text, const char* trace_text) {
  Setting done = number_setting(arg, level, 0, 9, empty_text);
  if ((done == Setting::Kept || done == Setting::Stored) && trace >= 1) std::printf(trace_text, *level);
}

// A path setting of at most size - 1 characters (first word of the argument).
void path_setting(const char* arg, char* field, size_t size, const char* invalid) {
  if (*arg == '\0') {
    set_reply("%s", invalid);
    return;
  }
  if (is_query(arg)) {
    set_reply("OK %s", field);
    return;
  }
  char word[512];
  next_word(arg, word, sizeof word);
  if (std::strlen(word) >= size) {
    set_reply("%s", invalid);
    return;
  }
  std::snprintf(field, size, "%s", word);
}

void copy_field(char* field, size_t size, const char* value) { std::snprintf(field, size, "%s", value); }

// The directory part of `path` equals `dir`.
bool in_directory(const char* path, const char* dir) {
  size_t n = std::strlen(dir);
  return n > 0 && std::strncmp(path, dir, n) == 0 && path[n] == '/' && std::strchr(path + n + 1, '/') == nullptr;
}

}  // namespace

// ---- dispatch ----------------------------------------------------------------------

void command_analysis(char* line, int length) {
  if (trace > 1) std::printf("[Command string <%s> %d]\n", line, length);
  // The target letter, its blank and the first six characters of the
  // keyword are folded to lower case: "S STATE" works, "s BASEDIR" does not.
  // The fold ends with the keyword, so an argument such as a load name or a
  // directory keeps its case ("e load ZQsortEvent").
  for (int i = 0; i < 8 && line[i] != '\0'; ++i) {
    if (i >= 2 && line[i] == ' ') break;
    line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
  }
  // A line of one character has an empty argument.
  const char* rest = line[0] != '\0' && line[1] != '\0' ? line + 2 : "";
  switch (line[0]) {
    case 'i':
      if (trace >= 1) std::printf("Input Command: %s\n", rest);
      decode_input_handler_commands(rest);
      break;
    case 'o':
      if (trace >= 1) std::printf("Output Command: %s\n", rest);
      decode_output_handler_commands(rest);
      break;
    case 'e':
      if (trace >= 1) std::printf("Event Command: %s\n", rest);
      decode_event_handler_commands(rest);
      break;
    case 's':
      if (trace >= 1) std::printf("Scheduler Command: %s\n", rest);
      decode_scheduler_commands(rest);
      break;
    case '<':
      if (trace >= 1) std::printf("Handler Command: %s\n", line + 1);
      decode_handler_message(line + 1);
      break;
    default:
      if (trace >= 1) std::printf("Command decoded ?: %s\n", line);
      set_reply("ERROR: Invalid command");
      break;
  }
  if (trace > 1) std::printf("[Command returning <%s> %d] code %d\n", retmsg, static_cast<int>(std::strlen(retmsg)), 0);
}

const char* run_command(const char* text, size_t length) {
  char line[kCommandMax + 1];
  note_command_start();
  if (length > static_cast<size_t>(kCommandMax)) {
    set_reply("ERROR: Command longer than %d characters", kCommandMax);
    return retmsg;
  }
  // A newline (or any other control character) would end a log line with
  // the rest of the command on a line of its own: refused, and logged
  // escaped.
  if (const size_t at = plosk::text::find_control(std::string_view(text, length)); at != std::string_view::npos) {
    set_reply("ERROR: Command holds a %s", plosk::text::control_named(static_cast<unsigned char>(text[at])).c_str());
    log_message(std::string(text, length).c_str(), 0);
    log_message(retmsg, 0);
    return retmsg;
  }
  std::memcpy(line, text, length);
  line[length] = '\0';
  if (length > 0 && trace >= 1) std::printf("Command %s arrived\n", line);
  log_message(line, 0);
  set_reply("OK");
  if (std::strcmp(line, "-s") == 0)
    initiate_received = 1;
  else
    command_analysis(line, static_cast<int>(length));
  if (trace >= 1) std::printf("zqsortcommand return: %s\n", retmsg);
  log_message(retmsg, 0);
  run_deferred_work();
  return retmsg;
}

// ---- scheduler commands --------------------------------------------------------------

void decode_scheduler_commands(const char* text) {
  const char* arg = argument_of(text);
  switch (extract_command(scheduler_commands, text)) {
    case 0:  // state
      set_reply("OK %s", handler_state_name(run_state));
      break;
    case 1:  // exit
      std::printf("Scheduler command exit ... \n");
      wake_main();
      break;
    case 2:  // go
      if (check_if_stopped(run_state) != 0) break;
      go_sort();
      break;
    case 3:  // stop
      if (check_if_going(run_state) != 0) break;
      stop_sort();
      run_state = HS_STOPPED;
      break;
    case 4:  // run
      if (check_if_stopped(run_state) != 0) break;
      start_sort();
      break;
    case 5: {  // basedir
      if (*arg == '\0') {
        set_reply("Invalid basedir!");
        break;
      }
      if (is_query(arg)) {
        set_reply("OK %s", basedir);
        break;
      }
      char word[512], dir[128];
      next_word(arg, word, sizeof word);
      if (construct_sortdir_filename(dir, sizeof dir, word) != 0) {
        set_reply("Invalid basedir!");
        break;
      }
      // The sort's logs and pid files go there with the rights of whoever
      // named it: a directory that user may not write in is refused (the
      // pid file is written at once).
      const uint32_t writer = commanding_writer();
      char old_dir[sizeof basedir];
      copy_field(old_dir, sizeof old_dir, basedir);
      const uint32_t old_writer = writers().basedir_uid;
      copy_field(basedir, sizeof basedir, dir);
      copy_field(sort_cntl->basedir, sizeof sort_cntl->basedir, dir);
      set_basedir_paths();
      note_basedir_writer(writer);
      sortlog_OK = 1;
      if (!write_scheduler_pid() && writer != 0) {
        copy_field(basedir, sizeof basedir, old_dir);
        copy_field(sort_cntl->basedir, sizeof sort_cntl->basedir, old_dir);
        set_basedir_paths();
        note_basedir_writer(old_writer);
        set_reply("Invalid basedir! (uid %u may not write in %s)", writer, dir);
        break;
      }
      if (trace >= 1) {
        std::printf("Sort log file name set to %s\n", sortlog_path);
        std::printf("Sort zqlog file name set to %s\n", zqlog_path);
      }
      zq_long_wait(1000);
      break;
    }
    case 6:  // binpath
      path_setting(arg, binpath, sizeof binpath, "Invalid binpath!");
      break;
    case 7:  // libpath
      path_setting(arg, libpath, sizeof libpath, "Invalid libpath!");
      break;
    case 8: {  // dir
      if (*arg == '\0') {
        set_reply("Invalid directory!");
        break;
      }
      if (is_query(arg)) {
        set_reply("OK %s", sort_cntl->sortdir);
        break;
      }
      if (check_if_stopped(run_state) != 0) break;
      char word[512], dir[128];
      next_word(arg, word, sizeof word);
      if (construct_sortdir_filename(dir, sizeof dir, word) != 0) {
        set_reply("Invalid directory!");
        break;
      }
      copy_field(sort_cntl->sortdir, sizeof sort_cntl->sortdir, dir);
      // Its run file is written in place, and ZQspeccopy runs there, with
      // the rights of whoever named it.
      writers().sortdir_uid = commanding_writer();
      // Loaded already from this directory: nothing to load again.
      if (in_directory(input_runfile, dir) && input_runfile_loaded()) {
        run_state = HS_STOPPED;
        break;
      }
      std::snprintf(input_runfile, sizeof input_runfile, "%s/rundata", dir);
      if (load_input_runfiles() != 0) {
        set_reply("Error opening input runfile %s", input_runfile);
        break;
      }
      run_state = HS_STOPPED;
      break;
    }
    case 9: {  // specdir ("?" is a name here)
      char word[512];
      next_word(arg, word, sizeof word);
      if (word[0] == '\0' || std::strlen(word) >= sizeof sort_cntl->specdir) {
        set_reply("Invalid directory!");
        break;
      }
      copy_field(sort_cntl->specdir, sizeof sort_cntl->specdir, word);
      writers().specdir_uid = commanding_writer();
      break;
    }
    case 10:  // ready
      start_static_handlers();
      break;
    case 11: {  // sigs
      // sigemptyset clears only the words of the kernel's 64 signals: the
      // rest of the set is cleared here, so the words past 64 answer 0.
      sigset_t set;
      std::memset(&set, 0, sizeof set);
      pthread_sigmask(SIG_BLOCK, nullptr, &set);
      uint32_t words[4] = {0, 0, 0, 0};
      std::memcpy(words, &set, sizeof words);
      set_reply("OK Signal mask %x %x %x %x", words[0], words[1], words[2], words[3]);
      break;
    }
    case 12:  // pids
      set_reply("OK Pids Input=%d Event=%d Output=%d", static_cast<int>(running_pid(INPUTHANDLER)),
                static_cast<int>(running_pid(EVENTHANDLER)), static_cast<int>(running_pid(OUTPUTHANDLER)));
      break;
    case 13:  // trace
      level_command(arg, &trace, "Invalid trace command!", "Set Sort Scheduler trace level %d\n");
      break;
    case 14:  // help
      generate_command_list(scheduler_commands, retmsg, sizeof retmsg);
      break;
    case 15:  // initiate
      set_reply("OK ");
      break;
    case 16:  // log
      level_command(arg, &log_level, "Invalid log command!", "Set Sort Scheduler log level %d\n");
      break;
    case 17:  // pausemode
      if (number_setting(arg, &sort_cntl->event_pause, 0, 1, "Invalid pausemode command!") >= Setting::Kept &&
          trace >= 1)
        std::printf("Set EventHandler pause mode %d\n", sort_cntl->event_pause);
      break;
    default:
      set_reply("Invalid scheduler command");
      break;
  }
}

}  // namespace zqsched
