// Automatic gain matching: the centroid search of two control peaks in each
// gain spectrum, the rescaling of the detector's coefficients, the pass
// headers and footers of the sort log and the coefficient file
// "auto_gains".  Runs on the user code's thread inside get_block.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "zqsort_internal.h"
#include "trusted_files.h"

extern "C" {

// The six texts are printed through log_raw, where the compiler's format check is off, so a
// changed conversion must be matched by hand in every log_raw call that uses the text.
const char* format3_header = "  Spectrum   |    a    |   b   |     c    | peak 1 (shift 1)| peak 2 (shift 2)\n";
const char* format3_control = "control peak |   ---   |  ---  |   ---    |%8.3f +- %4.1f |%8.3f +- %4.1f \n";
const char* format3a = "%12s |%9.4f|%7.4f|%10.7f|%8.3f(%7.3f)|%8.3f(%7.3f)\n";
const char* format3b = "%12s |%9.4f|%7.4f|%10.7f| *********** bad centroid ************ \n";
const char* format3c = "%12s |%9.4f|%7.4f|%10.7f|%8.3f(-------)|%8.3f(-------)\n";
const char* format1 = "%s [%s  %s  %ld:%ld]\n";
const char* format2 = "%ld blocks;     %ld events;     %ld total events\n";
gaintable sortgains[256];
headerrec1 ag_header;
// Nonzero only while determine_initial_gains runs its pass. autogain then reports and writes the
// coefficients it is given and searches no spectrum.
int resolve_initial_autogains = 0;
int ngainshifts = 0;
char output_gainfile[128] = "";

}  // extern "C"

namespace {

// Set by autogain_set and read by the searches, so autogain_set has to run before autogain.
double control_peak[2] = {0, 0};
double control_pkwidth[2] = {0, 0};
double max_deviation = 0;
double min_peakarea = 0;
long nevents = 0;
long nblocks = 0;
// Points into the sort control block and stays null without one. init_flag then answers 0, which
// means normal gain matching.
headerrec1* agptr = nullptr;
FILE* auto_fp = nullptr;
// Results of the last find_centroid calls, shared by all spectra. autogain must use them before
// the next spectrum is searched.
double centre[2], prev_centre[2], shift[2];

void logf(int raw, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logf(int raw, const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  sort_message(line, raw);
}

// The format texts are variables (the user code may use them): printed
// through a non-literal format on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void log_raw(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  sort_message(line, 1);
}
#pragma GCC diagnostic pop

int init_flag() { return agptr != nullptr ? agptr->init_autogain_flag : 0; }
int badpeak() { return sort_cntl != nullptr ? sort_cntl->autogain_badpeak : 0; }

// Without an open file this does nothing, so a pass whose file could not be created still
// completes its log.
void write_coefficients(int group, const char* name, const gaintable* g) {
  if (auto_fp != nullptr)
    std::fprintf(auto_fp, "%d (%f %f %f)                    !! %s\n", group, g->a, g->b, g->c, name);
}

void divider() {
  const char* d = sort_cntl != nullptr ? sort_cntl->divider : "";
  logf(1, "%.*s\n", static_cast<int>(strnlen(d, 79)), d);
}

void bad_centroid(int group, const char* name, gaintable* g) {
  // With setting 2 the spectrum is switched off: a zero b makes autogain return early on later
  // passes. The values are set first so that the log and the file show them.
  if (badpeak() == 2) {
    g->a = -1;
    g->b = 0;
  }
  log_raw(format3b, name, g->a, g->b, g->c);
  write_coefficients(group, name, g);
}

// The counts of a channel clamped into the spectrum: windows next to its
// ends never read outside it.
struct Counts {
  const int* s;
  int n;
  // Needs n of at least 1, which autogain checks before it starts a search.
  int operator[](int x) const { return s[std::clamp(x, 0, n - 1)]; }
};

// The centroid search of one peak; true when found (centre[k] set).
bool find_centroid(const Counts& s, int k, const peaktable& p) {
  centre[k] = prev_centre[k] = 0;
  // The limits are truncated to whole channels and kept inside the spectrum: peak 100.5 with width
  // 5 gives channels 95 to 105.
  const int leftchan = std::max(static_cast<int>(p.peak - p.width), 0);
  const int rightchan = std::min(static_cast<int>(p.peak + p.width), s.n - 1);
  int max = 0, max_chan = 0;
  // The strict comparison keeps the first of equal maxima. An empty range or one without positive
  // counts leaves max_chan at 0, which is taken as no peak.
  for (int x = leftchan; x <= rightchan; ++x)
    if (s.s[x] > max) {
      max = s.s[x];
      max_chan = x;
    }
  if (max_chan == 0) return false;
  int w = max_chan;
  centre[k] = w;
  // At most five centroids are computed, since the sixth round gives up. The first one is compared
  // with 0, so agreement normally takes at least two rounds.
  for (int iterations = 0;; ++iterations) {
    const int xlo = static_cast<int>(w - control_pkwidth[k]);
    const int xhi = static_cast<int>(w + control_pkwidth[k]);
    // 64-bit sums: channel times counts passes 2^31 in busy spectra.
    int64_t totcounts = 0, totcent = 0;
    for (int x = std::max(xlo, 0); x <= std::min(xhi, s.n - 1); ++x) {
      totcounts += s.s[x];
      totcent += static_cast<int64_t>(x) * s.s[x];
    }
    // The lowest of three channels at each window edge estimates the background, so one high
    // channel there does not raise it.
    const int back1 = std::min({s[xlo - 1], s[xlo], s[xlo + 1]});
    const int back2 = std::min({s[xhi - 1], s[xhi], s[xhi + 1]});
    if (iterations == 5) return false;
    const int ycent = s[static_cast<int>(centre[k])];
    // The height above the mean background must reach twice the square root of the counts. With
    // 100 counts at the centre, backgrounds of 70 and 74 leave 28 and pass the limit of 20; two of
    // 85 leave 15 and fail.
    if (ycent - (back1 + back2) / 2 < 2.0 * std::sqrt(std::max(ycent, 0))) return false;
    // Guards the division below against an empty sum.
    if (totcounts <= 0) {
      centre[k] = -1;
      return false;
    }
    centre[k] = static_cast<double>(totcent) / static_cast<double>(totcounts);
    if (std::fabs(centre[k] - prev_centre[k]) <= max_deviation) return true;
    prev_centre[k] = centre[k];
    // The next window is centred on the new centroid, so the search walks from the highest channel
    // towards the middle of the peak.
    w = static_cast<int>(centre[k]);
  }
}

}  // namespace

extern "C" {

void autogain_init(void) {
  agptr = sort_cntl != nullptr ? &sort_cntl->agptr : nullptr;
  auto_fp = nullptr;
  const char* dir = sort_cntl != nullptr ? sort_cntl->sortdir : ".";
  std::snprintf(output_gainfile, sizeof output_gainfile, "%.*s/auto_gains",
                static_cast<int>(strnlen(dir, sizeof sort_cntl->sortdir)), dir);
  resolve_initial_autogains = all_gains_found = nthgainblock = ngainshifts = nbadspectra = 0;
  nevents = 0;
  if (zqsort::traced(1)) std::printf("Autogain_init: &agptr = @%p\n", static_cast<void*>(agptr));
}

int autogain_set(peaktable4 peaks, float peakarea, float deviation) {
  control_peak[0] = peaks.peak1;
  control_pkwidth[0] = peaks.width1;
  control_peak[1] = peaks.peak2;
  control_pkwidth[1] = peaks.width2;
  min_peakarea = peakarea;
  max_deviation = deviation;
  if (resolve_initial_autogains != 0) {
    divider();
    log_raw(format3_control, control_peak[0], control_pkwidth[0], control_peak[1], control_pkwidth[1]);
    divider();
  }
  return 0;
}

// Fits a straight line that carries the two present energies onto the control energies. With
// control 100 and 500, measured 60 and 260 and coefficients 0, 1, 0, the gain is 2 and the offset
// -20, giving -20, 2, 0. On -1 the coefficients are untouched.
int calcgain(const double* control, const double* measured, gaintable* g) {
  const bool traced = zqsort::traced(2);
  if (std::fabs(measured[1] - measured[0]) < 0.1) {
    if (traced) std::printf("CALCGAIN: peaks in same place, returning...");
    return -1;
  }
  if (traced) {
    std::printf("CALCGAIN: old coeffs: %f %f %f\n", g->a, g->b, g->c);
    std::printf("          peaks: %f %f\n", measured[0], measured[1]);
  }
  const double e0 = g->a + measured[0] * (g->b + measured[0] * g->c);
  const double e1 = g->a + measured[1] * (g->b + measured[1] * g->c);
  if (traced) std::printf("...shifted energies: [0]=%f [1]=%f\n", e0, e1);
  // Different channels can still give nearly equal energies, for instance with a tiny b, and the
  // gain would then blow up.
  if (std::fabs(e1 - e0) < 0.1) return -1;
  const double gain = (control[1] - control[0]) / (e1 - e0);
  const double offset = control[0] - e0 * gain;
  if (traced) std::printf("...shift factors after calc: [0]=%f [1]=%f\n", offset, gain);
  // The line is applied to the whole old polynomial, so all three coefficients scale by the gain
  // and only a takes the offset.
  g->a = static_cast<float>(offset + gain * g->a);
  g->b = static_cast<float>(gain * g->b);
  g->c = static_cast<float>(gain * g->c);
  if (traced) std::printf("...gain parameters after calc: %f %f %f\n", g->a, g->b, g->c);
  return 0;
}

int autogain(int group, const char* name, int* spectrum, int nchans, gaintable* gains, peaktable* peak,
             peaktable* save) {
  if (gains == nullptr || peak == nullptr || save == nullptr) return -1;
  if (name == nullptr) name = "";
  // Skips spectra without a usable linear gain, among them those switched off for a bad peak.
  if (gains->b < 0.0001f) return 0;
  // Saved positions are filled in by a successful search and zeroed by a failed one during
  // initialisation, so two nonzero values mean the last attempt found both peaks.
  const bool peaks_resolved = save[0].peak >= 0.1f && save[1].peak >= 0.1f;
  if (resolve_initial_autogains != 0) {
    if (peaks_resolved) {
      log_raw(format3a, name, gains->a, gains->b, gains->c, peak[0].peak, 0.0, peak[1].peak, 0.0);
    } else {
      if (badpeak() == 2) {
        gains->a = -1;
        gains->b = 0;
      }
      log_raw(format3b, name, gains->a, gains->b, gains->c);
      save[0].peak = save[1].peak = 0;
    }
    write_coefficients(group, name, gains);
    return 0;
  }
  const bool initialising = init_flag() != 0;
  const Counts s{spectrum, nchans};
  const bool usable = spectrum != nullptr && nchans > 0;
  // The order matters: the spectrum is checked before it is read, and past this point both
  // centroids are valid.
  if (!usable || !find_centroid(s, 0, peak[0]) || !find_centroid(s, 1, peak[1])) {
    // A failure during initialisation is not logged, only marked by clearing the saved peaks. The
    // spectrum keeps its counts on this path.
    if (initialising && peaks_resolved) save[0].peak = save[1].peak = 0;
    if (!initialising) bad_centroid(group, name, gains);
    ++nbadspectra;
    all_gains_found = 0;
    return -1;
  }
  auto moved = [&](int k) {
    // During initialisation a peak with no saved position always counts as moved, so the first
    // success is recorded even when the centroid lies exactly where expected.
    return (std::fabs(save[k].peak) < 0.1f && initialising) || std::fabs(centre[k] - peak[k].peak) > max_deviation;
  };
  // One moved peak is enough; both positions and all coefficients are then renewed together.
  const int k = moved(0) ? 0 : moved(1) ? 1 : -1;
  bool line_written = false;
  if (k >= 0) {
    if (centre[k] < 0 || centre[k] > nchans) {
      log_raw(format3b, name, gains->a, gains->b, gains->c);
      write_coefficients(group, name, gains);
      line_written = true;
    } else {
      for (int j = 0; j < 2; ++j) {
        // The shift and the saved position need the old peak value, so both are taken before it is
        // overwritten.
        shift[j] = centre[j] - peak[j].peak;
        save[j].peak = peak[j].peak;
        peak[j].peak = static_cast<float>(centre[j]);
      }
      // Works on a copy so that the result can still be rejected. If calcgain declines, the copy
      // equals the old set.
      gaintable fresh = *gains;
      calcgain(control_peak, centre, &fresh);
      // Outside initialisation, a jump in b from 1.0 to 1.35 is refused and logged, and the old
      // coefficients stay.
      if (!initialising && std::fabs(fresh.b - gains->b) > 0.3f) {
        log_raw(format3a, name, gains->a, gains->b, gains->c, peak[0].peak, shift[0], peak[1].peak, shift[1]);
        logf(1, "AUTOGAIN: %12s: large linear gain shift,coefficients not updated\n", name);
      } else {
        *gains = fresh;
        if (!initialising) {
          ++ngainshifts;
          log_raw(format3a, name, gains->a, gains->b, gains->c, peak[0].peak, shift[0], peak[1].peak, shift[1]);
        }
      }
    }
  }
  if (!line_written) write_coefficients(group, name, gains);
  // In normal running the spectrum is emptied so that the next pass sees only new counts; during
  // initialisation the counts go on accumulating.
  if (!initialising || resolve_initial_autogains != 0)
    std::memset(spectrum, 0, static_cast<size_t>(nchans) * sizeof(int));
  return 0;
}

// Opens the coefficient file that write_coefficients fills, so each call needs
// print_autogain_footers after it to close the file.
void print_autogain_headers(void) {
  // Never through a link, never into another user's file.
  std::string why;
  int fd = -1;
  {
    // In the sort directory, with the rights of whoever named it.
    plosk::files::FileRights rights(sort_sortdir_writer());
    if (rights.ok()) fd = plosk::files::create_file(output_gainfile, O_WRONLY | O_TRUNC, 0666, why);
  }
  auto_fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
  // When fdopen fails it does not take over the descriptor, which must be closed here.
  if (auto_fp == nullptr && fd >= 0) close(fd);
  if (auto_fp == nullptr) std::printf("***Cannot create file for final autogain coeffs...");
  divider();
  if (init_flag() != 0) {
    logf(0, "Attempt to calculate initial gain coefficients after %d blocks:\n\n", nthgainblock);
    logf(0, "Minimum peakarea: %f, maximum deviation: %f\n", min_peakarea, max_deviation);
    logf(0, "Data value x adjusted according to:  a + bx + cx^2\n\n");
  } else {
    nblocks = sort_cntl != nullptr ? static_cast<long>(sort_cntl->input[0].blocks_processed) : 0;
    // Stream numbers start at 1 and the array at 0; with no current stream the count is reported
    // as 0.
    nevents = events_input != nullptr && current_stream >= 1 ? static_cast<long>(events_input[current_stream - 1]) : 0;
    logf(0, "Gain drifts after %ld blocks (%ld events):\n\n", nblocks, nevents);
  }
  divider();
  sort_message(format3_header, 1);
  divider();
  // Counted afresh for each pass, so the footer reports this pass alone.
  ngainshifts = nbadspectra = 0;
}

void print_autogain_footers(void) {
  divider();
  if (auto_fp != nullptr) std::fclose(auto_fp);
  // Reset so that coefficients written between passes are dropped rather than sent to a closed
  // file.
  auto_fp = nullptr;
  if (init_flag() == 0)
    logf(1, "%d %s shifted, %d %s with insufficient peak resolution\n\n", ngainshifts,
         ngainshifts == 1 ? "gain" : "gains", nbadspectra, nbadspectra == 1 ? "spectrum" : "spectra");
}

// Ends initialisation. The initial flag stays set until the footer is printed, because it selects
// the header text and suppresses the summary of shifts; it is cleared before the rewind, so what
// follows runs in normal mode.
int determine_initial_gains(void) {
  resolve_initial_autogains = 1;
  print_autogain_headers();
  nbadspectra = 0;
  if (perform_autogain_ptr != nullptr) perform_autogain_ptr();
  print_autogain_footers();
  resolve_initial_autogains = 0;
  if (agptr != nullptr) agptr->init_autogain_flag = 0;
  rewind_files();
  return 0;
}

int autogain_initialising(void) { return init_flag(); }

void autogain_flush(void) {}

}  // extern "C"
