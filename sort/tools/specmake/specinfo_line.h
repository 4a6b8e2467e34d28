// One line of a sort's spectrum list "specinfo": name type precision space
// disc-update base0 range0 base1 range1 base2 range2.
#pragma once

#include <string>

namespace specmake {

constexpr size_t kMaxNameChars = 34;

struct SpecinfoLine {
  std::string name;
  int type = 0, precision = 0, space = 0, disc = 0;
  int bases[3] = {}, ranges[3] = {};
  // 1 when range1 is 0; else 3 when range2 is not 0, else 2.
  int dimensions() const { return ranges[1] == 0 ? 1 : ranges[2] != 0 ? 3 : 2; }
};

enum class LineKind {
  Good,         // eleven fields, the name within kMaxNameChars
  Blank,        // nothing but blank space
  OldFormat,    // an 8-character name and eleven integers: the old list
  NameTooLong,  // eleven fields, the name longer than kMaxNameChars
  Bad           // anything else
};

LineKind parse_specinfo_line(const char* line, SpecinfoLine* out);

// The libqx type a precision is created with (0 -> 0, 1 -> 1, 2 -> 3,
// 4 -> 5, anything else -> 3) and the bytes per channel of a libqx type
// (0 -> 0, 1 -> 1, 2 and 3 -> 2, 4-6 -> 4; -1 above 6).
int qx_type_of_precision(int precision);
int bytes_of_qx_type(int type);

}  // namespace specmake
