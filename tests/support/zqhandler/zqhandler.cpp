// Stub sort handler process for tests: attaches the control segment as a
// handler does (key from ".key" in its directory, version check, pid file),
// reports itself up and answers the scheduler's command codes.  Its role
// comes from the name it is started under (ZQsortInput, ZQsortEvent or
// ZQsortOutput).
//
//   ZQsortInput -p<port> -d<trace> [directory]
//
// Answers: 0 puts the stub's state into the data word; 1 go, 2 stop, 12
// pause, 13 resume change it; 10 marks the plug-in loaded (an output one as
// a disc plug-in); 11 leaves "\"Input Blocks\" 0" in the message; 6 on the
// event stub keeps or returns the pass number; 9 ends the stub.  User
// command n (code n + 14) acts on its text after the answer is given:
//   "send <message>"    sends "<message>" to the scheduler and waits for the reply
//   "later <ms> <message>"  the same, <ms> milliseconds after the answer (the
//                       scheduler may be waiting for the stub's next answer)
//   "nowait <message>"  the same without waiting
//   "before <code> <message>"  the same as command <code> next arrives,
//                       before it is answered (the scheduler is then
//                       waiting for that answer)
//   "sync"              sets the event stub's end-of-file sync flag
//   anything else       is echoed back in the message as "echo <text>"
// Settings: ZQSTUB_IGNORE (comma-separated codes left unanswered),
// ZQSTUB_DELAY ("code:ms", that code answered only after ms milliseconds),
// ZQSTUB_LOCALDATA (bytes of a localdata segment the event stub creates),
// ZQSTUB_LOAD_FAIL (non-zero: loads fail).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "zqcommon.h"

namespace {

struct Role {
  const char* program;
  int command_sem, answer_sem;
  int32_t sort_cntl_struct::*word;
  int32_t sort_cntl_struct::*data;
  char (sort_cntl_struct::*message)[256];
  int32_t sort_cntl_struct::*up;
  int32_t sort_cntl_struct::*trace_field;
};

const Role roles[] = {
    {"ZQsortInput", SYSSEM_INPUT_COMMAND, SYSSEM_INPUT_ANSWER, &sort_cntl_struct::input_command,
     &sort_cntl_struct::input_command_data, &sort_cntl_struct::input_command_message,
     &sort_cntl_struct::input_static_handler_loaded, &sort_cntl_struct::input_trace},
    {"ZQsortEvent", SYSSEM_EVENT_COMMAND, SYSSEM_EVENT_ANSWER, &sort_cntl_struct::event_command,
     &sort_cntl_struct::event_command_data, &sort_cntl_struct::event_command_message,
     &sort_cntl_struct::event_static_handler_loaded, &sort_cntl_struct::event_trace},
    {"ZQsortOutput", SYSSEM_OUTPUT_COMMAND, SYSSEM_OUTPUT_ANSWER, &sort_cntl_struct::output_command,
     &sort_cntl_struct::output_command_data, &sort_cntl_struct::output_command_message,
     &sort_cntl_struct::output_static_handler_loaded, &sort_cntl_struct::output_trace},
};

std::set<int> ignored_codes() {
  std::set<int> out;
  const char* v = std::getenv("ZQSTUB_IGNORE");
  for (const char* p = v; p != nullptr && *p != '\0';) {
    out.insert(std::atoi(p));
    p = std::strchr(p, ',');
    if (p != nullptr) ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* base = std::strrchr(argv[0], '/');
  base = base != nullptr ? base + 1 : argv[0];
  const Role* role = nullptr;
  for (const Role& r : roles)
    if (std::strcmp(r.program, base) == 0) role = &r;
  if (role == nullptr) {
    std::fprintf(stderr, "zqhandler: start me as ZQsortInput, ZQsortEvent or ZQsortOutput\n");
    return 2;
  }
  int level = 0;
  std::string dir = std::getenv("PWD") != nullptr ? std::getenv("PWD") : ".";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-d", 2) == 0) level = std::atoi(argv[i] + 2);
    else if (argv[i][0] != '-') dir = argv[i];
  }
  key_template = read_user_key(dir.c_str());
  if (connect_control_table() != 0) {
    std::printf("%s: Error creating/connecting shm control segment\n", role->program);
    return 8;
  }
  if (check_control_version(role->program, &(sort_cntl->*role->trace_field), level) != 0) return 8;
  if (setup_pid(role->program) != 0) return 8;
  const std::set<int> ignore = ignored_codes();
  int delayed_code = -1, delay_ms = 0;
  if (const char* d = std::getenv("ZQSTUB_DELAY"); d != nullptr && std::strchr(d, ':') != nullptr) {
    delayed_code = std::atoi(d);
    delay_ms = std::atoi(std::strchr(d, ':') + 1);
  }
  const bool load_fails = std::getenv("ZQSTUB_LOAD_FAIL") != nullptr && std::atoi(std::getenv("ZQSTUB_LOAD_FAIL")) != 0;
  if (std::strcmp(role->program, "ZQsortEvent") == 0 && std::getenv("ZQSTUB_LOCALDATA") != nullptr)
    create_localdata_segment(std::atoi(std::getenv("ZQSTUB_LOCALDATA")));
  const int key = sort_cntl->zqsort_syssemkey;
  int state = HS_STOPPED, pass = 0;
  // "before <code> <message>": the message and the code it waits for.
  int before_code = -1;
  std::string before_message;
  // Up as the real handlers report it: the flag, then the answer semaphore
  // the scheduler waits on after starting the process.
  __atomic_store_n(&(sort_cntl->*role->up), 1, __ATOMIC_RELEASE);
  sema_post(key, role->answer_sem);
  std::printf("%s: up (key %x)\n", role->program, static_cast<unsigned>(key_template));
  for (;;) {
    if (sema_wait(key, role->command_sem) != 0) break;  // the sort is gone
    const int code = __atomic_load_n(&(sort_cntl->*role->word), __ATOMIC_ACQUIRE);
    char* message = sort_cntl->*role->message;
    std::string after;
    int answer = 1;
    switch (code) {
      case HC_STATUS: sort_cntl->*role->data = state; break;
      case HC_GO: state = HS_GOING; break;
      case HC_STOP: state = HS_STOPPED; break;
      case HC_PAUSE: state = HS_PAUSED; break;
      case HC_RESUME: state = HS_GOING; break;
      case HC_LOAD:
        if (load_fails) {
          answer = -1;
        } else if (role->command_sem == SYSSEM_INPUT_COMMAND) {
          sort_cntl->input_handler_loaded = 1;
        } else if (role->command_sem == SYSSEM_EVENT_COMMAND) {
          sort_cntl->event_handler_loaded = 1;
        } else {
          int s = sort_cntl->output_command_stream;
          if (s >= 1 && s <= 4) sort_cntl->output_handler_loaded[s - 1] = 1 | (DISC_HANDLER << 16);
        }
        break;
      case HC_STATISTICS: std::snprintf(message, 256, "\"Input Blocks\" 0"); break;
      case HC_DEVICE:
        if (role->command_sem == SYSSEM_EVENT_COMMAND) {
          if (sort_cntl->event_command_data == -1)
            sort_cntl->event_command_data = pass;
          else
            pass = sort_cntl->event_command_data;
        }
        break;
      default:
        if (code > HC_USER_BASE && code <= HC_USER_BASE + SORT_USER_COMMANDS) {
          after = message;
          if (after.rfind("before ", 0) == 0) {
            char* text = nullptr;
            before_code = static_cast<int>(std::strtol(after.c_str() + 7, &text, 10));
            before_message = std::string("<") + (*text == ' ' ? text + 1 : text);
            after.clear();
          } else if (after.rfind("send ", 0) != 0 && after.rfind("later ", 0) != 0 && after.rfind("nowait ", 0) != 0 &&
                     after != "sync")
            std::snprintf(message, 256, "echo %.240s", after.c_str());
        }
        break;
    }
    if (code == before_code) {
      before_code = -1;
      send_command(before_message.data());
      std::printf("%s: reply %s (before %d)\n", role->program, before_message.c_str() + 1, code);
    }
    if (ignore.count(code) != 0) continue;
    if (code == delayed_code) usleep(static_cast<useconds_t>(delay_ms) * 1000);
    __atomic_store_n(&(sort_cntl->*role->word), answer, __ATOMIC_RELEASE);
    sema_post(key, role->answer_sem);
    if (code == HC_EXIT) break;
    char buffer[256];
    if (after.rfind("later ", 0) == 0) {
      char* text = nullptr;
      const long ms = std::strtol(after.c_str() + 6, &text, 10);
      usleep(static_cast<useconds_t>(ms > 0 && ms < 60000 ? ms : 0) * 1000);
      after = "send" + std::string(text);
    }
    if (after.rfind("send ", 0) == 0) {
      std::snprintf(buffer, sizeof buffer, "<%.250s", after.c_str() + 5);
      send_command(buffer);
      std::printf("%s: reply %s\n", role->program, buffer + 1);
    } else if (after.rfind("nowait ", 0) == 0) {
      std::snprintf(buffer, sizeof buffer, "<%.250s", after.c_str() + 7);
      send_command_nowait(buffer);
    } else if (after == "sync") {
      __atomic_store_n(&sort_cntl->event_buffer_sync, 1, __ATOMIC_RELEASE);
    }
  }
  __atomic_store_n(&(sort_cntl->*role->up), 0, __ATOMIC_RELEASE);
  remove_pidfile(role->program);
  if (localdata != nullptr) disconnect_localdata_segment();
  disconnect_control_table();
  return 0;
}
