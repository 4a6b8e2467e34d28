// The event search in a whole event builder: VKNmain (as the test account
// sasuser) starts VKNcluster and VKNeventsearch with vkn-feed and
// vkn-drain; the test drives it over SOAP.  The clusters that VKNcluster
// makes of the words fed reach the search through the cluster ready ring;
// the search's counts are checked against what was fed (and, for a
// generated run, against a plain model of the search over the clusters
// stream that the drain wrote), and every cluster buffer comes back.  With
// a histogram action and an event output on the last node, the spectrum in
// Pellorin and the drained event stream hold one entry an accepted search.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "clusterrecords.h"
#include "ebbuilder.h"
#include "searchmodel.h"
#include "shared.h"
#include "testsupport.h"
#include "vkndata.h"
#include "vkngen.h"

using namespace plosk::test;
using clustertest::chan;

namespace {

// Where the trusted load accepts the set-up directory, so that the search
// is built there (a set-up directory in /tmp is built in a private one).
const std::string kWork = test_tmp_path("ebsearch");

// Clusters A (label 1), B (label 12) and C (label 20), each of one
// parameter; C is in no node.
const std::string kClusters = "cluster test A\nwidth 50\nmaxinstances 1\nparam e " + chan(1) +
                              " req=Y hist=N dts=0\n"
                              "cluster test B\nwidth 50\nmaxinstances 1\nparam e " +
                              chan(12) +
                              " req=Y hist=N dts=0\n"
                              "cluster test C\nwidth 50\nmaxinstances 1\nparam e " +
                              chan(20) + " req=Y hist=N dts=0\n";

// Node 1 watches A; node 2, B within 0..100 of it.
const std::string kTwoNodes =
    "node nodebase\nup node1\nnode node1\nname start\ndetectors A\nup node2\n"
    "node node2\nname stop\ndetectors B\ndown node1\ndelay 0\nwidth 100\n";

class SearchPipeline : public ebtest::Builder {
 protected:
  SearchPipeline() : ebtest::Builder(kWork) { eventsearch = true; }
  static void SetUpTestSuite() { ASSERT_TRUE(mount_hosts(kWork)); }
  static void TearDownTestSuite() { unmount_hosts(); }

  void start(const std::string& feed) { ebtest::Builder::start(feed, {{"ebio", "outputenable2", "5"}}); }
  // GO until every buffer fed is through the cluster stage, then STOP.
  void run_once(size_t buffers) {
    ebtest::Builder::run_once([&] { return EB_STAT(cluster_inputblocks_attached) >= buffers; });
  }

  // The cluster buffers in the free ring (from the master's buffer
  // information).
  static int free_cluster_buffers() {
    std::istringstream info(ebtest::command("io", "clusterbufferinfo", "?"));
    std::string w[5];
    for (auto& x : w) info >> x;
    return std::atoi(w[4].c_str());
  }

  // The counters of the search, in one line for messages.
  static std::string counts() {
    return "accepted " + std::to_string(EB_STAT(eventsearch_searches_accepted)) + " rejected " +
           std::to_string(EB_STAT(eventsearch_searches_rejected)) + " attached " +
           std::to_string(EB_STAT(eventsearch_inputblocks_attached)) + " freed " +
           std::to_string(EB_STAT(eventsearch_inputblocks_freed));
  }
};

TEST_F(SearchPipeline, CoincidencesOfTheClusterStagesClusters) {
  write_file(setup + "/currentsetup.cdef", kClusters);
  write_file(setup + "/currentsetup.ndef", kTwoNodes);
  // A at 1000 and 5000, B at 1100 (the window's end) and 5200; C between.
  const std::string feed = kWork + "/feed.txt";
  write_file(feed, "info 4 0 3 100\nadc 1 500 1000\nadc 12 100 1100\nadc 20 7 3000\nadc 1 500 5000\n"
                   "adc 12 100 5200\n");
  ASSERT_NO_FATAL_FAILURE(start(feed));
  ASSERT_NO_FATAL_FAILURE(initialise());
  EXPECT_EQ(EB_FIELD(int, eventState), INITIALISED);
  const std::string source = read_file(setup + "/eventsearch.c");
  for (const char* line : {"  int cn12;\n", "  cn12=checknodes(1,2,0,100);\n", "  lret=(long)set_start_point(1,0);\n"})
    EXPECT_NE(source.find(line), std::string::npos) << line << source;
  EXPECT_TRUE(std::filesystem::exists(setup + "/eventsearch.so"));
  // The stage's statistics spectra in the store.
  for (const char* name : {"cluster.bufs_range", "cluster.bufs_nready", "current.timestamp"}) {
    uint32_t size = 0;
    ebtest::store_counts(name, &size);
    EXPECT_EQ(size, 16384u * 4) << name;
  }

  ASSERT_NO_FATAL_FAILURE(run_once(1));
  EXPECT_EQ(EB_STAT(clusters_found), 5u);
  EXPECT_EQ(EB_STAT(eventsearch_searches_accepted), 1u) << counts();
  EXPECT_EQ(EB_STAT(eventsearch_searches_rejected), 1u) << counts();
  EXPECT_EQ(EB_STAT(eventsearch_node_records[1]), 2u);
  EXPECT_EQ(EB_STAT(eventsearch_node_records[2]), 1u);
  EXPECT_GT(EB_STAT(eventsearch_inputblocks_attached), 0u);
  EXPECT_EQ(EB_STAT(eventsearch_inputblocks_attached), EB_STAT(eventsearch_inputblocks_freed)) << counts();
  EXPECT_NE(out().find("EventSearch eventsearch: returned -1\n"), std::string::npos) << out();
  // Every cluster buffer is back but those the cluster stage keeps open
  // (at most one a cluster).
  EXPECT_GE(free_cluster_buffers(), ebtest::Builder::kClusterBuffers - 3) << out();

  // One unit past the window's end: both searches fail.
  write_file(feed, "info 4 0 3 100\nadc 1 500 1000\nadc 12 100 1101\nadc 1 500 5000\nadc 12 100 5200\n");
  ASSERT_NO_FATAL_FAILURE(initialise());
  ASSERT_NO_FATAL_FAILURE(run_once(2));
  EXPECT_EQ(EB_STAT(eventsearch_searches_accepted), 1u) << counts();
  EXPECT_EQ(EB_STAT(eventsearch_searches_rejected), 3u) << counts();
  EXPECT_EQ(EB_STAT(eventsearch_inputblocks_attached), EB_STAT(eventsearch_inputblocks_freed)) << counts();

  // The search switched off: the cluster stage keeps its buffers from
  // the search, and nothing is searched.
  ASSERT_EQ(ebtest::command("option", "eventsearch", "0"), "0");
  const Stat attached = EB_STAT(eventsearch_inputblocks_attached);
  ASSERT_NO_FATAL_FAILURE(run_once(3));
  EXPECT_EQ(EB_STAT(eventsearch_inputblocks_attached), attached) << counts();
  EXPECT_EQ(EB_STAT(eventsearch_inputblocks_freed), attached) << counts();
  EXPECT_EQ(EB_STAT(eventsearch_searches_accepted) + EB_STAT(eventsearch_searches_rejected), 4u) << counts();
  EXPECT_GE(free_cluster_buffers(), ebtest::Builder::kClusterBuffers - 3) << out();

  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

TEST_F(SearchPipeline, ABadNodeSetUpFailsTheInitialise) {
  write_file(setup + "/currentsetup.cdef", kClusters);
  write_file(setup + "/currentsetup.ndef", kTwoNodes + "delay -1001\n");
  write_file(kWork + "/feed.txt", "info 4 0 3 100\n");
  ASSERT_NO_FATAL_FAILURE(start(kWork + "/feed.txt"));
  ASSERT_NO_FATAL_FAILURE(carry_out("INITIALISE", "Main: Pre-Initialise failed"));
  EXPECT_NE(out().find("EventSearch Setup_delay: Node 2 invalid delay -1001 ...\n"), std::string::npos) << out();
  EXPECT_NE(out().find("EventSearch Read setupfile line 13: Error return\n"), std::string::npos) << out();
  EXPECT_EQ(EB_FIELD(int, eventState), UNINITIALISED);
  EXPECT_TRUE(ebtest::state_is("UNINITIALISED"));
  write_file(setup + "/currentsetup.ndef", kTwoNodes);
  ASSERT_NO_FATAL_FAILURE(initialise());
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

TEST_F(SearchPipeline, AGeneratedRunIsSearchedRecordByRecord) {
  // Generated data over 40 channels: A on label 1, B on label 12, C on 20.
  write_file(setup + "/currentsetup.cdef", kClusters);
  write_file(setup + "/currentsetup.ndef", kTwoNodes);
  vkngen::Options o;
  o.seed = 5;
  o.channels = 40;
  o.mean_gap = 200;
  vkngen::Generator gen(o);
  std::vector<std::vector<uint64_t>> blocks;
  for (int k = 0; k < 60; ++k) blocks.push_back(gen.block(1024));
  ASSERT_NO_FATAL_FAILURE(write_feed(blocks, 16384));
  ASSERT_NO_FATAL_FAILURE(start(kWork + "/feed.blk"));
  ASSERT_NO_FATAL_FAILURE(initialise());
  ASSERT_NO_FATAL_FAILURE(run_once(blocks.size()));

  // The clusters as the drain wrote them, by cluster.
  std::string error;
  const auto records = clustertest::read_cluster_stream(drained_stream(CLUSTERS_QUEUE, CLUSTERS_CHANNEL), &error);
  EXPECT_EQ(error, "");
  estest::ModelNode A, B;
  for (const auto& r : records) {
    if (r.cluster == 0) A.t.push_back(r.startTS);
    if (r.cluster == 1) B.t.push_back(r.startTS);
  }
  ASSERT_GT(A.t.size(), 100u);
  ASSERT_GT(B.t.size(), 100u);
  long accepted = 0, rejected = 0;
  for (uint64_t a : A.t) {
    if (B.check(a, 0, 100)) {
      ++accepted;
    } else {
      ++rejected;
      B.clear();
    }
  }
  ASSERT_GT(accepted, 10);
  ASSERT_GT(rejected, 10);
  // Every record of A started one search, once.
  EXPECT_EQ(EB_STAT(eventsearch_node_records[1]), A.t.size()) << counts();
  EXPECT_EQ(EB_STAT(eventsearch_searches_accepted), static_cast<Stat>(accepted)) << counts();
  EXPECT_EQ(EB_STAT(eventsearch_searches_rejected), static_cast<Stat>(rejected)) << counts();
  EXPECT_EQ(EB_STAT(eventsearch_node_records[2]), static_cast<Stat>(accepted)) << counts();
  EXPECT_EQ(EB_STAT(eventsearch_inputblocks_attached), EB_STAT(eventsearch_inputblocks_freed)) << counts();
  EXPECT_GE(free_cluster_buffers(), ebtest::Builder::kClusterBuffers - 3) << out();
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

// The event builder end to end: generated data with coincident events
// through vkn-feed, the prefilter's first stage (no shield or Ge tables:
// it passes every word), VKNcluster and VKNeventsearch (with a
// histogram action and a 64-bit event output on the last node) to
// vkn-drain.  Every accepted search of the model fills the spectrum once
// and gives one event in the drained event stream, at its start time.
TEST_F(SearchPipeline, AGeneratedRunGivesOneEventAndOneCountEachCoincidence) {
  write_file(setup + "/currentsetup.cdef", kClusters);
  write_file(setup + "/currentsetup.ndef", kTwoNodes + "action histogram h e 1024 6\naction output ev 1 Events\n");
  vkngen::Options o;
  o.seed = 11;
  o.channels = 40;
  o.mean_gap = 200;
  vkngen::Generator gen(o);
  std::vector<std::vector<uint64_t>> blocks;
  // Blocks that fit the prefilter's buffers.
  for (int k = 0; k < 60; ++k) blocks.push_back(gen.block(1000));
  ASSERT_NO_FATAL_FAILURE(write_feed(blocks, 8192));
  ASSERT_NO_FATAL_FAILURE(ebtest::Builder::start(kWork + "/feed.blk",
                                                 {{"option", "prefilter1", "1"},
                                                  {"option", "clusterinput", "1"},
                                                  {"ebio", "outputenable2", "5"},
                                                  {"ebio", "outputenable3", "3"}}));
  ASSERT_NO_FATAL_FAILURE(initialise());
  // The prefilter keeps its last blocks until the STOP flushes them on.
  ASSERT_NO_FATAL_FAILURE(
      ebtest::Builder::run_once([&] { return EB_STAT(prefilter1_inputblocks_attached) >= blocks.size(); }));

  // The model's accepted searches over the clusters the drain wrote: the
  // start times of the events it expects (an event of the last node starts
  // with that node's record, B, and takes A as a further record).
  std::string error;
  const auto records = clustertest::read_cluster_stream(drained_stream(CLUSTERS_QUEUE, CLUSTERS_CHANNEL), &error);
  EXPECT_EQ(error, "");
  estest::ModelNode A, B;
  for (const auto& r : records) {
    if (r.cluster == 0) A.t.push_back(r.startTS);
    if (r.cluster == 1) B.t.push_back(r.startTS);
  }
  std::vector<uint64_t> expected;
  for (uint64_t a : A.t) {
    if (B.check(a, 0, 100))
      expected.push_back(B.t[B.p] & 0xFFFFFFFFFFFFull);
    else
      B.clear();
  }
  ASSERT_GT(expected.size(), 10u);
  ASSERT_LT(expected.size(), A.t.size());
  EXPECT_EQ(EB_STAT(eventsearch_searches_accepted), static_cast<Stat>(expected.size())) << counts();
  EXPECT_EQ(EB_STAT(eventsearch_events1_found), static_cast<Stat>(expected.size())) << counts();

  // The spectrum of the histogram action: one count an accepted search.
  uint32_t size = 0;
  const auto h = ebtest::store_counts("stop.h", &size);
  EXPECT_EQ(size, 1024u * 4);
  EXPECT_EQ(ebtest::sum(h), static_cast<long long>(expected.size()));

  // The drained events: one start item an accepted search, at the start
  // time of its B record, in time order; every event holds the item of B,
  // the further-record item and the item of A.
  const auto items = drained_stream(EVENTS_QUEUE, EVENT1_CHANNEL);
  std::vector<uint64_t> starts;
  size_t further = 0, data = 0;
  for (uint64_t w : items) {
    if (w >> 62 == 2 && (w >> 52 & 0xF) == 0xF)
      starts.push_back(w & 0xFFFFFFFFFFFFull);
    else if (w >> 62 == 2 && (w >> 52 & 0xF) == 0xE)
      ++further;
    else if (w != 0)
      ++data;
  }
  EXPECT_EQ(starts, expected);
  EXPECT_EQ(further, expected.size());
  EXPECT_EQ(data, 2 * expected.size());
  // Every block fed went through the prefilter, and every block it
  // handed on reached the cluster stage.
  EXPECT_EQ(EB_STAT(prefilter1_inputblocks_attached), blocks.size());
  EXPECT_EQ(EB_STAT(prefilter1_inputblocks_freed), blocks.size());
  EXPECT_GT(EB_STAT(prefilter_inputblocks_attached), 0u);
  EXPECT_EQ(EB_STAT(cluster_inputblocks_attached), EB_STAT(prefilter_inputblocks_attached));
  EXPECT_EQ(EB_STAT(eventsearch_inputblocks_attached), EB_STAT(eventsearch_inputblocks_freed)) << counts();
  EXPECT_GE(free_cluster_buffers(), ebtest::Builder::kClusterBuffers - 3) << out();
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

}  // namespace
