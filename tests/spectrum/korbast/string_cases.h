// String-space cases run against both storage flavours.  The including test
// defines StringSpace::make(dimension) -> path of a spectrum without texts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "korbast.h"

using plosk::spectrum::kUnset;

// Checks how texts are kept in a spectrum's string space: in chunks of whole 256-byte blocks, each
// a 4-byte length and the text, found through offsets in the header's slots. The cases work by
// path through the fixture's helpers, so make() is all that ties them to a storage flavour.
// Offsets count from string.base; free lies just past the highest chunk and top is the last byte
// of the space. As make() may have one definition per program, the two flavours' tests must be
// linked separately.
class StringSpace : public ::testing::Test {
 protected:
  std::string make(uint32_t dimension);  // defined by the flavour's test

  // Null when the path is refused or no spectrum is found. Looked up again on each call, so a case
  // sees what the last write left and holds no pointer across it.
  HEADER* header(const std::string& path) {
    SAS_DESC* d = sasParsePathname(path.c_str());
    return d ? sasGetSpectrum(d) : nullptr;
  }
  int write(const std::string& path, int type, int number, const std::string& text) {
    return sasWriteString(path.c_str(), type, number, static_cast<int>(text.size()), text.data());
  }
  // A failed call comes back as text carrying errmsg, so the comparison fails and shows the
  // reason.
  std::string read(const std::string& path, int type, int number) {
    int len = -1;
    char* text = nullptr;
    if (sasReadString(path.c_str(), type, number, &len, &text) != 0) return "<error " + std::string(errmsg) + ">";
    return std::string(text, static_cast<size_t>(len));
  }
  uint32_t slot(const std::string& path, int number) { return header(path)->information[number - 1]; }
};

// A chunk is length + 4 rounded up to 256: 252 + 4 = 256 takes one block, 253 + 4 = 257 takes two.
// The first space holds four such chunks, so length 509 gives a chunk of 768 and a top of 4 x 768
// - 1 = 3071.
TEST_F(StringSpace, FirstTextMakesFourBlocksAndChunkSizesFollowLength) {
  struct Case {
    size_t length;
    uint32_t free, top;
  } cases[] = {{1, 256, 1023}, {252, 256, 1023}, {253, 512, 2047}, {508, 512, 2047}, {509, 768, 3071}};
  for (const Case& c : cases) {
    const std::string path = make(1);
    ASSERT_EQ(write(path, TYPE_INFORMATION, 1, std::string(c.length, 'a')), 0) << errmsg;
    HEADER* h = header(path);
    EXPECT_EQ(h->information[0], 0u);
    EXPECT_EQ(h->string.free, c.free) << c.length;
    EXPECT_EQ(h->string.top, c.top) << c.length;
    EXPECT_EQ(read(path, TYPE_INFORMATION, 1), std::string(c.length, 'a'));
  }
}

TEST_F(StringSpace, RemovingHighestMovesFreeBackAndGapsAreReused) {
  const std::string path = make(2);
  ASSERT_EQ(write(path, TYPE_INFORMATION, 1, "one"), 0);
  ASSERT_EQ(write(path, TYPE_INFORMATION, 2, "two"), 0);
  ASSERT_EQ(write(path, TYPE_INFORMATION, 3, std::string(300, '3')), 0);
  EXPECT_EQ(slot(path, 1), 0u);
  EXPECT_EQ(slot(path, 2), 256u);
  EXPECT_EQ(slot(path, 3), 512u);
  // 300 + 4 bytes take two blocks, 512 to 1023, so free is now top + 1 and the space is full.
  EXPECT_EQ(header(path)->string.free, 1024u);

  // Highest chunk removed: free moves back to its start.
  ASSERT_EQ(write(path, TYPE_INFORMATION, 3, ""), 0);
  EXPECT_EQ(slot(path, 3), kUnset);
  EXPECT_EQ(header(path)->string.free, 512u);
  EXPECT_EQ(read(path, TYPE_INFORMATION, 3), "");

  // A lower chunk removed leaves a gap that the next small text fills
  // first, and free keeps pointing past the highest chunk.
  ASSERT_EQ(write(path, TYPE_INFORMATION, 1, ""), 0);
  EXPECT_EQ(header(path)->string.free, 512u);
  ASSERT_EQ(write(path, TYPE_ANNOTATION, 2, "axis two"), 0);
  EXPECT_EQ(header(path)->annotation[1], 0u);
  EXPECT_EQ(header(path)->string.free, 512u);
  EXPECT_EQ(read(path, TYPE_INFORMATION, 2), "two");
  EXPECT_EQ(read(path, TYPE_ANNOTATION, 2), "axis two");
}

TEST_F(StringSpace, ReplacingKeepsPlaceWhenItFitsAndMovesOtherwise) {
  const std::string path = make(1);
  ASSERT_EQ(write(path, TYPE_INFORMATION, 1, std::string(200, 'x')), 0);
  ASSERT_EQ(write(path, TYPE_INFORMATION, 2, "neighbour"), 0);
  // Shorter: same place, the old bytes beyond the new text are zero.
  ASSERT_EQ(write(path, TYPE_INFORMATION, 1, "short"), 0);
  EXPECT_EQ(slot(path, 1), 0u);
  EXPECT_EQ(read(path, TYPE_INFORMATION, 1), "short");
  int len = 0;
  char* text = nullptr;
  // Read directly, because the check looks beyond the returned length, at the 195 bytes up to
  // where the 200 old characters ended.
  ASSERT_EQ(sasReadString(path.c_str(), TYPE_INFORMATION, 1, &len, &text), 0);
  EXPECT_EQ(std::string(text + len, 200 - len), std::string(200 - len, '\0'));
  // Longer, needing two blocks: moves above the neighbour; its old place is
  // a gap again.
  ASSERT_EQ(write(path, TYPE_INFORMATION, 1, std::string(400, 'y')), 0);
  EXPECT_EQ(slot(path, 1), 512u);
  EXPECT_EQ(header(path)->string.free, 1024u);
  ASSERT_EQ(write(path, TYPE_INFORMATION, 3, "into the gap"), 0);
  EXPECT_EQ(slot(path, 3), 0u);
  EXPECT_EQ(read(path, TYPE_INFORMATION, 2), "neighbour");
  EXPECT_EQ(read(path, TYPE_INFORMATION, 1), std::string(400, 'y'));
}

TEST_F(StringSpace, FullSpaceGrowsAtTheTop) {
  const std::string path = make(1);
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(write(path, TYPE_INFORMATION, i, "t" + std::to_string(i)), 0);
  EXPECT_EQ(header(path)->string.top, 1023u);
  // No gap of 512 bytes: the space grows by 4 x 2 blocks, the chunk goes at
  // the first new byte.
  ASSERT_EQ(write(path, TYPE_INFORMATION, 5, std::string(260, 'g')), 0);
  // 260 + 4 bytes need 512, so the growth is 4 x 512 = 2048 and free ends at 1024 + 512 = 1536.
  EXPECT_EQ(slot(path, 5), 1024u);
  EXPECT_EQ(header(path)->string.top, 1024u + 2048 - 1);
  EXPECT_EQ(header(path)->string.free, 1536u);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(read(path, TYPE_INFORMATION, i), "t" + std::to_string(i));
  EXPECT_EQ(read(path, TYPE_INFORMATION, 5), std::string(260, 'g'));
}

// Information takes numbers 1 to 32 whatever the dimension; the other three types take 1 to the
// dimension, here 3.
TEST_F(StringSpace, SlotNumbersAndTypes) {
  const std::string path = make(3);
  struct Case {
    int type, number;
    bool valid;
  } cases[] = {{TYPE_INFORMATION, 1, true},   {TYPE_INFORMATION, 32, true},  {TYPE_INFORMATION, 0, false},
               {TYPE_INFORMATION, 33, false}, {TYPE_ANNOTATION, 3, true},    {TYPE_ANNOTATION, 4, false},
               {TYPE_CALIBRATION, 1, true},   {TYPE_EFFICIENCY, 3, true},    {TYPE_EFFICIENCY, 0, false},
               {TYPE_EFFICIENCY, -1, false},  {4, 1, false},                 {-1, 1, false}};
  for (const Case& c : cases) {
    HEADER* h = header(path);
    // A fixed old date lets the last check see a new stamp without waiting for the clock. It is 20
    // characters with no terminator, hence the comparison by length.
    memcpy(h->modification, "01-Jan-2000 00:00:00", 20);
    const int rc = write(path, c.type, c.number, "text");
    EXPECT_EQ(rc, c.valid ? 0 : -1) << c.type << "/" << c.number;
    if (!c.valid) {
      EXPECT_EQ(SASerrno, 0x01010005);
      EXPECT_STREQ(errmsg, c.type < 0 || c.type > 3 ? "Invalid string type" : "String number out of range");
      int len = 7;
      char* text = nullptr;
      EXPECT_EQ(sasReadString(path.c_str(), c.type, c.number, &len, &text), -1);
    } else {
      EXPECT_EQ(read(path, c.type, c.number), "text");
    }
    // Even a refused write stamps the modification date.
    EXPECT_NE(std::string(header(path)->modification, 20), "01-Jan-2000 00:00:00");
  }
}

// An absent text is no error: the read succeeds, turns len from 7 to 0 and gives a non-null
// pointer. Removing one must not create the string space, so string.base stays unset.
TEST_F(StringSpace, AbsentTextReadsEmpty) {
  const std::string path = make(1);
  int len = 7;
  char* text = nullptr;
  EXPECT_EQ(sasReadString(path.c_str(), TYPE_CALIBRATION, 1, &len, &text), 0);
  EXPECT_EQ(len, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(write(path, TYPE_CALIBRATION, 1, ""), 0) << "removing an absent text succeeds";
  EXPECT_EQ(header(path)->string.base, kUnset);
  EXPECT_EQ(write(path, TYPE_INFORMATION, 1, std::string()), 0);
  EXPECT_EQ(sasWriteString(path.c_str(), TYPE_INFORMATION, 1, -5, "x"), -1);
  EXPECT_EQ(SASerrno, 0x01010005);
}

TEST_F(StringSpace, ManyTextsNeverOverlap) {
  const std::string path = make(8);
  // Texts of changing sizes written, replaced and removed in turn.
  std::string expected[4][32];
  for (int round = 0; round < 6; ++round) {
    for (int type = 0; type < 4; ++type) {
      const int slots = type == 0 ? 32 : 8;
      for (int n = 1; n <= slots; ++n) {
        // Sizes below 700 need one to three blocks and change each round. Information 1 gets 37,
        // 138, 239 and then 340 characters, and the last no longer fits its single block.
        const size_t len = static_cast<size_t>((n * 37 + round * 101 + type * 13) % 700);
        // Neighbouring slots get different letters, and so does one slot in successive rounds, so
        // bytes of another chunk or an older text show as a mismatch.
        std::string text(len, static_cast<char>('A' + (n + round + type) % 26));
        // Over six rounds this empties each slot at least once, opening gaps among chunks still in
        // use.
        if ((n + round) % 5 == 0) text.clear();
        ASSERT_EQ(write(path, type, n, text), 0) << errmsg;
        expected[type][n - 1] = text;
      }
    }
    // The whole set is read back, since a bad write could damage a text other than its own.
    for (int type = 0; type < 4; ++type)
      for (int n = 1; n <= (type == 0 ? 32 : 8); ++n) ASSERT_EQ(read(path, type, n), expected[type][n - 1]);
  }
}
