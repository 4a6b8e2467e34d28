// ZQgainmake: the gain arrays named in "gainnames" (current directory) made
// into float spectra, with their peak arrays where present.
//
//   ZQgainmake [-d<path>] ...
//
// -d: the spectrum path (default PWD), where the ".gainarray" and
// ".peakarray" files are read and the spectra made.  Exit status 0 (also
// when "gainnames" cannot be opened), 8 on every error.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gainarray.h"
#include "qx.h"
#include "plosk_cli.h"
#include "qxtool.h"

namespace {

constexpr const char* kVersion = "3.3";
// The cut applies to the lower-cased name alone, without the path or the ".peaks" ending. Names
// alike in their first 15 characters therefore lead to the same spectrum path.
constexpr size_t kMaxSpectrumChars = 15;
constexpr int kTypeFloat32 = 6;

int trace = 0;

[[noreturn]] void fail() {
  fflush(stdout);
  exit(8);
}

// Takes its text from QXerrno, so call it straight after the failed QX call, before another one
// can change the code.
[[noreturn]] void setup_error() {
  fflush(stdout);
  fprintf(stderr, ">>>fatal error: QXerror @%4X: %s\n", QXerrno, QXerrorMessage(QXerrno));
  fail();
}

FILE* open_read(const std::string& path) { return fopen(path.c_str(), "re"); }

// Makes one channel for each real, in file order: 10 gain elements of 3 reals give channels 0..29,
// 10 peak elements of 4 give 0..39. The spectrum is created first because the write fills an
// existing one.
void make_spectrum(const std::string& name, const std::vector<float>& values) {
  const int channels = static_cast<int>(values.size());
  if (trace >= 1) {
    fprintf(stderr, "outfilename:%s, nelements=%d\n", name.c_str(), channels);
    fprintf(stderr, ">>QXcreate1dSpectrum(\"%s\",0,%d,0,%d);\n", name.c_str(), channels, kTypeFloat32);
  }
  if (QXcreate1dSpectrum(name.c_str(), 0, channels, 0, kTypeFloat32) < 0) setup_error();
  // An element count of 0 passes the readers, so the first value is looked at only when there is
  // one.
  if (trace >= 1)
    fprintf(stderr, ">>QXwrite1dSpectrum(\"%s\",0,%d,%f...,TYPE_FLOAT32);\n", name.c_str(), channels,
            values.empty() ? 0.0 : static_cast<double>(values[0]));
  if (QXwrite1dSpectrum(name.c_str(), 0, channels, values.data(), kTypeFloat32) < 0) setup_error();
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: ZQgainmake [-d<path>]\n"
                    "Makes a float spectrum of each gain array named in \"gainnames\" (working directory)\n"
                    "from its NAME.gainarray and NAME.peakarray files, in the spectrum path (-d, default\n"
                    "PWD).  Status 0 (also without \"gainnames\"), 8 on any error.\n");
  sorttools::check_prefix_options(argc, argv, {"-d"});
  printf("ZQsort gain array creation version %s ...\n", kVersion);
  fflush(stdout);
  trace = sorttools::trace_from_env("TRACE");
  FILE* names = open_read("gainnames");
  // Without the list there is nothing to make, so the run ends before the path options or PWD are
  // looked at.
  if (!names) return 0;

  std::string path;
  bool given = false;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-d", 2) != 0) continue;
    path = argv[i] + 2;
    given = true;
    if (trace >= 1) fprintf(stderr, "Setting spectrum path to $%s$:\n", path.c_str());
    if (QXsetSpectrumPath(path.c_str()) < 0) setup_error();
  }
  // PWD goes only into the front of the names built below; QXsetSpectrumPath is called just for a
  // given -d. With several -d options the last one supplies the path.
  if (!given) {
    const char* pwd = getenv("PWD");
    if (!pwd) {
      fprintf(stderr, "\a>>>error: unable to set spectrum path\n");
      fail();
    }
    path = pwd;
    if (trace >= 1) fprintf(stderr, "Setting default spectrum path to $%s$:\n", path.c_str());
  }

  char listed[256];
  while (fscanf(names, "%255s", listed) == 1) {
    if (trace >= 2) fprintf(stderr, "gainname='%s'\n", listed);
    // The read width leaves room for the NUL in the 256 bytes. A name of 60 characters or more
    // ends the run instead of being cut.
    if (strlen(listed) > gainmake::kMaxNameChars) {
      fprintf(stderr, "Read error on 'gainnames'\n");
      fail();
    }
    const std::string gainfile = path + "/" + listed + ".gainarray";
    if (trace >= 1) fprintf(stderr, "open file %s\n", gainfile.c_str());
    FILE* in = open_read(gainfile);
    if (!in) {
      fprintf(stderr, "\a***Cannot open '%s'\n\n", gainfile.c_str());
      fail();
    }
    std::string name;
    std::vector<float> values;
    if (trace >= 1) fprintf(stderr, "read in gain array elements...\n");
    const gainmake::ReadResult r = gainmake::read_gainarray(in, &name, &values);
    fclose(in);
    if (r == gainmake::ReadResult::NoHeader) {
      fprintf(stderr, "Cannot open '%s'\n", gainfile.c_str());
      fail();
    }
    if (r == gainmake::ReadResult::Bad) {
      fprintf(stderr, "Read error on '%s'\n", gainfile.c_str());
      fail();
    }
    // The name in the file names the spectra and the peak array.
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower.size() > kMaxSpectrumChars) lower.resize(kMaxSpectrumChars);
    const std::string spectrum = path + "/" + lower;
    make_spectrum(spectrum, values);

    const std::string peakfile = path + "/" + name + ".peakarray";
    if (trace >= 1) fprintf(stderr, "open file %s.peakarray (if present)\n", (path + "/" + name).c_str());
    in = open_read(peakfile);
    // A gain array without peaks is normal: its spectrum is already made, and the loop goes on to
    // the next name. The peak file is looked up by the name as written in the gain file, neither
    // lower-cased nor cut.
    if (!in) continue;
    if (trace >= 1) fprintf(stderr, "read in peak array elements...\n");
    // The vector still holds the gain values here; the element reader clears it before it adds the
    // peak values.
    const gainmake::ReadResult p = gainmake::read_peakarray(in, &values);
    fclose(in);
    if (p == gainmake::ReadResult::NoHeader) {
      fprintf(stderr, "Cannot read '%s'\n", peakfile.c_str());
      fail();
    }
    if (p == gainmake::ReadResult::Bad) {
      fprintf(stderr, "Read error on '%s'\n", peakfile.c_str());
      fail();
    }
    // The ending is added after the cut, so a 15-character name gives 21 characters here.
    make_spectrum(spectrum + ".peaks", values);
  }
  fclose(names);
  return 0;
}
