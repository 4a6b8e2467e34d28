// The peak models: start values and the fit (set-up routines g...), and the
// model values with their derivatives (model functions f...).
#include <cmath>

#include "koltex.h"

namespace plosk::fit {

namespace {

// The data window and the curvature matrix of the set-up routines, kept for
// the whole run (one model runs per program run, so they share one).
struct Workspace {
  // Offsets from the first channel of the window, not channel numbers. Centroids in the parameter
  // vector are offsets too, so both must be shifted alike.
  double x[kMaxPoints];
  // Standard deviations of the counts, at least 1.
  double sig[kMaxPoints];
  Mat alpha;
};

// Allocated on the first call and kept. Each set-up overwrites the contents, so a second fit must
// not start while one is running.
Workspace& workspace() {
  static Workspace* ws = new Workspace();
  return *ws;
}

// Steps 1 and 2 of every set-up: the window's abscissae and standard
// deviations.  Returns N; last becomes first + N - 1.
int prepare(const double* counts, int first, int& last) {
  // The window is cut to the workspace size and to the end of the channel arrays, and keeps at
  // least one point. With first = 65530 and last = 70000 the array end leaves 65537 - 65530 = 7
  // points, and last becomes 65536.
  int npts = last - first + 1;
  if (npts > kMaxPoints) npts = kMaxPoints;
  if (npts > kChannels - first) npts = kChannels - first;
  if (npts < 1) npts = 1;
  last = first + npts - 1;
  Workspace& ws = workspace();
  for (int i = 0; i < npts; ++i) {
    ws.x[i] = i;
    const double s = std::sqrt(counts[first + i]);
    // The floor of 1 keeps empty channels from a zero deviation: 100 counts give 10, 0 counts give
    // 1. The square root of a negative count is NaN, which fails the comparison and needs its own
    // test.
    ws.sig[i] = (s < 1.0 || std::isnan(s)) ? 1.0 : s;
  }
  return npts;
}

// Counts at the channel nearest to a position (halves away from zero); 0
// for a position off the channel arrays.
double start_height(const double* counts, double position) {
  // Written as a negated range so that NaN is rejected as well. The test must precede the
  // rounding, whose result is used as an index: 12.5 reads channel 13, and the bounds keep the
  // index within 0 to 65536.
  if (!(position > -0.5 && position < kChannels - 0.5)) return 0;
  return counts[static_cast<int>(std::lround(position))];
}

// The six background start values from entry `from`: the counts of the
// first channel and the slope to the last (0 for a one-channel window).
void start_background(const double* counts, int first, int last, double* a, int from) {
  // The abscissa is 0 at the first channel, so its count is directly the constant term. With 50
  // counts there and 30 at a channel 40 further on, the slope starts at -0.5 per channel.
  a[from] = counts[first];
  a[from + 1] =
      last == first ? 0.0 : (counts[last] - counts[first]) / static_cast<double>(static_cast<float>(last - first));
  // Six entries are written whatever nb is. Set-ups that place other parameters directly behind
  // the nb coefficients must therefore store those after this call.
  for (int k = 2; k < kMaxBackground; ++k) a[from + k] = 0;
}

// Centroid and height of each peak k in entries 2k-1, 2k.
void start_centroids_heights(const double* counts, int first, int n, const double* pos, double* a) {
  for (int k = 1; k <= n; ++k) {
    // Turns a channel number into an offset: position 120 in a window from channel 100 becomes 20.
    // The vector counts from 1, the position list from 0.
    a[2 * k - 1] = pos[k - 1] - first;
    a[2 * k] = start_height(counts, pos[k - 1]);
  }
}

SearchOutcome fit_window(const double* counts, double* pcurve, double* bcurve, int first, int npts, double* a, int ma,
                         int mfit, Mat& covar, double& chisq, ModelFunction funcs, int n, int nb,
                         std::string& report) {
  Workspace& ws = workspace();
  ParList lista;
  // The list keeps the vector's own order. The layouts place held parameters last, so the first
  // mfit entries are exactly the varied ones.
  for (int i = 1; i <= kMaxPar; ++i) lista[i] = i;
  double alamda = 0;
  // The channel arrays are shifted by first so that index 0 in them matches x[0] and sig[0]. ma is
  // the used length of the vector, held entries included.
  return search(ws.x, counts + first, pcurve + first, bcurve + first, ws.sig, npts, a, ma, lista, mfit, covar,
                ws.alpha, kMaxPar, chisq, funcs, n, nb, alamda, report);
}

// Peak terms.
struct Gauss {
  // u is the distance from the centroid in width units, e the shape with unit height, and f the
  // shape times the height.
  double u, e, f;
};
inline Gauss gauss(double t, double c, double h, double w) {
  const double u = (t - c) / w;
  // Beyond ten widths the exponential is below 1e-43, so it is taken as 0. The width here is the
  // parameter w, which is FWHM / kFwhmFactor.
  const double e = std::fabs(u) < 10.0 ? std::exp(-u * u) : 0.0;
  return {u, e, h * e};
}

struct Lorentz {
  // r is the reciprocal of squared distance plus squared gamma; g is the shape with unit height, 1
  // at the centroid and 1/2 at a distance of gamma.
  double r, g;
};
inline Lorentz lorentz(double t, double c, double gamma) {
  const double d2 = (t - c) * (t - c) + gamma * gamma;
  // Keeps the reciprocal finite when the distance and gamma are both practically 0.
  const double r = d2 < 1e-20 ? 1e20 : 1.0 / d2;
  return {r, gamma * gamma * r};
}

// The polynomial background from entry `from`.
inline void background_terms(double t, const double* a, double* dyda, int from, int nb, double* y) {
  // p runs through the powers of t, for t = 3 the values 1, 3, 9. Each power is also the
  // derivative by its coefficient. The sum is added to *y, so the caller must have set it first;
  // nb = 0 adds nothing.
  double p = 1.0;
  for (int k = 0; k < nb; ++k) {
    dyda[from + k] = p;
    *y += a[from + k] * p;
    p *= t;
  }
}

}  // namespace

// ---- Set-up routines --------------------------------------------------------

SearchOutcome gsym(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                   const double* pos, const double* widths, double* a, Mat& covar, double& chisq, std::string& report) {
  // Must come first, as it may lower last, and the background slope below is taken to that
  // channel.
  const int npts = prepare(counts, first, last);
  for (int k = 1; k <= n; ++k) {
    // Three entries per peak: centroid, height, width. The model function fgaus walks the vector
    // in the same steps.
    a[3 * k - 2] = pos[k - 1] - first;
    a[3 * k - 1] = start_height(counts, pos[k - 1]);
    a[3 * k] = widths[k - 1] / kFwhmFactor;
  }
  // Start values go in for six coefficients, but the length passed to the fit counts nb of them.
  // With 24 peaks the writes end at entry 78.
  start_background(counts, first, last, a, 3 * n + 1);
  return fit_window(counts, pcurve, bcurve, first, npts, a, 3 * n + nb, 3 * n + nb, covar, chisq, fgaus, n, nb,
                    report);
}

// One width serves all peaks: centroid and height pairs fill entries 1 to 2n, the width is entry
// 2n + 1, and the background follows. All of them vary.
SearchOutcome gsymf(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                    const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report) {
  const int npts = prepare(counts, first, last);
  for (int i = 1; i <= kMaxPar; ++i) a[i] = 0;
  start_centroids_heights(counts, first, n, pos, a);
  a[2 * n + 1] = width1 / kFwhmFactor;
  start_background(counts, first, last, a, 2 * n + 2);
  return fit_window(counts, pcurve, bcurve, first, npts, a, 2 * n + 1 + nb, 2 * n + 1 + nb, covar, chisq, fgausf, n,
                    nb, report);
}

// Order of the vector: n heights, nb coefficients, the common width, then the n held centroids.
// The width varies, so it stands before the centroids, and the fit gets n + nb + 1 as its varied
// count.
SearchOutcome gsymfc(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                     const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report) {
  const int npts = prepare(counts, first, last);
  for (int k = 1; k <= n; ++k) a[k] = start_height(counts, pos[k - 1]);
  if (nb != 0) start_background(counts, first, last, a, n + 1);
  // Must follow the background start, which writes six entries. With n = 2 and nb = 2 that call
  // fills 3 to 8, and the width then takes entry 5 and the centroids 6 and 7.
  a[n + nb + 1] = width1 / kFwhmFactor;
  for (int k = 1; k <= n; ++k) a[n + nb + 1 + k] = pos[k - 1] - first;
  return fit_window(counts, pcurve, bcurve, first, npts, a, 2 * n + 1 + nb, n + nb + 1, covar, chisq, fsymfc, n, nb,
                    report);
}

SearchOutcome gskew(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                    const double* pos, const double* widths, double* a, Mat& covar, double& chisq,
                    std::string& report) {
  const int npts = prepare(counts, first, last);
  for (int k = 1; k <= n; ++k) {
    a[4 * k - 3] = pos[k - 1] - first;
    a[4 * k - 2] = start_height(counts, pos[k - 1]);
    // Entries 3 and 4 of a peak are the widths above and below the centroid. Both start from the
    // same given width, so the fit begins symmetric and finds the skew itself.
    a[4 * k - 1] = widths[k - 1] / kFwhmFactor;
    a[4 * k] = widths[k - 1] / kFwhmFactor;
  }
  start_background(counts, first, last, a, 4 * n + 1);
  return fit_window(counts, pcurve, bcurve, first, npts, a, 4 * n + nb, 4 * n + nb, covar, chisq, fskew, n, nb,
                    report);
}

// The skew counterpart of gsymf: after the centroid and height pairs come one upper and one lower
// width for all peaks, equal at the start, then the background.
SearchOutcome gskewf(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                     const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report) {
  const int npts = prepare(counts, first, last);
  start_centroids_heights(counts, first, n, pos, a);
  a[2 * n + 1] = width1 / kFwhmFactor;
  a[2 * n + 2] = width1 / kFwhmFactor;
  start_background(counts, first, last, a, 2 * n + 3);
  return fit_window(counts, pcurve, bcurve, first, npts, a, 2 * n + 2 + nb, 2 * n + 2 + nb, covar, chisq, fskewf, n,
                    nb, report);
}

SearchOutcome glor(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                   const double* pos, const double* widths, double* a, Mat& covar, double& chisq, std::string& report) {
  const int npts = prepare(counts, first, last);
  for (int k = 1; k <= n; ++k) {
    a[3 * k - 2] = pos[k - 1] - first;
    a[3 * k - 1] = start_height(counts, pos[k - 1]);
    // Gamma is the half width at half maximum, so half the given full width is used, where the
    // Gaussian models divide by kFwhmFactor.
    a[3 * k] = 0.5 * widths[k - 1];
  }
  start_background(counts, first, last, a, 3 * n + 1);
  return fit_window(counts, pcurve, bcurve, first, npts, a, 3 * n + nb, 3 * n + nb, covar, chisq, flor, n, nb,
                    report);
}

// Same vector order as gsymf, with gamma in the place of the Gaussian width.
SearchOutcome glorf(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                    const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report) {
  const int npts = prepare(counts, first, last);
  for (int i = 1; i <= kMaxPar; ++i) a[i] = 0;
  start_centroids_heights(counts, first, n, pos, a);
  a[2 * n + 1] = 0.5 * width1;
  start_background(counts, first, last, a, 2 * n + 2);
  return fit_window(counts, pcurve, bcurve, first, npts, a, 2 * n + 1 + nb, 2 * n + 1 + nb, covar, chisq, florf, n,
                    nb, report);
}

// The held width stands last, behind the nb coefficients, and the varied count 2n + nb stops just
// before it.
SearchOutcome gfwvc(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                    const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report) {
  const int npts = prepare(counts, first, last);
  start_centroids_heights(counts, first, n, pos, a);
  if (nb != 0) start_background(counts, first, last, a, 2 * n + 1);
  // Stored after the background start, which would otherwise overwrite it: with n = 2 and nb = 1
  // that call fills entries 5 to 10, and the width belongs in 6.
  a[2 * n + nb + 1] = width1 / kFwhmFactor;
  return fit_window(counts, pcurve, bcurve, first, npts, a, 2 * n + nb + 1, 2 * n + nb, covar, chisq, fgfwvc, n, nb,
                    report);
}

// Heights and background come first and vary; the held centroids and the held width follow. With n
// = 2 and nb = 2 the heights are entries 1 and 2, the coefficients 3 and 4, the centroids 5 and 6,
// and the width 7.
SearchOutcome gfwfc(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                    const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report) {
  const int npts = prepare(counts, first, last);
  for (int k = 1; k <= n; ++k) a[k] = start_height(counts, pos[k - 1]);
  if (nb != 0) start_background(counts, first, last, a, n + 1);
  for (int k = 1; k <= n; ++k) a[n + nb + k] = pos[k - 1] - first;
  a[2 * n + nb + 1] = width1 / kFwhmFactor;
  return fit_window(counts, pcurve, bcurve, first, npts, a, 2 * n + nb + 1, n + nb, covar, chisq, fgfwfc, n, nb,
                    report);
}

SearchOutcome gsfwvc(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                     const double* pos, double width1, double skew1, double* a, Mat& covar, double& chisq,
                     std::string& report) {
  const int npts = prepare(counts, first, last);
  start_centroids_heights(counts, first, n, pos, a);
  if (nb != 0) start_background(counts, first, last, a, 2 * n + 1);
  a[2 * n + nb + 1] = width1 / kFwhmFactor;
  // skew1 is used as a full width as well: fgsfwvc applies this entry below the centroid and the
  // one before it above.
  a[2 * n + nb + 2] = skew1 / kFwhmFactor;
  return fit_window(counts, pcurve, bcurve, first, npts, a, 2 * n + nb + 2, 2 * n + nb, covar, chisq, fgsfwvc, n,
                    nb, report);
}

// Holds the most of the set-ups: the centroids and both widths lie behind the varied heights and
// coefficients, in the order that fgsfwfc reads.
SearchOutcome gsfwfc(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                     const double* pos, double width1, double skew1, double* a, Mat& covar, double& chisq,
                     std::string& report) {
  const int npts = prepare(counts, first, last);
  for (int k = 1; k <= n; ++k) a[k] = start_height(counts, pos[k - 1]);
  if (nb != 0) start_background(counts, first, last, a, n + 1);
  for (int k = 1; k <= n; ++k) a[n + nb + k] = pos[k - 1] - first;
  a[2 * n + nb + 1] = width1 / kFwhmFactor;
  a[2 * n + nb + 2] = skew1 / kFwhmFactor;
  return fit_window(counts, pcurve, bcurve, first, npts, a, 2 * n + nb + 2, n + nb, covar, chisq, fgsfwfc, n, nb,
                    report);
}

// ---- Model functions --------------------------------------------------------
// Derivatives of held entries are set to 0 (the solver does not read them).

void fgaus(double t, const double* a, double* y, double* dyda, int ma, int, int nb, const double*, const double*, int,
           int) {
  *y = 0;
  // The bound ma - nb is the end of the peak entries: ma = 8 with nb = 2 gives peaks at i = 1 and
  // 4, and the background starts at 7.
  for (int i = 1; i + 2 <= ma - nb; i += 3) {
    const double w = a[i + 2];
    const Gauss g = gauss(t, a[i], a[i + 1], w);
    *y += g.f;
    // Derivatives of h * exp(-u * u) by centroid, height and width. With h = 100, c = 20, w = 2
    // and t = 22, u is 1 and the value 36.79; the derivatives are 36.79, 0.3679 and 36.79.
    dyda[i] = 2.0 * g.f * g.u / w;
    dyda[i + 1] = g.e;
    dyda[i + 2] = 2.0 * g.f * g.u * g.u / w;
  }
  background_terms(t, a, dyda, ma - nb + 1, nb, y);
}

void fgausf(double t, const double* a, double* y, double* dyda, int ma, int n, int nb, const double*, const double*,
            int, int) {
  *y = 0;
  const double w = a[2 * n + 1];
  double dw = 0;
  for (int k = 1; k <= n; ++k) {
    const Gauss g = gauss(t, a[2 * k - 1], a[2 * k], w);
    *y += g.f;
    dyda[2 * k - 1] = 2.0 * g.f * g.u / w;
    dyda[2 * k] = g.e;
    // A common width moves every peak, so its derivative is the sum over the peaks. The division
    // by w is the same in each term and is done once after the loop.
    dw += 2.0 * g.f * g.u * g.u;
  }
  dyda[2 * n + 1] = dw / w;
  background_terms(t, a, dyda, ma - nb + 1, nb, y);
}

// Finds its entries from n and nb, in the order gsymfc stores them: the varied width is followed
// by the held centroids.
void fsymfc(double t, const double* a, double* y, double* dyda, int, int n, int nb, const double*, const double*, int,
            int) {
  *y = 0;
  const double w = a[n + nb + 1];
  double dw = 0;
  for (int k = 1; k <= n; ++k) {
    const Gauss g = gauss(t, a[n + nb + 1 + k], a[k], w);
    *y += g.f;
    dyda[k] = g.e;
    dyda[n + nb + 1 + k] = 0;
    dw += 2.0 * g.f * g.u * g.u;
  }
  dyda[n + nb + 1] = dw / w;
  background_terms(t, a, dyda, n + 1, nb, y);
}

void fskew(double t, const double* a, double* y, double* dyda, int ma, int, int nb, const double*, const double*, int,
           int) {
  *y = 0;
  for (int i = 1; i + 3 <= ma - nb; i += 4) {
    const double c = a[i];
    // The channel at the centroid itself counts as the upper side. The value there is the height
    // for either width, so the two halves join without a step.
    const bool low = t < c;
    const double w = low ? a[i + 3] : a[i + 2];
    const Gauss g = gauss(t, c, a[i + 1], w);
    *y += g.f;
    dyda[i] = 2.0 * g.f * g.u / w;
    dyda[i + 1] = g.e;
    // At a given t just one of the two widths shapes the peak; the derivative by the other is 0.
    dyda[i + 2] = low ? 0.0 : 2.0 * g.f * g.u * g.u / w;
    dyda[i + 3] = low ? 2.0 * g.f * g.u * g.u / w : 0.0;
  }
  background_terms(t, a, dyda, ma - nb + 1, nb, y);
}

void fskewf(double t, const double* a, double* y, double* dyda, int ma, int n, int nb, const double*, const double*,
            int, int) {
  *y = 0;
  const double wh = a[2 * n + 1], wl = a[2 * n + 2];
  // Separate sums for the two common widths. A channel can lie below one peak and above another,
  // so both sums may grow at the same t.
  double dh = 0, dl = 0;
  for (int k = 1; k <= n; ++k) {
    const double c = a[2 * k - 1];
    const bool low = t < c;
    const double w = low ? wl : wh;
    const Gauss g = gauss(t, c, a[2 * k], w);
    *y += g.f;
    dyda[2 * k - 1] = 2.0 * g.f * g.u / w;
    dyda[2 * k] = g.e;
    (low ? dl : dh) += 2.0 * g.f * g.u * g.u;
  }
  dyda[2 * n + 1] = dh / wh;
  dyda[2 * n + 2] = dl / wl;
  background_terms(t, a, dyda, ma - nb + 1, nb, y);
}

void flor(double t, const double* a, double* y, double* dyda, int ma, int, int nb, const double*, const double*, int,
          int) {
  *y = 0;
  for (int i = 1; i + 2 <= ma - nb; i += 3) {
    const double c = a[i], h = a[i + 1], gamma = a[i + 2];
    const Lorentz l = lorentz(t, c, gamma);
    *y += h * l.g;
    // Derivatives of h * gamma^2 / ((t - c)^2 + gamma^2). With h = 100, gamma = 2 and t - c = 2, r
    // is 1/8 and g is 1/2, and the derivatives by centroid and gamma both come to 25.
    dyda[i] = 2.0 * h * l.g * (t - c) * l.r;
    dyda[i + 1] = l.g;
    dyda[i + 2] = 2.0 * h * gamma * l.r * (1.0 - l.g);
  }
  background_terms(t, a, dyda, ma - nb + 1, nb, y);
}

void florf(double t, const double* a, double* y, double* dyda, int ma, int n, int nb, const double*, const double*,
           int, int) {
  *y = 0;
  const double gamma = a[2 * n + 1];
  double dg = 0;
  for (int k = 1; k <= n; ++k) {
    const double c = a[2 * k - 1], h = a[2 * k];
    const Lorentz l = lorentz(t, c, gamma);
    *y += h * l.g;
    dyda[2 * k - 1] = 2.0 * h * l.g * (t - c) * l.r;
    dyda[2 * k] = l.g;
    // The factor gamma, common to the terms, is left out here and applied once after the loop.
    dg += 2.0 * h * l.r * (1.0 - l.g);
  }
  dyda[2 * n + 1] = gamma * dg;
  background_terms(t, a, dyda, ma - nb + 1, nb, y);
}

// Like fgausf, but the width is held, so no width sum is kept and the background lies before the
// width entry.
void fgfwvc(double t, const double* a, double* y, double* dyda, int, int n, int nb, const double*, const double*, int,
            int) {
  *y = 0;
  const double w = a[2 * n + nb + 1];
  for (int k = 1; k <= n; ++k) {
    const Gauss g = gauss(t, a[2 * k - 1], a[2 * k], w);
    *y += g.f;
    dyda[2 * k - 1] = 2.0 * g.f * g.u / w;
    dyda[2 * k] = g.e;
  }
  dyda[2 * n + nb + 1] = 0;
  background_terms(t, a, dyda, 2 * n + 1, nb, y);
}

void fgfwfc(double t, const double* a, double* y, double* dyda, int, int n, int nb, const double*, const double*, int,
            int) {
  *y = 0;
  const double w = a[2 * n + nb + 1];
  for (int k = 1; k <= n; ++k) {
    // The centroid comes from the held entries behind the background, while the height is entry k
    // itself.
    const Gauss g = gauss(t, a[n + nb + k], a[k], w);
    *y += g.f;
    dyda[k] = g.e;
    dyda[n + nb + k] = 0;
  }
  dyda[2 * n + nb + 1] = 0;
  background_terms(t, a, dyda, n + 1, nb, y);
}

void fgsfwvc(double t, const double* a, double* y, double* dyda, int, int n, int nb, const double*, const double*, int,
             int) {
  *y = 0;
  const double wh = a[2 * n + nb + 1], wl = a[2 * n + nb + 2];
  for (int k = 1; k <= n; ++k) {
    const double c = a[2 * k - 1];
    // The side is chosen anew for each peak from its current centroid, which the fit may move
    // between calls.
    const double w = t < c ? wl : wh;
    const Gauss g = gauss(t, c, a[2 * k], w);
    *y += g.f;
    dyda[2 * k - 1] = 2.0 * g.f * g.u / w;
    dyda[2 * k] = g.e;
  }
  dyda[2 * n + nb + 1] = dyda[2 * n + nb + 2] = 0;
  background_terms(t, a, dyda, 2 * n + 1, nb, y);
}

void fgsfwfc(double t, const double* a, double* y, double* dyda, int, int n, int nb, const double*, const double*, int,
             int) {
  *y = 0;
  const double wh = a[2 * n + nb + 1], wl = a[2 * n + nb + 2];
  for (int k = 1; k <= n; ++k) {
    const double c = a[n + nb + k];
    // Here the centroids are held, so a channel stays on the same side of a peak throughout the
    // fit.
    const Gauss g = gauss(t, c, a[k], t < c ? wl : wh);
    *y += g.f;
    dyda[k] = g.e;
    dyda[n + nb + k] = 0;
  }
  dyda[2 * n + nb + 1] = dyda[2 * n + nb + 2] = 0;
  background_terms(t, a, dyda, n + 1, nb, y);
}

}  // namespace plosk::fit
