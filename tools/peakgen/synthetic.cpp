/*
 * Computes the counts expected in a channel from a polynomial background plus peaks of one shape,
 * turns them into integer spectra with or without Poisson noise, and reads numbers back out of the
 * fitter's text report. A spectrum draws its channels in order from a single seeded generator, so
 * a channel's noise depends on the channels before it. The report readers split lines into tokens
 * and convert them with one helper, which yields NaN for a field that is not wholly a number.
 */
#include "synthetic.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

namespace plosk::peakgen {

namespace {

constexpr double kFwhmFactor = 1.665109223;
constexpr double kSqrtPi = 1.772453851;
constexpr double kPi = 3.141592654;

double number(const std::string& token) {
  if (token.find('*') != std::string::npos) return NAN;
  char* end = nullptr;
  const double v = strtod(token.c_str(), &end);
  return end && *end == '\0' ? v : NAN;
}

std::vector<std::string> tokens(const std::string& text) {
  std::string line;  // "+/-" separates like a blank
  for (size_t i = 0; i < text.size(); ++i) {
    // Steps over all three characters, so "12.3+/-0.4" gives two tokens while the minus of "-3.5"
    // stays.
    if (text.compare(i, 3, "+/-") == 0) {
      line += ' ';
      i += 2;
    } else {
      line += text[i];
    }
  }
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

}  // namespace

double expected(const Planted& p, int channel) {
  const double t = channel - p.origin;
  double v = 0, power = 1;
  // Coefficients 10 and 2 with origin 100 give 10 + 2 * 3 = 16 at channel 103.
  for (double b : p.background) {
    v += b * power;
    power *= t;
  }
  for (const Peak& k : p.peaks) {
    const double d = channel - k.centroid;
    switch (p.shape) {
      case Shape::gauss: {
        const double w = k.fwhm / kFwhmFactor;
        v += k.area / (kSqrtPi * w) * std::exp(-(d / w) * (d / w));
        break;
      }
      case Shape::skew: {
        const double wh = k.fwhm / kFwhmFactor;
        const double wl = (k.fwhm_low > 0 ? k.fwhm_low : k.fwhm) / kFwhmFactor;
        const double w = d < 0 ? wl : wh;
        // Each side is half a Gaussian, so the height follows from the mean of both widths.
        v += k.area / (kSqrtPi * (wh + wl) / 2) * std::exp(-(d / w) * (d / w));
        break;
      }
      case Shape::lorentz: {
        const double g = k.fwhm / 2;
        v += k.area / (kPi * g) * g * g / (d * d + g * g);
        break;
      }
    }
  }
  return v;
}

std::vector<int32_t> make_counts(const Planted& p, int first, int count, uint64_t seed) {
  std::vector<int32_t> out(static_cast<size_t>(count > 0 ? count : 0));
  std::mt19937_64 random(seed);
  for (int i = 0; i < count; ++i) {
    const double mean = expected(p, first + i);
    // The Poisson distribution needs a mean above 0; a mean at or below it is rounded instead and
    // can give a negative count.
    if (seed == 0 || mean <= 0) {
      out[static_cast<size_t>(i)] = static_cast<int32_t>(std::lround(mean));
    } else {
      std::poisson_distribution<int32_t> poisson(mean);
      out[static_cast<size_t>(i)] = poisson(random);
    }
  }
  return out;
}

std::vector<Fitted> read_fitted(const std::string& report) {
  std::vector<std::string> lines;
  {
    std::istringstream in(report);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  std::vector<Fitted> out;
  size_t i = 0;
  // The table header: 13 blanks, then "Centroid".
  while (i < lines.size() && lines[i].rfind("             Centroid", 0) != 0) ++i;
  if (i == lines.size()) return out;
  const bool lorentz = lines[i].find("Height/Area") != std::string::npos;
  ++i;
  const bool skew = i < lines.size() && lines[i].find("Fwhmhi") != std::string::npos;
  if (skew) i += 2;
  for (; i < lines.size(); ++i) {
    const std::vector<std::string> t = tokens(lines[i]);
    // A line without seven fields, or whose first is not a whole number, ends the table.
    if (t.size() != 7 || t[0].find_first_not_of("0123456789") != std::string::npos) break;
    Fitted f;
    f.number = atoi(t[0].c_str());
    f.centroid = number(t[1]);
    f.dcentroid = number(t[2]);
    if (lorentz) {
      f.height = number(t[3]);
      f.dheight = number(t[4]);
    } else {
      f.area = number(t[3]);
      f.darea = number(t[4]);
    }
    f.fwhm = number(t[5]);
    f.dfwhm = number(t[6]);
    // Lorentzian rows carry the height; the area and its error stand on the next line, which ++i
    // consumes.
    if (lorentz && i + 1 < lines.size()) {
      const std::vector<std::string> a = tokens(lines[++i]);
      if (a.size() == 2) {
        f.area = number(a[0]);
        f.darea = number(a[1]);
      }
    }
    if (skew) i += 2;
    out.push_back(f);
  }
  return out;
}

double read_value(const std::string& report, const std::string& label) {
  std::istringstream in(report);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(label, 0) != 0) continue;
    // The search starts behind the label because a label may itself contain '=', as
    // "Check=100*(Fit-Total)/Total" does.
    const size_t eq = l.find('=', label.size());
    if (eq == std::string::npos) return NAN;
    const std::vector<std::string> t = tokens(l.substr(eq + 1));
    return t.empty() ? NAN : number(t[0]);
  }
  return NAN;
}

}  // namespace plosk::peakgen
