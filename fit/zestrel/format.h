// Report number fields in the rules of Fortran formatted output: right
// aligned in a field of fixed width, asterisks over the whole field when the
// value does not fit.  Values that are not finite also fill their field with
// asterisks, so a report line keeps its layout whatever the fit produced.
#pragma once

#include <string>

namespace plosk::fit {

// Iw: an integer right-aligned in w columns.
std::string fmt_i(long long value, int w);
// Fw.d: fixed point with d decimals, rounded to nearest; the zero before the
// point is dropped when only that makes the value fit.
std::string fmt_f(double value, int w, int d);
// 1PEw.d: one digit before the point, d decimals, exponent "E+dd" (three
// exponent digits as "+ddd", without the E).
std::string fmt_e(double value, int w, int d);
// Blanks.
inline std::string blanks(int n) { return std::string(static_cast<size_t>(n > 0 ? n : 0), ' '); }

}  // namespace plosk::fit
