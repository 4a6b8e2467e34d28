// The channel map: channel names (crate and channel, such as VXI2.c5) and
// their 12-bit labels.  A built-in map names entries 0..2047 "VXI<crate>.c<n>"
// with label crate x 32 + n; a "VXIconfig" file may replace it.  The table and
// its functions are exported to the hook libraries of the cluster stage.
#pragma once

#include "setupcommon.h"

inline constexpr int VXI_ENTRIES = 4096;
inline constexpr int VXI_BUILTIN_ENTRIES = 2048;

extern "C" {

struct vxiconfig {
  char name[32];
  int label;
};

extern struct vxiconfig VXIconfig[VXI_ENTRIES];
extern int fileread;       // non-zero once the table has been filled
extern char VXIfile[256];  // name of the channel-map file

// Fills the built-in map; 0.
int fillconfigarray(void);
int read_vxiconfig(void);
// Reads a channel-map file: lines "name i1 i2 i3 label i5 i6" ("#" lines
// and empty lines skipped), the n-th such line giving entry n.  0 when the
// whole file was read, -1 when it cannot be opened or a line has fewer than
// seven fields (the entries read so far stay).  Lines whose name is longer
// than 31 characters or whose label is not 0..4095, and lines beyond the
// 4096 entries of the table, are skipped with a message.
int read_vxiconfigfile(const char* path);
// The label of a channel name, or -1 when the table has no such name; fills
// the built-in map first when the table has not been filled.
int VXIlabel(const char* name);

}  // extern "C"
