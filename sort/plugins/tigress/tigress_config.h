// The group configuration of the TIGRESS translator (".zqsort.cf"): lines
// "group <n> <channel> ..." whose channels may continue on the lines that
// follow, until a comment line, the next "group" line or the end of the
// file.  A channel token "0x.." is hexadecimal, any other decimal.
#pragma once

namespace tigress_config {

inline constexpr int kGroups = 256;
inline constexpr int kItems = 32;
inline constexpr int kNoChannel = -1;

struct Groups {
  bool group_defined[kGroups];
  int item_defined[kGroups][kItems];  // kNoChannel where none is given
  int group_len[kGroups];
  void clear();
};

// Reads `cf_file` into `g` (cleared first): true, or false after printing
// why ("<variant> init: ..." lines).  Channels must be 0 .. max_channel.
bool cf_file_init(const char* variant, const char* cf_file, int max_channel, int trace, Groups& g);

}  // namespace tigress_config
