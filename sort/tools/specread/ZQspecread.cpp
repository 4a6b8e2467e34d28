// ZQspecread: dumps one spectrum as text into "/tmp/spec.out", a value a
// line ("%g" for a 1-D spectrum, "x,y,%g" for a 2-D one, y varying fastest).
//
//   ZQspecread <spectrum>      (the last argument counts)
//
// Names are resolved by libqx; when EXPERIMENTDIR is set its experiment is
// connected first, so that spectra on the experiment's servers can be read.
// The counts are read converted to floating point whatever the spectrum's
// type.  The dump is written beside its final name and renamed over it; a
// "/tmp/spec.out" that is not this user's own file is left alone.
// Exit status 0, 255 on any failure.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "qx.h"
#include "plosk_cli.h"
#include "qxtool.h"
#include "trusted_files.h"

namespace {

constexpr const char* kVersion = "1.0";
constexpr const char* kOutput = "/tmp/spec.out";

[[noreturn]] void qx_failure() {
  fflush(stdout);
  fputs(sorttools::QXinquireError().c_str(), stderr);
  exit(255);
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: ZQspecread <spectrum>\n"
                    "Writes the spectrum's counts as text into /tmp/spec.out (\"%g\" a line; \"x,y,%g\" for\n"
                    "a 2-D spectrum).  Status 0, 255 on any failure.\n");
  if (argc < 2) plosk::cli::refuse(255, "no spectrum");
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') plosk::cli::refuse(255, "unknown option %s", argv[i]);
  printf("ZQsort spectrum conversion version %s ...\n", kVersion);
  const int trace = sorttools::trace_from_env("TRACE");
  if (trace) fprintf(stderr, "setting trace=%d\n", trace);
  std::string name;
  for (int i = 1; i < argc; ++i) name = argv[i];
  printf("Converting file '%s'\n", name.c_str());

  if (const char* exp = getenv("EXPERIMENTDIR"); exp && QXsetExperimentPath(exp) == 0)
    QXconnectExperiment(sorttools::capability_file().c_str());

  if (trace >= 2) printf(">>>QXinquireSpectrum...%s\n", name.c_str());
  int dimension = 0, bases[3] = {}, ranges[3] = {}, layout = 0, type = 0;
  if (QXinquireSpectrum(name.c_str(), &dimension, bases, ranges, &layout, &type) != 0) qx_failure();
  if (trace >= 3) printf("decode spectrum attributes...\n");
  if (trace >= 1) printf("specptr->prec=%d\n", sorttools::precision_bits(type));
  if (dimension != 1 && dimension != 2) return 0;  // inquired only

  const size_t xn = static_cast<size_t>(ranges[0] > 0 ? ranges[0] : 0);
  const size_t yn = dimension == 2 ? static_cast<size_t>(ranges[1] > 0 ? ranges[1] : 0) : 1;
  std::vector<float> counts;
  try {
    counts.resize(xn * yn);
  } catch (const std::bad_alloc&) {
    fprintf(stderr, ">>>spectrum %s too large to read (%zu channels)\n", name.c_str(), xn * yn);
    return 255;
  }
  if (trace >= 1) {
    printf(dimension == 1 ? "QXread1dSpectrum...\n" : "QXread2dSpectrum...\n");
    printf("specptr->bases[0]=%d\n", bases[0]);
    printf("specptr->ranges[0]=%d\n", ranges[0]);
    printf("type[0]=%d\n", type);
  }
  const int rc = dimension == 1
                     ? QXread1dSpectrum(name.c_str(), bases[0], ranges[0], counts.data(), 6)
                     : QXread2dSpectrum(name.c_str(), bases[0], ranges[0], bases[1], ranges[1], counts.data(), 6);
  if (rc != 0) qx_failure();

  plosk::files::Replacement out;
  std::string why;
  if (!out.open(kOutput, 0644, why) || out.stream() == nullptr) {
    fflush(stdout);
    fprintf(stderr, "Could not open %s\n", kOutput);
    return 255;
  }
  FILE* f = out.stream();
  for (size_t x = 0; x < xn; ++x) {
    for (size_t y = 0; y < yn; ++y) {
      const double v = counts[x * yn + y];
      if (dimension == 1)
        fprintf(f, "%g\n", v);
      else
        fprintf(f, "%d,%d,%g\n", static_cast<int>(x), static_cast<int>(y), v);
    }
  }
  if (!out.commit(why)) {
    fflush(stdout);
    fprintf(stderr, "Could not open %s\n", kOutput);
    return 255;
  }
  printf("Spectrum output to '%s'\n", kOutput);
  return 0;
}
