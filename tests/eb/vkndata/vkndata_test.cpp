/*
 * Pins down the 64-bit data word and the rebuilding of full times from its 32-bit ts. Words are
 * packed with the make_ functions, then read back through the bit-field views and the accessor
 * functions, so packing and both ways of reading must agree on every bit checked. Later tests
 * build on that layout: where a scan ends, how words and trace blocks are zapped in place, and
 * which time a word gets. Most cases stand alone, but the last test feeds one TimeAssembler a
 * sequence in which each expectation depends on the words observed before it.
 */
#include "vkndata.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vkn;

namespace {
// One period of the low time counter, 2^28 = 268435456 ticks. High parts are whole multiples of
// it, so 3 * P is the high part made from an info value of 3.
constexpr uint64_t P = uint64_t{1} << 28;
}

TEST(VknWord, ViewsMatchTheBitsOfW) {
  uint64_t w = make_adc(0xABC, 0x1234, 0x0DEADBEE, true, false);
  rawdata d;
  std::memcpy(&d, &w, 8);
  EXPECT_EQ(d.ts, 0x0DEADBEEu);
  EXPECT_EQ(d.data, 0x1234);
  EXPECT_EQ(d.label, 0xABC);
  // The nibble is type, fail, veto from the top: 3 << 2 | 1 << 1 | 0 = 14.
  EXPECT_EQ(d.flags, 0xE);  // type 3, fail
  EXPECT_EQ(word_type(w), kAdc);
  EXPECT_TRUE(word_fail(w));
  EXPECT_FALSE(word_veto(w));
  // Byte 7 holds the flags in its top nibble, the label's top bits below.
  unsigned char bytes[8];
  std::memcpy(bytes, &w, 8);
  EXPECT_EQ(bytes[7], 0xEA);
  // The low byte of ts comes first in memory, so the byte checks hold on a little-endian machine.
  EXPECT_EQ(bytes[0], 0xEE);

  // The same 64 bits divide differently in an information word: 32 of ts, 20 of info, 4 of code, 6
  // of module and 2 of type. The value 0xFEDCB needs all 20 bits of info, so a narrower field
  // would show.
  uint64_t i = make_info(kSyncPulse, 0x2A, 0xFEDCB, 123);
  rawinfo r;
  std::memcpy(&r, &i, 8);
  EXPECT_EQ(r.ts, 123u);
  EXPECT_EQ(r.info, 0xFEDCBu);
  EXPECT_EQ(r.code, 4u);
  EXPECT_EQ(r.module, 0x2Au);
  EXPECT_EQ(r.flags, 2u);
  EXPECT_EQ(info_value(i), 0xFEDCBu);
  EXPECT_EQ(info_code(i), 4u);
  EXPECT_EQ(info_module(i), 0x2Au);
}

// Each bit-field at its full width lands on its bits of W (the header's
// compile-time checks, here for every compiler).
TEST(VknWord, EachFieldOfTheViewsHoldsItsBitsOfW) {
  auto word = [](const auto& view) {
    uint64_t w = 0;
    std::memcpy(&w, &view, 8);
    return w;
  };
  // The initialisers are positional, so these lines also fix the order in which the view's fields
  // are declared: ts, data, label, flags.
  EXPECT_EQ(word(rawdata{0, 0, 0xFFF, 0}), 0x0FFF000000000000ull);
  EXPECT_EQ(word(rawdata{0, 0, 0, 0xF}), 0xF000000000000000ull);
  EXPECT_EQ(word(rawdata{0, 0xFFFF, 0, 0}), 0x0000FFFF00000000ull);
  EXPECT_EQ(word(rawdata{0xFFFFFFFF, 0, 0, 0}), 0x00000000FFFFFFFFull);
  EXPECT_EQ(word(rawinfo{0, 0xFFFFF, 0, 0, 0}), 0x000FFFFF00000000ull);
  EXPECT_EQ(word(rawinfo{0, 0, 0xF, 0, 0}), 0x00F0000000000000ull);
  EXPECT_EQ(word(rawinfo{0, 0, 0, 0x3F, 0}), 0x3F00000000000000ull);
  EXPECT_EQ(word(rawinfo{0, 0, 0, 0, 3}), 0xC000000000000000ull);
}

TEST(VknWord, RulesFromTheWordDefinition) {
  struct Case {
    const char* what;
    uint64_t w;
    bool ends;
    // Compared for trace words alone; elsewhere the 0 is a filler. The length is data / 4 rounded
    // down, so 3 gives 0, 4 gives 1 and 65535 gives 16383.
    unsigned trace_n;
  };
  const Case cases[] = {
      {"adc label 0 data 0 ends the scan", make_adc(0, 0, 1234), true, 0},
      {"adc label 0 data 1 does not", make_adc(0, 1, 1234), false, 0},
      {"type-0 word label 0 data 0 ends", make_data_word(kZapped, 0, 0, 99), true, 0},
      {"all-zero word ends", 0, true, 0},
      {"info word never ends", make_info(0, 0, 0, 0), false, 0},
      {"trace header label 0 data 0 does not end", make_trace_header(0, 0, 5), false, 0},
      {"trace data 3 has no words", make_data_word(kTrace, 7, 3, 5), false, 0},
      {"trace data 4 has one word", make_data_word(kTrace, 7, 4, 5), false, 1},
      {"trace data 0xFFFF", make_data_word(kTrace, 7, 0xFFFF, 5), false, 16383},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ends_scan(c.w), c.ends) << c.what;
    if (word_type(c.w) == kTrace) {
      EXPECT_EQ(trace_length(c.w), c.trace_n) << c.what;
    }
  }
  // Pileup word, module 3, info 5 -> channel 101; out-of-range channels are none.
  EXPECT_EQ(pileup_channel(make_info(kPileup, 3, 5, 0)), 101);
  // The channel is module * 32 + info, here 63 * 32 + 31 = 2047. Info is not cut to five bits, so
  // module 0 reaches 4095 by info alone, and 4095 is the last channel accepted.
  EXPECT_EQ(pileup_channel(make_info(kPileup, 63, 31, 0)), 2047);
  EXPECT_EQ(pileup_channel(make_info(kPileup, 0, 4095, 0)), 4095);
  EXPECT_EQ(pileup_channel(make_info(kPileup, 0, 4096, 0)), -1);
  EXPECT_EQ(pileup_channel(make_info(kPileup, 63, 0xFFFFF, 0)), -1);
}

TEST(VknWord, ZapClearsOnlyTheTopNibbleAndIsIdempotent) {
  const uint64_t words[] = {make_adc(0xFFF, 0xFFFF, 0xFFFFFFFF, true, true),
                            make_info(kPileup, 0x3F, 0xFFFFF, 77), make_trace_header(12, 9, 5)};
  for (uint64_t w : words) {
    uint64_t z = w;
    zap(&z);
    EXPECT_TRUE(is_zapped(z));
    EXPECT_EQ(word_type(z), kZapped);
    EXPECT_FALSE(word_fail(z));
    EXPECT_FALSE(word_veto(z));
    EXPECT_EQ(word_ts(z), word_ts(w));
    EXPECT_EQ(word_data(z), word_data(w));
    // Label and data are read by bit position whatever the type, so this holds for the information
    // word too: its lower module bits, code and info all lie below the cleared nibble.
    EXPECT_EQ(word_label(z), word_label(w));
    EXPECT_EQ(z, zapped(w));
    uint64_t twice = z;
    zap(&twice);
    EXPECT_EQ(twice, z);
  }
  // On an information word the two high bits of the module go too.
  uint64_t i = make_info(kPileup, 0x3F, 5, 0);
  zap(&i);
  // Module occupies bits 56 to 61 and zapping clears 60 to 63, so 0x3F keeps its low four bits.
  // Read the module before zapping if it is still needed.
  EXPECT_EQ(info_module(i), 0x0Fu);
}

TEST(VknWord, TraceBlocksStepAndZapAsOneStayingInsideTheBuffer) {
  std::vector<uint64_t> buf = {make_trace_header(4, 2, 100), 0x1111, 0x2222, make_adc(1, 5, 200),
                               make_trace_header(5, 9, 300), 0x3333};
  EXPECT_EQ(item_words(buf, 0), 3u);
  EXPECT_EQ(item_words(buf, 3), 1u);
  EXPECT_EQ(item_words(buf, 4), 2u);  // claims 9 words, one is left
  // An index at the end of the buffer yields 0 rather than a read past it.
  EXPECT_EQ(item_words(buf, 6), 0u);
  // A trace header without samples still counts as one word, so a scan that steps by item_words
  // moves on.
  EXPECT_EQ(item_words(std::vector<uint64_t>{make_data_word(kTrace, 1, 3, 0)}, 0), 1u);
  EXPECT_EQ(zap_item(buf, 4), 2u);
  EXPECT_TRUE(is_zapped(buf[4]) && is_zapped(buf[5]));
  EXPECT_FALSE(is_zapped(buf[3]));
  EXPECT_EQ(zap_item(buf, 0), 3u);
  EXPECT_TRUE(is_zapped(buf[0]));
  EXPECT_EQ(word_label(buf[0]), 4u);
}

TEST(VknWord, InfoCodeNames) {
  EXPECT_STREQ(info_code_name(1), "Pileup");
  EXPECT_STREQ(info_code_name(4), "Sync Pulse");
  EXPECT_STREQ(info_code_name(8), "Scanning Table or MBS Scalar");
  EXPECT_STREQ(info_code_name(12), "ADC Underflow");
  for (unsigned c : {0u, 5u, 13u, 14u, 15u}) EXPECT_EQ(info_code_name(c), nullptr) << c;
  // Code 13 has no name, yet it is not classed as invalid; a missing name is no test for validity.
  EXPECT_TRUE(info_code_invalid(14) && info_code_invalid(15) && !info_code_invalid(13));
  EXPECT_TRUE(info_code_adc_range(9) && info_code_adc_range(12) && !info_code_adc_range(8));
}

// The expected rule: a ts of 26 or less, compared over all 32 bits, adds one period to the high
// part; then the low 28 bits are added. So 0x10000005 gets no extra period although its low bits
// are 5, giving 3 * P + 5.
TEST(TimeAssembly, TableOfCases) {
  struct Case {
    const char* what;
    TimeStamp64 high;
    uint32_t ts;
    TimeStamp64 expect;
  };
  const Case cases[] = {
      {"ts 26 belongs to the next period", 3 * P, 26, 4 * P + 26},
      {"ts 27 belongs to this period", 3 * P, 27, 3 * P + 27},
      {"ts 0 wraps", 3 * P, 0, 4 * P},
      {"top bits of ts are not time", 3 * P, 0xF0000000u | 500, 3 * P + 500},
      {"whole ts compared: 0x10000005 is above 26", 3 * P, 0x10000005u, 3 * P + 5},
      {"largest low counter", 7 * P, 0x0FFFFFFF, 7 * P + 0x0FFFFFFF},
      {"48-bit high part", (uint64_t{0xFFFFF}) << 28, 100, (uint64_t{0xFFFFF} << 28) + 100},
  };
  for (const auto& c : cases) EXPECT_EQ(assemble_time(c.high, c.ts), c.expect) << c.what;
}

TEST(TimeAssembly, HighPartRulesOfAPass) {
  TimeAssembler ta;
  ta.start_run();
  // Before the first code 3/4 nothing has a time.
  EXPECT_EQ(ta.observe(make_adc(1, 5, 1000)).what, Seen::kWaiting);
  EXPECT_EQ(ta.observe(make_info(kPileup, 0, 1, 0)).what, Seen::kWaiting);
  // The first code 3 is taken even with ts 5.
  EXPECT_EQ(ta.observe(make_info(kResume, 0, 3, 5)).what, Seen::kHighPart);
  EXPECT_EQ(ta.high(), 3 * P);
  // Later a code 3 with ts 5 leaves H, with ts 500 replaces it.
  ta.observe(make_info(kResume, 0, 9, 5));
  // A ts of 5 lies in the wrap window, so the high part stays at 3 * P instead of becoming 9 * P.
  EXPECT_EQ(ta.high(), 3 * P);
  ta.observe(make_info(kResume, 0, 9, 500));
  EXPECT_EQ(ta.high(), 9 * P);
  // Code 4 always sets H.
  ta.observe(make_info(kSyncPulse, 0, 2, 1));
  // Code 4 ignores the wrap window and may also move the high part backwards, here from 9 * P to 2
  // * P.
  EXPECT_EQ(ta.high(), 2 * P);
  auto o = ta.observe(make_adc(3, 7, 26));
  EXPECT_EQ(o.what, Seen::kTimed);
  // The wrap adds a period to this result alone: 2 * P + P + 26. The stored high part stays at 2 *
  // P, as the next word with ts 27 shows.
  EXPECT_EQ(o.time, 3 * P + 26);
  EXPECT_EQ(ta.observe(make_trace_header(3, 0, 27)).time, 2 * P + 27);
  // A zapped word still gets a time, while the information word after it is reported as kInfo.
  EXPECT_EQ(ta.observe(make_data_word(kZapped, 3, 7, 40)).time, 2 * P + 40);
  EXPECT_EQ(ta.observe(make_info(kPause, 0, 0, 50)).what, Seen::kInfo);

  // A data break steps over everything up to the next code 3/4; a code 3
  // there with ts within the wrap window ends the break but keeps H.
  EXPECT_EQ(ta.observe(make_info(kDataBreak, 0, 0, 0)).what, Seen::kDataBreak);
  EXPECT_TRUE(ta.resyncing());
  EXPECT_EQ(ta.observe(make_adc(3, 7, 60)).what, Seen::kResyncing);
  EXPECT_EQ(ta.observe(make_info(kPileup, 0, 3, 60)).what, Seen::kResyncing);
  // kHighPart reports that a code 3 or 4 was seen, not that the high part changed; callers must
  // read high() for its value.
  EXPECT_EQ(ta.observe(make_info(kResume, 0, 11, 20)).what, Seen::kHighPart);
  EXPECT_EQ(ta.high(), 2 * P);
  EXPECT_TRUE(ta.synced());
  ta.observe(make_info(kDataBreak, 0, 0, 0));
  ta.observe(make_info(kSyncPulse, 0, 12, 20));
  // With the same ts of 20 that kept the old high part for code 3, code 4 replaces it, and the
  // following ADC word is timed from 12 * P.
  EXPECT_EQ(ta.high(), 12 * P);
  EXPECT_EQ(ta.observe(make_adc(1, 1, 1000)).time, 12 * P + 1000);
}
