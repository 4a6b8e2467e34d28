#include "inpoly.h"

#include <cmath>
#include <cstdlib>

namespace plosk::gates {

namespace {

constexpr double kZero = 9.5e-07;
constexpr double kPi = 3.141593;
constexpr double kTwoPi = 6.283186;
constexpr double kHalfPi = 1.5707965;
constexpr double kThreeHalfPi = 4.7123895;
constexpr double kWiden = 1.00000095;
constexpr double kInside = 9.5e-05;

// The points the test uses: the closing point repeating the first is
// dropped.
int used_points(int n, const window* points) {
  if (n < 1 || points == nullptr) return 0;
  if (points[n - 1].x == points[0].x && points[n - 1].y == points[0].y) return n - 1;
  return n;
}

void note(InpolyReport report, void* context, InpolyEvent e, int x, int y) {
  if (report) report(e, x, y, context);
}

// An edge's span widened by the factor, cut to integers.
void widened(int a, int b, int* lo, int* hi) {
  *lo = static_cast<int>((a < b ? a : b) / kWiden);
  *hi = static_cast<int>((a < b ? b : a) * kWiden);
}

// The sign of the cross product, computed in wrapping 32-bit arithmetic.
int cross_sign(int64_t dx1, int64_t dy1, int64_t dx2, int64_t dy2) {
  const uint32_t a = static_cast<uint32_t>(dx1) * static_cast<uint32_t>(dy2);
  const uint32_t b = static_cast<uint32_t>(dx2) * static_cast<uint32_t>(dy1);
  const int32_t c = static_cast<int32_t>(a - b);
  return (c > 0) - (c < 0);
}

}  // namespace

double arctan(int x, int y) {
  if (std::fabs(static_cast<double>(x)) <= kZero) {
    if (y < 0) return kThreeHalfPi;
    if (y == 0) return 0;
    return kHalfPi;
  }
  if (std::fabs(static_cast<double>(y)) <= kZero) return x < 0 ? kPi : 0;
  const double a = std::atan(std::fabs(static_cast<double>(y) / static_cast<double>(x)));
  if (x < 0 && y > 0) return kPi - a;
  if (x < 0 && y < 0) return a + kPi;
  if (x > 0 && y < 0) return kTwoPi - a;
  return a;
}

bool inpoly_bounds(int n, const window* points, int* xmin, int* xmax, int* ymin, int* ymax) {
  const int m = used_points(n, points);
  if (m < 1) return false;
  *xmin = *xmax = points[0].x;
  *ymin = *ymax = points[0].y;
  for (int i = 1; i < m; ++i) {
    if (points[i].x < *xmin) *xmin = points[i].x;
    if (points[i].x > *xmax) *xmax = points[i].x;
    if (points[i].y < *ymin) *ymin = points[i].y;
    if (points[i].y > *ymax) *ymax = points[i].y;
  }
  return true;
}

int inpoly(int n, const window* points, int xval, int yval, InpolyReport report, void* context) {
  const int m = used_points(n, points);
  int xmin, xmax, ymin, ymax;
  if (!inpoly_bounds(n, points, &xmin, &xmax, &ymin, &ymax)) return -1;
  if (xval < xmin || xval > xmax) {
    note(report, context, InpolyEvent::XOutOfRange, xval, yval);
    return -1;
  }
  if (yval < ymin || yval > ymax) {
    note(report, context, InpolyEvent::YOutOfRange, xval, yval);
    return -1;
  }

  // Edge scan: a point on a vertical edge is decided here; one on a
  // sloping edge only ends the scan.
  for (int i = 0; i < m; ++i) {
    const window& p1 = points[i];
    const window& p2 = points[(i + 1) % m];
    int lo, hi;
    widened(p1.x, p2.x, &lo, &hi);
    if (xval < lo || xval > hi) continue;
    if (p1.x == p2.x) {
      widened(p1.y, p2.y, &lo, &hi);
      if (yval >= lo && yval <= hi) {
        note(report, context, InpolyEvent::OnVerticalLine, xval, yval);
        return 0;
      }
      continue;
    }
    // The gradient is the integer quotient, as the gate maps have always
    // been made with.
    const int64_t grad = (static_cast<int64_t>(p2.y) - p1.y) / (static_cast<int64_t>(p2.x) - p1.x);
    const double b = static_cast<double>(p1.y) - static_cast<double>(p1.x) * static_cast<double>(grad);
    const double yline = static_cast<double>(xval) * static_cast<double>(grad) + b;
    if (std::fabs(yline - yval) <= std::fabs(yline * kZero)) {
      note(report, context, InpolyEvent::OnSlopingLine, xval, yval);
      break;
    }
  }

  // Winding sum of the signed angles the edges subtend at the point.
  double s = 0;
  for (int i = 0; i < m; ++i) {
    const window& p1 = points[i];
    const window& p2 = points[(i + 1) % m];
    const int64_t dx1 = static_cast<int64_t>(p1.x) - xval, dy1 = static_cast<int64_t>(p1.y) - yval;
    const int64_t dx2 = static_cast<int64_t>(p2.x) - xval, dy2 = static_cast<int64_t>(p2.y) - yval;
    const double a1 = arctan(static_cast<int>(dx1), static_cast<int>(dy1));
    const double a2 = arctan(static_cast<int>(dx2), static_cast<int>(dy2));
    double d = std::fabs(a2 - a1);
    if (d > kPi) d = kTwoPi - d;
    s += d * cross_sign(dx1, dy1, dx2, dy2);
  }
  if (std::fabs(s) > kInside) {
    note(report, context, InpolyEvent::Inside, xval, yval);
    return 1;
  }
  note(report, context, InpolyEvent::Outside, xval, yval);
  return -1;
}

}  // namespace plosk::gates
