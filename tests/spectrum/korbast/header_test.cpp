// Count lengths, the date text, the status word, log lines and the header dump.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "korbast.h"

using plosk::spectrum::kSpectrumMagic;
using plosk::spectrum::kUnset;

namespace {

// Tests the calls that size a header's counts, give the date text, record and log failures, clear
// memory and print a header. Headers here start as all 0xFF bytes, so a field a test leaves alone
// reads as unset. Failures are checked through the return value, SASerrno and errmsg. The output
// tests install the collect functions as sinks, empty the shared vectors before looking at them,
// and set the sinks back to null at the end.
HEADER blank_header(uint32_t dimension, std::vector<uint32_t> ranges, uint32_t layout, uint32_t type) {
  HEADER h;
  memset(&h, 0xFF, sizeof h);
  h.magic = kSpectrumMagic;
  h.dimension = dimension;
  for (size_t i = 0; i < ranges.size(); ++i) h.range[i] = ranges[i];
  h.array[0].layout = layout;
  h.array[0].type = type;
  return h;
}

// Expected lengths are cells times bytes per cell. The three-dimensional half matrix of 100 has
// 100*101*102/6 = 171700 cells, at two bytes 343400. With no dimensions the product is empty, so
// one cell of one byte is left.
TEST(CountLength, Table) {
  struct Case {
    uint32_t dimension;
    std::vector<uint32_t> ranges;
    uint32_t layout, type;
    int length;
  } cases[] = {
      {1, {1024}, AT_MATRIX, TYPE_32_BIT_UNSIGNED, 4096},
      {1, {1000}, AT_MATRIX, TYPE_8_BIT_SIGNED, 1000},
      {2, {100, 100}, AT_MATRIX, TYPE_32_BIT_SIGNED, 40000},
      {3, {10, 20, 30}, AT_MATRIX, TYPE_16_BIT_UNSIGNED, 12000},
      {2, {100, 7}, AT_MATRIX, TYPE_32_BIT_FLOAT, 2800},
      // Half matrices hold the diagonal too: n(n+1)/2 and n(n+1)(n+2)/6 cells.
      {2, {100, 100}, AT_HALF_MATRIX, TYPE_32_BIT_SIGNED, 100 * 101 / 2 * 4},
      {2, {1000, 1000}, AT_HALF_MATRIX, TYPE_32_BIT_SIGNED, 2002000},
      {3, {100, 100, 100}, AT_HALF_MATRIX, TYPE_16_BIT_SIGNED, 343400},
      {2, {3, 3}, AT_HALF_MATRIX, TYPE_8_BIT_UNSIGNED, 6},
      // Disc flavour: any type above 3 counts 4 bytes.
      {1, {10}, AT_MATRIX, kUnset, 40},
      {0, {}, AT_MATRIX, TYPE_8_BIT_UNSIGNED, 1},
  };
  for (const Case& c : cases) {
    HEADER h = blank_header(c.dimension, c.ranges, c.layout, c.type);
    // Array numbers start at 1, so this asks about array[0], the entry blank_header fills in.
    EXPECT_EQ(sasGetCountLength(&h, 1), c.length) << c.dimension << " " << c.layout;
  }
}

// The overflow cases exceed 32 bits at different steps. 65536*65536 is already 2^32 cells, while
// 0x40000001 cells fit and only the factor of four bytes would wrap them to a length of 4. For
// 70000 the half matrix has 2450035000 cells, which fit until multiplied by four. The
// three-dimensional case gives one range, and the other two stay 0xFFFFFFFF from blank_header.
TEST(CountLength, Refusals) {
  struct Case {
    uint32_t dimension;
    std::vector<uint32_t> ranges;
    uint32_t layout;
    int array;
    int32_t status;
    const char* text;
  } cases[] = {
      // A size that 32 bits cannot hold is refused, never wrapped.
      {2, {65536, 65536}, AT_MATRIX, 1, SAS_PARAMETER_INVALID, "Spectrum too large"},
      {1, {0x40000001u}, AT_MATRIX, 1, SAS_PARAMETER_INVALID, "Spectrum too large"},
      {2, {0xFFFFFFFFu, 2}, AT_MATRIX, 1, SAS_PARAMETER_INVALID, "Spectrum too large"},
      {2, {70000, 70000}, AT_HALF_MATRIX, 1, SAS_PARAMETER_INVALID, "Spectrum too large"},
      {3, {0xFFFFFFFFu}, AT_HALF_MATRIX, 1, SAS_PARAMETER_INVALID, "Spectrum too large"},
      {1, {10}, AT_HALF_MATRIX, 1, SAS_PARAMETER_INVALID, "Spectrum dimensions invalid"},
      {9, {1, 1, 1, 1, 1, 1, 1, 1}, AT_MATRIX, 1, SAS_PARAMETER_INVALID, "Dimension too large"},
      {1, {10}, AT_MATRIX, 0, SAS_PARAMETER_INVALID, "Array Number out of range"},
      {1, {10}, AT_MATRIX, 3, SAS_PARAMETER_INVALID, "Array Number out of range"},
  };
  for (const Case& c : cases) {
    HEADER h = blank_header(c.dimension, c.ranges, c.layout, TYPE_32_BIT_UNSIGNED);
    // Cleared so that the status checked below must come from this call and not from the case
    // before.
    SASerrno = 0;
    EXPECT_EQ(sasGetCountLength(&h, c.array), -1) << c.text;
    EXPECT_EQ(SASerrno, 0x01010000 + c.status);
    EXPECT_STREQ(errmsg, c.text);
  }
  EXPECT_EQ(sasGetCountLength(nullptr, 1), -1);
  EXPECT_STREQ(errmsg, "Null spectrum header passed");
  // A null header has a status of its own, 4, distinct from the 5 that SAS_PARAMETER_INVALID adds
  // to the same upper half.
  EXPECT_EQ(SASerrno, 0x01010004);
}

TEST(DateString, TwentyCharactersInUtc) {
  const std::string date = sasDateString();
  ASSERT_EQ(date.size(), 20u);
  // The seconds may run past 59, which leaves room for a leap second.
  EXPECT_TRUE(std::regex_match(date, std::regex(R"([0-3][0-9]-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9])")))
      << date;
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  // In a text such as 05-Mar-2007 the year begins at index 7. tm_year counts from 1900.
  EXPECT_EQ(date.substr(7, 4), std::to_string(tm.tm_year + 1900));
}

// Kept at namespace scope because collect receives only the text and has no argument that could
// name a target.
std::vector<std::string> lines;
void collect(const char* text) { lines.emplace_back(text); }
std::vector<std::pair<int, std::string>> logged;
void collect_log(int severity, const char* line) { logged.emplace_back(severity, line); }

// The text comes before the detail in the line, although it is passed after it. The detail gets
// its comma and parentheses only when a name or text precedes it, so alone it is plain "size=4".
// Null parts count as empty.
TEST(Output, LogLineSeparatorsOnlyBetweenPresentParts) {
  sasSetDebugSink(collect);
  sasSetLogSink(collect_log);
  const int32_t saved = sasDebug;
  sasDebug = 0x4000;
  struct Case {
    const char *name, *detail, *text, *line;
  } cases[] = {
      {"spec", "size=4", "Bad", "spec: Bad, (size=4)"},
      {"spec", "", "Bad", "spec: Bad"},
      {"", "size=4", "Bad", "Bad, (size=4)"},
      {"", "", "Bad", "Bad"},
      {"spec", "size=4", "", "spec, (size=4)"},
      {"", "size=4", "", "size=4"},
      {nullptr, nullptr, "Bad", "Bad"},
  };
  for (const Case& c : cases) {
    lines.clear();
    logged.clear();
    sasLogMessage(4, c.name, c.detail, c.text);
    ASSERT_EQ(lines.size(), 1u);
    // The debug sink gets the line with a newline, the log sink the same line without one.
    EXPECT_EQ(lines[0], std::string(c.line) + "\n");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], std::make_pair(4, std::string(c.line)));
  }
  // A failure is logged only while logging is on.
  lines.clear();
  logged.clear();
  // The first argument ends up in the low half of SASerrno, the second is the severity passed to
  // the log sink. The later call shows them apart: it logs severity 5 while the status word ends
  // in 8. With logging off, errmsg and SASerrno are set all the same.
  sasFail(SAS_PARAMETER_INVALID, 5, "spec", "n=3", "Value %d bad", 3);
  EXPECT_TRUE(logged.empty());
  EXPECT_STREQ(errmsg, "Value 3 bad");
  EXPECT_EQ(SASerrno, 0x01010005);
  sasLogging = 1;
  sasFail(SAS_DATA_ACCESS_ERROR, 5, "spec", "n=3", "Value %d bad", 4);
  sasLogging = 0;
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], std::make_pair(5, std::string("spec: Value 4 bad, (n=3)")));
  // The status word is a variable of its own: system calls leave it alone.
  errno = ENOENT;
  EXPECT_EQ(SASerrno, 0x01010008);
  sasDebug = saved;
  sasSetDebugSink(nullptr);
  sasSetLogSink(nullptr);
}

TEST(Output, ClearMemTracesWithDebugBit) {
  sasSetDebugSink(collect);
  lines.clear();
  char buf[16];
  memset(buf, 'x', sizeof buf);
  sasDebug = 0x100;
  EXPECT_EQ(sasClearMem(buf, 10), 0);
  sasDebug = 0;
  // Eleven bytes are compared so that the x after the ten zeros proves the clearing stops at the
  // given length.
  EXPECT_EQ(std::string(buf, 11), std::string(10, '\0') + "x");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("sasClearMem: clearing ", 0), 0u);
  // Only the start and end of the line are compared, since the part between them is not fixed by
  // the test.
  EXPECT_NE(lines[0].find(" for 10 bytes\n"), std::string::npos);
  EXPECT_EQ(lines[1], "sasClearMem: status OK\n");
  sasSetDebugSink(nullptr);
}

// Zero is a value and gets printed, while 0xFF fields are covered by the summary line or shown as
// UNUSED. Printed indexes start at 1, so information[31] appears as "Information 32".
TEST(Dump, FormatOfEveryLine) {
  HEADER h = blank_header(2, {64, 32}, AT_MATRIX, TYPE_32_BIT_SIGNED);
  h.version = 1;
  memset(h.name, 0, 32);
  memcpy(h.name, "abcdefghijklmnopqrstuvwxyz0123456789", 32);  // 32 characters, no terminator
  // The twenty characters are copied without a terminator, so the dump cannot count on finding
  // one.
  memcpy(h.creation, "05-Mar-2007 14:02:09", 20);
  memcpy(h.modification, "06-Mar-2007 15:03:10", 20);
  h.base[0] = 0;
  h.base[1] = 10;
  h.information[0] = 0;
  h.information[31] = 512;
  h.calibration[1] = 256;
  h.array[0].reserved[0] = h.array[0].reserved[1] = 0;
  h.array[0].pointer = 0;
  h.count.base = 512;
  h.count.free = 8192;
  h.count.top = 8191;
  h.string.base = 8704;
  h.string.free = 768;
  h.string.top = 1023;
  const std::string expected =
      "Magic number:\t412900921\n"
      "Version:\t1\n"
      "Name:\tabcdefghijklmnopqrstuvwxyz012345\n"
      "Dimension:\t2\n"
      "Creation:\t05-Mar-2007 14:02:09\n"
      "Modification:\t06-Mar-2007 15:03:10\n"
      "Base 1:\t0\n"
      "Base 2:\t10\n"
      "Range 1:\t64\n"
      "Range 2:\t32\n"
      "Information 1:\t0\n"
      "Information 32:\t512\n"
      "Calibration 2:\t256\n"
      "All other bases, ranges and strings are unused (-1)\n"
      "Array 1:\n\tlayout:\t\t0\n\ttype:\t\t5\n\treserved 0:\t0\n\treserved 1:\t0\n\tpointer:\t0\n"
      "Array 2:\n\tlayout:\t\tUNUSED\n\ttype:\t\tUNUSED\n\treserved 0:\tUNUSED\n\treserved 1:\tUNUSED\n"
      "\tpointer:\tUNUSED\n"
      "String space: \n\tbase:\t8704\n\tfree:\t768\n\ttop:\t1023\n"
      "Count space: \n\tbase:\t512\n\tfree:\t8192\n\ttop:\t8191\n";
  EXPECT_EQ(korbast::header_dump(&h), expected);
  // With a wrong magic number the single message replaces the whole dump, although the other
  // fields are still filled in.
  h.magic = plosk::spectrum::kSpectrumMagicSwapped;
  EXPECT_EQ(korbast::header_dump(&h), "Not a spectrum (magic number incorrect)\n");
}

}  // namespace
