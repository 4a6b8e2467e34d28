// The stated errors against the spread of the fitted values over many noise
// draws of one planted spectrum: for each quantity the pulls (value - mean
// of the values) / stated error have a width near 1 when the errors are
// right.  With 200 draws the width itself is known to 5 %, so the band
// 0.8 .. 1.2 holds four of its deviations (with a few dozen draws it would
// hold two, and chance alone would leave it now and then); a draw is a fit
// of 81 channels, the whole test a tenth of a second.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit_fixture.h"

using namespace plosk::fit;
using namespace plosk::fit::test;
using plosk::peakgen::Planted;
using plosk::peakgen::Shape;

namespace {

constexpr int kDraws = 200;

struct Spread {
  std::vector<double> value, error;
  // Width of the pulls about the mean of the values.
  double pull_width() const {
    double mean = 0;
    for (double v : value) mean += v;
    mean /= static_cast<double>(value.size());
    double sum = 0;
    for (size_t i = 0; i < value.size(); ++i) sum += std::pow((value[i] - mean) / error[i], 2);
    return std::sqrt(sum / static_cast<double>(value.size() - 1));
  }
};

}  // namespace

TEST(Pulls, StatedErrorsMatchTheSpreadOfTheFits) {
  struct Case {
    const char* what;
    Model model;
    Flags flags;
    Shape shape;
    double fwhm_low;
    double area;
  };
  const Case cases[] = {
      {"skew", Model::gskew, flags_of(1, 1, 0, 0, 0), Shape::skew, 4.5, 20000},
      {"gauss", Model::gsym, flags_of(1, 0, 0, 0, 0), Shape::gauss, 0, 20000},
      {"lorentz", Model::glor, flags_of(1, 0, 0, 0, 1), Shape::lorentz, 0, 20000},
      {"weak gauss", Model::gsym, flags_of(1, 0, 0, 0, 0), Shape::gauss, 0, 300},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    Planted p;
    p.shape = t.shape;
    p.peaks = {{500.3, 8.0, t.area, t.fwhm_low}};
    p.background = {30, -0.05};
    p.origin = 460;
    FitCase c;
    c.first = 460, c.last = 540, c.nb = 2, c.guesses = {500}, c.widths = {7}, c.flags = t.flags;
    Spread centroid, area, fwhm;
    FitRun fitted;
    for (uint64_t seed = 1; seed <= kDraws; ++seed) {
      fit_planted_into(fitted, c, p, 1000 + seed);
      const FitRun* run = &fitted;
      ASSERT_EQ(run->outcome.model, t.model);
      ASSERT_TRUE(run->outcome.search.converged) << "seed " << seed << run->report;
      const Results& r = run->results;
      centroid.value.push_back(r.centroid[0]), centroid.error.push_back(r.dcentroid[0]);
      area.value.push_back(r.area[0]), area.error.push_back(r.darea[0]);
      fwhm.value.push_back(r.fwhm[0]), fwhm.error.push_back(r.dfwhm[0]);
    }
    for (const auto& [name, s] : {std::pair{"centroid", &centroid}, {"area", &area}, {"fwhm", &fwhm}}) {
      const double w = s->pull_width();
      EXPECT_GT(w, 0.8) << name;
      EXPECT_LT(w, 1.2) << name;
    }
  }
}
