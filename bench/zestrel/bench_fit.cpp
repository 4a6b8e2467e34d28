// Time per fit of the peak fitter beside SciPy's least_squares on the same
// problems: a 1-peak and a 30-peak fit (Gaussians of one common width on a
// straight background) on seeded Poisson spectra, with the same model,
// start values and weights.  Prints both times, their ratio and both
// chi-squares per point.
//
//   bench_fit [repeats]        (default 200; SciPy gets a tenth of them)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "koltex.h"
#include "synthetic.h"

using namespace plosk::fit;
using plosk::peakgen::Planted;

namespace {

// One fit to time. The channels first to last are both included, and the guesses are absolute
// channel numbers. The start values built in main end with exactly two background terms, so nb has
// to stay 2 unless that list changes too.
struct Problem {
  const char* name;
  int first, last, nb;
  Planted planted;
  std::vector<double> guesses;
  double width;
};

// Seconds are the mean per fit; chisq and area come from the last repetition, and area is that of
// the first peak only.
struct Ours {
  double seconds, chisq, area;
  int steps;
};

// Runs the same fit repeats times, which must be at least 1 because the total time is divided by
// it. The positions koltex leaves after the first run are handed back in searched, still as
// absolute channels.
Ours time_ours(const Problem& p, const std::vector<double>& counts, int repeats, std::vector<double>& searched) {
  std::vector<double> fit(kChannels), peak(kChannels), background(kChannels);
  double widths[kMaxPeaks], skews[kMaxPeaks] = {};
  for (double& w : widths) w = p.width;
  Ours out{};
  const int n = static_cast<int>(p.guesses.size());
  const auto began = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) {
    // Filled again from the guesses on every pass, since koltex changes the array and a later fit
    // would otherwise start from an earlier result.
    double positions[kMaxPeaks] = {};
    for (int k = 0; k < n; ++k) positions[k] = p.guesses[static_cast<size_t>(k)];
    Flags flags;
    flags.different_widths = 0;
    Results results;
    std::string report;
    double total = 0;
    koltex(counts.data(), kHighestChannel, p.first, p.last, n, p.nb, positions, widths, skews, widths[0], 0.0, 10,
           flags, total, fit.data(), peak.data(), background.data(), results, out.chisq, report);
    out.area = results.area[0];
    if (r == 0) {
      searched.assign(positions, positions + n);
      out.steps = 0;
      // Each " IT =" in the report counts as one progress line; the ++at steps past the match just
      // found so that the search moves on.
      for (size_t at = 0; (at = report.find(" IT =", at)) != std::string::npos; ++at) ++out.steps;
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / repeats;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? atoi(argv[1]) : 200;
  // atoi gives 0 for text that is not a number, so that ends here as well.
  if (repeats < 1) {
    fprintf(stderr, "usage: bench_fit [repeats]\n");
    return 2;
  }
  std::vector<Problem> problems;
  {
    Problem one{"1 peak, 41 channels", 80, 120, 2, {}, {97}, 5.0};
    one.planted.peaks = {{100.3, 6.0, 12000.0}};
    one.planted.background = {20, 0.1};
    one.planted.origin = 80;
    problems.push_back(one);
    Problem many{"30 peaks, 1240 channels", 1000, 2239, 2, {}, {}, 6.5};
    many.planted.background = {40, -0.01};
    many.planted.origin = 1000;
    // Peaks lie about 40 channels apart and the guesses miss by about 2 to alternate sides: k = 1
    // plants 1080.25 and guesses 1082.
    for (int k = 0; k < 30; ++k) {
      many.planted.peaks.push_back({1040.0 + 40 * k + 0.25 * (k % 3), 6.0, 4000.0 + 300 * k});
      many.guesses.push_back(1040.0 + 40 * k + (k % 2 ? 2 : -2));
    }
    problems.push_back(many);
  }
  const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  printf("%-26s %14s %14s %10s %12s %12s\n", "fit", "ours s/fit", "scipy s/fit", "ratio", "chisq ours", "chisq scipy");
  for (const Problem& p : problems) {
    const int npts = p.last - p.first + 1;
    const std::vector<int32_t> raw = plosk::peakgen::make_counts(p.planted, p.first, npts, 4242);
    // Indexed by absolute channel, with zeros outside the fitted range.
    std::vector<double> counts(kChannels, 0.0);
    for (int i = 0; i < npts; ++i)
      counts[static_cast<size_t>(p.first + i)] = static_cast<double>(static_cast<float>(raw[static_cast<size_t>(i)]));
    std::vector<double> searched;
    // Has to run before SciPy, whose start positions are taken from searched.
    const Ours ours = time_ours(p, counts, repeats, searched);

    // The same start values as the common-width set-up makes them.
    const int n = static_cast<int>(searched.size());
    // Order: position and height for each peak, one shared width, then background level and slope;
    // 5 values for one peak, 63 for thirty.
    std::vector<double> start;
    for (int k = 0; k < n; ++k) {
      // Positions count from the first fitted channel, so 97 in a range starting at 80 becomes 17.
      start.push_back(searched[static_cast<size_t>(k)] - p.first);
      start.push_back(counts[static_cast<size_t>(std::lround(searched[static_cast<size_t>(k)]))]);
    }
    start.push_back(p.width / kFwhmFactor);
    start.push_back(counts[static_cast<size_t>(p.first)]);
    // Slope of the straight line through the counts of the two end channels.
    start.push_back((counts[static_cast<size_t>(p.last)] - counts[static_cast<size_t>(p.first)]) /
                    static_cast<float>(p.last - p.first));
    char path[] = "/tmp/bench_fit.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
      perror("mkstemp");
      return 1;
    }
    close(fd);
    {
      // The inner scope closes the stream, so the data are on file before the script opens it.
      std::ofstream f(path);
      // 17 significant digits bring every double back unchanged.
      f.precision(17);
      f << n << " " << p.nb << " " << npts << "\n";
      for (double v : start) f << v << " ";
      f << "\n";
      for (int i = 0; i < npts; ++i) f << counts[static_cast<size_t>(p.first + i)] << " ";
      f << "\n";
      for (int i = 0; i < npts; ++i) {
        // Poisson error of the count, held to at least 1 so that an empty channel does not get a
        // zero error: 0 gives 1, 100 gives 10.
        const double s = std::sqrt(counts[static_cast<size_t>(p.first + i)]);
        f << ((s < 1 || std::isnan(s)) ? 1.0 : s) << " ";
      }
      f << "\n";
    }
    const std::string cmd = std::string(python) + " " + PLOSK_BENCH_DIR "/scipy_fit.py " + path + " " +
                            std::to_string(std::max(1, repeats / 10));
    FILE* pipe = popen(cmd.c_str(), "r");
    // Stay NAN if the script prints nothing, so the row still shows our own figures.
    double scipy_s = NAN, scipy_chisq = NAN, scipy_area = NAN;
    if (!pipe || fscanf(pipe, "%lf %lf %lf", &scipy_s, &scipy_chisq, &scipy_area) != 3)
      fprintf(stderr, "bench_fit: no figures from %s (is python3-scipy installed?)\n", cmd.c_str());
    // pclose waits for the script to end, so the file is removed only after its last use.
    if (pipe) pclose(pipe);
    unlink(path);
    // The ratio is SciPy's time over ours; above 1 means koltex is faster.
    printf("%-26s %14.3e %14.3e %9.0fx %12.4f %12.4f\n", p.name, ours.seconds, scipy_s, scipy_s / ours.seconds,
           ours.chisq, scipy_chisq);
    printf("%-26s first peak's area: ours %.2f, scipy %.2f; our progress lines: %d\n", "", ours.area, scipy_area,
           ours.steps);
  }
  return 0;
}
