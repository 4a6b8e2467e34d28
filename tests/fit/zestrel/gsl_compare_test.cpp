// The fitted values and errors beside an independent Levenberg-Marquardt
// (GSL's nonlinear least squares, trust region with LM steps) on the same
// seeded Poisson spectra, with the same model, weights and start values.
#include <gsl/gsl_blas.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>
#include <gtest/gtest.h>

#include <cmath>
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

// Start values as the set-up routines make them, from the searched positions.
GslFit gsl_fit(const FitRun& run, int first, int last, int n, int nb, double width, bool common) {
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
  gsl_multifit_nlinear_driver(500, 1e-12, 1e-12, 0.0, nullptr, nullptr, &info, ws);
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
        int ic, ih, iw;
        entries(p, k, ic, ih, iw);
        const double centroid = c.first + g.a[static_cast<size_t>(ic)];
        const double h = g.a[static_cast<size_t>(ih)], w = std::fabs(g.a[static_cast<size_t>(iw)]);
        const double area = kSqrtPi * h * w, fwhm = kFwhmFactor * w;
        EXPECT_NEAR(r.centroid[k], centroid, 1e-3 * centroid);
        EXPECT_NEAR(r.area[k], area, 1e-3 * area);
        EXPECT_NEAR(r.fwhm[k], fwhm, 1e-3 * fwhm);
        // Errors: the centroid and width directly, the area from the same
        // propagation over GSL's covariance.
        const double dh = g.err[static_cast<size_t>(ih)], dw = g.err[static_cast<size_t>(iw)];
        const double cov_hw = g.cov[static_cast<size_t>(ih)][static_cast<size_t>(iw)] *
                              (g.a[static_cast<size_t>(iw)] < 0 ? -1 : 1);
        const double darea = area * std::sqrt((dh / h) * (dh / h) + (dw / w) * (dw / w) + 2 * cov_hw / (w * h));
        EXPECT_NEAR(r.dcentroid[k], g.err[static_cast<size_t>(ic)], 0.02 * g.err[static_cast<size_t>(ic)]);
        EXPECT_NEAR(r.dfwhm[k], kFwhmFactor * dw, 0.02 * kFwhmFactor * dw);
        EXPECT_NEAR(r.darea[k], darea, 0.02 * darea);
      }
      for (int k = 0; k < c.nb; ++k) {
        const size_t q = static_cast<size_t>(background_from(p) + k);
        EXPECT_NEAR(r.background[k], g.a[q], 1e-3 * std::fabs(g.a[q]) + 0.02 * g.err[q]);
        EXPECT_NEAR(r.dbackground[k], g.err[q], 0.02 * g.err[q]);
      }
    }
  }
}

// A weak peak (100 counts, FWHM 6, on 5 counts a channel; 81 channels, a
// straight background), where the minimum lies in a curved valley: full
// steps are refused, the damping rises, and the short steps that follow
// decrease chi-square little however far the minimum is.  For these noise
// draws the fit used to stop on such a step (seed 381: 1.3 in chi-square
// above the minimum, claimed as converged).  Now only a full step, taken
// at the base damping, ends a fit: one that does lies near the independent
// fit's minimum; where the full steps stay refused to the end (seeds 20,
// 111, 244: at the minimum itself, damped steps creep on) the fit runs to
// the step limit and says that it did not converge.
TEST(GslCompare, AWeakPeakStopsOnlyOnAFullStep) {
  plosk::peakgen::Planted planted;
  planted.peaks = {{40.0, 6.0, 100.0}};
  planted.background = {5};
  const struct {
    uint64_t seed;
    bool converges;
  } cases[] = {{381, true}, {20, false}, {111, false}, {244, false}};
  for (const auto& t : cases) {
    SCOPED_TRACE("seed " + std::to_string(t.seed));
    FitCase c;
    c.first = 0, c.last = 80, c.nb = 2, c.guesses = {40}, c.widths = {6};
    const auto run = fit_planted(c, planted, t.seed);
    const std::string& r = run->report;
    ASSERT_EQ(run->outcome.model, Model::gsym);
    // The last progress line is the stopping step's: taken at 1e-3 or
    // below, it shows the damping lowered to 1e-4 or below.
    const size_t last = r.rfind(" IT =");
    ASSERT_NE(last, std::string::npos);
    const double damping = std::stod(r.substr(r.find("L =", last) + 3));
    const GslFit g = gsl_fit(*run, c.first, c.last, 1, c.nb, 6, false);
    const double ours = run->chisq * static_cast<float>(c.last - c.first + 1);
    EXPECT_LT(ours - g.chisq, t.converges ? 0.25 : 0.05) << r;
    ASSERT_EQ(run->outcome.search.converged, t.converges) << r;
    if (t.converges) {
      EXPECT_LE(damping, 1.0001e-4) << r;
      EXPECT_EQ(r.find("did not converge"), std::string::npos);
    } else {
      EXPECT_EQ(run->outcome.search.steps, 100);
      EXPECT_NE(r.find(" Fit did not converge: errors not valid"), std::string::npos) << r;
    }
  }
}
