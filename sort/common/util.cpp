// Byte swapping, the wildcard test, sleeps, the hexadecimal dump, the state
// names and the divisor of the long waits.
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zqcommon.h"

extern "C" {

int trace = 0;

// Indexed directly by state number, so the order of the texts has to follow the numbering of the
// states.
const char* const handler_states[N_HANDLER_STATES] = {"Uninitialised", "Stopped", "Opening", "Opened",
                                                      "Paused",        "Going",   "Flushing", "Exiting"};
const char* const buffer_states[N_STATES] = {"FREE", "FILLING", "FULL", "CLEARING", "OLD", "INVALID"};

const char* handler_state_name(int state) {
  return state >= 0 && state < N_HANDLER_STATES ? handler_states[state] : "Unknown";
}

// Reverses each element in place, byte by byte, so alignment does not matter: with size 4, 01 02
// 03 04 becomes 04 03 02 01. Any size other than 2, 4 or 8 leaves the data untouched.
void byteswap(void* data, int count, int size) {
  if ((size != 2 && size != 4 && size != 8) || count <= 0 || data == nullptr) return;
  auto* p = static_cast<unsigned char*>(data);
  for (int i = 0; i < count; ++i, p += size) {
    for (int a = 0, b = size - 1; a < b; ++a, --b) {
      unsigned char t = p[a];
      p[a] = p[b];
      p[b] = t;
    }
  }
}

int is_wildcard(const char* name) {
  return name != nullptr && (std::strchr(name, '*') != nullptr || std::strchr(name, '?') != nullptr);
}

int wait_msecs(unsigned int ms) {
  if (ms == 0) {
    sched_yield();
    return 0;
  }
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep puts the unslept time back into t, so a sleep cut short by a signal goes on with the
  // remainder.
  while (nanosleep(&t, &t) != 0) {
  }
  return 0;
}

int wait_abit(unsigned int microseconds, unsigned int seconds) {
  timespec t{static_cast<time_t>(seconds + microseconds / 1000000u),
             static_cast<long>(microseconds % 1000000u) * 1000L};
  while (nanosleep(&t, &t) != 0) {
  }
  return 0;
}

// Prints whole 32-byte lines: a count of 40 reads and prints 64 bytes, which must all be readable.
// Returns the address after the last printed line, where a further dump can continue.
void* print_lines(const void* address, int count) {
  const auto* p = static_cast<const unsigned char*>(address);
  if (count <= 0 || p == nullptr) return const_cast<unsigned char*>(p);
  for (int done = 0; done < count; done += 32, p += 32) {
    std::printf("   %p:", static_cast<const void*>(p));
    for (int g = 0; g < 8; ++g)
      std::printf(" %02x%02x%02x%02x", p[4 * g], p[4 * g + 1], p[4 * g + 2], p[4 * g + 3]);
    std::printf("\n");
  }
  return const_cast<unsigned char*>(p);
}

void sort_time_text(char out[26]) {
  time_t now = time(nullptr);
  char text[32] = "";
  if (ctime_r(&now, text) == nullptr) text[0] = '\0';
  // ctime_r gives 24 characters and a newline; the terminator replaces that newline.
  text[24] = '\0';
  std::memcpy(out, text, 25);
}

int zq_wait_divisor(void) {
  static const int divisor = [] {
    const char* v = std::getenv("ZQSORT_WAIT_DIVISOR");
    long d = v != nullptr ? std::strtol(v, nullptr, 10) : 1;
    // Text that is no number parses as 0 and so, like any value out of range, falls back to 1.
    return d >= 1 && d <= 1000000 ? static_cast<int>(d) : 1;
  }();
  return divisor;
}

void zq_long_wait(int ms) {
  if (ms <= 0) return;
  long us = static_cast<long>(ms) * 1000 / zq_wait_divisor();
  // 5 ms with divisor 10000 comes to 0 us and is raised to 1 us.
  timespec t{static_cast<time_t>(us / 1000000), (us < 1 ? 1 : us % 1000000) * 1000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

int zq_long_count(int count) {
  int n = count / zq_wait_divisor();
  return n < 1 ? 1 : n;
}

}  // extern "C"
