// The merge engine in-process: classification and time reconstruction, the
// tie rules, sync pulses, traces, groups, resynchronisation, intake rules,
// and its order against a plain stable sort of the same items.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "merge_engine.h"

using namespace plosk::merge;

namespace {

struct Sink : GroupSink {
  std::vector<std::vector<uint32_t>> groups;
  void hand_on(const uint32_t* w, int n) override { groups.emplace_back(w, w + n); }
  std::vector<Item> items() const {
    std::vector<Item> out;
    for (auto& g : groups)
      for (size_t i = 0; i + 1 < g.size(); i += 2) out.push_back({g[i], g[i + 1]});
    return out;
  }
};

Item sync_at(uint64_t t, int module = 0) {
  return {0x80400000u | (uint32_t(module) << 24) | uint32_t((t >> 28) & 0xFFFFF), uint32_t(t & 0xFFFFFFF)};
}
Item ext_at(uint64_t t) { return {0x80700000u | uint32_t((t >> 28) & 0xFFFFF), uint32_t(t & 0xFFFFFFF)}; }
Item adc(int channel, int value, uint64_t t) {
  return {0xC0000000u | (uint32_t(channel & 0xFFF) << 16) | uint32_t(value & 0xFFFF), uint32_t(t & 0xFFFFFFF)};
}
Item resume_at(uint64_t t) { return {0x80300000u | uint32_t((t >> 28) & 0xFFFFF), uint32_t(t & 0xFFFFFFF)}; }
Item trace_header(int channel, int samples, uint64_t t) {
  return {0x40000000u | (uint32_t(channel & 0xF) << 16) | uint32_t(samples * 4), uint32_t(t & 0xFFFFFFF)};
}
Item sample(int k) { return {uint32_t(0x01000100 + k), uint32_t(0x02000200 + k)}; }

bool same(const Item& a, const Item& b) { return a.w0 == b.w0 && a.w1 == b.w1; }

constexpr uint64_t kT0 = (uint64_t{5} << 28);  // a grid point

class EngineTest : public ::testing::Test {
 protected:
  void make(int links, int length = 4096) {
    blocks_.clear();
    std::vector<Item*> b;
    std::vector<int> asps;
    for (int i = 0; i < links; ++i) {
      blocks_.emplace_back(length);
      b.push_back(blocks_.back().data());
      asps.push_back(i);
    }
    e_.shared.stats = stats_;
    e_.shared.run_state = &run_state_;
    e_.sink = &sink_;
    ASSERT_EQ(e_.Merge_initialiseQueues(b.data(), asps.data(), links, length), 0);
  }
  bool add(int q, const std::vector<Item>& items) {
    return e_.handle_collate_buffer(items.data(), int(items.size() * 2), q, false, seq_[q]++) == 1;
  }
  void start(uint64_t from = kT0) {
    e_.StartTime = int64_t(from);
    e_.LastTime = e_.StartTime;
    e_.data_State = WANT_FIRST_SYNC;
  }
  int run() { return e_.data_State = e_.Merge_mergeStreams(e_.data_State); }
  std::vector<Item> flush() {
    if (e_.items_in_group()) e_.hand_on_group();
    return sink_.items();
  }

  Engine e_;
  Sink sink_;
  int stats_[64] = {};
  int run_state_ = 2;
  std::map<int, uint32_t> seq_;
  std::vector<std::vector<Item>> blocks_;
};

TEST_F(EngineTest, ClassifiesItemsAndTheirTimes) {
  make(1);
  struct Case {
    Item item;
    int code;
    int64_t time;  // -2: not checked
  };
  const uint64_t s = kT0 + 0x123456;
  std::vector<Case> cases = {
      {adc(5, 100, 0x100), kAdcData, -2},
      {ext_at(s), kExtendedTimestamp, int64_t(s)},
      {{0x80D00007, 5}, kTriggerSequence, -2},
      {{0x40000008, 5}, kTraceItem, -2},
      {{0x40100008, 5}, kRawTraceItem, -2},
      {{0x00001234, 0x00002345}, kTraceSample, -2},
      {{0x80100000, 7}, kPileup, -2},
      {{0x80600000, 7}, kHob64Discriminator, -2},
      {{0x80800000, 7}, kScanningTable, -2},
      {{0x80900000, 7}, kAdcOverRange, -2},
      {{0x80A00000, 7}, kAdcUnderRange, -2},
      {{0x80B00000, 7}, kAdcOverflow, -2},
      {{0x80C00000, 7}, kAdcUnderflow, -2},
      {sync_at(s, 9), kSyncPulse, int64_t(s)},
      {resume_at(s), kResume, int64_t(s)},
      {{0x80200000u | uint32_t(s >> 28), uint32_t(s & 0xFFFFFFF)}, kPause, int64_t(s)},
      {{0x80E00000, 77}, kBlockCounter, -2},
      {{0xBFF00003, 77}, kBlockCounter2, -2},
      {{0xC0000000, 0x10000000}, kUnknown, -2},  // time word not valid
      {{0x80500000, 1}, kUnknown, -2},
  };
  for (auto& c : cases) {
    MergeQueue& q = e_.queue(0);
    *q.front = c.item;
    e_.F_GET_Q_CODE_TIME(q);
    EXPECT_EQ(q.itemCode, c.code) << std::hex << c.item.w0 << " " << c.item.w1;
    if (c.time != -2) {
      EXPECT_EQ(q.itemTime, c.time) << std::hex << c.item.w0;
    }
  }
}

TEST_F(EngineTest, RelativeTimesTakeTheNextPeriodAtOrBelowTheSyncLow) {
  // A sync pulse just before a 2^28 boundary: an item whose 28-bit time is
  // not above the pulse's low part belongs to the next period.
  make(1);
  const uint64_t s = (uint64_t{6} << 28) - 0x40000;  // a grid point
  ASSERT_TRUE(add(0, {sync_at(s), adc(1, 1, s + 5), adc(1, 2, (uint64_t{6} << 28) + 3)}));
  start(s);
  run();
  EXPECT_EQ(e_.LastTime, int64_t((uint64_t{6} << 28) + 3));
  // Equal to the low part: the next period too.
  ASSERT_TRUE(add(0, {adc(1, 3, s)}));
  run();
  EXPECT_EQ(e_.LastTime, int64_t(s + (uint64_t{1} << 28)));
  EXPECT_EQ(flush().size(), 4u);
  EXPECT_EQ(stats_[20], 0);
}

TEST_F(EngineTest, EqualTimesTieRulesAndLinkOrder) {
  make(3);
  const uint64_t t = kT0 + 1000;
  // Link 0: ADC at t; link 1: extended timestamp at t; link 2: resume at t
  // then ADC at t.  Expected: ext, ADC(0), ADC(2)?  The resume goes last of
  // the three heads, so link 2's resume waits behind ADC of link 0.
  ASSERT_TRUE(add(0, {sync_at(kT0), adc(1, 1, t), adc(1, 9, t + 50), sync_at(kT0 + 0x40000)}));
  ASSERT_TRUE(add(1, {sync_at(kT0), ext_at(t), adc(2, 9, t + 60), sync_at(kT0 + 0x40000)}));
  ASSERT_TRUE(add(2, {sync_at(kT0), resume_at(t), adc(3, 1, t), adc(3, 9, t + 70), sync_at(kT0 + 0x40000)}));
  start();
  run();
  auto out = flush();
  ASSERT_EQ(out.size(), 9u);
  EXPECT_TRUE(same(out[0], sync_at(kT0)));
  EXPECT_TRUE(same(out[1], ext_at(t)));
  EXPECT_TRUE(same(out[2], adc(1, 1, t)));
  EXPECT_TRUE(same(out[3], resume_at(t)));
  EXPECT_TRUE(same(out[4], adc(3, 1, t)));
  EXPECT_TRUE(same(out[5], adc(1, 9, t + 50)));
  EXPECT_TRUE(same(out[6], adc(2, 9, t + 60)));
  EXPECT_TRUE(same(out[7], adc(3, 9, t + 70)));
  EXPECT_TRUE(same(out[8], sync_at(kT0 + 0x40000)));
}

TEST_F(EngineTest, CommonSyncPulseIsOutputOnceAndDataAtItsTimeComesFirst) {
  make(3);
  const uint64_t s1 = kT0 + 0x40000;
  for (int q = 0; q < 3; ++q)
    ASSERT_TRUE(add(q, {sync_at(kT0, q), adc(q, 1, kT0 + 10 + q), adc(q, 2, s1), sync_at(s1, q),
                        adc(q, 3, s1 + 5), sync_at(s1 + 0x40000, q)}));
  start();
  run();
  auto out = flush();
  int syncs = 0;
  for (auto& it : out) syncs += (it.w0 & 0xC0F00000) == 0x80400000;
  EXPECT_EQ(syncs, 3);
  EXPECT_EQ(out.size(), 12u);
  // The ADC items at exactly s1 come before the pulse at s1.
  EXPECT_TRUE(same(out[4], adc(0, 2, s1)));
  EXPECT_TRUE(same(out[6], adc(2, 2, s1)));
  EXPECT_EQ(out[7].w0 & 0xC0F00000, 0x80400000u);
  EXPECT_EQ(stats_[27], 3);
  EXPECT_EQ(stats_[33], 0);
}

TEST_F(EngineTest, StartSearchAlignsOnTheLatestCommonSync) {
  make(2);
  // Link 0 starts one sync earlier; the merge starts at the common one and
  // drops what lies before it.
  ASSERT_TRUE(add(0, {adc(1, 1, kT0 - 5), sync_at(kT0), adc(1, 2, kT0 + 7), sync_at(kT0 + 0x40000),
                      adc(1, 3, kT0 + 0x40000 + 1), sync_at(kT0 + 0x80000)}));
  ASSERT_TRUE(add(1, {sync_at(kT0 + 0x40000), adc(2, 1, kT0 + 0x40000 + 2), sync_at(kT0 + 0x80000)}));
  start(kT0 - 0x40000);
  run();
  auto out = flush();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(same(out[0], sync_at(kT0 + 0x40000)));
  EXPECT_TRUE(same(out[1], adc(1, 3, kT0 + 0x40000 + 1)));
  EXPECT_TRUE(same(out[2], adc(2, 1, kT0 + 0x40000 + 2)));
}

TEST_F(EngineTest, TimeOrderWindow) {
  for (int window : {0, 10}) {
    SCOPED_TRACE(window);
    e_.~Engine();
    new (&e_) Engine();
    sink_.groups.clear();
    std::fill(std::begin(stats_), std::end(stats_), 0);
    make(2);
    e_.settings.TimeOrderWindow = window;
    // Link 1's second item is 10 ticks older than link 0's last.
    ASSERT_TRUE(add(0, {sync_at(kT0), adc(1, 1, kT0 + 100), sync_at(kT0 + 0x40000)}));
    ASSERT_TRUE(add(1, {sync_at(kT0), adc(2, 1, kT0 + 120), adc(2, 2, kT0 + 110), sync_at(kT0 + 0x40000),
                        adc(2, 3, kT0 + 0x40000 + 1), sync_at(kT0 + 0x80000)}));
    ASSERT_TRUE(add(0, {adc(1, 5, kT0 + 0x40000 + 3), sync_at(kT0 + 0x80000)}));
    start();
    run();
    auto out = flush();
    bool merged_late = false;
    for (auto& it : out) merged_late |= same(it, adc(2, 2, kT0 + 110));
    EXPECT_EQ(merged_late, window == 10);
    EXPECT_EQ(stats_[20], window == 10 ? 0 : 1);
    // Either way the merge goes on from the next common sync pulse.
    EXPECT_TRUE(same(out.back(), sync_at(kT0 + 0x80000)));
  }
}

TEST_F(EngineTest, TraceSamplesFollowTheirHeader) {
  make(2);
  e_.settings.OutputTrace = 1;
  ASSERT_TRUE(add(0, {sync_at(kT0), adc(1, 1, kT0 + 100), trace_header(1, 2, kT0 + 100), sample(1), sample(2),
                      adc(1, 2, kT0 + 300), sync_at(kT0 + 0x40000)}));
  ASSERT_TRUE(add(1, {sync_at(kT0), adc(2, 1, kT0 + 150), sync_at(kT0 + 0x40000)}));
  start();
  run();
  auto out = flush();
  ASSERT_EQ(out.size(), 8u);
  EXPECT_TRUE(same(out[1], adc(1, 1, kT0 + 100)));
  EXPECT_TRUE(same(out[2], trace_header(1, 2, kT0 + 100)));
  EXPECT_TRUE(same(out[3], sample(1)));
  EXPECT_TRUE(same(out[4], sample(2)));
  EXPECT_TRUE(same(out[5], adc(2, 1, kT0 + 150)));
  EXPECT_EQ(stats_[41], 1);
}

TEST_F(EngineTest, TraceSplitAcrossBuffersWaitsForItsSamples) {
  make(2);
  e_.settings.OutputTrace = 1;
  ASSERT_TRUE(add(0, {sync_at(kT0), adc(1, 1, kT0 + 100), trace_header(1, 3, kT0 + 100), sample(1)}));
  ASSERT_TRUE(add(1, {sync_at(kT0), adc(2, 1, kT0 + 150), sync_at(kT0 + 0x40000)}));
  start();
  EXPECT_EQ(run(), READY_FOR_DATA);
  ASSERT_TRUE(add(0, {sample(2), sample(3), adc(1, 2, kT0 + 200), sync_at(kT0 + 0x40000)}));
  run();
  auto out = flush();
  ASSERT_EQ(out.size(), 9u);
  EXPECT_TRUE(same(out[5], sample(3)));
  EXPECT_TRUE(same(out[6], adc(2, 1, kT0 + 150)));
}

TEST_F(EngineTest, TracesNotOutputAreSkippedWhole) {
  make(1);
  ASSERT_TRUE(add(0, {sync_at(kT0), adc(1, 1, kT0 + 100), trace_header(1, 2, kT0 + 100), sample(1), sample(2),
                      adc(1, 2, kT0 + 300), sync_at(kT0 + 0x40000)}));
  start();
  run();
  EXPECT_EQ(flush().size(), 4u);
}

TEST_F(EngineTest, GroupsOf255AndATraceThatDoesNotFitGoesFirst) {
  make(1, 8192);
  e_.settings.OutputTrace = 1;
  std::vector<Item> items = {sync_at(kT0)};
  for (int i = 0; i < 300; ++i) items.push_back(adc(1, i, kT0 + 10 + i));
  items.push_back(trace_header(1, 8, kT0 + 400));
  for (int k = 0; k < 8; ++k) items.push_back(sample(k));
  items.push_back(sync_at(kT0 + 0x40000));
  ASSERT_TRUE(add(0, items));
  start();
  run();
  ASSERT_GE(sink_.groups.size(), 1u);
  EXPECT_EQ(sink_.groups[0].size(), 510u);  // the 255th item hands the group on
  // 301 items were in: 255 + 46; the trace (9 items) fits after 46 items.
  flush();
  ASSERT_EQ(sink_.groups.size(), 2u);
  EXPECT_EQ(sink_.groups[1].size(), 2u * (46 + 9 + 1));

  // A trace that would not fit into the open group sends the group first.
  sink_.groups.clear();
  e_.empty_queues();
  items = {sync_at(kT0 + 0x40000)};
  for (int i = 0; i < 250; ++i) items.push_back(adc(1, i, kT0 + 0x40000 + 10 + i));
  items.push_back(trace_header(1, 8, kT0 + 0x40000 + 400));
  for (int k = 0; k < 8; ++k) items.push_back(sample(k));
  items.push_back(sync_at(kT0 + 0x80000));
  ASSERT_TRUE(add(0, items));
  e_.data_State = WANT_FIRST_SYNC;
  e_.StartTime = int64_t(kT0 + 0x40000);
  run();
  flush();
  ASSERT_EQ(sink_.groups.size(), 2u);
  EXPECT_EQ(sink_.groups[0].size(), 2u * 251);
  EXPECT_EQ(sink_.groups[1][0], trace_header(1, 8, 0).w0);
}

TEST_F(EngineTest, RepeatedExtendedTimestampIsNotOutputAgain) {
  make(1);
  e_.settings.DontUseSyncs = 1;
  const uint64_t t = kT0 + 500;
  ASSERT_TRUE(add(0, {ext_at(t), adc(1, 1, t + 1), ext_at(t + 2), adc(1, 2, t + 3), ext_at(t + 0x10000000)}));
  start(kT0);
  run();
  auto out = flush();
  // The second extended timestamp carries the same high 20 bits: taken, not
  // output.  The last one changes them and is output.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(same(out[0], ext_at(t)));
  EXPECT_TRUE(same(out[1], adc(1, 1, t + 1)));
  EXPECT_TRUE(same(out[2], adc(1, 2, t + 3)));
  EXPECT_EQ(stats_[40], 3);
}

TEST_F(EngineTest, UnknownItemRestartsTheSearch) {
  make(1);
  ASSERT_TRUE(add(0, {sync_at(kT0), adc(1, 1, kT0 + 1), {0x80500000, 1}, adc(1, 2, kT0 + 2),
                      sync_at(kT0 + 0x40000), adc(1, 3, kT0 + 0x40000 + 1), sync_at(kT0 + 0x80000)}));
  start();
  run();
  auto out = flush();
  // After the unknown item the search from the start time finds the next
  // sync pulse; adc 2 lies before it and is dropped.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(same(out[1], adc(1, 1, kT0 + 1)));
  EXPECT_TRUE(same(out[2], sync_at(kT0 + 0x40000)));
}

TEST_F(EngineTest, IntakeRules) {
  make(2, 8);
  // Not going: accepted and dropped.
  run_state_ = 1;
  EXPECT_TRUE(add(0, {adc(1, 1, 1)}));
  EXPECT_TRUE(e_.queue(0).empty);
  EXPECT_EQ(stats_[21], 0);
  run_state_ = 2;
  // Room for 8 items: 5 go in, 4 more do not fit and stay refused.
  EXPECT_TRUE(add(0, std::vector<Item>(5, adc(1, 1, 1))));
  EXPECT_FALSE(add(0, std::vector<Item>(4, adc(1, 1, 1))));
  EXPECT_TRUE(add(0, std::vector<Item>(3, adc(1, 1, 1))));
  EXPECT_TRUE(e_.queue(0).full);
  EXPECT_EQ(stats_[36], 1);
  EXPECT_EQ(stats_[21], 8);
  // A buffer larger than the whole queue is dropped, not kept waiting.
  EXPECT_TRUE(add(1, std::vector<Item>(9, adc(1, 1, 1))));
  EXPECT_TRUE(e_.queue(1).empty);
  // Byte-swapped items come out in the merge's order.
  Item swapped{__builtin_bswap32(0xC0050064u), __builtin_bswap32(0x123u)};
  ASSERT_EQ(e_.handle_collate_buffer(&swapped, 2, 1, true, 0), 1);
  EXPECT_EQ(e_.queue(1).front->w0, 0xC0050064u);
  EXPECT_EQ(e_.queue(1).front->w1, 0x123u);
}

TEST_F(EngineTest, WordExchangeOnOutput) {
  make(1);
  e_.settings.PloskWordOrder = 1;
  ASSERT_TRUE(add(0, {sync_at(kT0), adc(1, 1, kT0 + 1), sync_at(kT0 + 0x40000)}));
  start();
  run();
  flush();
  ASSERT_EQ(sink_.groups.size(), 1u);
  EXPECT_EQ(sink_.groups[0][2], adc(1, 1, kT0 + 1).w1);
  EXPECT_EQ(sink_.groups[0][3], adc(1, 1, kT0 + 1).w0);
}

// Random streams with many equal times across links: the merge's output is
// a stable sort of the same items by (time, tie rank) in link order, with
// each common sync pulse once.
TEST_F(EngineTest, OrderEqualsAStableSortOfTheItems) {
  for (int links : {2, 5, 8, 33, 64}) {
    SCOPED_TRACE(links);
    e_.~Engine();
    new (&e_) Engine();
    sink_.groups.clear();
    seq_.clear();
    make(links, 1 << 14);
    std::mt19937_64 rng(links);
    struct Tagged {
      uint64_t time;
      int rank;
      int link;
      int pos;
      Item item;
    };
    std::vector<Tagged> all;
    const int periods = 6;
    for (int q = 0; q < links; ++q) {
      std::vector<Item> items;
      int pos = 0;
      for (int p = 0; p < periods; ++p) {
        uint64_t s = kT0 + uint64_t(p) * 0x40000;
        items.push_back(sync_at(s, q % 64));
        if (q == 0) all.push_back({s, 2, 0, pos, items.back()});
        ++pos;
        std::vector<uint64_t> ts;
        int n = int(rng() % 40);
        for (int i = 0; i < n; ++i) ts.push_back(s + 1 + rng() % 8 * 0x7000);  // few distinct times: ties
        std::sort(ts.begin(), ts.end());
        for (uint64_t t : ts) {
          items.push_back(adc(q, int(rng() % 65536), t));
          all.push_back({t, 1, q, pos++, items.back()});
        }
      }
      uint64_t end = kT0 + uint64_t(periods) * 0x40000;
      items.push_back(sync_at(end, q % 64));
      if (q == 0) all.push_back({end, 2, 0, pos, items.back()});
      ASSERT_TRUE(add(q, items));
    }
    std::stable_sort(all.begin(), all.end(), [](const Tagged& a, const Tagged& b) {
      if (a.time != b.time) return a.time < b.time;
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.link < b.link;
    });
    start();
    run();
    auto out = flush();
    ASSERT_EQ(out.size(), all.size());
    for (size_t i = 0; i < out.size(); ++i) {
      if (all[i].rank == 2) {
        EXPECT_EQ(out[i].w0 & 0xC0F00000, 0x80400000u) << i;
        EXPECT_EQ(out[i].w1, all[i].item.w1) << i;
      } else {
        EXPECT_TRUE(same(out[i], all[i].item)) << i;
      }
    }
  }
}

}  // namespace
