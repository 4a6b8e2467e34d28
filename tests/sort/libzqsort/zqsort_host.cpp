/*
 * Defines the globals and functions that libzqsort binds by name, so that a test program can act
 * as its event process. The tables and the statistics pointer start out null, so reset_areas has
 * to run before tarquen_unpack, and the test then sets eventstart, eventptr and eventend to its
 * own block.
 */
#include "zqsort_host.h"

#include <cstdlib>
#include <cstring>

extern "C" {

void** simples = nullptr;
void** simples_addr = nullptr;
void** groups = nullptr;
void** groups_addr = nullptr;
int simples_found[16384];
int groups_found[8192];
int64_t TSInEvent[65536];
ts_block_header* eventbuf = nullptr;
int32_t* eventstart = nullptr;
int32_t* eventptr = nullptr;
int32_t* eventend = nullptr;
statistics_record* stats = nullptr;

int event_close_down(void) { throw zqsorttest::CloseDown(); }

int (*perform_autogain_ptr)(void) = nullptr;
int nthgainblock = 0, all_gains_found = 0, nbadspectra = 0;
int64_t* events_input = nullptr;
int current_stream = 1;
void rewind_files(void) { ++zqsorttest::rewinds; }
int* discspecbase_ptr = nullptr;
int* discspecblocks_ptr = nullptr;
char** specnames_ptr = nullptr;
int maxmemspace = 24 * 1024 * 1024;
sort_flush_hook exec_fptr[65];
// Scans the first 16 entries for a free one or for the same function, so adding a hook twice keeps
// one entry; returns -1 once 16 others are set.
int flush_hook_add(sort_flush_hook function) {
  int i = 0;
  while (i < 16 && exec_fptr[i] != nullptr && exec_fptr[i] != function) ++i;
  if (i == 16) return -1;
  exec_fptr[i] = function;
  return 1;
}

}  // extern "C"

namespace zqsorttest {

int rewinds = 0;

void reset_areas(statistics_record* record) {
  for (void*** t : {&simples, &simples_addr}) {
    // Allocated on the first call only; later calls clear the same memory, so the table addresses
    // stay valid.
    if (*t == nullptr) *t = static_cast<void**>(std::calloc(SORT_SIMPLES_ENTRIES, sizeof(void*)));
    std::memset(*t, 0, SORT_SIMPLES_ENTRIES * sizeof(void*));
  }
  for (void*** t : {&groups, &groups_addr}) {
    if (*t == nullptr) *t = static_cast<void**>(std::calloc(SORT_GROUPS_ENTRIES, sizeof(void*)));
    std::memset(*t, 0, SORT_GROUPS_ENTRIES * sizeof(void*));
  }
  std::memset(simples_found, 0, sizeof simples_found);
  std::memset(groups_found, 0, sizeof groups_found);
  std::memset(TSInEvent, 0, sizeof TSInEvent);
  std::memset(record, 0, sizeof *record);
  stats = record;
  tarquen_unpack_init();
}

}  // namespace zqsorttest
