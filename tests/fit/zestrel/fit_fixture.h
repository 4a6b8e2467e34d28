// Runs the fit driver on a synthetic spectrum, as the program does: counts
// through single precision into the channel array, the curves and results
// of the run kept for the checks.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "koltex.h"
#include "synthetic.h"

namespace plosk::fit::test {

struct FitRun {
  std::vector<double> counts = std::vector<double>(kChannels, 0.0);
  std::vector<double> fit = std::vector<double>(kChannels, 0.0);
  std::vector<double> peak = std::vector<double>(kChannels, 0.0);
  std::vector<double> background = std::vector<double>(kChannels, 0.0);
  Results results;
  FitOutcome outcome;
  Flags flags;
  double positions[kMaxPeaks] = {};
  double total = 0, chisq = 0;
  std::string report;
  int written_first = 0, written_last = -1;  // channels the fit has written
};

struct FitCase {
  int first = 0, last = 0;
  int nb = 1;
  std::vector<double> guesses;
  std::vector<double> widths;  // filled up with the last one
  std::vector<double> skews;
  Flags flags;
  int half_width = 10;
};

inline void set_counts(FitRun& run, int first, const std::vector<int32_t>& counts) {
  for (size_t i = 0; i < counts.size(); ++i)
    run.counts[static_cast<size_t>(first) + i] = static_cast<double>(static_cast<float>(counts[i]));
}

// Fits the counts (of channels from counts_first on) into `run`, which may
// hold an earlier fit: tests of many draws reuse its channel arrays (a few
// MB, cleared where the earlier fit wrote) rather than make new ones.
inline void fit_counts_into(FitRun& run, const FitCase& c, const std::vector<int32_t>& counts, int counts_first) {
  for (int ch = run.written_first; ch <= run.written_last; ++ch) {
    const size_t i = static_cast<size_t>(ch);
    run.counts[i] = run.fit[i] = run.peak[i] = run.background[i] = 0;
  }
  run.written_first = std::max(0, std::min(c.first, counts_first));
  run.written_last = std::min(kChannels - 1, std::max(c.last, counts_first + static_cast<int>(counts.size()) - 1));
  run.results = Results();
  run.outcome = FitOutcome();
  run.total = run.chisq = 0;
  run.report.clear();
  set_counts(run, counts_first, counts);
  double widths[kMaxPeaks] = {}, skews[kMaxPeaks] = {};
  const int n = static_cast<int>(c.guesses.size());
  for (int k = 0; k < kMaxPeaks; ++k) run.positions[k] = k < n ? c.guesses[static_cast<size_t>(k)] : 0;
  for (int k = 0; k < kMaxPeaks; ++k) {
    if (!c.widths.empty()) widths[k] = c.widths[std::min(static_cast<size_t>(k), c.widths.size() - 1)];
    if (!c.skews.empty()) skews[k] = c.skews[std::min(static_cast<size_t>(k), c.skews.size() - 1)];
  }
  run.flags = c.flags;
  run.outcome = koltex(run.counts.data(), kHighestChannel, c.first, c.last, n, c.nb, run.positions, widths, skews,
                       widths[0], skews[0], c.half_width, run.flags, run.total, run.fit.data(), run.peak.data(),
                       run.background.data(), run.results, run.chisq, run.report);
}

inline std::unique_ptr<FitRun> fit_counts(const FitCase& c, const std::vector<int32_t>& counts, int counts_first) {
  auto run = std::make_unique<FitRun>();
  fit_counts_into(*run, c, counts, counts_first);
  return run;
}

// Fits the planted spectrum over c.first .. c.last (seed 0: no noise).
inline void fit_planted_into(FitRun& run, const FitCase& c, const peakgen::Planted& p, uint64_t seed) {
  fit_counts_into(run, c, peakgen::make_counts(p, c.first, c.last - c.first + 1, seed), c.first);
}
inline std::unique_ptr<FitRun> fit_planted(const FitCase& c, const peakgen::Planted& p, uint64_t seed) {
  auto run = std::make_unique<FitRun>();
  fit_planted_into(*run, c, p, seed);
  return run;
}

inline Flags flags_of(int different, int skew, int held_w, int held_c, int lor) {
  Flags f;
  f.different_widths = different;
  f.skew_mode = skew;
  f.widths_held = held_w;
  f.centroids_held = held_c;
  f.lorentzian = lor;
  return f;
}

}  // namespace plosk::fit::test
