// VKN words per second through the whole event builder, from vkn-feed to
// vkn-drain: the prefilter's first stage, the cluster stage and the event
// search (two nodes, a histogram action and an event output) under VKNmain,
// beside vkn-feed straight into vkn-drain (vkn-pass in the cluster stage's
// place hands the raw data to output ring 0, no stage runs) in the same
// run, on the same generated data.  Each round is one GO until the feed is
// done and the stages are through, then the STOP until the drain has
// written all; the figure is the median of the rounds, printed as words
// per second and as the ratio of the builder to the straight path.
//
//   eb_pipeline_bench [blocks] [rounds]   (default 2000 blocks of 1000 words, 5 rounds)
//
// It runs VKNmain as the test account and Pellorin on their fixed ports,
// so run it in private namespaces with the test accounts:
//   tests/support/isolate --accounts tests/support/accounts --keep build --keep $PWD
//     -- build/bin/eb_pipeline_bench
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchfigures.h"
#include "clusterrecords.h"
#include "ebbuilder.h"
#include "testsupport.h"
#include "vkngen.h"

namespace {

using Clock = std::chrono::steady_clock;
using clustertest::chan;

const std::string kWork = "/tmp/ebbench";
size_t g_blocks = 2000;
int g_rounds = 5;

// Clusters A, B and C on labels 1, 12 and 20 of a 40-channel run; the
// search looks for B within 100 ticks of A, fills a histogram and writes
// an event for each coincidence.
std::string clusters() {
  std::string s;
  const std::pair<const char*, int> c[] = {{"A", 1}, {"B", 12}, {"C", 20}};
  for (auto [name, label] : c)
    s += std::string("cluster test ") + name + "\nwidth 50\nmaxinstances 1\nparam e " + chan(label) +
         " req=Y hist=N dts=0\n";
  return s;
}
const std::string kNodes =
    "node nodebase\nup node1\nnode node1\nname start\ndetectors A\nup node2\n"
    "node node2\nname stop\ndetectors B\ndown node1\ndelay 0\nwidth 100\n"
    "action histogram h e 1024 6\naction output ev 1 Events\n";

class Builder : public ebtest::Builder {
 protected:
  Builder() : ebtest::Builder(kWork) {}
  static void SetUpTestSuite() { ASSERT_TRUE(plosk::test::mount_hosts(kWork)); }
  static void TearDownTestSuite() { plosk::test::unmount_hosts(); }

  // Seconds of each round: GO until the predicate `through()` gives for the
  // round holds, then STOP until drained.
  std::vector<double> rounds(const std::function<std::function<bool()>()>& through) {
    std::vector<double> s;
    for (int r = 0; r < g_rounds; ++r) {
      const std::function<bool()> done = through();
      const auto t0 = Clock::now();
      run_once(done);
      if (::testing::Test::HasFatalFailure()) break;
      s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return s;
  }
};

TEST_F(Builder, WordsPerSecondAgainstFeedStraightIntoDrain) {
  vkngen::Options o;
  o.seed = 23;
  o.channels = 40;
  o.mean_gap = 200;
  vkngen::Generator gen(o);
  std::vector<std::vector<uint64_t>> blocks;
  size_t words = 0;
  for (size_t k = 0; k < g_blocks; ++k) {
    blocks.push_back(gen.block(1000));  // within a raw-data buffer of 8 KiB
    words += blocks.back().size();
  }

  // The whole builder.
  eventsearch = true;
  plosk::test::write_file(setup + "/currentsetup.cdef", clusters());
  plosk::test::write_file(setup + "/currentsetup.ndef", kNodes);
  ASSERT_NO_FATAL_FAILURE(write_feed(blocks, 8192));
  ASSERT_NO_FATAL_FAILURE(start(work + "/feed.blk", {{"option", "prefilter1", "1"},
                                                     {"option", "clusterinput", "1"},
                                                     {"ebio", "outputenable2", "5"},
                                                     {"ebio", "outputenable3", "3"}}));
  ASSERT_NO_FATAL_FAILURE(initialise());
  // The prefilter keeps its last blocks until the STOP: through once it has
  // taken every block of the round.
  const std::vector<double> builder = rounds([&] {
    const Stat target = EB_STAT(prefilter1_inputblocks_attached) + blocks.size();
    return [target] { return EB_STAT(prefilter1_inputblocks_attached) >= target; };
  });
  const Stat events = EB_STAT(eventsearch_events1_found);
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
  ASSERT_EQ(builder.size(), static_cast<size_t>(g_rounds));

  // vkn-feed straight into vkn-drain.
  TearDown();
  bindir = plosk::test::bin_path("vknpass.d");
  eventsearch = false;
  SetUp();
  ASSERT_NO_FATAL_FAILURE(write_feed(blocks, 8192));
  ASSERT_NO_FATAL_FAILURE(start(work + "/feed.blk"));
  ASSERT_NO_FATAL_FAILURE(initialise());
  // vkn-pass hands on what the raw-data ring still holds at the STOP.
  const std::vector<double> straight = rounds([] { return [] { return true; }; });
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
  ASSERT_EQ(straight.size(), static_cast<size_t>(g_rounds));

  const double b = static_cast<double>(words) / plosk::test::median(builder);
  const double s = static_cast<double>(words) / plosk::test::median(straight);
  std::printf("eb_pipeline_bench: %zu blocks, %zu words a round, %d rounds (median)\n", blocks.size(), words,
              g_rounds);
  std::printf("  whole builder (prefilter, cluster, event search; %llu events a round): %.0f words/s\n",
              static_cast<unsigned long long>(events / static_cast<Stat>(g_rounds)), b);
  std::printf("  vkn-feed straight into vkn-drain:                                   %.0f words/s\n", s);
  std::printf("  ratio builder / straight: %.3f\n", b / s);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_blocks = static_cast<size_t>(std::max(1, std::atoi(argv[1])));
  if (argc > 2) g_rounds = std::max(1, std::atoi(argv[2]));
  return RUN_ALL_TESTS();
}
