// Report number fields in the rules of Fortran formatted output: right
// aligned in a field of fixed width.  A value wider than its field is
// written in full after one blank (where Fortran fills the field with
// asterisks and hides the value), so the line still shows it and its words
// stay apart; only values that are not finite fill their field with
// asterisks.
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
