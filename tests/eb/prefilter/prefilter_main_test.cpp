// The prefilter stage in a whole event builder: VKNmain starts VKNprefilter
// and VKNcluster with vkn-feed and vkn-drain; the test sets the filters
// through the master's options, the label tables come from the cluster
// set-up file, and the copy of every filtered block on output stream 1 is
// drained into a block file.  What comes out (the stream, the counters in
// the control block, the spectra in Pellorin) is checked against what was
// fed in and against the plain model of the filters.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "blockfile.h"
#include "clusterrecords.h"
#include "ebbuilder.h"
#include "fixture.h"
#include "model.h"
#include "testsupport.h"
#include "vkndata.h"
#include "vkngen.h"

using namespace plosk::test;
using ebtest::command;
using ebtest::store_counts;
using ebtest::sum;

namespace {

const std::string kWork = "/tmp/ebprefilter";
using clustertest::chan;
using Settings = std::vector<std::tuple<std::string, std::string, std::string>>;

// A BGO cluster: the shield's pattern word (label 20) guards the Ge
// channels 21..24 with its elements 0..3; all are fast channels.  A slow
// cluster of labels 30 and 31.  Every other label is in no cluster.
std::string setup_file() {
  std::string s = "cluster test bp\nwidth 50\nbgocluster pattern\nprefilter fast\nmaxinstances 1\nparam bgo " +
                  chan(20) + " req=N hist=N dts=0\nmaxinstances 4 g\n";
  for (int i = 0; i < 4; ++i)
    s += "instance " + std::to_string(i) + "\nparam e " + chan(21 + i) + " req=Y hist=N dts=0\npattern bgo b " +
         std::to_string(i) + "\n";
  s += "cluster test sl\nwidth 50\nprefilter slow\nmaxinstances 2 s\n";
  for (int i = 0; i < 2; ++i)
    s += "instance " + std::to_string(i) + "\nparam e " + chan(30 + i) + " req=Y hist=N dts=0\n";
  return s;
}

class Builder : public ebtest::Builder {
 protected:
  Builder() : ebtest::Builder(kWork) {}
  static void SetUpTestSuite() { ASSERT_TRUE(mount_hosts(kWork)); }
  static void TearDownTestSuite() { unmount_hosts(); }

  // The configuration the stage ran with, read back from the control block.
  prefiltermodel::Config config(int enable) {
    prefiltermodel::Config c;
    for (int l = 0; l < 4097; ++l) {
      const size_t L = static_cast<size_t>(l);
      c.cluster[L] = ebtest::label_table(offsetof(ebshared, clusterfromparam), l);
      c.type[L] = ebtest::label_table(offsetof(ebshared, param_type), l);
      c.fastslow[L] = ebtest::label_table(offsetof(ebshared, fast_slow), l);
      c.bgo[L] = ebtest::label_table(offsetof(ebshared, bgo_filter_bgoparam), l);
      if (l < 4096) c.adjust[L] = ebtest::label_table(offsetof(ebshared, tsadjust), l);
      for (int k = 0; k < 16; ++k)
        c.ge[L][static_cast<size_t>(k)] = ebtest::field<int>(offsetof(ebshared, bgo_filter_geparam) +
                                                             sizeof(int) * (L * 16 + static_cast<size_t>(k)));
    }
    c.settings["prefilter_enable"] = enable;
    c.settings["bgo_filter_width"] = EB_FIELD(int, bgo_filter_width);
    c.settings["bgo_filter_mode"] = EB_FIELD(int, bgo_filter_mode);
    c.settings["bgo_filter_pileup_mode"] = EB_FIELD(int, bgo_filter_pileup_mode);
    c.settings["bgo_filter_fold1mode"] = EB_FIELD(int, bgo_filter_fold1mode);
    c.settings["bgo_filter_fold1width"] = EB_FIELD(int, bgo_filter_fold1width);
    c.settings["bgo_filter_fold2mode"] = EB_FIELD(int, bgo_filter_fold2mode);
    c.settings["bgo_filter_fold2width"] = EB_FIELD(int, bgo_filter_fold2width);
    c.settings["fast_slow_delay"] = EB_FIELD(int, fast_slow_delay);
    // The stages fill prefilter buffers of 8192 bytes up to what an output
    // buffer of stream 1 takes after its 32-byte head (outputblocksize 8192).
    c.settings["fill"] = 8192 - 32;
    return c;
  }
};

TEST_F(Builder, BgoVetoMarksGeWordsInTheCopyToOutputStream1) {
  write_file(setup + "/currentsetup.cdef", setup_file());
  // The shield's element 0 fires 15 ticks before Ge channel 21; element 1
  // fires at the start of the next buffer, 10 ticks after the last word of
  // Ge channel 22 in this one.
  const uint64_t sync = vkn::make_info(4, 0, 3, 100);
  ASSERT_NO_FATAL_FAILURE(
      write_feed({{sync, vkn::make_adc(20, 0x0001, 1000), vkn::make_adc(21, 700, 1015), vkn::make_adc(22, 800, 2000)},
                  {vkn::make_adc(20, 0x0002, 2010), vkn::make_adc(23, 900, 3000)}},
                 8192));
  ASSERT_NO_FATAL_FAILURE(start(work + "/feed.blk", {{"option", "prefilter1", "1"},
                                                     {"option", "prefilter1mode", "0"},
                                                     {"option", "prefilter1width", "20"},
                                                     {"option", "clusterinput", "1"},
                                                     {"option", "outputblocksize", "8192"},
                                                     {"ebio", "outputenable1", "2"}}));
  ASSERT_NO_FATAL_FAILURE(initialise());
  EXPECT_EQ(ebtest::label_table(offsetof(ebshared, param_type), 20), 1);
  EXPECT_EQ(ebtest::label_table(offsetof(ebshared, bgo_filter_bgoparam), 22), 20 * 16 + 1);
  ASSERT_NO_FATAL_FAILURE(run_once([] { return EB_STAT(prefilter1_inputblocks_attached) >= 2; }));
  EXPECT_NE(out().find("PreFilter: State FLUSHED ... State1=7 State2=7\n"), std::string::npos) << out();
  const std::vector<uint64_t> expected = {sync, vkn::make_adc(21, 700 | 0x8000, 1015),
                                          vkn::make_adc(22, 800 | 0x8000, 2000), vkn::make_adc(23, 900, 3000)};
  EXPECT_EQ(drained_stream(FILTERED_QUEUE, FILTERED_CHANNEL), expected);
  // The blocks went through the cluster stage and back.
  EXPECT_EQ(EB_STAT(prefilter_inputblocks_attached), EB_STAT(cluster_inputblocks_attached));
  EXPECT_EQ(EB_STAT(bgofilter_params_rejected), 2u);
  EXPECT_EQ(store_counts("bgofilter.params.incoming")[20], 2);
  EXPECT_EQ(store_counts("bgofilter.params.rejected")[20], 2);
  EXPECT_EQ(sum(store_counts("bgofilter.params.accepted")), 3);
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

TEST_F(Builder, BothStagesOverGeneratedDataGiveTheModelsOutcome) {
  write_file(setup + "/currentsetup.cdef", setup_file());
  vkngen::Options o;
  o.seed = 23;
  o.channels = 40;
  o.mean_gap = 150;
  vkngen::Generator gen(o);
  std::vector<std::vector<uint64_t>> blocks;
  for (int k = 0; k < 40; ++k) blocks.push_back(gen.block(1000));
  ASSERT_NO_FATAL_FAILURE(write_feed(blocks, 8192));
  ASSERT_NO_FATAL_FAILURE(start(work + "/feed.blk", {{"option", "prefilter1", "1"},
                                                     {"option", "prefilter", "1"},
                                                     {"option", "prefilter1mode", "1"},
                                                     {"option", "prefilter1width", "30"},
                                                     {"option", "prefilter1pileupmode", "1"},
                                                     {"option", "prefilterdelay", "-200"},
                                                     {"option", "prefilter2foldmode", "2"},
                                                     {"option", "prefilter2foldwidth", "100"},
                                                     {"option", "clusterinput", "1"},
                                                     {"option", "outputblocksize", "8192"},
                                                     {"ebio", "outputenable1", "2"}}));
  ASSERT_NO_FATAL_FAILURE(initialise());
  ASSERT_NO_FATAL_FAILURE(run_once([&] { return EB_STAT(prefilter1_inputblocks_attached) >= blocks.size(); }));
  EXPECT_EQ(EB_STAT(prefilter1_inputblocks_freed), blocks.size());
  EXPECT_EQ(EB_STAT(prefilter2_inputblocks_attached), EB_STAT(prefilter2_inputblocks_freed));

  const prefiltermodel::Outcome m = prefiltermodel::run_model(config(3), blocks);
  std::vector<uint64_t> want;
  for (const auto& b : m.output) want.insert(want.end(), b.begin(), b.end());
  ASSERT_GT(want.size(), 1000u);
  const std::vector<uint64_t> got = drained_stream(FILTERED_QUEUE, FILTERED_CHANNEL);
  EXPECT_EQ(got.size(), want.size());
  const size_t d = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  EXPECT_EQ(d, got.size()) << "first difference at word " << d << ": "
                           << (d < got.size() ? prefiltermodel::word_text(got[d]) : "(end)") << ", model "
                           << (d < want.size() ? prefiltermodel::word_text(want[d]) : "(end)");
  EXPECT_EQ(EB_STAT(bgofilter_params_incoming), m.counts.at("bgofilter_params_incoming"));
  EXPECT_EQ(EB_STAT(bgofilter_params_rejected), m.counts.at("bgofilter_params_rejected"));
  EXPECT_EQ(EB_STAT(bgofilter_pileup_accepted), m.counts.at("bgofilter_pileup_accepted"));
  EXPECT_EQ(EB_STAT(fastfilter_params_incoming), m.counts.at("fastfilter_params_incoming"));
  EXPECT_EQ(EB_STAT(fastfilter_params_rejected), m.counts.at("fastfilter_params_rejected"));
  EXPECT_EQ(EB_STAT(fastfilter_params_undefined), m.counts.at("fastfilter_params_undefined"));
  EXPECT_EQ(EB_STAT(fastfilter_params_accepted), m.counts.at("fastfilter_params_accepted"));
  // The spectra in Pellorin hold the model's counts.
  for (const std::string& name : prefiltermodel::spectrum_names()) {
    long long n = 0;
    if (auto it = m.spectra.find(name); it != m.spectra.end())
      for (const auto& [ch, v] : it->second) n += v;
    EXPECT_EQ(sum(store_counts(name)), n) << name;
  }
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

}  // namespace
