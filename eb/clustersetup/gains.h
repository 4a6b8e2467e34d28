// The gains file "gains": a quadratic gain correction per label, read into
// the control block's gain tables (found beside the event-search set-up
// file first, then in the configuration directory).
#pragma once

#include <cstdio>

#include "setupcommon.h"

namespace clustersetup {

inline constexpr int GAIN_LABELS = 4097;  // labels 0..4096

// Tables of GAIN_LABELS entries each.
struct GainTables {
  int* enable;
  float* a;  // g0
  float* b;  // g1
  float* c;  // g2
};

// Every entry to enable 0, g0 0, g1 1, g2 0 (no correction).
void reset_gains(const GainTables& t);
// Reads "gains" into the tables: lines "label g0 g1 g2"; empty and "#"
// lines skipped.  A missing file leaves the tables as they are; a line with
// fewer than four fields ends the reading (the lines before it stay); a
// label outside 0..4096 skips its line with a message.  Always 0.
int read_gains(const GainTables& t);

}  // namespace clustersetup

extern "C" {
extern FILE* filefp;  // the open gains file, or null
extern int fileline;  // lines read from it

// Finds `name` with locate_configfile and opens it: 0, or -1 with the
// system's error text after "Gains File Stat" (not found) or "Gains File
// Open".
int gainsfile_open(const char* name);
void gainsfile_close(void);
// The next line that is neither empty nor a comment, its line end removed,
// into a buffer of 128 bytes: 1, or 0 at the end of the file.
int read_line(char* buffer);
// read_gains into the control block's tables.
int gainsfile_read(void);
}
