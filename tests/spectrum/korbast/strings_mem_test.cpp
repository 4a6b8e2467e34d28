// The memory flavour: string space in heap blocks, count spaces, lookup.
#include <cstring>
#include <string>

#include "korbast_mem.h"
#include "string_cases.h"

using plosk::spectrum::kSpectrumMagic;

namespace {

// Runs the shared string-space cases on spectra held in memory, then tests lookup, count spaces
// and a header in the other byte order. Each spectrum is entered by hand: a list entry under its
// path, a header block made for it, and the fields a case needs. The cases reach it by path
// through a descriptor. Entries are not removed afterwards, so all share one list for the whole
// run and each needs its own name.
int made = 0;

// Enters a spectrum the way the create operation does: a list entry, a
// header block, every slot and space unset.
HEADER* enter(const std::string& path, uint32_t dimension, std::vector<uint32_t> ranges = {},
              uint32_t layout = kUnset, uint32_t type = kUnset) {
  SAS_DESC* desc = sasParsePathname(path.c_str());
  if (!desc) return nullptr;
  auto* entry = new SPEC_LIST_ENTRY{};
  snprintf(entry->name, sizeof entry->name, "%s", path.c_str());
  // Linked before the header is made, because sasExtendSpectrum gets only the descriptor and has
  // to store the block in this entry.
  sasLinkSpectrumEntry(entry);
  auto* h = static_cast<HEADER*>(sasExtendSpectrum(desc, SAS_HEADER_BLOCKS, MHEADER));
  EXPECT_EQ(entry->header, h);
  // All bits set makes every 32-bit slot, pointer and space field kUnset at once.
  memset(h, 0xFF, sizeof *h);
  h->magic = kSpectrumMagic;
  h->version = 1;
  h->dimension = dimension;
  for (size_t i = 0; i < ranges.size(); ++i) {
    h->base[i] = 0;
    h->range[i] = ranges[i];
  }
  memcpy(h->creation, sasDateString(), 20);
  memcpy(h->modification, h->creation, 20);
  h->array[0].layout = layout;
  h->array[0].type = type;
  return h;
}

}  // namespace

std::string StringSpace::make(uint32_t dimension) {
  // The number keeps names apart: of two entries with one name the lookup returns the first, which
  // would still hold an earlier case's texts.
  const std::string path = "mem" + std::to_string(++made);
  enter(path, dimension);
  return path;
}

namespace {

TEST(MemorySpectrum, LookupByWholePathAndLongPathsRefused) {
  enter("dir/spec-a", 1);
  SAS_DESC* d = sasParsePathname("dir/spec-a");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "dir/spec-a");
  EXPECT_NE(sasGetSpectrum(d), nullptr);
  d = sasParsePathname("dir/none");
  EXPECT_EQ(sasGetSpectrum(d), nullptr);
  EXPECT_STREQ(errmsg, "sasGetSpectrum - Cannot find spectrum: dir/none");
  EXPECT_EQ(SASerrno, 0x01010004);
  EXPECT_EQ(sasGetHeader(d), nullptr);
  EXPECT_STREQ(errmsg, "Cannot find spectrum header");
  // 199 characters is the longest path accepted; one more gives a null descriptor.
  EXPECT_NE(sasParsePathname(std::string(199, 'p').c_str()), nullptr);
  EXPECT_EQ(sasParsePathname(std::string(200, 'p').c_str()), nullptr);
  EXPECT_EQ(SASerrno, 0x01010004);
  EXPECT_EQ(sasTestSpectrumFile(sasParsePathname("anything")), 0);
  EXPECT_EQ(sasExtendSpectrum(sasParsePathname("dir/spec-a"), 1, 7), nullptr);
  EXPECT_STREQ(errmsg, "Unknown memory type asked for");
  EXPECT_EQ(SASerrno, 0x01010008);
}

TEST(MemorySpectrum, CountSpacesOfBothArrays) {
  HEADER* h = enter("counts", 1, {100}, AT_MATRIX, TYPE_32_BIT_UNSIGNED);
  SAS_DESC* d = sasParsePathname("counts");
  ASSERT_EQ(sasGetSpectrum(d), h);
  // Array 2 without array 1's space is refused.
  h->array[1].layout = AT_MATRIX;
  h->array[1].type = TYPE_16_BIT_UNSIGNED;
  EXPECT_EQ(sasAllocateCountSpace(d, 2), -1);
  EXPECT_STREQ(errmsg, "Cannot extend spectrum");

  ASSERT_EQ(sasAllocateCountSpace(d, 1), 0) << errmsg;
  // 100 counts of 4 bytes make 400, held in a space of 512: free marks the end of the counts, top
  // the last byte of the space.
  EXPECT_EQ(h->count.base, 0u);
  EXPECT_EQ(h->count.top, 511u);
  EXPECT_EQ(h->count.free, 400u);
  EXPECT_EQ(h->array[0].pointer, 0u);
  uint8_t* counts = korbast::count_space(d);
  ASSERT_NE(counts, nullptr);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(counts[i], 0);
  // A non-zero pattern, so counts lost or cleared while the space grows would show.
  memset(counts, 0x11, 400);

  // Array 2 directly after array 1; the object grows to hold it and array
  // 1's counts come along.
  ASSERT_EQ(sasAllocateCountSpace(d, 2), 0) << errmsg;
  // Another 100 counts of 2 bytes run from 400 to 600, past the 512 bytes there were.
  EXPECT_EQ(h->array[1].pointer, 400u);
  EXPECT_EQ(h->count.free, 600u);
  EXPECT_GE(h->count.top + 1, 600u);
  // Fetched again, since growing may have moved the space.
  counts = korbast::count_space(d);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(counts[i], 0x11);
  for (int i = 400; i < 600; ++i) ASSERT_EQ(counts[i], 0);
  memset(counts + 400, 0x22, 200);

  // Zeroing one array leaves the other.
  ASSERT_EQ(sasClearCountSpace(d, 1), 0);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(counts[i], 0);
  for (int i = 400; i < 600; ++i) ASSERT_EQ(counts[i], 0x22);
  EXPECT_EQ(sasClearCountSpace(d, 3), -1);
  EXPECT_STREQ(errmsg, "Array Number out of range");

  // Releasing array 2 gives its bytes back; releasing array 1 the object.
  ASSERT_EQ(sasDeallocateCountSpace(d, 2), 0);
  EXPECT_EQ(h->array[1].pointer, kUnset);
  EXPECT_EQ(h->count.free, 400u);
  ASSERT_EQ(sasDeallocateCountSpace(d, 1), 0);
  EXPECT_EQ(h->array[0].pointer, kUnset);
  EXPECT_EQ(h->count.base, kUnset);
  EXPECT_EQ(h->count.free, kUnset);
  EXPECT_EQ(h->count.top, kUnset);
  EXPECT_EQ(korbast::count_space(d), nullptr);
  EXPECT_EQ(sasClearCountSpace(d, 1), 0) << "nothing to zero";
}

TEST(MemorySpectrum, CountSpaceRefusalsLeaveNoObject) {
  // 70000 x 70000 is 4.9 billion counts, beyond 32 bits even before the 4 bytes each; a product
  // kept in 32 bits would wrap to 605,032,704.
  HEADER* h = enter("huge", 2, {70000, 70000}, AT_MATRIX, TYPE_32_BIT_UNSIGNED);
  SAS_DESC* d = sasParsePathname("huge");
  ASSERT_EQ(sasGetSpectrum(d), h);
  EXPECT_EQ(sasAllocateCountSpace(d, 1), -1);
  EXPECT_STREQ(errmsg, "Spectrum too large");
  EXPECT_EQ(h->count.base, kUnset);
  h->array[0].type = 9;
  // Small ranges, so the type is the only reason left to refuse.
  h->range[0] = h->range[1] = 4;
  EXPECT_EQ(sasAllocateCountSpace(d, 1), -1);
  EXPECT_STREQ(errmsg, "Type out of range");
  SAS_DESC none{};
  EXPECT_EQ(sasAllocateCountSpace(&none, 1), -1);
  EXPECT_STREQ(errmsg, "sasAllocateCountSpace - No spectrum header");
  EXPECT_EQ(sasDeallocateCountSpace(&none, 1), -1);
  EXPECT_STREQ(errmsg, "sasDeallocateCountSpace - Cannot find spectrum");
  EXPECT_EQ(sasClearCountSpace(&none, 1), -1);
  EXPECT_STREQ(errmsg, "sasClearCountSpace - Cannot find spectrum");
}

TEST(MemorySpectrum, ForeignHeaderTextsAreSwappedOnAccess) {
  HEADER* h = enter("swapped", 1);
  // A byte-reversed header: every word turned.
  auto* words = reinterpret_cast<uint32_t*>(h);
  // Steps over the character fields, which have no byte order. Unset slots are all ones and read
  // the same either way.
  for (size_t i = 0; i < offsetof(HEADER, unused) / 4; ++i) {
    const size_t off = i * 4;
    if ((off >= offsetof(HEADER, name) && off < offsetof(HEADER, dimension)) ||
        (off >= offsetof(HEADER, creation) && off < offsetof(HEADER, base)))
      continue;
    words[i] = __builtin_bswap32(words[i]);
  }
  ASSERT_TRUE(korbast::header_swapped(h));
  ASSERT_EQ(sasWriteString("swapped", TYPE_ANNOTATION, 1, 4, "abcd"), 0) << errmsg;
  EXPECT_EQ(h->annotation[0], 0u);
  // Stored as 0x00010000, so it needs turning to give 256; the zero offset above is the same in
  // both orders.
  EXPECT_EQ(__builtin_bswap32(h->string.free), 256u);
  SAS_DESC* d = sasParsePathname("swapped");
  uint8_t* space = korbast::string_space(d);
  // The length word follows the header's order, high byte first. The literal is split because the
  // hex escape would otherwise swallow the letters after it, and its size is given because it
  // starts with zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(space), 8), std::string("\0\0\0\x04" "abcd", 8));
  int len = 0;
  char* text = nullptr;
  ASSERT_EQ(sasReadString("swapped", TYPE_ANNOTATION, 1, &len, &text), 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "abcd");
  // Dimension 1 is stored as 0x01000000; taken unturned it would be 16777216 and number 2 would
  // pass.
  EXPECT_EQ(sasWriteString("swapped", TYPE_ANNOTATION, 2, 1, "x"), -1) << "dimension read swapped";
}

}  // namespace
