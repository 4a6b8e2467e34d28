/*
 * Gates diagnostic lines and takes fields from a text line. The gates read the words that
 * diagnostics points to afresh on each call, a null pointer counting as 0, so without them nothing
 * prints. A Scanner holds one position in the caller's string, which must outlive it; each read
 * skips blanks first and then moves past what it took.
 */
#include "setupcommon.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace clustersetup {

Diagnostics diagnostics;

namespace {
int load(const volatile int* w) { return w != nullptr ? __atomic_load_n(w, __ATOMIC_RELAXED) : 0; }
}  // namespace

bool diag_on(int level) { return load(diagnostics.trace) > level && (load(diagnostics.debug) & diagnostics.bit) != 0; }

bool trace_set() { return load(diagnostics.trace) != 0; }

bool trace_with(int bits) { return load(diagnostics.trace) != 0 && (load(diagnostics.debug) & bits) != 0; }

void Scanner::skip_blanks() {
  while (*p_ != '\0' && is_blank(*p_)) ++p_;
}

bool Scanner::word(char* out, size_t size, bool* too_long) {
  skip_blanks();
  if (too_long != nullptr) *too_long = false;
  if (*p_ == '\0') return false;
  const char* start = p_;
  while (*p_ != '\0' && !is_blank(*p_)) ++p_;
  const size_t n = static_cast<size_t>(p_ - start);
  if (size == 0) return true;
  // The word is already passed, so the next read starts after it; with size 32, 31 characters fit
  // and 32 do not.
  if (n >= size) {
    if (too_long != nullptr) *too_long = true;
    out[0] = '\0';
    return true;
  }
  std::memcpy(out, start, n);
  out[n] = '\0';
  return true;
}

bool Scanner::number(int* value) {
  skip_blanks();
  const char* q = p_;
  if (*q == '+' || *q == '-') ++q;
  if (*q < '0' || *q > '9') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(p_, &end, 10);
  // Where long is wider than int the value needs its own test: 3000000000 becomes 2147483647.
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) v = v < 0 ? INT_MIN : INT_MAX;
  *value = static_cast<int>(v);
  p_ = end;
  return true;
}

bool Scanner::real(float* value) {
  skip_blanks();
  if (*p_ == '\0') return false;
  char* end = nullptr;
  float v = std::strtof(p_, &end);
  if (end == p_) return false;
  *value = v;
  p_ = end;
  return true;
}

bool Scanner::at_end() {
  skip_blanks();
  return *p_ == '\0';
}

}  // namespace clustersetup
