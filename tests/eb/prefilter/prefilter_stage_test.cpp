// VKNprefilter as a process, driven by this test in the master's place: the
// version guard, the answers to the run states up to EXIT, the hand-over of
// filtered blocks (to the cluster stage's ring, back to the free rings, and
// the copy to output stream 1), and the statistics spectra it counts into.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ebstatspectra.h"
#include "ebtest.h"
#include "vkndata.h"

using plosk::test::Background;
using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::run;
using plosk::test::TempDir;

namespace {

using Words = std::vector<uint64_t>;

TEST(PrefilterProgram, VersionGuard) { ebtest::expect_version_guard("VKNprefilter", "PreFilter"); }

constexpr int kPrefilterBuffers = 6;
constexpr int kOutputBuffers = 6;

class Stage : public ::testing::Test {
 protected:
  TempDir dir;
  ebtest::LaidOutStore store;
  std::unique_ptr<Background> stage;
  EBshared* b = nullptr;

  void SetUp() override {
    ebtest::master_setup({.raw = 8,
                          .rawsize = 1024,
                          .prefilter = kPrefilterBuffers,
                          .prefiltersize = 1024,
                          .output = kOutputBuffers,
                          .outputsize = 1024});
    b = eb::ebsh;
    std::memset(&b->stats, 0, sizeof b->stats);
    unlink("/run/plosk/.pid_VKNprefilter");
    std::snprintf(b->specdir, sizeof b->specdir, "%s", dir.path().c_str());
    std::snprintf(b->resource_name, sizeof b->resource_name, "eb");
    b->outputblocksize = 1024;
    b->rawdatabufferoffset = 0;
    b->transmit_state_cluster = 0;
    for (int l = 0; l < 4097; ++l) {
      b->clusterfromparam[l] = -1;
      b->param_type[l] = 0;
      b->fast_slow[l] = 0;
      b->bgo_filter_bgoparam[l] = -1;
      for (int k = 0; k < 16; ++k) b->bgo_filter_geparam[l][k] = -1;
      if (l < 4096) b->tsadjust[l] = 0;
    }
    // The statistics spectra, as the cluster stage defines them and the
    // master creates them.
    eb::shmhist_reset_spectable();
    for (const EbStatisticsSpectrum& s : eb_statistics_spectra)
      ASSERT_EQ(eb::shmhist_define_spectrum(s.name, 4, 0, s.channels, 0, 1, 0, 1), 0);
    eb::set_spectrum_store(&store);
  }
  void TearDown() override {
    stage.reset();
    eb::set_spectrum_store(nullptr);
  }

  void start() {
    b->prefilterState = EXITING;
    stage = std::make_unique<Background>(std::vector<std::string>{bin_path("VKNprefilter")}, dir.path());
    ASSERT_TRUE(eventually([&] { return eb::state_read(b->prefilterState) == UNINITIALISED; })) << stage->out();
    // The master lays the spectra out once its workers are attached.
    if (b->nspectra > 0) {
      ASSERT_EQ(eb::shmhist_setup(), 0);
    }
  }

  bool request(int state, int answer) {
    eb::state_write(b->prefilterState, state);
    return eventually([&] { return eb::state_read(b->prefilterState) == answer; });
  }

  size_t times(const std::string& text) {
    const std::string out = stage->out();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  // GO with `enable`, the blocks fed as raw-data buffers, the input's end,
  // and FLUSHING until the stage answers FLUSHED.
  void run_blocks(int enable, const std::vector<Words>& blocks) {
    b->prefilter_enable = enable;
    b->systemState = GOING;
    b->inputState = GOING;
    b->clusterState = GOING;
    b->outputState = GOING;
    ASSERT_TRUE(request(GOINGREADY, GOING)) << stage->out();
    for (const Words& w : blocks) {
      void* buf = eb::rawdata_free_buffer_get();
      ASSERT_NE(buf, nullptr);
      std::memcpy(buf, w.data(), w.size() * 8);
      eb::rawdata_ready_buffer_put(buf, static_cast<int>(w.size() * 8));
    }
    b->systemState = FLUSHING;
    b->inputState = FLUSHED;
    ASSERT_TRUE(request(FLUSHING, FLUSHED)) << stage->out();
  }

  // The blocks of output stream 1 (their heads checked), each given back.
  std::vector<Words> drain_output() {
    b->outputState = FLUSHED;
    std::vector<Words> got;
    int length = 0, stream = -1;
    while (void* o = eb::output_ready_buffer_get(&length, &stream)) {
      const auto* head = static_cast<const uint32_t*>(o);
      EXPECT_EQ(stream, FILTERED_QUEUE);
      EXPECT_EQ(head[0], 2u);
      EXPECT_EQ(head[1], 0u);
      Words w(static_cast<size_t>(length) / 8);
      std::memcpy(w.data(), static_cast<char*>(o) + 32, w.size() * 8);
      got.push_back(w);
      eb::output_free_buffer_put(o, stream);
    }
    return got;
  }

  void stop() {
    ASSERT_TRUE(request(STOPPING, STOPPED)) << stage->out();
    EXPECT_EQ(eb::sem_value(&b->prefilter1bufferfree_sem_key), kPrefilterBuffers);
    EXPECT_EQ(eb::sem_value(&b->prefilter2bufferfree_sem_key), kPrefilterBuffers);
    EXPECT_EQ(eb::sem_value(&b->prefilterbufferready_sem_key), 0);
  }

  // Ge channel `ge` guarded by the single shield `shield`.
  void guard(int ge, int shield) {
    b->clusterfromparam[ge] = b->clusterfromparam[shield] = 0;
    b->bgo_filter_bgoparam[ge] = shield * 16;
    b->bgo_filter_geparam[shield][0] = ge;
  }
};

const uint64_t kSync = vkn::make_info(4, 0, 1, 100);

std::vector<Words> all(const std::vector<Words>& blocks) {
  Words w;
  for (const Words& x : blocks) w.insert(w.end(), x.begin(), x.end());
  return {w};
}

Words joined(const std::vector<Words>& blocks) { return all(blocks)[0]; }

TEST_F(Stage, BgoVetoThroughTheRingsWithTheCopyToOutputStream1) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string out0 = stage->out();
  EXPECT_NE(out0.find("PreFilter: threads "), std::string::npos) << out0;
  EXPECT_EQ(eb::state_read(b->prefilterState), UNINITIALISED);
  // A STOP without a run answers at once.
  ASSERT_TRUE(request(STOPPING, STOPPED)) << stage->out();

  guard(11, 12);
  guard(13, 14);
  b->bgo_filter_width = 20;
  b->bgo_filter_mode = 0;  // mark
  b->bgo_filter_pileup_mode = 1;
  b->OutModeEnable[FILTERED_CHANNEL] = 1;
  // Mark mode: the shield hit 15 ticks before marks the Ge word; a Ge word
  // at the end of a buffer is marked by the shield hit at the start of the
  // next; a pileup word 500 ticks after its Ge word marks it.
  const std::vector<Words> in = {
      {kSync, vkn::make_adc(12, 50, 1000), vkn::make_adc(11, 700, 1015), vkn::make_adc(13, 800, 2000)},
      {vkn::make_adc(14, 60, 2010), vkn::make_adc(13, 900, 3000), vkn::make_info(1, 0, 13, 3500)},
  };
  ASSERT_NO_FATAL_FAILURE(run_blocks(1, in));
  EXPECT_NE(stage->out().find("PreFilter_postinitialise: ret 0\n"), std::string::npos) << stage->out();
  EXPECT_NE(stage->out().find("PreFilter: State FLUSHED ... State1=7 State2=7\n"), std::string::npos) << stage->out();
  const Words expected = {kSync, vkn::make_adc(11, 700 | 0x8000, 1015), vkn::make_adc(13, 800 | 0x8000, 2000),
                          vkn::make_adc(13, 900 | 0x4000, 3000)};
  EXPECT_EQ(joined(drain_output()), expected);
  // Handed on, then back to the prefilter1 free ring at once (no cluster
  // input): the stage's last, empty buffer too.
  EXPECT_EQ(b->stats.prefilter_inputblocks_attached, b->stats.prefilter_inputblocks_freed);
  EXPECT_GE(b->stats.prefilter_inputblocks_attached, 1u);
  EXPECT_EQ(b->stats.prefilter1_inputblocks_attached, 2u);
  EXPECT_EQ(b->stats.prefilter1_inputblocks_freed, 2u);
  EXPECT_EQ(b->stats.bgofilter_params_accepted, 3u);
  EXPECT_EQ(b->stats.bgofilter_params_rejected, 2u);
  EXPECT_EQ(b->stats.bgofilter_pileup_accepted, 1u);
  EXPECT_EQ(ebtest::spectrum("bgofilter.params.incoming")[12], 1);
  EXPECT_EQ(ebtest::spectrum("bgofilter.params.rejected")[14], 1);
  EXPECT_EQ(ebtest::spectrum("bgofilter.params.accepted")[13], 2);
  EXPECT_EQ(ebtest::spectrum(EB_SPECTRUM_BGO_PILEUP_ACCEPTED)[13], 1);
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(eb::sem_value(&b->rawdatabufferfree_sem_key), 8);

  // Remove mode: the vetoed Ge words are gone, a Ge word 21 ticks after the
  // shield hit stays.
  b->bgo_filter_mode = 1;
  std::memset(&b->stats, 0, sizeof b->stats);
  ASSERT_NO_FATAL_FAILURE(run_blocks(1, {{kSync, vkn::make_adc(12, 50, 1000), vkn::make_adc(11, 700, 1015),
                                          vkn::make_adc(14, 50, 5000), vkn::make_adc(13, 700, 5021)}}));
  EXPECT_EQ(joined(drain_output()), (Words{kSync, vkn::make_adc(13, 700, 5021)}));
  ASSERT_NO_FATAL_FAILURE(stop());

  eb::state_write(b->prefilterState, EXITING);
  ASSERT_TRUE(eventually([&] { return !stage->running(); }));
  EXPECT_EQ(stage->stop(), 0);
  EXPECT_NE(stage->out().find("PloskEB PreFilter: task exit\n"), std::string::npos) << stage->out();
  struct stat st {};
  EXPECT_EQ(stat("/run/plosk/.pid_VKNprefilter", &st), 0);
}

TEST_F(Stage, WindowFilterAndBothStagesHandBlocksToTheClusterStage) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int l : {5, 6}) b->clusterfromparam[l] = 0;
  b->fast_slow[5] = 2;
  b->fast_slow[6] = 1;
  b->fast_slow_delay = -100;
  b->transmit_state_cluster = 1;
  // D = -100: the fast word 150 ticks before the slow word goes, the one 50
  // before stays; a word of no cluster never passes.
  const std::vector<Words> in = {{kSync, vkn::make_adc(5, 1, 850), vkn::make_adc(30, 7, 900)},
                                 {vkn::make_adc(5, 2, 950), vkn::make_adc(6, 3, 1000)}};
  const Words expected = {kSync, vkn::make_adc(5, 2, 950), vkn::make_adc(6, 3, 1000)};
  for (int enable : {3, 2}) {
    SCOPED_TRACE(enable);
    std::memset(&b->stats, 0, sizeof b->stats);
    for (const char* name : {"fastfilter.params.undefined", "fastfilter.params.rejected"})
      std::memset(ebtest::spectrum(name), 0, 4096 * 4);
    ASSERT_NO_FATAL_FAILURE(run_blocks(enable, in));
    // The blocks wait in the cluster stage's ring; the drain ended when its
    // count stayed the same.
    std::vector<Words> got;
    int length = 0;
    const int queued = eb::sem_value(&b->prefilterbufferready_sem_key);
    EXPECT_GE(queued, 1) << stage->out();
    for (int k = 0; k < queued; ++k) {
      void* block = eb::prefilter_ready_buffer_get(&length);
      ASSERT_NE(block, nullptr);
      Words w(static_cast<size_t>(length) / 8);
      std::memcpy(w.data(), block, w.size() * 8);
      got.push_back(w);
      // The cluster stage gives them back to the ring they came from.
      eb::prefilter2_free_buffer_put(block);
    }
    EXPECT_EQ(joined(got), expected);
    EXPECT_EQ(b->stats.prefilter_inputblocks_attached, static_cast<Stat>(queued));
    EXPECT_EQ(b->stats.prefilter_inputblocks_freed, 0u);
    EXPECT_EQ(b->stats.fastfilter_params_undefined, 1u);
    EXPECT_EQ(b->stats.fastfilter_params_rejected, 2u);
    EXPECT_EQ(b->stats.prefilter2_inputblocks_attached, b->stats.prefilter2_inputblocks_freed);
    EXPECT_EQ(ebtest::spectrum("fastfilter.params.undefined")[30], 1);
    EXPECT_EQ(ebtest::spectrum("fastfilter.params.rejected")[5], 1);
    ASSERT_NO_FATAL_FAILURE(stop());
  }
}

TEST_F(Stage, NoFilteringOnlyAnswersTheStates) {
  ASSERT_NO_FATAL_FAILURE(start());
  b->prefilter_enable = 0;
  b->systemState = GOING;
  ASSERT_TRUE(request(GOINGREADY, GOING)) << stage->out();
  // The raw data are the cluster stage's: the prefilter takes none.
  void* buf = eb::rawdata_free_buffer_get();
  eb::rawdata_ready_buffer_put(buf, 8);
  eb::wait_msecs(100);
  EXPECT_EQ(eb::sem_value(&b->rawdatabufferready_sem_key), 1);
  b->systemState = FLUSHING;
  ASSERT_TRUE(request(FLUSHING, FLUSHED)) << stage->out();
  EXPECT_NE(stage->out().find("PreFilter: State FLUSHED ... State1=7 State2=7\n"), std::string::npos) << stage->out();
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(b->stats.prefilter1_inputblocks_attached + b->stats.prefilter2_inputblocks_attached, 0u);
}

// The spectra missing from the store's table: post-initialise fails, the
// stage still runs and counts into none of them.
TEST_F(Stage, MissingSpectraAreNotCountedInto) {
  eb::shmhist_reset_spectable();
  ASSERT_NO_FATAL_FAILURE(start());
  guard(11, 12);
  b->bgo_filter_mode = 1;
  b->bgo_filter_width = 20;
  b->inputState = POST_INITIALISEREADY;
  ASSERT_TRUE(eventually([&] { return times("PreFilter_postinitialise: ret -1\n") >= 1; })) << stage->out();
  ASSERT_NO_FATAL_FAILURE(run_blocks(1, {{kSync, vkn::make_adc(12, 50, 1000), vkn::make_adc(11, 700, 1015)}}));
  EXPECT_EQ(b->stats.bgofilter_params_rejected, 2u);
  ASSERT_NO_FATAL_FAILURE(stop());
}

// A raw-data buffer that fills more prefilter buffers than the ring holds,
// filtered at the end of the run: the blocks are handed on while the stages
// flush, so the run ends and every word reaches output stream 1.
TEST_F(Stage, ARawBufferLargerThanThePrefilterRingFlushesWhole) {
  ebtest::master_setup({.raw = 8,
                        .rawsize = 8192,
                        .prefilter = kPrefilterBuffers,
                        .prefiltersize = 1024,
                        .output = 16,
                        .outputsize = 1024});
  b = eb::ebsh;
  ASSERT_NO_FATAL_FAILURE(start());
  b->OutModeEnable[FILTERED_CHANNEL] = 1;
  b->clusterfromparam[30] = 0;
  b->fast_slow[30] = 1;
  Words big = {kSync};
  for (int i = 0; i < 900; ++i) big.push_back(vkn::make_adc(30, static_cast<uint16_t>(i), 1000 + i));
  for (int enable : {1, 3}) {
    SCOPED_TRACE(enable);
    std::memset(&b->stats, 0, sizeof b->stats);
    ASSERT_NO_FATAL_FAILURE(run_blocks(enable, {big}));
    EXPECT_EQ(joined(drain_output()), big);
    EXPECT_EQ(stage->out().find("buffer get failure"), std::string::npos) << stage->out();
    EXPECT_EQ(b->stats.prefilter_inputblocks_attached, b->stats.prefilter_inputblocks_freed);
    EXPECT_GT(b->stats.prefilter_inputblocks_attached, static_cast<Stat>(kPrefilterBuffers));
    ASSERT_NO_FATAL_FAILURE(stop());
  }
}

}  // namespace
