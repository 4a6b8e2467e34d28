// The cluster stage in a whole event builder: VKNmain (as the test account
// sasuser) starts VKNcluster, vkn-feed and vkn-drain in place of the outside
// input and output workers, and the stub for the stages not built yet; the
// test drives it over SOAP, and the statistics spectra land in Pellorin.
// What comes out at the far end (the clusters stream, drained into a block
// file; the counters in the control block; the spectra in the store) is
// checked against what was fed in.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "blockfile.h"
#include "clusterrecords.h"
#include "ebbuilder.h"
#include "shared.h"
#include "testsupport.h"
#include "vkndata.h"
#include "vkngen.h"

using namespace plosk::test;
using ebtest::command;
using ebtest::state_is;
using ebtest::store_counts;
using ebtest::sum;

namespace {

const std::string kWork = "/tmp/ebcluster";

using clustertest::chan;
using ebtest::label_table;

struct Hit {
  unsigned label;
  uint16_t data;
  uint64_t time;
  bool operator<(const Hit& o) const { return std::tie(label, data, time) < std::tie(o.label, o.data, o.time); }
};

class Builder : public ebtest::Builder {
 protected:
  Builder() : ebtest::Builder(kWork) {}
  static void SetUpTestSuite() { ASSERT_TRUE(mount_hosts(kWork)); }
  static void TearDownTestSuite() { unmount_hosts(); }

  void start(const std::string& feed) { ebtest::Builder::start(feed, {{"ebio", "outputenable2", "5"}}); }
  // GO until every buffer fed is through the cluster stage, then STOP.
  void run_once(size_t buffers) {
    ebtest::Builder::run_once([&] { return EB_STAT(cluster_inputblocks_attached) >= buffers; });
  }
  // The drained clusters stream.
  std::vector<uint64_t> drained_stream() const {
    return ebtest::Builder::drained_stream(CLUSTERS_QUEUE, CLUSTERS_CHANNEL);
  }
};

TEST_F(Builder, SetUpRecordsGainsAndBuffersThroughTheMaster) {
  std::string cdef = "# two clusters\ncluster test ge\nwidth 100\nmaxinstances 4 ge\nhistparams 4096 0\n";
  for (int i = 0; i < 4; ++i)
    cdef += "instance " + std::to_string(i) + "\nparam e " + chan(1 + i) + " req=Y hist=Y dts=0\n";
  cdef += "cluster test g\nmaxinstances 1\nparam e " + chan(12) + " req=Y hist=Y dts=0\n";
  write_file(setup + "/currentsetup.cdef", cdef);
  write_file(setup + "/gains", "12 1.5 2.0 0.001\n");
  write_file(work + "/feed.txt", "info 4 0 3 100\nadc 1 500 1000\nadc 2 600 1050\nadc 3 700 1250\nadc 12 100 5000\n");
  ASSERT_NO_FATAL_FAILURE(start(work + "/feed.txt"));
  ASSERT_NO_FATAL_FAILURE(initialise());
  ASSERT_TRUE(state_is("INITIALISED")) << out();
  EXPECT_EQ(EB_FIELD(int, clusterState), INITIALISED);
  // The label tables in the control block.
  EXPECT_EQ(label_table(offsetof(ebshared, clusterfromparam), 3), 0);
  EXPECT_EQ(label_table(offsetof(ebshared, clusterinstancefromparam), 3), 2);
  EXPECT_EQ(label_table(offsetof(ebshared, clusterfromparam), 12), 1);
  EXPECT_EQ(label_table(offsetof(ebshared, clusterfromparam), 5), -1);
  // The stage's spectra in the store.
  for (auto [name, channels] : std::vector<std::pair<std::string, uint32_t>>{{"cluster.params.incoming", 4096},
                                                                             {"cluster.params.pileupdiff", 16384},
                                                                             {"clusters.found", 32},
                                                                             {"bgofilter.params.incoming", 4096},
                                                                             {"ge.2.e", 4096},
                                                                             {"g.e", 4096}}) {
    uint32_t size = 0;
    store_counts(name, &size);
    EXPECT_EQ(size, channels * 4) << name;
  }

  ASSERT_NO_FATAL_FAILURE(run_once(1));
  EXPECT_EQ(EB_STAT(clusters_found), 3u);
  std::string error;
  const auto records = clustertest::read_cluster_stream(drained_stream(), &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(records.size(), 3u);
  const uint64_t H = uint64_t{3} << 28;
  EXPECT_EQ(records[0].cluster, 0);
  EXPECT_EQ(records[0].startTS, H + 1000);
  ASSERT_EQ(records[0].params.size(), 2u);
  EXPECT_EQ(static_cast<uint32_t>(records[0].params[1]), 50u);
  EXPECT_EQ(records[1].startTS, H + 1250);
  EXPECT_EQ(records[2].cluster, 1);
  ASSERT_EQ(records[2].params.size(), 1u);
  EXPECT_EQ(vkn::word_data(records[2].params[0]), 211);  // the gain of label 12 applied
  // The counts in the store.
  const auto found = store_counts("clusters.found");
  ASSERT_EQ(found.size(), 32u);
  EXPECT_EQ(found[0], 2);
  EXPECT_EQ(found[1], 1);
  const auto ge2 = store_counts("ge.2.e");
  ASSERT_EQ(ge2.size(), 4096u);
  EXPECT_EQ(ge2[700], 1);
  // Every cluster buffer back in the free ring but the one each cluster
  // holds for the next run.
  std::istringstream info(command("io", "clusterbufferinfo", "?"));
  std::string w[5];
  for (auto& x : w) info >> x;
  EXPECT_EQ(w[4], std::to_string(ebtest::Builder::kClusterBuffers - 2)) << info.str();
  // A second run gives the same again.
  ASSERT_NO_FATAL_FAILURE(run_once(2));
  EXPECT_EQ(EB_STAT(clusters_found), 6u);
  EXPECT_EQ(store_counts("clusters.found")[1], 2);
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

TEST_F(Builder, BadSetUpsFailTheInitialise) {
  const std::string good = "cluster test a\nmaxinstances 1\nparam e " + chan(1) + " req=Y hist=N dts=0\n";
  write_file(setup + "/currentsetup.cdef", good + "bogus line\n");
  write_file(work + "/feed.txt", "info 4 0 3 100\n");
  ASSERT_NO_FATAL_FAILURE(start(work + "/feed.txt"));
  ASSERT_NO_FATAL_FAILURE(carry_out("INITIALISE", "Main: Pre-Initialise failed"));
  EXPECT_NE(out().find("Cluster: Read setupfile line 4: Error at bogus line\n, no setup function\n"), std::string::npos)
      << out();
  EXPECT_TRUE(state_is("UNINITIALISED"));
  EXPECT_EQ(EB_FIELD(int, clusterState), UNINITIALISED);
  write_file(setup + "/currentsetup.cdef",
             "cluster nolib a\nmaxinstances 1\nparam e " + chan(1) + " req=Y hist=N dts=0\n");
  ASSERT_NO_FATAL_FAILURE(carry_out("INITIALISE", "Main: Pre-Initialise failed"));
  EXPECT_NE(out().find("Cluster Dynload: "), std::string::npos) << out();
  EXPECT_EQ(EB_FIELD(int, clusterState), UNINITIALISED);
  write_file(setup + "/currentsetup.cdef", good);
  ASSERT_NO_FATAL_FAILURE(initialise());
  EXPECT_TRUE(state_is("INITIALISED"));
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

TEST_F(Builder, EveryItemFedIsCountedOnceAtTheFarEnd) {
  // Generated data of 300 channels: clusters over labels 1..40, 41..60 (two
  // groups) and 100..103; the rest belongs to no cluster.
  std::string cdef = "cluster test ge\nwidth 50\nmaxinstances 40 ge\n";
  for (int i = 0; i < 40; ++i)
    cdef += "instance " + std::to_string(i) + "\nparam e " + chan(1 + i) + " req=Y hist=N dts=0\n";
  cdef += "cluster test pair\nwidth 60\nmaxinstances 10 x\n";
  for (int i = 0; i < 10; ++i)
    cdef += "instance " + std::to_string(i) + "\nparam e " + chan(41 + i) + " req=Y hist=N dts=0\n";
  cdef += "maxinstances 10 y\n";
  for (int i = 0; i < 10; ++i)
    cdef += "instance " + std::to_string(i) + "\nparam f " + chan(51 + i) + " req=N hist=N dts=0\n";
  cdef += "cluster test few\nwidth 200\nmaxinstances 4 few\n";
  for (int i = 0; i < 4; ++i)
    cdef += "instance " + std::to_string(i) + "\nparam e " + chan(100 + i) + " req=Y hist=Y dts=0\n";
  write_file(setup + "/currentsetup.cdef", cdef);

  vkngen::Options o;
  o.seed = 11;
  o.channels = 300;
  o.mean_gap = 300;
  vkngen::Generator gen(o);
  std::vector<std::vector<uint64_t>> blocks = {{vkn::make_adc(1, 1, 1), vkn::make_adc(2, 2, 2)}};  // before any sync
  for (int k = 0; k < 150; ++k) blocks.push_back(gen.block(1024));
  ASSERT_NO_FATAL_FAILURE(write_feed(blocks, 16384));
  ASSERT_NO_FATAL_FAILURE(start(work + "/feed.blk"));
  ASSERT_NO_FATAL_FAILURE(initialise());
  ASSERT_NO_FATAL_FAILURE(run_once(blocks.size()));
  EXPECT_EQ(EB_STAT(cluster_inputblocks_attached), blocks.size());
  EXPECT_EQ(EB_STAT(cluster_inputblocks_freed), blocks.size());

  const clustertest::InputModel m = clustertest::model_input(blocks);
  ASSERT_GT(m.items.size(), 100000u);
  const Stat incoming = EB_STAT(cluster_params_incoming), accepted = EB_STAT(cluster_params_accepted),
             rejected = EB_STAT(cluster_params_rejected);
  EXPECT_EQ(incoming, m.items.size());
  EXPECT_EQ(accepted + rejected, m.items.size() + static_cast<size_t>(m.presync));
  EXPECT_EQ(EB_STAT(cluster_tokens_incoming), static_cast<Stat>(m.tokens));
  EXPECT_EQ(EB_STAT(cluster_params_defined) + EB_STAT(cluster_params_undefined), incoming);

  // At the far end: every record of the stream, every parameter one of the
  // items fed, none twice.
  std::string error;
  const auto records = clustertest::read_cluster_stream(drained_stream(), &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(records.size(), EB_STAT(clusters_found));
  std::multiset<Hit> fed;
  for (const auto& it : m.items) fed.insert({it.label, it.data, it.time});
  size_t params = 0, unknown = 0;
  for (const auto& r : records)
    for (uint64_t p : r.params) {
      ++params;
      auto f = fed.find({vkn::word_label(p), static_cast<uint16_t>(vkn::word_data(p) & ~vkn::kPileupMark),
                         r.startTS + static_cast<uint32_t>(p)});
      if (f == fed.end())
        ++unknown;
      else
        fed.erase(f);
    }
  EXPECT_EQ(params, accepted);
  EXPECT_EQ(unknown, 0u);

  // The spectra in Pellorin hold the same counts.
  EXPECT_EQ(sum(store_counts("cluster.params.incoming")), static_cast<long long>(incoming));
  EXPECT_EQ(sum(store_counts("cluster.params.accepted")), static_cast<long long>(accepted));
  EXPECT_EQ(sum(store_counts("cluster.params.rejected")), static_cast<long long>(rejected) - m.presync);
  EXPECT_EQ(sum(store_counts("clusters.found")), static_cast<long long>(EB_STAT(clusters_found)));
  EXPECT_EQ(sum(store_counts("clusters.rejected")), static_cast<long long>(EB_STAT(clusters_rejected)));
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

}  // namespace
