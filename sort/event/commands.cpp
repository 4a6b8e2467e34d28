// The command decoder of ZQsortEvent, used by the command loop and, while
// the user code runs, by get_block (check_commands); the user-variable
// commands on the localdata segment.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handler_host.h"
#include "zqevent.h"

namespace zqevent {

namespace {

int syskey() { return sort_cntl->zqsort_syssemkey; }

void reply(int value) { zqhost::answer(&sort_cntl->event_command, SYSSEM_EVENT_ANSWER, value); }

// The next blank-separated word of `p` into `out` (refused when longer than
// size - 1); returns what follows it, or null.
const char* word(const char* p, char* out, size_t size) {
  while (*p == ' ' || *p == '\t') ++p;
  size_t n = 0;
  while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t') ++n;
  if (n == 0 || n >= size) return nullptr;
  std::memcpy(out, p, n);
  out[n] = '\0';
  return p + n;
}

bool whole_int(const char* text, long lo, long hi, long* value) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  *value = v;
  return true;
}

// User commands 1 (read) and 2 (write) of a localdata variable: "name type
// offset" and, to write, the value.  1, or -1 refused.
int user_variable(bool write) {
  char* message = sort_cntl->event_command_message;
  message[SORT_PLUGIN_TEXT - 1] = '\0';
  const bool tell = sort_cntl->event_trace >= 2;
  char name[35], type_text[32], offset_text[32], value_text[64] = "";
  const char* p = word(message, name, sizeof name);
  if (p != nullptr) p = word(p, type_text, sizeof type_text);
  if (p != nullptr) p = word(p, offset_text, sizeof offset_text);
  if (p != nullptr && write) p = word(p, value_text, sizeof value_text);
  long type = 0, offset = 0;
  if (p == nullptr || !whole_int(type_text, 1, 3, &type) || !whole_int(offset_text, 0, 0x7fffffff, &offset))
    return -1;
  if (localdata == nullptr) {
    if (tell)
      std::printf("Event user var access: %s type=%ld offset=%ld value=%d ... Handler not loaded\n", name, type,
                  offset, 0);
    return -1;
  }
  // Type 1 is the 16-bit integer in the second half of the 32-bit word at
  // the offset; every access stays inside the segment.
  if (static_cast<size_t>(offset) + 4 > localdata_length) return -1;
  char* at = static_cast<char*>(localdata) + offset;
  const char* verb = write ? "write" : "read";
  if (type == 3) {
    float v = 0;
    if (write) {
      char* end = nullptr;
      errno = 0;
      v = std::strtof(value_text, &end);
      if (end == value_text || *end != '\0' || errno == ERANGE) return -1;
      std::memcpy(at, &v, sizeof v);
    } else {
      std::memcpy(&v, at, sizeof v);
      std::snprintf(message, SORT_PLUGIN_TEXT, "%f", static_cast<double>(v));
    }
    if (tell) std::printf("Event user var %s: %s type=%ld offset=%ld value=%f\n", verb, name, type, offset, v);
    return 1;
  }
  int v = 0;
  if (write) {
    long given = 0;
    if (!whole_int(value_text, type == 1 ? -32768 : INT32_MIN, type == 1 ? 65535 : INT32_MAX, &given)) return -1;
    v = static_cast<int>(given);
    if (type == 1) {
      int16_t h = static_cast<int16_t>(static_cast<uint16_t>(v));
      std::memcpy(at + 2, &h, sizeof h);
    } else {
      int32_t w = v;
      std::memcpy(at, &w, sizeof w);
    }
  } else {
    if (type == 1) {
      int16_t h;
      std::memcpy(&h, at + 2, sizeof h);
      v = h;
    } else {
      int32_t w;
      std::memcpy(&w, at, sizeof w);
      v = w;
    }
    std::snprintf(message, SORT_PLUGIN_TEXT, "%d", v);
  }
  if (tell) std::printf("Event user var %s: %s type=%ld offset=%ld value=%d\n", verb, name, type, offset, v);
  return 1;
}

}  // namespace

int decode_command(bool* start_user) {
  const int code = zqhost::load(&sort_cntl->event_command);
  const bool one_stream = sort_cntl->event_streams_inuse < 2;
  switch (code) {
    case HC_STATUS:
      zqhost::store(&sort_cntl->event_command_data, stream_state());
      reply(1);
      return 1;
    case HC_GO:
      set_stream_state(HS_GOING);
      reply(1);
      if (one_stream && user_code_loaded() && __atomic_load_n(&event_exec_loaded, __ATOMIC_ACQUIRE) == 0)
        *start_user = true;
      return 1;
    case HC_STOP:
      set_stream_state(HS_STOPPED);
      reply(1);
      return 1;
    case HC_INITIALISE: {
      int r = event_init_ptr != nullptr ? event_init_ptr() : 0;
      if (r != 0) {
        sort_message("Event handler: Setup failure\n", 0);
        // A failure code of 1 would read as success.
        if (r == 1) r = -1;
      }
      reply(r == 0 ? 1 : r);
      return 1;
    }
    case HC_DEVICE: {  // the pass-through word
      const int data = zqhost::load(&sort_cntl->event_command_data);
      if (data < 0)
        zqhost::store(&sort_cntl->event_command_data, pass_through);
      else
        pass_through = data;
      reply(1);
      return 1;
    }
    case HC_FLUSH:
      set_stream_state(HS_FLUSHING);
      sort_flush();
      reply(1);
      return 1;
    case HC_EXIT: {
      const bool was_going = stream_state() == HS_GOING;
      reply(was_going ? -1 : 1);
      set_stream_state(HS_EXITING);
      if (was_going) zq_long_wait(1000);
      std::fflush(stderr);
      zqhost::store(&sort_cntl->event_static_handler_loaded, 0);
      return 1;
    }
    case HC_LOAD: {
      if (one_stream && __atomic_load_n(&event_exec_loaded, __ATOMIC_ACQUIRE) != 0) {
        // Taken again by the command loop once the running user code has
        // returned from get_block.
        sema_post(syskey(), SYSSEM_EVENT_COMMAND);
        return 0;
      }
      if (stream_state() == HS_GOING) {
        std::printf("Event Load command returned %d state %d\n", -1, HS_GOING);
        reply(-1);
        return 1;
      }
      const int r = load_user_code();
      reply(r);
      if (one_stream && r == 1) *start_user = true;
      return 1;
    }
    case HC_PAUSE:
      if (stream_state() != HS_GOING) {
        reply(-1);
        return 1;
      }
      set_stream_state(HS_PAUSED);
      reply(1);
      return 1;
    case HC_RESUME:
      std::printf("Event resume: state %d\n", stream_state());
      if (stream_state() != HS_PAUSED) {
        reply(-1);
        return 1;
      }
      set_stream_state(HS_GOING);
      reply(1);
      return 1;
    default: {
      // User commands; codes below 14 that reach here have no meaning.
      const int n = code - HC_USER_BASE;
      reply(n == 1 || n == 2 ? user_variable(n == 2) : -1);
      return 1;
    }
  }
}

}  // namespace zqevent

extern "C" int check_commands(void) {
  const int key = sort_cntl->zqsort_syssemkey;
  if (sema_val(key, SYSSEM_EVENT_COMMAND) <= 0) return 1;
  if (sema_trywait(key, 0, SYSSEM_EVENT_COMMAND) != 0) return 1;
  bool start_user = false;  // the user code runs already
  return zqevent::decode_command(&start_user);
}
