// The fit driver and its models on synthetic spectra with planted peaks:
// report layout, recovered values against the planted ones, the peak
// search, and degenerate inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "fit_fixture.h"
#include "format.h"

using namespace plosk::fit;
using namespace plosk::fit::test;
using plosk::peakgen::Planted;
using plosk::peakgen::Shape;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool has_line(const std::string& report, const std::string& line) {
  for (const std::string& l : lines_of(report))
    if (l == line) return true;
  return false;
}

// The line of the report that starts with `prefix`.
std::string line_with(const std::string& report, const std::string& prefix) {
  for (const std::string& l : lines_of(report))
    if (l.rfind(prefix, 0) == 0) return l;
  return "";
}

double gauss_area(double height, double fwhm) { return kSqrtPi * height * fwhm / kFwhmFactor; }

}  // namespace

TEST(Koltex, OneGaussianOnAFlatBackground) {
  Planted p;
  p.peaks = {{100.0, 6.0, gauss_area(1000, 6.0)}};
  p.background = {20};
  FitCase c;
  c.first = 80, c.last = 120, c.nb = 1, c.guesses = {97}, c.widths = {5};
  const auto run = fit_planted(c, p, 0);
  const std::string& r = run->report;
  EXPECT_TRUE(has_line(r, " Search on Centroid guesses")) << r;
  EXPECT_TRUE(has_line(r, " Number of peaks=    1"));
  EXPECT_TRUE(has_line(r, " Number of background parameters=    1"));
  EXPECT_TRUE(has_line(r, " Start channel=   80  End Channel=  120"));
  EXPECT_TRUE(has_line(r, " Symmetric Gaussian shape "));
  EXPECT_TRUE(has_line(r, " Different widths for peaks"));
  EXPECT_TRUE(has_line(r, blanks(13) + "Centroid" + blanks(15) + "Area" + blanks(18) + "Fwhm ")) << r;
  const std::string row = line_with(r, "   1 ");
  ASSERT_EQ(row.size(), 4u + 3 * (1 + 9 + 4 + 8)) << r;
  EXPECT_EQ(row.substr(4, 10), "    100.00");
  EXPECT_EQ(row.substr(48, 10), "      6.00");
  EXPECT_NEAR(run->results.area[0], gauss_area(1000, 6.0), gauss_area(1000, 6.0) * 1e-3);
  EXPECT_NEAR(run->results.centroid[0], 100.0, 0.005);
  // The background area integrates over channel offsets 0 .. N-1, so the
  // check misses one channel of background.
  EXPECT_NEAR(plosk::peakgen::read_value(r, "   Check=100*(Fit-Total)/Total"), -100.0 * 20 / run->total, 0.05) << r;
  EXPECT_EQ(run->positions[0], 100.0) << "the search moved the guess onto the maximum";
  EXPECT_EQ(run->outcome.model, Model::gsym);

  // Progress lines, then the check and the two chi-square lines and two
  // empty lines.
  const std::vector<std::string> ls = lines_of(r);
  EXPECT_EQ(ls[0], "");
  EXPECT_EQ(line_with(r, " IT =    0").substr(0, 19), " IT =    0  CHISQ =");
  EXPECT_EQ(line_with(r, " IT =    0").substr(31), "  L =  1.00E-03");
  EXPECT_TRUE(run->outcome.search.converged);
  EXPECT_LT(run->outcome.search.steps, 100);
  ASSERT_GE(ls.size(), 5u);
  EXPECT_EQ(ls[ls.size() - 5].rfind("   Check=100*(Fit-Total)/Total = ", 0), 0u);
  EXPECT_EQ(ls[ls.size() - 4].rfind("   Chisq per data point        = ", 0), 0u);
  EXPECT_EQ(ls[ls.size() - 3].rfind("   Chisq per degree of freedom = ", 0), 0u);
  EXPECT_EQ(ls[ls.size() - 2], "");
  EXPECT_EQ(ls[ls.size() - 1], "");
  EXPECT_EQ(r.substr(r.size() - 3), "\n\n\n");
  EXPECT_EQ(r.find("did not converge"), std::string::npos);

  // The curves: the background flat at 20, the fit through the counts.
  EXPECT_NEAR(run->background[80], 20.0, 0.1);
  EXPECT_NEAR(run->fit[100], 1020.0, 1.0);
  EXPECT_NEAR(run->peak[100], 1000.0, 1.0);
  EXPECT_EQ(run->fit[79], 0.0);
  EXPECT_EQ(run->fit[121], 0.0);
}

// Each model, chosen by its flags, fits a spectrum of its own shape with
// two peaks on a sloping background; the table has the model's header and
// lines per peak, and every recovered value lies within four of the fit's
// own errors (or, held, equals what was given).
TEST(Koltex, EveryModelRecoversItsPlantedPeaks) {
  struct Case {
    Model model;
    Flags flags;
    Shape shape;
    const char* header;  // the first header line's end
    int header_lines, lines_per_peak;
  };
  const Case cases[] = {
      {Model::gsym, flags_of(1, 0, 0, 0, 0), Shape::gauss, "Area" "                  " "Fwhm ", 1, 1},
      {Model::gsymf, flags_of(0, 0, 0, 0, 0), Shape::gauss, "Fwhm ", 1, 1},
      {Model::gsymfc, flags_of(0, 0, 0, 1, 0), Shape::gauss, "Fwhm ", 1, 1},
      {Model::gfwvc, flags_of(1, 0, 1, 0, 0), Shape::gauss, "Fwhm ", 1, 1},
      {Model::gfwfc, flags_of(1, 0, 1, 1, 0), Shape::gauss, "Fwhm ", 1, 1},
      {Model::gskew, flags_of(1, 1, 0, 0, 0), Shape::skew, "Fwhm", 3, 3},
      {Model::gskewf, flags_of(0, 1, 0, 1, 0), Shape::skew, "Fwhm", 3, 3},
      {Model::gsfwvc, flags_of(1, 1, 1, 0, 0), Shape::skew, "Fwhm ", 3, 3},
      {Model::gsfwfc, flags_of(1, 2, 1, 1, 0), Shape::skew, "Fwhm ", 3, 3},
      {Model::glor, flags_of(1, 0, 1, 1, 1), Shape::lorentz, "Height/Area           Fwhm ", 1, 2},
      {Model::glorf, flags_of(0, 0, 0, 0, 1), Shape::lorentz, "Height/Area           Fwhm ", 1, 2},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(model_name(t.model));
    Planted p;
    p.shape = t.shape;
    const double low = t.shape == Shape::skew ? 4.0 : 0.0;
    p.peaks = {{250.0, 6.0, 40000.0, low}, {290.0, 6.0, 20000.0, low}};
    p.background = {50, 0.2};
    p.origin = 200;
    FitCase c;
    c.first = 200, c.last = 340, c.nb = 2, c.guesses = {250, 290}, c.widths = {6.0}, c.skews = {4.0};
    c.flags = t.flags;
    const auto run = fit_planted(c, p, 1234);
    const std::string& r = run->report;
    ASSERT_EQ(run->outcome.model, t.model) << r;
    EXPECT_TRUE(run->outcome.search.converged) << r;
    const std::vector<std::string> ls = lines_of(r);
    size_t h = 0;
    while (h < ls.size() && ls[h].rfind(blanks(13) + "Centroid", 0) != 0) ++h;
    ASSERT_LT(h, ls.size()) << r;
    EXPECT_EQ(ls[h].substr(ls[h].size() - strlen(t.header)), t.header) << r;
    size_t bg = h;
    while (bg < ls.size() && ls[bg].rfind("   Background Area", 0) != 0) ++bg;
    ASSERT_LT(bg, ls.size()) << r;
    EXPECT_EQ(bg - h, static_cast<size_t>(t.header_lines + 2 * t.lines_per_peak)) << r;
    if (t.header_lines == 3) {
      EXPECT_EQ(ls[h + 1], blanks(58) + "Fwhmhi");
      EXPECT_EQ(ls[h + 2], blanks(58) + "Fwhmlo");
    }

    const Results& res = run->results;
    const bool held_c = t.flags.centroids_held && !t.flags.lorentzian && t.shape != Shape::skew;
    const bool held_c_skew = t.model == Model::gsfwfc;
    for (int k = 0; k < 2; ++k) {
      const auto& pk = p.peaks[static_cast<size_t>(k)];
      if (held_c || held_c_skew) {
        EXPECT_EQ(res.centroid[k], pk.centroid);
        EXPECT_EQ(res.dcentroid[k], 0.0);
      } else {
        EXPECT_GT(res.dcentroid[k], 0.0);
        EXPECT_NEAR(res.centroid[k], pk.centroid, 4 * res.dcentroid[k]);
      }
      EXPECT_GT(std::fabs(res.darea[k]), 0.0);
      EXPECT_NEAR(res.area[k], pk.area, 4 * std::fabs(res.darea[k]));
      const double fwhm = t.shape == Shape::skew ? (6.0 + 4.0) / 2 : 6.0;
      if (t.flags.widths_held && !t.flags.lorentzian) {
        EXPECT_NEAR(res.fwhm[k], fwhm, 1e-9);
        EXPECT_EQ(res.dfwhm[k], 0.0);
      } else {
        EXPECT_GT(res.dfwhm[k], 0.0);
        EXPECT_NEAR(res.fwhm[k], fwhm, 4 * res.dfwhm[k]);
      }
    }
    EXPECT_NEAR(res.background[0], 50, 4 * res.dbackground[0]);
    EXPECT_NEAR(res.background[1], 0.2, 4 * res.dbackground[1]);
    // The fit curve is the background plus the peak curve.
    for (int ch = c.first; ch <= c.last; ++ch)
      ASSERT_DOUBLE_EQ(run->fit[static_cast<size_t>(ch)],
                       run->background[static_cast<size_t>(ch)] + run->peak[static_cast<size_t>(ch)]);
    const double dof = plosk::peakgen::read_value(r, "   Chisq per degree of freedom");
    EXPECT_GT(dof, 0.6);
    EXPECT_LT(dof, 1.5) << r;
  }
}

TEST(Koltex, ShapeAndOptionLinesFollowTheEffectiveFlags) {
  Planted p;
  p.shape = Shape::lorentz;
  p.peaks = {{100.0, 6.0, 20000.0}};
  p.background = {10};
  FitCase c;
  c.first = 60, c.last = 140, c.guesses = {100}, c.widths = {6, 9};
  c.flags = flags_of(1, 0, 1, 1, 1);  // lorentz with given widths and positions
  auto run = fit_planted(c, p, 0);
  EXPECT_TRUE(has_line(run->report, " Lorentzian peak shape"));
  EXPECT_TRUE(has_line(run->report, " Different widths for peaks"));
  EXPECT_FALSE(has_line(run->report, " Width of peaks fixed in search"));
  EXPECT_FALSE(has_line(run->report, " Centroids of peaks fixed in search"));
  EXPECT_EQ(run->flags.widths_held, 0) << "the caller's flags are cleared";
  EXPECT_EQ(run->outcome.model, Model::glor);

  // Skew with given positions: said to be held, fitted all the same.
  p.shape = Shape::skew;
  c.flags = flags_of(0, 1, 0, 1, 0);
  c.guesses = {98};
  c.half_width = 0;
  run = fit_planted(c, p, 0);
  EXPECT_TRUE(has_line(run->report, " Asymmetric (skew) Gaussian shape "));
  EXPECT_TRUE(has_line(run->report, " Centroids of peaks fixed in search"));
  EXPECT_TRUE(has_line(run->report, " Single width, Fwhm=  6.0")) << run->report;
  EXPECT_FALSE(has_line(run->report, " Search on Centroid guesses"));
  EXPECT_NEAR(run->results.centroid[0], 100.0, 0.01);

  c.flags = flags_of(1, 0, 1, 0, 0);
  p.shape = Shape::gauss;
  run = fit_planted(c, p, 0);
  EXPECT_TRUE(has_line(run->report, " Width of peaks fixed in search"));
  EXPECT_NEAR(run->results.fwhm[0], 6.0, 1e-9) << "only the first given width is used";
}

TEST(Pksrch, WindowsTiesAndCoincidences) {
  std::vector<double> counts(kChannels, 0.0);
  auto search1 = [&](double guess, int w) {
    double g[1] = {guess};
    pksrch(counts.data(), g, kHighestChannel, 1, w);
    return g[0];
  };
  counts[30] = 50, counts[37] = 100;
  EXPECT_EQ(search1(30, 10), 37) << "a guess 7 channels below a maximum moves onto it";
  counts[33] = 100;
  EXPECT_EQ(search1(30, 10), 37) << "of equal counts the highest channel wins";
  EXPECT_EQ(search1(200.2, 10), 210) << "an empty window ends on its last channel";
  counts.assign(kChannels, -1.0);
  EXPECT_EQ(search1(200.2, 10), 200.2) << "all negative: unchanged";
  counts.assign(kChannels, 0.0);
  counts[5] = counts[25] = 9;
  counts[4] = counts[26] = 10;
  EXPECT_EQ(search1(15.7, 10), 25) << "window 5 .. 25";
  counts[4] = counts[26] = 0;
  counts[1] = 9;
  counts[0] = 100;
  EXPECT_EQ(search1(5.7, 10), 5) << "window 1 .. 15: channel 0 never looked at";
  EXPECT_EQ(search1(65530.5, 10), kHighestChannel) << "window cut at the highest channel";

  // Two guesses finding one maximum return to the given values; the scan
  // of a peak stops at the first following peak with another position.
  counts.assign(kChannels, 0.0);
  counts[100] = 1000;
  counts[300] = 1000;
  double g[4] = {95, 104, 300, 100};
  pksrch(counts.data(), g, kHighestChannel, 4, 10);
  EXPECT_EQ(g[0], 95);
  EXPECT_EQ(g[1], 104);
  EXPECT_EQ(g[2], 300);
  EXPECT_EQ(g[3], 100) << "equal to peak 1 but behind a different one: kept";
}

TEST(Koltex, CoincidentGuessesHeldShowTheGivenValues) {
  Planted p;
  p.peaks = {{100.0, 5.0, 30000.0}};
  p.background = {10};
  FitCase c;
  c.first = 70, c.last = 130, c.guesses = {96, 103}, c.widths = {5};
  c.flags = flags_of(0, 0, 0, 1, 0);  // same width, given positions
  const auto run = fit_planted(c, p, 0);
  EXPECT_EQ(run->positions[0], 96);
  EXPECT_EQ(run->positions[1], 103);
  EXPECT_EQ(run->results.centroid[0], 96);
  EXPECT_EQ(run->results.centroid[1], 103);
  const std::vector<plosk::peakgen::Fitted> f = plosk::peakgen::read_fitted(run->report);
  ASSERT_EQ(f.size(), 2u) << run->report;
  EXPECT_EQ(f[0].centroid, 96.0);
  EXPECT_EQ(f[1].centroid, 103.0);
}

// A small peak 12 channels above a big one, held at its given centroid:
// the peak search would move the guess onto the big peak's flank (channel
// 502) where the fit could never move it back.  Every model that holds the
// centroids uses them as given, and no search line is written.
TEST(Koltex, HeldCentroidsAreUsedAsGiven) {
  Planted p;
  p.peaks = {{500.0, 8.0, 30000.0}, {512.0, 8.0, 3000.0}};
  p.background = {20};
  p.origin = 470;
  const struct {
    Model model;
    Flags flags;
  } cases[] = {
      {Model::gsymfc, flags_of(0, 0, 0, 1, 0)},  // -widthopt same -peakopt given
      {Model::gfwfc, flags_of(1, 0, 1, 1, 0)},   // -widthopt given -peakopt given
      {Model::gsfwfc, flags_of(1, 1, 1, 1, 0)},  // the same with the skew shape
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(model_name(t.model));
    FitCase c;
    c.first = 470, c.last = 540, c.nb = 2, c.guesses = {500, 512}, c.widths = {8}, c.skews = {8}, c.flags = t.flags;
    const auto run = fit_planted(c, p, 7);
    const std::string& r = run->report;
    ASSERT_EQ(run->outcome.model, t.model);
    EXPECT_FALSE(has_line(r, " Search on Centroid guesses")) << r;
    EXPECT_TRUE(has_line(r, " Centroids of peaks fixed in search")) << r;
    EXPECT_EQ(run->positions[1], 512.0);
    EXPECT_EQ(run->results.centroid[1], 512.0) << r;
    EXPECT_NEAR(run->results.area[1], 3000.0, 4 * run->results.darea[1]) << r;
    EXPECT_LT(plosk::peakgen::read_value(r, "   Chisq per degree of freedom"), 1.6) << r;
  }
}

// The skew models' area and FWHM errors come from the full covariance of
// the height and the two side widths: the side widths share the centroid
// and are anti-correlated, which narrows the error of their mean.
TEST(Results, SkewErrorsPropagateTheFullCovariance) {
  const double h = 1000, wh = 5, wl = 3;
  double a[kMaxPar + 1] = {0, 10, h, wh, wl, 7};  // c, h, wH, wL, b1
  static Mat covar;
  covar = Mat{};
  const double var[] = {0, 0.01, 100, 0.04, 0.09, 0.5};
  for (int q = 1; q <= 5; ++q) covar(q, q) = var[q];
  auto set = [](int q, int r, double v) { covar(q, r) = covar(r, q) = v; };
  set(2, 3, -0.5), set(2, 4, -0.5), set(3, 4, -0.05), set(1, 3, 0.01);
  std::vector<double> fit(40), peak(40), background(40);
  Results res;
  std::string report;
  xskew(nullptr, 0, 0, 30, 1, 1, 0, fit.data(), peak.data(), background.data(), res, a, covar, report);
  const double m = (wh + wl) / 2;
  const double g[] = {kSqrtPi * m, kSqrtPi * h / 2, kSqrtPi * h / 2};  // by h, wH, wL
  double v = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) v += g[i] * g[j] * covar(2 + i, 2 + j);
  EXPECT_NEAR(res.area[0], kSqrtPi * h * m, 1e-9);
  EXPECT_NEAR(res.darea[0], std::sqrt(v), 1e-9);
  EXPECT_NEAR(res.dwidth[0], 0.5 * std::sqrt(0.04 + 0.09 - 2 * 0.05), 1e-12);
  EXPECT_NEAR(res.dfwhm[0], kFwhmFactor * res.dwidth[0], 1e-12);
  EXPECT_NEAR(res.dfwhm_hi[0], kFwhmFactor * 0.2, 1e-12) << "each side keeps its own error";
  EXPECT_NEAR(res.dfwhm_lo[0], kFwhmFactor * 0.3, 1e-12);
}

// Values too wide for their fields are printed in full, so the table still
// reads: an area of two million in the default model's 9-column field, and
// the error of the background area over 8192 channels with an order-5
// background, whose variance takes powers of 8191 up to the eleventh.
TEST(Koltex, WideValuesArePrintedInFull) {
  Planted p;
  p.peaks = {{3000.0, 8.0, 2.0e6}, {6000.0, 8.0, 50000.0}};
  p.background = {50, 0.01, -1e-6};
  FitCase c;
  c.first = 0, c.last = 8191, c.nb = 6, c.guesses = {3000, 6000}, c.widths = {8};
  const auto run = fit_planted(c, p, 5);
  const std::string& r = run->report;
  ASSERT_EQ(run->outcome.model, Model::gsym);
  EXPECT_TRUE(run->outcome.search.converged) << r;
  EXPECT_EQ(r.find('*'), r.find("*(Fit-Total)")) << "the only asterisk is the check line's own\n" << r;
  const std::vector<plosk::peakgen::Fitted> f = plosk::peakgen::read_fitted(r);
  ASSERT_EQ(f.size(), 2u) << r;
  EXPECT_NEAR(f[0].area, run->results.area[0], 0.005) << r;
  EXPECT_NEAR(f[0].area, 2.0e6, 4 * f[0].darea);
  EXPECT_NEAR(f[0].darea, run->results.darea[0], 0.005);
  const Results& res = run->results;
  EXPECT_TRUE(std::isfinite(res.dbackground_area) && res.dbackground_area > 0) << res.dbackground_area;
  std::istringstream bg(line_with(r, "   Background Area"));
  std::string w1, w2, sep;
  double area = 0, error = 0;
  bg >> w1 >> w2 >> area >> sep >> error;
  EXPECT_EQ(sep, "+/-") << r;
  EXPECT_NEAR(area, res.background_area, 0.005) << r;
  EXPECT_NEAR(error, res.dbackground_area, 0.005) << r;
}

TEST(Koltex, ManyPeaksAtTheLimitsOfEveryModel) {
  // The largest peak counts each model takes, and one peak, on spectra of
  // well-separated peaks; a model's limit + 1 is refused.
  for (Model m : {Model::gsym, Model::gsymf, Model::gsymfc, Model::gskew, Model::gskewf, Model::glor, Model::glorf,
                  Model::gfwvc, Model::gfwfc, Model::gsfwvc, Model::gsfwfc}) {
    SCOPED_TRACE(model_name(m));
    Flags f;
    switch (m) {
      case Model::gsym: f = flags_of(1, 0, 0, 0, 0); break;
      case Model::gsymf: f = flags_of(0, 0, 0, 0, 0); break;
      case Model::gsymfc: f = flags_of(0, 0, 0, 1, 0); break;
      case Model::gskew: f = flags_of(1, 1, 0, 0, 0); break;
      case Model::gskewf: f = flags_of(0, 1, 0, 0, 0); break;
      case Model::glor: f = flags_of(1, 0, 0, 0, 1); break;
      case Model::glorf: f = flags_of(0, 0, 0, 0, 1); break;
      case Model::gfwvc: f = flags_of(1, 0, 1, 0, 0); break;
      case Model::gfwfc: f = flags_of(1, 0, 1, 1, 0); break;
      case Model::gsfwvc: f = flags_of(1, 1, 1, 0, 0); break;
      case Model::gsfwfc: f = flags_of(1, 1, 1, 1, 0); break;
      case Model::none: break;
    }
    ASSERT_EQ(choose_model(effective_flags(f)), m);
    const int most = max_peaks(m);
    EXPECT_EQ(check_fit(f, most + 1, 6, 0, 100, "s", "w", "p"),
              most < 30 ? "too many PEAKS (max of " + std::to_string(most) + ")" : "too many PEAKS (max of 30)");
    for (int n : {1, most}) {
      Planted p;
      p.shape = m == Model::glor || m == Model::glorf ? Shape::lorentz : Shape::gauss;
      FitCase c;
      // Six background coefficients over a long range are poorly conditioned;
      // the many-peak fits take a straight background.
      c.first = 1000, c.last = 1000 + 40 * n + 39, c.nb = n == 1 ? 6 : 2, c.widths = {6}, c.skews = {6};
      c.flags = f;
      // Held centroids stay where the search put them, which on noisy data
      // is the channel of most counts: hold them at the planted positions.
      if (f.centroids_held) c.half_width = 0;
      p.origin = c.first;
      p.background = {30};
      for (int k = 0; k < n; ++k) {
        p.peaks.push_back({c.first + 40.0 + 40 * k, 6.0, 5000.0 + 100 * k});
        c.guesses.push_back(c.first + 40.0 + 40 * k);
      }
      const auto run = fit_planted(c, p, 7 + static_cast<uint64_t>(n));
      ASSERT_EQ(run->outcome.model, m) << run->report;
      EXPECT_EQ(static_cast<int>(plosk::peakgen::read_fitted(run->report).size()), n) << run->report;
      for (int k = 0; k < n; ++k)
        EXPECT_NEAR(run->results.area[k], 5000.0 + 100 * k, 4 * std::fabs(run->results.darea[k])) << k << run->report;
      EXPECT_LT(plosk::peakgen::read_value(run->report, "   Chisq per degree of freedom"), 1.3) << run->report;
    }
  }
}

TEST(Koltex, DegenerateInputsKeepTheReportWhole) {
  struct Case {
    const char* what;
    int first, last, nb;
    std::vector<double> guesses;
    Flags flags;
    bool converged;
  };
  const Case cases[] = {
      {"empty spectrum", 100, 160, 2, {130}, flags_of(1, 0, 0, 0, 0), false},
      {"one channel", 100, 100, 1, {100}, flags_of(1, 0, 0, 0, 0), false},
      {"fewer channels than parameters", 100, 103, 3, {101}, flags_of(1, 0, 0, 0, 0), false},
      {"two held centroids on one channel", 100, 160, 1, {130, 130}, flags_of(1, 0, 1, 1, 0), false},
      {"peak on the first channel", 100, 160, 1, {100}, flags_of(1, 0, 1, 0, 0), true},
      {"peak on the last channel", 100, 160, 1, {160}, flags_of(0, 0, 0, 0, 0), true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    Planted p;
    p.background = {5};
    if (std::string(t.what) != "empty spectrum") {
      p.peaks = {{static_cast<double>(t.guesses[0]), 5.0, 3000.0}};
    } else {
      p.background = {0};
    }
    FitCase c;
    c.first = t.first, c.last = t.last, c.nb = t.nb, c.guesses = t.guesses, c.widths = {5}, c.flags = t.flags;
    c.half_width = std::string(t.what).find("held") != std::string::npos ? 0 : 10;
    const auto run = fit_planted(c, p, 0);
    const std::string& r = run->report;
    EXPECT_EQ(run->outcome.search.converged, t.converged) << r;
    EXPECT_EQ(has_line(r, " Fit did not converge: errors not valid"), !t.converged) << r;
    EXPECT_EQ(line_with(r, "   Chisq per degree of freedom = ").size(), 43u) << r;
    EXPECT_EQ(r.substr(r.size() - 3), "\n\n\n");
    for (int ch = 0; ch < kChannels; ++ch) {
      if (ch >= t.first && ch <= t.last) continue;
      ASSERT_EQ(run->fit[static_cast<size_t>(ch)], 0.0) << ch;
    }
  }
  // An empty spectrum checks against a total of 0: asterisks, not a number.
  FitCase c;
  c.first = 10, c.last = 50, c.guesses = {30}, c.widths = {4};
  const auto run = fit_counts(c, std::vector<int32_t>(41, 0), 10);
  EXPECT_EQ(line_with(run->report, "   Check"), "   Check=100*(Fit-Total)/Total = ******* %") << run->report;
}

TEST(Koltex, CombinationsWithoutAModelAreRefused) {
  EXPECT_EQ(check_fit(flags_of(1, 0, 0, 1, 0), 1, 3, 0, 100, "gauss", "different", "given"),
            "no fit model for SHAPE=gauss WIDTHOPT=different PEAKOPT=given");
  EXPECT_EQ(check_fit(flags_of(0, 2, 0, 0, 0), 1, 3, 0, 100, "skewtail", "same", "different"),
            "no fit model for SHAPE=skewtail WIDTHOPT=same PEAKOPT=different");
  EXPECT_EQ(check_fit(flags_of(1, 2, 1, 1, 0), 1, 3, 0, 100, "skewtail", "given", "given"), "");
  EXPECT_EQ(check_fit(flags_of(1, 0, 1, 1, 1), 30, 3, 0, 100, "lorentz", "given", "given"),
            "too many PEAKS (max of 24)");
  EXPECT_EQ(check_fit(flags_of(1, 1, 0, 0, 0), 19, 3, 0, 100, "skew", "different", "different"),
            "too many PEAKS (max of 18)");
  // The driver itself runs nothing it cannot.
  FitCase c;
  c.first = 0, c.last = 50, c.guesses = {25}, c.widths = {4}, c.flags = flags_of(1, 0, 0, 1, 0);
  const auto run = fit_counts(c, std::vector<int32_t>(51, 3), 0);
  EXPECT_EQ(run->outcome.model, Model::none);
  EXPECT_EQ(run->report, "");
}

TEST(Koltex, WidestRange) {
  Planted p;
  p.peaks = {{30000.0, 8.0, 50000.0}};
  p.background = {3};
  FitCase c;
  c.first = 0, c.last = 65535, c.nb = 1, c.guesses = {29995}, c.widths = {8};
  const auto run = fit_planted(c, p, 99);
  EXPECT_TRUE(run->outcome.search.converged) << run->report;
  EXPECT_NEAR(run->results.centroid[0], 30000.0, 4 * run->results.dcentroid[0]);
  EXPECT_NEAR(run->results.area[0], 50000.0, 4 * run->results.darea[0]);
  EXPECT_EQ(run->fit[65536], 0.0);
}

TEST(Sketch, PlotScriptScalesAndBlocks) {
  Planted p;
  p.peaks = {{50.0, 5.0, gauss_area(800, 5.0)}};
  p.background = {200};
  FitCase c;
  c.first = 30, c.last = 70, c.guesses = {50}, c.widths = {5};
  const auto run = fit_planted(c, p, 0);
  SketchInput in;
  in.counts = run->counts.data();
  in.fit = run->fit.data();
  in.background = run->background.data();
  in.first = 30, in.last = 70, in.draw_fit = true, in.n = 1, in.nb = 1, in.results = &run->results;
  in.title1 = "demo";
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  sketch(f, in);
  rewind(f);
  std::string text;
  for (int ch; (ch = fgetc(f)) != EOF;) text += static_cast<char>(ch);
  fclose(f);
  const std::vector<std::string> ls = lines_of(text);
  ASSERT_GT(ls.size(), 10u);
  EXPECT_EQ(ls[0], "A4P");
  EXPECT_EQ(ls[1], "PICTURE 6 16 18 26");
  // Largest value 1000: p = 1000, 1.25 * 1000 / p = 1.25, so the top is 2000.
  EXPECT_EQ(ls[2], "SCALE Y 0 2000 1000");
  EXPECT_EQ(ls[3], "SCALE X 30 70");
  EXPECT_EQ(ls[7], fmt_f(29.5, 12, 2) + fmt_f(200.0, 12, 2));
  EXPECT_TRUE(has_line(text, "XTEXT 9.5  14.5 \\T20 Channel Number"));
  EXPECT_TRUE(has_line(text, "demo" + std::string(36, ' ')));
  EXPECT_TRUE(has_line(text, "LINE DOTDASH"));
}
