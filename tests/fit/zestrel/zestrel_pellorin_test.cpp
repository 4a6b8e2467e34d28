// Zestrel on spectra served by a running Pellorin (and on a disc spectrum
// file), its output read back by tclsh as a list.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "qx.h"
#include "sort_server.h"
#include "synthetic.h"
#include "testsupport.h"

using namespace plosk::test;
using plosk::peakgen::Planted;

namespace {

const std::string kWork = "/tmp/zestrelwork";
const std::string kSpec = kWork + "/spec";
const std::string kExp = kWork + "/exp";
// The "/sort" prefix selects the spectra held by the running server. A plain path such as kWork +
// "/disc1" names a spectrum file on disc instead, so both routes can be tested side by side.
const std::string kDir = "/sort" + kSpec;

// Each run gets its own EXPERIMENTDIR. The default is the directory the server was started with;
// naming another one makes the connection fail.
RunResult zestrel(const std::vector<std::string>& args, const std::string& exp = kExp) {
  std::vector<std::string> argv = {bin_path("Zestrel")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, "", std::chrono::seconds(60), {"EXPERIMENTDIR=" + exp});
}

// The ASSERT macros only return from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop the test as well. A nonzero ychannels makes a 2d spectrum and returns before counts is
// looked at.
void make_spectrum(const std::string& path, int channels, const std::vector<int32_t>& counts, int ychannels = 0) {
  if (ychannels) {
    ASSERT_EQ(QXcreate2dSpectrum(path.c_str(), 0, channels, 0, ychannels, 0, 5), 0) << std::hex << QXerrno;
    return;
  }
  ASSERT_EQ(QXcreate1dSpectrum(path.c_str(), 0, channels, 0, 5), 0) << path << std::hex << QXerrno;
  // With empty counts the spectrum is created but not written, which lets the test fill it later.
  if (!counts.empty()) {
    ASSERT_EQ(QXwrite1dSpectrum(path.c_str(), 0, channels, counts.data(), 5), 0);
  }
}

// tclsh's view of each output: the list's length, the curves' heads and
// lengths, and whether every curve value is an integer.
std::string tcl_view(const std::vector<std::string>& files) {
  // Elements 1 and 2 of the output list are the curves, each a pair of head and values. The script
  // prints one line per file; lrange rewrites a head as a plain list, so its original spacing does
  // not matter. The strict integer check also rejects empty values.
  std::string script =
      "foreach f $argv {\n"
      "  set h [open $f]; set o [read $h]; close $h\n"
      "  set ints 1\n"
      "  foreach c {1 2} { foreach v [lindex $o $c 1] { if {![string is integer -strict $v]} { set ints 0 } } }\n"
      "  puts \"[llength $o] {[lrange [lindex $o 1 0] 0 end]} [llength [lindex $o 1 1]] "
      "{[lrange [lindex $o 2 0] 0 end]} [llength [lindex $o 2 1]] $ints\"\n"
      "}\n";
  write_file(kWork + "/view.tcl", script);
  std::vector<std::string> argv = {"/usr/bin/tclsh8.6", kWork + "/view.tcl"};
  // Tcl leaves the script's own name out of argv, so the foreach sees only the output files.
  argv.insert(argv.end(), files.begin(), files.end());
  const RunResult r = run(argv);
  // ASSERT_EQ needs a void function, so a failing tclsh is recorded here and the output is still
  // returned.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(Zestrel, SpectraFromPellorinAndADiscFile) {
  SortServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(kWork, kExp, kExp, {kWork, kSpec, kExp}));
  Planted p;
  p.peaks = {{150.0, 4.0, 20000.0}, {170.0, 5.0, 6000.0}};
  p.background = {25};
  const std::vector<int32_t> s1 = plosk::peakgen::make_counts(p, 0, 1024, 21);
  // Spikes just outside 100 .. 200: the fit must not see them.
  std::vector<int32_t> s3 = s1;
  // These lie three channels below 100 and three above 200.
  s3[97] = s3[203] = 1000000;
  // The store's spectra get their counts once the store is laid out.
  ASSERT_NO_FATAL_FAILURE(make_spectrum(kDir + "/s1", 1024, {}));
  ASSERT_NO_FATAL_FAILURE(make_spectrum(kDir + "/s3", 1024, {}));
  ASSERT_NO_FATAL_FAILURE(make_spectrum(kDir + "/m2", 64, {}, 64));
  // Channels 0 to 65536 make 65537, one more than a fit accepts. The limits used on it below
  // therefore stay inside the spectrum and only the size of the range is refused.
  ASSERT_NO_FATAL_FAILURE(make_spectrum(kDir + "/big", 65537, {}));
  ASSERT_EQ(QXcreateSpectrum((kDir + "/CreateAll").c_str(), 0, nullptr, nullptr, 0, 0), 0) << std::hex << QXerrno;
  ASSERT_EQ(QXwrite1dSpectrum((kDir + "/s1").c_str(), 0, 1024, s1.data(), 5), 0);
  ASSERT_EQ(QXwrite1dSpectrum((kDir + "/s3").c_str(), 0, 1024, s3.data(), 5), 0);
  // The disc file receives the same counts as the served s1, which is what makes the two outputs
  // comparable.
  ASSERT_NO_FATAL_FAILURE(make_spectrum(kWork + "/disc1", 1024, s1));

  // The limits are given high end first on purpose of the comparison below: the curves must still
  // begin at channel 100. One width is given for two peaks.
  const std::vector<std::string> fit = {"-limit", "200", "100", "-peaks", "150", "170", "-widths", "4"};
  // Builds a fresh argument list on each call, with the extra options last, so no run changes the
  // shared fit arguments.
  auto with = [&](const std::string& name, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-spectrum", name};
    a.insert(a.end(), fit.begin(), fit.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };

  // The served spectrum and the disc file give the same fit.
  RunResult served = zestrel(with(kDir + "/s1"));
  ASSERT_EQ(served.status, 0) << served.out << served.err;
  RunResult disc = zestrel(with(kWork + "/disc1"));
  ASSERT_EQ(disc.status, 0) << disc.out;
  EXPECT_EQ(served.out, disc.out);
  const auto fitted = plosk::peakgen::read_fitted(served.out);
  // Must be fatal, since the loop below indexes both peaks.
  ASSERT_EQ(fitted.size(), 2u) << served.out;
  for (size_t k = 0; k < 2; ++k) {
    // The tolerance follows the fit's own error: a dcentroid of 0.05 would allow 0.2 channels
    // either side of 150. Peaks are matched by position, so the fit has to report them in the
    // order planted.
    EXPECT_NEAR(fitted[k].centroid, p.peaks[k].centroid, 4 * fitted[k].dcentroid);
    EXPECT_NEAR(fitted[k].area, p.peaks[k].area, 4 * fitted[k].darea);
  }
  // Only channels 100 .. 200 are read: the spikes beside them change nothing.
  RunResult spiked = zestrel(with(kDir + "/s3"));
  EXPECT_EQ(spiked.out, served.out);

  // Refusals that need the spectrum.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message repeats the spectrum name as given, "/sort" included. The third case asks for
  // channels up to 2000 of a spectrum that ends at 1023.
  const Case cases[] = {
      {with(kDir + "/nope"), "spectrum not found: " + kDir + "/nope"},
      {with(kDir + "/m2"), "spectrum not 1d: " + kDir + "/m2"},
      {{"-spectrum", kDir + "/s1", "-limit", "0", "2000", "-peaks", "150", "-widths", "4"},
       "last peak lies outside spectrum: " + kDir + "/s1"},
      {{"-spectrum", kDir + "/big", "-limit", "0", "65536", "-peaks", "150", "-widths", "4"},
       "fitting over too many channels (65536 maximum)"},
  };
  for (const Case& c : cases) {
    const RunResult r = zestrel(c.args);
    EXPECT_EQ(r.status, 8) << c.message;
    EXPECT_EQ(r.out, c.message + "\n");
  }
  EXPECT_EQ(zestrel(with(kDir + "/s1"), kWork + "/nosuch").out, "can't connect to experiment\n");
  // The zestrel helper always sets EXPERIMENTDIR, so this run goes through env -u, which also
  // drops a value inherited from the caller's environment.
  const RunResult unset = run({"/usr/bin/env", "-u", "EXPERIMENTDIR", bin_path("Zestrel"), "-spectrum", "s1", "-limit",
                               "100", "200", "-peaks", "150", "-widths", "4"});
  EXPECT_EQ(unset.status, 8);
  EXPECT_EQ(unset.out, "can't connect to experiment\n");
  // A disc spectrum file is read without an experiment.
  std::vector<std::string> alone = {"/usr/bin/env", "-u", "EXPERIMENTDIR", bin_path("Zestrel")};
  for (const std::string& a : with(kWork + "/disc1")) alone.push_back(a);
  const RunResult no_experiment = run(alone);
  EXPECT_EQ(no_experiment.status, 0) << no_experiment.out;
  EXPECT_EQ(no_experiment.out, disc.out);
  // Nothing is read from standard input, closed or not.
  std::vector<std::string> closed = {"/bin/sh", "-c", "exec 0<&-; exec \"$0\" \"$@\"", bin_path("Zestrel")};
  // In sh -c the first word after the script becomes $0, here the program, and the rest become
  // "$@". The second exec replaces the shell, so the status is Zestrel's own. With descriptor 0
  // closed, the next descriptor opened gets number 0, and the fit must still come out the same.
  const std::vector<std::string> a = with(kDir + "/s1");
  closed.insert(closed.end(), a.begin(), a.end());
  const RunResult no_stdin = run(closed, "", std::chrono::seconds(60), {"EXPERIMENTDIR=" + kExp});
  EXPECT_EQ(no_stdin.status, 0);
  EXPECT_EQ(no_stdin.out, served.out);

  // Every model's combination of options reads as a list of three in tclsh.
  const std::vector<std::vector<std::string>> combos = {
      {"-shape", "gauss"},
      {"-widthopt", "same"},
      {"-widthopt", "same", "-peakopt", "given"},
      {"-widthopt", "given"},
      {"-widthopt", "given", "-peakopt", "given"},
      {"-shape", "skew", "-skews", "3"},
      {"-shape", "skew", "-widthopt", "same", "-skews", "3"},
      {"-shape", "skew", "-widthopt", "given", "-skews", "3"},
      {"-shape", "skew", "-widthopt", "given", "-peakopt", "given", "-skews", "3"},
      {"-shape", "skewtail", "-widthopt", "given", "-peakopt", "given", "-skews", "3"},
      {"-shape", "lorentz"},
      {"-shape", "lorentz", "-widthopt", "same"},
      {"-shape", "lorentz", "-widthopt", "given", "-peakopt", "given"},
  };
  std::vector<std::string> files;
  for (size_t i = 0; i < combos.size(); ++i) {
    const RunResult r = zestrel(with(kDir + "/s1", combos[i]));
    // Element 1 is the value of the first option, such as "gauss", and serves as a label on
    // failure.
    EXPECT_EQ(r.status, 0) << combos[i][1] << ": " << r.out;
    files.push_back(kWork + "/out" + std::to_string(i));
    write_file(files.back(), r.out);
  }
  const std::string view = tcl_view(files);
  std::string expected;
  // Whatever the model, the view is the same: a list of 3, then two curves with head {100 101} and
  // 101 values, one for each channel from 100 to 200 inclusive, all integers.
  for (size_t i = 0; i < combos.size(); ++i) expected += "3 {100 101} 101 {100 101} 101 1\n";
  EXPECT_EQ(view, expected);
  server.stop();
}
