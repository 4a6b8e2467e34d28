// User commands 1 and 2 of the event process: a variable of the localdata
// segment read or written, within the segment.
#include "uservar.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zqevent {

namespace {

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

}  // namespace

int user_variable(char* message, size_t message_size, bool write, void* segment, size_t length, bool tell) {
  if (message == nullptr || message_size == 0) return -1;
  message[message_size - 1] = '\0';
  char name[35], type_text[32], offset_text[32], value_text[64] = "";
  const char* p = word(message, name, sizeof name);
  if (p != nullptr) p = word(p, type_text, sizeof type_text);
  if (p != nullptr) p = word(p, offset_text, sizeof offset_text);
  if (p != nullptr && write) p = word(p, value_text, sizeof value_text);
  long type = 0, offset = 0;
  if (p == nullptr || !whole_int(type_text, 1, 3, &type) || !whole_int(offset_text, 0, 0x7fffffff, &offset))
    return -1;
  if (segment == nullptr) {
    if (tell)
      std::printf("Event user var access: %s type=%ld offset=%ld value=%d ... Handler not loaded\n", name, type,
                  offset, 0);
    return -1;
  }
  // Type 1 is the 16-bit integer in the second half of the 32-bit word at
  // the offset; every access stays inside the segment.
  if (length < 4 || static_cast<size_t>(offset) > length - 4) return -1;
  char* at = static_cast<char*>(segment) + offset;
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
      std::snprintf(message, message_size, "%f", static_cast<double>(v));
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
    std::snprintf(message, message_size, "%d", v);
  }
  if (tell) std::printf("Event user var %s: %s type=%ld offset=%ld value=%d\n", verb, name, type, offset, v);
  return 1;
}


}  // namespace zqevent
