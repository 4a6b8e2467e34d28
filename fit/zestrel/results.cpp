// Results routines (x...): curves, areas, widths and their errors from the
// fitted parameters and the covariance matrix, and the report table; and
// the plot script of a fit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "format.h"
#include "koltex.h"

namespace plosk::fit {

namespace {

enum class Shape { gauss, skew, lorentz };
enum class Errors { varied, held };  // how the area error is formed

// Where one peak's quantities sit in the parameter vector (q = 0: held, no
// covariance).
struct PeakParams {
  // Positions and widths are in channels counted from the first fitted channel. wh applies from
  // the centroid upward and wl below it; symmetric models give both the same value. For Gaussian
  // shapes the width is the w in exp(-((t-c)/w)^2), not the full width at half maximum.
  double c, h, wh, wl;
  int qc, qh, qwh, qwl;
};

struct View {
  Shape shape;
  Errors errors;
  // B and C print two extra rows per peak for the side widths; C shows their errors as 0.00
  // because those widths are held.
  char header;  // A .. D
  int row;      // 1 .. 5
  // One-based index of the constant background coefficient; the higher orders follow it directly.
  int bg_from;
};

// The background start must agree with the slots peak_of reads for the same model, since both
// describe one parameter vector. For gsym with n = 2 the peaks fill a[1] to a[6], so the
// background starts at a[7].
View view_of(Model m, int n, int nb) {
  switch (m) {
    case Model::gsym: return {Shape::gauss, Errors::varied, 'A', 1, 3 * n + 1};
    case Model::gsymf: return {Shape::gauss, Errors::varied, 'A', 2, 2 * n + 2};
    case Model::gsymfc: return {Shape::gauss, Errors::varied, 'A', 3, n + 1};
    case Model::gfwvc: return {Shape::gauss, Errors::held, 'A', 3, 2 * n + 1};
    case Model::gfwfc: return {Shape::gauss, Errors::held, 'A', 3, n + 1};
    case Model::gskew: return {Shape::skew, Errors::varied, 'B', 2, 4 * n + 1};
    case Model::gskewf: return {Shape::skew, Errors::varied, 'B', 2, 2 * n + 3};
    case Model::gsfwvc: return {Shape::skew, Errors::held, 'C', 3, 2 * n + 1};
    case Model::gsfwfc: return {Shape::skew, Errors::held, 'C', 3, n + 1};
    case Model::glor: return {Shape::lorentz, Errors::varied, 'D', 4, 3 * n + 1};
    case Model::glorf: return {Shape::lorentz, Errors::varied, 'D', 5, 2 * n + 2};
    case Model::none: break;
  }
  (void)nb;
  return {Shape::gauss, Errors::held, 'A', 1, 1};
}

// Free parameters come first in the vector and held values follow them, so a held value has a slot
// in a but no row in the covariance. For gsymfc with n = 2 and nb = 3, a[1] and a[2] are heights,
// a[3] to a[5] background, a[6] the shared free width, and a[7] and a[8] the held centroids. k
// counts from 1.
PeakParams peak_of(Model m, const double* a, int n, int nb, int k) {
  // The value is read from its slot even when held; only the covariance index becomes 0, which d,
  // cov and propagate take as no error. Symmetric models pass one width slot twice.
  auto p = [&](int qc, int qh, int qwh, int qwl, bool hold_c, bool hold_w) {
    return PeakParams{a[qc], a[qh], a[qwh], a[qwl], hold_c ? 0 : qc, qh, hold_w ? 0 : qwh, hold_w ? 0 : qwl};
  };
  switch (m) {
    case Model::gsym:
    case Model::glor: return p(3 * k - 2, 3 * k - 1, 3 * k, 3 * k, false, false);
    case Model::gsymf:
    case Model::glorf: return p(2 * k - 1, 2 * k, 2 * n + 1, 2 * n + 1, false, false);
    case Model::gsymfc: return p(n + nb + 1 + k, k, n + nb + 1, n + nb + 1, true, false);
    case Model::gfwvc: return p(2 * k - 1, 2 * k, 2 * n + nb + 1, 2 * n + nb + 1, false, true);
    case Model::gfwfc: return p(n + nb + k, k, 2 * n + nb + 1, 2 * n + nb + 1, true, true);
    case Model::gskew: return p(4 * k - 3, 4 * k - 2, 4 * k - 1, 4 * k, false, false);
    case Model::gskewf: return p(2 * k - 1, 2 * k, 2 * n + 1, 2 * n + 2, false, false);
    case Model::gsfwvc: return p(2 * k - 1, 2 * k, 2 * n + nb + 1, 2 * n + nb + 2, false, true);
    case Model::gsfwfc: return p(n + nb + k, k, 2 * n + nb + 1, 2 * n + nb + 2, true, true);
    case Model::none: break;
  }
  return {};
}

// x**n of a single-precision x, formed as the run-time library forms it.
float powi(float x, int m) {
  // Repeated squaring, rounded to single precision at each product. For m = 5, y starts as x, x
  // becomes x^2 and then x^4, and y ends as x * x^4. For m = 0 the result is 1 even when x is 0,
  // which the constant background term needs at the first channel.
  unsigned n = static_cast<unsigned>(m < 0 ? -m : m);
  float y = (n % 2) ? x : 1.0f;
  while (n >>= 1) {
    x = x * x;
    if (n % 2) y = y * x;
  }
  return m < 0 ? 1.0f / y : y;
}

double peak_term(Shape shape, double t, const PeakParams& p) {
  if (shape == Shape::lorentz) {
    const double d2 = (t - p.c) * (t - p.c) + p.wh * p.wh;
    // The cap keeps the division finite when the width is almost 0 and t sits on the centroid.
    const double r = d2 < 1e-20 ? 1e20 : 1.0 / d2;
    // At t = c this gives h, and at a distance of wh it gives h/2, so wh is the half width at half
    // maximum.
    return p.h * p.wh * p.wh * r;
  }
  // The two sides meet at the centroid, where u is 0 and either width gives h, so the curve has no
  // step there.
  const double w = (shape == Shape::skew && t < p.c) ? p.wl : p.wh;
  const double u = (t - p.c) / w;
  // exp(-100) is about 4e-44, so the tail is dropped here. The test is on the signed u: negative
  // values pass on to the check of u*u below.
  if (u >= 10.0) return 0.0;
  // Far below the centroid exp(-u*u) is 0 (it underflows from -745.2 on);
  // say so without the slow underflow path of exp.
  const double u2 = u * u;
  // Multiplying h by 0.0 instead of returning 0 keeps the sign of zero and lets a NaN height show,
  // as the product with exp would.
  return u2 > 746.0 ? p.h * 0.0 : p.h * std::exp(-u2);
}

// The error of a quantity with gradient g by the parameters q (q = 0: held)
// through the full covariance matrix: sqrt(g' C g).
double propagate(const Mat& covar, std::initializer_list<int> q, std::initializer_list<double> g) {
  double var = 0;
  const int* qi = q.begin();
  const double* gi = g.begin();
  for (size_t i = 0; i < q.size(); ++i) {
    if (qi[i] == 0) continue;
    for (size_t j = 0; j < q.size(); ++j)
      if (qi[j] != 0) var += gi[i] * gi[j] * covar(qi[i], qi[j]);
  }
  return std::sqrt(var);
}

std::string group(double v, int vw, const char* sep, double e, int ew) {
  std::string g(1, ' ');
  g += fmt_f(v, vw, 2);
  g += sep;
  g += fmt_f(e, ew, 2);
  return g;
}

void header(char kind, std::string& report) {
  const std::string head = blanks(13) + "Centroid" + blanks(15);
  switch (kind) {
    case 'A': report += head + "Area" + blanks(18) + "Fwhm \n"; break;
    case 'B':
    case 'C':
      report += head + "Area" + blanks(18) + (kind == 'B' ? "Fwhm\n" : "Fwhm \n");
      report += blanks(58) + "Fwhmhi\n" + blanks(58) + "Fwhmlo\n";
      break;
    case 'D': report += head + "Height/Area" + blanks(11) + "Fwhm \n"; break;
  }
}

// The curve arrays are indexed by channel number, a is one-based, and the Results arrays are
// zero-based. The coefficients must be stored before the curves are formed, because the channel
// loop reads them back from res. n must not exceed kMaxPeaks, the size of the local peak table.
void results_of(Model m, int first, int last, int n, int nb, double* fit, double* peak, double* background,
                Results& res, const double* a, const Mat& covar, std::string& report) {
  const View v = view_of(m, n, nb);
  // A held parameter has index 0 and reports an error of 0 without touching the matrix.
  auto d = [&](int q) { return q ? std::sqrt(covar(q, q)) : 0.0; };
  auto cov = [&](int q, int r) { return q && r ? covar(q, r) : 0.0; };

  // 1. Background coefficients.
  for (int k = 0; k < nb; ++k) {
    res.background[k] = a[v.bg_from + k];
    res.dbackground[k] = d(v.bg_from + k);
  }
  // 2. Curves.
  PeakParams peaks[kMaxPeaks];
  for (int k = 1; k <= n; ++k) peaks[k - 1] = peak_of(m, a, n, nb, k);
  for (int ch = first; ch <= last; ++ch) {
    // The polynomial and the centroids are both expressed in this offset, so the background at the
    // first channel is just its constant coefficient.
    const float t = static_cast<float>(ch - first);
    double bg = 0;
    for (int k = 0; k < nb; ++k) bg += res.background[k] * static_cast<double>(powi(t, k));
    double f = bg;
    for (int k = 0; k < n; ++k) f += peak_term(v.shape, t, peaks[k]);
    background[ch] = bg;
    fit[ch] = f;
    // The sum of all peaks without background, not one curve per peak.
    peak[ch] = f - bg;
  }
  // 3, 4. The table.
  header(v.header, report);
  for (int k = 1; k <= n; ++k) {
    const PeakParams& p = peaks[k - 1];
    const int i = k - 1;
    const double h = p.h, dh = d(p.qh);
    // The shapes use the width squared, so a fit can end on a negative width; the size is what
    // gets reported.
    const double wh = std::fabs(p.wh), wl = std::fabs(p.wl), dwh = d(p.qwh), dwl = d(p.qwl);
    // Back from offset to channel: first = 100 and c = 12.5 give 112.5.
    res.centroid[i] = first + p.c;
    res.dcentroid[i] = d(p.qc);
    res.height[i] = h;
    res.dheight[i] = dh;
    if (v.shape == Shape::lorentz) {
      res.area[i] = kPi * h * wh;
      res.darea[i] = res.area[i] * std::sqrt((dwh / wh) * (dwh / wh) + (dh / h) * (dh / h) +
                                             2.0 * cov(p.qh, p.qwh) / (wh * h));
      res.fwhm[i] = 2.0 * wh;
      res.dfwhm[i] = 2.0 * dwh;
      res.width[i] = wh;
      res.dwidth[i] = dwh;
    } else if (v.shape == Shape::gauss) {
      res.area[i] = kSqrtPi * h * wh;
      // With held widths the area error is the relative height error alone. Otherwise relative
      // variances add with the covariance term: 10% each on height and width gives 14.1% when
      // uncorrelated, and less when the two are anticorrelated.
      res.darea[i] = v.errors == Errors::held
                         ? res.area[i] * std::fabs(dh / h)
                         : res.area[i] * std::sqrt((dh / h) * (dh / h) + (dwh / wh) * (dwh / wh) +
                                                   2.0 * cov(p.qh, p.qwh) / (wh * h));
      // exp(-(t/w)^2) falls to one half at w * sqrt(ln 2) on either side, so the full width is
      // proportional to w.
      res.fwhm[i] = kFwhmFactor * wh;
      res.dfwhm[i] = kFwhmFactor * dwh;
      res.width[i] = wh;
      res.dwidth[i] = dwh;
    } else {
      // Each side is half a Gaussian, so the total area equals that of a symmetric peak with the
      // mean width: sides of 3 and 5 act as 4.
      const double mean = (wh + wl) / 2.0;
      // d|w|/dw: the sign of each side width.
      const double sh = p.wh < 0 ? -1.0 : 1.0, sl = p.wl < 0 ? -1.0 : 1.0;
      res.area[i] = kSqrtPi * h * mean;
      if (v.errors == Errors::held) {
        res.darea[i] = kSqrtPi * mean * h * (dh / h);
      } else {
        // area = sqrt(pi) h (|wH| + |wL|) / 2, propagated through the
        // covariances of h, wH and wL (the two side widths are strongly
        // correlated through the centroid they share).
        res.darea[i] =
            propagate(covar, {p.qh, p.qwh, p.qwl}, {kSqrtPi * mean, kHalfSqrtPi * h * sh, kHalfSqrtPi * h * sl});
      }
      res.fwhm[i] = kFwhmFactor * mean;
      res.width[i] = mean;
      // Goes through the covariance of the two sides; when both are held the result is 0.
      res.dwidth[i] = propagate(covar, {p.qwh, p.qwl}, {0.5 * sh, 0.5 * sl});
      res.dfwhm[i] = kFwhmFactor * res.dwidth[i];
      // The full width a symmetric peak with this side's width would have, so the average of the
      // high and low values is fwhm.
      res.fwhm_hi[i] = kFwhmFactor * wh;
      res.dfwhm_hi[i] = kFwhmFactor * dwh;
      res.fwhm_lo[i] = kFwhmFactor * wl;
      res.dfwhm_lo[i] = kFwhmFactor * dwl;
    }
    switch (v.row) {
      case 1:
        report += fmt_i(k, 4) + group(res.centroid[i], 9, " +/-", res.dcentroid[i], 8) +
                  group(res.area[i], 9, " +/-", res.darea[i], 8) + group(res.fwhm[i], 9, " +/-", res.dfwhm[i], 8) +
                  "\n";
        break;
      case 2:
        report += fmt_i(k, 3) + group(res.centroid[i], 10, " +/-", res.dcentroid[i], 8) +
                  group(res.area[i], 10, " +/-", res.darea[i], 8) +
                  group(res.fwhm[i], 10, " +/-", res.dfwhm[i], 8) + "\n";
        break;
      case 3:
        report += fmt_i(k, 3) + group(res.centroid[i], 10, "+/-", res.dcentroid[i], 9) +
                  group(res.area[i], 10, "+/-", res.darea[i], 9) + group(res.fwhm[i], 10, "+/-", res.dfwhm[i], 9) +
                  "\n";
        break;
      case 4:
      case 5:
        // Lorentzian rows print the height in the second column and put the area on a line of its
        // own. Rows 4 and 5 differ only in the field width of the peak number.
        report += fmt_i(k, v.row == 4 ? 4 : 3) + group(res.centroid[i], 10, "+/-", res.dcentroid[i], 8) +
                  group(res.height[i], 10, "+/-", res.dheight[i], 8) + group(res.fwhm[i], 10, "+/-", res.dfwhm[i], 8) +
                  "\n";
        report += blanks(25) + fmt_f(res.area[i], 11, 2) + "+/-" + fmt_f(res.darea[i], 8, 2) + "\n";
        break;
    }
    if (v.header == 'B') {
      // 51 blanks and a 9-wide field end at column 60, where the Fwhm value of row 2 ends.
      report += blanks(51) + fmt_f(res.fwhm_hi[i], 9, 2) + " +/-" + fmt_f(res.dfwhm_hi[i], 8, 2) + "\n";
      report += blanks(51) + fmt_f(res.fwhm_lo[i], 9, 2) + " +/-" + fmt_f(res.dfwhm_lo[i], 8, 2) + "\n";
    } else if (v.header == 'C') {
      report += blanks(51) + fmt_f(res.fwhm_hi[i], 10, 2) + "+/-" + fmt_f(0.0, 9, 2) + "\n";
      report += blanks(51) + fmt_f(res.fwhm_lo[i], 10, 2) + "+/-" + fmt_f(0.0, 9, 2) + "\n";
    }
  }
  // 5. Background area over offsets 0 .. N-1.
  res.background_area = res.dbackground_area = 0;
  // Without a background both areas stay 0 and no area line is printed.
  if (nb == 0) return;
  // The area is the polynomial's integral from offset 0 to this last offset, not a sum over
  // channels. With 11 channels, B1 = 5 and B2 = 2 it is 5*10 + 2*100/2 = 150.
  const float tt = static_cast<float>(last - first + 1) - 1.0f;
  // The variance takes powers of T up to 2 nb - 1, which leave the single
  // precision range from about 3200 channels on with nb = 6: they are
  // formed in double.
  double tpow[2 * kMaxBackground] = {1.0};
  for (int p = 1; p < 2 * kMaxBackground; ++p) tpow[p] = tpow[p - 1] * static_cast<double>(tt);
  double area = 0, var = 0;
  for (int k = 1; k <= nb; ++k) {
    area += static_cast<double>(powi(tt, k)) * res.background[k - 1] / k;
    for (int i = 1; i <= k; ++i) {
      const double term = tpow[k + i - 1] * cov(v.bg_from + i - 1, v.bg_from + k - 1) / (k + i - 1);
      var += i == k ? term : 2.0 * term;
    }
  }
  res.background_area = area;
  res.dbackground_area = std::sqrt(var);
  report += blanks(3) + "Background Area" + blanks(3) + fmt_f(area, 12, 2) + " +/-" + fmt_f(res.dbackground_area, 10, 2) +
            "\n";
}

}  // namespace

// One routine per model with a common signature; the unnamed arguments are ignored. The models
// differ only through view_of and peak_of, so a new model needs a case in both as well as a line
// here.
#define PLOSK_RESULTS(name, model)                                                                                   \
  void name(const double*, int, int first, int last, int n, int nb, double, double* fit, double* peak,             \
            double* background, Results& results, const double* a, const Mat& covar, std::string& report) {       \
    results_of(model, first, last, n, nb, fit, peak, background, results, a, covar, report);                        \
  }
PLOSK_RESULTS(xsym, Model::gsym)
PLOSK_RESULTS(xsymf, Model::gsymf)
PLOSK_RESULTS(xsymfc, Model::gsymfc)
PLOSK_RESULTS(xskew, Model::gskew)
PLOSK_RESULTS(xskewf, Model::gskewf)
PLOSK_RESULTS(xlor, Model::glor)
PLOSK_RESULTS(xlorf, Model::glorf)
PLOSK_RESULTS(xfwvc, Model::gfwvc)
PLOSK_RESULTS(xfwfc, Model::gfwfc)
PLOSK_RESULTS(xsfwvc, Model::gsfwvc)
PLOSK_RESULTS(xsfwfc, Model::gsfwfc)
#undef PLOSK_RESULTS

// ---- Plot script ----------------------------------------------------------------

void sketch(FILE* out, const SketchInput& in) {
  auto line = [&](const std::string& s) { fprintf(out, "%s\n", s.c_str()); };
  auto pair = [&](double x, double y) { line(fmt_f(x, 12, 2) + fmt_f(y, 12, 2)); };
  double largest = 0, smallest = 0;
  bool any = false;
  for (int ch = in.first; ch <= in.last; ++ch) {
    // The first finite value seeds both extremes, so the starting zeros do not count as data.
    // Non-finite values are skipped, since they would spoil the axis limits.
    for (const double* curve : {in.counts, in.draw_fit ? in.fit : nullptr}) {
      if (!curve) continue;
      const double v = curve[ch];
      if (!std::isfinite(v)) continue;
      largest = any ? std::max(largest, v) : v;
      smallest = any ? std::min(smallest, v) : v;
      any = true;
    }
  }
  // Leaves a quarter of headroom, and falls back to 1 when nothing is positive, so the logarithm
  // below is defined.
  const double top = 1.25 * (largest > 0 ? largest : 1.0);
  const double p = std::pow(10.0, std::trunc(std::log10(top)));
  // Rounds up to the next multiple of the decade: a largest value of 600 gives top = 750, p = 100,
  // multiplier 8, upper 800 and a step of 200.
  const double multiplier = std::trunc(top / p) + 1;
  const double upper = p * multiplier;
  const double step = multiplier > 5 ? 2 * p : p;
  double lower = 0;
  // A logarithmic axis cannot start at 0, so it starts at a power of ten: a smallest value of 37
  // gives 10, and zero counts give 0.1.
  if (in.log_scale) lower = std::pow(10.0, std::max(-1.0, std::trunc(std::log10(std::max(smallest, 0.1)))));
  char buf[128];
  line("A4P");
  line("PICTURE 6 16 18 26");
  if (in.log_scale) line("LOGY");
  snprintf(buf, sizeof buf, "SCALE Y %g %g %g", lower, upper, step);
  line(buf);
  snprintf(buf, sizeof buf, "SCALE X %d %d", in.first, in.last);
  line(buf);
  line("LINE ON");
  line("LINE SOLID");
  line("DATA");
  // Two points per channel draw a flat step: channel 7 with 40 counts gives (6.5, 40) and (7.5,
  // 40).
  for (int ch = in.first; ch <= in.last; ++ch) {
    pair(ch - 0.5, in.counts[ch]);
    pair(ch + 0.5, in.counts[ch]);
  }
  const int n = in.results ? std::min(in.n, kMaxPeaks) : 0;
  if (in.draw_fit && in.fit && in.background) {
    line("SYMBOL OFF");
    line("LINE DOTTED");
    line("DATA");
    for (int ch = in.first; ch <= in.last; ++ch)
      pair(ch, in.log_scale && in.fit[ch] <= 0.1 ? 0.1 : in.fit[ch]);
    // Each centroid gets its own DATA block, a vertical line over the full height of the plot.
    for (int k = 0; k < n; ++k) {
      line("DATA");
      pair(in.results->centroid[k], lower);
      pair(in.results->centroid[k], upper);
    }
    line("LINE DOTDASH");
    line("DATA");
    for (int ch = in.first; ch <= in.last; ++ch) pair(ch, in.background[ch]);
  }
  line("LINE OFF");
  line("XTEXT 9.5  14.5 \\T20 Channel Number");
  line("YTEXT 3 19 \\T20 Counts per Channel");
  for (const char* title : {in.title1, in.title2}) {
    std::string t = title ? title : "";
    // Pads or cuts to exactly 40 characters; a null title still writes a blank line, so the number
    // of lines stays fixed.
    t.resize(40, ' ');
    line(t);
  }
  if (!in.draw_fit || !in.results) return;
  const Results& r = *in.results;
  line(std::string(in.lorentzian ? "Koltex with Lorentzians:" : "Koltex with Gaussians:") + " Chisq=" +
       fmt_f(in.chisq, 10, 2));
  line("Background area=" + fmt_f(r.background_area, 12, 2) + " +/-" + fmt_f(r.dbackground_area, 10, 2));
  // Two coefficients per line, numbered from 1: nb = 3 gives B1 and B2, then B3 alone.
  for (int k = 0; k < in.nb && k < kMaxBackground; k += 2) {
    std::string s;
    for (int j = k; j < k + 2 && j < in.nb; ++j)
      s += " B" + std::to_string(j + 1) + "=" + fmt_e(r.background[j], 11, 3) + " +/-" + fmt_e(r.dbackground[j], 10, 2);
    line(s);
  }
  line(blanks(5) + "Centroid" + blanks(11) + "Area" + blanks(11) + "Fwhm");
  for (int k = 0; k < n; ++k)
    line(fmt_i(k + 1, 3) + fmt_f(r.centroid[k], 10, 2) + fmt_f(r.area[k], 15, 2) + fmt_f(r.fwhm[k], 15, 2));
}

}  // namespace plosk::fit
