// libzqsort inside the sort: a real ZQsortSchedule and ZQsortEvent load a
// user code (tests/support/zqplugins/ZQsortEvent_spectra.c) whose set-up
// finds its spectra on a real Pellorin and sorts a block of its own through
// the unpacker; the counts arrive in the store and over the protocol, the
// unpacker's counters in the answer to "e stats", and ZQspeccopy saves
// them to disc.  Without an
// experiment the load closes the sort down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>

#include "qx.h"
#include "shm_client.h"
#include "sort_server.h"
#include "spectrum_header.h"
#include "testsupport.h"
#include "zqsort_fixture.h"

using namespace plosk::test;
using zqtest::zq;

namespace {

const std::string kWork = "/tmp/zqsev";
const std::string kSpec = kWork + "/spec";
const std::string kExp = kWork + "/exp";
const std::string kApp = kWork + "/app";

std::string srv(const std::string& name) { return "/sort" + kSpec + "/" + name; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SortSpectra : public zqtest::SortTest {
 protected:
  SortSpectra() { handlers = bin_path(""); }

  static SortServer* server;
  static int key;

  static void SetUpTestSuite() {
    run({"/bin/rm", "-rf", kWork});
    server = new SortServer;
    ASSERT_NO_FATAL_FAILURE(server->start(kWork, kExp, kApp, {kWork, kSpec, kExp, kApp}));
    ASSERT_EQ(QXcreate1dSpectrum(srv("e1").c_str(), 0, 1024, 0, TYPE_32_BIT_SIGNED), 0) << std::hex << QXerrno;
    ASSERT_EQ(QXcreate1dSpectrum(srv("e2").c_str(), 0, 1024, 0, TYPE_32_BIT_SIGNED), 0) << std::hex << QXerrno;
    ASSERT_EQ(QXcreateSpectrum(srv("CreateAll").c_str(), 0, nullptr, nullptr, 0, 0), 0) << std::hex << QXerrno;
    int word = 0;
    ASSERT_EQ(QXinquireAddress(srv("e1").c_str(), &word), 0);
    key = plosk::shm::address_key(static_cast<uint32_t>(word));
    // The sort runs as root, the experiment's files stay the test account's.
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(setegid(0), 0);
  }
  static void TearDownTestSuite() {
    server->stop();
    delete server;
  }

  // The 32-bit count of channel `c` of `name`, read in the store's objects.
  static int32_t count(const std::string& name, int c) {
    const std::string user = read_file("/dev/shm/shmuser." + std::to_string(key));
    SHM_SPEC_DESC r{};
    if (plosk::shm::find_record(user.data(), static_cast<uint32_t>(user.size()), name, &r) < 0) return -1;
    int32_t seg_key = 0;
    std::memcpy(&seg_key, user.data() + 24, 4);
    const std::string counts = read_file("/dev/shm/shmspectra." + std::to_string(seg_key));
    int32_t v = -1;
    if (counts.size() >= r.shmdesc_offset + 4u * (c + 1)) std::memcpy(&v, counts.data() + r.shmdesc_offset + 4 * c, 4);
    return v;
  }
};

SortServer* SortSpectra::server = nullptr;
int SortSpectra::key = 0;

TEST_F(SortSpectra, UserCodeFillsSpectraAndCountsWhatTheUnpackerMet) {
  ASSERT_NO_FATAL_FAILURE(start({"EXPERIMENTDIR=" + kExp, "QXTIMEOUT=2"}));
  ASSERT_EQ(zq("s specdir " + kSpec), "OK");
  ASSERT_NO_FATAL_FAILURE(ready_handlers());
  write_file(base.file("zqtest_spectra"), "1000 77\n");
  EXPECT_EQ(zq("e load " + lib_path("zqtest") + "/ZQsortEvent_spectra"), "OK") << out() << sched->err();
  ASSERT_TRUE(eventually([&] { return contains(out(), "Test sort code: 1002 events sorted into e1 channel 77"); }))
      << out() << sched->err();
  const std::string stats = zq("e stats");
  EXPECT_TRUE(contains(stats, "No: StartEvnt 1 EndEvnt 0 BlkEnd 1 BadData 1 RepData 1 ")) << stats;
  // In the store: e1 has the counts, e2 (asked for first) none.
  EXPECT_EQ(count("e1", 77), 1002);
  EXPECT_EQ(count("e2", 77), 0);
  // Over the protocol, as another program sees them.
  RunResult auth = run({bin_path("sasclient"), "auth", kSasUser, kSasPassword});
  const std::string cap = zqtest::between(auth.out + "\n", "cap ", "\n");
  ASSERT_FALSE(cap.empty()) << auth.out << auth.err;
  RunResult r = run({bin_path("sasclient"), "read", cap, kSpec + "/e1", "1", "0", "3", "76", "3", "5"});
  EXPECT_TRUE(contains(r.out, "values 0 1002 0\n")) << r.out << r.err;
  // A second load sorts again into the same counts.
  EXPECT_EQ(zq("e load " + lib_path("zqtest") + "/ZQsortEvent_spectra"), "OK");
  ASSERT_TRUE(eventually([&] { return count("e1", 77) == 2004; }));
  EXPECT_EQ(exit_sort(), 0);
  // ZQspeccopy, run as the scheduler runs it at the end of a sort (in the
  // sort directory, the spectrum list on standard input), saves the counts
  // into the spectra's disc files, where libqx reads them.
  write_file(base.file("specinfo"), "e1 0 4 4096 0 0 1024 0 0 0 0\ne2 0 4 4096 0 0 1024 0 0 0 0\n");
  RunResult save = run({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" \"$2\" -ssort -w < specinfo", base.path(),
                        bin_path("ZQspeccopy"), "-p" + kSpec},
                       "", std::chrono::seconds(30), {"EXPERIMENTDIR=" + kExp});
  ASSERT_EQ(save.status, 0) << save.out << save.err;
  int32_t disc[3] = {-1, -1, -1};
  ASSERT_EQ(QXread1dSpectrum((kSpec + "/e1").c_str(), 76, 3, disc, TYPE_32_BIT_SIGNED), 0) << std::hex << QXerrno;
  EXPECT_EQ(disc[0], 0);
  EXPECT_EQ(disc[1], 2004);
  EXPECT_EQ(disc[2], 0);
  EXPECT_TRUE(zqtest::no_sort_objects(zqtest::kPort));
}

TEST_F(SortSpectra, WithoutAnExperimentTheLoadClosesTheSortDown) {
  ASSERT_NO_FATAL_FAILURE(start({"EXPERIMENTDIR="}));
  ASSERT_EQ(zq("s specdir " + kSpec), "OK");
  ASSERT_NO_FATAL_FAILURE(ready_handlers());
  write_file(base.file("zqtest_spectra"), "10 3\n");
  zq("e load " + lib_path("zqtest") + "/ZQsortEvent_spectra");
  ASSERT_TRUE(eventually([&] { return !sched->running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(sched->stop(), 0);
  const std::string all = out() + sched->err();
  EXPECT_TRUE(contains(all, ">>>error @1001A: can't access experiment directory\n")) << all;
  EXPECT_TRUE(contains(all, ">>>unable to access spectrum server... exiting\n")) << all;
  EXPECT_TRUE(contains(all, "Scheduler: Exiting due to Event Handler ...")) << all;
  EXPECT_TRUE(zqtest::no_sort_objects(zqtest::kPort));
}

}  // namespace
