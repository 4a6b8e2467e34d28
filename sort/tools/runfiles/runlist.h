// The text description of a sort's run file, as ZQrunfiles reads it: a first
// line "AUTOGAIN <flag> INIT <flag>" (a flag "T" is set, any other word is
// clear), then one run a line, "volume file [start [end]]".  Lines hold at
// most 199 characters; words are separated by blanks and tabs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sort_runfile.h"

namespace runfiles {

inline constexpr size_t kMaxLine = 199;

struct RunList {
  headerrec1 flags{};
  std::vector<datarec> records;
};

// Reads the whole description.  Lines with fewer than two words after the
// first line are skipped, words after the fourth are ignored; a start block
// not given is 0, an end block not given or given as 0 is 0x7fffffff.  With
// `trace` 1 or more each record is listed on `trace_out`.  False with the
// message to print (a complete line) for a first line that is not the
// autogain line, a line longer than 199 characters or holding a zero byte, a
// block that is not a decimal number from 0 to 2147483647, and a volume or file name too
// long for its field.
bool read_run_list(std::string_view text, RunList* list, std::string* error, int trace = 0,
                   FILE* trace_out = nullptr);

}  // namespace runfiles
