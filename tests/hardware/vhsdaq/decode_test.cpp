// Decoding of RTDEx events into items: the event forms, the flags and
// failure codes, the 14-bit clamps, the suppressions and word order, and
// the faults that drop the rest of a block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vhsdaq_decode.h"

using namespace plosk::vhsdaq;

namespace {

struct Item {
  uint32_t label, t;
  bool operator==(const Item&) const = default;
};

// Resets the stream to decimal at the end, so that numbers printed after an item in a failure
// message are not in hex.
std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << std::hex << "{0x" << i.label << ", 0x" << i.t << "}" << std::dec;
}

// A full event of `words` 16-bit words (at least 8).
std::vector<uint16_t> full(uint16_t mark, int channel, uint64_t ts, uint16_t e, uint16_t v, uint16_t f, int words = 16) {
  std::vector<uint16_t> w(words, 0);
  // The channel takes the top four bits above the 12-bit mark: 0xEAD with channel 5 gives 0x5EAD.
  // For a DAC event the same bits carry its sub-kind.
  w[0] = static_cast<uint16_t>(mark | channel << 12);
  w[1] = static_cast<uint16_t>(ts);
  w[2] = static_cast<uint16_t>(ts >> 16);
  w[3] = static_cast<uint16_t>(ts >> 32);
  // E, V and F are placed from the end, so they move with the event's length: words 12 to 14 of
  // 16, but 16 to 18 of 20. The last word stays 0.
  w[words - 4] = e;
  w[words - 3] = v;
  w[words - 2] = f;
  return w;
}

struct Decoded {
  EventResult result;
  std::vector<Item> items;
};

// Decodes one event placed at the start of a fresh block. The reader is new on each call, so its
// sequence starts at 0 again, while `st` belongs to the caller and keeps counting across calls.
Decoded decode(const std::vector<uint16_t>& event, const DecodeOptions& o, Statistics& st, bool compact = false,
               int event_length = 8, int board = 1) {
  BlockReader r;
  std::copy(event.begin(), event.end(), r.words);
  r.available = kBlockWords;
  r.compact = compact;
  r.event_length = event_length;
  uint32_t out[kMaxEventItemWords] = {};
  int n = 0;
  Decoded d{decode_event(r, board, o, st, out, &n), {}};
  const bool t_first = o.plosk_word_order;
  // Undoes the T-first order, so that expected items read the same under either word order.
  for (int i = 0; i + 1 < n; i += 2) d.items.push_back(t_first ? Item{out[i + 1], out[i]} : Item{out[i], out[i + 1]});
  return d;
}

constexpr uint64_t kTs = 0x123456789ABCull;  // bits 28-47: 0x12345, bits 0-27: 0x6789ABC
constexpr uint32_t kT = 0x6789ABC;

// The expected labels come from the decoder's own label functions. A wrong bit layout would
// therefore go unnoticed in the event tests; only the literal values in
// LabelWordsFollowTheirLayouts catch it.
uint32_t info(int m, int code, uint32_t i) { return info_label(m, code, i); }
uint32_t data(int m, bool fail, bool veto, int c, uint16_t v) { return data_label(m, fail, veto, c, v); }

}  // namespace

TEST(VhsdaqDecode, LabelWordsFollowTheirLayouts) {
  // Kind 2 sits in bits 30-31, module 3 from bit 24, code 7 from bit 20 and the 20-bit information
  // below.
  EXPECT_EQ(info_label(3, 7, 0x12345), 0x83712345u);
  // Kind 3, then both flags in bits 28-29, module 2 from bit 21, channel 17 from bit 16 and the
  // value in the low 16 bits.
  EXPECT_EQ(data_label(2, true, true, 17, 0xBEEF), 0xF051BEEFu);
  // A group base beyond the module field stays out of the kind bits.
  EXPECT_EQ(info_label(64 + 1, 13, 0) >> 30, 2u);
  // The module field has seven bits here. Unmasked, 129 << 21 would set bit 28, which is a flag,
  // and the top digit would become 0xD.
  EXPECT_EQ(data_label(128 + 1, false, false, 0, 0) >> 28, 0xCu);
}

TEST(VhsdaqDecode, AdcEventsByFlags) {
  struct Case {
    uint16_t f;
    bool veto;
    int code;  // failure code, 0 none
    std::vector<int> counters;
  };
  const std::vector<Case> cases = {
      {0, false, 0, {kAdcClean}},
      {1, true, 0, {kAdcFlag0}},
      {2, false, 1, {kAdcFlag1}},
      {4, false, 9, {kAdcFlag2}},
      {6, false, 1, {kAdcFlag1, kAdcFlag2}},  // bit 1 wins over bit 2
      {7, true, 1, {kAdcFlag0, kAdcFlag1, kAdcFlag2}},
      {0xFFF8, false, 0, {kAdcClean}},  // bits above 2 are not flags
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f);
    Statistics st;
    DecodeOptions o;
    const Decoded d = decode(full(0xEAD, 5, kTs, 4000, 301, c.f), o, st, false, 8, 2);
    ASSERT_EQ(d.result, EventResult::kEvent);
    // The module is the group base plus the board minus 1, so base 10 with board 1 would give 10.
    const int m = 2;  // group base 1, board 2
    // Order matters in this comparison: timestamp bits 28-47, sequence, energy, then the baseline
    // under channel + 16 (5 + 16 = 21). Each item repeats the low 28 timestamp bits as its T.
    std::vector<Item> want = {{info(m, 7, 0x12345), kT},
                              {info(m, 13, 0), kT},
                              {data(m, c.code != 0, c.veto, 5, 4000), kT},
                              {data(m, c.code != 0, c.veto, 21, 301), kT}};
    // The failure item comes last and carries the channel as its information. A veto alone adds no
    // such item; it only marks the two data labels.
    if (c.code) want.push_back({info(m, c.code, 5), kT});
    EXPECT_EQ(d.items, want);
    // All four counters are checked, so one raised wrongly fails too. Each count must appear both
    // under the board and under index 0.
    for (int n : {kAdcClean, kAdcFlag0, kAdcFlag1, kAdcFlag2}) {
      const bool counted = std::find(c.counters.begin(), c.counters.end(), n) != c.counters.end();
      EXPECT_EQ(st.value(2, n), counted ? 1u : 0u) << n;
      EXPECT_EQ(st.value(0, n), counted ? 1u : 0u) << n;
    }
  }
}

TEST(VhsdaqDecode, DacEventsAndFormats) {
  struct Case {
    int sub, kind_counter, code;
  };
  // Sub-kind 3 has no code of its own and is treated as 0: code 4 and the same counter.
  for (const Case& c : std::vector<Case>{{0, kDacKind16, 4}, {1, kDacKind17, 2}, {2, kDacKind18, 3}, {3, kDacKind16, 4}}) {
    SCOPED_TRACE(c.sub);
    Statistics st;
    DecodeOptions o;
    Decoded d = decode(full(0xDAC, c.sub, kTs, 0, 0, 0), o, st);
    ASSERT_EQ(d.result, EventResult::kEvent);
    EXPECT_EQ(d.items, (std::vector<Item>{{info(1, c.code, 0x12345), kT}, {info(1, 13, 0), kT}}));
    EXPECT_EQ(st.value(1, c.kind_counter), 1u);
    // Format 3 ships no DAC items.
    o.format_option = 3;
    d = decode(full(0xDAC, c.sub, kTs, 0, 0, 0), o, st);
    // The event still counts as decoded although it yields nothing, so a caller's loop goes on to
    // the next one.
    EXPECT_EQ(d.result, EventResult::kEvent);
    EXPECT_TRUE(d.items.empty());
  }
}

TEST(VhsdaqDecode, CompactEvents) {
  Statistics st;
  DecodeOptions o;
  o.suppress_ts_info = o.suppress_seq_info = o.suppress_baseline = true;  // what a compact board sets
  // ADC: timestamp bits 16-27 in word 3 with F in bits 12-15.
  Decoded d = decode({0x2EAD, 0x5678, 4321, 0x4ABC}, o, st, true);
  ASSERT_EQ(d.result, EventResult::kEvent);
  // Word 3, 0x4ABC, splits into F = 4 and timestamp bits 0xABC, which go above 0x5678 to make T
  // 0xABC5678. F bit 2 gives code 9.
  EXPECT_EQ(d.items, (std::vector<Item>{{data(1, true, false, 2, 4321), 0xABC5678}, {info(1, 9, 2), 0xABC5678}}));
  // DAC: words 2 and 3 are timestamp bits 16-47.
  o.suppress_seq_info = false;
  d = decode({0x1DAC, 0x5678, 0x1234, 0x0042}, o, st, true);
  // The timestamp is 0x004212345678: its upper 20 bits are 0x421, the lower 28 are 0x2345678. Its
  // item appears although `suppress_ts_info` is still set, so that option does not reach DAC
  // events.
  EXPECT_EQ(d.items, (std::vector<Item>{{info(1, 2, 0x421), 0x2345678}, {info(1, 13, 0), 0x2345678}}));
}

TEST(VhsdaqDecode, FourteenBitModeSuppressionsAndWordOrder) {
  Statistics st;
  DecodeOptions o;
  o.fourteen_bit = true;
  // E underflows (bit 15), V overflows: both clamped, code 12 (underflow first).
  Decoded d = decode(full(0xEAD, 1, kTs, 0x8123, 0x4001, 0), o, st);
  // Timestamp, sequence, energy, baseline and a single failure item, even though both values were
  // clamped. F is 0, so the fail marks come from the clamping alone.
  ASSERT_EQ(d.items.size(), 5u);
  EXPECT_EQ(d.items[2], (Item{data(1, true, false, 1, 0), kT}));
  EXPECT_EQ(d.items[3], (Item{data(1, true, false, 17, 0x3FFF), kT}));
  EXPECT_EQ(d.items[4], (Item{info(1, 12, 1), kT}));
  EXPECT_EQ(st.value(1, kUnderflow14), 1u);
  EXPECT_EQ(st.value(1, kOverflow14), 1u);
  // Overflow alone gives code 11; the sequence counts on.
  d = decode(full(0xEAD, 1, kTs, 0x5000, 300, 0), o, st);
  EXPECT_EQ(d.items.back(), (Item{info(1, 11, 1), kT}));

  // Everything suppressed but the energy; T first.
  o = DecodeOptions{};
  o.suppress_ts_info = o.suppress_seq_info = o.suppress_baseline = o.suppress_fail_info = true;
  o.plosk_word_order = true;
  o.group_base = 10;
  // Calls the decoder directly because decode() would swap the words back and hide the order under
  // test.
  BlockReader r;
  const auto ev = full(0xEAD, 3, kTs, 777, 300, 2);
  std::copy(ev.begin(), ev.end(), r.words);
  r.available = kBlockWords;
  uint32_t out[kMaxEventItemWords];
  int n = 0;
  ASSERT_EQ(decode_event(r, 1, o, st, out, &n), EventResult::kEvent);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(out[0], kT);
  // F bit 1 still marks the energy label as failed; `suppress_fail_info` removes only the separate
  // failure item.
  EXPECT_EQ(out[1], data(10, true, false, 3, 777));
}

TEST(VhsdaqDecode, FaultsDropTheRestOfTheBlock) {
  struct Case {
    const char* what;
    int available;
    int event_length;
    uint16_t mark;
    EventResult result;
    int counter;
  };
  // Event lengths count pairs of 16-bit words: 8 needs 16 words where 10 remain, 3 gives 6 words,
  // fewer than the eight of the shortest full event, and 1025 gives 2050 against a block of 2048.
  // Bad lengths and overruns differ in result but share a counter.
  const std::vector<Case> cases = {
      {"bad mark", kBlockWords, 8, 0xBAD, EventResult::kBadMark, kBadMark},
      {"zero word", kBlockWords, 8, 0x000, EventResult::kBadMark, kBadMark},
      {"runs past the block", 10, 8, 0xEAD, EventResult::kPastBlock, kEventPastBlock},
      {"event length 0", kBlockWords, 0, 0xEAD, EventResult::kBadLength, kEventPastBlock},
      {"event length 3", kBlockWords, 3, 0xEAD, EventResult::kBadLength, kEventPastBlock},
      {"event longer than a block", kBlockWords, 1025, 0xEAD, EventResult::kBadLength, kEventPastBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Statistics st;
    BlockReader r;
    const auto ev = full(c.mark, 0, kTs, 1, 2, 0);
    std::copy(ev.begin(), ev.end(), r.words + kBlockWords - c.available);
    r.offset = kBlockWords - c.available;
    r.available = c.available;
    r.event_length = c.event_length;
    uint32_t out[kMaxEventItemWords];
    // Starts at -1 so that the 0 expected below must have been written by the decoder.
    int n = -1;
    EXPECT_EQ(decode_event(r, 3, DecodeOptions{}, st, out, &n), c.result);
    EXPECT_EQ(n, 0);
    // With nothing left available, a loop that runs while words remain stops after the first
    // fault.
    EXPECT_EQ(r.available, 0);
    EXPECT_EQ(st.value(3, c.counter), 1u);
    EXPECT_EQ(st.value(0, c.counter), 1u);
  }
}

TEST(VhsdaqDecode, WalksABlockEventByEvent) {
  Statistics st;
  BlockReader r;
  r.event_length = 10;  // 20 words an event: 102 events, 8 words left over
  for (int k = 0; k < 102; ++k) {
    // Each event is recognisable by its energy k and its timestamp k << 20. The largest, 101 <<
    // 20, still fits the 28 bits of T.
    const auto ev = full(0xEAD, k % 16, static_cast<uint64_t>(k) << 20, static_cast<uint16_t>(k), 300, 0, 20);
    std::copy(ev.begin(), ev.end(), r.words + 20 * k);
  }
  r.available = kBlockWords;
  uint32_t out[kMaxEventItemWords];
  int n = 0, events = 0;
  DecodeOptions o;
  while (r.available > 0) {
    if (decode_event(r, 1, o, st, out, &n) != EventResult::kEvent) break;
    // Words 0-1 are the timestamp item and 2-3 the sequence item, so word 4 is the energy label
    // with the value in its low 16 bits.
    EXPECT_EQ(out[4] & 0xFFFF, static_cast<uint32_t>(events));
    EXPECT_EQ(out[1], static_cast<uint32_t>(events) << 20);
    ++events;
  }
  EXPECT_EQ(events, 102);
  // The failing 103rd call does not advance the sequence.
  EXPECT_EQ(r.sequence, 102u);
  // The zero words behind the last event end the block as a bad mark.
  EXPECT_EQ(st.value(1, kBadMark), 1u);
  EXPECT_EQ(st.value(1, kAdcClean), 102u);
}
