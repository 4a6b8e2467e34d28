// The memory-flavour spectrum operations in-process (the package's owner,
// port 0): what the protocol tests do not reach.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mem_ops.h"
#include "memstore.h"

namespace {

// Base 0 in each of the eight dimensions, shared by the creates below.
const uint32_t kAll[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// Size of the count object in bytes. -1 means there is no such object, so a missing object differs
// from an empty one. The ".0" is the port suffix.
off_t object_size(const std::string& name) {
  struct stat st;
  return stat(("/dev/shm/" + name + ".0").c_str(), &st) == 0 ? st.st_size : -1;
}

// Puts one range in the first three dimensions, so the same helper serves one- and two-dimensional
// spectra. Layout and type of 0xFFFFFFFF leave an array without counts, the default for array 2.
int create(const char* name, uint32_t dim, uint32_t range, uint32_t layout1, uint32_t type1,
           uint32_t layout2 = 0xFFFFFFFFu, uint32_t type2 = 0xFFFFFFFFu) {
  uint32_t r[8] = {range, range, range, 0, 0, 0, 0, 0};
  return sasCreateSpectrum(name, dim, kAll, r, layout1, type1, layout2, type2);
}

// Looks the address up afresh on each call, because an option change can replace the object behind
// a name.
uint32_t* counts(const char* name) { return reinterpret_cast<uint32_t*>(korbast::mem_block(sasLookupSpectrum(name))->counts); }

class MemOps : public ::testing::Test {
 protected:
  void TearDown() override {
    // Starts again from the list head after each delete, as the deleted entry can no longer be
    // followed. The store outlives a test, so leftover names would reach the next one.
    for (SPEC_LIST_ENTRY* e = sasGetSpecList()->next; e; e = sasGetSpecList()->next) sasDeleteSpectrum(e->name);
  }
};

TEST_F(MemOps, ChangingOptionsZeroesRetypesAndGivesArrayTwoItsCounts) {
  ASSERT_EQ(create("opt", 1, 64, 0, 4), 0);
  uint32_t* c = counts("opt");
  c[3] = 7;
  // Layout -1 with the current type: zeroed in place.
  ASSERT_EQ(sasChangeArrayOptions("opt", 1, 0xFFFFFFFFu, 4), 0);
  EXPECT_EQ(counts("opt"), c);
  EXPECT_EQ(c[3], 0u);
  // Array 2 gets counts behind array 1 in a grown object; array 1 keeps its own.
  c[5] = 9;
  ASSERT_EQ(sasChangeArrayOptions("opt", 2, 0, 2), 0);
  // Array 1 takes 64 * 4 = 256 bytes and array 2 takes 64 * 2 = 128. The sum of 384 is rounded up
  // to the next multiple of 256, giving 512.
  EXPECT_EQ(object_size("opt"), 512);
  HEADER* h = sasLookupSpectrum("opt");
  // The pointer is a byte offset into the object: array 2 starts right behind array 1's 256 bytes.
  EXPECT_EQ(h->array[1].pointer, 256u);
  EXPECT_EQ(counts("opt")[5], 9u);
  uint32_t flag = 0;
  uint32_t base[8] = {0}, range[8] = {64};
  uint16_t v[2] = {1, 2};
  // In 0x102 the low byte is the type, 2, and bit 8 marks little-endian data. The 4 is the length
  // of v in bytes.
  EXPECT_EQ(sasWriteSpectrum("opt", 2, 0, 2, base, range, 0x102, reinterpret_cast<uint8_t*>(v), 4, &flag), 0);
  EXPECT_EQ(counts("opt")[5], 9u);
  // Retyping array 1 releases the object, array 2's counts with it.
  ASSERT_EQ(sasChangeArrayOptions("opt", 1, 0, 0), 0);
  EXPECT_EQ(object_size("opt"), 256);
  // The header stays in place when the object is replaced, so h is still good here. 0xFFFFFFFF
  // marks an array without counts.
  EXPECT_EQ(h->array[1].pointer, 0xFFFFFFFFu);
  // Refusals.
  EXPECT_EQ(sasChangeArrayOptions("opt", 3, 0, 4), -1);
  EXPECT_STREQ(errmsg, "Array Number out of range");
  EXPECT_EQ(sasChangeArrayOptions("opt", 1, 2, 4), -1);
  EXPECT_STREQ(errmsg, "Layout out of range");
  EXPECT_EQ(sasChangeArrayOptions("opt", 1, 0, 7), -1);
  EXPECT_STREQ(errmsg, "Type out of range");
  EXPECT_EQ(sasChangeArrayOptions("nosuch", 1, 0, 4), -1);
}

TEST_F(MemOps, ArrayTwoNeedsArrayOnesCountSpace) {
  // The spectrum exists by name only, with no counts and no object.
  ASSERT_EQ(create("two", 1, 16, 0xFFFFFFFFu, 0xFFFFFFFFu), 0);
  EXPECT_EQ(sasChangeArrayOptions("two", 2, 0, 4), -1);
  EXPECT_EQ(SASerrno, 0x01010008);
  EXPECT_EQ(object_size("two"), -1);
}

TEST_F(MemOps, FailedCreatesLeaveNoTrace) {
  // Dimensions are numbered from 0 in the message, so the bad second range is reported as
  // dimension 1.
  uint32_t r[8] = {16, 0xFFFFFFFFu};
  EXPECT_EQ(sasCreateSpectrum("bad", 2, kAll, r, 0, 4, 0xFFFFFFFFu, 0xFFFFFFFFu), -1);
  EXPECT_STREQ(errmsg, "Invalid range value for dimension 1");
  EXPECT_EQ(SASerrno, 0x01010005);
  EXPECT_EQ(sasLookupSpectrum("bad"), nullptr);
  // A half matrix of one dimension has no size.
  EXPECT_EQ(create("half", 1, 16, 1, 4), -1);
  EXPECT_EQ(sasLookupSpectrum("half"), nullptr);
  EXPECT_EQ(object_size("half"), -1);
  // A half matrix of two dimensions keeps the stored half.
  ASSERT_EQ(create("half2", 2, 100, 1, 5), 0);
  // The stored half has 100 * 101 / 2 = 5050 channels of 4 bytes, 20200 bytes, which rounds up to
  // 20224.
  EXPECT_EQ(object_size("half2"), (100 * 101 / 2 * 4 + 255) / 256 * 256);
  EXPECT_EQ(create("", 1, 4, 0, 4), -1);
  EXPECT_STREQ(errmsg, "Empty spectrum name");
  EXPECT_EQ(sasDeleteSpectrum("nosuch"), -1);
  EXPECT_EQ(SASerrno, 0x01010004);
}

TEST_F(MemOps, ZeroAndWriteMarkTheSpectrumChanged) {
  ASSERT_EQ(create("z", 1, 8, 0, 4), 0);
  ASSERT_EQ(create("z", 1, 8, 0, 4), 0);  // untouched: replaced
  // Zeroing counts as a change even though the counts were zero already, so the next create is
  // refused.
  ASSERT_EQ(sasZeroSpectrum("z", 1), 0);
  EXPECT_EQ(create("z", 1, 8, 0, 4), -1);
  EXPECT_STREQ(errmsg, "Spectrum already exists");
  EXPECT_EQ(sasZeroSpectrum("z", 0), -1);
  EXPECT_STREQ(errmsg, "Array Number out of range");
}

std::vector<std::string> listed() {
  std::vector<std::string> names;
  for (SPEC_LIST_ENTRY* e = sasGetSpecList()->next; e; e = e->next) names.emplace_back(e->name);
  return names;
}

TEST_F(MemOps, LookupAndListingOrderFollowCreatesDeletesAndReplacements) {
  for (const char* n : {"a", "b", "c"}) ASSERT_EQ(create(n, 1, 8, 0, 4), 0);
  HEADER* b = sasLookupSpectrum("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(sasFindSpectrumEntry("b")->header, b);
  ASSERT_EQ(sasDeleteSpectrum("b"), 0);
  EXPECT_EQ(sasLookupSpectrum("b"), nullptr);
  EXPECT_EQ(sasFindSpectrumEntry("b"), nullptr);
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(create("b", 1, 8, 0, 4), 0);  // back in, at the end
  EXPECT_NE(sasLookupSpectrum("b"), nullptr);
  // An untouched spectrum created again is replaced: it goes to the end.
  ASSERT_EQ(create("a", 1, 16, 0, 4), 0);
  // The new "b" went behind "c", then the replaced "a" behind both.
  EXPECT_EQ(listed(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(sasLookupSpectrum("a")->range[0], 16u);
  // A failed create leaves the list as it was.
  uint32_t r[8] = {16, 0xFFFFFFFFu};
  EXPECT_EQ(sasCreateSpectrum("d", 2, kAll, r, 0, 4, 0xFFFFFFFFu, 0xFFFFFFFFu), -1);
  EXPECT_EQ(sasFindSpectrumEntry("d"), nullptr);
  EXPECT_EQ(listed(), (std::vector<std::string>{"c", "b", "a"}));
  // Each delete here takes the last entry of the list, where the earlier delete of "b" took one
  // from the middle.
  for (const char* n : {"a", "b", "c"}) EXPECT_EQ(sasDeleteSpectrum(n), 0) << n;
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(sasFindSpectrumEntry("c"), nullptr);
}

}  // namespace
