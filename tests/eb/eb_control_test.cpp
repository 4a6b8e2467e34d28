// The control block across processes: attach at the agreed address, the
// command check, the version guard, the stub workers' run-state answers and
// the dump tool.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>

#include "ebtest.h"

using plosk::test::Background;
using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::read_file;
using plosk::test::run;

namespace {

// Each test gets a block prepared by master_setup() and no pid files under the five worker names,
// so a pid file a test then finds comes from a worker it started, not from an earlier run.
class ControlBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ebtest::master_setup();
    for (const char* n : {"VKNinput", "VKNoutput", "VKNprefilter", "VKNcluster", "VKNeventsearch"})
      eb::remove_pidfile(n);
  }
};

// The block and its four pools are compared as plain numbers with the agreed constants, since a
// mapping that landed elsewhere could still be readable and hide the error.
TEST_F(ControlBlock, MappedAtTheAgreedAddressWithOwnerOnlyMode) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(eb::ebsh), EB_CONTROL_ADDRESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(eb::ebsh->rawdatabufferspace), EB_RAWDATA_ADDRESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(eb::ebsh->prefilterbufferspace), EB_PREFILTER_ADDRESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(eb::ebsh->clusterbufferspace), EB_CLUSTER_ADDRESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(eb::ebsh->outputbufferspace), EB_OUTPUT_ADDRESS);
  struct stat st{};
  ASSERT_EQ(stat("/dev/shm/vkncontrol", &st), 0);
  // 75,203 units of 1024 make 77,007,872 bytes, 496 short of the block, so the object takes 75,204
  // units. The dump below has the unrounded size.
  EXPECT_EQ(st.st_size, 77008896);  // 77,008,368 raised to a multiple of 1024
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* pool : {"/dev/shm/vknrawdatabuffers", "/dev/shm/vknprefilterbuffers",
                           "/dev/shm/vknclusterbuffers", "/dev/shm/vknoutputbuffers"}) {
    ASSERT_EQ(stat(pool, &st), 0) << pool;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << pool;
  }
}

TEST_F(ControlBlock, CommandsAreCheckedAgainstTheSystemState) {
  struct Case {
    int system, command, result;
  } cases[] = {
      {INITIALISEREADY, STOP, -1}, {POST_INITIALISEREADY, STOP, -1}, {GOING, STOP, 0},
      {STOPPED, STOP, 0},          {INITIALISED, STOP, 0},            {UNINITIALISED, STOP, -1},
      {GOING, GO, -1},             {INITIALISED, GO, 0},              {STOPPED, GO, 0},
      {POST_INITIALISEREADY, GO, -1}, {GOING, INITIALISE, -1},        {STOPPED, INITIALISE, 0},
      {UNINITIALISED, INITIALISE, 0},
      {UNINITIALISED, EXIT, 0},    {GOING, EXIT, 0},                  {EXITING, EXIT, 0},
      {INITIALISED, FLUSH, -1},    {GOING, NOACTION, -1},             {INITIALISED, 6, -1},
      {INITIALISED, -1, -1},
  };
  // 77 marks new_state as untouched. GOING with STOP returns 0 and must replace it by STOP; GOING
  // with GO returns -1 and must leave 77 standing.
  for (const Case& c : cases) {
    eb::ebsh->systemState = c.system;
    eb::ebsh->new_state = 77;
    EXPECT_EQ(eb::state_set(c.command), c.result) << "state " << c.system << " command " << c.command;
    EXPECT_EQ(eb::ebsh->new_state, c.result == 0 ? c.command : 77);
  }
}

// ctime() ends its text with a newline, so MISMATCH stands on a line of its own in the expected
// output.
std::string mismatch_line(const char* task, std::time_t stamp) {
  return std::string("VKN_EB ") + task + " version " + std::ctime(&stamp) + " MISMATCH\n";
}

TEST_F(ControlBlock, WorkerOfAnotherBuildStopsBeforeTouchingAnything) {
  EBshared* b = eb::ebsh;
  // Values a starting prefilter worker would overwrite: it sets its state to UNINITIALISED and the
  // ring's end to 10, as the run-state test below shows. Finding them unchanged proves that the
  // version check came first.
  b->prefilterState = EXITING;
  b->prefilter1free.end = 3;
  b->prefilter1free.start = 2;
  auto r = run({bin_path("ebworker_otherstamp"), "VKNprefilter"});
  EXPECT_EQ(r.status, 8);
  // rfind() with position 0 matches only at the start, so the mismatch line must be the first
  // thing printed.
  EXPECT_EQ(r.out.rfind(mismatch_line("PreFilter", 1000000000), 0), 0u) << r.out;
  EXPECT_EQ(b->prefilterState, EXITING);
  EXPECT_EQ(b->prefilter1free.end, 3);
  EXPECT_EQ(b->prefilter1free.start, 2);
  EXPECT_NE(access("/run/plosk/.pid_VKNprefilter", F_OK), 0);

  // A block written by a master of another build stops this build's worker.
  b->version = 12345;
  r = run({bin_path("ebworker"), "VKNcluster"});
  EXPECT_EQ(r.status, 8);
  // The line names the worker's own stamp, versiondate, not the 12345 found in the block.
  EXPECT_EQ(r.out.rfind(mismatch_line("Cluster", versiondate), 0), 0u) << r.out;
  EXPECT_NE(access("/run/plosk/.pid_VKNcluster", F_OK), 0);
}

TEST_F(ControlBlock, StubWorkersAnswerTheRunStates) {
  struct Role {
    const char* name;
    volatile int* word;
  } roles[] = {
      {"VKNinput", &eb::ebsh->inputState},
      {"VKNoutput", const_cast<volatile int*>(&eb::ebsh->outputState)},
      {"VKNprefilter", &eb::ebsh->prefilterState},
      {"VKNcluster", &eb::ebsh->clusterState},
      {"VKNeventsearch", const_cast<volatile int*>(&eb::ebsh->eventState)},
  };
  for (const Role& role : roles) {
    SCOPED_TRACE(role.name);
    volatile int& w = *role.word;
    // Set before the worker starts, so that the UNINITIALISED awaited below can only be its own
    // answer and not a value left in the word.
    w = EXITING;
    eb::ebsh->prefilter1free.end = 3;  // the prefilter stage sets its rings up again
    // Named by a link for the master's way of starting it, by argument otherwise.
    std::vector<std::string> argv =
        std::string(role.name) == "VKNcluster"
            ? std::vector<std::string>{bin_path("ebworker"), role.name}
            : std::vector<std::string>{bin_path("ebworker.d/") + role.name};
    Background worker(argv);
    ASSERT_TRUE(eventually([&] { return w == UNINITIALISED; }));
    // The pid file must name the very process started here, so a worker that went on in a forked
    // child would fail.
    EXPECT_EQ(eb::read_pid(eb::pid_path(role.name)), worker.pid());
    if (std::string(role.name) == "VKNprefilter") {
      EXPECT_EQ(eb::ebsh->prefilter1free.end, 10);
    }
    // One word carries both request and answer: the test writes the request and the worker
    // replaces it with the state reached. Both initialise steps end in INITIALISED, but the second
    // request overwrites the first answer, so an old answer cannot pass for a new one.
    for (const auto& step : {std::pair{INITIALISEREADY, INITIALISED}, {POST_INITIALISEREADY, INITIALISED},
                             {GOINGREADY, GOING}, {FLUSHING, FLUSHED}, {STOPPING, STOPPED}}) {
      w = step.first;
      EXPECT_TRUE(eventually([&] { return w == step.second; })) << "request " << step.first;
    }
    // EXITING gets no answer in the word; the worker shows that it obeyed by ending with status 0
    // and removing its pid file.
    w = EXITING;
    EXPECT_TRUE(eventually([&] { return !worker.running(); }));
    EXPECT_EQ(worker.stop(), 0);
    EXPECT_NE(access(eb::pid_path(role.name), F_OK), 0);
  }
}

TEST_F(ControlBlock, StubWorkerCanLeaveRequestsUnansweredOrFailInitialise) {
  volatile int& w = *const_cast<volatile int*>(&eb::ebsh->eventState);
  w = EXITING;
  Background worker({bin_path("ebworker.d/VKNeventsearch")}, "",
                    {"EBWORKER_IGNORE=6,8", "EBWORKER_INIT_FAIL=1"});
  ASSERT_TRUE(eventually([&] { return w == UNINITIALISED; }));
  // A failed initialise is still answered: the word goes from INITIALISEREADY back to
  // UNINITIALISED.
  w = INITIALISEREADY;
  eb::wait_msecs(100);
  EXPECT_EQ(w, UNINITIALISED);
  w = FLUSHING;
  // No change is expected here, so there is nothing to poll for; the fixed wait gives the worker
  // time to answer wrongly.
  eb::wait_msecs(100);
  EXPECT_EQ(w, FLUSHING);
  // The worker must still take a later request after leaving one unanswered, which tells ignoring
  // apart from hanging.
  w = GOINGREADY;
  EXPECT_TRUE(eventually([&] { return w == GOING; }));
  w = EXITING;
  EXPECT_TRUE(eventually([&] { return !worker.running(); }));
}

TEST_F(ControlBlock, ShmdumpWritesTheWholeBlockWithValuesAtTheirOffsets) {
  EBshared* b = eb::ebsh;
  b->trace = 0x11223344;
  // Word 32 lies 32 * 8 = 0x100 bytes into the statistics, which places their start at 0x58 for
  // the offset 0x158 checked below.
  statistics_words(&b->stats)[32] = 0x0102030405060708ULL;
  std::snprintf(b->resource_name, sizeof b->resource_name, "resource-x");
  b->nnodes = 0x3c3c;
  // Without this a dump left by an earlier run could be read in place of the new one.
  unlink("/tmp/plosk_eb_shmdump");
  auto r = run({bin_path("VKNshmdump")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string image = read_file("/tmp/plosk_eb_shmdump");
  ASSERT_EQ(image.size(), 77008368u);
  auto at = [&](size_t off, size_t n) { return image.substr(off, n); };
  uint32_t trace = 0x11223344;
  uint64_t word = 0x0102030405060708ULL;
  uint32_t nnodes = 0x3c3c;
  EXPECT_EQ(at(0x0, 4), std::string(reinterpret_cast<char*>(&trace), 4));
  EXPECT_EQ(at(0x158, 8), std::string(reinterpret_cast<char*>(&word), 8));
  // The explicit length 11 keeps the terminating zero in the expected string, so the end of the
  // text is compared too.
  EXPECT_EQ(at(0x4970bd0, 11), std::string("resource-x\0", 11));
  EXPECT_EQ(at(0x48b3e90, 4), std::string(reinterpret_cast<char*>(&nnodes), 4));
  b->trace = 0;
}

TEST_F(ControlBlock, ShmdumpFailsOnADirectoryAndReplacesALink) {
  unlink("/tmp/plosk_eb_shmdump");
  // A directory cannot be opened for writing even by root, so the open fails whichever account
  // runs the test.
  ASSERT_EQ(mkdir("/tmp/plosk_eb_shmdump", 0755), 0);
  auto r = run({bin_path("VKNshmdump")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("ShmDump File open: "), std::string::npos) << r.err;
  // The name must be free again, or symlink() below would fail with EEXIST.
  rmdir("/tmp/plosk_eb_shmdump");

  plosk::test::TempDir d;
  plosk::test::write_file(d.file("victim"), "keep");
  ASSERT_EQ(symlink(d.file("victim").c_str(), "/tmp/plosk_eb_shmdump"), 0);
  r = run({bin_path("VKNshmdump")});
  EXPECT_EQ(r.status, 0);
  // A dump that followed the link would have overwritten the target, so its old text shows that
  // the link itself was replaced.
  EXPECT_EQ(read_file(d.file("victim")), "keep");
  struct stat st{};
  // lstat() looks at the name itself; stat() would follow a remaining link and report its target
  // as a regular file.
  ASSERT_EQ(lstat("/tmp/plosk_eb_shmdump", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 77008368);
  unlink("/tmp/plosk_eb_shmdump");
}

}  // namespace
