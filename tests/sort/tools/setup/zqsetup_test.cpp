// ZQsetup: the null experiment off the server nodes; on a server node the
// experiment made, the apparatus claimed with the host's trust, a second
// run only connecting, a lost capability file claimed again; the snippet
// written owner-only and never through a file planted by another user;
// unknown users, unsafe names and an unreachable server ending with 255.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport.h"

using namespace plosk::test;

namespace {

// The program runs as kUser, whose login name ends the path in kSnippet; kOther only owns the
// planted link in Failures.
constexpr uid_t kUser = 2001, kOther = 2002;
const std::string kHome = "/tmp/zshome";
const std::string kRoot = "/tmp/zsroot";
const std::string kSnippet = "/tmp/set-expdir-sasuser";

std::string node() {
  // One byte less than the array is offered to gethostname, so the last zero stays and even a cut
  // name is terminated.
  char h[257] = "";
  gethostname(h, sizeof h - 1);
  return h;
}

// Runs the program as `uid` without supplementary groups. The entries of `env` come after the
// defaults, and env lets a later assignment win, so a test can replace HOME or QXTIMEOUT by naming
// it again.
RunResult zqsetup(const std::vector<std::string>& env, uid_t uid = kUser) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> argv = {
      "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/usr/bin/env", "-u",
      "QXTRACE",          "HOME=" + kHome, "QX=" + kRoot,   "QXTIMEOUT=2"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(bin_path("ZQsetup"));
  return run(argv);
}

// One server runs for the whole suite, while SetUp gives each test empty directories and no
// snippet. The mount and the changes of owner need the tests to run as root.
class ZQsetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This host's name is the loopback address, so that the server trusts
    // the requests of its own host whatever the machine's own hosts file.
    mkdir("/tmp/zsetc", 0755);
    write_file("/tmp/zsetc/hosts", "127.0.0.1 localhost " + node() + "\n");
    // The bind mount covers /etc/hosts without changing the file beneath it, and is in place
    // before the server starts.
    ASSERT_EQ(mount("/tmp/zsetc/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    pellorin = new Background({bin_path("Pellorin"), "-f"}, "/tmp/zsetc");
    // Requests go out over UDP, where one sent before the port is bound would be lost, so the
    // suite waits for the port.
    ASSERT_TRUE(wait_udp_bound(10235));
  }
  static void TearDownTestSuite() {
    delete pellorin;
    umount("/etc/hosts");
  }
  void SetUp() override {
    // rm removes a symbolic link itself, not its target, so a planted snippet is cleared too.
    run({"/bin/rm", "-rf", kHome, kRoot, kSnippet});
    for (const std::string& d : {kHome, kRoot, kRoot + "/experiments", kRoot + "/apparatus"}) {
      mkdir(d.c_str(), 0755);
      // The directories are made by root, but the program must create entries in them as kUser.
      ASSERT_EQ(chown(d.c_str(), kUser, kUser), 0);
    }
  }
  static Background* pellorin;
  // This host comes second, after a comma and a blank, so the program has to split the list and
  // skip the blank to find it.
  const std::string nodes = "ZQSETUP_SERVER_NODES=otherhost, " + node();
  const std::string experiment = kHome + "/.qxexperiments/sort." + node();
};

Background* ZQsetup::pellorin = nullptr;

TEST_F(ZQsetup, OffTheServerNodes) {
  const RunResult r = zqsetup({"ZQSETUP_SERVER_NODES=otherhost"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(kSnippet), "setenv EXPERIMENTDIR /Velmo/experiments/NULL\n");
  struct stat st;
  EXPECT_NE(stat((kHome + "/.qxexperiments").c_str(), &st), 0) << "nothing else happens";
  // lstat looks at the snippet itself; stat would follow a link and report the owner and mode of
  // its target.
  ASSERT_EQ(lstat(kSnippet.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ZQsetup, MakesClaimsAndReconnects) {
  RunResult r = zqsetup({nodes, "QXTRACE=1", "ZQSETUP_NETWORK=testnet"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Each piece is searched for on its own: the order of lines is checked within a piece, not
  // between pieces.
  for (const std::string& line :
       {"setting trace=1\nSpectrum server access setup program version 1.0\nNetwork testnet\nnode name=" + node() +
            "\n",
        std::string("Setting up access to shared memory spectrum server...\nCreate new experiments directory\n"),
        "experiment path set to " + experiment + "\nCreate new experiment directory: " + experiment + "\n",
        std::string("creating experiment capability file...\nconnecting to experiment...\n"),
        "Attempt to claim apparatus: sort." + node() + "\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
  }
  EXPECT_EQ(read_file(kSnippet), "setenv EXPERIMENTDIR " + experiment + "\n");
  struct stat st;
  ASSERT_EQ(stat(experiment.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string caps = read_file(experiment + "/capabilities");
  EXPECT_NE(caps.find("resource sort " + node() + " 10235 28000235 shm "), std::string::npos) << caps;
  // A dash after "shm" would mean that the apparatus is listed but not claimed.
  EXPECT_EQ(caps.find(" shm -"), std::string::npos) << "claimed: " << caps;

  // The claim serves the experiment's later programs.
  const std::string spec = kHome + "/spec";
  mkdir(spec.c_str(), 0755);
  ASSERT_EQ(chown(spec.c_str(), kUser, kUser), 0);
  // qxcall gets the experiment directory with -e and runs as the same user, so its request depends
  // on the capability file written by the setup.
  r = run({"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--clear-groups", "--", bin_path("qxcall"), "-e",
           experiment, "create", "/sort" + spec + "/s", "4", "16"});
  EXPECT_EQ(r.status, 0) << r.err;

  // A second run only connects.
  r = zqsetup({nodes, "QXTRACE=2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("connecting to experiment...\nexperiment connected with existing resources:\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Attempt to claim"), std::string::npos) << r.out;
  // The unchanged bytes show that connecting did not claim again and rewrite the file.
  EXPECT_EQ(read_file(experiment + "/capabilities"), caps);

  // Without its capability file the experiment is claimed again.
  unlink((experiment + "/capabilities").c_str());
  r = zqsetup({nodes, "QXTRACE=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("connecting to experiment (1st connect failed)...\nAttempt to claim apparatus: sort." + node()),
            std::string::npos)
      << r.out;
  caps = read_file(experiment + "/capabilities");
  EXPECT_NE(caps.find("resource sort " + node() + " 10235 28000235 shm "), std::string::npos) << caps;
  EXPECT_EQ(caps.find(" shm -"), std::string::npos) << caps;
}

// The command line is built here because zqsetup() sets HOME on each call. Without HOME the
// experiment goes to "experiments" under QX, with no ".qxexperiments" directory.
TEST_F(ZQsetup, WithoutHomeUnderTheInstallRoot) {
  const std::string id = std::to_string(kUser);
  const RunResult r = run({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/usr/bin/env",
                           "-u", "HOME", "-u", "QXTRACE", "QX=" + kRoot, nodes, bin_path("ZQsetup")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(kSnippet), "setenv EXPERIMENTDIR " + kRoot + "/experiments/sort." + node() + "\n");
}

TEST_F(ZQsetup, Failures) {
  // No password entry.
  RunResult r = zqsetup({nodes}, 4242);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "User name not known\n");

  // A snippet planted by another user is neither written through nor
  // replaced.
  write_file("/tmp/canary", "precious\n");
  ASSERT_EQ(symlink("/tmp/canary", kSnippet.c_str()), 0);
  // lchown changes the owner of the link, not of the canary it points to.
  ASSERT_EQ(lchown(kSnippet.c_str(), kOther, kOther), 0);
  r = zqsetup({"ZQSETUP_SERVER_NODES=otherhost"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, ">>>Tarquen spectrum server initialisation failed\ncould not write " + kSnippet + ": File exists\n");
  EXPECT_EQ(read_file("/tmp/canary"), "precious\n");
  // The link must go, or the lstat checks below would find it and take it for a snippet left by a
  // failed run.
  unlink(kSnippet.c_str());

  // A home directory whose name a login shell would split.
  const std::string odd = kHome + "/a b";
  mkdir(odd.c_str(), 0755);
  ASSERT_EQ(chown(odd.c_str(), kUser, kUser), 0);
  r = zqsetup({nodes, "HOME=" + odd});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("experiment directory name not usable in a shell: " + odd), std::string::npos) << r.err;
  struct stat st;
  // The name is refused before a directory is made for it.
  EXPECT_NE(stat((odd + "/.qxexperiments").c_str(), &st), 0);
  EXPECT_NE(lstat(kSnippet.c_str(), &st), 0) << "no snippet on failure";

  // No server behind the apparatus.
  write_file(kRoot + "/apparatus/sort." + node(), "resource \"sort\" host \"localhost\" port 10299 ;\n");
  r = zqsetup({nodes, "QXTRACE=1", "QXTIMEOUT=1"});
  EXPECT_EQ(r.status, 255);
  // rfind from position 0 tests the beginning only; what follows "at " is left out of the
  // comparison.
  EXPECT_EQ(r.err.rfind(">>>Tarquen spectrum server initialisation failed\n>>>error @1000D in QXclaimApparatus\n"
                        "setup failed for user sasuser at ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("Resource sort: host localhost port 10299"), std::string::npos) << r.err;
  EXPECT_NE(lstat(kSnippet.c_str(), &st), 0);
}

}  // namespace
