// The clustering engine in this process: the test plays the master (control
// block and pools at the agreed addresses, the spectra in a store of its
// own) and the input stage (raw-data buffers), runs the stage's preparation
// with the hook library cluster_test.so, the run loop and the flush, and
// reads the cluster buffers and the clusters stream that come out.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "clusterrecords.h"
#include "ebsetup.h"
#include "ebtest.h"
#include "engine.h"
#include "vkndata.h"
#include "vkngen.h"

using plosk::test::TempDir;
using plosk::test::write_file;
using Words = std::vector<uint64_t>;
using Blocks = std::vector<Words>;

namespace {

constexpr uint64_t H = uint64_t{3} << 28;  // the high time part of the runs
uint64_t sync_word(uint64_t high = H, uint32_t ts = 100) {
  return vkn::make_info(vkn::kSyncPulse, 0, static_cast<uint32_t>(high >> 28), ts);
}
uint64_t adc(unsigned label, uint16_t data, uint32_t ts) { return vkn::make_adc(label, data, ts); }

using clustertest::chan;
std::string param(const std::string& name, int label, const char* req = "Y", const char* hist = "N", int dts = 0) {
  return "param " + name + " " + chan(label) + " req=" + req + " hist=" + hist + " dts=" + std::to_string(dts) + "\n";
}
// A cluster of n instances of one parameter each, labels first .. first + n - 1.
std::string instances(const std::string& type, const std::string& name, int n, int first, int width,
                      const std::string& extra = "") {
  std::string s = "cluster " + type + " " + name + "\nwidth " + std::to_string(width) + "\nmaxinstances " +
                  std::to_string(n) + " " + name + "\nhistparams 4096 0\n";
  for (int i = 0; i < n; ++i) s += "instance " + std::to_string(i) + "\n" + param("e", first + i, "Y", "Y");
  return s + extra;
}

// The parameters of a stream record, with their full times.
struct Hit {
  unsigned label;
  uint16_t data;
  uint64_t time;
  bool operator<(const Hit& o) const { return std::tie(label, data, time) < std::tie(o.label, o.data, o.time); }
};

class Engine : public ::testing::Test {
 protected:
  TempDir dir;
  ebtest::LaidOutStore store;
  std::string out;  // the stage's lines of the last call through `quiet`

  static constexpr int kRawBuffers = 32;
  static constexpr int kClusterBuffers = 64;

  void SetUp() override {
    ebtest::master_setup({.raw = kRawBuffers,
                          .rawsize = 8192,
                          .cluster = kClusterBuffers,
                          .clustersize = 8192,
                          .clusters = 32,
                          .output = 16,
                          .outputsize = 65536});
    ebsh = eb::ebsh;
    stats = &ebsh->stats;
    std::memset(&ebsh->stats, 0, sizeof ebsh->stats);
    eb::thistask = "Cluster";
    clustersetup::diagnostics = {"Cluster", &ebsh->trace, &ebsh->debug, 0x2};
    clustertest::stage_directories(ebsh, dir.path());
    ebsh->transmit_state_event = 1;
    ebsh->transmit_state_cluster = 1;
    ebsh->prefilter_enable = 0;
    ebsh->rawdatabufferoffset = 0;
    ebsh->scope_mode = 0;
    ebsh->outputblocksize = 65536;
    std::memset(ebsh->OutModeEnable, 0, sizeof ebsh->OutModeEnable);
    for (int m = 0; m < MAX_OUTPUT_MODES; ++m) ebsh->outdata_start[m] = nullptr;
    clusterstage::forget_cluster_buffers();
    eb::shmhist_reset_spectable();
    eb::set_spectrum_store(&store);
    param_reinit();
  }
  void TearDown() override { eb::set_spectrum_store(nullptr); }

  // Prepares a run as the master and the state loop would.
  void prepare(const std::string& cdef, const std::string& gains = "") {
    write_file(dir.file("currentsetup.cdef"), cdef);
    if (!gains.empty()) write_file(dir.file("gains"), gains);
    ebsh->clusterState = INITIALISEREADY;
    testing::internal::CaptureStdout();
    const int pre = cluster_preinitialise();
    const int setup = pre == 0 ? eb::shmhist_setup() : -1;
    ebsh->clusterState = POST_INITIALISEREADY;
    const int post = setup == 0 ? cluster_postinitialise() : -1;
    if (post == 0) cluster_init();
    out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(pre, 0) << out;
    ASSERT_EQ(setup, 0) << out;
    ASSERT_EQ(post, 0) << out;
    ebsh->clusterState = GOING;
  }

  // Feeds the blocks through the raw-data ring and runs the loop until the
  // input has ended.
  void run(const Blocks& blocks) {
    ASSERT_LE(blocks.size(), static_cast<size_t>(kRawBuffers));
    ebsh->systemState = GOING;
    ebsh->inputState = GOING;
    for (const Words& b : blocks) {
      void* buf = eb::rawdata_free_buffer_get();
      ASSERT_NE(buf, nullptr);
      ASSERT_LE(b.size() * 8, 8192u);
      std::memcpy(buf, b.data(), b.size() * 8);
      eb::rawdata_ready_buffer_put(buf, static_cast<int>(b.size() * 8));
    }
    ebsh->systemState = FLUSHING;
    ebsh->inputState = FLUSHED;
    testing::internal::CaptureStdout();
    paramcheck();
    out = testing::internal::GetCapturedStdout();
  }

  // The flush at FLUSHING.
  void flush() {
    ebsh->clusterState = FLUSHING;
    testing::internal::CaptureStdout();
    cluster_tidy(0);
    out += testing::internal::GetCapturedStdout();
  }

  // The cluster buffers on the cluster ready ring, read and given back.
  std::vector<clustertest::Buffer> handed_on() {
    std::vector<clustertest::Buffer> v;
    for (;;) {
      int cl = 0;
      TimeStamp64 end = 0;
      void* b = eb::cluster_ready_buffer_get(&cl, &end);
      if (b == nullptr || b == eb::EB_NO_BUFFER) break;
      v.push_back(clustertest::read_cluster_buffer(b, static_cast<size_t>(ebsh->maxclusterbuffersize)));
      EXPECT_EQ(v.back().error, "") << "buffer " << v.size();
      EXPECT_EQ(v.back().number, cl);
      if (!v.back().records.empty()) {
        EXPECT_EQ(end, v.back().records.back().startTS + 1);
      }
      eb::cluster_free_buffer_put(b);
    }
    return v;
  }

  // The data of the clusters stream's buffers, with their first words.
  Words stream(std::vector<uint64_t>* modes = nullptr) {
    Words items;
    ebsh->outputState = FLUSHED;
    int len = 0, s = 0;
    while (void* b = eb::output_ready_buffer_get(&len, &s)) {
      EXPECT_EQ(s, CLUSTERS_QUEUE);
      uint64_t mode = 0;
      std::memcpy(&mode, b, 8);
      if (modes != nullptr) modes->push_back(mode);
      const auto* w = reinterpret_cast<const uint64_t*>(static_cast<char*>(b) + 32);
      items.insert(items.end(), w, w + len / 8);
      eb::output_free_buffer_put(b, s);
    }
    ebsh->outputState = GOING;
    return items;
  }

  static std::vector<Hit> hits(const std::vector<clustertest::StreamRecord>& records) {
    std::vector<Hit> v;
    for (const auto& r : records)
      for (uint64_t p : r.params)
        v.push_back({vkn::word_label(p), static_cast<uint16_t>(vkn::word_data(p) & ~vkn::kPileupMark),
                     r.startTS + static_cast<uint32_t>(p)});
    return v;
  }

  int32_t at(const char* spectrum, int channel) {
    const int32_t* h = ebtest::spectrum(spectrum);
    return h != nullptr ? h[channel] : -1;
  }
};

TEST_F(Engine, RecordsOfOneClusterInBuffersAndStream) {
  ebsh->OutModeEnable[CLUSTERS_CHANNEL] = 1;
  ASSERT_NO_FATAL_FAILURE(prepare(instances("test", "ge", 4, 1, 100)));
  ASSERT_NO_FATAL_FAILURE(run({{sync_word(), adc(1, 500, 1000), adc(2, 600, 1050), adc(3, 700, 1250)}}));
  EXPECT_NE(out.find("\nParamcheck: Located first sync ... 30000000\n"), std::string::npos) << out;
  flush();
  EXPECT_EQ(stats->clusters_found, 2u);
  EXPECT_EQ(stats->cluster_params_accepted, 3u);
  EXPECT_EQ(stats->cluster_params_incoming, 3u);
  EXPECT_EQ(stats->cluster_tokens_incoming, 1u);
  EXPECT_EQ(at("clusters.found", 0), 2);
  EXPECT_EQ(at("cluster.params.accepted", 2), 1);

  auto buffers = handed_on();
  ASSERT_EQ(buffers.size(), 1u);
  const auto& b = buffers[0];
  EXPECT_EQ(b.number, 0);
  ASSERT_EQ(b.records.size(), 2u);
  EXPECT_EQ(b.startTS, H + 1000);
  const auto& r = b.records[0];
  EXPECT_EQ(r.startTS, H + 1000);
  EXPECT_EQ(r.ngroups, 1);
  EXPECT_EQ(r.maxgroups, 1);
  EXPECT_EQ(r.group[0].startoffset, 0);
  EXPECT_EQ(r.group[0].endoffset, 1);
  EXPECT_EQ(r.group[0].ninstances, 2);
  EXPECT_EQ(r.group[1].startoffset, -1);
  ASSERT_EQ(r.slots.size(), 2u);
  EXPECT_EQ(r.slots[0].instance, 0);
  EXPECT_EQ(r.slots[0].param, adc(1, 500, 1000));
  EXPECT_EQ(r.slots[1].instance, 1);
  EXPECT_EQ(b.records[1].startTS, H + 1250);
  // The per-entry spectra count the data values.
  EXPECT_EQ(at("ge.0.e", 500), 1);
  EXPECT_EQ(at("ge.2.e", 700), 1);

  std::vector<uint64_t> modes;
  const Words items = stream(&modes);
  ASSERT_FALSE(modes.empty());
  for (uint64_t m : modes) EXPECT_EQ(m, 5u);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], (uint64_t{0x80E00000} << 32 | (H + 1000)));
  EXPECT_EQ(static_cast<uint32_t>(items[1]), 0u);
  EXPECT_EQ(static_cast<uint32_t>(items[2]), 50u);
  EXPECT_EQ(items[2] >> 32, adc(2, 600, 0) >> 32);
  EXPECT_EQ(items[3], (uint64_t{0x80E00000} << 32 | (H + 1250)));
}

TEST_F(Engine, GainCorrectionOfTheFirstItem) {
  ebsh->OutModeEnable[CLUSTERS_CHANNEL] = 1;
  ASSERT_NO_FATAL_FAILURE(prepare(instances("test", "g", 1, 12, 100), "12 1.5 2.0 0.001\n"));
  ASSERT_NO_FATAL_FAILURE(run({{sync_word(), adc(12, 100, 1000), adc(12, 100, 3000)}}));
  flush();
  const auto records = clustertest::read_cluster_stream(stream());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(vkn::word_data(records[0].params.at(0)), 211);  // 1.5 + 200 + 10, dither 0
  EXPECT_EQ(vkn::word_data(records[1].params.at(0)), 211);  // 100.01: 211.52
}

TEST_F(Engine, TimeWindowSameParameterAndWrapRule) {
  ASSERT_NO_FATAL_FAILURE(prepare(instances("test", "w", 2, 1, 100)));
  ASSERT_NO_FATAL_FAILURE(run({{
      sync_word(), adc(1, 10, 1000), adc(2, 11, 1100),  // width apart: one record
      adc(1, 12, 2000), adc(2, 13, 2101),               // a tick more: two
      adc(1, 14, 3000), adc(1, 15, 3010),               // the same parameter again: two
      adc(2, 16, 26),                                   // ts 26: the next period
  }}));
  flush();
  auto buffers = handed_on();
  ASSERT_EQ(buffers.size(), 1u);
  std::vector<std::pair<uint64_t, size_t>> got;
  for (const auto& r : buffers[0].records) {
    size_t hit = 0;
    for (const auto& s : r.slots) hit += s.param != 0;
    got.push_back({r.startTS - H, hit});
  }
  const std::vector<std::pair<uint64_t, size_t>> want = {{1000, 2}, {2000, 1}, {2101, 1},
                                                         {3000, 1}, {3010, 1}, {(uint64_t{1} << 28) + 26, 1}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(stats->cluster_params_rejected, 0u);
}

TEST_F(Engine, EndMarksTraceBlocksAndUndefinedLabels) {
  ASSERT_NO_FATAL_FAILURE(prepare(instances("test", "m", 1, 1, 10)));
  ASSERT_NO_FATAL_FAILURE(run({
      {adc(1, 1, 50), adc(1, 2, 60), sync_word(), adc(1, 3, 1000), adc(4095, 1, 1001), adc(1, 4, 1002)},
      {adc(1, 5, 2000), adc(0, 0, 2001), adc(1, 6, 2002)},
      {vkn::make_trace_header(1, 0, 2900), adc(1, 7, 3000), vkn::make_trace_header(1, 2, 3001), 1, 2, adc(1, 8, 3100),
       adc(9, 9, 3200), vkn::make_trace_header(1, 30, 3300), adc(1, 9, 3400)},
  }));
  flush();
  // Two words before the first sync; 1001 and 2001 end their blocks; the
  // trace blocks are stepped over, the last one to the end of its block.
  EXPECT_EQ(stats->cluster_params_incoming, 5u);  // 1000, 2000, 3000, 3100 and label 9
  EXPECT_EQ(stats->cluster_params_undefined, 1u);
  EXPECT_EQ(stats->cluster_params_rejected, 3u);  // two before the sync, label 9
  EXPECT_EQ(stats->cluster_params_accepted, 4u);
  EXPECT_EQ(at("cluster.params.undefined", 9), 1);
  EXPECT_EQ(stats->cluster_inputblocks_attached, 3u);
  EXPECT_EQ(stats->cluster_inputblocks_freed, 3u);
}

TEST_F(Engine, PileupMarksTheKeptItem) {
  ebsh->OutModeEnable[CLUSTERS_CHANNEL] = 1;
  ASSERT_NO_FATAL_FAILURE(prepare(instances("test", "p", 2, 33, 1000)));
  auto pileup = [](unsigned label, uint32_t ts) { return vkn::make_info(vkn::kPileup, label / 32, label % 32, ts); };
  ASSERT_NO_FATAL_FAILURE(run({{
      sync_word(), adc(33, 100, 1000), pileup(33, 1500),  // 500 ticks: marked
      adc(34, 200, 1100), pileup(34, 1901),               // 801 ticks: marked, invalid
      pileup(35, 2000),                                   // no item kept for 35
      vkn::make_info(vkn::kPileup, 63, 0xFFFFF, 2001),    // no channel at all
      adc(33, 300, 9000), adc(34, 400, 9001),             // a second record; the first is pending
      adc(33, 301, 20000), adc(33, 302, 30000),           // both written
      pileup(34, 30001),                                  // its item's record is gone
  }}));
  flush();
  EXPECT_EQ(stats->params_pileup_accepted, 2u);
  EXPECT_EQ(stats->params_pileup_invalid, 1u);
  EXPECT_EQ(stats->params_pileup_rejected, 3u);
  EXPECT_EQ(at("cluster.params.pileupdiff", 500), 1);
  EXPECT_EQ(at("cluster.params.pileup", 35), 1);
  const auto records = clustertest::read_cluster_stream(stream());
  ASSERT_GE(records.size(), 2u);
  ASSERT_EQ(records[0].params.size(), 2u);
  EXPECT_EQ(vkn::word_data(records[0].params[0]), 100 | vkn::kPileupMark);
  EXPECT_EQ(vkn::word_data(records[0].params[1]), 200 | vkn::kPileupMark);
  EXPECT_EQ(vkn::word_data(records[1].params[1]), 400);
}

TEST_F(Engine, RecordLayoutOfPartlyHitInstances) {
  // One group of two instances of four parameters each; one parameter of
  // instance 1 hit.
  std::string cdef = "cluster test q\nwidth 50\nmaxinstances 2 q\n";
  for (int i = 0; i < 2; ++i) {
    cdef += "instance " + std::to_string(i) + "\n";
    for (int p = 0; p < 4; ++p) cdef += param("p" + std::to_string(p), 40 + 4 * i + p, "N");
  }
  cdef += "viable always\n";
  ASSERT_NO_FATAL_FAILURE(prepare(cdef));
  ASSERT_NO_FATAL_FAILURE(run({{sync_word(), adc(46, 77, 1000)}}));
  flush();
  auto buffers = handed_on();
  ASSERT_EQ(buffers.size(), 1u);
  ASSERT_EQ(buffers[0].records.size(), 1u);
  const auto& r = buffers[0].records[0];
  ASSERT_EQ(r.slots.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(r.slots[k].instance, 1);
    EXPECT_EQ(r.slots[k].param, k == 2 ? adc(46, 77, 1000) : 0u) << k;
  }
}

TEST_F(Engine, TimeJumpFlushesAndGoesOn) {
  ebsh->OutModeEnable[CLUSTERS_CHANNEL] = 1;
  ASSERT_NO_FATAL_FAILURE(prepare(instances("test", "j", 2, 1, 100)));
  ASSERT_NO_FATAL_FAILURE(run({{sync_word(), adc(1, 1, 5000), adc(2, 2, 5010), adc(1, 3, 6000),
                                sync_word(H - (uint64_t{1} << 28)), adc(2, 4, 7000), adc(1, 5, 7001)}}));
  EXPECT_NE(out.find("Cluster: TS jump ... addr "), std::string::npos) << out;
  flush();
  const auto records = clustertest::read_cluster_stream(stream());
  EXPECT_EQ(hits(records).size(), 5u);
  EXPECT_EQ(stats->cluster_params_accepted + stats->cluster_params_rejected, 5u);
  auto buffers = handed_on();
  size_t written = 0;
  for (const auto& b : buffers) {
    written += b.records.size();
    // Fresh buffers carry the time they were opened at, never a mark.
    EXPECT_LT(b.startTS, uint64_t{1} << 48);
  }
  EXPECT_EQ(written, records.size());
}

TEST_F(Engine, HandOnOrderEmptyBuffersAndTheFreeRing) {
  // Two clusters; a flush without records hands on empty buffers.
  ASSERT_NO_FATAL_FAILURE(prepare(instances("test", "a", 1, 1, 10) + instances("test", "b", 1, 2, 10)));
  run({});
  flush();
  auto buffers = handed_on();
  ASSERT_EQ(buffers.size(), 2u);
  for (const auto& b : buffers) {
    EXPECT_EQ(b.nitems, 0);
    EXPECT_TRUE(b.ended);
  }
  // With the event search off every closed buffer goes back at once with
  // its first word -1, and after the flush the free ring holds them all.
  ASSERT_NO_FATAL_FAILURE(prepare(instances("test", "a", 1, 1, 10) + instances("test", "b", 1, 2, 10)));
  ebsh->transmit_state_event = 0;
  std::memset(&ebsh->stats, 0, sizeof ebsh->stats);
  Words many = {sync_word()};
  for (int k = 0; k < 400; ++k) many.push_back(adc(1 + k % 2, 5, 1000 + 1000 * k));
  ASSERT_NO_FATAL_FAILURE(run({many}));
  flush();
  EXPECT_GT(stats->clusters_cluster_block[0], 1u);
  EXPECT_EQ(stats->cluster_blocks_transmitted, 0u);
  EXPECT_EQ(eb::sem_value(&ebsh->clusterbufferfree_sem_key), kClusterBuffers);
  for (int k = 0; k < kClusterBuffers; ++k) EXPECT_EQ(*static_cast<int32_t*>(ebsh->clusterbuffers[k]), -1) << k;
  EXPECT_EQ(stats->clusters_found, 400u);
  // Buffers of one cluster are handed on in the order they were closed.
  ebsh->transmit_state_event = 1;
  ASSERT_NO_FATAL_FAILURE(prepare(instances("test", "a", 1, 1, 10)));
  ASSERT_NO_FATAL_FAILURE(run({many}));
  flush();
  buffers = handed_on();
  ASSERT_GT(buffers.size(), 2u);
  for (size_t k = 1; k < buffers.size(); ++k)
    if (!buffers[k].records.empty() && !buffers[k - 1].records.empty()) {
      EXPECT_GT(buffers[k].records[0].startTS, buffers[k - 1].records.back().startTS);
    }
}

TEST_F(Engine, ActionsGateCountAndReject) {
  // TAC of instance 1 against instance 0; then the generic actions.
  const std::string two =
      "cluster test t\nwidth 300\nmaxinstances 2 t\ninstance 0\n" + param("s", 1) + "instance 1\n" + param("e", 2);
  ASSERT_NO_FATAL_FAILURE(prepare(two + "action tac tac 0 s e 100 100 110 0\naction histogram h 0 e 1024 2\n"));
  ASSERT_NO_FATAL_FAILURE(run({{sync_word(), adc(1, 1, 1000), adc(2, 5000, 1005),  // 5 ticks: channel 105, in
                                adc(2, 9, 1800), adc(1, 1, 2000)}}));  // the stop 200 before: the last channel
  flush();
  EXPECT_EQ(at("t.tac", 105), 1);
  EXPECT_EQ(at("t.tac", 16383), 1);
  EXPECT_EQ(at("t.h", 1023), 1);  // 5000 >> 2 = 1250: the last channel
  EXPECT_EQ(stats->clusters_found, 1u);
  EXPECT_EQ(stats->clusters_actionfails, 1u);
  EXPECT_EQ(at("clusters.rejected", 0), 1);
  EXPECT_EQ(stats->cluster_params_accepted + stats->cluster_params_rejected, 4u);

  // The first action rejects: the later ones are not called.
  ASSERT_NO_FATAL_FAILURE(prepare(two + "action reject\naction x\ninit count\naccept count\nstore count\n"));
  ASSERT_NO_FATAL_FAILURE(run({{sync_word(), adc(1, 1, 1000), adc(2, 2, 1001)}}));
  flush();
  EXPECT_EQ(stats->test[5], 1u);
  EXPECT_EQ(stats->test[4], 0u);
  EXPECT_EQ(stats->clusters_actionfails, 2u);
  EXPECT_EQ(stats->test[1], 2u);  // accept: both items
  EXPECT_EQ(stats->test[2], 0u);  // store: no record written
  EXPECT_GE(stats->test[0], 1u);  // initialise: the buffer opened
}

TEST_F(Engine, DefaultViableDecidesOnTheLastGroupFound) {
  ASSERT_NO_FATAL_FAILURE(prepare("cluster test v\nmaxinstances 1\n" + param("a", 1) + param("b", 2) +
                                  "maxinstances 1\n" + param("c", 3) + param("d", 4)));
  static ClusterData R;
  auto with = [&](std::vector<std::pair<int, int>> groups) {  // (group, parameters found)
    std::memset(&R, 0, sizeof R);
    for (auto [g, n] : groups) {
      R.groupsfound[R.ngroups++] = g;
      R.group[g].ninstances = 1;
      R.group[g].instancesfound[0] = 0;
      R.group[g].instance[0].nparamsfound = n;
    }
    return default_clusterviable(nullptr, 0, &R);
  };
  EXPECT_EQ(with({{0, 2}, {1, 1}}), 0);  // the second found is not complete
  EXPECT_EQ(with({{1, 1}, {0, 2}}), 1);
  EXPECT_EQ(with({}), 0);
  ebsh->clusterdesc[0].group[1].ninstancesrequired = 0;
  EXPECT_EQ(with({{0, 1}, {1, 1}}), 1);  // a last group that needs no instance
}

TEST_F(Engine, BitPatternHitsAreMerged) {
  ASSERT_NO_FATAL_FAILURE(prepare("cluster test bp\nwidth 100\nmaxinstances 1\n" + param("bgo", 5) +
                                  "maxinstances 1 ge\n" + param("e", 6) + "pattern bgo x 2\n"));
  ASSERT_NO_FATAL_FAILURE(run({{sync_word(), adc(5, 0x01, 1000), adc(6, 7, 1001), adc(5, 0x10, 1002)}}));
  flush();
  auto buffers = handed_on();
  ASSERT_EQ(buffers.size(), 1u);
  ASSERT_EQ(buffers[0].records.size(), 1u);
  EXPECT_EQ(vkn::word_data(buffers[0].records[0].slots[0].param), 0x11);
  EXPECT_EQ(stats->cluster_params_rejected, 1u);
  EXPECT_EQ(stats->cluster_params_accepted, 2u);
}

TEST_F(Engine, EveryRecordInUseStaysUniqueWhenThePoolRunsOut) {
  ebsh->OutModeEnable[CLUSTERS_CHANNEL] = 1;
  ebsh->transmit_state_event = 0;
  // Three clusters hit every tick: each hit closes the record before it,
  // and none is older than 700 ticks yet, so the pending records pass the
  // pool's 512.
  ASSERT_NO_FATAL_FAILURE(
      prepare(instances("test", "a", 1, 1, 1) + instances("test", "b", 1, 2, 1) + instances("test", "c", 1, 3, 1)));
  Blocks blocks;
  Words w = {sync_word()};
  for (uint32_t t = 0; t < 600; ++t)
    for (unsigned l = 1; l <= 3; ++l) {
      w.push_back(adc(l, static_cast<uint16_t>(t), 1000 + t));
      if (w.size() == 1024) blocks.push_back(std::exchange(w, {}));
    }
  blocks.push_back(w);
  ASSERT_NO_FATAL_FAILURE(run(blocks));
  flush();
  EXPECT_GT(stats->cluster_overlaps, 0u);
  const auto records = clustertest::read_cluster_stream(stream());
  std::vector<Hit> h = hits(records);
  std::set<Hit> unique(h.begin(), h.end());
  EXPECT_EQ(unique.size(), h.size());
  EXPECT_EQ(h.size(), 1800u);
  EXPECT_EQ(stats->cluster_params_accepted, 1800u);
}

TEST_F(Engine, ConservationOnGeneratedData) {
  ebsh->OutModeEnable[CLUSTERS_CHANNEL] = 1;
  ebsh->transmit_state_event = 0;
  // Channels 0..299 of generated data: clusters of labels 1..40, 41..60
  // (two groups) and 100..103; the rest is undefined.
  std::string two = "cluster test pair\nwidth 60\nmaxinstances 10 x\n";
  for (int i = 0; i < 10; ++i) two += "instance " + std::to_string(i) + "\n" + param("e", 41 + i);
  two += "maxinstances 10 y\n";
  for (int i = 0; i < 10; ++i) two += "instance " + std::to_string(i) + "\n" + param("f", 51 + i, "N");
  ASSERT_NO_FATAL_FAILURE(prepare(instances("test", "ge", 40, 1, 50) + two + instances("test", "few", 4, 100, 200)));
  vkngen::Options o;
  o.seed = 7;
  o.channels = 300;
  o.mean_gap = 300;
  vkngen::Generator gen(o);
  Blocks blocks = {{adc(1, 1, 1), adc(2, 2, 2)}};  // before the first sync
  for (int k = 0; k < 20; ++k) blocks.push_back(gen.block(1000));
  ASSERT_NO_FATAL_FAILURE(run(blocks));
  flush();
  const clustertest::InputModel m = clustertest::model_input(blocks);
  ASSERT_GT(m.items.size(), 10000u);
  EXPECT_EQ(stats->cluster_params_incoming, m.items.size());
  EXPECT_EQ(stats->cluster_params_accepted + stats->cluster_params_rejected, m.items.size() + m.presync);
  EXPECT_EQ(stats->cluster_tokens_incoming, static_cast<Stat>(m.tokens));
  // Every item in one record at most, and every record item of a fed item.
  std::string error;
  const auto records = clustertest::read_cluster_stream(stream(), &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(records.size(), stats->clusters_found);
  std::multiset<Hit> fed;
  for (const auto& it : m.items) fed.insert({it.label, it.data, it.time});
  const std::vector<Hit> got = hits(records);
  EXPECT_EQ(got.size(), stats->cluster_params_accepted);
  size_t missing = 0;
  for (const Hit& h : got) {
    auto f = fed.find(h);
    if (f == fed.end())
      ++missing;
    else
      fed.erase(f);
  }
  EXPECT_EQ(missing, 0u);
  // The spectra hold the same counts.
  long long incoming = 0, accepted = 0;
  for (int l = 0; l < 4096; ++l) {
    incoming += at("cluster.params.incoming", l);
    accepted += at("cluster.params.accepted", l);
  }
  EXPECT_EQ(incoming, static_cast<long long>(stats->cluster_params_incoming));
  EXPECT_EQ(accepted, static_cast<long long>(stats->cluster_params_accepted));
}

TEST_F(Engine, ScopeModeTimesRelativeToTheTrigger) {
  ebsh->scope_mode = 1;
  ebsh->trigger_label = 1;
  ebsh->trigger_offset = 100;
  ASSERT_NO_FATAL_FAILURE(prepare(instances("test", "s", 2, 1, 10)));
  ASSERT_NO_FATAL_FAILURE(run({{sync_word(), adc(1, 1, 1000), adc(2, 1, 1030), adc(1, 1, 2000)}}));
  flush();
  EXPECT_EQ(at("s.0.e", 100), 2);  // the trigger at its offset, twice
  EXPECT_EQ(at("s.1.e", 130), 1);  // 30 after the first trigger
  EXPECT_EQ(stats->clusters_found, 0u);
}

}  // namespace
