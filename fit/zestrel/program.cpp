// The program's flow: options (refused before any output), the spectrum,
// the fit between "{" and "} ", then the background and fit curves.
#include "program.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "args.h"
#include "format.h"
#include "koltex.h"

namespace plosk::fit {

namespace {

// Ends the run with a message (crash, sabend, usage), and lines for
// standard error.
struct Stop {
  std::string lines;
  std::string err;
};

[[noreturn]] void crash(const std::string& message, const std::string& err = "") {
  throw Stop{message + "\n", err};
}

[[noreturn]] void sabend(SpectrumInput& input, int /*status: always 8*/) {
  std::string text = input.serror();
  if (text.size() > 128) text.resize(128);
  crash(text);
}

// The message on standard output (what the starting program reads), the
// usage line for the terminal.
[[noreturn]] void usage(const std::string& message) {
  crash(message, "usage: Zestrel -spectrum specname -limit lim1 lim2 ...\n");
}

// The option names; a word that starts with "-" and a letter and is none of
// them is refused (a misspelt option would otherwise be left unread).
constexpr const char* kOptions[] = {"spectrum", "shape", "widthopt", "peakopt", "order",
                                    "limit",    "peaks", "widths",   "skews"};

void check_option_names() {
  char word[kArgLength + 1];
  for (int i = 1; i <= countargs(); ++i) {
    findarg(static_cast<int16_t>(i), word);
    const int n = siglen(word, kArgLength);
    if (n < 2 || word[0] != '-' || !(std::isalpha(static_cast<unsigned char>(word[1])) || word[1] == '-'))
      continue;
    const std::string name(word + 1, static_cast<size_t>(n - 1));
    if (std::find(std::begin(kOptions), std::end(kOptions), name) == std::end(kOptions))
      usage("unknown option -" + name);
  }
}

std::string text_option(const char* name, const char* missing) {
  char text[256];
  int length = 0;
  if (txtin(name, static_cast<int>(strlen(name)), text, sizeof text, &length) != 0) return missing;
  return std::string(text, static_cast<size_t>(length));
}

// Values of a list option, at most 30 (a 31st value fails).
std::vector<double> list_option(const char* name, const char* too_many) {
  std::vector<double> values;
  float v = 0;
  while (rlin(name, static_cast<int>(strlen(name)), &v) == 0) {
    if (values.size() == kMaxPeaks) crash(too_many);
    values.push_back(v);
  }
  return values;
}

// A curve as " {{ lo N } { v v ... }} ", each value truncated toward zero
// (NaN as 0, beyond the 32-bit range as its end).
std::string curve_line(const std::vector<double>& curve, int lo, int hi) {
  std::string line = " {{ " + fmt_i(lo, 11) + " " + fmt_i(hi - lo + 1, 11) + " } {";
  line.reserve(line.size() + 12 * static_cast<size_t>(hi - lo + 1) + 8);
  for (int ch = lo; ch <= hi; ++ch) {
    const double v = curve[static_cast<size_t>(ch)];
    long long i = 0;
    if (std::isnan(v)) i = 0;
    else if (v >= 2147483647.0) i = 2147483647;
    else if (v <= -2147483648.0) i = -2147483648LL;
    else i = static_cast<long long>(std::trunc(v));
    line += ' ';
    line += fmt_i(i, 11);
  }
  line += " }} \n";
  return line;
}

int run(SpectrumInput& input, std::string& out) {
  check_option_names();
  // 1. The spectrum name.
  char name[256];
  int name_length = 80;
  if (txtin("spectrum", 8, name, sizeof name, &name_length) != 0)
    crash("bad SPECTRUM argument:" + std::string(name, static_cast<size_t>(name_length)));
  const std::string spectrum(name, static_cast<size_t>(name_length));

  // 2, 3. Shape, width and peak options.
  Flags flags;
  const std::string shape = text_option("shape", "gauss");
  if (shape == "gauss") flags.skew_mode = 0;
  else if (shape == "skew") flags.skew_mode = 1;
  else if (shape == "skewtail") flags.skew_mode = 2;
  else if (shape == "lorentz") flags.lorentzian = 1;
  else crash("bad SHAPE argument (gauss|skew|skewtail|lorentz)" + shape);
  const std::string widthopt = text_option("widthopt", "different");
  if (widthopt == "different") flags.different_widths = 1, flags.widths_held = 0;
  else if (widthopt == "same") flags.different_widths = 0, flags.widths_held = 0;
  else if (widthopt == "given") flags.different_widths = 1, flags.widths_held = 1;
  else crash("bad WIDTHOPT argument (different|same|given)" + widthopt);
  const std::string peakopt = text_option("peakopt", "different");
  if (peakopt == "different") flags.centroids_held = 0;
  else if (peakopt == "given") flags.centroids_held = 1;
  else crash("bad PEAKOPT argument (different|given)" + peakopt);

  // 4. Background order.
  int order = 2;
  if (intin("order", 5, &order) != 0) order = 2;
  if (order < 0 || order > 5) crash("invalid background polynomial order (0..5)");
  const int nb = order + 1;

  // 5. The range.
  int lim1 = 0, lim2 = 0;
  if (intin("limit", 5, &lim1) != 0 || intin("limit", 5, &lim2) != 0) crash("bad LIMIT argument");
  const int lo = std::min(lim1, lim2), hi = std::max(lim1, lim2);

  // 6 - 8. Peaks, widths, skews; the lists are filled up with their last value.
  std::vector<double> peaks = list_option("peaks", "too many PEAKS (max of 30)");
  if (peaks.empty()) crash("no PEAKS argument(s) at all");
  std::vector<double> widths = list_option("widths", "too many WIDTHS (max of 30)");
  if (widths.empty()) crash("no WIDTHS argument(s) at all");
  std::vector<double> skews = list_option("skews", "too many SKEWS (max of 30)");
  if (skews.empty() && flags.skew_mode == 1) crash("no SKEWS argument(s) at all");
  // 9.
  if (flags.skew_mode == 2 && widthopt != "same" && peakopt == "different")
    crash("SHAPE=skewtail requires WIDTHOPT=same|given or PEAKOPT=given");
  // What the fit itself needs: positive widths, the low-side width of the
  // held-width skew fits, a model for the combination, room for the peaks.
  for (double w : widths)
    if (!(w > 0)) crash("invalid WIDTHS (must be greater than 0)");
  for (double s : skews)
    if (!(s > 0)) crash("invalid SKEWS (must be greater than 0)");
  if (skews.empty() && flags.skew_mode != 0 && flags.widths_held && !flags.lorentzian)
    crash("no SKEWS argument(s) at all");
  const int npeaks = static_cast<int>(peaks.size());
  const std::string refused =
      check_fit(flags, npeaks, nb, 0, 0, shape.c_str(), widthopt.c_str(), peakopt.c_str());
  if (!refused.empty()) crash(refused);
  double positions[kMaxPeaks] = {}, wlist[kMaxPeaks] = {}, slist[kMaxPeaks] = {};
  for (int k = 0; k < kMaxPeaks; ++k) {
    if (k < npeaks) positions[k] = peaks[static_cast<size_t>(k)];
    wlist[k] = widths[std::min(static_cast<size_t>(k), widths.size() - 1)];
    if (!skews.empty()) slist[k] = skews[std::min(static_cast<size_t>(k), skews.size() - 1)];
  }

  // 10 - 14. The spectrum and the range.
  if (input.sexpt() != 0 && !input.disc_file(spectrum)) crash("can't connect to experiment");
  int id = 0;
  if (input.sname(spectrum.c_str(), name_length, id) != 0) crash("spectrum not found: " + spectrum);
  if (input.srtit(id) != 0) sabend(input, 8);
  int xfirst = 0, xlength = 0, yfirst = 0, ylength = 0;
  if (input.sinq(id, xfirst, xlength, yfirst, ylength) != 0) sabend(input, 8);
  if (ylength != 0) crash("spectrum not 1d: " + spectrum);
  const long long lo_off = static_cast<long long>(lo) - xfirst, hi_off = static_cast<long long>(hi) - xfirst;
  // The messages name the peaks; what lies outside is the fitting limit.
  auto outside = [&](int limit) {
    return "the fitting limit " + std::to_string(limit) + " lies outside the spectrum's channels " +
           std::to_string(xfirst) + " .. " + std::to_string(static_cast<long long>(xfirst) + xlength - 1) + "\n";
  };
  if (lo_off < 0 || lo_off >= xlength) crash("first peak lies ouside spectrum: " + spectrum, outside(lo));
  if (hi_off < 0 || hi_off >= xlength) crash("last peak lies outside spectrum: " + spectrum, outside(hi));
  if (hi > kHighestChannel - 1 || lo < 0) crash("fitting over too many channels (65536 maximum)");
  if (vecmin(positions, npeaks) < lo || vecmax(positions, npeaks) > hi) crash("some peaks lie outside fitting limits");

  // 15. Counts of lo .. hi, through single precision into the spectrum.
  const int npts = hi - lo + 1;
  std::vector<int32_t> counts(kChannels, 0);
  if (input.sread(id, lo, npts, counts.data() + lo) != 0) sabend(input, 8);
  std::vector<double> spectrum_counts(kChannels, 0.0), fit(kChannels, 0.0), peak(kChannels, 0.0),
      background(kChannels, 0.0);
  for (int ch = lo; ch <= hi; ++ch)
    spectrum_counts[static_cast<size_t>(ch)] = static_cast<double>(static_cast<float>(counts[static_cast<size_t>(ch)]));

  // 16 - 19.
  out += "{\n";
  Results results;
  double total = 0, chisq = 0;
  koltex(spectrum_counts.data(), kHighestChannel, lo, hi, npeaks, nb, positions, wlist, slist, wlist[0], slist[0], 10,
         flags, total, fit.data(), peak.data(), background.data(), results, chisq, out);
  out += "} \n";
  out += curve_line(background, lo, hi);
  out += curve_line(fit, lo, hi);
  return 0;
}

}  // namespace

double vecmin(const double* values, int count) {
  double v = values[0];
  for (int i = 1; i < count; ++i) v = std::min(v, values[i]);
  return v;
}

double vecmax(const double* values, int count) {
  double v = values[0];
  for (int i = 1; i < count; ++i) v = std::max(v, values[i]);
  return v;
}

std::string usage_text(const char* program) {
  return std::string("usage: ") + program + " -spectrum specname -limit lim1 lim2 ...\n" +
         "       -peaks P... -widths W... [-skews S...] [-shape gauss|skew|skewtail|lorentz]\n"
         "       [-widthopt different|same|given] [-peakopt different|given] [-order 0..5]\n"
         "Writes {report} {{lo N} {background}} {{lo N} {fit}} on standard output; a refusal is\n"
         "one line there and status 8.\n";
}

int zestrel(SpectrumInput& input, std::string& out, std::string* err) {
  try {
    return run(input, out);
  } catch (const Stop& stop) {
    out += stop.lines;
    if (err != nullptr) *err += stop.err;
    return 8;
  }
}

}  // namespace plosk::fit
