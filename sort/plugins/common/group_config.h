// The group configuration of ".zqsort.cf" used by the EXOGAM and TIGRESS
// translators: lines "group <g> <v> <v> ...", where each value (decimal, or
// hexadecimal after its first two characters when the second is 'x', as
// in "0x1f") becomes the next item of group g.  A group's values may go on
// over the following lines until a comment line ("#" first), the next
// "group" line or the end of the file.  Tokens are separated by blanks,
// tabs and line ends.
//
// What differs between the formats (the range of values, items per group,
// the names in messages, short and empty lines) is given by a
// GroupConfigSyntax; the values land in the caller's tables through a
// GroupConfigTables.  Messages go to standard output.
#pragma once

#include <cstdio>

namespace group_config {

struct GroupConfigSyntax {
  // First word of the "<variant> init: ..." messages ("Exogam", "Tigress").
  const char* variant;
  // First words of the per-value messages: "INIT" or "Tigress init".
  const char* value_prefix;
  // The values' name in the out-of-range message ("ADC address").
  const char* value_name;
  // Values must be 0..value_max.
  int value_max;
  // Items a group may hold; one more refuses the configuration.
  int max_items;
  // Outside a group, lines of at most two characters (not counting the
  // line end) are passed over; else every such line must be a group line.
  bool skip_short_lines;
  // A continuation line without any token refuses the configuration;
  // else it adds nothing to the group.
  bool empty_continuation_fails;
};

// Where the values go.  group_begin at each group line, item for each value
// (item index from 0), group_end with the group's item count when the group
// ends (also when the reading then fails).
class GroupConfigTables {
 public:
  virtual ~GroupConfigTables() = default;
  virtual void group_begin(int group) = 0;
  virtual void item(int group, int item, int value) = 0;
  virtual void group_end(int group, int items) = 0;
};

// Group numbers are 0..255.
constexpr int kMaxGroup = 255;
// Lines longer than this (with their line end) are refused.
constexpr int kLineBytes = 256;

// Reads the file at `path`: 0, or -1 after a message (no file name, the file
// cannot be opened, an invalid line or value).  `trace` is the input trace
// level: above 1 each group and value is listed.
int read_group_config(const char* path, const GroupConfigSyntax& syntax, GroupConfigTables& tables, int trace);
// The same from an open file (left open).
int read_group_config(std::FILE* file, const GroupConfigSyntax& syntax, GroupConfigTables& tables, int trace);

}  // namespace group_config
