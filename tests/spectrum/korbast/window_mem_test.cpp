// The memory flavour's byte-order handling: bit 0 of the flag word on
// reads, and bit 8 of the write type word (set: little-endian supplied
// counts) on writes.
#include <gtest/gtest.h>

#include <bit>

#include "resize.h"
#include "window_fixture.h"

using namespace wtest;

static_assert(std::endian::native == std::endian::little, "these cases are written for x86-64");

namespace {

constexpr uint32_t kLE = 0x100;

uint32_t readFlag(Spec& s, uint32_t typeout, std::vector<uint32_t> b, std::vector<uint32_t> r,
                  std::vector<int32_t> size = {1, 1}) {
  std::vector<uint8_t> out(s.cells * 4 + 8);
  auto B = arr8(b), R = arr8(r);
  size.resize(8, 1);
  uint32_t flag = 0, count = static_cast<uint32_t>(s.cells);
  EXPECT_NE(sasGetWindow2(s.counts.data(), s.counts.size(), out.data(), out.size(), &s.h, s.type,
                          typeout, B.data(), R.data(), size.data(), 0, &count, &flag, 1),
            nullptr);
  return flag;
}

int put(Spec& s, std::vector<uint8_t>& data, uint32_t typein, uint32_t* flag,
        std::vector<uint32_t> b, std::vector<uint32_t> r) {
  auto B = arr8(b), R = arr8(r);
  uint32_t count = static_cast<uint32_t>(data.size() / tsize(typein & 0xFF));
  return sasPutWindow(s.counts.data(), s.counts.size(), data.data(), data.size(), &s.h, s.type,
                      typein, B.data(), R.data(), 0, &count, flag);
}

}  // namespace

TEST(WindowMemory, ReadsMarkLittleEndianCounts) {
  Spec host({0, 0}, {4, 8}, 2), rev({0, 0}, {4, 8}, 2, true);
  host.fillIndex();
  rev.fillIndex();
  struct Case {
    Spec* s;
    uint32_t typeout;
    std::vector<uint32_t> b, r;
    uint32_t flag;
  } cases[] = {
      {&host, 2, {0, 0}, {4, 8}, 1},  // host order, unconverted
      {&host, 3, {1, 2}, {2, 3}, 1},  // host order, same width, block path
      {&host, 6, {0, 0}, {4, 8}, 1},  // converted
      {&rev, 2, {0, 0}, {4, 8}, 0},   // foreign counts handed back as they are
      {&rev, 3, {1, 2}, {2, 3}, 0},
      {&rev, 4, {0, 0}, {4, 8}, 1},  // foreign counts converted to host order
      {&rev, 6, {1, 2}, {2, 3}, 1},
  };
  for (auto& c : cases) EXPECT_EQ(readFlag(*c.s, c.typeout, c.b, c.r), c.flag);
  // Down-sampled reads are delivered in host order.
  EXPECT_EQ(readFlag(rev, 2, {0, 0}, {4, 8}, {2, 2}), 1u);
  EXPECT_EQ(readFlag(host, 2, {0, 0}, {4, 8}, {1, 4}), 1u);
}

TEST(WindowMemory, WritesIntoAHostOrderSpectrum) {
  withEachLoopKind([&] {
    // Little-endian supplied counts (bit 8 set) are stored as they are.
    Spec s({0}, {2}, 4);
    std::vector<uint8_t> data = {1, 0, 0, 0, 2, 1, 0, 0};
    uint32_t flag = 0;
    ASSERT_EQ(put(s, data, 4 | kLE, &flag, {0}, {2}), 0);
    EXPECT_EQ(s.get(0), 1);
    EXPECT_EQ(s.get(1), 0x102);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 0, 0, 2, 1, 0, 0}));
    // Big-endian ones are byte-reversed in the caller's buffer, then stored.
    ASSERT_EQ(put(s, data, 4, &flag, {0}, {2}), 0);
    EXPECT_EQ(s.get(0), 0x01000000);
    EXPECT_EQ(s.get(1), 0x02010000);
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 1, 2}));
    EXPECT_EQ(flag, 0u);
    // Big-endian 16-bit counts converted to 32-bit.
    std::vector<uint8_t> be16 = {0x01, 0x2C, 0x9C, 0x40};
    ASSERT_EQ(put(s, be16, 2, &flag, {0}, {2}), 0);
    EXPECT_EQ(s.get(0), 300);
    EXPECT_EQ(s.get(1), 40000);
  });
}

TEST(WindowMemory, WritesIntoAForeignSpectrum) {
  withEachLoopKind([&] {
    // Big-endian counts of the stored type already have the spectrum's
    // order: copied as they are, the caller's buffer untouched.
    Spec s({0}, {2}, 2, true);
    std::vector<uint8_t> be = {0x01, 0x2C, 0x9C, 0x40};
    uint32_t flag = 0;
    ASSERT_EQ(put(s, be, 2, &flag, {0}, {2}), 0);
    EXPECT_EQ(s.counts, be);
    EXPECT_EQ(be, (std::vector<uint8_t>{0x01, 0x2C, 0x9C, 0x40}));
    EXPECT_EQ(s.get(1), 40000);
    // Same width, other signedness: reversed to host order, sign-tested, and
    // stored byte-reversed.
    ASSERT_EQ(put(s, be, 3, &flag, {0}, {2}), 0);
    EXPECT_EQ(s.counts, (std::vector<uint8_t>{0x01, 0x2C, 0x9C, 0x40}));
    EXPECT_EQ(flag, 0xFFFFFFFFu);  // 0x9C40 is negative as a signed 16-bit value
    // Little-endian 32-bit counts {1, 70000}: converted, stored big-endian.
    flag = 0;
    std::vector<uint8_t> le32 = {1, 0, 0, 0, 0x70, 0x11, 0x01, 0};
    ASSERT_EQ(put(s, le32, 5 | kLE, &flag, {0}, {2}), 0);
    EXPECT_EQ(s.get(0), 1);
    EXPECT_EQ(s.get(1), 4464);
    EXPECT_EQ(flag, 0xFFFFFFFFu);
    // Little-endian counts of the stored type: byte-reversed while copied.
    flag = 0;
    std::vector<uint8_t> le16 = {0x2C, 0x01, 0x40, 0x9C};
    ASSERT_EQ(put(s, le16, 2 | kLE, &flag, {0}, {2}), 0);
    EXPECT_EQ(s.counts, (std::vector<uint8_t>{0x01, 0x2C, 0x9C, 0x40}));
    EXPECT_EQ(flag, 0u);
  });
}

TEST(WindowMemory, NonContiguousWriteOfBigEndianCounts) {
  Spec s({0, 0}, {4, 8}, 4);
  std::vector<uint8_t> data;
  for (uint8_t i = 1; i <= 6; ++i) data.insert(data.end(), {0, 0, 0, i});
  uint32_t flag = 0;
  ASSERT_EQ(put(s, data, 4, &flag, {1, 2}, {2, 3}), 0);
  const size_t at[6] = {10, 11, 12, 18, 19, 20};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.get(at[i]), i + 1);
}
