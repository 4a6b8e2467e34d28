// VKNcluster as a process, driven by this test in the master's place: its
// command line, the version guard, and the answers to the run states up to
// EXIT (which VKNmain's own exit path would not let it finish printing,
// since the master kills its workers right after asking them to exit).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "clusterrecords.h"
#include "ebtest.h"
#include "vkndata.h"

using plosk::test::Background;
using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::run;
using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

using clustertest::chan;

TEST(ClusterProgram, CommandLine) {
  ebtest::expect_command_lines("VKNcluster", {
      {{"-x"}, 2, "Unknown argument -x specified\nusage: args [-d debug-level] [-l log]\n"},
      {{"d5"}, 2, "Invalid argument format found\nusage: args [-d debug-level] [-l log]\n"},
      // The others go on to the control block, whose build stamp (0: made
      // just now) differs.
      {{"-dx"}, 8, "Set debug level to 8 ...\n"},
      {{"-d:"}, 8, "Set debug level to 1 ...\n"},
      {{"-d5", "-l"}, 8, "Set debug level to 5 ...\nSetting logging ...\n"},
  });
}

TEST(ClusterProgram, VersionGuard) { ebtest::expect_version_guard("VKNcluster", "Cluster"); }

class Stage : public ::testing::Test {
 protected:
  TempDir dir;
  ebtest::LaidOutStore store;
  std::unique_ptr<Background> stage;
  EBshared* b = nullptr;

  void SetUp() override {
    ebtest::master_setup({.raw = 16, .rawsize = 8192, .cluster = 40, .clustersize = 8192, .clusters = 32});
    b = eb::ebsh;
    std::memset(&b->stats, 0, sizeof b->stats);
    unlink("/run/plosk/.pid_VKNcluster");
    clustertest::stage_directories(b, dir.path());
    b->transmit_state_event = 0;
    b->transmit_state_cluster = 1;
    eb::shmhist_reset_spectable();
    eb::set_spectrum_store(&store);
  }
  void TearDown() override {
    stage.reset();
    eb::set_spectrum_store(nullptr);
  }

  void start() {
    b->clusterState = EXITING;
    stage = std::make_unique<Background>(std::vector<std::string>{bin_path("VKNcluster")}, dir.path());
    ASSERT_TRUE(eventually([&] { return eb::state_read(b->clusterState) == UNINITIALISED; })) << stage->out();
  }

  // Writes a request and waits for the answer.
  bool request(int state, int answer) {
    eb::state_write(b->clusterState, state);
    return eventually([&] { return eb::state_read(b->clusterState) == answer; });
  }

  void initialise(const std::string& cdef) {
    write_file(dir.file("currentsetup.cdef"), cdef);
    eb::shmhist_reset_spectable();
    ASSERT_TRUE(request(INITIALISEREADY, INITIALISED)) << stage->out();
    ASSERT_EQ(eb::shmhist_setup(), 0);
    ASSERT_TRUE(request(POST_INITIALISEREADY, INITIALISED)) << stage->out();
  }

  size_t times(const std::string& text) {
    const std::string out = stage->out();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  // GO, the words fed, then the input's end; with `wait`, until the run
  // loop has ended.
  void go(const std::vector<uint64_t>& words, bool wait = true) {
    const size_t runs = times("Cluster: paramcheck ret ");
    b->systemState = GOING;
    b->inputState = GOING;
    ASSERT_TRUE(request(GOINGREADY, GOING)) << stage->out();
    void* buf = eb::rawdata_free_buffer_get();
    ASSERT_NE(buf, nullptr);
    std::memcpy(buf, words.data(), words.size() * 8);
    eb::rawdata_ready_buffer_put(buf, static_cast<int>(words.size() * 8));
    b->systemState = FLUSHING;
    b->inputState = FLUSHED;
    if (wait) {
      ASSERT_TRUE(eventually([&] { return times("Cluster: paramcheck ret ") > runs; })) << stage->out();
    }
  }
};

std::string two_instances() {
  return "cluster test ge\nwidth 100\nmaxinstances 2 ge\ninstance 0\nparam e " + chan(1) +
         " req=Y hist=Y dts=0\ninstance 1\nparam e " + chan(2) + " req=Y hist=Y dts=0\n";
}

TEST_F(Stage, AnswersTheRunStatesAndPrintsItsCountersAtExit) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(stage->out().find("VKNcluster: Clusterdata size 696440\n"), std::string::npos) << stage->out();
  // A STOP without a run answers at once, without a new start.
  ASSERT_TRUE(request(STOPPING, STOPPED));
  ASSERT_NO_FATAL_FAILURE(initialise(two_instances()));
  EXPECT_NE(
      stage->out().find("Cluster: cluster 0 Loading " + plosk::test::lib_path("clusterhooks") + "/cluster_test.so\n"),
      std::string::npos)
      << stage->out();
  EXPECT_NE(stage->out().find("Cluster Using  test_viable_default ...\n"), std::string::npos);
  EXPECT_NE(stage->out().find("Cluster: cluster_preinitialise Return 0\n"), std::string::npos);
  // One buffer opened for the cluster.
  EXPECT_EQ(eb::sem_value(&b->clusterbufferfree_sem_key), 39);

  ASSERT_NO_FATAL_FAILURE(go({vkn::make_info(4, 0, 3, 100), vkn::make_adc(1, 10, 1000), vkn::make_adc(2, 20, 1050),
                              vkn::make_adc(1, 30, 1250)}));
  ASSERT_TRUE(request(FLUSHING, FLUSHED)) << stage->out();
  EXPECT_EQ(b->stats.clusters_found, 2u);
  // With the event search off every buffer is back, first word -1.
  EXPECT_EQ(eb::sem_value(&b->clusterbufferfree_sem_key), 40);
  ASSERT_TRUE(request(STOPPING, STOPPED));
  // Made ready for the next run: a fresh buffer for the cluster.
  EXPECT_TRUE(eventually([&] { return eb::sem_value(&b->clusterbufferfree_sem_key) == 39; }));

  // A master that goes past FLUSHING without waiting for the stage: the
  // records of the run are written all the same.
  ASSERT_NO_FATAL_FAILURE(go({vkn::make_info(4, 0, 3, 100), vkn::make_adc(1, 10, 5000)}, false));
  // Once the stage has taken the run's item, the master jumps to FLUSHED.
  ASSERT_TRUE(eventually([&] { return b->stats.cluster_params_defined == 4u; })) << stage->out();
  eb::state_write(b->clusterState, FLUSHED);
  ASSERT_TRUE(eventually([&] { return b->stats.clusters_found == 3; })) << stage->out();
  EXPECT_NE(stage->out().find("Cluster: State FLUSHED before the flush: flushing ...\n"), std::string::npos)
      << stage->out();
  ASSERT_TRUE(request(STOPPING, STOPPED));

  eb::state_write(b->clusterState, EXITING);
  ASSERT_TRUE(eventually([&] { return !stage->running(); }));
  EXPECT_EQ(stage->stop(), 0);
  const std::string out = stage->out();
  for (const char* line :
       {"Cluster data: params.defined    4 \n", "Cluster data: params.undefined  0 \n",
        "Cluster data: params.accepted   4 \n", "Cluster data: params.rejected   0 \n",
        "Cluster data: clusters.found    3 \n", "Cluster data: clusters.rejected 0 \n", "PloskEB Cluster: task exit\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  // The pid file stays.
  struct stat st {};
  EXPECT_EQ(stat("/run/plosk/.pid_VKNcluster", &st), 0);
}

TEST_F(Stage, PreparationFailures) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string cdef;
    const char* printed;
  } cases[] = {
      {two_instances() + "nokeyword here\n",
       "Cluster: Read setupfile line 8: Error at nokeyword here\n, no setup function"},
      {"cluster nolib a\nmaxinstances 1\nparam e " + chan(3) + " req=Y hist=N dts=0\n", "Cluster Dynload: "},
      {two_instances() + "accept missing\n", "Cluster Dynload: Function test_accept_missing does not exist\n"},
  };
  for (const Case& c : cases) {
    write_file(dir.file("currentsetup.cdef"), c.cdef);
    eb::state_write(b->clusterState, INITIALISEREADY);
    EXPECT_TRUE(eventually([&] { return stage->out().find(c.printed) != std::string::npos; })) << stage->out();
    EXPECT_TRUE(eventually([&] { return eb::state_read(b->clusterState) == UNINITIALISED; }));
  }
  // Fewer cluster buffers than a run needs fail the post-preparation.
  b->maxclusterbuffers = 19;
  write_file(dir.file("currentsetup.cdef"), two_instances());
  ASSERT_TRUE(request(INITIALISEREADY, INITIALISED)) << stage->out();
  ASSERT_EQ(eb::shmhist_setup(), 0);
  EXPECT_TRUE(request(POST_INITIALISEREADY, UNINITIALISED)) << stage->out();
  EXPECT_NE(stage->out().find("Cluster: 19 cluster buffers, 1 clusters need at least 20\n"), std::string::npos);
  b->maxclusterbuffers = 40;
}

// Hook libraries that another user could put there or change: none is
// loaded, none of its code runs, and the preparation fails saying why.
TEST_F(Stage, HookLibrariesOfAnotherUserAreRefused) {
  unlink(plosk::test::kPlantedMark);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string theirs = dir.file("theirs"), root_dir = dir.file("rootdir");
  plosk::test::plant(theirs, "cluster_test.so", plosk::test::planted_library());
  plosk::test::plant(root_dir, "cluster_test.so", plosk::test::planted_library(), 0);
  ASSERT_EQ(chown((root_dir + "/cluster_test.so").c_str(), plosk::test::kOtherUid, 0), 0);
  const std::string hook = "/cluster_test.so";
  struct Case {
    std::string libdir, cdef, printed;
  } cases[] = {
      {theirs, two_instances(), "Cluster Dynload: " + theirs + hook + ": directory " + theirs + " owned by uid 2002\n"},
      {root_dir, two_instances(), "Cluster Dynload: " + root_dir + hook + ": owned by uid 2002\n"},
      // A generic action is looked up in the same library, while the
      // set-up is read.
      {theirs, two_instances() + "action reject\n",
       "Dlopen: " + theirs + hook + ": directory " + theirs + " owned by uid 2002\n"},
  };
  for (const Case& c : cases) {
    std::snprintf(b->libdir, sizeof b->libdir, "%s", c.libdir.c_str());
    write_file(dir.file("currentsetup.cdef"), c.cdef);
    const size_t before = times(c.printed);
    eb::state_write(b->clusterState, INITIALISEREADY);
    EXPECT_TRUE(eventually([&] { return times(c.printed) > before; })) << c.printed << stage->out();
    EXPECT_TRUE(eventually([&] { return eb::state_read(b->clusterState) == UNINITIALISED; }));
  }
  EXPECT_NE(access(plosk::test::kPlantedMark, F_OK), 0) << plosk::test::read_file(plosk::test::kPlantedMark);
}

}  // namespace
