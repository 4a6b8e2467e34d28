/*
 * Sorts one line of a spectrum list into a kind, filling the caller's record only for a good line,
 * and maps precisions to libqx types and those types to bytes per channel.
 */
#include "specinfo_line.h"

#include <cstdio>
#include <cstring>

namespace specmake {

LineKind parse_specinfo_line(const char* line, SpecinfoLine* out) {
  if (line[strspn(line, " \t\r\n\f\v")] == '\0') return LineKind::Blank;
  // The name is read whole (the line is at most as long as the buffer), so
  // that an over-long one is refused rather than cut.
  char name[1024];
  int v[10];
  int end = -1;
  const size_t length = strlen(line);
  // The count of 11 leaves out %n, which stores where scanning stopped. That place must be the
  // terminator, so a twelfth field or trailing text fails this test.
  if (length < sizeof name &&
      sscanf(line, "%1023s %d %d %d %d %d %d %d %d %d %d %n", name, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
             &v[7], &v[8], &v[9], &end) == 11 &&
      end >= 0 && line[end] == '\0') {
    if (strlen(name) > kMaxNameChars) return LineKind::NameTooLong;
    out->name = name;
    out->type = v[0];
    out->precision = v[1];
    out->space = v[2];
    out->disc = v[3];
    for (int d = 0; d < 3; ++d) {
      out->bases[d] = v[4 + 2 * d];
      out->ranges[d] = v[5 + 2 * d];
    }
    return LineKind::Good;
  }
  char old[9] = {};
  int w[11];
  // %8c takes exactly eight characters, blanks included, so a name with spaces inside still
  // matches; text after the eleventh integer is ignored.
  if (sscanf(line, " %8c%d%d%d%d%d%d%d%d%d%d%d", old, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7], &w[8],
             &w[9], &w[10]) == 12)
    return LineKind::OldFormat;
  return LineKind::Bad;
}

int qx_type_of_precision(int precision) {
  switch (precision) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 4:
      return 5;
    default:
      return 3;
  }
}

int bytes_of_qx_type(int type) {
  switch (type) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
    case 3:
      return 2;
    case 4:
    case 5:
    case 6:
      return 4;
    default:
      return -1;
  }
}

}  // namespace specmake
