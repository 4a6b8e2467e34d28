// Window reads and writes of the disc flavour: element conversions for
// every type pair in both byte orders, contiguous and non-contiguous
// windows of one to eight dimensions, range checks and bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "resize.h"
#include "window_fixture.h"

using namespace wtest;

namespace {

// Flag word expected after an overflowing read: every bit set except bit 0. An overflowing write
// is expected to give 0xFFFFFFFF, so the write tests cannot use this constant.
constexpr uint32_t kOverflow = 0xFFFFFFFEu;
// The magic as it appears in a header of the opposite byte order. Passing it instead of
// kSpectrumMagic is what makes the conversion routines treat the spectrum as foreign.
const uint32_t kSwappedMagic = plosk::bswap32(kSpectrumMagic);
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One element of type `from` and what it becomes as type `to`. Doubles serve for both values
// because they hold every 8-, 16- and 32-bit integer and every float exactly.
struct Conv {
  uint32_t from;
  double in;
  uint32_t to;
  double out;
  // Not the same as `out` differing from `in`. Float -7.9 becomes -7 and float 2147483648.0
  // becomes 2147483647 without a flag, while 1.0e10 gives that same 2147483647 and is flagged.
  bool overflow;
};

// The conversion rules, one row per case.
const Conv kConversions[] = {
    {2, 300, 0, 44, true},  // low-order bits kept
    {3, 200, 0, 200, false},
    {3, -5, 1, -5, false},
    {0, 200, 3, 200, false},
    {2, 40000, 5, 40000, false},
    {5, -1, 2, 65535, true},  // two's complement into wider unsigned
    {0, 200, 1, -56, true},   // same width: bit pattern kept
    {3, -2, 2, 65534, true},
    {1, -1, 0, 255, true},
    {5, 7, 4, 7, false},
    {4, 4294967295.0, 5, -1, true},
    {4, 2147483647.0, 5, 2147483647.0, false},
    {1, -1, 4, 4294967295.0, true},
    {5, 70000, 2, 4464, true},
    {5, -129, 1, 127, true},
    {4, 2147483648.0, 3, 0, true},
    {3, -1, 0, 255, true},
    {2, 65535, 5, 65535, false},
    {1, -128, 3, -128, false},
    {4, 3000000000.0, 6, 3.0e9, false},  // to float: never flagged
    {5, -16777217, 6, -16777216, false},
    {3, -32768, 6, -32768, false},
    {6, 255.5, 0, 255, true},  // float: truncated toward zero
    {6, -0.5, 0, 0, true},
    {6, 200.9, 0, 200, false},
    {6, -128.0, 1, -128, false},
    {6, -128.5, 1, -128, true},
    {6, -32768.0, 3, -32768, false},
    {6, 32767.5, 3, 32767, true},
    {6, 65535.0, 2, 65535, false},
    {6, -1.5, 4, 4294967295.0, true},
    {6, 3.0e9, 4, 3000000000.0, false},
    {6, 4294967296.0, 4, 4294967295.0, false},
    {6, 2147483648.0, 5, 2147483647.0, false},
    {6, -2147483648.0, 5, -2147483648.0, false},
    {6, 1.0e10, 5, 2147483647.0, true},
    {6, -1.0e10, 5, -2147483648.0, true},
    {6, kInf, 5, 2147483647.0, true},
    {6, -kInf, 5, -2147483648.0, true},
    {6, -2147483904.0, 5, -2147483648.0, true},  // the float just below -2^31
    {6, 2147483520.0, 5, 2147483520.0, false},   // the float just below 2^31
    {6, -7.9, 5, -7, false},
    {6, kNaN, 5, 0, true},
    {6, kNaN, 0, 0, true},
    {6, 1.5, 6, 1.5, false},
    {5, -5, 5, -5, false},
};

// Names the table row in a failure message, since one test runs the whole table and the assertion
// line alone would not tell the rows apart.
std::string describe(const Conv& c) {
  return "type " + std::to_string(c.from) + " value " + std::to_string(c.in) + " -> type " +
         std::to_string(c.to);
}

// NaN compares unequal even to itself, so an expected NaN needs its own test; an equality check
// would fail on a correct result.
void expectValue(const Conv& c, double got) {
  if (std::isnan(c.out))
    EXPECT_TRUE(std::isnan(got)) << describe(c);
  else
    EXPECT_EQ(got, c.out) << describe(c);
}

// The reads that copy the stored bits as they are, by stored type (row) and
// type read (column): of a foreign spectrum they deliver its byte order.
const bool kBitsKept[7][7] = {
    // read as 0  1  2  3  4  5  6
    {true, true, false, false, false, false, false},   // stored 0
    {true, true, false, false, false, false, false},   // stored 1
    {false, false, true, true, false, false, false},   // stored 2
    {false, false, true, true, false, false, false},   // stored 3
    {false, false, false, false, true, true, false},   // stored 4
    {false, false, false, false, true, true, false},   // stored 5
    {false, false, false, false, false, false, true},  // stored 6
};
// Both arguments index the table directly and must be 0 to 6. Equal width is not enough for a true
// entry: 4 read as 6 is four bytes on both sides, yet the number is converted.
bool unconverted(uint32_t stored, uint32_t read) { return kBitsKept[stored][read]; }

// Runs of 37 elements, one of them the case's value, so that both the
// unrolled body and the tail of a conversion loop see it.
constexpr size_t kRun = 37;

}  // namespace

// A reversed input is recognised by the magic alone. The delivered elements are in host order
// unless the bits were merely copied, so the test undoes the reversal only for those pairs before
// it compares.
TEST(WindowConvert, ReadsHostAndForeignSpectra) {
  withEachLoopKind([&] {
    for (const Conv& c : kConversions) {
      // Position 0 lies in the first block of a loop. Since 37 = 4 * 8 + 5, position 35 lies
      // behind the last full block of 8, and equally behind the last one of 16 or 32.
      for (size_t at : {size_t{0}, size_t{35}}) {
        for (bool rev : {false, true}) {
          // The 0xAA filler is nonzero in every element type, so an element the conversion skipped
          // cannot pass for a converted zero.
          std::vector<uint8_t> in(kRun * tsize(c.from), 0), out(kRun * tsize(c.to), 0xAA);
          putElem(in.data() + at * tsize(c.from), c.from, c.in);
          if (rev) reverseElems(in.data(), kRun, tsize(c.from));
          uint32_t flag = 0;
          uint8_t* r = sasRetype(rev ? kSwappedMagic : kSpectrumMagic, in.data(), in.size(),
                                 out.data(), out.size(), kRun, c.from, c.to, &flag, 1);
          // Checked with ASSERT because the lines below interpret the buffer, which holds no
          // result if the call was refused.
          ASSERT_EQ(r, out.data());
          // Unconverted counts of a foreign spectrum keep its byte order.
          if (rev && unconverted(c.from, c.to)) reverseElems(out.data(), kRun, tsize(c.to));
          expectValue(c, getElem(out.data() + at * tsize(c.to), c.to));
          // Looks at an element other than the case's own: element 1 when the value sits at 0,
          // element 0 when it sits at 35. Clamping or a sign fix-up in one lane must not leak into
          // zeros elsewhere.
          EXPECT_EQ(getElem(out.data() + (at ? 0 : 1) * tsize(c.to), c.to), 0) << describe(c);
          EXPECT_EQ(flag, c.overflow ? kOverflow : 0u) << describe(c) << (rev ? " reversed" : "");
        }
      }
    }
  });
}

// The supplied counts are in host order here, and the magic describes the destination. This is the
// mirror image of the read test, where the magic describes the source.
TEST(WindowConvert, WritesHostAndForeignSpectra) {
  withEachLoopKind([&] {
    for (const Conv& c : kConversions) {
      for (bool rev : {false, true}) {
        std::vector<uint8_t> in(kRun * tsize(c.from), 0), out(kRun * tsize(c.to), 0xAA);
        // Element 20 is inside the run, away from both ends, while the zero checked further down
        // is element 36, the very last one and therefore handled by the tail of a blockwise loop.
        putElem(in.data() + 20 * tsize(c.from), c.from, c.in);
        uint32_t flag = 0;
        sasRetypeWrite(rev ? kSwappedMagic : kSpectrumMagic, in.data(), in.size(), out.data(),
                       out.size(), kRun, c.from, c.to, &flag, 1);
        // Unconditional, unlike the read test: a write into a foreign spectrum stores reversed
        // elements even when the type pair needs no numeric conversion. For one-byte types the
        // reversal changes nothing.
        if (rev) reverseElems(out.data(), kRun, tsize(c.to));
        expectValue(c, getElem(out.data() + 20 * tsize(c.to), c.to));
        EXPECT_EQ(getElem(out.data() + 36 * tsize(c.to), c.to), 0) << describe(c);
        // An overflowing write also sets bit 0: the word reads -1.
        EXPECT_EQ(flag, c.overflow ? 0xFFFFFFFFu : 0u) << describe(c) << (rev ? " reversed" : "");
      }
    }
  });
}

// Complements the table of edge values: here the whole run carries data, so a conversion that puts
// correct values in the wrong places, for example by misordering vector lanes, is caught.
TEST(WindowConvert, EveryTypePairKeepsValuesThatFit) {
  withEachLoopKind([&] {
    for (uint32_t from = 0; from < 7; ++from) {
      for (uint32_t to = 0; to < 7; ++to) {
        for (bool rev : {false, true}) {
          std::vector<uint8_t> in(kRun * tsize(from)), out(kRun * tsize(to), 0xAA);
          // The values stay within 0 to 99, which even a signed byte holds, so no pair may
          // overflow. They are also distinct across the run: 0, 3, up to 99 at index 33, then 2,
          // 5, 8.
          for (size_t i = 0; i < kRun; ++i)
            putElem(in.data() + i * tsize(from), from, (i * 3) % 100);
          // Saved before the reversal, because the one-element conversions below are called with
          // the host-order magic and need host-order input in both passes.
          std::vector<uint8_t> host = in;
          if (rev) reverseElems(in.data(), kRun, tsize(from));
          uint32_t flag = 0;
          sasRetype(rev ? kSwappedMagic : kSpectrumMagic, in.data(), in.size(), out.data(),
                    out.size(), kRun, from, to, &flag, 1);
          // Without this, a foreign run whose bits were only copied would be compared in the wrong
          // byte order.
          if (rev && unconverted(from, to)) reverseElems(out.data(), kRun, tsize(to));
          for (size_t i = 0; i < kRun; ++i)
            ASSERT_EQ(getElem(out.data() + i * tsize(to), to), (i * 3) % 100)
                << from << "->" << to << " element " << i << (rev ? " reversed" : "");
          EXPECT_EQ(flag, 0u);
          // The one-element conversion agrees.
          for (size_t i = 0; i < kRun; ++i) {
            // Four bytes are enough for the widest of the seven types; narrower results use the
            // first one or two.
            uint8_t one[4] = {};
            sasRetype1(kSpectrumMagic, host.data() + i * tsize(from), one, from, to, &flag);
            ASSERT_EQ(getElem(one, to), (i * 3) % 100);
          }
        }
      }
    }
  });
}

TEST(WindowConvert, FloatToUnsigned16TestsTheTruncatedValueOnHostReads) {
  // -0.5 truncates to 0: not flagged in a host-order read or a write, flagged
  // where the value itself is tested (foreign reads, one-element conversion).
  float v = -0.5f;
  // `in` and `swapped` hold the same float in the two byte orders, so the host and foreign reads
  // below differ only in order, not in value. `out` has room for exactly one 16-bit result.
  uint8_t in[4], swapped[4], out[2];
  std::memcpy(in, &v, 4);
  std::memcpy(swapped, in, 4);
  reverseElems(swapped, 1, 4);
  uint32_t flag = 0;
  sasRetype(kSpectrumMagic, in, 4, out, 2, 1, 6, 2, &flag, 1);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(getElem(out, 2), 0);
  sasRetypeWrite(kSpectrumMagic, in, 4, out, 2, 1, 6, 2, &flag, 1);
  EXPECT_EQ(flag, 0u);
  sasRetype(kSwappedMagic, swapped, 4, out, 2, 1, 6, 2, &flag, 1);
  EXPECT_EQ(flag, kOverflow);
  // Cleared so that the next expectation cannot be met by the overflow word the foreign read has
  // just left behind.
  flag = 0;
  sasRetype1(kSpectrumMagic, in, out, 6, 2, &flag);
  EXPECT_EQ(flag, kOverflow);
  // 65535.9 truncates to 65535.
  v = 65535.9f;
  std::memcpy(in, &v, 4);
  std::memcpy(swapped, in, 4);
  reverseElems(swapped, 1, 4);
  flag = 0;
  sasRetype(kSpectrumMagic, in, 4, out, 2, 1, 6, 2, &flag, 1);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(getElem(out, 2), 65535);
  // The value itself, about 65535.9, is above 65535, so the foreign read flags it even though it
  // delivers the same 65535 as the unflagged host read.
  sasRetype(kSwappedMagic, swapped, 4, out, 2, 1, 6, 2, &flag, 1);
  EXPECT_EQ(flag, kOverflow);
  EXPECT_EQ(getElem(out, 2), 65535);
}

// The last argument of sasRetype chooses between a forced copy (1) and permission to hand back the
// source pointer (0). Callers must therefore use the returned pointer and not assume that their
// buffer was filled.
TEST(WindowConvert, UnconvertedReadWithoutCopyReturnsTheCounts) {
  // Different fillers, 7 and 0, make it visible whether a copy took place.
  std::vector<uint8_t> counts(64, 7), buffer(64, 0);
  uint32_t flag = 0;
  EXPECT_EQ(sasRetype(kSpectrumMagic, counts.data(), 64, buffer.data(), 64, 16, 4, 5, &flag, 0),
            counts.data());
  EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(sasRetype(kSpectrumMagic, counts.data(), 64, buffer.data(), 64, 16, 4, 4, &flag, 1),
            buffer.data());
  EXPECT_EQ(buffer, counts);
  EXPECT_EQ(flag, 0u);
  // A sign bit is still flagged without a copy.
  counts[3] = 0x80;
  // On a little-endian host byte 3 is the top byte of element 0, which is now 0x80070707 and
  // negative as a signed 32-bit value. The range test therefore has to run over the counts even
  // when nothing is moved.
  EXPECT_EQ(sasRetype(kSpectrumMagic, counts.data(), 64, buffer.data(), 64, 16, 4, 5, &flag, 0),
            counts.data());
  EXPECT_EQ(flag, kOverflow);
}

// An unknown type is not a failure at this level: the output pointer comes back as on success,
// with the buffer and flag untouched. Callers cannot detect a bad type from the return value.
TEST(WindowConvert, TypesAboveSixConvertNothing) {
  std::vector<uint8_t> in(16, 1), out(16, 0);
  uint32_t flag = 0;
  EXPECT_EQ(sasRetype(kSpectrumMagic, in.data(), 16, out.data(), 16, 4, 9, 4, &flag, 1),
            out.data());
  EXPECT_EQ(sasRetype(kSpectrumMagic, in.data(), 16, out.data(), 16, 4, 4, 9, &flag, 1),
            out.data());
  // Bit 8 carries no meaning here. The whole word is taken as the type, so 0x104 is out of range
  // and is not read as type 4 with a marker.
  EXPECT_EQ(sasRetypeWrite(kSpectrumMagic, in.data(), 16, out.data(), 16, 4, 0x104, 4, &flag, 1),
            out.data());
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(flag, 0u);
}

// Both byte lengths are measured against the element count and the size of the respective type,
// and one missing byte is enough for a null return.
TEST(WindowConvert, ShortBuffersAreRefused) {
  Capture::install();
  std::vector<uint8_t> in(16), out(16, 0);
  uint32_t flag = 0;
  EXPECT_EQ(sasRetype(kSpectrumMagic, in.data(), 15, out.data(), 16, 4, 4, 4, &flag, 1), nullptr);
  // Four 32-bit counts read as 16-bit ones need 16 bytes of input but only 8 of output, so 7 is
  // one short. The output limit follows the target type, not the source type.
  EXPECT_EQ(sasRetype(kSpectrumMagic, in.data(), 16, out.data(), 7, 4, 4, 2, &flag, 1), nullptr);
  EXPECT_EQ(sasRetypeWrite(kSpectrumMagic, in.data(), 16, out.data(), 15, 4, 4, 4, &flag, 1),
            nullptr);
  EXPECT_EQ(Capture::code, SAS_PARAMETER_INVALID);
}

TEST(WindowConvert, ByteOrderRoutines) {
  EXPECT_EQ(wordswap(0x189C5E39u), 0x395E9C18u);
  // The swap moves a set low bit into the sign position: 0x0180 becomes 0x8001, a negative value.
  // The signed types must not disturb the bit pattern.
  EXPECT_EQ(shortswap(static_cast<int16_t>(0x0180)), static_cast<int16_t>(0x8001));
  uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8}, dst[8] = {};
  // The count comes before the element size, so this is two elements of four bytes and the next
  // call four elements of two bytes, over the same eight bytes.
  byte_swap_copy(dst, src, 2, 4);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 8), (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
  byte_swap_copy(dst, src, 4, 2);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 8), (std::vector<uint8_t>{2, 1, 4, 3, 6, 5, 8, 7}));
  // Size 1 is a plain copy. The previous call left 4 in dst[2], so finding 3 there proves that the
  // copy happened.
  byte_swap_copy(dst, src, 3, 1);
  EXPECT_EQ(dst[2], 3);
  uint8_t keep[8] = {};
  byte_swap_copy(keep, src, 2, 3);  // other sizes copy nothing
  EXPECT_EQ(keep[0], 0);
  // Reverses `src` itself, so the size 1 call below starts from 4, 3, 2, 1 and must leave that
  // leading 4 in place.
  byte_swap_buffer(src, 2, 4);
  EXPECT_EQ(std::vector<uint8_t>(src, src + 8), (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
  byte_swap_buffer(src, 8, 1);
  EXPECT_EQ(src[0], 4);
}

// ---------------------------------------------------------------------------
// Windows

namespace {

// Element indices of a window, in window order (last dimension fastest).
std::vector<size_t> windowIndices(const std::vector<uint32_t>& hb, const std::vector<uint32_t>& hr,
                                  const std::vector<uint32_t>& b, const std::vector<uint32_t>& r) {
  // The walk needs at least one dimension and ranges of at least 1: it records a cell before
  // testing any limit, and with no dimensions it would never reach the return.
  const size_t n = hb.size();
  std::vector<uint32_t> x(b.begin(), b.begin() + n);
  std::vector<size_t> out;
  for (;;) {
    size_t idx = 0;
    // Row-major index, built up one dimension at a time. With base {0, 0}, range {4, 8} and
    // coordinates {1, 2} it goes 0 * 4 + 1 = 1, then 1 * 8 + 2 = 10.
    for (size_t d = 0; d < n; ++d) idx = idx * hr[d] + (x[d] - hb[d]);
    out.push_back(idx);
    size_t d = n;
    while (d > 0) {
      --d;
      // Steps the coordinates like an odometer. The last dimension advances first; one that passes
      // its limit returns to its base and carries into the dimension before it, and a carry out of
      // dimension 0 means that the window is exhausted.
      if (++x[d] < b[d] + r[d]) break;
      x[d] = b[d];
      if (d == 0) return out;
    }
  }
}

std::vector<double> readWindow(Spec& s, uint32_t typeout, std::vector<uint32_t> b,
                               std::vector<uint32_t> r, uint32_t offset, uint32_t count,
                               uint32_t* flag = nullptr) {
  // Sized for the requested count, which may exceed what the window holds, plus a few spare bytes.
  std::vector<uint8_t> out(count * tsize(typeout) + 8);
  int32_t size[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  uint32_t f = 0;
  auto B = arr8(b), R = arr8(r);
  // `count` is this function's own copy. The call lowers it to the number of elements delivered,
  // and the loops below rely on that, so the length of the result shows how far the read got.
  uint8_t* got =
      sasGetWindow2(s.counts.data(), s.counts.size(), out.data(), out.size(), &s.h, s.type, typeout,
                    B.data(), R.data(), size, offset, &count, flag ? flag : &f, 1);
  std::vector<double> v;
  // A refused read gives an empty list, which then fails the comparison with any nonempty
  // expectation.
  if (!got) return v;
  // Counts copied out of a foreign spectrum are still byte-reversed, so they are turned round in a
  // separate copy before decoding. Callers can then compare numbers without regard to byte order.
  if (s.reversed && unconverted(s.type, typeout)) {
    std::vector<uint8_t> copy(got, got + count * tsize(typeout));
    reverseElems(copy.data(), count, tsize(typeout));
    for (uint32_t i = 0; i < count; ++i)
      v.push_back(getElem(copy.data() + i * tsize(typeout), typeout));
    return v;
  }
  for (uint32_t i = 0; i < count; ++i) v.push_back(getElem(got + i * tsize(typeout), typeout));
  return v;
}

// Lets a list of numbers stand inside EXPECT_EQ. The commas of a bare braced list would be taken
// as separators of macro arguments.
std::vector<double> values(std::initializer_list<double> l) { return l; }

}  // namespace

TEST(Window, OneDimensionalWindowFromTheLowerBound) {
  for (bool rev : {false, true}) {
    Spec s({100}, {50}, 4, rev);
    s.fillIndex();
    // Window bases are channel numbers, not indices: the spectrum starts at channel 100, so
    // channel 120 is element 20.
    EXPECT_EQ(readWindow(s, 4, {120}, {10}, 0, 10),
              values({20, 21, 22, 23, 24, 25, 26, 27, 28, 29}));
    // The offset counts within the window. Starting at position 7 of 10 leaves three elements, so
    // the request for 100 is cut to 27, 28 and 29.
    EXPECT_EQ(readWindow(s, 6, {120}, {10}, 7, 100), values({27, 28, 29}));
  }
}

// The indices end at 31 and fit every type used, so one set of expected values serves all
// combinations of stored type, read type and byte order.
TEST(Window, TwoDimensionalWindows) {
  for (bool rev : {false, true}) {
    for (uint32_t type : {0u, 3u, 4u, 6u}) {
      Spec s({0, 0}, {4, 8}, type, rev);
      s.fillIndex();
      for (uint32_t out : {2u, 5u, 6u}) {
        EXPECT_EQ(readWindow(s, out, {1, 2}, {2, 3}, 0, 6), values({10, 11, 12, 18, 19, 20}));
        // Position 2 is the last element of the window's first row, so this read has to jump from
        // cell 12 to cell 18 partway through.
        EXPECT_EQ(readWindow(s, out, {1, 2}, {2, 3}, 2, 3), values({12, 18, 19}));
        std::vector<double> all;
        // A window over the full width of rows 1 and 2 covers cells 8 to 23 without a gap.
        for (int i = 8; i <= 23; ++i) all.push_back(i);
        EXPECT_EQ(readWindow(s, out, {1, 0}, {2, 8}, 0, 16), all);
      }
    }
  }
}

TEST(Window, ContiguousWindowIsOneConversionCall) {
  Capture::install();
  // Has to follow install(), which resets the mask to 0. The debug lines searched for below depend
  // on this bit.
  Capture::mask = 0x80;
  Spec s({0, 0}, {4, 8}, 4);
  s.fillIndex();
  readWindow(s, 4, {1, 0}, {2, 8}, 0, 16);
  EXPECT_NE(Capture::lines.find("Get window from contiguous block\n"), std::string::npos);
  EXPECT_EQ(Capture::lines.find("non contiguous"), std::string::npos);
  // Captured lines accumulate, so the text of the first read must go before the second one is
  // examined.
  Capture::lines.clear();
  readWindow(s, 4, {1, 2}, {2, 3}, 0, 6);
  EXPECT_NE(Capture::lines.find("Make up window from non contiguous block\n"), std::string::npos);
  sasSetWindowReporter(nullptr);
}

// Random windows of one to eight dimensions, in both byte orders, read and
// written at random positions, against a plain walk over the coordinates.
TEST(Window, RandomWindowsOfUpToEightDimensions) {
  withEachLoopKind([&] {
    // Seeded inside the lambda, so both loop kinds see the same windows and a reported trial
    // number can be reproduced.
    std::mt19937 rng(12345);
    auto pick = [&](uint32_t lo, uint32_t hi) {
      return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    for (int trial = 0; trial < 400; ++trial) {
      const uint32_t n = 1 + trial % 8;
      std::vector<uint32_t> hb(n), hr(n), b(n), r(n);
      for (uint32_t d = 0; d < n; ++d) {
        hb[d] = pick(0, 3) * 1000;
        // Ranges shrink beyond four dimensions to keep the arrays small: at most 3^8 = 6561 cells
        // with eight dimensions and 6^4 = 1296 with four.
        hr[d] = pick(1, n > 4 ? 3 : 6);
        b[d] = hb[d] + pick(0, hr[d] - 1);
        // Keeps the window inside the spectrum. With channels 1000 to 1005 and a window base of
        // 1004, the range can be at most 2.
        r[d] = pick(1, hb[d] + hr[d] - b[d]);
      }
      const bool rev = trial % 2;
      const uint32_t type = pick(0, 6), typeout = pick(0, 6);
      Spec s(hb, hr, type, rev);
      // Values below 100 fit all seven types, so the expected numbers do not depend on which types
      // were drawn.
      s.fillIndex(100);
      auto idx = windowIndices(hb, hr, b, r);
      const uint32_t offset = pick(0, static_cast<uint32_t>(idx.size()) - 1);
      // May reach past the end of the window, even from offset 0, so that the cut to the remaining
      // elements is exercised too.
      const uint32_t count = pick(1, static_cast<uint32_t>(idx.size()) + 3);
      std::vector<double> expect;
      for (size_t i = offset; i < idx.size() && i < offset + count; ++i)
        expect.push_back(s.get(idx[i]));
      ASSERT_EQ(readWindow(s, typeout, b, r, offset, count), expect) << "trial " << trial;

      // Write 200 + ordinal into the same positions, supplied as `typeout`.
      std::vector<uint8_t> data(count * tsize(typeout));
      // Supplies 100 to 126, which a signed byte can hold. The old contents are below 100, so a
      // cell that was missed or wrongly overwritten always shows.
      for (uint32_t i = 0; i < count; ++i)
        putElem(data.data() + i * tsize(typeout), typeout, 100 + i % 27);
      Spec before = s;
      uint32_t flag = 0, written = count;
      auto B = arr8(b), R = arr8(r);
      ASSERT_EQ(sasPutWindow(s.counts.data(), s.counts.size(), data.data(), data.size(), &s.h, type,
                             typeout, B.data(), R.data(), offset, &written, &flag),
                0);
      // The write lowers its count in the same way as the read, so both must agree on how many
      // elements lie between the offset and the window's end.
      ASSERT_EQ(written, expect.size());
      std::vector<double> want(s.cells);
      for (size_t i = 0; i < s.cells; ++i) want[i] = before.get(i);
      // Lays the new values over a snapshot of the old contents. The comparison then runs over the
      // whole array, which also catches stores outside the window.
      for (size_t i = 0; i < expect.size(); ++i) want[idx[offset + i]] = 100 + i % 27;
      for (size_t i = 0; i < s.cells; ++i)
        ASSERT_EQ(s.get(i), want[i]) << "trial " << trial << " cell " << i;
      EXPECT_EQ(flag, 0u);
    }
  });
}

TEST(Window, NonContiguousWriteOfBytesIntoA32BitArray) {
  Spec s({0, 0}, {4, 8}, 4);
  uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  auto B = arr8({1, 2}), R = arr8({2, 3});
  uint32_t flag = 0, count = 6;
  ASSERT_EQ(sasPutWindow(s.counts.data(), s.counts.size(), data, 6, &s.h, 4, 0, B.data(), R.data(),
                         0, &count, &flag),
            0);
  const size_t at[6] = {10, 11, 12, 18, 19, 20};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.get(at[i]), i + 1);
  // The array started at zero and its type is unsigned, so a total of 1 + 2 + ... + 6 = 21 means
  // that no cell outside the window was touched.
  double sum = 0;
  for (size_t i = 0; i < s.cells; ++i) sum += s.get(i);
  EXPECT_EQ(sum, 21);
}

TEST(Window, ForeignSpectrumReads) {
  Spec host({0}, {4}, 2), rev({0}, {4}, 2, true);
  // 40000 and 65535 have the top bit of a 16-bit word set and would turn negative if the
  // conversion to float treated them as signed.
  const double v[4] = {1, 300, 40000, 65535};
  for (int i = 0; i < 4; ++i) host.set(i, v[i]), rev.set(i, v[i]);
  // As float: the host-order twin's values, large unsigned values positive.
  EXPECT_EQ(readWindow(rev, 6, {0}, {4}, 0, 4), readWindow(host, 6, {0}, {4}, 0, 4));
  EXPECT_EQ(readWindow(rev, 6, {0}, {4}, 0, 4), values({1, 300, 40000, 65535}));
  // Unconverted with a copy: still byte-reversed in the buffer.
  uint8_t out[8] = {};
  int32_t size[8] = {1};
  auto B = arr8({0}), R = arr8({4});
  uint32_t flag = 0, count = 4;
  ASSERT_EQ(sasGetWindow2(rev.counts.data(), rev.counts.size(), out, 8, &rev.h, 2, 2, B.data(),
                          R.data(), size, 0, &count, &flag, 1),
            out);
  EXPECT_EQ(out[2], 0x01);  // 300 = 0x012C, big-endian
  EXPECT_EQ(out[3], 0x2C);
  EXPECT_EQ(flag, 0u);  // the disc flavour never marks the byte order
}

TEST(Window, WriteIntoAForeignSpectrum) {
  withEachLoopKind([&] {
    Spec s({0}, {2}, 2, true);
    // 70000 is 65536 + 4464. Only the low 16 bits fit the stored type, so 4464 remains and the
    // overflow is flagged.
    int32_t in[2] = {1, 70000};
    auto B = arr8({0}), R = arr8({2});
    uint32_t flag = 0, count = 2;
    ASSERT_EQ(sasPutWindow(s.counts.data(), s.counts.size(), reinterpret_cast<uint8_t*>(in), 8,
                           &s.h, 2, 5, B.data(), R.data(), 0, &count, &flag),
              0);
    EXPECT_EQ(s.counts[0], 0);  // stored big-endian
    EXPECT_EQ(s.counts[1], 1);
    EXPECT_EQ(s.get(0), 1);
    EXPECT_EQ(s.get(1), 4464);
    EXPECT_EQ(flag, 0xFFFFFFFFu);
  });
}

TEST(Window, ReadWithoutCopyPointsIntoTheCounts) {
  Spec s({0, 0}, {4, 8}, 4);
  s.fillIndex();
  std::vector<uint8_t> out(64, 0xEE);
  int32_t size[8] = {1, 1};
  auto B = arr8({1, 0}), R = arr8({2, 8});
  uint32_t flag = 0, count = 16;
  uint8_t* r = sasGetWindow2(s.counts.data(), s.counts.size(), out.data(), out.size(), &s.h, 4, 4,
                             B.data(), R.data(), size, 0, &count, &flag, 0);
  // The window starts at element 1 * 8 + 0 = 8, which is 32 bytes into the counts. The result
  // aliases the spectrum, so writing through it would change the stored counts.
  EXPECT_EQ(r, s.counts.data() + 8 * 4);
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
  EXPECT_EQ(count, 16u);
}

TEST(Window, CellSizesBelowTwoReadWithoutDownSampling) {
  Spec s({0, 0}, {4, 8}, 4);
  s.fillIndex();
  std::vector<uint8_t> out(128);
  // Cell sizes of 0 and below count as 1. The call writes the corrected sizes back into this
  // array, so it must be writable.
  int32_t size[8] = {0, -3, 5, 5, 5, 5, 5, 5};
  auto B = arr8({0, 0}), R = arr8({4, 8});
  uint32_t flag = 0, count = 32;
  ASSERT_NE(sasGetWindow2(s.counts.data(), s.counts.size(), out.data(), 32 * 4, &s.h, 4, 4,
                          B.data(), R.data(), size, 0, &count, &flag, 1),
            nullptr);
  EXPECT_EQ(size[0], 1);
  EXPECT_EQ(size[1], 1);
  EXPECT_EQ(size[2], 5);  // beyond the spectrum's dimensions: untouched
  EXPECT_EQ(count, 32u);
  // {1, 4} goes to the down-sampler: 4 rows of 2 cells, each a row maximum.
  int32_t down[8] = {1, 4};
  // Set again because the call lowers it: 32 elements grouped by four give 8.
  count = 32;
  uint8_t* r = sasGetWindow2(s.counts.data(), s.counts.size(), out.data(), out.size(), &s.h, 4, 4,
                             B.data(), R.data(), down, 0, &count, &flag, 1);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(count, 8u);
  // Cell i covers elements 4i to 4i + 3, and because the counts rise with the index the maximum is
  // the last of them: 3, 7, 11 and so on.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(getElem(r + 4 * i, 4), 4 * i + 3);
}

TEST(Window, RangeCheck) {
  Capture::install();
  // Channels 10 to 29 by 0 to 2, which makes 60 elements, the limit to which the oversized count
  // below is lowered.
  const uint32_t hb[8] = {10, 0}, hr[8] = {20, 3};
  // The row with base 12, range 20 and count 0 breaks two rules and expects the range message, so
  // ranges are tested before the count. A count of 0 is refused, while one that is too large is
  // lowered.
  struct Case {
    std::vector<uint32_t> base, range;
    uint32_t count;
    const char* text;  // null: passes
    uint32_t lowered;
  } cases[] = {
      {{9, 0}, {1, 1}, 1, "Invalid base value", 0},
      {{30, 0}, {1, 1}, 1, "Invalid range value", 0},  // base at the upper end
      {{31, 0}, {1, 1}, 1, "Invalid base value", 0},
      {{10, 0}, {0, 1}, 1, "Invalid range value", 0},
      {{10, 0}, {21, 1}, 1, "Invalid range value", 0},
      {{10, 1}, {20, 3}, 1, "Invalid range value", 0},
      {{10, 0}, {20, 3}, 0, "Invalid count value", 0},
      {{12, 0}, {20, 3}, 0, "Invalid range value", 0},
      {{10, 0}, {20, 3}, 1000, nullptr, 60},
      {{10, 0}, {20, 3}, 5, nullptr, 5},
  };
  for (const auto& c : cases) {
    // A copy, because the check writes the lowered count back through the pointer.
    uint32_t count = c.count;
    auto B = arr8(c.base), R = arr8(c.range);
    int rc = sasCheckRange(kSpectrumMagic, "s1", B.data(), R.data(), hb, hr, 2, &count);
    if (c.text) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(Capture::text, c.text);
      EXPECT_EQ(Capture::code, SAS_PARAMETER_INVALID);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(count, c.lowered);
    }
  }
  // A sum beyond 4294967295 is no wrap-around.
  const uint32_t hb1[8] = {0}, hr1[8] = {0xFFFFFFFFu};
  uint32_t count = 1;
  auto B = arr8({0xFFFFFFF0u}), R = arr8({0x20});
  // 0xFFFFFFF0 + 0x20 would be 16 in 32-bit arithmetic and would look valid. The reported value is
  // the offending range, in decimal.
  EXPECT_EQ(sasCheckRange(kSpectrumMagic, "s1", B.data(), R.data(), hb1, hr1, 1, &count), -1);
  EXPECT_EQ(Capture::text, "Invalid range value");
  EXPECT_EQ(Capture::value, "32");
  // Header words of a foreign spectrum are reversed first.
  const uint32_t hb2[8] = {plosk::bswap32(10)}, hr2[8] = {plosk::bswap32(20)};
  count = 100;
  B = arr8({10});
  R = arr8({20});
  EXPECT_EQ(sasCheckRange(kSwappedMagic, "s1", B.data(), R.data(), hb2, hr2, 1, &count), 0);
  EXPECT_EQ(count, 20u);
  // The debug line of a bad base.
  Capture::mask = 0x20;
  B = arr8({5});
  sasCheckRange(kSpectrumMagic, "s1", B.data(), R.data(), hb, hr, 1, &count);
  // The message numbers dimensions from 1 and shows both limits, the upper one as its sum 10 + 20
  // and as the result 30.
  EXPECT_EQ(Capture::lines, "check base: dim 1, (5<10) || (5>(10+20)(30))\n");
  sasSetWindowReporter(nullptr);
}

TEST(Window, Failures) {
  Capture::install();
  Spec s({0, 0}, {4, 8}, 4);
  s.fillIndex();
  // The filler shows at the end which bytes were written by any of these calls.
  std::vector<uint8_t> out(256, 0xEE);
  int32_t size[8] = {1, 1};
  uint32_t flag = 0;
  // The two byte lengths are parameters, so a case can claim less memory than really exists and
  // probe a limit without an actual overrun.
  auto get = [&](std::vector<uint32_t> b, std::vector<uint32_t> r, uint32_t type, uint32_t typeout,
                 uint32_t offset, uint32_t count, size_t spectrumBytes, size_t outBytes) {
    auto B = arr8(b), R = arr8(r);
    return sasGetWindow2(s.counts.data(), spectrumBytes, out.data(), outBytes, &s.h, type, typeout,
                         B.data(), R.data(), size, offset, &count, &flag, 1);
  };
  // Position at the window's end: contiguous and block paths.
  EXPECT_EQ(get({0, 0}, {4, 8}, 4, 4, 32, 1, 128, 256), nullptr);
  EXPECT_EQ(Capture::code, SAS_DATA_ACCESS_ERROR);
  // Reset so that the next check cannot pass on the code of the failure before it.
  Capture::code = -1;
  EXPECT_EQ(get({1, 2}, {2, 3}, 4, 4, 6, 1, 128, 256), nullptr);
  EXPECT_EQ(Capture::code, SAS_DATA_ACCESS_ERROR);
  // Array type 9.
  EXPECT_EQ(get({0, 0}, {4, 8}, 9, 4, 0, 1, 128, 256), nullptr);
  EXPECT_EQ(Capture::code, SAS_PARAMETER_INVALID);
  EXPECT_EQ(get({0, 0}, {4, 8}, 4, 9, 0, 1, 128, 256), nullptr);
  // Count memory shorter than the window (a half-matrix array holds half).
  Capture::code = -1;
  EXPECT_EQ(get({0, 0}, {4, 8}, 4, 4, 0, 32, 64, 256), nullptr);
  EXPECT_EQ(Capture::code, SAS_DATA_ACCESS_ERROR);
  // The block path needs its own length check: this window begins at element 2 * 8 + 2 = 18, byte
  // 72, already beyond the 64 bytes given.
  EXPECT_EQ(get({2, 2}, {2, 3}, 4, 4, 0, 6, 64, 256), nullptr);
  EXPECT_NE(get({0, 0}, {4, 8}, 4, 4, 0, 16, 64, 256), nullptr);  // the stored half reads
  // Caller's buffer too small.
  Capture::code = -1;
  EXPECT_EQ(get({0, 0}, {4, 8}, 4, 4, 0, 32, 128, 127), nullptr);
  EXPECT_EQ(Capture::code, SAS_PARAMETER_INVALID);
  EXPECT_EQ(get({1, 2}, {2, 3}, 4, 4, 0, 6, 128, 23), nullptr);
  // The one successful read through `get` filled 64 bytes. The other 192 still hold the filler, so
  // no refused read wrote there.
  EXPECT_EQ(std::count(out.begin() + 64, out.end(), 0xEE), 192);
  // Header of nine dimensions.
  Spec bad({0, 0}, {4, 8}, 4);
  // The header has room for eight bases and ranges, so a dimension count of 9 must be refused
  // before it is used to index them.
  bad.h.dimension = 9;
  auto B = arr8({0, 0}), R = arr8({4, 8});
  uint32_t count = 1;
  EXPECT_EQ(sasGetWindow2(bad.counts.data(), bad.counts.size(), out.data(), out.size(), &bad.h, 4,
                          4, B.data(), R.data(), size, 0, &count, &flag, 1),
            nullptr);
  EXPECT_EQ(Capture::text, "Invalid dimension value");
  // A header of 2^32 elements over 64 bytes of counts: indices past 2^32
  // do not wrap back into the memory.
  Spec huge({0, 0}, {1, 1}, 4);
  huge.h.range[0] = huge.h.range[1] = 65536;
  std::vector<uint8_t> mem(64, 0);
  // The window starts at element 65535 * 65536 + 65000 = 4294966760, while `mem` holds 16
  // elements. The extent of the header must not be mistaken for the memory present.
  B = arr8({65535, 65000});
  R = arr8({1, 10});
  count = 10;
  EXPECT_EQ(sasGetWindow2(mem.data(), mem.size(), out.data(), out.size(), &huge.h, 4, 4, B.data(),
                          R.data(), size, 0, &count, &flag, 1),
            nullptr);
  EXPECT_EQ(Capture::code, SAS_DATA_ACCESS_ERROR);
  count = 10;
  EXPECT_EQ(sasPutWindow(mem.data(), mem.size(), out.data(), out.size(), &huge.h, 4, 4, B.data(),
                         R.data(), 0, &count, &flag),
            -1);
  // Valid in the first dimension only: 65000 + 65536 = 130536 lies beyond the 65536 channels of
  // the second.
  R = arr8({1, 65536});
  EXPECT_EQ(
      sasCheckRange(kSpectrumMagic, "s", B.data(), R.data(), huge.h.base, huge.h.range, 2, &count),
      -1);
  // Eight dimensions of 2^32 channels each: refused before any arithmetic.
  Spec vast({0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1}, 4);
  // The product of these ranges is far beyond 64 bits, so an element count computed from them
  // would be meaningless.
  for (int d = 0; d < 8; ++d) vast.h.range[d] = 0xFFFFFFFFu;
  B = arr8({0, 0, 0, 0, 0, 0, 0, 0});
  R = arr8({1, 1, 1, 1, 1, 1, 2, 2});
  count = 4;
  Capture::text.clear();
  EXPECT_EQ(sasGetWindow2(mem.data(), mem.size(), out.data(), out.size(), &vast.h, 4, 4, B.data(),
                          R.data(), size, 0, &count, &flag, 1),
            nullptr);
  EXPECT_EQ(Capture::text, "Invalid spectrum extent");
  // Down-sampling of three dimensions.
  Spec cube({0, 0, 0}, {2, 2, 2}, 4);
  // A size of 2 in a single dimension is enough to request down-sampling, which is refused here
  // because the spectrum has three dimensions.
  int32_t down[8] = {2, 1, 1};
  count = 8;
  B = arr8({0, 0, 0});
  R = arr8({2, 2, 2});
  EXPECT_EQ(sasGetWindow2(cube.counts.data(), cube.counts.size(), out.data(), out.size(), &cube.h,
                          4, 4, B.data(), R.data(), down, 0, &count, &flag, 1),
            nullptr);
  EXPECT_EQ(Capture::code, SAS_DATA_ACCESS_ERROR);
  // The same flag word went through the calls above, so neither the refused reads nor the
  // successful one may have marked an overflow.
  EXPECT_EQ(flag, 0u);
  sasSetWindowReporter(nullptr);
}

TEST(Window, WriteFailuresChangeNothing) {
  Capture::install();
  Spec s({0, 0}, {4, 8}, 4);
  // All bytes are 1 and the spectrum is all zero, so even a partial store would be noticed.
  std::vector<uint8_t> data(32 * 4, 1);
  auto put = [&](std::vector<uint32_t> b, std::vector<uint32_t> r, uint32_t typein, uint32_t offset,
                 uint32_t count, size_t spectrumBytes, size_t dataBytes) {
    auto B = arr8(b), R = arr8(r);
    uint32_t flag = 0;
    return sasPutWindow(s.counts.data(), spectrumBytes, data.data(), dataBytes, &s.h, 4, typein,
                        B.data(), R.data(), offset, &count, &flag);
  };
  EXPECT_EQ(put({0, 0}, {4, 8}, 4, 0, 32, 128, 127), -1);  // supplied counts too short
  EXPECT_EQ(Capture::code, SAS_PARAMETER_INVALID);
  EXPECT_EQ(put({0, 0}, {4, 8}, 4, 32, 1, 128, 128), -1);  // position at the end
  EXPECT_EQ(Capture::code, SAS_DATA_ACCESS_ERROR);
  EXPECT_EQ(put({1, 1}, {2, 2}, 4, 4, 1, 128, 128), -1);
  EXPECT_EQ(put({0, 0}, {4, 8}, 4, 0, 32, 100, 128), -1);      // count memory too short
  EXPECT_EQ(put({0, 0}, {4, 8}, 0x104, 0, 32, 128, 128), -1);  // a plain type word here
  EXPECT_EQ(put({0, 0}, {5, 8}, 4, 0, 32, 128, 128), -1);
  EXPECT_EQ(std::count(s.counts.begin(), s.counts.end(), 0), 128);
  // The supplied buffer is checked as well as the spectrum: a refused write must not have
  // rearranged the caller's data.
  EXPECT_EQ(data, std::vector<uint8_t>(128, 1));
  sasSetWindowReporter(nullptr);
}

TEST(WindowIndex, CoordinatesAndRows) {
  const uint32_t hb[8] = {0, 0}, hr[8] = {4, 8};
  uint32_t x[8] = {1, 2};
  EXPECT_EQ(sasGetIndex(kSpectrumMagic, x, hb, hr, 2), 10u);
  const uint32_t shb[8] = {plosk::bswap32(0), plosk::bswap32(0)};
  const uint32_t shr[8] = {plosk::bswap32(4), plosk::bswap32(8)};
  EXPECT_EQ(sasGetIndex(kSwappedMagic, x, shb, shr, 2), 10u);
  const uint32_t b[8] = {1, 2}, r[8] = {2, 3};
  // Position 4 in a window of 2 rows by 3 columns is row 1, column 1. Added to the base {1, 2},
  // that gives {2, 3}.
  EXPECT_EQ(sasGetCoords(x, b, r, 2, 4), 0);
  EXPECT_EQ(x[0], 2u);
  EXPECT_EQ(x[1], 3u);
  // A marker outside the window: position 6 is one past its six elements, and the refused call
  // must leave the coordinates alone.
  x[0] = 77;
  EXPECT_NE(sasGetCoords(x, b, r, 2, 6), 0);
  EXPECT_EQ(x[0], 77u);
  // The last column of the first row. Moving to the next row has to return the last dimension to
  // its base as well as advance the one before it.
  x[0] = 1, x[1] = 3;
  EXPECT_EQ(sasNextRow(x, b, r, 2), 0);
  EXPECT_EQ(x[0], 2u);
  EXPECT_EQ(x[1], 2u);
  EXPECT_EQ(sasNextRow(x, b, r, 2), -1);
  // With one dimension the whole window is a single row, so there is no next one.
  EXPECT_EQ(sasNextRow(x, b, r, 1), -1);
}
