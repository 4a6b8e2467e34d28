// Conservation of the digitiser disc plug-ins through the real sort:
// ZQsortSchedule with its handler processes, ZQsortInputCaenDigitiserDisc
// or ZQsortInputAfroditeDisc, and a user sort that records every event
// block it is given.  Data written as block files come out as the events
// the format's description gives, each once and in order: for CAEN also
// the events still pending when a file ends just after a full buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "blockfile.h"
#include "digitiser/digitiser_gen.h"
#include "tarquen/recorded_events.h"
#include "testsupport.h"
#include "zqcommon.h"
#include "zqsort_fixture.h"

using plosk::test::bin_path;

namespace {

using digitiser_test::CaenHit;
using tarquen_test::EventWords;
using tarquen_test::first_difference;

class DigitiserSort : public zqtest::SortTest {
 protected:
  DigitiserSort() { handlers = bin_path(""); }
  ~DigitiserSort() override {
    if (sort_cntl != nullptr) disconnect_control_table();
  }
  std::string sort_log() { return plosk::test::read_file(base.file("sortlog")); }
  // A sort of the CAEN disc file `file` going, its user code held at its
  // first block, with the control table connected.
  void go_held_caen_sort(const std::string& file) {
    plosk::test::write_file(base.file("recordsort.hold"), "1");
    ASSERT_NO_FATAL_FAILURE(ready_recorded_sort("ZQsortInputCaenDigitiserDisc", "DISC " + file + " 0 0\n"));
    key_template = zqtest::kPort;
    ASSERT_EQ(connect_control_table(), 0);
    ASSERT_EQ(zqtest::zq("s go"), "OK");
  }

  // A block file of 16384-byte blocks.
  std::string write_blocks(const std::string& name, const std::vector<digitiser_test::Words>& blocks) {
    const std::string path = base.file(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    blockfile::Writer out(fd, 16384, blockfile::kSameOrder, 2);
    int32_t n = 0;
    for (const digitiser_test::Words& w : blocks) {
      const std::vector<uint64_t> b = w.block();
      EXPECT_TRUE(out.write_block({reinterpret_cast<const unsigned char*>(b.data()), b.size() * 8}, ++n))
          << out.error();
    }
    ::close(fd);
    return path;
  }
  // The same, one block for each list of input events of CAEN hits.
  std::string write_file(const std::string& name, const std::vector<std::vector<std::vector<CaenHit>>>& blocks) {
    std::vector<digitiser_test::Words> words;
    for (const auto& events : blocks) {
      words.emplace_back();
      for (const auto& hits : events) words.back().event(hits);
    }
    return write_blocks(name, words);
  }
};

// The output event of one coincidence, by the description: 0xFFFF, the
// length in 16-bit words, then per channel in ascending order the short
// group channel + 1 (energy, 0, time stamp high and low, 0) and, for a
// trace, the long group channel + 256 padded to a 32-bit boundary.
EventWords expected_event(std::vector<CaenHit> hits) {
  std::sort(hits.begin(), hits.end(), [](const CaenHit& a, const CaenHit& b) { return a.channel < b.channel; });
  EventWords w = {0xFFFF, 0};
  for (const CaenHit& h : hits) {
    w.insert(w.end(), {static_cast<uint16_t>(0x4500 + h.channel + 1), h.energy, 0, static_cast<uint16_t>(h.ts >> 16),
                       static_cast<uint16_t>(h.ts & 0xFFFF), 0});
    if (!h.trace.empty()) {
      w.push_back(static_cast<uint16_t>(0x8000 + h.trace.size()));
      w.push_back(static_cast<uint16_t>(256 + h.channel));
      w.insert(w.end(), h.trace.begin(), h.trace.end());
      if (h.trace.size() % 2 != 0) w.push_back(0);
    }
  }
  w[1] = static_cast<uint16_t>(w.size());
  return w;
}

TEST_F(DigitiserSort, CaenEveryHitComesOutOnceAlsoAfterAFullBufferAtTheEndOfEachFile) {
  std::vector<EventWords> want;
  uint32_t ts = 5000;
  // File 1: one block of 1000 one-hit events, more than one event buffer
  // holds; the events after the first full buffer are pending as the
  // file ends.
  std::vector<std::vector<CaenHit>> one_hit;
  for (int k = 0; k < 1000; ++k) {
    one_hit.push_back({{k % 26, ts, static_cast<uint16_t>(k + 1)}});
    want.push_back(expected_event(one_hit.back()));
    ts += 1000;
  }
  const std::string first = write_file("caen1", {one_hit});
  // File 2: blocks of coincidences of 1 to 4 channels, some with traces
  // (odd and even lengths), whose last buffer is full as the file ends.
  std::mt19937 rng(73);
  std::vector<std::vector<std::vector<CaenHit>>> blocks(1);
  std::size_t words = 0;
  for (int k = 0; k < 2600; ++k) {
    std::vector<CaenHit> hits;
    std::vector<int> used;
    const int n = 1 + static_cast<int>(rng() % 4);
    while (static_cast<int>(hits.size()) < n) {
      const int c = static_cast<int>(rng() % 26);
      if (std::find(used.begin(), used.end(), c) != used.end()) continue;
      used.push_back(c);
      CaenHit h{c, ts + static_cast<uint32_t>(rng() % 90), static_cast<uint16_t>(rng())};
      if (rng() % 5 == 0)
        for (unsigned t = 1 + rng() % 9; t > 0; --t) h.trace.push_back(static_cast<uint16_t>(rng()));
      hits.push_back(h);
    }
    std::size_t size = 2;
    for (const CaenHit& h : hits) size += 6 + h.trace.size();
    if (words + size + 2 > (16384 - 24) / 2 - 4) {
      blocks.emplace_back();
      words = 0;
    }
    blocks.back().push_back(hits);
    words += size;
    want.push_back(expected_event(hits));
    ts += 1000;
  }
  ASSERT_GE(blocks.size(), 3u);
  const std::string second = write_file("caen2", blocks);

  const auto sorts = recorded_sorts("ZQsortInputCaenDigitiserDisc",
                                    {"DISC " + first + " 0 0\nDISC " + second + " 0 0\n"});
  ASSERT_EQ(sorts.size(), 1u);
  const std::vector<EventWords> got = tarquen_test::recorded_events(sorts[0], true);
  EXPECT_TRUE(got == want) << first_difference(got, want);
}

// Rewinds of the input (the gain matching's restart) while the CAEN
// translator holds its blocks between calls: each time the user code is
// held with the first block of a pass until the translator has filled
// every other event buffer and waits with hits pending, then asks for the
// rewind.  The blocks the translator held go back to the free input ring,
// so that none is lost (lost often enough, the input would stall): at the
// end of the sort all 16 input buffers are free, and the last pass gives
// every event once.
TEST_F(DigitiserSort, CaenBlocksHeldAtARewindGoBackToTheFreeRing) {
  std::vector<EventWords> want;
  std::vector<std::vector<std::vector<CaenHit>>> blocks;
  uint32_t ts = 5000;
  // 30 blocks of 1000 one-hit events, more than one event buffer each.
  for (int b = 0; b < 30; ++b) {
    blocks.emplace_back();
    for (int k = 0; k < 1000; ++k) {
      blocks.back().push_back({{k % 26, ts, static_cast<uint16_t>(k + b)}});
      want.push_back(expected_event(blocks.back().back()));
      ts += 1000;
    }
  }
  const std::string file = write_file("caenr", blocks);
  ASSERT_NO_FATAL_FAILURE(go_held_caen_sort(file));
  const int k = sort_cntl->zqsort_iosemkey;
  constexpr int kRewinds = 3;
  for (int pass = 1; pass <= kRewinds + 1; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(plosk::test::eventually([&] {
      return plosk::test::read_file(base.file("recordsort.holding")) == std::to_string(pass) + "\n";
    })) << sort_log() << out();
    if (pass > kRewinds) break;
    // The translator has no event buffer: it waits between calls.
    ASSERT_TRUE(plosk::test::eventually([&] { return sema_val(k, BUFSEM_EVENT_FILLED) == SORT_EVENT_BUFFERS - 1; }))
        << sema_val(k, BUFSEM_EVENT_FILLED) << "\n" << out();
    plosk::test::write_file(base.file("recordsort.rewindnow"), "");
    // The first block of the next pass is held in turn.
    plosk::test::write_file(base.file("recordsort.hold.new"), std::to_string(pass + 1));
    std::filesystem::rename(base.file("recordsort.hold.new"), base.file("recordsort.hold"));
  }
  std::filesystem::remove(base.file("recordsort.hold"));
  ASSERT_TRUE(plosk::test::eventually([&] { return zqtest::exists(base.file("recordsort.out")); },
                                      std::chrono::seconds(60)))
      << sort_log() << out();
  int restarts = 0;
  for (size_t at = out().find("Event: Restarting files"); at != std::string::npos;
       at = out().find("Event: Restarting files", at + 1))
    ++restarts;
  EXPECT_EQ(restarts, kRewinds) << out();
  EXPECT_TRUE(plosk::test::eventually([&] { return sema_val(k, BUFSEM_INPUT_FREE) == SORT_INPUT_BUFFERS; }))
      << sema_val(k, BUFSEM_INPUT_FREE) << " input buffers free";
  const std::vector<EventWords> got =
      tarquen_test::recorded_events(zqtest::recorded_blocks(plosk::test::read_file(base.file("recordsort.out"))), true);
  EXPECT_TRUE(got == want) << first_difference(got, want);
  disconnect_control_table();
  EXPECT_EQ(exit_sort(), 0);
}

// A flush that ends the CAEN translator's work while it holds a block: with
// output style 3 a file's end is no end of the input, so the last file's
// pending hits are still waiting for more when the sort's end flushes it;
// they fill more than the flush's buffer and the translator keeps its last
// block.  The next file of the same processes (a record given after the
// sort finished, and a go) takes that block back before the translator's
// initialisation forgets it: once that file, too small to leave hits
// behind, has been sorted, all 16 input buffers are free.
TEST_F(DigitiserSort, CaenBlocksHeldAtAFlushGoBackBeforeTheNextFile) {
  uint32_t ts = 5000;
  auto one_hit_events = [&](int n) {
    std::vector<std::vector<CaenHit>> events;
    for (int k = 0; k < n; ++k) {
      events.push_back({{k % 26, ts, static_cast<uint16_t>(k + 1)}});
      ts += 1000;
    }
    return events;
  };
  const std::string first = write_file("caenf1", {one_hit_events(1000), one_hit_events(1000)});
  const std::string second = write_file("caenf2", {one_hit_events(100)});
  ASSERT_NO_FATAL_FAILURE(ready_recorded_sort("ZQsortInputCaenDigitiserDisc", "DISC " + first + " 0 0\n"));
  key_template = zqtest::kPort;
  ASSERT_EQ(connect_control_table(), 0);
  const int k = sort_cntl->zqsort_iosemkey;
  auto finishes = [&] {
    const std::string log = sort_log();
    int n = 0;
    for (size_t at = log.find("Sort finished"); at != std::string::npos; at = log.find("Sort finished", at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(zqtest::zq("o style 1 3"), "OK");
  ASSERT_EQ(zqtest::zq("s go"), "OK");
  ASSERT_TRUE(plosk::test::eventually([&] { return finishes() == 1; })) << sort_log() << out();
  ASSERT_EQ(zqtest::zq("i runinfo 2 DISC " + second + " 0 0"), "OK");
  ASSERT_EQ(zqtest::zq("s go"), "OK") << sort_log();
  ASSERT_TRUE(plosk::test::eventually([&] { return finishes() == 2; })) << sort_log() << out();
  EXPECT_NE(sort_log().find("hits still pending from the last run"), std::string::npos) << sort_log();
  // The translator gives its last block back as the flush ends its call.
  EXPECT_TRUE(plosk::test::eventually([&] { return sema_val(k, BUFSEM_INPUT_FREE) == SORT_INPUT_BUFFERS; }))
      << sema_val(k, BUFSEM_INPUT_FREE) << " input buffers free\n" << out();
  disconnect_control_table();
  EXPECT_EQ(exit_sort(), 0);
}

// A plug-in loaded while the CAEN translator holds its blocks (the sort
// stopped with the user code held, the translator waiting between calls):
// the threads that leave hold no input buffer afterwards, every one is in
// the free or the ready ring.
TEST_F(DigitiserSort, CaenBlocksHeldAtALoadGoBackToTheFreeRing) {
  std::vector<std::vector<std::vector<CaenHit>>> blocks;
  uint32_t ts = 5000;
  for (int b = 0; b < 30; ++b) {
    blocks.emplace_back();
    for (int k = 0; k < 1000; ++k, ts += 1000) blocks.back().push_back({{k % 26, ts, static_cast<uint16_t>(k)}});
  }
  const std::string file = write_file("caenl", blocks);
  ASSERT_NO_FATAL_FAILURE(go_held_caen_sort(file));
  const int k = sort_cntl->zqsort_iosemkey;
  ASSERT_TRUE(plosk::test::eventually([&] { return zqtest::exists(base.file("recordsort.holding")); })) << out();
  ASSERT_TRUE(plosk::test::eventually([&] { return sema_val(k, BUFSEM_EVENT_FILLED) == SORT_EVENT_BUFFERS - 1; }))
      << out();
  ASSERT_EQ(zqtest::zq("s stop"), "OK");
  ASSERT_EQ(zqtest::zq("i load " + plosk::test::lib_path("ZQsortInputAfroditeDisc")), "OK") << out();
  EXPECT_EQ(sema_val(k, BUFSEM_INPUT_FREE) + sema_val(k, BUFSEM_INPUT_FILLED), SORT_INPUT_BUFFERS) << out();
  std::filesystem::remove(base.file("recordsort.hold"));
  disconnect_control_table();
  EXPECT_EQ(exit_sort(), 0);
}

// An AFRODITE event by the description: each run of items of one group
// becomes a short group of at least 15 words with the values at their
// positions, then each TDC channel (group 24: p, group 25: p + 64) a short
// group 60 + channel of its hits, in the order of the first hits.
struct AfroditeGroup {
  unsigned group;
  std::vector<std::pair<unsigned, uint16_t>> items;  // ascending positions
};
EventWords afrodite_event(const std::vector<AfroditeGroup>& groups,
                          const std::vector<std::pair<unsigned, uint16_t>>& tdc) {
  EventWords w = {0xFFFF, 0};
  for (const AfroditeGroup& g : groups) {
    std::vector<uint16_t> data(15, 0);
    for (const auto& [p, v] : g.items) {
      if (p >= data.size()) data.resize(p + 1, 0);
      data[p] = v;
    }
    w.push_back(static_cast<uint16_t>(0x4000 + (data.size() << 8) + g.group));
    w.insert(w.end(), data.begin(), data.end());
    if (data.size() % 2 == 0) w.push_back(0);
  }
  std::vector<unsigned> order;
  std::vector<std::vector<uint16_t>> hits(128);
  for (const auto& [channel, v] : tdc) {
    if (hits[channel].empty()) order.push_back(channel);
    hits[channel].push_back(v);
  }
  for (unsigned c : order) {
    w.push_back(static_cast<uint16_t>(0x4000 + (hits[c].size() << 8) + c + 60));
    w.insert(w.end(), hits[c].begin(), hits[c].end());
    if (hits[c].size() % 2 == 0) w.push_back(0);
  }
  w[1] = static_cast<uint16_t>(2 * w.size());
  return w;
}

TEST_F(DigitiserSort, AfroditeEventsComeOutOnceWithTheirValues) {
  std::mt19937 rng(118);
  std::vector<digitiser_test::Words> blocks(1);
  std::vector<EventWords> want;
  std::size_t words = 0;
  for (int k = 0; k < 4000; ++k) {
    std::vector<AfroditeGroup> groups;
    std::vector<std::pair<uint16_t, uint16_t>> items;
    const unsigned first = 1 + rng() % 20;
    for (unsigned g = first; g < first + 1 + rng() % 3; ++g) {
      AfroditeGroup group{g, {}};
      for (unsigned p = rng() % 4; p < 40; p += 1 + rng() % 12) {
        group.items.emplace_back(p, static_cast<uint16_t>(1 + rng() % 0xFFFE));
        items.emplace_back(digitiser_test::address(group.group, p), group.items.back().second);
      }
      groups.push_back(group);
    }
    // TDC hits: a run of group 24, then one of group 25 (a group met again
    // in a later run loses that run's first item).
    std::vector<std::pair<unsigned, uint16_t>> tdc;
    for (unsigned g = 24; g <= 25; ++g)
      for (unsigned n = rng() % 3; n > 0; --n) {
        const unsigned p = rng() % 8;
        tdc.emplace_back(p + (g == 25 ? 64 : 0), static_cast<uint16_t>(rng()));
        items.emplace_back(digitiser_test::address(g, p), tdc.back().second);
      }
    const std::size_t size = 2 + 2 * items.size();
    if (words + size + 2 > (16384 - 24) / 2 - 4) {
      blocks.emplace_back();
      words = 0;
    }
    blocks.back().items(items);
    words += size;
    want.push_back(afrodite_event(groups, tdc));
  }
  ASSERT_GE(blocks.size(), 3u);
  const std::string file = write_blocks("afrodite", blocks);
  const auto sorts = recorded_sorts("ZQsortInputAfroditeDisc", {"DISC " + file + " 0 0\n"});
  ASSERT_EQ(sorts.size(), 1u);
  const std::vector<EventWords> got = tarquen_test::recorded_events(sorts[0]);
  EXPECT_TRUE(got == want) << first_difference(got, want);
}

}  // namespace
