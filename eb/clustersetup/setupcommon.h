// What the readers of the cluster set-up, channel-map and gains files share:
// the diagnostics gate of the program that reads them, and a scanner that
// takes words and numbers from a line the way the files' formats give them
// (blank-separated, numbers read as by %d and %f), never past a field.
#pragma once

#include <cstddef>

namespace clustersetup {

// The reading program's task name and the words its diagnostics follow
// (a line of level n prints when trace is above n and `bit` of debug is
// set).  Without words no diagnostic line is printed.
struct Diagnostics {
  const char* task = "Cluster";
  const volatile int* trace = nullptr;
  const volatile int* debug = nullptr;
  int bit = 0x2;
};
extern Diagnostics diagnostics;

// trace above `level` with the debug bit set.
bool diag_on(int level);
// trace not 0 (lines printed at any trace level).
bool trace_set();
// trace not 0 with debug `bits` set.
bool trace_with(int bits);

class Scanner {
 public:
  explicit Scanner(const char* text) : p_(text) {}
  // The next word (up to a blank, tab, carriage return or newline) into
  // `out` (at most size - 1 characters); false when none is left.  A longer
  // word is skipped whole and reported through `too_long`.
  bool word(char* out, size_t size, bool* too_long = nullptr);
  // A decimal number as %d reads it: blanks, an optional sign, digits (the
  // value held at the bounds of an int); false, and nothing taken, when no
  // digit follows.
  bool number(int* value);
  // A number as %f reads it; false, and nothing taken, when none follows.
  bool real(float* value);
  // True when only blanks are left.
  bool at_end();
  const char* rest() const { return p_; }

 private:
  void skip_blanks();
  const char* p_;
};

// True when `c` separates words.
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace clustersetup
