// The fitted values and errors beside an independent Levenberg-Marquardt
// (GSL's nonlinear least squares, trust region with LM steps) on the same
// seeded Poisson spectra, with the same model, weights and start values.
#include <gsl/gsl_blas.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fit_fixture.h"

using namespace plosk::fit;
using namespace plosk::fit::test;

namespace {

struct Problem {
  const FitRun* run;
  int first, npts, n, nb;
  bool common_width;  // gsymf layout, else gsym
};

// Peak k's centroid, height and width entries (0-based) of the GSL vector.
void entries(const Problem& p, int k, int& c, int& h, int& w) {
  if (p.common_width) {
    c = 2 * k, h = 2 * k + 1, w = 2 * p.n;
  } else {
    c = 3 * k, h = 3 * k + 1, w = 3 * k + 2;
  }
}
int background_from(const Problem& p) { return p.common_width ? 2 * p.n + 1 : 3 * p.n; }

int model_f(const gsl_vector* a, void* data, gsl_vector* f) {
  const Problem& p = *static_cast<Problem*>(data);
  for (int i = 0; i < p.npts; ++i) {
    const double t = i;
    double y = 0, pw = 1;
    for (int k = 0; k < p.n; ++k) {
      int c, h, w;
      entries(p, k, c, h, w);
      const double u = (t - gsl_vector_get(a, static_cast<size_t>(c))) / gsl_vector_get(a, static_cast<size_t>(w));
      y += gsl_vector_get(a, static_cast<size_t>(h)) * std::exp(-u * u);
    }
    for (int k = 0; k < p.nb; ++k, pw *= t) y += gsl_vector_get(a, static_cast<size_t>(background_from(p) + k)) * pw;
    gsl_vector_set(f, static_cast<size_t>(i), y - p.run->counts[static_cast<size_t>(p.first + i)]);
  }
  return GSL_SUCCESS;
}

int model_df(const gsl_vector* a, void* data, gsl_matrix* J) {
  const Problem& p = *static_cast<Problem*>(data);
  gsl_matrix_set_zero(J);
  for (int i = 0; i < p.npts; ++i) {
    const double t = i;
    const size_t row = static_cast<size_t>(i);
    for (int k = 0; k < p.n; ++k) {
      int c, h, w;
      entries(p, k, c, h, w);
      const double wv = gsl_vector_get(a, static_cast<size_t>(w));
      const double u = (t - gsl_vector_get(a, static_cast<size_t>(c))) / wv;
      const double e = std::exp(-u * u), f = gsl_vector_get(a, static_cast<size_t>(h)) * e;
      gsl_matrix_set(J, row, static_cast<size_t>(c), 2 * f * u / wv);
      gsl_matrix_set(J, row, static_cast<size_t>(h), e);
      gsl_matrix_set(J, row, static_cast<size_t>(w), gsl_matrix_get(J, row, static_cast<size_t>(w)) + 2 * f * u * u / wv);
    }
    double pw = 1;
    for (int k = 0; k < p.nb; ++k, pw *= t) gsl_matrix_set(J, row, static_cast<size_t>(background_from(p) + k), pw);
  }
  return GSL_SUCCESS;
}

struct GslFit {
  std::vector<double> a, err;
  std::vector<std::vector<double>> cov;
  double chisq = 0;  // the sum, not per point
};

// The fit of GSL from the start values the set-up routines make from the
// searched positions; or, given `at`, no fit: the chi-square and covariance
// at those parameters.
GslFit gsl_fit(const FitRun& run, int first, int last, int n, int nb, double width, bool common,
               const std::vector<double>* at = nullptr) {
  Problem p{&run, first, last - first + 1, n, nb, common};
  const size_t np = static_cast<size_t>(common ? 2 * n + 1 + nb : 3 * n + nb);
  gsl_vector* a0 = gsl_vector_alloc(np);
  for (int k = 0; k < n; ++k) {
    int c, h, w;
    entries(p, k, c, h, w);
    gsl_vector_set(a0, static_cast<size_t>(c), run.positions[k] - first);
    gsl_vector_set(a0, static_cast<size_t>(h), run.counts[static_cast<size_t>(std::lround(run.positions[k]))]);
    gsl_vector_set(a0, static_cast<size_t>(w), width / kFwhmFactor);
  }
  const double* y = run.counts.data();
  const int b = background_from(p);
  if (nb > 0) gsl_vector_set(a0, static_cast<size_t>(b), y[first]);
  if (nb > 1) gsl_vector_set(a0, static_cast<size_t>(b + 1), (y[last] - y[first]) / static_cast<float>(last - first));
  for (int k = 2; k < nb; ++k) gsl_vector_set(a0, static_cast<size_t>(b + k), 0);
  if (at)
    for (size_t i = 0; i < np; ++i) gsl_vector_set(a0, i, (*at)[i]);
  gsl_vector* wts = gsl_vector_alloc(static_cast<size_t>(p.npts));
  for (int i = 0; i < p.npts; ++i) {
    const double s = std::sqrt(y[first + i]);
    const double sig = (s < 1 || std::isnan(s)) ? 1 : s;
    gsl_vector_set(wts, static_cast<size_t>(i), 1 / (sig * sig));
  }
  gsl_multifit_nlinear_fdf fdf = {};
  fdf.f = model_f;
  fdf.df = model_df;
  fdf.n = static_cast<size_t>(p.npts);
  fdf.p = np;
  fdf.params = &p;
  gsl_multifit_nlinear_parameters params = gsl_multifit_nlinear_default_parameters();
  params.trs = gsl_multifit_nlinear_trs_lm;
  gsl_multifit_nlinear_workspace* ws =
      gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &params, static_cast<size_t>(p.npts), np);
  gsl_multifit_nlinear_winit(a0, wts, &fdf, ws);
  int info = 0;
  if (!at) gsl_multifit_nlinear_driver(500, 1e-12, 1e-12, 0.0, nullptr, nullptr, &info, ws);
  gsl_vector* f = gsl_vector_alloc(static_cast<size_t>(p.npts));
  model_f(gsl_multifit_nlinear_position(ws), &p, f);
  double chisq = 0;
  for (int i = 0; i < p.npts; ++i)
    chisq += gsl_vector_get(f, static_cast<size_t>(i)) * gsl_vector_get(f, static_cast<size_t>(i)) *
             gsl_vector_get(wts, static_cast<size_t>(i));
  gsl_vector_free(f);
  gsl_matrix* covar = gsl_matrix_alloc(np, np);
  gsl_multifit_nlinear_covar(gsl_multifit_nlinear_jac(ws), 0.0, covar);
  GslFit out;
  out.chisq = chisq;
  for (size_t i = 0; i < np; ++i) {
    out.a.push_back(gsl_vector_get(gsl_multifit_nlinear_position(ws), i));
    out.err.push_back(std::sqrt(gsl_matrix_get(covar, i, i)));
    out.cov.emplace_back();
    for (size_t j = 0; j < np; ++j) out.cov.back().push_back(gsl_matrix_get(covar, i, j));
  }
  gsl_matrix_free(covar);
  gsl_multifit_nlinear_free(ws);
  gsl_vector_free(wts);
  gsl_vector_free(a0);
  return out;
}

// Peak k's centroid, area and FWHM with their errors, from GSL's parameters
// and covariance (the area's error by the same propagation as the report's).
struct PeakValues {
  double centroid, dcentroid, area, darea, fwhm, dfwhm;
};
PeakValues peak_values(const GslFit& g, const Problem& p, int k) {
  int ic, ih, iw;
  entries(p, k, ic, ih, iw);
  const auto at = [](int i) { return static_cast<size_t>(i); };
  const double h = g.a[at(ih)], w = std::fabs(g.a[at(iw)]);
  const double dh = g.err[at(ih)], dw = g.err[at(iw)];
  const double cov_hw = g.cov[at(ih)][at(iw)] * (g.a[at(iw)] < 0 ? -1 : 1);
  PeakValues v;
  v.centroid = p.first + g.a[at(ic)];
  v.dcentroid = g.err[at(ic)];
  v.area = kSqrtPi * h * w;
  v.darea = v.area * std::sqrt((dh / h) * (dh / h) + (dw / w) * (dw / w) + 2 * cov_hw / (w * h));
  v.fwhm = kFwhmFactor * w;
  v.dfwhm = kFwhmFactor * dw;
  return v;
}

// The project's weak peak: 100 counts, FWHM 6, on 5 counts a channel, fitted
// over 81 channels with a straight background, at channel 40 of 0 .. 80 and
// at channel 500.3 of 460 .. 540.
struct WeakSpectrum {
  const char* name;
  int first;
  double centroid, guess;
};
constexpr WeakSpectrum kWeak[] = {{"peak at 40", 0, 40.0, 40}, {"peak at 500.3", 460, 500.3, 500}};

// One weak-peak draw, fitted by both, and GSL's covariance at our printed
// parameters.
struct WeakDraw {
  const FitRun* run = nullptr;
  double ours = 0;  // chi-square sum
  GslFit gsl, at_ours;
  Problem p{};
};
WeakDraw weak_draw(FitRun& run, const WeakSpectrum& s, uint64_t seed) {
  plosk::peakgen::Planted planted;
  planted.peaks = {{s.centroid, 6.0, 100.0}};
  planted.background = {5};
  planted.origin = s.first;
  FitCase c;
  c.first = s.first, c.last = s.first + 80, c.nb = 2, c.guesses = {s.guess}, c.widths = {6};
  WeakDraw d;
  fit_planted_into(run, c, planted, seed);
  d.run = &run;
  d.ours = d.run->chisq * static_cast<float>(c.last - c.first + 1);
  d.gsl = gsl_fit(*d.run, c.first, c.last, 1, c.nb, 6, false);
  const Results& r = d.run->results;
  const std::vector<double> printed = {r.centroid[0] - c.first, r.height[0], r.width[0], r.background[0],
                                       r.background[1]};
  d.at_ours = gsl_fit(*d.run, c.first, c.last, 1, c.nb, 6, false, &printed);
  d.p = Problem{d.run, c.first, 0, 1, c.nb, false};
  return d;
}

// Where the report's errors and GSL's differ by more than `tolerance`
// (relative): empty when they agree.
std::string errors_differ(const Results& r, const PeakValues& g, double tolerance) {
  std::string out;
  const struct {
    const char* name;
    double ours, theirs;
  } q[] = {{"centroid", r.dcentroid[0], g.dcentroid}, {"area", r.darea[0], g.darea}, {"fwhm", r.dfwhm[0], g.dfwhm}};
  for (const auto& e : q)
    if (!(std::fabs(e.ours - e.theirs) <= tolerance * e.theirs))
      out += std::string(" ") + e.name + " error " + std::to_string(e.ours) + " against " + std::to_string(e.theirs);
  return out;
}

}  // namespace

TEST(GslCompare, GaussianModelsAgreeWithAnIndependentFit) {
  for (bool common : {false, true}) {
    for (uint64_t seed : {11u, 12u, 13u}) {
      SCOPED_TRACE(std::string(common ? "gsymf" : "gsym") + " seed " + std::to_string(seed));
      plosk::peakgen::Planted planted;
      planted.peaks = {{420.3, 7.0, 25000.0}, {441.8, 7.0, 9000.0}, {480.0, 7.0, 3000.0}};
      planted.background = {80, -0.1};
      planted.origin = 380;
      FitCase c;
      c.first = 380, c.last = 520, c.nb = 2, c.guesses = {418, 443, 478}, c.widths = {6.5};
      c.flags = flags_of(common ? 0 : 1, 0, 0, 0, 0);
      const auto run = fit_planted(c, planted, seed);
      ASSERT_TRUE(run->outcome.search.converged) << run->report;
      const GslFit g = gsl_fit(*run, c.first, c.last, 3, c.nb, 6.5, common);
      Problem p{run.get(), c.first, 0, 3, c.nb, common};
      const Results& r = run->results;
      for (int k = 0; k < 3; ++k) {
        const PeakValues v = peak_values(g, p, k);
        EXPECT_NEAR(r.centroid[k], v.centroid, 1e-3 * v.centroid);
        EXPECT_NEAR(r.area[k], v.area, 1e-3 * v.area);
        EXPECT_NEAR(r.fwhm[k], v.fwhm, 1e-3 * v.fwhm);
        EXPECT_NEAR(r.dcentroid[k], v.dcentroid, 0.02 * v.dcentroid);
        EXPECT_NEAR(r.dfwhm[k], v.dfwhm, 0.02 * v.dfwhm);
        EXPECT_NEAR(r.darea[k], v.darea, 0.02 * v.darea);
      }
      for (int k = 0; k < c.nb; ++k) {
        const size_t q = static_cast<size_t>(background_from(p) + k);
        EXPECT_NEAR(r.background[k], g.a[q], 1e-3 * std::fabs(g.a[q]) + 0.02 * g.err[q]);
        EXPECT_NEAR(r.dbackground[k], g.err[q], 0.02 * g.err[q]);
      }
    }
  }
}

// Weak-peak draws that used to be misreported.  Seed 786 of the peak at
// 500.3 and seeds 20, 111 and 244 of the peak at 40 end at the minimum while
// full steps are refused (rounding) and damped ones creep on; they said " Fit
// did not converge: errors not valid", with errors from an intermediate
// matrix (786: a centroid error of 2.72 channels for 0.37).  Seeds 53, 357
// and 592 creep along a curved valley with full steps that each lower
// chi-square by less than 0.1 %: they stopped 1.3, 1.7 and 2.7 above the
// minimum and said they had converged; seed 381 stopped on a short damped
// step, 1.3 above.
TEST(GslCompare, WeakPeaksEndAtTheirMinimumAndSaySo) {
  const struct {
    int spectrum;
    uint64_t seed;
  } cases[] = {{1, 786}, {0, 20}, {0, 111}, {0, 244}, {0, 53}, {0, 357}, {0, 592}, {0, 381}};
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(kWeak[t.spectrum].name) + ", seed " + std::to_string(t.seed));
    FitRun run;
    const WeakDraw d = weak_draw(run, kWeak[t.spectrum], t.seed);
    const std::string& r = d.run->report;
    ASSERT_EQ(d.run->outcome.model, Model::gsym);
    EXPECT_LT(d.ours - d.gsl.chisq, 0.01) << r;
    EXPECT_TRUE(d.run->outcome.search.converged) << r;
    EXPECT_EQ(r.find("did not converge"), std::string::npos) << r;
    EXPECT_EQ(errors_differ(d.run->results, peak_values(d.gsl, d.p, 0), 0.1), "") << r;
    // The table shows them so.
    const auto fitted = plosk::peakgen::read_fitted(r);
    ASSERT_EQ(fitted.size(), 1u) << r;
    EXPECT_NEAR(fitted[0].dcentroid, peak_values(d.gsl, d.p, 0).dcentroid, 0.015) << r;
  }
}

// A thousand draws of each weak spectrum, against GSL's minimum of the same
// chi-square: a fit that ends within 0.01 of it says it has converged, one
// more than 0.5 above it says it has not; the errors of a converged fit are
// GSL's (within 10 %), and the errors of every fit are those of the
// covariance at the parameters it prints.
TEST(GslCompare, AThousandWeakPeaksSayWhetherTheyReachedTheMinimum) {
  for (const WeakSpectrum& s : kWeak) {
    SCOPED_TRACE(s.name);
    int at_minimum = 0, short_of_it = 0, false_failures = 0, false_successes = 0;
    FitRun run;
    for (uint64_t seed = 1; seed <= 1000; ++seed) {
      const WeakDraw d = weak_draw(run, s, seed);
      const bool converged = d.run->outcome.search.converged;
      const double above = d.ours - d.gsl.chisq;
      const std::string where = "seed " + std::to_string(seed) + ", " + std::to_string(above) + " above GSL's minimum";
      if (above <= 0.01) {
        ++at_minimum;
        if (!converged) {
          ++false_failures;
          ADD_FAILURE() << where << ": did not converge\n" << d.run->report;
        }
      } else if (above > 0.5) {
        ++short_of_it;
        if (converged) {
          ++false_successes;
          ADD_FAILURE() << where << ": converged\n" << d.run->report;
        }
      }
      if (converged) {
        EXPECT_EQ(errors_differ(d.run->results, peak_values(d.gsl, d.p, 0), 0.1), "") << where;
      }
      EXPECT_EQ(errors_differ(d.run->results, peak_values(d.at_ours, d.p, 0), 1e-6), "") << where;
    }
    EXPECT_EQ(false_failures, 0) << "of " << at_minimum << " fits at the minimum";
    EXPECT_EQ(false_successes, 0) << "of " << short_of_it << " fits short of it";
    EXPECT_GT(at_minimum, 950);
  }
}
