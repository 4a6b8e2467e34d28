// peakgen: spectra with planted peaks for the peak fitter, and the fitted
// peaks of a Zestrel output set beside the planted ones.
//
//   peakgen make --channels N [--first F] [--seed S] [--shape gauss|skew|lorentz]
//                [--background B0,B1,..] [--origin O] --peak C,FWHM,AREA[,FWHMLO]...
//                [--planted FILE]
//       prints the counts of channels F .. F+N-1 on one line (seed 0: no
//       noise); FILE gets one line per planted peak: "number centroid fwhm area"
//   peakgen fitted < zestrel-output
//       one line per fitted peak: "number centroid dcentroid area darea fwhm dfwhm"
//   peakgen compare FILE < zestrel-output
//       a table of the planted and the fitted centroids, areas and FWHMs
//
// Exit status 0; 1 on a failure, 2 on wrong arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "plosk_cli.h"
#include "synthetic.h"
#include "trusted_files.h"

using namespace plosk::peakgen;

namespace {

const char* const kUsage =
    "usage: peakgen make --channels N [--first F] [--seed S] [--shape gauss|skew|lorentz]\n"
    "                    [--background B0,B1,..] [--origin O] --peak C,FWHM,AREA[,FWHMLO]...\n"
    "                    [--planted FILE]\n"
    "       peakgen fitted < zestrel-output\n"
    "       peakgen compare PLANTED-FILE < zestrel-output\n";

// A command line that is not understood: what is wrong, then the usage.
[[noreturn]] void usage(const std::string& what) { plosk::cli::refuse(2, "%s", what.c_str()); }

double real(const std::string& s, const std::string& what) {
  char* end = nullptr;
  const double v = strtod(s.c_str(), &end);
  if (s.empty() || *end || !std::isfinite(v)) plosk::cli::bad_value(2, what.c_str(), s.c_str(), "not a number");
  return v;
}

std::vector<double> reals(const std::string& s, const std::string& what) {
  std::vector<double> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(real(item, what));
  return out;
}

std::string read_all(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

int make(int argc, char** argv) {
  Planted p;
  int channels = -1, first = 0;
  uint64_t seed = 0;
  bool origin_given = false;
  std::string planted_file;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--channels") channels = static_cast<int>(real(v, a));
    else if (a == "--first") first = static_cast<int>(real(v, a));
    else if (a == "--seed") seed = static_cast<uint64_t>(real(v, a));
    else if (a == "--origin") { p.origin = static_cast<int>(real(v, a)); origin_given = true; }
    else if (a == "--background") p.background = reals(v, a);
    else if (a == "--planted") planted_file = v;
    else if (a == "--shape") {
      if (v == "gauss") p.shape = Shape::gauss;
      else if (v == "skew") p.shape = Shape::skew;
      else if (v == "lorentz") p.shape = Shape::lorentz;
      else plosk::cli::bad_value(2, "--shape", v.c_str(), "gauss, skew or lorentz");
    } else if (a == "--peak") {
      const std::vector<double> f = reals(v, a);
      if (f.size() < 3 || f.size() > 4 || f[1] <= 0)
        plosk::cli::bad_value(2, "--peak", v.c_str(), "C,FWHM,AREA[,FWHMLO] with a FWHM above 0");
      p.peaks.push_back({f[0], f[1], f[2], f.size() == 4 ? f[3] : 0.0});
    } else {
      usage("make: unknown option " + a);
    }
  }
  if (channels == -1) usage("make: no --channels");
  if (channels < 1 || channels > 65537)
    plosk::cli::bad_value(2, "--channels", std::to_string(channels).c_str(), "1 to 65537 channels");
  if (p.peaks.empty()) usage("make: no --peak");
  if (!origin_given) p.origin = first;
  const std::vector<int32_t> counts = make_counts(p, first, channels, seed);
  std::string line;
  for (size_t i = 0; i < counts.size(); ++i) line += (i ? " " : "") + std::to_string(counts[i]);
  printf("%s\n", line.c_str());
  if (!planted_file.empty()) {
    std::string why;
    const int fd = plosk::files::create_file(planted_file.c_str(), O_WRONLY | O_TRUNC, 0666, why);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
      fprintf(stderr, "%s\n", why.empty() ? strerror(errno) : why.c_str());
      if (fd >= 0) close(fd);
      return 1;
    }
    for (size_t k = 0; k < p.peaks.size(); ++k)
      fprintf(f, "%zu %.6g %.6g %.6g\n", k + 1, p.peaks[k].centroid, p.peaks[k].fwhm, p.peaks[k].area);
    if (fclose(f) != 0) {
      perror(planted_file.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, kUsage);
  if (argc < 2) usage("no command");
  const std::string cmd = argv[1];
  if (cmd == "make") return make(argc, argv);
  if (cmd == "fitted" && argc == 2) {
    for (const Fitted& f : read_fitted(read_all(std::cin)))
      printf("%d %.2f %.2f %.2f %.2f %.2f %.2f\n", f.number, f.centroid, f.dcentroid, f.area, f.darea, f.fwhm,
             f.dfwhm);
    return 0;
  }
  if (cmd == "compare" && argc == 3) {
    std::ifstream in(argv[2]);
    if (!in) {
      perror(argv[2]);
      return 1;
    }
    std::vector<Peak> planted;
    for (std::string l; std::getline(in, l);) {
      std::istringstream s(l);
      int k;
      Peak p;
      if (s >> k >> p.centroid >> p.fwhm >> p.area) planted.push_back(p);
    }
    const std::vector<Fitted> fitted = read_fitted(read_all(std::cin));
    printf("%4s %10s %18s %10s %20s %8s %14s\n", "peak", "centroid", "fitted", "area", "fitted", "fwhm", "fitted");
    for (size_t k = 0; k < planted.size() || k < fitted.size(); ++k) {
      const Peak p = k < planted.size() ? planted[k] : Peak{NAN, NAN, NAN, 0};
      const Fitted f = k < fitted.size() ? fitted[k] : Fitted{};
      printf("%4zu %10.2f %9.2f +/- %4.2f %10.1f %11.1f +/- %5.1f %8.2f %6.2f +/- %4.2f\n", k + 1, p.centroid,
             f.centroid, f.dcentroid, p.area, f.area, f.darea, p.fwhm, f.fwhm, f.dfwhm);
    }
    return 0;
  }
  if (cmd == "fitted" || cmd == "compare") usage(cmd + ": wrong number of arguments");
  usage("unknown command " + cmd);
}
