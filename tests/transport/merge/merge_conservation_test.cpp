// Conservation through the whole merge program: generated link streams of
// known content go in through the task segment, with link-buffer boundaries
// anywhere, a link that is mostly quiet, a link task that stalls and a
// receiver that stops reading for a while; every item the links carried
// must reach the receiver exactly once, in non-decreasing time, and every
// common sync pulse once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "merge_rig.h"

using namespace mergetest;

namespace {

struct Case {
  int links;
  int buffer_kib;
  uint64_t ticks;  // length of the run
  std::vector<std::string> receiver_args;
};

void run_case(const Case& c) {
  RigOptions o;
  o.links = c.links;
  o.buffer_kib = c.buffer_kib;
  o.receiver_args = c.receiver_args;
  o.receiver_args.push_back("--quiet");
  Rig rig(o);
  rig.start();
  rig.begin_run();

  // The links' streams: all on one sync grid from the start time; link 1
  // is nearly quiet (long gaps between events, sync pulses all the same).
  const uint64_t start = uint64_t{5} << 28;
  std::vector<mergefeed::Stream> streams(size_t(c.links));
  std::vector<mergefeed::StreamMaker> makers;
  for (int l = 0; l < c.links; ++l) {
    mergefeed::StreamOptions so;
    so.seed = 100 + uint64_t(l);
    so.start = start;
    so.mean_gap = l == 1 ? 400000 : 2000;
    so.trace = 0.02;
    so.pileup = 0.02;
    makers.emplace_back(so);
    makers.back().run_until(start + c.ticks, streams[size_t(l)]);
  }
  uint64_t end = 0;
  for (auto& m : makers) end = std::max(end, m.last_time());
  for (int l = 0; l < c.links; ++l) makers[size_t(l)].finish(end + 1, streams[size_t(l)]);

  // One link task per link, each cutting its stream into buffers of its own
  // size; link 0 stalls for a while in the middle.
  std::atomic<bool> failed{false};
  std::vector<std::thread> feeders;
  size_t total = 0;
  for (int l = 0; l < c.links; ++l) {
    total += streams[size_t(l)].items.size();
    feeders.emplace_back([&, l] {
      auto& items = streams[size_t(l)].items;
      size_t per = size_t(rig.segment().max_items() - (l % 7) * 5);
      size_t pos = 0, n = 0;
      while (pos < items.size()) {
        size_t k = std::min(per, items.size() - pos);
        if (!rig.task(size_t(l)).put_wait({items.data() + pos, k}, std::chrono::seconds(60))) {
          failed = true;
          return;
        }
        pos += k;
        if (l == 0 && ++n == 4) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
  }
  for (auto& t : feeders) t.join();
  ASSERT_FALSE(failed) << "a link task found no free buffer for a minute\n" << rig.out();
  ASSERT_TRUE(eventually([&] { return rig.drained(); }, std::chrono::seconds(60))) << rig.out();

  std::string bytes = rig.end_run();
  auto groups = tarquen_groups(blocks_of(bytes, o.block_size));
  std::vector<LinkItem> merged;
  for (auto& g : groups) merged.insert(merged.end(), g.begin(), g.end());
  size_t checked = expect_conserved(streams, merged);
  EXPECT_GT(checked, 1000u);

  // Counted the same way by the merge; every link buffer went back free.
  EXPECT_EQ(size_t(rig.stat(21)), total);
  EXPECT_EQ(size_t(rig.stat(30)), merged.size());
  EXPECT_EQ(rig.stat(20), 0);
  EXPECT_EQ(rig.stat(14), 0);
  auto* bt = rig.segment().buffers();
  for (int l = 0; l < c.links; ++l) {
    EXPECT_EQ(bt->free_count[l], plosk::mergeseg::kBuffersPerLink) << "link " << l;
    for (int b = 0; b < plosk::mergeseg::kBuffersPerLink; ++b)
      ASSERT_EQ(bt->flags[l * plosk::mergeseg::kBuffersPerLink + b], 0) << "link " << l << " buffer " << b;
  }
  EXPECT_EQ(rig.out().find("older than previous"), std::string::npos) << rig.out();
}

TEST(MergeConservation, TwoLinks) { run_case({2, 4, 0x300000, {}}); }

TEST(MergeConservation, EightLinksWithAReceiverThatStallsAndSmallBuffers) {
  run_case({8, 1, 0x200000, {"--stall-after", "4", "--stall-ms", "400"}});
}

TEST(MergeConservation, SixtyFourLinks) { run_case({64, 1, 0x100000, {}}); }

}  // namespace
