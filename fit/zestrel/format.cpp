#include "format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plosk::fit {

namespace {

std::string fit_field(const std::string& text, int w) {
  if (w <= 0) return "";
  if (static_cast<int>(text.size()) > w) return std::string(static_cast<size_t>(w), '*');
  return blanks(w - static_cast<int>(text.size())) + text;
}

}  // namespace

std::string fmt_i(long long value, int w) { return fit_field(std::to_string(value), w); }

std::string fmt_f(double value, int w, int d) {
  if (!std::isfinite(value) || w <= 0 || d < 0) return std::string(static_cast<size_t>(w > 0 ? w : 0), '*');
  // Values of 1e300 need 300 digits; anything wider than the field is
  // asterisks anyway, so a bound on the magnitude keeps the buffer small.
  if (std::fabs(value) >= 1e60) return std::string(static_cast<size_t>(w), '*');
  char buf[128];
  snprintf(buf, sizeof buf, "%.*f", d > 40 ? 40 : d, value);
  size_t len = strlen(buf);
  if (d == 0) buf[len++] = '.', buf[len] = '\0';
  const char* text = buf;
  if (static_cast<int>(len) > w) {
    if (strncmp(buf, "0.", 2) == 0) {
      text = buf + 1;
    } else if (strncmp(buf, "-0.", 3) == 0) {
      buf[1] = '-';
      text = buf + 1;
    }
  }
  return fit_field(text, w);
}

std::string fmt_e(double value, int w, int d) {
  if (!std::isfinite(value) || w <= 0 || d < 0) return std::string(static_cast<size_t>(w > 0 ? w : 0), '*');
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
