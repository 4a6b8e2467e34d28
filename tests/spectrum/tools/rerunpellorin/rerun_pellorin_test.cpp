#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"

using namespace plosk::test;
namespace fs = std::filesystem;

namespace {

// Where the stand-in scripts log (see standin in this folder).
const std::string kStandinDir = "/tmp/rerunPellorin.standin";
const std::string kRestarting = "Restarting Pellorin ...\n";

// One run of a stand-in script as it logged it.
struct ScriptRun {
  std::string name, args, uid, gid, groups, cwd, umask;
  std::set<std::string> env;
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  // "\t0\t0\t0\t0" gives start 1 and keeps the inner tabs; a string of blanks is empty by now, so
  // the search finds nothing and the result is "".
  size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? "" : s.substr(start);
}

std::vector<ScriptRun> script_runs() {
  std::vector<ScriptRun> runs;
  if (access((kStandinDir + "/log").c_str(), F_OK) != 0) return runs;
  std::istringstream in(read_file(kStandinDir + "/log"));
  std::string line;
  bool in_env = false;
  while (std::getline(in, line)) {
    // Tested before everything else, so a new run begins even when the block before it has no
    // "end" line.
    if (line.rfind("ran ", 0) == 0) {
      runs.push_back({});
      runs.back().name = line.substr(4);
      in_env = false;
    } else if (runs.empty()) {
      // Lines ahead of the first "ran " belong to no run, and back() on an empty vector is
      // undefined.
      continue;
    } else if (line == "end") {
      in_env = false;
    } else if (in_env) {
      // Inside the environment block a line is stored whole before the field prefixes are tried,
      // so a variable's text cannot be mistaken for a field.
      runs.back().env.insert(line);
    } else if (line == "env:") {
      in_env = true;
    } else if (line.rfind("args:", 0) == 0) {
      // Not trimmed: the blank after the colon stays, which is why the expected arguments are "
      // Pellorin" and, for none, " ".
      runs.back().args = line.substr(5);
    } else if (line.rfind("Uid:", 0) == 0) {
      runs.back().uid = trimmed(line.substr(4));
    } else if (line.rfind("Gid:", 0) == 0) {
      runs.back().gid = trimmed(line.substr(4));
    } else if (line.rfind("Groups:", 0) == 0) {
      runs.back().groups = trimmed(line.substr(7));
    } else if (line.rfind("cwd: ", 0) == 0) {
      runs.back().cwd = line.substr(5);
    } else if (line.rfind("umask: ", 0) == 0) {
      runs.back().umask = line.substr(7);
    }
  }
  return runs;
}

std::set<std::string> expected_env() {
  // With no password entry for user 0 the expected HOME falls back to "/".
  const passwd* root = getpwuid(0);
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
          std::string("HOME=") + (root ? root->pw_dir : "/")};
}

// Checks that the stop script and then the start script ran, as user 0 and
// group 1 with no other groups, in / with umask 022 and the fixed
// environment only.
void expect_stop_then_start(const std::vector<ScriptRun>& runs) {
  // A failed ASSERT leaves only this helper, which is enough to keep runs[0] and runs[1] below
  // from reaching past the end; the calling test carries on.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].name, "killpg");
  EXPECT_EQ(runs[0].args, " Pellorin");
  EXPECT_EQ(runs[1].name, "runPellorin");
  EXPECT_EQ(runs[1].args, " ");
  for (const auto& r : runs) {
    // The four numbers are the real, effective, saved and file system ids; all must be set, or a
    // script could still switch back to the caller's id.
    EXPECT_EQ(r.uid, "0\t0\t0\t0") << r.name;
    EXPECT_EQ(r.gid, "1\t1\t1\t1") << r.name;
    EXPECT_EQ(r.groups, "") << r.name;
    EXPECT_EQ(r.cwd, "/") << r.name;
    EXPECT_EQ(r.umask, "0022") << r.name;
    // The sets are compared as wholes, so one variable too many fails just as a missing one does.
    EXPECT_EQ(r.env, expected_env()) << r.name;
  }
}

// The log directory is one fixed path, so these tests must not run in parallel with each other:
// one would remove the log another is about to read.
class RerunPellorin : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kStandinDir);
    fs::create_directory(kStandinDir);
  }
  void TearDown() override { fs::remove_all(kStandinDir); }

  static std::string program() { return bin_path("rerunPellorin_test"); }

  // A copy of the test program in a directory any user can reach, owned by
  // root with the given mode.
  std::string installed_copy(mode_t mode) {
    // Without search permission for others on the directory, user 65534 could not start the copy.
    chmod(dir_.path().c_str(), 0755);
    std::string copy = dir_.file("rerunPellorin");
    fs::copy_file(program(), copy, fs::copy_options::overwrite_existing);
    // The owner is set before the mode because Linux clears the set-user-id bit of an executable
    // when its owner changes; the other way round 04755 would end as 0755.
    EXPECT_EQ(chown(copy.c_str(), 0, 0), 0);
    EXPECT_EQ(chmod(copy.c_str(), mode), 0);
    return copy;
  }

  static RunResult run_as_nobody(const std::string& prog) {
    return run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                prog});
  }

  TempDir dir_;
};

}  // namespace

// The status counts the words of the command line, the program's name included, so 1 is what a
// successful restart returns.
TEST_F(RerunPellorin, RunsStopThenStartScriptAndReportsTheRestart) {
  auto r = run({program()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kRestarting);
  EXPECT_EQ(r.err, "");
  expect_stop_then_start(script_runs());
}

TEST_F(RerunPellorin, ACommandLineWithWordsRunsNothing) {
  // The status is still the number of words; --help is the usage alone.
  auto r = run({program(), "a;touch " + kStandinDir + "/injected", "b"});
  // Two words and the program's name make 3. The first word would create the file "injected" if a
  // shell ever got to interpret it.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("rerunPellorin_test: takes no arguments: a;touch", 0), 0u) << r.err;
  EXPECT_TRUE(script_runs().empty());
  EXPECT_NE(access((kStandinDir + "/injected").c_str(), F_OK), 0);
  for (const char* help : {"--help", "-h"}) {
    r = run({program(), help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out.rfind("usage: rerunPellorin", 0), 0u) << r.out;
    EXPECT_TRUE(script_runs().empty()) << help;
  }
}

TEST_F(RerunPellorin, NothingOfTheCallersEnvironmentReachesTheScripts) {
  // A start-up file a shell would read, and commands a changed search path
  // or an exported function would put in place of grep and tr.
  std::string marker = kStandinDir + "/sourced";
  write_file(kStandinDir + "/rc", "/usr/bin/touch " + marker + "\n");
  fs::create_directory(kStandinDir + "/bin");
  for (const char* cmd : {"grep", "tr"}) {
    std::string p = kStandinDir + "/bin/" + cmd;
    write_file(p, "#!/bin/sh\n/usr/bin/touch " + marker + "\n");
    // The planted commands must be executable, or a search of the path would pass over them and
    // the test would prove nothing.
    chmod(p.c_str(), 0755);
  }
  // The child inherits this mask, while the scripts must still log 0022. It is put back straight
  // after the run so that later files of this process are not affected.
  mode_t old_umask = umask(077);
  auto r = run({program()}, "", std::chrono::seconds(30),
               {"BASH_ENV=" + kStandinDir + "/rc", "ENV=" + kStandinDir + "/rc", "IFS=/",
                "SHELLOPTS=xtrace", "BASH_FUNC_grep%%=() { /usr/bin/touch " + marker + "; }",
                "PATH=" + kStandinDir + "/bin", "HOME=" + kStandinDir, "CAPABILITIES=/tmp/caps",
                "TRACE=9", "LD_LIBRARY_PATH=" + kStandinDir});
  umask(old_umask);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kRestarting);
  EXPECT_EQ(r.err, "");
  expect_stop_then_start(script_runs());
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a caller's setting reached a script";
}

TEST_F(RerunPellorin, OnlyTheStartScriptDecidesTheRestart) {
  write_file(kStandinDir + "/fail-runPellorin", "");
  auto r = run({program()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  expect_stop_then_start(script_runs());

  // A failing stop script does not keep the start script from running.
  fs::remove(kStandinDir + "/fail-runPellorin");
  // Both scripts share one log, so the first pair of runs has to go before the second pair is
  // counted.
  fs::remove(kStandinDir + "/log");
  write_file(kStandinDir + "/fail-killpg", "");
  r = run({program()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kRestarting);
  expect_stop_then_start(script_runs());
}

TEST_F(RerunPellorin, SetUserIdRootRunsTheScriptsAsUserZeroGroupOne) {
  // Under this flag the kernel ignores the set-user-id bit at exec, so the program would be
  // refused for a reason that is not its own.
  if (read_file("/proc/self/status").find("NoNewPrivs:\t1") != std::string::npos)
    GTEST_SKIP() << "set-user-id programs cannot gain privileges here";
  auto r = run_as_nobody(installed_copy(04755));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kRestarting);
  EXPECT_EQ(r.err, "");
  expect_stop_then_start(script_runs());
}

// Without the set-user-id bit the copy runs as user 65534, who may not change the group list. The
// program stops there instead of running the scripts under the caller's ids.
TEST_F(RerunPellorin, RefusesWhenTheIdsCannotBeTaken) {
  auto r = run_as_nobody(installed_copy(0755));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "rerunPellorin: cannot clear the supplementary groups: Operation not permitted; "
            "Pellorin not restarted\n");
  EXPECT_TRUE(script_runs().empty());
}

TEST_F(RerunPellorin, DeliverableRunsTheInstalledScriptPaths) {
  // One existing script is enough to skip, since the program would really run it. Otherwise both
  // messages are expected: a stop script that cannot be run does not prevent the attempt at the
  // start script.
  if (access(INSTALLED_STOP_SCRIPT, F_OK) == 0 || access(INSTALLED_START_SCRIPT, F_OK) == 0)
    GTEST_SKIP() << "the installed scripts exist here; not running them";
  auto r = run({bin_path("rerunPellorin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("rerunPellorin: cannot run ") + INSTALLED_STOP_SCRIPT +
                       ": No such file or directory\n" + "rerunPellorin: cannot run " +
                       INSTALLED_START_SCRIPT + ": No such file or directory\n");
}
