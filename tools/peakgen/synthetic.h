// Synthetic spectra with planted peaks, for the peak fitter's tests, its
// benchmark and the demo; and the reader of the peak table in the fitter's
// report, so that fitted values can be set beside the planted ones.
//
// Areas, widths and heights follow the fitter's own definitions: a
// Gaussian of FWHM f has the width parameter w = f / 1.665109223 and the
// area sqrt(pi) * h * w; a skew Gaussian the mean of its two side widths; a
// Lorentzian of FWHM f the half width G = f / 2 and the area pi * h * G.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plosk::peakgen {

enum class Shape { gauss, skew, lorentz };

struct Peak {
  double centroid = 0;  // channel
  double fwhm = 0;      // channels (skew: the high side)
  double area = 0;      // counts
  double fwhm_low = 0;  // skew: the low side (0: as fwhm)
};

struct Planted {
  Shape shape = Shape::gauss;
  std::vector<Peak> peaks;
  std::vector<double> background;  // polynomial coefficients in (channel - origin)
  int origin = 0;
};

// Expected counts of a channel.
double expected(const Planted& p, int channel);
// Counts of channels first .. first + count - 1: Poisson-distributed around
// the expected counts with a generator seeded by `seed`, or the expected
// counts rounded to integers when `seed` is 0.
std::vector<int32_t> make_counts(const Planted& p, int first, int count, uint64_t seed);

// One peak of the fitter's results table.
struct Fitted {
  int number = 0;
  double centroid = 0, dcentroid = 0, area = 0, darea = 0, fwhm = 0, dfwhm = 0;
  double height = 0, dheight = 0;  // Lorentzian tables only
};

// The peaks of the results table in a fitter report (or in Zestrel's whole
// output).  Fields printed as asterisks read as NaN.
std::vector<Fitted> read_fitted(const std::string& report);
// A value of a report line "... = value" that starts with `label` (such as
// "   Check=100*(Fit-Total)/Total"); NaN when missing.
double read_value(const std::string& report, const std::string& label);

}  // namespace plosk::peakgen
