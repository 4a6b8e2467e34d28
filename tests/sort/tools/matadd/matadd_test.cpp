// QXmatadd: the difference of two matrices of each supported type, results
// beyond the type's range reported at absolute coordinates, an existing
// output never touched, and inputs that cannot be combined refused before
// anything is made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

using namespace plosk::test;

namespace {

// Each test gets a fresh fixture object and with it a directory of its own, which serves as
// working directory, experiment directory and store for the matrices.
class QXmatadd : public ::testing::Test {
 protected:
  // Placed here because matadd() names this directory as EXPERIMENTDIR. It also serves as the
  // input that is not a spectrum in the refusal table.
  void SetUp() override { write_file(dir.file("capabilities"), "qx-capabilities 1\n"); }

  // Creates the spectrum and then fills it, in two specfile runs. Base and range are
  // comma-separated lists with one number per axis, so a dim other than 2 needs lists of matching
  // length. The assertions leave only this helper, so a test goes on after a failed make.
  void make(const std::string& name, const std::string& base, const std::string& range, const std::string& type,
            const std::vector<std::string>& values, const std::string& dim = "2") {
    RunResult r = run({bin_path("specfile"), "create", dir.file(name), "--dim", dim, "--base", base, "--range", range,
                       "--type", type});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> argv = {bin_path("specfile"), "set-counts", dir.file(name), "1"};
    // Exactly two values starting with "seed" are passed on as they are. Any other list is taken
    // as the counts themselves, including one of two numbers such as 100 and -3.
    if (values.size() == 2 && values[0] == "seed") {
      argv.insert(argv.end(), values.begin(), values.end());
    } else {
      argv.push_back("values");
      argv.insert(argv.end(), values.begin(), values.end());
    }
    r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Parses numbers until the first word that is not one, so unexpected output gives a short vector
  // rather than an error.
  std::vector<long> counts(const std::string& name) {
    const RunResult r = run({bin_path("specfile"), "counts", dir.file(name), "1"});
    std::vector<long> v;
    std::istringstream in(r.out);
    for (long x; in >> x;) v.push_back(x);
    return v;
  }

  // The input holds the two matrix names and the output name, one per line. They are relative, so
  // env -C moves into the directory, and PWD is set to match because env does not update it.
  // Entries of env come last and can bring back a variable removed before.
  RunResult matadd(const std::string& input, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "TRACE",
                                     "-u",
                                     "VELMOBASE",
                                     "-u",
                                     "CAPABILITIES",
                                     "-C",
                                     dir.path(),
                                     "PWD=" + dir.path(),
                                     "EXPERIMENTDIR=" + dir.path()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(bin_path("QXmatadd"));
    return run(argv, input);
  }

  bool exists(const std::string& name) {
    struct stat st;
    // lstat does not follow links, so even a dangling link would count as an existing output.
    return lstat(dir.file(name).c_str(), &st) == 0;
  }

  TempDir dir;
};

TEST_F(QXmatadd, SameMatrixGivesZeros) {
  make("m1", "0,0", "3,4", "3", {"seed", "7"});
  // Only the first word of a line is used as the file name.
  RunResult r = matadd("m1\nm1 ignored words\nout\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ZQsort matrix addition program version 1.0 ...\n"
            "First matrix file name?\nSecond matrix file name?\n"
            "           Matrix 1                    Matrix 2\n"
            "------------------------------------------------\n"
            "Dimension         2                           2\n"
            "Xbase             0                           0\n"
            "Xrange            3                           3\n"
            "Ybase             0                           0\n"
            "Yrange            4                           4\n"
            "Precision        16                          16\n"
            "------------------------------------------------\n"
            "Output matrix file name?\n"
            "Combining matrices into file out...\nDone.\n");
  // 3 x 4 channels, all zero: the program subtracts the second matrix from the first, although its
  // messages speak of addition.
  EXPECT_EQ(counts("out"), std::vector<long>(12, 0));
  EXPECT_EQ(run({bin_path("specfile"), "text", dir.file("out"), "info", "1"}).out, "TARQUEN matadd matrix\n");

  // Never over an existing output.
  const std::string before = read_file(dir.file("out"));
  r = matadd("m1\nm1\nout\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "File 'out' already exists.... exiting\n");
  EXPECT_EQ(read_file(dir.file("out")), before);
}

TEST_F(QXmatadd, DifferenceOfEveryChannel) {
  // Rows longer than one old row buffer (262144 bytes), non-zero bases.
  make("a", "5,7", "3,70000", "5", {"seed", "1"});
  make("b", "5,7", "3,70000", "5", {"seed", "2"});
  const RunResult r = matadd("a\nb\nd\n", {"TRACE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The traced arguments give base and range for x, then for y. Rows are numbered from 0 and not
  // from the base of 5, so row 2 is the last of three.
  EXPECT_NE(r.out.find("QXcreate2dSpectrum(\"d\",5,3,7,70000,0,5)\n"), std::string::npos);
  EXPECT_NE(r.out.find("Writing row: 2\n"), std::string::npos);
  const std::vector<long> a = counts("a"), b = counts("b"), d = counts("d");
  ASSERT_EQ(a.size(), 210000u);
  ASSERT_EQ(d.size(), a.size());
  size_t wrong = 0;
  // The difference is formed in long and then cut to 32 bits, which is how an overflowing channel
  // is stored. Mismatches are counted so that a failure gives one message instead of 210000.
  for (size_t i = 0; i < a.size(); ++i) wrong += d[i] != static_cast<int32_t>(a[i] - b[i]);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(QXmatadd, OverflowAtAbsoluteCoordinates) {
  // 20000 - (-20000) = 40000 does not fit 16 signed bits and is stored as 40000 - 65536 = -25536.
  // The report names the base plus the offset, and the second value belongs to y = 21, so y runs
  // fastest. An overflow is only reported; the status stays 0.
  make("p", "10,20", "2,2", "3", {"20000", "-20000", "1", "2"});
  make("q", "10,20", "2,2", "3", {"-20000", "20000", "0", "0"});
  RunResult r = matadd("p\nq\nr\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(">>>overflow at (x=10,y=20) [40000]\n>>>overflow at (x=10,y=21) [-40000]\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(counts("r"), (std::vector<long>{-25536, 25536, 1, 2}));

  // The same with signed 8-bit channels: 100 - (-100) = 200 is stored as 200 - 256 = -56, while -3
  // - 4 = -7 fits and is not reported.
  make("e", "0,0", "1,2", "1", {"100", "-3"});
  make("f", "0,0", "1,2", "1", {"-100", "4"});
  r = matadd("e\nf\ng\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(">>>overflow at (x=0,y=0) [200]\n"), std::string::npos) << r.out;
  EXPECT_EQ(counts("g"), (std::vector<long>{-56, -7}));
}

TEST_F(QXmatadd, RefusedBeforeAnythingIsMade) {
  make("m", "0,0", "2,2", "3", {"1", "2", "3", "4"});
  make("wide", "0,0", "2,3", "3", {"seed", "1"});
  make("based", "1,0", "2,2", "3", {"seed", "1"});
  make("int", "0,0", "2,2", "5", {"seed", "1"});
  make("u16", "0,0", "2,2", "2", {"seed", "1"});
  make("flat", "0", "4", "3", {"seed", "1"}, "1");
  // wide, based and int each differ from m in one property: range, base or type. u16 and flat are
  // paired with themselves, so they pass that comparison and are refused for their type and
  // dimension. The short inputs stop at each of the three names in turn, and a line of blanks
  // counts as no name. The err text must match in full, whereas out need only occur somewhere in
  // the output.
  const struct {
    std::string input;
    const char* err;
    const char* out;
  } cases[] = {
      {"m\nwide\nout\n", "Matrices have different properties... cannot be added\n", ""},
      {"m\nbased\nout\n", "Matrices have different properties... cannot be added\n", ""},
      {"m\nint\nout\n", "Matrices have different properties... cannot be added\n", ""},
      {"u16\nu16\nout\n", "", "Unknown spectrum type: 2\n"},
      {"flat\nflat\nout\n", "Matrices are not two-dimensional... cannot be added\n", ""},
      {"m\nnosuch\nout\n", "nosuch: No such file or directory\n", ""},
      {"m\n", "Error reading matrix file name\n", ""},
      {"m\n   \nout\n", "Error reading matrix file name\n", ""},
      {"m\nm\n", "Error reading matrix file name\n", ""},
      {"capabilities\nm\nout\n", ">>>QX error reading spectrum 'capabilities' @30006: Not a spectrum\n", ""},
  };
  for (const auto& c : cases) {
    const RunResult r = matadd(c.input);
    EXPECT_EQ(r.status, 8) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.input << r.out;
    // Checked after every case, since an output left by one would make the next fail for another
    // reason.
    EXPECT_FALSE(exists("out")) << c.input;
  }
}

TEST_F(QXmatadd, ExperimentMustConnect) {
  // Built by hand because matadd() always sets EXPERIMENTDIR, which must be absent here.
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "-u",
                                   "TRACE",
                                   "-u",
                                   "EXPERIMENTDIR",
                                   "-u",
                                   "VELMOBASE",
                                   "-C",
                                   dir.path(),
                                   "PWD=" + dir.path(),
                                   bin_path("QXmatadd")};
  RunResult r = run(argv, "m\nm\nout\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "\a>>>error @1001A: can't connect to experiment\n");
  // Inserted before the last element because env accepts assignments only ahead of the program
  // name. With VELMOBASE set, the experiment path is derived from it, but no such directory has
  // been made, so the run still ends with 8.
  argv.insert(argv.end() - 1, {"VELMOBASE=" + dir.path(), "TRACE=1"});
  r = run(argv, "m\nm\nout\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.out.find("setting experiment path to " + dir.path() + "/experiments/NULL\n"), std::string::npos) << r.out;
}

}  // namespace
