// Position actions of the event search: the record of a node whose set-up
// names a position set gets a position (xpos, ypos) by its detector family
// (the cluster type name), and a position match compares the positions of
// two records.  Three families compute positions from position-map files
// read at initialisation ("posmaps/<family>" through the configuration
// lookup); the others only reserve their names.  Strip numbers outside a
// family's tables end the search path instead of being read past them.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ebcommon.h"
#include "eshost.h"
#include "action_record.h"
#include "recordslots.h"

namespace {

// ---- the map-file reader ------------------------------------------------------------

FILE* mapfile = nullptr;

// The next line of the open map file that is not blank or a comment.
bool map_line(char* line, size_t size) {
  if (mapfile == nullptr) return false;
  while (std::fgets(line, static_cast<int>(size), mapfile) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '#') continue;
    return true;
  }
  return false;
}

// The words of a line (at most 8 kept, the count of all in *n).
struct LineWords {
  char w[8][80] = {};
  int n = 0;
  LineWords() = default;
  explicit LineWords(const char* s) {
    for (;;) {
      while (*s == ' ' || *s == '\t') ++s;
      if (*s == '\0') break;
      size_t k = 0;
      while (s[k] != '\0' && s[k] != ' ' && s[k] != '\t') ++k;
      if (n < 8) {
        const size_t c = k < sizeof w[0] ? k : sizeof w[0] - 1;
        std::memcpy(w[n], s, c);
        w[n][c] = '\0';
      }
      ++n;
      s += k;
    }
  }
};

bool whole_int(const char* s, long* v) {
  if (*s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtol(s, &end, 10);
  return *end == '\0' && errno == 0;
}

// A finite number: "nan" and "inf" are no coefficients.
bool whole_float(const char* s, float* v) {
  if (*s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtof(s, &end);
  return *end == '\0' && errno == 0 && std::isfinite(*v);
}

bool axis_is(const char* word, char axis) { return word[0] == axis && word[1] == '\0'; }

int read_error() {
  std::printf("actionsetup_xyinitmap_parameters: read error\n");
  return -1;
}

// The "parameter <axis> <word>" line of a block; the third word in *third.
bool parameter_line(char axis, LineWords* out) {
  char line[80];
  if (!map_line(line, sizeof line)) return false;
  *out = LineWords(line);
  return out->n == 3 && std::strcmp(out->w[0], "parameter") == 0 && axis_is(out->w[1], axis);
}

}  // namespace

extern "C" {

int actionsetup_xyinitmap_close(void) {
  if (mapfile == nullptr) return 0;
  const int r = std::fclose(mapfile);
  mapfile = nullptr;
  return r;
}

int actionsetup_xyinitmap_open(const char* name, int mode) {
  actionsetup_xyinitmap_close();
  const char* path = eb::locate_configfile(name);
  if (path == nullptr) {
    errno = ENOENT;
    std::perror("Position Mapping File Stat");
    return -1;
  }
  mapfile = std::fopen(path, "re");
  if (mapfile == nullptr) {
    std::perror("Position Mapping File Open");
    return -1;
  }
  char line[80];
  if (!map_line(line, sizeof line)) return -1;
  const LineWords w(line);
  long read = 0;
  if (w.n < 2 || std::strcmp(w.w[0], "mode") != 0 || !whole_int(w.w[1], &read)) return -1;
  if (read != mode) {
    std::printf("actionsetup_xyinitmap_open: %s mode %d read %ld\n", path, mode, read);
    return -1;
  }
  return 0;
}

int actionsetup_xyinitmap_parameters(float* buffer, int n, char axis) {
  LineWords p;
  if (!parameter_line(axis, &p)) return read_error();
  long count = 0;
  if (!whole_int(p.w[2], &count) || count != n || n < 1 || n > 6) {
    std::printf("actionsetup_xyinitmap_parameters: nparams %ld/%d\n", count, n);
    return -1;
  }
  char line[80];
  if (!map_line(line, sizeof line)) return read_error();
  const LineWords v(line);
  if (v.n != n) return read_error();
  float values[6];
  for (int i = 0; i < n; ++i)
    if (!whole_float(v.w[i], &values[i])) return read_error();
  std::memcpy(buffer, values, sizeof(float) * static_cast<size_t>(n));
  return 0;
}

int actionsetup_xyinitmap_group(int* table, int size, char axis) {
  LineWords p;
  if (!parameter_line(axis, &p)) return read_error();
  char line[80];
  if (!map_line(line, sizeof line)) return read_error();
  const LineWords g(line);
  long count = 0, origin = 0;
  if (g.n != 4 || std::strcmp(g.w[0], "group") != 0 || !whole_int(g.w[2], &count) ||
      std::strncmp(g.w[3], "origin=", 7) != 0 || !whole_int(g.w[3] + 7, &origin))
    return read_error();
  for (long k = 0; k < count; ++k) {
    if (!map_line(line, sizeof line)) return read_error();
    const LineWords e(line);
    long index = 0, value = 0;
    if (e.n != 2 || !whole_int(e.w[0], &index) || !whole_int(e.w[1], &value)) return read_error();
    if (index >= 0 && index < size) table[index] = static_cast<int>(value + origin);
  }
  return 0;
}

}  // extern "C"

namespace {

// ---- the families ---------------------------------------------------------------------

struct MwpcMap {
  float xa, xb, xc, ya, yb, yc;
};
struct SistripMap {
  int xl[60], yl[40], xr[60], yr[40];
};
struct PlanarMap {
  int x[24], y[12];
};
MwpcMap mwpc{};
SistripMap sistrip{};
PlanarMap planar{};

// The 16-bit data of the parameter at the group's first entry plus
// `offset`; false when the group is empty or the entry lies past it.
bool first_entry_data(const ClusterOutput* r, int group, int offset, int* v) {
  int first = 0;
  const int last = es::group_slots(r, group, &first);
  if (last < 0 || offset < 0 || first + offset > last) return false;
  *v = vkn::word_data(r->data[first + offset].param);
  return true;
}

// The instance number of group g's first entry, when it indexes a table of
// `size` entries.
bool first_instance(const ClusterOutput* r, int g, int size, int* i) {
  const int s = r->group[g].startoffset;
  if (s < 0 || s >= CLUSTER_MAX_SLOTS) return false;
  *i = r->data[s].instance;
  return *i >= 0 && *i < size;
}

// The float converted to an int when an int holds it.
bool to_int(float f, int* v) {
  // 2^31 is exact in a float; every float below it and at or above -2^31
  // converts.
  if (!(f >= -2147483648.0f && f < 2147483648.0f)) return false;
  *v = static_cast<int>(f);
  return true;
}

// (c d + b) d, truncated, plus a, truncated; false when a step leaves the
// range of an int.
bool quadratic(float a, float b, float c, int d, int* v) {
  const float inner = (c * static_cast<float>(d) + b) * static_cast<float>(d);
  int truncated = 0;
  return to_int(inner, &truncated) && to_int(static_cast<float>(truncated) + a, v);
}

int window_match(const ActionRecord* a, const ClusterOutput* x, const ClusterOutput* y) {
  if (a == nullptr || x == nullptr || y == nullptr) return 0;
  const int dx = static_cast<int32_t>(y->xpos - x->xpos);
  const int dy = static_cast<int32_t>(y->ypos - x->ypos);
  if (std::abs(dx) > a->p0 || std::abs(dy) > a->p1) return 0;
  return 1;
}

}  // namespace

extern "C" {

int ESaction_mwpc_XYinit(ActionRecord*) {
  mwpc = MwpcMap{};
  int r = actionsetup_xyinitmap_open("posmaps/mwpc", 2);
  float x[3], y[3];
  if (r == 0) r = actionsetup_xyinitmap_parameters(x, 3, 'X');
  if (r == 0) r = actionsetup_xyinitmap_parameters(y, 3, 'Y');
  if (r != 0) return r;
  mwpc = MwpcMap{x[0], x[1], x[2], y[0], y[1], y[2]};
  return actionsetup_xyinitmap_close();
}

int ESaction_mwpc_XYset(ActionRecord* a, ClusterOutput* r) {
  if (a == nullptr || r == nullptr) return 1;
  // A position that no 32-bit word holds is none: the path ends.
  int x1, x2, y1, y2, x, y;
  if (!first_entry_data(r, a->p1, a->p9, &x1) || !first_entry_data(r, a->p2, a->p10, &x2)) return 0;
  if (!quadratic(mwpc.xa, mwpc.xb, mwpc.xc, x1 - x2, &x)) return 0;
  r->xpos = static_cast<uint32_t>(x);
  if (!first_entry_data(r, a->p3, a->p11, &y1) || !first_entry_data(r, a->p4, a->p12, &y2)) return 0;
  if (!quadratic(mwpc.ya, mwpc.yb, mwpc.yc, y1 - y2, &y)) return 0;
  r->ypos = static_cast<uint32_t>(y);
  return 1;
}

int ESaction_mwpc_XYmatch(ActionRecord* a, ClusterOutput* x, ClusterOutput* y) { return window_match(a, x, y); }

int ESaction_mwpc_XYtidy(ActionRecord*) {
  mwpc = MwpcMap{};
  return 0;
}

int ESaction_sistrip_XYinit(ActionRecord*) {
  sistrip = SistripMap{};
  int r = actionsetup_xyinitmap_open("posmaps/sistrip", 1);
  if (r == 0) r = actionsetup_xyinitmap_group(sistrip.xl, 60, 'X');
  if (r == 0) r = actionsetup_xyinitmap_group(sistrip.yl, 40, 'Y');
  if (r == 0) r = actionsetup_xyinitmap_group(sistrip.xr, 60, 'X');
  if (r == 0) r = actionsetup_xyinitmap_group(sistrip.yr, 40, 'Y');
  if (r != 0) return r;
  return actionsetup_xyinitmap_close();
}

int ESaction_sistrip_XYset(ActionRecord*, ClusterOutput* r) {
  if (r == nullptr) return 1;
  int i = 0, j = 0;
  if (r->group[0].ninstances > 0 && r->group[1].ninstances > 0 && r->group[0].startoffset >= 0) {
    if (!first_instance(r, 0, 60, &i)) return 0;
    r->xpos = static_cast<uint32_t>(sistrip.xl[i]);
    if (r->group[1].startoffset >= 0) {
      if (!first_instance(r, 1, 40, &j)) return 0;
      r->ypos = static_cast<uint32_t>(sistrip.yl[j]);
      return 1;
    }
  }
  if (r->group[2].ninstances <= 0 || r->group[3].ninstances <= 0) return 0;
  if (!first_instance(r, 2, 60, &i) || !first_instance(r, 3, 40, &j)) return 0;
  r->xpos = static_cast<uint32_t>(sistrip.xr[i]);
  r->ypos = static_cast<uint32_t>(sistrip.yr[j]);
  return 1;
}

int ESaction_sistrip_XYmatch(ActionRecord* a, ClusterOutput* x, ClusterOutput* y) { return window_match(a, x, y); }

int ESaction_sistrip_XYtidy(ActionRecord*) {
  sistrip = SistripMap{};
  return 0;
}

int ESaction_planar_XYinit(ActionRecord*) {
  planar = PlanarMap{};
  int r = actionsetup_xyinitmap_open("posmaps/planar", 1);
  if (r == 0) r = actionsetup_xyinitmap_group(planar.x, 24, 'X');
  if (r == 0) r = actionsetup_xyinitmap_group(planar.y, 12, 'Y');
  if (r != 0) return r;
  return actionsetup_xyinitmap_close();
}

int ESaction_planar_XYset(ActionRecord*, ClusterOutput* r) {
  if (r == nullptr || r->group[0].ninstances == 0) return 1;
  int i = 0, j = 0;
  if (!first_instance(r, 0, 24, &i) || !first_instance(r, 1, 12, &j)) return 0;
  r->xpos = static_cast<uint32_t>(planar.x[i]);
  r->ypos = static_cast<uint32_t>(planar.y[j]);
  return 1;
}

int ESaction_planar_XYmatch(ActionRecord* a, ClusterOutput* x, ClusterOutput* y) { return window_match(a, x, y); }

int ESaction_planar_XYtidy(ActionRecord*) {
  planar = PlanarMap{};
  return 0;
}

// Families without position rules: their names only.
#define ES_PLACEHOLDER_FAMILY(F)                                                               \
  int ESaction_##F##_XYinit(ActionRecord*) { return 0; }                                       \
  int ESaction_##F##_XYset(ActionRecord*, ClusterOutput* r) {                                  \
    if (r != nullptr) r->xpos = r->ypos = 0;                                                   \
    return 1;                                                                                  \
  }                                                                                            \
  int ESaction_##F##_XYmatch(ActionRecord*, ClusterOutput*, ClusterOutput*) { return 1; }      \
  int ESaction_##F##_XYtidy(ActionRecord*) { return 0; }
ES_PLACEHOLDER_FAMILY(sipin)
ES_PLACEHOLDER_FAMILY(segclover)
ES_PLACEHOLDER_FAMILY(phase1)
ES_PLACEHOLDER_FAMILY(sacred)
ES_PLACEHOLDER_FAMILY(quad)
ES_PLACEHOLDER_FAMILY(afrodite)
ES_PLACEHOLDER_FAMILY(solarcells)
#undef ES_PLACEHOLDER_FAMILY

}  // extern "C"
