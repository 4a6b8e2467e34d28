// ZQspecread: 1-D and 2-D spectra of every type dumped as numbers, the last
// argument counting, failures ending with 255, a dump file that belongs to
// another user left alone, and a spectrum read from a running Pellorin.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx.h"
#include "sort_server.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

const std::string kDir = "/tmp/srwork";
// The program writes its dump to this fixed path, so the tests share it and have to remove what an
// earlier one left.
const std::string kOut = "/tmp/spec.out";

void make(const std::string& file, const std::string& dim, const std::string& base, const std::string& range,
          const std::string& type, const std::vector<std::string>& values) {
  // Removing the file first lets a test reuse a name with another type, as s1 is in the integer
  // cases. The ASSERTs below leave only make(), not the calling test.
  unlink(file.c_str());
  RunResult r =
      run({bin_path("specfile"), "create", file, "--dim", dim, "--base", base, "--range", range, "--type", type});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> argv = {bin_path("specfile"), "set-counts", file, "1", "values"};
  argv.insert(argv.end(), values.begin(), values.end());
  r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

RunResult specread(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "TRACE", "-u", "EXPERIMENTDIR"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(bin_path("ZQspecread"));
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// argv is taken by value, so the setpriv prefix goes into a copy and the caller's list stays as it
// was.
std::vector<std::string> as_user(uid_t uid, std::vector<std::string> argv) {
  const std::string id = std::to_string(uid);
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  return argv;
}

class ZQspecread : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is ignored because the directory remains from one test to the next. The dump is
    // removed so that a stale one can't pass for the output of this run.
    mkdir(kDir.c_str(), 0755);
    unlink(kOut.c_str());
  }
};

TEST_F(ZQspecread, TwoDimensionsYFastest) {
  make(kDir + "/f2", "2", "0,0", "2,3", "6", {"0.5", "1.5", "2.5", "3.5", "4.5", "-5.25"});
  // The missing first file does no harm, since only the last argument is converted.
  const RunResult r = specread({kDir + "/nosuch", kDir + "/f2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ZQsort spectrum conversion version 1.0 ...\nConverting file '" + kDir +
                       "/f2'\nSpectrum output to '/tmp/spec.out'\n");
  // Counts are stored with the second index running fastest: the third value, 2.5, is at 0,2 and
  // the fourth, 3.5, at 1,0.
  EXPECT_EQ(read_file(kOut), "0,0,0.5\n0,1,1.5\n0,2,2.5\n1,0,3.5\n1,1,4.5\n1,2,-5.25\n");
}

TEST_F(ZQspecread, IntegerTypesAreNumbers) {
  // The values reach the ends of the 8-bit and 16-bit types, where a wrong sign or width would
  // show. Numbers print with six significant digits, so 4000000000 becomes 4e+09 while 100000
  // stays whole.
  const struct {
    const char* type;
    std::vector<std::string> values;
    const char* dump;
  } cases[] = {
      {"5", {"-7", "100000", "0"}, "-7\n100000\n0\n"},         {"4", {"4000000000", "1", "2"}, "4e+09\n1\n2\n"},
      {"3", {"-32768", "12", "32767"}, "-32768\n12\n32767\n"}, {"2", {"65535", "0", "1"}, "65535\n0\n1\n"},
      {"1", {"-128", "5", "127"}, "-128\n5\n127\n"},           {"0", {"255", "0", "9"}, "255\n0\n9\n"},
  };
  for (const auto& c : cases) {
    // Base 100 doesn't appear in the dump, which has bare values for one dimension; it is checked
    // through the trace below.
    make(kDir + "/s1", "1", "100", "3", c.type, c.values);
    const RunResult r = specread({kDir + "/s1"}, {"TRACE=1"});
    EXPECT_EQ(r.status, 0) << c.type << r.err;
    EXPECT_EQ(read_file(kOut), c.dump) << "type " << c.type;
    EXPECT_NE(r.out.find("QXread1dSpectrum...\nspecptr->bases[0]=100\nspecptr->ranges[0]=3\ntype[0]=" +
                         std::string(c.type) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "setting trace=1\n");
  }
}

TEST_F(ZQspecread, Failures) {
  RunResult r = specread({kDir + "/nosuch"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind(">>>", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_NE(r.err.find(" ("), std::string::npos) << r.err;
  struct stat st;
  // SetUp() removed any earlier dump, so a file found here would come from this run.
  EXPECT_NE(stat(kOut.c_str(), &st), 0) << "nothing written";

  // Three dimensions are inquired only.
  make(kDir + "/s3", "3", "0,0,0", "2,2,2", "4", {"1", "2", "3", "4", "5", "6", "7", "8"});
  r = specread({kDir + "/s3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Spectrum output"), std::string::npos);
  EXPECT_NE(stat(kOut.c_str(), &st), 0);
}

// A dump file (or a link) put in place by another user is not written
// through or replaced.
TEST_F(ZQspecread, LeavesAnotherUsersFile) {
  make(kDir + "/f", "1", "0", "2", "6", {"1", "2"});
  // The program runs as another user, who must be able to reach and read the spectrum. chmod sets
  // the modes exactly, whereas those given at creation are cut by the umask.
  chmod(kDir.c_str(), 0755);
  chmod((kDir + "/f").c_str(), 0644);
  const std::string canary = "/tmp/canary";
  write_file(canary, "precious\n");
  // Anyone may write to the canary, so its own mode would not stop a write through the link.
  chmod(canary.c_str(), 0666);
  ASSERT_EQ(symlink(canary.c_str(), kOut.c_str()), 0);
  // lchown changes the owner of the link and not of the canary; the +1 makes that owner differ
  // from the user who runs the program.
  ASSERT_EQ(lchown(kOut.c_str(), kSasUid + 1, kSasGid + 1), 0);
  RunResult r = run(as_user(kSasUid, {"/usr/bin/env", "-u", "EXPERIMENTDIR", bin_path("ZQspecread"), kDir + "/f"}));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Could not open /tmp/spec.out\n");
  EXPECT_EQ(read_file(canary), "precious\n");
  // Its own earlier dump is replaced.
  unlink(kOut.c_str());
  r = run(as_user(kSasUid, {bin_path("ZQspecread"), kDir + "/f"}));
  EXPECT_EQ(r.status, 0) << r.err;
  // The second run finds a dump that the same user owns, left by the first, and must replace it.
  r = run(as_user(kSasUid, {bin_path("ZQspecread"), kDir + "/f"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(kOut), "1\n2\n");
}

// A spectrum of the experiment's sort server.
TEST(ZQspecreadServer, ReadsThroughTheExperiment) {
  const std::string work = "/tmp/srsrv", spec = work + "/spec", exp = work + "/exp";
  SortServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(work, exp, exp, {work, spec, exp}));
  const std::string path = "/sort" + spec + "/m";
  ASSERT_EQ(QXcreate2dSpectrum(path.c_str(), 0, 2, 0, 2, 0, 5), 0) << std::hex << QXerrno;
  // The lay-out request follows the spectrum's create and precedes the first write of counts.
  ASSERT_EQ(QXcreateSpectrum(("/sort" + spec + "/CreateAll").c_str(), 0, nullptr, nullptr, 0, 0), 0)
      << std::hex << QXerrno;
  const int32_t values[4] = {3, -4, 5, 600};
  ASSERT_EQ(QXwrite2dSpectrum(path.c_str(), 0, 2, 0, 2, values, 5), 0) << std::hex << QXerrno;
  // The effective user comes first, because setegid(0) needs root's rights; setpriv needs them too
  // when it changes to kSasUid.
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_EQ(setegid(0), 0);
  unlink(kOut.c_str());
  const RunResult r = run(as_user(kSasUid, {"/usr/bin/env", "EXPERIMENTDIR=" + exp, bin_path("ZQspecread"), path}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(kOut), "0,0,3\n0,1,-4\n1,0,5\n1,1,600\n");
  server.stop();
}

}  // namespace
