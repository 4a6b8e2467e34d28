// Rasterises the polygons of a 2-D gate action into its gate map through
// the spectrum library, one row of cells at a time.
#include "gatemap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "actionmodules.h"
#include "nodesetup.h"
#include "qx.h"

namespace es {

namespace {

using plosk::gates::InpolyEvent;

// The polygon test's diagnostics in this stage's words, each at its trace
// level with the event search's debug bit.
void report(InpolyEvent e, int x, int y, void*) {
  // A level printed here means the control block's trace must be above it, so the outside message
  // needs trace 3 or more. The number in brackets is the verdict: 1 inside, 0 on a line, -1
  // outside.
  switch (e) {
    case InpolyEvent::XOutOfRange:
      if (estrace(3)) std::fprintf(stderr, "inpoly: xval out of range (%d,%d)\n", x, y);
      break;
    case InpolyEvent::YOutOfRange:
      if (estrace(3)) std::fprintf(stderr, "inpoly: yval out of range (%d,%d)\n", x, y);
      break;
    case InpolyEvent::OnVerticalLine:
      if (estrace(1)) std::fprintf(stderr, "inpoly [ 0]: point on vertical line (%d,%d)\n", x, y);
      break;
    case InpolyEvent::OnSlopingLine:
      if (estrace(1)) std::fprintf(stderr, "inpoly [ 0]: point on sloping line (%d,%d)\n", x, y);
      break;
    case InpolyEvent::Inside:
      if (estrace(1)) std::fprintf(stderr, "inpoly [ 1]: point inside polygon (%d,%d)\n", x, y);
      break;
    case InpolyEvent::Outside:
      if (estrace(2)) std::fprintf(stderr, "inpoly [-1]: point outside polygon (%d,%d)\n", x, y);
      break;
  }
}

// The folder of the map file, made when it is missing.
void make_folder_of(const char* file) {
  const std::string f(file);
  const size_t slash = f.rfind('/');
  // With no slash, or only the leading one as in "/map", there is no folder to make.
  if (slash == std::string::npos || slash == 0) return;
  // mkdir makes one level only, so for "a/b/map" the folder "a" must exist already. A failure is
  // printed but does not stop the caller.
  if (mkdir(f.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
    std::printf("map2d_create: cannot make the folder of %s: %s\n", file, std::strerror(errno));
}

}  // namespace

void setup_error(const char* file) {
  std::fprintf(stderr, ">>>fatal error @%4X: file %s err %s\n", QXerrno, file, QXerrorMessage(QXerrno));
}

int map2d_create(const char* file, const plosk::gates::window (*gates)[32], const int* npairs, int ngates, int bx,
                 int rx, int by, int ry) {
  std::printf("map2d_create: filename %s\n", file);
  // The upper bound on ry keeps each row inside the fixed cells buffer that is cleared, filled and
  // written below.
  if (ry < 0 || ry > kMapRowCells || ngates < 0 || ngates > kGates) {
    std::printf("map2d_create: %s: %d gates over %d columns cannot be mapped\n", file, ngates, ry);
    return -1;
  }
  make_folder_of(file);
  QXdeleteSpectrum(file);
  if (QXcreate2dSpectrum(file, 0, rx, 0, ry, 0, 0) < 0) {
    setup_error(file);
    return -1;
  }
  // One row buffer is shared by successive calls, so two calls must not run at the same time.
  static unsigned char cells[kMapRowCells];
  for (int x = bx < 0 ? 0 : bx; x < rx; ++x) {
    // Each row starts as gate 0, so columns below by are still written, as uncovered cells.
    std::memset(cells, 0, static_cast<size_t>(ry));
    bool warned = false;
    for (int g = 1; g <= ngates; ++g) {
      const int n = npairs[g - 1] < 0 ? 0 : npairs[g - 1] > kGatePoints ? kGatePoints : npairs[g - 1];
      for (int y = by < 0 ? 0 : by; y < ry; ++y) {
        // Only a negative verdict leaves the cell alone; points on an edge (0) belong to the gate
        // just as inside points (1) do.
        if (plosk::gates::inpoly(n, gates[g - 1], x, y, report, nullptr) < 0) continue;
        // The overlap warning comes at most once per row x, even when several gates or columns
        // collide.
        if (cells[y] != 0 && !warned) {
          if (estrace(0))
            std::printf("***Warning: Gate %d overlaps gate %d for X=%d in window %s\n", g, cells[y], x, file);
          warned = true;
        }
        // The later gate wins: where gates 1 and 3 both cover a cell, it ends as 3.
        cells[y] = static_cast<unsigned char>(g);
      }
    }
    if (QXwrite2dSpectrum(file, x, 1, 0, ry, cells, 0) < 0) {
      setup_error(file);
      return -1;
    }
  }
  return 0;
}

}  // namespace es
