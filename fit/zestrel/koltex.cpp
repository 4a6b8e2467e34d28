// The fit driver koltex, the choice of model and the peak search.
#include "koltex.h"

#include <cmath>

#include "format.h"

namespace plosk::fit {

// Works on its own copy, so the caller's flags change only where the result is assigned back, as
// koltex does for a Lorentzian fit. The different_widths switch is kept, because it still decides
// between glor and glorf.
Flags effective_flags(Flags f) {
  if (f.lorentzian) f.skew_mode = f.widths_held = f.centroids_held = 0;
  return f;
}

// Held widths are settled first: different_widths plays no part there, and skew modes 1 and 2 lead
// to the same model. With free widths, skew mode 2 has no model, and neither has a symmetric shape
// with held centroids and a width per peak.
Model choose_model(const Flags& f) {
  if (f.widths_held) {
    if (f.lorentzian) return Model::none;  // cleared by effective_flags
    const bool skew = f.skew_mode != 0;
    if (f.centroids_held) return skew ? Model::gsfwfc : Model::gfwfc;
    return skew ? Model::gsfwvc : Model::gfwvc;
  }
  if (f.lorentzian) {
    if (f.skew_mode != 0 || f.centroids_held) return Model::none;
    return f.different_widths ? Model::glor : Model::glorf;
  }
  switch (f.skew_mode) {
    case 0:
      if (f.centroids_held) return f.different_widths ? Model::none : Model::gsymfc;
      return f.different_widths ? Model::gsym : Model::gsymf;
    case 1: return f.different_widths ? Model::gskew : Model::gskewf;
    default: return Model::none;
  }
}

const char* model_name(Model m) {
  switch (m) {
    case Model::gsym: return "gsym";
    case Model::gsymf: return "gsymf";
    case Model::gsymfc: return "gsymfc";
    case Model::gskew: return "gskew";
    case Model::gskewf: return "gskewf";
    case Model::glor: return "glor";
    case Model::glorf: return "glorf";
    case Model::gfwvc: return "gfwvc";
    case Model::gfwfc: return "gfwfc";
    case Model::gsfwvc: return "gsfwvc";
    case Model::gsfwfc: return "gsfwfc";
    case Model::none: break;
  }
  return "none";
}

bool holds_centroids(Model m) { return m == Model::gsymfc || m == Model::gfwfc || m == Model::gsfwfc; }

// The vector needs room for the peak entries and six background values: (80 - 6) / 3 = 24 peaks of
// three entries, or (80 - 6) / 4 = 18 of four. Models with common widths need at most 2 * 30 + 2 +
// 6 = 68 entries, so kMaxPeaks is their limit.
int max_peaks(Model m) {
  switch (m) {
    case Model::gsym:
    case Model::glor: return (kMaxPar - kMaxBackground) / 3;  // 24
    case Model::gskew: return (kMaxPar - kMaxBackground) / 4;  // 18
    case Model::none: return 0;
    default: return kMaxPeaks;
  }
}

// Counts held entries too, since they sit in the same vector. The terms are the entries per peak,
// then the one or two common widths, then nb background coefficients; these sums must agree with
// the layouts of the set-up routines.
int model_parameters(Model m, int n, int nb) {
  switch (m) {
    case Model::gsym:
    case Model::glor: return 3 * n + nb;
    case Model::gskew: return 4 * n + nb;
    case Model::gsymf:
    case Model::gsymfc:
    case Model::glorf:
    case Model::gfwvc:
    case Model::gfwfc: return 2 * n + 1 + nb;
    case Model::gskewf:
    case Model::gsfwvc:
    case Model::gsfwfc: return 2 * n + 2 + nb;
    case Model::none: break;
  }
  return 0;
}

// Leaves out the held entries, so koltex can take the result from the number of points to get the
// degrees of freedom. For gfwfc with 3 peaks and nb = 2 the vector has 2 * 3 + 1 + 2 = 9 entries,
// of which 3 heights and 2 coefficients vary.
int varied_parameters(Model m, int n, int nb) {
  switch (m) {
    case Model::gsymfc: return n + nb + 1;
    case Model::gfwvc:
    case Model::gsfwvc: return 2 * n + nb;
    case Model::gfwfc:
    case Model::gsfwfc: return n + nb;
    default: return model_parameters(m, n, nb);
  }
}

std::string check_fit(const Flags& flags, int n, int nb, int first, int last, const char* shape, const char* widthopt,
                      const char* peakopt) {
  const Model m = choose_model(effective_flags(flags));
  // Must come before the peak limit: max_peaks gives 0 for Model::none, so a bad option
  // combination would be reported as too many peaks.
  if (m == Model::none)
    return std::string("no fit model for SHAPE=") + shape + " WIDTHOPT=" + widthopt + " PEAKOPT=" + peakopt;
  if (n < 1) return "no PEAKS argument(s) at all";
  if (n > max_peaks(m)) return "too many PEAKS (max of " + std::to_string(max_peaks(m)) + ")";
  if (nb < 0 || nb > kMaxBackground) return "invalid background polynomial order (0..5)";
  // The last channel accepted is 65535, so the widest window, 0 to 65535, has exactly 65536
  // channels.
  if (first < 0 || last > kHighestChannel - 1 || last < first) return "fitting over too many channels (65536 maximum)";
  return "";
}

void pksrch(const double* counts, double* guesses, int highest, int n, int w) {
  if (n > kMaxPeaks) n = kMaxPeaks;
  if (highest > kHighestChannel) highest = kHighestChannel;
  double found[kMaxPeaks];
  // Channel numbers of a window, kept in range before they become integers.
  auto channel = [](double v) { return static_cast<int>(std::trunc(std::fmax(-1e9, std::fmin(1e9, v)))); };
  for (int i = 0; i < n; ++i) {
    // The given position stands if the window turns out empty or holds no count of 0 or more.
    // Results are collected in found, so the given values remain at hand for the duplicate step
    // below.
    found[i] = guesses[i];
    if (std::isnan(guesses[i])) continue;
    int lo = channel(guesses[i] - w);
    // Channel 0 is left out of the search. A guess of 100.7 with w = 3 searches channels 97 to
    // 103, as both ends are truncated.
    if (lo <= 0) lo = 1;
    int hi = channel(guesses[i] + w);
    if (hi > highest) hi = highest;
    double best = 0;
    for (int j = lo; j <= hi; ++j) {
      // With >= a tie goes to the later channel. A window of zeros therefore moves the guess to
      // its last channel.
      if (counts[j] >= best) {
        found[i] = j;
        best = counts[j];
      }
    }
  }
  // Two peaks on one channel would start the fit with identical centroids. Guesses 100 and 104
  // that both land on 102 go back to 100 and 104. The comparison runs over followers in list order
  // and stops at the first that differs.
  for (int i = 0; i + 1 < n; ++i) {
    for (int j = i + 1; j < n && found[i] == found[j]; ++j) {
      found[i] = guesses[i];
      found[j] = guesses[j];
    }
  }
  for (int i = 0; i < n; ++i) guesses[i] = found[i];
}

FitOutcome koltex(const double* counts, int highest, int first, int last, int n, int nb, double* positions,
                  const double* widths, const double* skews, double width1, double skew1, int search_half_width,
                  Flags& flags, double& total, double* fit, double* peak, double* background, Results& results,
                  double& chisq, std::string& report) {
  (void)skews;
  FitOutcome out;
  // A refused fit returns the default outcome, with Model::none, and leaves the report, positions
  // and flags untouched. The option names are empty because the message is dropped.
  if (!check_fit(flags, n, nb, first, last, "", "", "").empty()) return out;

  report += "\n";
  report += " Koltex: least-squares fit of peaks on a polynomial background\n";
  report += " Version 3.0\n";
  report += " Number of peaks=" + fmt_i(n, 5) + "\n";
  report += " Number of background parameters=" + fmt_i(nb, 5) + "\n";
  report += " Start channel=" + fmt_i(first, 5) + "  End Channel=" + fmt_i(last, 5) + "\n";
  if (flags.lorentzian) {
    report += " Lorentzian peak shape\n";
    // Cleared before the lines below are written, so a Lorentzian report does not claim held
    // centroids or widths.
    flags = effective_flags(flags);
  } else if (flags.skew_mode != 0) {
    report += " Asymmetric (skew) Gaussian shape \n";
  } else {
    report += " Symmetric Gaussian shape \n";
  }
  // Given centroids that the model holds are used as given: the peak
  // search would move them to the highest channel nearby, which may belong
  // to a neighbour, and the fit could never move them back.
  const Model model = choose_model(effective_flags(flags));
  const bool search = search_half_width != 0 && !holds_centroids(model);
  if (search) report += " Search on Centroid guesses\n";
  if (flags.centroids_held) report += " Centroids of peaks fixed in search\n";
  if (flags.different_widths == 0) report += " Single width, Fwhm=" + fmt_f(width1, 5, 1) + "\n";
  else report += " Different widths for peaks\n";
  if (flags.widths_held) report += " Width of peaks fixed in search\n";
  if (search) pksrch(counts, positions, highest, n, search_half_width);

  const int npts = last - first + 1;
  total = 0;
  for (int ch = first; ch <= last; ++ch) total += counts[ch];

  // Being static, this matrix is shared by successive calls, so two fits must not run at the same
  // time.
  static Mat covar;  // the driver's, shared by all models
  ParVector a = {};
  out.model = model;
  out.points = npts;
  out.varied = varied_parameters(out.model, n, nb);
  // The set-up routines take the last channel by reference and may shorten the window. The copy
  // carries the shortened end to the results routine and leaves last as given.
  int fitlast = last;
  chisq = 0;
  switch (out.model) {
// The set-up must run first: it leaves the fitted parameters, covariance and chi-square that the
// results routine turns into curves and the table. The variable arguments are the width list, the
// first width, or the first width and skew, as each set-up takes them.
#define PLOSK_FIT(setup, results_routine, ...)                                                                      \
  out.search = setup(counts, peak, background, first, fitlast, n, nb, positions, __VA_ARGS__, a, covar, chisq,      \
                     report);                                                                                      \
  results_routine(counts, highest, first, fitlast, n, nb, total, fit, peak, background, results, a, covar, report); \
  break;
    case Model::gsym: PLOSK_FIT(gsym, xsym, widths)
    case Model::gsymf: PLOSK_FIT(gsymf, xsymf, width1)
    case Model::gsymfc: PLOSK_FIT(gsymfc, xsymfc, width1)
    case Model::gskew: PLOSK_FIT(gskew, xskew, widths)
    case Model::gskewf: PLOSK_FIT(gskewf, xskewf, width1)
    case Model::glor: PLOSK_FIT(glor, xlor, widths)
    case Model::glorf: PLOSK_FIT(glorf, xlorf, width1)
    case Model::gfwvc: PLOSK_FIT(gfwvc, xfwvc, width1)
    case Model::gfwfc: PLOSK_FIT(gfwfc, xfwfc, width1)
    case Model::gsfwvc: PLOSK_FIT(gsfwvc, xsfwvc, width1, skew1)
    case Model::gsfwfc: PLOSK_FIT(gsfwfc, xsfwfc, width1, skew1)
#undef PLOSK_FIT
    case Model::none: break;
  }
  if (!out.search.converged) report += " Fit did not converge: errors not valid\n";

  // Compares the fitted areas, background included, with the raw counts of the window: a sum of
  // 990 against a total of 1000 prints -1.00 %.
  double sum = results.background_area;
  for (int k = 0; k < n; ++k) sum += results.area[k];
  report += "   Check=100*(Fit-Total)/Total = " + fmt_f(100.0 * (sum - total) / total, 7, 2) + " %\n";
  report += "   Chisq per data point        = " + fmt_f(chisq, 10, 2) + "\n";
  // chisq is per data point, so it is scaled back by the points before the division: 0.95 with 101
  // points and 5 varied parameters gives 0.95 * 101 / 96, printed as 1.00.
  const int dof = npts - out.varied;
  // With no more points than varied parameters there are no degrees of
  // freedom: the field shows asterisks rather than a negative value.
  const double per_dof = dof > 0 ? static_cast<double>(static_cast<float>(npts)) * chisq /
                                       static_cast<double>(static_cast<float>(dof))
                                 : NAN;
  report += "   Chisq per degree of freedom = " + fmt_f(per_dof, 10, 2) + "\n\n\n";
  return out;
}

}  // namespace plosk::fit
