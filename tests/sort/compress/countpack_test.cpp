/*
 * Checks how 65536 one-byte counts are packed into 32-bit words and unpacked again, mostly by
 * round trips. compress_1a and decompress_1a handle fixed-width codes for the gaps between
 * occurrences, with the width given by the caller. compress picks that width, or the arithmetic
 * coder, and leaves its choice in the top byte of the first word for decompress. Lengths are in
 * bytes although the buffers hold words.
 */
#include "countpack.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Counts = std::vector<unsigned char>;
using Words = std::vector<unsigned int>;

Counts empty() { return Counts(65536, 0); }

Words run_1a(const Counts& c, int b) {
  Words out(65536, 0xDEADBEEF);
  int len = -1;
  EXPECT_EQ(compress_1a(c.data(), out.data(), &len, b), 0);
  EXPECT_EQ(len % 4, 0);
  out.resize(static_cast<std::size_t>(len) / 4);
  return out;
}

}  // namespace

TEST(CountPack, RunLengthStreams) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> counts;  // value, count
    int b;
    Words expect;
  };
  // With M = 2^b - 1, code M ends the stream, M - 1 announces a 16-bit gap, and 0 to M - 2 are
  // gaps themselves. For b 8, counts at 2, 3 and twice at 10 give 02, 01, 07, 00 and the end FF; a
  // repeat is a gap of 0.
  const Case cases[] = {
      {"one count at 0, b 12: header 0x1C, code 0, end 4095", {{0, 1}}, 12, {0x1C000FFF}},
      {"gap 5000 needs the long form: 4094 then 16 bits", {{5000, 1}}, 12, {0x1CFFE138, 0x8FFF0000}},
      {"gap 4093 still fits in one code", {{4093, 1}}, 12, {0x1CFFDFFF}},
      {"three occurrences: the gap, then two codes 0", {{7, 3}}, 8, {0x18070000, 0xFF000000}},
      {"gaps between values", {{2, 1}, {3, 1}, {10, 2}}, 8, {0x18020107, 0x00FF0000}},
      {"width 4: gap 1, then 19 past M - 2 = 13 as 14 and 16 bits", {{1, 1}, {20, 1}}, 4,
       {0x141E0013, 0xF0000000}},
  };
  for (const auto& c : cases) {
    Counts a = empty();
    for (auto [v, n] : c.counts) a[static_cast<std::size_t>(v)] = static_cast<unsigned char>(n);
    Words w = run_1a(a, c.b);
    EXPECT_EQ(w, c.expect) << c.what << std::hex << " got 0x" << (w.empty() ? 0 : w[0]);
    Counts back = empty();
    EXPECT_EQ(decompress_1a(back.data(), w.data(), static_cast<int>(w.size() * 4), c.b), 0) << c.what;
    EXPECT_EQ(back, a) << c.what;
  }
}

TEST(CountPack, FrontEndChoosesTheCoderFromTheCentralCounts) {
  struct Case {
    int sum;  // counts placed in 0x6000..0x9FFF
    unsigned header;
  };
  // More central counts mean smaller gaps and so narrower codes: 1675 in 16384 places lie about
  // 9.8 apart. The pairs 10/11, 21/22, 1675/1676 and 3125/3126 each straddle a switch, the last
  // one to the arithmetic coder.
  const Case cases[] = {{1, 0x1C}, {10, 0x1C}, {11, 0x1B}, {21, 0x1B}, {22, 0x1A}, {46, 0x19},
                        {86, 0x18}, {176, 0x17}, {371, 0x16}, {756, 0x15}, {1675, 0x15},
                        {1676, 0x14}, {3125, 0x14}, {3126, 0x20}, {60000, 0x20}};
  std::mt19937_64 r(1);
  for (const auto& c : cases) {
    Counts a = empty();
    for (int i = 0; i < c.sum;) {
      auto v = 0x6000 + r() % 0x4000;
      // i advances only when a count was added, so a draw on a full place is repeated and the sum
      // comes out exact.
      if (a[v] < 255) ++a[v], ++i;
    }
    for (int i = 0; i < 300; ++i) a[r() % 0x6000]++;  // outside the examined range
    Words out(65536, 0);
    int len = -1;
    ASSERT_EQ(compress(a.data(), out.data(), &len), 0) << c.sum;
    EXPECT_EQ(out[0] >> 24, c.header) << c.sum;
    EXPECT_EQ(len % 4, 0);
    Counts back = empty();
    EXPECT_EQ(decompress(back.data(), out.data(), len), 0);
    EXPECT_EQ(back, a) << c.sum;
  }
  // Nothing in the examined range: nothing written, and nothing to expand.
  Counts outside = empty();
  // 0xA000 is the first value above the examined range. Length 0 stands for an array of zeros, so
  // the 9 and the 3 do not come back.
  outside[5] = 9;
  outside[0xA000] = 3;
  Words out(4, 0x12345678);
  int len = -1;
  EXPECT_EQ(compress(outside.data(), out.data(), &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(out[0], 0x12345678u);
  Counts back = empty();
  EXPECT_EQ(decompress(back.data(), out.data(), 0), 0);
  EXPECT_EQ(back, empty());
}

TEST(CountPack, ArithmeticCoderRoundTripsDenseArrays) {
  std::mt19937_64 r(2);
  Counts full(65536);
  for (auto& c : full) c = static_cast<unsigned char>(r());
  Counts peaked = empty();
  for (int i = 0; i < 200000; ++i) {
    int v = static_cast<int>(32768 + std::normal_distribution<double>(0, 2000)(r));
    if (v >= 0 && v < 65536 && peaked[static_cast<std::size_t>(v)] < 255) ++peaked[static_cast<std::size_t>(v)];
  }
  for (const Counts* a : {&full, &peaked}) {
    Words out(65536, 0);
    int len = -1;
    ASSERT_EQ(compress(a->data(), out.data(), &len), 0);
    EXPECT_EQ(out[0] >> 24, 0x20u);
    Counts back = empty();
    EXPECT_EQ(decompress(back.data(), out.data(), len), 0);
    EXPECT_EQ(back, *a);
  }
}

TEST(CountPack, DecoderStatusesAndBadStreams) {
  Counts a = empty();
  a[100] = 2;
  a[60000] = 1;
  // The gap 60000 - 100 = 59900 (0xE9FC) is past 253 and takes the long form: 0x186400FE,
  // 0xE9FCFF00. The first word alone therefore ends in an escape whose 16 bits are missing.
  Words w = run_1a(a, 8);  // 0x18 64 00 | FF ... gaps
  Counts back = empty();
  // Cut short: the input ends before the end code.
  Words cut(w.begin(), w.begin() + 1);
  EXPECT_NE(decompress_1a(back.data(), cut.data(), 4, 8), 0);
  testing::internal::CaptureStdout();
  // decompress returns 0 although the inner decoder failed; the status goes to standard output, so
  // the test has to capture that.
  EXPECT_EQ(decompress(back.data(), cut.data(), 4), 0);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.rfind("Derunpack ret code ", 0), 0u) << said;

  // A gap past the last value: 2 for a short gap, 4 for a long one.
  back = empty();
  Words longgap = {0x18FEFFFF, 0xFF000000};  // escape 254, gap 65535 -> position 65535
  EXPECT_EQ(decompress_1a(back.data(), longgap.data(), 8, 8), 0);
  EXPECT_EQ(back[65535], 1);
  Words beyond = {0x18FEFFFF, 0x01FF0000};  // then a gap of 1 -> 65536
  EXPECT_EQ(decompress_1a(back.data(), beyond.data(), 8, 8), 2);
  Words beyond_long = {0x18FEFFFF, 0xFE0001FF};  // then a long gap of 1 -> 65536
  EXPECT_EQ(decompress_1a(back.data(), beyond_long.data(), 8, 8), 4);

  // Header bytes: unknown ones refused, 0xF0 and above accepted as empty.
  for (unsigned h : {0x05u, 0x0Fu, 0x35u, 0xEFu}) {
    Words x = {h << 24};
    EXPECT_EQ(decompress(back.data(), x.data(), 4), -1) << h;
  }
  Counts before = back;
  Words f0 = {0xF0u << 24 | 0x123456};
  EXPECT_EQ(decompress(back.data(), f0.data(), 4), 0);
  EXPECT_EQ(back, before);

  // A damaged arithmetic stream reports its status and stays in bounds.
  Counts dense(65536, 7);
  Words out(65536, 0);
  int len = 0;
  ASSERT_EQ(compress(dense.data(), out.data(), &len), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(decompress(back.data(), out.data(), 5), 0);
  said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.rfind("Decompress-arith ret code ", 0), 0u) << said;
}

TEST(CountPack, OutputBufferFull) {
  Counts a(65536, 0);
  // These codes take 267750 bytes, more than the 262144 of out. compress_1a is given no capacity,
  // so the limit it reports is its own.
  for (int v = 0; v < 2100; ++v) a[static_cast<std::size_t>(v)] = 255;  // 535500 codes of 4 bits
  Words out(65536, 0);
  int len = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(compress_1a(a.data(), out.data(), &len, 4), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Output buffer full\n");
}
