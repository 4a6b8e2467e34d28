// What the parts of libzqsort share: the event process's exports the
// library binds by name, and the library's own paths and trace test.
#pragma once

#include <cstdint>

#include "libzqsort.h"
#include "sort_user.h"
#include "zqcommon.h"

extern "C" {
// The maps path and the directories behind it (set by qx_init).
extern char spec_path[256];
extern char map_path[256];
extern char map_path1[256];
extern char map_path2[256];
}

namespace zqsort {

// The process's trace level is at least `level`.
inline bool traced(int level) { return __atomic_load_n(&trace, __ATOMIC_RELAXED) >= level; }

// The sort counters the unpacker keeps: the process's `stats`, else the
// table's record, else a scratch record (nothing loaded).
statistics_record* counters();

// Sets the routine that putmsg names.
void set_routine(const char* name);

}  // namespace zqsort
