// The peak fitter: peak search, the peak models with their start values and
// results tables, and the fit driver koltex.
//
// Channel arrays (counts and curves) are indexed by channel number and hold
// kChannels entries (channels 0 .. 65536).  The report (progress lines,
// results table, check and chi-square lines) is appended to a text.
#pragma once

#include <cstdio>
#include <string>

#include "solver.h"

namespace plosk::fit {

inline constexpr int kMaxPeaks = 30;
inline constexpr int kMaxBackground = 6;
inline constexpr int kHighestChannel = 65536;
inline constexpr int kChannels = kHighestChannel + 1;
inline constexpr double kFwhmFactor = 1.665109223;  // FWHM / width parameter, as the reports have it
inline constexpr double kSqrtPi = 1.772453851;
inline constexpr double kHalfSqrtPi = 0.8862269255;
inline constexpr double kPi = 3.141592654;

// Switches of the fit, from the program's options.
struct Flags {
  int different_widths = 1;  // 1: a width per peak (or given widths); 0: one common width
  int skew_mode = 0;         // 0 symmetric, 1 skew, 2 skew tail
  int widths_held = 0;       // 1: the given widths are held
  int centroids_held = 0;    // 1: the given positions are held
  int lorentzian = 0;        // 1: Lorentzian shape
};

enum class Model { none, gsym, gsymf, gsymfc, gskew, gskewf, glor, glorf, gfwvc, gfwfc, gsfwvc, gsfwfc };

// The flags as the driver uses them: the Lorentzian shape clears the skew
// mode and both held flags.
Flags effective_flags(Flags flags);
// The model of (effective) flags; Model::none where there is none.
Model choose_model(const Flags& flags);
const char* model_name(Model m);
// Whether a model holds the given centroids (no peak search runs for it).
bool holds_centroids(Model m);
// Most peaks a model's 80-entry parameter vector takes (with its six
// background start values).
int max_peaks(Model m);
// Parameters in the vector (P) and varied parameters (V).
int model_parameters(Model m, int n, int nb);
int varied_parameters(Model m, int n, int nb);

// What the results routine of a model gives, per peak (index 0 .. n-1) and
// for the background.
struct Results {
  double centroid[kMaxPeaks] = {}, dcentroid[kMaxPeaks] = {};
  double area[kMaxPeaks] = {}, darea[kMaxPeaks] = {};
  double height[kMaxPeaks] = {}, dheight[kMaxPeaks] = {};
  double fwhm[kMaxPeaks] = {}, dfwhm[kMaxPeaks] = {};
  double width[kMaxPeaks] = {}, dwidth[kMaxPeaks] = {};       // the width parameter (w, mean of wH/wL, or Gamma)
  double fwhm_hi[kMaxPeaks] = {}, dfwhm_hi[kMaxPeaks] = {};   // skew models
  double fwhm_lo[kMaxPeaks] = {}, dfwhm_lo[kMaxPeaks] = {};
  double background[kMaxBackground] = {}, dbackground[kMaxBackground] = {};
  double background_area = 0, dbackground_area = 0;
};

// How a run of koltex went.
struct FitOutcome {
  Model model = Model::none;
  SearchOutcome search;
  int varied = 0;  // V
  int points = 0;  // N
};

// Moves each guess to the channel with the most counts within w channels
// (the highest such channel); guesses that end on the channel of the
// following peak return to the given values.
void pksrch(const double* counts, double* guesses, int highest, int n, int w);

// The fit driver.  positions[30] are replaced by the searched positions and
// flags by the effective flags.  The curves and results are filled by the
// chosen model's results routine; the report lines are appended to report.
// The caller has checked the inputs (check_fit gives the refusals).
FitOutcome koltex(const double* counts, int highest, int first, int last, int n, int nb, double* positions,
                  const double* widths, const double* skews, double width1, double skew1, int search_half_width,
                  Flags& flags, double& total, double* fit, double* peak, double* background, Results& results,
                  double& chisq, std::string& report);

// Empty when koltex can run the fit; else the reason, as the program's
// one-line refusal.  `shape`, `widthopt` and `peakopt` name the options in
// the message of a combination without a model.
std::string check_fit(const Flags& flags, int n, int nb, int first, int last, const char* shape,
                      const char* widthopt, const char* peakopt);

// ---- The models: set-up (start values and fit), model function, results ----

// Set-up routines: last is set to first + N - 1.  Widths: the list (gsym,
// gskew, glor) or the first width (the others).
SearchOutcome gsym(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                   const double* pos, const double* widths, double* a, Mat& covar, double& chisq, std::string& report);
SearchOutcome gsymf(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                    const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report);
SearchOutcome gsymfc(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                     const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report);
SearchOutcome gskew(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                    const double* pos, const double* widths, double* a, Mat& covar, double& chisq,
                    std::string& report);
SearchOutcome gskewf(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                     const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report);
SearchOutcome glor(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                   const double* pos, const double* widths, double* a, Mat& covar, double& chisq, std::string& report);
SearchOutcome glorf(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                    const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report);
SearchOutcome gfwvc(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                    const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report);
SearchOutcome gfwfc(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                    const double* pos, double width1, double* a, Mat& covar, double& chisq, std::string& report);
SearchOutcome gsfwvc(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                     const double* pos, double width1, double skew1, double* a, Mat& covar, double& chisq,
                     std::string& report);
SearchOutcome gsfwfc(const double* counts, double* pcurve, double* bcurve, int first, int& last, int n, int nb,
                     const double* pos, double width1, double skew1, double* a, Mat& covar, double& chisq,
                     std::string& report);

// Model functions (the solver's interface; entries as in the layouts).
using ModelRoutine = void(double t, const double* a, double* y, double* dyda, int ma, int n, int nb,
                          const double* pcurve, const double* bcurve, int n1, int n2);
ModelRoutine fgaus, fgausf, fsymfc, fskew, fskewf, flor, florf, fgfwvc, fgfwfc, fgsfwvc, fgsfwfc;

// Results routines: curves over first .. last, the results table and the
// background line.  They do not read counts, highest or total.
using ResultsRoutine = void(const double* counts, int highest, int first, int last, int n, int nb, double total,
                            double* fit, double* peak, double* background, Results& results, const double* a,
                            const Mat& covar, std::string& report);
ResultsRoutine xsym, xsymf, xsymfc, xskew, xskewf, xlor, xlorf, xfwvc, xfwfc, xsfwvc, xsfwfc;

// The plot script of a fit for the outside plotting program.
struct SketchInput {
  const double* counts = nullptr;  // channel arrays
  const double* fit = nullptr;
  const double* background = nullptr;
  int first = 0, last = 0;
  bool log_scale = false;
  bool draw_fit = false;
  const char* title1 = "";
  const char* title2 = "";
  bool lorentzian = false;
  double chisq = 0;
  int n = 0, nb = 0;
  const Results* results = nullptr;
};
void sketch(FILE* out, const SketchInput& in);

}  // namespace plosk::fit
