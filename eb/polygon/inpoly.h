// The point-in-polygon test of the 2-D gate maps and its angle function.
// One routine for every gate map maker (the event search's gate set-up and
// the sort's ZQmapmake), so that a polygon rasterises the same everywhere;
// each caller prints the test's diagnostics in its own words through the
// optional report callback.
#pragma once

#include <cstdint>

namespace plosk::gates {

// One polygon point.
struct window {
  int32_t x;
  int32_t y;
};

// What the test found, in the order it finds it (a point on a sloping edge
// is reported, then the angle sum's verdict).
enum class InpolyEvent { XOutOfRange, YOutOfRange, OnVerticalLine, OnSlopingLine, Inside, Outside };
using InpolyReport = void (*)(InpolyEvent event, int xval, int yval, void* context);

// Direction of (x, y) in radians, 0 up to (not including) 6.283186.
double arctan(int x, int y);

// 1 inside (also on a sloping edge or at a vertex), 0 on a vertical edge, -1
// outside, outside the bounding box, or for a polygon without points.  A
// last point equal to the first is not counted.
int inpoly(int n, const window* points, int xval, int yval, InpolyReport report = nullptr,
           void* context = nullptr);

// Bounding box of the points inpoly tests (the closing point dropped);
// false for a polygon without points.  Points outside it are -1 without
// further work, so a rasteriser can skip them.
bool inpoly_bounds(int n, const window* points, int* xmin, int* xmax, int* ymin, int* ymax);

}  // namespace plosk::gates
