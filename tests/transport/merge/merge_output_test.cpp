// The merge's output writer in-process, with a sender that keeps each block:
// the four formats, block limits, markers, empty groups and events larger
// than a block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "merge_output.h"

using namespace plosk::merge;

namespace {

// Stands in for the data link behind the writer. Each send is copied into sent together with the
// slot selected last, and the call returns result, so a test makes sends fail by setting that one
// field.
struct Capture : BlockSender {
  struct Sent {
    int slot, stream, length;
    std::vector<uint32_t> words;
  };
  std::vector<Sent> sent;
  int slot = 0;
  int result = 0;
  int is_connected = 1;
  int select_slot(int s) override {
    slot = s;
    return 0;
  }
  int send(void* data, int stream, int length) override {
    auto* w = static_cast<uint32_t*>(data);
    // length counts bytes, hence length / 4 words. The words are copied, so earlier blocks stay
    // readable while the writer goes on.
    sent.push_back({slot, stream, length, std::vector<uint32_t>(w, w + length / 4)});
    return result;
  }
  int connected() override { return is_connected; }
};

class OutputTest : public ::testing::Test {
 protected:
  // May be called again within a test to change the format: the block counts start afresh, but
  // stats_ and cap_.sent keep what they hold. The default of 65504 is 65536 less the 32 bytes at
  // buffer_offset; mode 4 has no such offset.
  void make(int format, int data_length = 65504, int mode = 3) {
    OutputConfig c;
    c.format = format;
    c.xfer_mode = mode;
    c.buffer_offset = mode == 4 ? 0 : 32;
    c.data_length = data_length;
    w_.configure(c);
    w_.sender = &cap_;
    // The writer gets pointers to the fixture's own variables, so a test that changes tx_ or
    // ignore_null_ between two events affects the next one.
    w_.shared.tx_enable = &tx_;
    w_.shared.tx2_enable = &tx2_;
    w_.shared.ignore_null = &ignore_null_;
    w_.shared.stats = stats_;
    w_.start_run();
  }
  static std::vector<uint32_t> words(int n, uint32_t base = 0x1000) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(base + uint32_t(i));
    return v;
  }
  void event(const std::vector<uint32_t>& v) { w_.xfer_event(0, v.data(), int(v.size())); }
  // i counts 16-bit halves in memory order: h16(w, 16) is the first half of w[8].
  static uint16_t h16(const std::vector<uint32_t>& w, int i) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(w.data()) + 2 * i, 2);
    return v;
  }

  OutputWriter w_;
  Capture cap_;
  int tx_ = 1, tx2_ = 0, ignore_null_ = 0;
  // The tests read 14 as refused sends, 24 as blocks sent, 25 as bytes sent and 26 as empty
  // groups.
  int stats_[64] = {};
};

TEST_F(OutputTest, TarquenEventsAndEndMarker) {
  make(3);
  event(words(510));
  event(words(4, 0x2000));
  w_.xfer_block(0);
  ASSERT_EQ(cap_.sent.size(), 1u);
  auto& b = cap_.sent[0];
  EXPECT_EQ(b.slot, 0);
  EXPECT_EQ(b.stream, 1);
  ASSERT_EQ(b.words.size(), 1u + 510 + 1 + 4 + 1);
  // The low half of an event header is the event's length in bytes with the header itself: 4 x (1
  // + 510) = 2044 = 0x7FC. The second event gives 4 x 5 = 20 = 0x14.
  EXPECT_EQ(b.words[0], 0xFFFF07FCu);
  EXPECT_EQ(b.words[1], 0x1000u);
  EXPECT_EQ(b.words[511], 0xFFFF0014u);
  EXPECT_EQ(b.words.back(), 0xFFFF0000u);
  EXPECT_EQ(stats_[24], 1);
  EXPECT_EQ(stats_[25], b.length);
}

TEST_F(OutputTest, ExogamBlockLayoutAndSequenceNumbers) {
  make(1);
  event(words(10));
  event(words(10, 0x2000));
  w_.xfer_block(0);
  event(words(2));
  w_.xfer_block(0);
  ASSERT_EQ(cap_.sent.size(), 2u);
  auto& b = cap_.sent[0];
  // 16 + 2 x 27 + 2 = 72 16-bit words: 36 32-bit words, 56 after the header.
  EXPECT_EQ(b.length, 36 * 4);
  EXPECT_EQ(std::memcmp(b.words.data(), " WUXADAT", 8), 0);
  EXPECT_EQ(b.words[2], 0u);  // sequence
  EXPECT_EQ(b.words[3], 0x22061999u);
  EXPECT_EQ(b.words[5], 2u);
  // The 72 16-bit words of the block less the 16 of its header.
  EXPECT_EQ(b.words[7], 56u);
  EXPECT_EQ(h16(b.words, 16), 0xFF60);
  // Seven 16-bit words of event header and twice ten for the data.
  EXPECT_EQ(h16(b.words, 17), 27);
  EXPECT_EQ(h16(b.words, 21), 1);
  EXPECT_EQ(h16(b.words, 22), 22);
  EXPECT_EQ(h16(b.words, 23), 0x1000);  // the event's words in memory order
  EXPECT_EQ(h16(b.words, 70), 0xFF00);
  EXPECT_EQ(h16(b.words, 71), 0x0000);
  EXPECT_EQ(cap_.sent[1].words[2], 1u);
}

TEST_F(OutputTest, MbsEventsAndMarkers) {
  make(2);
  w_.xfer_event(2, nullptr, 0);  // go marker
  event(words(3));
  w_.xfer_event(1, nullptr, 0);  // stop marker
  w_.xfer_block(0);
  ASSERT_EQ(cap_.sent.size(), 1u);
  // The first word of each entry counts the 16-bit words behind its second: 2 for a marker's
  // single word, 10 for the event's 0x000A0001, 256 and three data words. One word of all ones
  // ends the block.
  std::vector<uint32_t> want = {2, 0, 0x000A0001, 10, 0, 0x000A0001, 256, 0x1000, 0x1001, 0x1002, 2, 0, 0x000A0001,
                                0xFFFFFFFF};
  EXPECT_EQ(cap_.sent[0].words, want);
}

TEST_F(OutputTest, MarkersAloneAreNoEvents) {
  make(2);
  w_.xfer_event(2, nullptr, 0);
  w_.xfer_event(1, nullptr, 0);
  w_.xfer_block(0);
  EXPECT_TRUE(cap_.sent.empty());
}

TEST_F(OutputTest, RawFormat) {
  make(4);
  event(words(2));
  w_.xfer_block(0);
  ASSERT_EQ(cap_.sent.size(), 1u);
  std::vector<uint32_t> want = {0x1000, 0x1001, 0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_EQ(cap_.sent[0].words, want);
}

TEST_F(OutputTest, EmptyGroups) {
  // Ignored when asked: only counter 26.
  make(1);
  ignore_null_ = 1;
  event({});
  EXPECT_EQ(stats_[26], 1);
  EXPECT_EQ(w_.events_in_block(0), 0);
  // Otherwise EXOGAM writes a 7-word event, Tarquen nothing but counts.
  ignore_null_ = 0;
  event({});
  EXPECT_EQ(w_.events_in_block(0), 1);
  // The 23 16-bit words are rounded up to 12 whole 32-bit words.
  EXPECT_EQ(w_.words_in_block(0), 8 + 4);  // 16 + 7 16-bit words
  make(3);
  event({});
  // Three empty groups have come by now, yet the counter is 2: the one EXOGAM wrote as an event
  // did not raise it.
  EXPECT_EQ(stats_[26], 2);
  EXPECT_EQ(w_.words_in_block(0), 0);
  EXPECT_EQ(w_.events_in_block(0), 1);
}

TEST_F(OutputTest, FullBlocksAreSentBeforeTheEventThatReachesTheLimit) {
  // Data length 100 bytes: a 20-word Tarquen event needs 4 x (0 + 20 + 2) =
  // 88 bytes, a second one would reach 176: the first block goes out.
  make(3, 100);
  event(words(20));
  EXPECT_TRUE(cap_.sent.empty());
  event(words(20, 0x3000));
  ASSERT_EQ(cap_.sent.size(), 1u);
  EXPECT_EQ(cap_.sent[0].words.size(), 22u);
  // Exactly at the limit: after 2 words, 4 x (2 + 21 + 2) = 100 sends first.
  make(3, 100);
  // The block sent in the first half is still recorded and would spoil the count below.
  cap_.sent.clear();
  event(words(1));
  event(words(21));
  EXPECT_EQ(cap_.sent.size(), 1u);
}

TEST_F(OutputTest, AnEventLargerThanABlockIsSplitNotLost) {
  make(3, 1000);
  event(words(510));
  w_.xfer_block(0);
  std::vector<uint32_t> got;
  for (auto& s : cap_.sent) {
    EXPECT_LE(s.length, 1000);
    size_t i = 0;
    while (i < s.words.size() && s.words[i] != 0xFFFF0000u) {
      // Undoes the header arithmetic: bytes less the header's 4, over 4. Each piece of a split
      // event has a header of its own, so joining the data of the pieces must give back the event.
      uint32_t n = ((s.words[i] & 0xFFFF) - 4) / 4;
      got.insert(got.end(), s.words.begin() + long(i) + 1, s.words.begin() + long(i + 1 + n));
      i += 1 + n;
    }
  }
  EXPECT_EQ(got, words(510));
}

TEST_F(OutputTest, RefusedSendsAreCountedAndStreamsSwitchedOff) {
  make(3);
  cap_.result = 5;
  event(words(2));
  w_.xfer_block(0);
  EXPECT_EQ(stats_[14], 1);
  EXPECT_EQ(stats_[24], 0);
  // Send flag off: nothing is written.
  tx_ = 0;
  event(words(2));
  EXPECT_EQ(w_.events_in_block(0), 0);
  // Mode 4 without a connection switches sending off.
  tx_ = 1;
  // Without the 32-byte offset the whole 65536 bytes are data.
  make(3, 65536, 4);
  cap_.is_connected = 0;
  event(words(2));
  w_.xfer_block(0);
  EXPECT_EQ(tx_, 0);
}

}  // namespace
