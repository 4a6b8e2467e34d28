// ZQspecmake: a spectrum list made into spectra in a local directory
// (kept, checked, remade with -newsetup, titled and first channel written),
// on a running Pellorin (the store reset before and laid out after, no
// writes), and the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qx.h"
#include "sort_server.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

// The program runs under env with TRACE and EXPERIMENTDIR removed, so values inherited from
// whoever starts the tests can't alter its output. Entries of env are NAME=value words applied
// after the removals, so {"TRACE=2"} sets the variable again for that one run.
RunResult specmake(const std::vector<std::string>& args, const std::string& input,
                   const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "TRACE", "-u", "EXPERIMENTDIR"};
  argv.insert(argv.end(), env.begin(), env.end());
  // The binary has to come after the assignments: env takes NAME=value words up to the first word
  // without "=", and everything behind that word is passed on as the program's own arguments.
  argv.push_back(bin_path("ZQspecmake"));
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

struct Shape {
  // Type starts at -1 because 0 is a type a test expects (z0), so an inquiry that fills in nothing
  // can't pass for it.
  int dim = 0, bases[3] = {}, ranges[3] = {}, layout = 0, type = -1;
};

// A failed inquiry is recorded with EXPECT, as gtest's ASSERT macros need a void function. The
// caller then goes on with the starting values or whatever was filled in.
Shape shape(const std::string& name) {
  Shape s;
  EXPECT_EQ(QXinquireSpectrum(name.c_str(), &s.dim, s.bases, s.ranges, &s.layout, &s.type), 0)
      << name << " " << std::hex << QXerrno;
  return s;
}

const std::string kBanner = "ZQsort spectrum creation version 3.3 ...\n";

TEST(ZQspecmake, LocalDirectoryKeepsChecksAndRemakes) {
  TempDir dir;
  const std::string e1 = dir.file("e1");
  // After the name a line holds kind, precision, space, the flag that -nodisc heeds, then a base
  // and a range for each of three dimensions. Here kind 0 and precision 2 give one dimension of
  // 4096 channels from base 0, stored as type 3.
  RunResult r = specmake({"-d" + dir.path()}, "e1 0 2 0 0 0 4096 0 0 0 0\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, "");
  Shape s = shape(e1);
  EXPECT_EQ(s.dim, 1);
  EXPECT_EQ(s.ranges[0], 4096);
  EXPECT_EQ(s.type, 3);
  char title[64] = "";
  EXPECT_GT(QXreadInformation(e1.c_str(), 1, title, sizeof title), 0);
  EXPECT_STREQ(title, "TARQUEN sort spectrum");

  // A second run keeps the contents.
  const int16_t seven = 7;
  // The count in channel 100 is a marker: a spectrum made anew reads 0 there, as the end of this
  // test shows. The last argument is the type of the buffer, 3 for int16_t.
  ASSERT_EQ(QXwrite1dSpectrum(e1.c_str(), 100, 1, &seven, 3), 0);
  r = specmake({"-d" + dir.path()}, "e1 0 2 0 0 0 4096 0 0 0 0\n", {"TRACE=2"});
  EXPECT_EQ(r.status, 0) << r.err;
  // This line proves that tracing was on; without it, the missing create call checked next would
  // prove nothing.
  EXPECT_NE(r.err.find("[spectrum_requested: e1]\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("QXcreate1dSpectrum"), std::string::npos) << r.err;
  int16_t back = 0;
  ASSERT_EQ(QXread1dSpectrum(e1.c_str(), 100, 1, &back, 3), 0);
  EXPECT_EQ(back, 7);

  // Another range is an error; -newsetup makes it anew.
  r = specmake({"-d" + dir.path()}, "e1 0 2 0 0 0 2048 0 0 0 0\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, ">>>error: spectrum e1 already exists but is of different size\n");
  r = specmake({"-d" + dir.path(), "-newsetup"}, "e1 0 2 0 0 0 2048 0 0 0 0\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shape(e1).ranges[0], 2048);
  // Channel 100 still lies inside the new range of 2048, so the same read works, and 0 shows that
  // the old count went with the old spectrum.
  ASSERT_EQ(QXread1dSpectrum(e1.c_str(), 100, 1, &back, 3), 0);
  EXPECT_EQ(back, 0);
}

TEST(ZQspecmake, KindsPrecisionsAndNodisc) {
  TempDir dir;
  // A file that is no spectrum is already in the directory, and the run must still end with 0.
  write_file(dir.file("notes"), "not a spectrum\n");
  // The lines pair kinds with precisions: 1 gives type 1, 4 gives type 5 and 0 gives type 0. The
  // blank line must be skipped, and d1 is the only line with the flag set that -nodisc acts on.
  const std::string list =
      "m2 1 1 0 0 10 20 5 30 0 0\n"
      "\n"
      "c3 3 4 0 0 0 4 0 5 0 6\n"
      "f4 4 8 0 0 0 3 0 3 0 3\n"
      "t2 2 2 0 0 0 16 0 0 0 0\n"
      "d1 0 4 0 1 0 16 0 0 0 0\n"
      "z0 0 0 0 0 2 6 0 0 0 0\n";
  // Without -d the directory is taken from PWD. Only the variable is set here, so the spectra
  // appear in dir.path() although the process was not moved there.
  RunResult r = specmake({"-nodisc"}, list, {"PWD=" + dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  Shape m2 = shape(dir.file("m2"));
  EXPECT_EQ(m2.dim, 2);
  EXPECT_EQ(m2.type, 1);
  // Bases and ranges alternate in the line: "10 20 5 30" becomes bases 10 and 5 with ranges 20 and
  // 30.
  EXPECT_EQ((std::vector<int>{m2.bases[0], m2.ranges[0], m2.bases[1], m2.ranges[1]}), (std::vector<int>{10, 20, 5, 30}));
  Shape c3 = shape(dir.file("c3"));
  EXPECT_EQ(c3.dim, 3);
  EXPECT_EQ(c3.type, 5);
  EXPECT_EQ(c3.ranges[2], 6);
  EXPECT_EQ(shape(dir.file("f4")).type, 3);  // precision 8 is made 16-bit
  Shape z0 = shape(dir.file("z0"));
  EXPECT_EQ(z0.type, 0);
  EXPECT_EQ(z0.bases[0], 2);
  // The inquiry is called directly for t2 and d1, since shape() would count the expected failure
  // as a test failure.
  int dim, b[3], rg[3], lay, type;
  EXPECT_NE(QXinquireSpectrum(dir.file("t2").c_str(), &dim, b, rg, &lay, &type), 0);  // kind 2: not made
  EXPECT_NE(QXinquireSpectrum(dir.file("d1").c_str(), &dim, b, rg, &lay, &type), 0);  // -nodisc
  // The same list again: everything matches (f4 reads back as 2 bytes,
  // which differs from its precision 8).
  r = specmake({"-nodisc"}, list, {"PWD=" + dir.path()});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, ">>>error: spectrum f4 already exists but is of different size\n");
}

// (procedure, path) of each request in Pellorin's trace: the procedure's
// line, then the first search path traced for it.
std::vector<std::pair<std::string, std::string>> requests(const std::string& log) {
  std::vector<std::pair<std::string, std::string>> out;
  // Both patterns must match the whole line, and the procedure's name follows a tab.
  static const std::regex procedure("^Pellorin procedure [0-9]+:\t(.*)$"), path("^Pellorin: search path = (.*)$");
  std::istringstream in(log);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // A procedure line opens an entry with an empty path. A path line fills the newest entry only
    // while that is empty, so later paths of the same request are dropped, as is a path before the
    // first procedure.
    if (std::regex_match(line, m, procedure))
      out.emplace_back(m[1].str(), "");
    else if (std::regex_match(line, m, path) && !out.empty() && out.back().second.empty())
      out.back().second = m[1].str();
  }
  return out;
}

TEST(ZQspecmake, SortServerResetAndLayOut) {
  const std::string work = "/tmp/smwork", spec = work + "/spec", exp = work + "/exp";
  SortServer server;
  // A fatal failure inside start() would only return from start(); the wrapper ends this test as
  // well.
  ASSERT_NO_FATAL_FAILURE(server.start(work, exp, exp, {work, spec, exp}, {"-d3"}));
  const std::string list = "e1 0 2 0 0 0 4096 0 0 0 0\ngg 1 2 0 0 0 64 0 64 0 0\n";
  auto as_user = [&](const std::vector<std::string>& args, const std::string& input, const std::string& trace) {
    // setpriv switches to uid and gid 2001 without extra groups before the program starts. TRACE
    // and EXPERIMENTDIR are both given outright, so nothing needs removing as in specmake().
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--clear-groups", "--",
                                     "/usr/bin/env", "TRACE=" + trace, "EXPERIMENTDIR=" + exp, bin_path("ZQspecmake")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
  };
  // The log keeps growing while the server runs, so its length is noted before each run and
  // substr() later yields only that run's requests.
  const size_t before = server.log().size();
  RunResult r = as_user({"-d" + spec, "-sassort", "-newsetup"}, list, "1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The messages join "/sort/" to a path that already starts with a slash, giving
  // "/sort//tmp/smwork/spec/CreateAll"; the test's own paths use "/sort" + spec with a single one.
  EXPECT_EQ(r.out, kBanner + "ZQspecmake: SHM Reset: /sort\nZQspecmake: CreateAll /sort/" + spec + "/CreateAll\n");
  auto calls = requests(server.log().substr(before));
  std::vector<std::pair<std::string, std::string>> with_path;
  for (const auto& c : calls)
    if (!c.second.empty()) with_path.push_back(c);
  // Fatal on purpose: front() and back() need entries, and with two or more the delete and the
  // create can't be the same one.
  ASSERT_GE(with_path.size(), 2u) << server.log();
  EXPECT_EQ(with_path.front(), std::make_pair(std::string("delete"), spec + "/DeleteAll")) << server.log();
  EXPECT_EQ(with_path.back(), std::make_pair(std::string("create"), spec + "/CreateAll")) << server.log();
  // Requests without a path are searched too, hence calls and not with_path.
  for (const auto& c : calls) EXPECT_EQ(c.first.find("write"), std::string::npos) << c.first << " " << c.second;
  Shape e1 = shape("/sort" + spec + "/e1");
  EXPECT_EQ(e1.ranges[0], 4096);
  Shape gg = shape("/sort" + spec + "/gg");
  EXPECT_EQ(gg.dim, 2);
  // The store holds them: a count written and read back.
  const int16_t five = 5;
  ASSERT_EQ(QXwrite1dSpectrum(("/sort" + spec + "/e1").c_str(), 10, 1, &five, 3), 0) << std::hex << QXerrno;

  // Without -newsetup: no reset, the spectra checked, the lay-out again.
  const size_t second = server.log().size();
  r = as_user({"-d" + spec, "-sassort"}, list, "0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBanner);
  calls = requests(server.log().substr(second));
  int deletes = 0, creates = 0;
  for (const auto& c : calls) {
    deletes += c.first == "delete";
    creates += c.first == "create";
  }
  EXPECT_EQ(deletes, 0) << server.log().substr(second);
  // With both spectra already in the store, the lay-out is the one create expected; remaking a
  // spectrum would raise the count.
  EXPECT_EQ(creates, 1) << server.log().substr(second);
  int16_t back = 0;
  ASSERT_EQ(QXread1dSpectrum(("/sort" + spec + "/e1").c_str(), 10, 1, &back, 3), 0) << std::hex << QXerrno;
  // The 5 written before this run is still there, so a repeated lay-out keeps the counts.
  EXPECT_EQ(back, 5);

  r = as_user({"-d" + spec, "-sassort"}, "e1 0 2 0 0 0 1024 0 0 0 0\n", "0");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, ">>>error: spectrum e1 already exists but is of different size\n");
  server.stop();
}

TEST(ZQspecmake, Failures) {
  TempDir dir;
  // An empty err means that only the status is compared. The name of 35 letters is one over the
  // limit of 34.
  struct Case {
    std::string input;
    int status;
    std::string err;
  } cases[] = {
      {"abcdefgh 0 2 0 0 0 4096 0 0 0 0 0\n", 1,
       ">>>error: cannot create spectra: old specinfo format\n>>>       ....recompile sortfile to recreate spectra\n"},
      {"e1 0 2 0 0\n", 8, "***sort bug: incorrect number of parameters\n"},
      {"e1 0 2 0 0 0 4096 0 0 0 x\n", 8, "***sort bug: incorrect number of parameters\n"},
      {std::string(35, 'n') + " 0 2 0 0 0 16 0 0 0 0\n", 8,
       ">>>error: spectrum name longer than 34 characters: " + std::string(35, 'n') + "\n"},
      {"e1 7 2 0 0 0 16 0 0 0 0\ne2 0 2 0 0 0 0 0 0 0 0\n", 8, ""},
  };
  for (const Case& c : cases) {
    const RunResult r = specmake({"-d" + dir.path()}, c.input);
    EXPECT_EQ(r.status, c.status) << c.input;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.input;
    }
  }
  // A failing create on disc: the server has no report ("OK"), so only the
  // spectrum and the library's error text.
  RunResult r = specmake({"-d" + dir.path()}, "e2 0 2 0 0 0 0 0 0 0 0\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "unable to create spectrum: " + dir.path() + "/e2\n>>>Parameter invalid (30005)\n");
  // A negative range or space is refused with its line before anything is
  // made.
  r = specmake({"-d" + dir.path()}, "e3 0 2 0 0 0 16 0 0 0 0\ne4 0 2 0 0 0 -5 0 0 0 0\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, ">>>error: spectrum e4: range0 -5 is not a number of channels\n");
  // e3 is a good line ahead of the bad one, so its absence shows that the list is checked as a
  // whole before the first create.
  EXPECT_FALSE(std::filesystem::exists(dir.file("e3")));
  r = specmake({"-d" + dir.path()}, "e3 0 2 0 0 0 16 0 0 0 0\ne5 0 2 -7 0 0 16 0 0 0 0\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, ">>>error: spectrum e5: space -7 is not a size\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("e3")));
  // Unknown options are refused; -h is the usage.
  r = specmake({"-d" + dir.path(), "-newsetpu"}, "");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "");
  // rfind(text, 0) == 0 tests for a beginning, which leaves the rest of the usage text free to
  // change.
  EXPECT_EQ(r.err.rfind("ZQspecmake: unknown option -newsetpu\nusage: ZQspecmake ", 0), 0u) << r.err;
  r = specmake({"-h"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: ZQspecmake ", 0), 0u) << r.out;

  // This run bypasses specmake(), which leaves PWD in place; with neither -d nor PWD there is no
  // directory to work in.
  r = run({"/usr/bin/env", "-u", "PWD", bin_path("ZQspecmake")}, "");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "\a>>>error: unable to determine current directory\n");
  r = specmake({"-d" + dir.file("missing")}, "");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, ">>>error: unable to access spectrum directory: " + dir.file("missing") + "/\n");
  // The helper has removed EXPERIMENTDIR, so the variable is missing here. The next case sets it
  // to a directory that doesn't exist and gets a different message.
  r = specmake({"-d" + dir.path(), "-sassort"}, "");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err.rfind("\a>>>error @1001A: can't access experiment directory\n\a>>>experiment directory = ", 0), 0u)
      << r.err;
  r = specmake({"-d" + dir.path(), "-sassort"}, "", {"EXPERIMENTDIR=" + dir.file("none")});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "\a>>>error @1001A: can't connect to experiment\n");
  // More lines than the table holds.
  std::string many;
  // Counting from 0 to 32768 inclusive gives 32769 lines, one too many. They are of kind 2, which
  // is never made into a spectrum but still counts towards the limit.
  for (int i = 0; i <= 32768; ++i) many += "s" + std::to_string(i) + " 2 2 0 0 0 16 0 0 0 0\n";
  r = specmake({"-d" + dir.path()}, many);
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, ">>>error: more than 32768 spectra in the list\n");
}

}  // namespace
