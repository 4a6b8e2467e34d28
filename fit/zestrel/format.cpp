/*
 * Formats numbers as text right-aligned in a field of w characters. Each fmt_ function makes its
 * digits first, and fit_field then sets the width; the two floating-point forms give stars for a
 * non-finite value or a negative d.
 */
#include "format.h"

#include <cmath>
#include <cstdio>

namespace plosk::fit {

namespace {

std::string fit_field(const std::string& text, int w) {
  // Text too wide is kept whole behind one blank, so 12345 with w 3 takes six characters.
  if (static_cast<int>(text.size()) > w) return " " + text;
  return blanks(w - static_cast<int>(text.size())) + text;
}

std::string stars(int w) { return std::string(static_cast<size_t>(w > 0 ? w : 0), '*'); }

}  // namespace

std::string fmt_i(long long value, int w) { return fit_field(std::to_string(value), w); }

std::string fmt_f(double value, int w, int d) {
  if (!std::isfinite(value) || d < 0) return stars(w);
  // The largest finite value has 309 digits before the point.
  char buf[400];
  snprintf(buf, sizeof buf, "%.*f", d > 40 ? 40 : d, value);
  std::string text = buf;
  if (d == 0) text += '.';
  // The zero before the point goes only when that makes the text fit exactly: 0.25 with w 3
  // becomes ".25".
  if (static_cast<int>(text.size()) == w + 1) {
    if (text.compare(0, 2, "0.") == 0) text.erase(0, 1);
    else if (text.compare(0, 3, "-0.") == 0) text.erase(1, 1);
  }
  return fit_field(text, w);
}

std::string fmt_e(double value, int w, int d) {
  if (!std::isfinite(value) || d < 0) return stars(w);
  char buf[128];
  snprintf(buf, sizeof buf, "%.*E", d > 40 ? 40 : d, value);
  std::string s = buf;
  const size_t e = s.find('E');
  if (e != std::string::npos) {
    const std::string digits = s.substr(e + 2);
    if (digits.size() > 2) s = s.substr(0, e) + s[e + 1] + digits;  // 1.00+100
  }
  return fit_field(s, w);
}

}  // namespace plosk::fit
