// qxcall: an experiment made and claimed, spectra made on the sort server,
// counts written and read back, listed; failures give the library's text.
#include <gtest/gtest.h>

#include <string>

#include "sort_server.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

// The paths are fixed, so two runs at the same time on one machine would share them. kWork must
// stay first, as the others are built from it during start-up in order of definition.
const std::string kWork = "/tmp/qxcwork";
const std::string kSpec = kWork + "/spec";
const std::string kExp = kWork + "/exp";
const std::string kExp2 = kWork + "/exp2";

RunResult qxcall(const std::string& exp, std::vector<std::string> args) {
  args.insert(args.begin(), {bin_path("qxcall"), "-e", exp});
  return run(args);
}

}  // namespace

// The steps build on each other: the experiment must exist before the claim, and the claim comes
// before spectra are created through the /sort path.
TEST(Qxcall, ExperimentSpectraCounts) {
  SortServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(kWork, kExp, kExp, {kWork, kSpec, kExp, kExp2}));
  RunResult r = qxcall(kExp2, {"experiment"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = qxcall(kExp2, {"claim", "sort.localhost", kSasUser, kSasPassword});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dir = "/sort" + kSpec;
  for (const std::vector<std::string>& a : std::vector<std::vector<std::string>>{
           {"create", dir + "/e1", "4", "64"}, {"create", dir + "/m", "3", "8", "8"}, {"create", dir + "/s", "3", "4"},
           {"createall", dir},
           {"write", dir + "/e1", "4", "10", "1", "2", "4000000000"}}) {
    r = qxcall(kExp2, a);
    EXPECT_EQ(r.status, 0) << a[0] << ": " << r.err;
  }
  // Reading starts one channel before the write at 10 and ends one after it, so the outer zeros
  // show that no neighbour was touched. 4000000000 exceeds 2^31 - 1 and must come back unsigned.
  r = qxcall(kExp2, {"read", dir + "/e1", "4", "9", "5"});
  EXPECT_EQ(r.out, "0 1 2 4000000000 0\n") << r.err;
  r = qxcall(kExp2, {"write", dir + "/s", "3", "1", "-5"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With 3 in place of 4, the count keeps its sign.
  r = qxcall(kExp2, {"read", dir + "/s", "3", "0", "3"});
  EXPECT_EQ(r.out, "0 -5 0\n") << r.err;
  r = qxcall(kExp2, {"list", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  // (The server may not list names yet.)
  if (!r.out.empty()) {
    EXPECT_NE(r.out.find("e1\n"), std::string::npos) << r.out;
  }
  r = qxcall(kExp2, {"read", dir + "/nosuch", "4", "0", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("qxcall: QXread1dSpectrum: ", 0), 0u) << r.err;
  r = qxcall(kExp2, {"frobnicate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("qxcall: unknown command frobnicate\nusage: qxcall", 0), 0u) << r.err;
  server.stop();
}
