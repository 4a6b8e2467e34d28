// The AFRODITE translator on the stand-in host: positions within a group,
// TDC channels, duplicates and repeated groups, groups too long for the
// short form, and small buffers.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "afrodite_translator.h"
#include "digitiser/digitiser_gen.h"
#include "input_host.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"

namespace {

using digitiser_test::address;
using digitiser_test::Words;
using Items = std::vector<std::pair<uint16_t, uint16_t>>;

sort_cntl_struct cntl;

class Afrodite : public ::testing::Test {
 protected:
  // Also called inside tests to start a fresh run: the queue, the block pointers and both counters
  // must be cleared before the next case is counted.
  void SetUp() override {
    sort_cntl = &cntl;
    ASSERT_EQ(tarquen_translator_init(), 0);
    input_host::queued.clear();
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = 0;
  }
  // The words of every buffer returned, until the translator returns 0.
  std::vector<std::vector<uint16_t>> run(const std::vector<std::vector<uint64_t>>& blocks, std::size_t bytes = 65536) {
    for (const auto& b : blocks) input_host::queued.push_back(b);
    std::vector<std::vector<uint16_t>> got;
    // The 64 words after outend keep the 0x5A5A fill unless the translator writes beyond its
    // limit; the fill is renewed before every call.
    std::vector<uint16_t> buf(bytes / 2 + 64, 0x5A5A);
    // The call limit ends the loop even if the translator never returns 0.
    for (int calls = 0; calls < 100000; ++calls) {
      std::fill(buf.begin(), buf.end(), 0x5A5A);
      short* out = reinterpret_cast<short*>(buf.data());
      const int r = tarquen_translator(1, out, out + bytes / 2);
      if (r <= 0) break;
      for (std::size_t k = bytes / 2; k < buf.size(); ++k) EXPECT_EQ(buf[k], 0x5A5A) << "written past outend";
      got.emplace_back(buf.begin(), buf.begin() + r / 2);
    }
    return got;
  }
  // The words of the single event of a single buffer, header included.
  std::vector<uint16_t> one_event(const Items& items) {
    const auto bufs = run({Words().items(items).block()});
    EXPECT_EQ(bufs.size(), 1u);
    if (bufs.empty()) return {};
    const auto b = tarquen_test::read_buffer(bufs[0].data(), 2 * bufs[0].size());
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(b.events.size(), 1u);
    // Cuts off the two-word end marker after the event, so that w[1], the length in bytes, equals
    // twice the number of words left.
    return std::vector<uint16_t>(bufs[0].begin(), bufs[0].end() - 2);
  }
};

std::vector<uint16_t> zeros(std::size_t n) { return std::vector<uint16_t>(n, 0); }
std::vector<uint16_t> cat(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Afrodite, EventsAsTheyAreWritten) {
  struct Case {
    const char* name;
    Items items;
    std::vector<uint16_t> body;  // the event's words after its header
    int bad;
  };
  // A short group's header is 0x4000 plus 256 times the body length in words plus the group
  // number: 0x4F05 is group 5 with 15 words, 0x7F08 is group 8 with 63, so position 62 is the last
  // that fits. In the first case position 0 follows position 2 and lands on 3, while an equal
  // position, as in the duplicate case, is dropped. 0x423F announces two words, 11 and 12; the 0
  // after them fills up the 32-bit unit and is not counted.
  const std::vector<Case> cases = {
      {"a position not above the last goes to the next",
       {{address(5, 2), 100}, {address(5, 0), 7}},
       cat({0x4F05, 0, 0, 100, 7}, zeros(11)),
       0},
      {"TDC channels after the groups, in the order first hit",
       {{address(5, 0), 1}, {address(24, 3), 11}, {address(24, 3), 12}, {address(25, 6), 13}},
       cat(cat({0x4F05, 1}, zeros(14)), {0x423F, 11, 12, 0, 0x4182, 13}),
       0},
      {"only TDC hits", {{address(25, 6), 13}}, {0x4182, 13}, 0},
      {"a duplicate item is dropped and marks the event",
       {{address(6, 1), 4}, {address(6, 1), 5}},
       cat({0x4F06, 0, 4}, zeros(13)),
       1},
      {"a second run of a group loses its first item",
       {{address(6, 0), 1}, {address(7, 0), 2}, {address(6, 1), 3}, {address(6, 2), 4}},
       cat(cat(cat({0x4F06, 1}, zeros(14)), cat({0x4F07, 2}, zeros(14))), cat({0x4F06, 0, 0, 4}, zeros(12))),
       1},
      {"position 63 is beyond a short group",
       {{address(8, 62), 9}, {address(8, 63), 10}},
       cat(cat({0x7F08}, zeros(62)), {9}),
       1},
  };
  for (const Case& c : cases) {
    SetUp();
    const auto w = one_event(c.items);
    ASSERT_GE(w.size(), 2u) << c.name;
    EXPECT_EQ(w[0], 0xFFFF) << c.name;
    EXPECT_EQ(w[1], 2 * w.size()) << c.name;
    EXPECT_EQ(std::vector<uint16_t>(w.begin() + 2, w.end()), c.body) << c.name;
    EXPECT_EQ(badevents, c.bad) << c.name;
    // A marked event is still written, so it counts as good as well as bad.
    EXPECT_EQ(goodevents, 1) << c.name;
  }
}

TEST_F(Afrodite, FramingOddities) {
  Words w;
  w.raw({0xFFFF, 0xFFFF});                   // a 0xFFFF length word is passed over
  w.items({{address(5, 0), 1}});
  w.raw({0xFFFF, 2});                        // too short for an item
  // 16 bytes are eight words: the header, the item with value 2, the pair to be passed over, and
  // the item with value 3, which must still land at position 1.
  w.raw({0xFFFF, 16, address(5, 0), 2, 0xFFFF, 0xFFFF, address(5, 1), 3});  // a 0xFFFF pair inside
  w.raw({0xFFFF, 40, address(9, 0), 4});     // cut by the block's end marker
  // The second block opens with a word that is not 0xFFFF and adds no event, so the three come
  // from the first block: the single item, the event with the inner pair, and the cut one, which
  // keeps its item for group 9.
  const auto bufs = run({w.block(), Words().raw({0x1234, 0xFFFF, 8, 1, 2}).block()});
  ASSERT_EQ(bufs.size(), 1u);
  const auto b = tarquen_test::read_buffer(bufs[0].data(), 2 * bufs[0].size());
  ASSERT_EQ(b.error, "");
  ASSERT_EQ(b.events.size(), 3u);
  EXPECT_EQ(b.events[1].group(5)->words[1], 3);
  EXPECT_NE(b.events[2].group(9), nullptr);
}

TEST_F(Afrodite, EveryItemArrivesOnceWhateverTheBufferSize) {
  std::mt19937 rng(3);
  std::vector<std::vector<uint64_t>> blocks;
  std::map<uint16_t, int> sent;
  // Values are unique and start at 1, because a 0 in the output stands for an empty position.
  uint16_t value = 1;
  for (int b = 0; b < 30; ++b) {
    Words w;
    for (int e = 0; e < 10; ++e) {
      Items items;
      for (unsigned g : {3u, 4u, 24u, 10u}) {
        const unsigned n = 1 + rng() % 5;
        // Positions rise from 0 in steps of 3 to 12 at most, so no item is moved or dropped and
        // badevents must stay 0.
        for (unsigned p = 0; p < n; ++p) items.push_back({address(g, 3 * p), value}), ++sent[value++];
      }
      w.items(items);
    }
    blocks.push_back(w.block());
  }
  for (std::size_t bytes : {std::size_t{256}, std::size_t{4096}, std::size_t{65536}}) {
    SetUp();
    std::map<uint16_t, int> got;
    for (const auto& buf : run(blocks, bytes)) {
      const auto b = tarquen_test::read_buffer(buf.data(), 2 * buf.size());
      ASSERT_EQ(b.error, "") << bytes;
      for (const auto& e : b.events)
        for (const auto& it : e.items)
          for (uint16_t v : it.words)
            if (v != 0) ++got[v];
    }
    EXPECT_EQ(got, sent) << bytes;
    EXPECT_EQ(goodevents, 300);
    EXPECT_EQ(badevents, 0);
  }
}

}  // namespace
