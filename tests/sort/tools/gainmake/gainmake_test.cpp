// ZQgainmake: gain and peak arrays made into float spectra (read back from
// their files), the name in the file naming the spectra, and the failures.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "qx.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

// Writes gain and peak arrays as text, runs the program on them and reads the spectra back through
// the QX library. The program takes its list from "gainnames" in the working directory, so the
// shell changes to dir first; dir is passed as $0 and the rest as "$@", which spares any quoting.
// TRACE is removed before the entries of env are applied, so a caller can still set it. The tests
// then check values, channel counts, messages and status.
RunResult gainmake(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/env -u TRACE \"$@\"", dir.path()};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(bin_path("ZQgainmake"));
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The 6 is the same type number that channels_of() expects. EXPECT is used because ASSERT cannot
// return from a function that yields a value.
std::vector<float> read_floats(const std::string& name, int channels) {
  std::vector<float> v(channels);
  EXPECT_EQ(QXread1dSpectrum(name.c_str(), 0, channels, v.data(), 6), 0) << name << std::hex << QXerrno;
  return v;
}

// Gives -1 when the inquiry fails, which the tests use to show that a spectrum was not made. With
// one dimension the first range is the number of channels.
int channels_of(const std::string& name) {
  int dim = 0, bases[3], ranges[3], layout, type = -1;
  if (QXinquireSpectrum(name.c_str(), &dim, bases, ranges, &layout, &type) != 0) return -1;
  EXPECT_EQ(type, 6);
  EXPECT_EQ(dim, 1);
  return ranges[0];
}

// The list says A but the file says B, so the spectra are b and b.peaks, the peaks come from
// B.peakarray, and a does not exist. Two elements give 2 * 3 = 6 gain and 2 * 4 = 8 peak channels;
// the leading index is not stored. The long name is cut to 15 characters and put in lower case,
// and its missing peak file is no error.
TEST(ZQgainmake, GainAndPeakSpectraUnderTheFileName) {
  TempDir dir;
  write_file(dir.file("gainnames"), "A\n VeryLongGainArrayName\n");
  write_file(dir.file("A.gainarray"), "B 2\n0 1.5 2.5 3.5\n1 -4 5e-1 6\n");
  write_file(dir.file("B.peakarray"), "2\n0 1 2 3 4\n1 5 6 7 8\n");
  write_file(dir.file("VeryLongGainArrayName.gainarray"), "VeryLongGainArrayName 1\n7 9 8 7\n");
  // With no -d option the spectrum path comes from PWD, and TRACE brings out the library calls
  // looked for below.
  const RunResult r = gainmake(dir, {}, {"PWD=" + dir.path(), "TRACE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ZQsort gain array creation version 3.3 ...\n");
  EXPECT_NE(r.err.find("Setting default spectrum path to $" + dir.path() + "$:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(">>QXcreate1dSpectrum(\"" + dir.path() + "/b\",0,6,0,6);\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_floats(dir.file("b"), 6), (std::vector<float>{1.5f, 2.5f, 3.5f, -4, 0.5f, 6}));
  EXPECT_EQ(channels_of(dir.file("b")), 6);
  EXPECT_EQ(read_floats(dir.file("b.peaks"), 8), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(channels_of(dir.file("a")), -1);
  EXPECT_EQ(read_floats(dir.file("verylonggainarr"), 3), (std::vector<float>{9, 8, 7}));
  EXPECT_EQ(channels_of(dir.file("verylonggainarr.peaks")), -1);
}

// The list is in one directory and the array in another, which shows that -d governs where arrays
// are read and spectra written, but not where "gainnames" is found.
TEST(ZQgainmake, PathFromTheCommandLine) {
  TempDir dir, spectra;
  write_file(dir.file("gainnames"), "g\n");
  write_file(spectra.file("g.gainarray"), "g 1\n0 1 2 3\n");
  // An option it does not know is refused before anything is made.
  RunResult r = gainmake(dir, {"-d" + spectra.path(), "-x"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err.rfind("ZQgainmake: unknown option -x\nusage: ZQgainmake", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(spectra.file("g")));
  r = gainmake(dir, {"-d" + spectra.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_floats(spectra.file("g"), 3), (std::vector<float>{1, 2, 3}));
}

TEST(ZQgainmake, Failures) {
  {
    TempDir dir;  // no "gainnames": nothing done
    const RunResult r = gainmake(dir, {"-d" + dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  // In err, % stands for the temporary directory. An empty peak means that no peak file is
  // written, and "-" that the gain file is left out as well. The rows with NUL bytes give their
  // length, 14, because a plain literal would end at the first NUL.
  struct Case {
    std::string gain, peak, err;
  } cases[] = {
      {"A 2\n0 1 2 3\n1 4 5\n", "", "Read error on '%/A.gainarray'\n"},
      {"", "", "Cannot open '%/A.gainarray'\n"},
      {"A 2733\n0 1 2 3\n", "", "Read error on '%/A.gainarray'\n"},
      {"A -1\n", "", "Read error on '%/A.gainarray'\n"},
      // A name of NUL bytes, or with one inside, is no name.
      {std::string("\0\0\0 1\n0 1 2 3\n", 14), "", "Read error on '%/A.gainarray'\n"},
      {std::string("A\0B 1\n0 1 2 3\n", 14), "", "Read error on '%/A.gainarray'\n"},
      {"A 1\n0 1 2 3\n", "\n", "Cannot read '%/A.peakarray'\n"},
      {"A 1\n0 1 2 3\n", "2050\n", "Read error on '%/A.peakarray'\n"},
      {"A 1\n0 1 2 3\n", "1\n0 1 2 3\n", "Read error on '%/A.peakarray'\n"},
      {"A 1\n0 1 2 3\n", "-", "***Cannot open '%/A.gainarray'\n\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.file("gainnames"), "A\n");
    // An empty gain text still makes a file, so the second row tests an empty file and the last
    // row an absent one; their messages differ.
    if (c.peak != "-") write_file(dir.file("A.gainarray"), c.gain);
    if (!c.peak.empty() && c.peak != "-") write_file(dir.file("A.peakarray"), c.peak);
    std::string want = c.err;
    want.replace(want.find('%'), 1, dir.path());
    // The message for an absent gain file starts with the bell character, which the row leaves
    // out.
    if (c.peak == "-") want = "\a" + want;
    const RunResult r = gainmake(dir, {"-d" + dir.path()});
    EXPECT_EQ(r.status, 8) << c.gain;
    EXPECT_EQ(r.err, want) << c.gain;
  }
  TempDir dir;
  write_file(dir.file("gainnames"), "A\n");
  // The helper is not used here because PWD must be gone. It is removed after the cd, since the
  // shell sets it again when it changes directory; with no -d either, no spectrum path is left.
  RunResult r = run({"/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/env -u PWD \"$1\"", dir.path(), bin_path("ZQgainmake")});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "\a>>>error: unable to set spectrum path\n");
  r = gainmake(dir, {"-d" + dir.file("missing")});
  EXPECT_EQ(r.status, 8);
  // Only the start is compared, as the text after the @ is not fixed by this test.
  EXPECT_EQ(r.err.rfind(">>>fatal error: QXerror @", 0), 0u) << r.err;
}

}  // namespace
