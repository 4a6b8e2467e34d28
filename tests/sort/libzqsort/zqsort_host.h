// A stand-in for the event process in tests of libzqsort: the globals and
// functions the library binds by name (the event block, the unpacking
// areas, the statistics, event_close_down), defined in the test program,
// which exports them.  The sort's common library gives sort_cntl, trace,
// sort_message and print_lines.
#pragma once

#include <stdexcept>

#include "libzqsort.h"
#include "sort_user.h"
#include "zqcommon.h"

namespace zqsorttest {

// What event_close_down throws: the library asked the process to end.
struct CloseDown : std::runtime_error {
  CloseDown() : std::runtime_error("event_close_down") {}
};

// Calls of rewind_files.
extern int rewinds;

// Allocates and clears the unpacking tables and the statistics (as the
// event process does at each load); `stats` points at `record`.
void reset_areas(statistics_record* record);

}  // namespace zqsorttest
