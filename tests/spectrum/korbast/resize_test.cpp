// Down-sampled reads: each cell the largest count of its block, for one-
// and two-dimensional spectra of every type in both byte orders.
#include "resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "window_fixture.h"

using namespace wtest;

namespace {

// Runs the down-sampling functions in the resize table and compares their cells with known values
// or with a plain walk over the same counts. The helper down picks the table entry by the
// spectrum's type, calls it and decodes the delivered cells to doubles, while reference computes
// the expected ones independently. Output buffers are prefilled with 0xEE so that a test can tell
// when nothing was written. Tests of refused calls read the reported code and text from Capture
// and remove the reporter afterwards.
struct Result {
  uint8_t* ptr = nullptr;
  uint32_t count = 0;
  uint32_t flag = 0;
  std::vector<double> cells;
};

// Without a buffer from the caller the output goes to a local one that ends with this call. The
// returned ptr is then good only for a null check, and the values are read from cells.
Result down(Spec& s, uint32_t typeout, std::vector<uint32_t> b, std::vector<uint32_t> r,
            std::vector<int32_t> size, uint32_t offset, uint32_t count,
            std::vector<uint8_t>* out = nullptr) {
  std::vector<uint8_t> local(4096, 0xEE);
  if (!out) out = &local;
  auto B = arr8(b), R = arr8(r);
  size.resize(8, 1);
  Result res;
  // The count goes in as the number of cells wanted and comes back as the number delivered, which
  // bounds the loop below.
  res.count = count;
  res.ptr = resize[s.type](s.counts.data(), s.counts.size(), out->data(), out->size(), &s.h, s.type,
                           typeout, B.data(), R.data(), size.data(), offset, &res.count, &res.flag);
  if (res.ptr)
    for (uint32_t i = 0; i < res.count; ++i)
      res.cells.push_back(getElem(res.ptr + i * tsize(typeout), typeout));
  return res;
}

// The expected cells of a down-sampled window, by a plain walk.
std::vector<double> reference(const Spec& s, std::vector<uint32_t> hb, std::vector<uint32_t> hr,
                              std::vector<uint32_t> b, std::vector<uint32_t> r,
                              std::vector<int32_t> size, uint32_t offset, uint32_t count) {
  const bool two = hb.size() == 2;
  const uint32_t xs = std::max(size[0], 1), ys = two ? std::max(size[1], 1) : 1;
  // Integer division drops a partial block at the upper end. yr is the extent of the whole
  // spectrum, not of the window, because it is the distance between rows in the counts.
  const uint32_t xc = r[0] / xs, yc = two ? r[1] / ys : 1, yr = two ? hr[1] : 1;
  std::vector<double> out;
  // Cells are numbered with the second dimension running fastest, so k / yc is the row and k % yc
  // the column.
  for (uint32_t k = offset; k < xc * yc && out.size() < count; ++k) {
    const uint32_t i = k / yc, j = k % yc;
    // Starting at zero means a block of negative counts yields 0, and a NaN never wins because
    // comparing with it is false.
    double m = 0;
    for (uint32_t a = 0; a < xs; ++a)
      for (uint32_t c = 0; c < ys; ++c) {
        // Window bounds are channel numbers, so the spectrum's own lower bound is subtracted to
        // get an index into the counts.
        size_t x = b[0] - hb[0] + i * xs + a, y = (two ? b[1] - hb[1] : 0) + j * ys + c;
        double v = s.get(x * yr + y);
        if (v > m) m = v;
      }
    out.push_back(m);
  }
  return out;
}

}  // namespace

TEST(Resize, OneDimensionalBlocks) {
  Spec s({0}, {100}, 4);
  std::mt19937 rng(7);
  for (size_t i = 0; i < 100; ++i) s.set(i, rng() % 1000);
  auto res = down(s, 4, {0}, {100}, {10}, 0, 100);
  ASSERT_EQ(res.ptr != nullptr, true);
  EXPECT_EQ(res.cells, reference(s, {0}, {100}, {0}, {100}, {10}, 0, 100));
  EXPECT_EQ(res.cells.size(), 10u);
  // Cell size 3 over 10 channels: three cells, the tenth channel left out.
  Spec t({0}, {10}, 4);
  // The 500 in the tenth channel would show up in a result that wrongly included the remainder.
  for (size_t i = 0; i < 10; ++i) t.set(i, i == 9 ? 500 : i);
  EXPECT_EQ(down(t, 4, {0}, {10}, {3}, 0, 10).cells, (std::vector<double>{2, 5, 8}));
}

// 8 / 9 is zero cells along one dimension. That is a success with nothing to deliver: the output
// pointer comes back, the count is 0 and the buffer stays as it was.
TEST(Resize, CellLargerThanTheExtentDeliversNothing) {
  Spec s({0, 0}, {8, 8}, 4);
  s.fillIndex();
  for (auto size : {std::vector<int32_t>{9, 1}, std::vector<int32_t>{1, 9}}) {
    std::vector<uint8_t> out(64, 0xEE);
    auto res = down(s, 4, {0, 0}, {8, 8}, size, 0, 10, &out);
    EXPECT_EQ(res.ptr, out.data());
    EXPECT_EQ(res.count, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
  }
}

// The counts run from -10000 to 9999, so sign handling matters in both byte orders. The inner
// window has 50 / 7 = 7 rows and 37 / 6 = 6 columns, 42 cells in all, of which 30 are read from
// the fourth on.
TEST(Resize, TwoDimensionalCellsAndOffsets) {
  withEachLoopKind([&] {
    for (bool rev : {false, true}) {
      Spec s({0, 0}, {64, 64}, 5, rev);
      std::mt19937 rng(11);
      for (size_t i = 0; i < s.cells; ++i) s.set(i, static_cast<int32_t>(rng() % 20000) - 10000);
      auto all = down(s, 5, {0, 0}, {64, 64}, {8, 4}, 0, 1000);
      ASSERT_EQ(all.cells.size(), 128u);  // 8 rows of 16 cells
      EXPECT_EQ(all.cells, reference(s, {0, 0}, {64, 64}, {0, 0}, {64, 64}, {8, 4}, 0, 1000));
      // Offset 20 starts at row 1, column 4.
      auto part = down(s, 5, {0, 0}, {64, 64}, {8, 4}, 20, 5);
      EXPECT_EQ(part.cells, std::vector<double>(all.cells.begin() + 20, all.cells.begin() + 25));
      // A window inside the spectrum, cut remainders at the upper ends.
      EXPECT_EQ(down(s, 5, {3, 5}, {50, 37}, {7, 6}, 3, 30).cells,
                reference(s, {0, 0}, {64, 64}, {3, 5}, {50, 37}, {7, 6}, 3, 30));
    }
  });
}

TEST(Resize, SpectrumWithALowerBound) {
  Spec s({100}, {20}, 2);
  s.fillIndex();
  EXPECT_EQ(down(s, 2, {100}, {20}, {5}, 0, 4).cells, (std::vector<double>{4, 9, 14, 19}));
  // Channel 110 is index 10, so the blocks cover indexes 10 to 14 and 15 to 19.
  EXPECT_EQ(down(s, 2, {110}, {10}, {5}, 0, 4).cells, (std::vector<double>{14, 19}));
}

TEST(Resize, ThreeDimensionsGiveNull) {
  Capture::install();
  Spec s({0, 0, 0}, {4, 4, 4}, 4);
  std::vector<uint8_t> out(64, 0xEE);
  auto res = down(s, 4, {0, 0, 0}, {4, 4, 4}, {2, 2, 2}, 0, 8, &out);
  EXPECT_EQ(res.ptr, nullptr);
  EXPECT_EQ(res.flag, 0u);
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
  EXPECT_EQ(Capture::code, -1);  // nothing reported of its own
  sasSetWindowReporter(nullptr);
}

// Pairs of negative counts give 0, the starting value of the maximum. The largest unsigned values
// must win over small ones, which a signed comparison would get wrong, and NaN is passed over in
// either position.
TEST(Resize, ComparisonPerType) {
  withEachLoopKind([&] {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
      uint32_t type;
      double a, b, largest;
    } cases[] = {
        {3, -5, -7, 0},       {5, 5, -1, 5},
        {2, 65535, 1, 65535}, {4, 4294967295.0, 7, 4294967295.0},
        {6, nan, 2.5, 2.5},   {6, -1.0, -2.0, 0},
        {1, -100, -3, 0},     {1, 100, 3, 100},
        {0, 200, 255, 255},   {6, 2.5, nan, 2.5},
    };
    for (const auto& c : cases) {
      for (bool rev : {false, true}) {
        Spec s({0}, {2}, c.type, rev);
        s.set(0, c.a);
        s.set(1, c.b);
        auto res = down(s, c.type, {0}, {2}, {2}, 0, 1);
        ASSERT_EQ(res.cells.size(), 1u);
        EXPECT_EQ(res.cells[0], c.largest) << "type " << c.type << (rev ? " reversed" : "");
      }
    }
  });
}

TEST(Resize, ForeignSpectrumGivesTheHostCopysCells) {
  withEachLoopKind([&] {
    for (uint32_t type = 0; type < 7; ++type) {
      Spec host({0, 0}, {12, 10}, type), rev({0, 0}, {12, 10}, type, true);
      std::mt19937 rng(type);
      for (size_t i = 0; i < host.cells; ++i) {
        // Values below 120 fit every type, the signed 8-bit one included, so the same numbers can
        // be stored in all of them.
        double v = static_cast<double>(rng() % 120);
        host.set(i, v);
        rev.set(i, v);
      }
      auto a = down(host, type, {0, 0}, {12, 10}, {3, 2}, 0, 100);
      auto b = down(rev, type, {0, 0}, {12, 10}, {3, 2}, 0, 100);
      EXPECT_EQ(a.cells, b.cells) << "type " << type;
      EXPECT_EQ(a.cells, reference(host, {0, 0}, {12, 10}, {0, 0}, {12, 10}, {3, 2}, 0, 100));
    }
  });
}

TEST(Resize, ConvertedCells) {
  Spec s({0}, {8}, 2);
  for (size_t i = 0; i < 8; ++i) s.set(i, 1000 * i);
  auto f = down(s, 6, {0}, {8}, {2}, 0, 4);
  EXPECT_EQ(f.cells, (std::vector<double>{1000, 3000, 5000, 7000}));
  EXPECT_EQ(f.flag, 0u);
  // 16-bit maxima as 8-bit: low-order bits and the overflow flag.
  auto b = down(s, 0, {0}, {8}, {4}, 0, 2);
  // The maximum is taken before the conversion. The first block holds 0, 1000, 2000 and 3000,
  // giving 3000 % 256 = 184; converting first would have made 1000 the winner with 232.
  EXPECT_EQ(b.cells, (std::vector<double>{3000 % 256, 7000 % 256}));
  EXPECT_EQ(b.flag, 0xFFFFFFFEu);
}

// Forty channels in blocks of four make ten cells. Offset 8 leaves two of them however many are
// asked for, and offset 10 leaves none.
TEST(Resize, CountAndOffsetLimits) {
  Spec s({0}, {40}, 4);
  s.fillIndex();
  EXPECT_EQ(down(s, 4, {0}, {40}, {4}, 0, 3).cells, (std::vector<double>{3, 7, 11}));
  EXPECT_EQ(down(s, 4, {0}, {40}, {4}, 8, 100).cells, (std::vector<double>{35, 39}));
  // Counts with the top bit set are treated like zero, not as very large requests.
  for (uint32_t count : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> out(64, 0xEE);
    auto res = down(s, 4, {0}, {40}, {4}, 0, count, &out);
    EXPECT_EQ(res.count, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
  }
  EXPECT_EQ(down(s, 4, {0}, {40}, {4}, 10, 5).count, 0u);
}

// Each call here breaks one condition and must return null. The count is set to 16 again before
// each call because the function may change it, and the checks at the end show that no refusal
// touched the buffer or the flag.
TEST(Resize, BoundsAreChecked) {
  Capture::install();
  Spec s({0, 0}, {16, 16}, 4);
  s.fillIndex();
  std::vector<uint8_t> out(64, 0xEE);
  auto B = arr8({0, 0}), R = arr8({16, 16});
  int32_t size[8] = {4, 4};
  uint32_t flag = 0, count = 16;
  // Count memory of half the array.
  EXPECT_EQ(resize[4](s.counts.data(), s.counts.size() / 2, out.data(), out.size(), &s.h, 4, 4,
                      B.data(), R.data(), size, 0, &count, &flag),
            nullptr);
  EXPECT_EQ(Capture::code, SAS_DATA_ACCESS_ERROR);
  // Output buffer too small for the cells.
  count = 16;
  // Sixteen cells of four bytes need 64 bytes, so 63 is one short.
  EXPECT_EQ(resize[4](s.counts.data(), s.counts.size(), out.data(), 63, &s.h, 4, 4, B.data(),
                      R.data(), size, 0, &count, &flag),
            nullptr);
  EXPECT_EQ(Capture::code, SAS_PARAMETER_INVALID);
  // A window outside the spectrum.
  auto R2 = arr8({16, 17});
  count = 16;
  EXPECT_EQ(resize[4](s.counts.data(), s.counts.size(), out.data(), out.size(), &s.h, 4, 4,
                      B.data(), R2.data(), size, 0, &count, &flag),
            nullptr);
  EXPECT_EQ(Capture::text, "Invalid range value");
  // A member for another type than the one named.
  count = 16;
  EXPECT_EQ(resize[2](s.counts.data(), s.counts.size(), out.data(), out.size(), &s.h, 4, 4,
                      B.data(), R.data(), size, 0, &count, &flag),
            nullptr);
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
  EXPECT_EQ(flag, 0u);
  sasSetWindowReporter(nullptr);
}
