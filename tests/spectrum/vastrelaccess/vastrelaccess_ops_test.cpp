// The spectrum access package's function layers: the soap operations and
// the SAS layer's status word, names, compression and window counts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "korbast.h"
#include "korbast_mem.h"
#include "vastrelaccess.h"

namespace {

const int32_t kNoBase[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// SASerrno holds the code plus a fixed upper part, so code 4 is compared as 0x01010004 and a bare
// SAS_ constant would not match.
int32_t status_of(int32_t code) { return 0x01010000 + code; }

// Reads a 1-D window as 32-bit values, one per channel. It first resets the shared default
// compression to ones, since an earlier test may have left larger cells set, and that setting
// stays after the call. A failed read gives an empty vector, and a short read gives a shorter one,
// so either differs from the expected list.
std::vector<int32_t> read_text(const char* name, int32_t base, int32_t range) {
  const int32_t ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  SASsetDefaultCompression(ones);
  std::vector<int32_t> v(static_cast<size_t>(range), -7);
  uint32_t got = 0;
  if (SASread1dSpectrum(name, base, range, v.data(), TYPE_32_BIT_SIGNED, static_cast<uint32_t>(v.size() * 4),
                        &got) != 0)
    return {};
  v.resize(got);
  return v;
}

TEST(SasLayer, NamesStatusWordAndCompression) {
  // 1024 characters reach the library (which keeps 31); 1025 do not.
  const std::string n1024(1024, 'a'), n1025(1025, 'a');
  // A known value is planted here so that the check after the refused delete can tell that nothing
  // overwrote it.
  SASerrno = status_of(SAS_NOT_A_DIRECTORY);
  EXPECT_EQ(SASdeleteSpectrum(n1025.c_str()), -1);
  EXPECT_EQ(SOAPerrno, 0x10003);
  EXPECT_EQ(SASerrno, status_of(SAS_NOT_A_DIRECTORY)) << "the library was called";
  EXPECT_STREQ(SASerrorMessage(SOAPerrno), "QX name or pattern too long");
  EXPECT_EQ(SAScreate1dSpectrum(n1024.c_str(), 0, 4, AT_MATRIX, TYPE_32_BIT_SIGNED), -1);
  EXPECT_EQ(SOAPerrno, 0x30004);

  ASSERT_EQ(SAScreate1dSpectrum("st", 0, 7, AT_MATRIX, TYPE_32_BIT_SIGNED), 0);
  EXPECT_EQ(SOAPerrno, 0x30000);
  EXPECT_EQ(SASdeleteSpectrum("st"), 0);
  EXPECT_EQ(SOAPerrno, 0x30000);
  EXPECT_EQ(SASdeleteSpectrum("st"), -1);
  EXPECT_EQ(SOAPerrno, 0x30004);

  // Factors below 1 are stored as 1 and the others as given: 0 and -5 become 1, while 3 and 2
  // stay.
  const int32_t given[8] = {0, 3, -5, 1, 2, 2, 2, 2};
  EXPECT_EQ(SASsetDefaultCompression(given), 0);
  const int32_t stored[8] = {1, 3, 1, 1, 2, 2, 2, 2};
  EXPECT_EQ(0, memcmp(currentCompression, stored, sizeof stored));
}

TEST(SasLayer, DownSampledReadsAskForTheirCellsOnly) {
  ASSERT_EQ(SAScreate1dSpectrum("w7", 0, 7, AT_MATRIX, TYPE_32_BIT_SIGNED), 0);
  const int32_t counts[7] = {1, 9, 2, 8, 3, 7, 100};
  // With 0x100 added to the type, the ints are taken in this program's own byte order; without it,
  // WritesCheckTheirValues expects big-endian bytes.
  ASSERT_EQ(SASwrite1dSpectrum("w7", 0, 7, const_cast<int32_t*>(counts), TYPE_32_BIT_SIGNED | 0x100, sizeof counts),
            0);
  const int32_t two[8] = {2, 1, 1, 1, 1, 1, 1, 1};
  SASsetDefaultCompression(two);
  // The -7 fill marks untouched entries. No count here has that value, so a write past the third
  // result would be seen.
  std::vector<int32_t> out(7, -7);
  uint32_t got = 0;
  ASSERT_EQ(SASread1dSpectrum("w7", 0, 7, out.data(), TYPE_32_BIT_SIGNED, 28, &got), 0);
  EXPECT_EQ(got, 3u);  // 7 / 2
  // Each cell gives its largest count, not its sum: (1, 9), (2, 8) and (3, 7) become 9, 8 and 7.
  // The seventh channel, 100, fills no whole cell and is left out.
  EXPECT_EQ(out, (std::vector<int32_t>{9, 8, 7, -7, -7, -7, -7}));
  EXPECT_EQ(SASdeleteSpectrum("w7"), 0);

  // 3 x 3 with 2 x 2 cells: (9 / 2) / 2 = 2 values asked, one whole cell.
  ASSERT_EQ(SAScreate2dSpectrum("w33", 0, 3, 0, 3, AT_MATRIX, TYPE_32_BIT_SIGNED), 0);
  const int32_t m[9] = {1, 2, 3, 4, 50, 6, 7, 8, 9};
  ASSERT_EQ(SASwrite2dSpectrum("w33", 0, 3, 0, 3, const_cast<int32_t*>(m), TYPE_32_BIT_SIGNED | 0x100, sizeof m), 0);
  const int32_t twotwo[8] = {2, 2, 1, 1, 1, 1, 1, 1};
  SASsetDefaultCompression(twotwo);
  out.assign(9, -7);
  ASSERT_EQ(SASread2dSpectrum("w33", 0, 3, 0, 3, out.data(), TYPE_32_BIT_SIGNED, 36, &got), 0);
  EXPECT_EQ(got, 1u);
  // The one whole cell covers 1, 2, 4 and 50, and its largest count is 50. The second value asked
  // for has no cell, so out[1] keeps its fill.
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[1], -7);
  EXPECT_EQ(SASdeleteSpectrum("w33"), 0);
}

TEST(SoapOperations, CreateLookupAndErrorReport) {
  const int32_t base[8] = {10, 0}, range[8] = {20, 0};
  // The last two arguments are the layout and type of the second array; -1 for both leaves the
  // spectrum with one array.
  ASSERT_EQ(soapCreateSpectrum("look", 1, base, range, AT_MATRIX, TYPE_16_BIT_UNSIGNED, -1, -1), 0);
  SOAP_LOOKUP_DATA rec;
  HEADER* h = soapLookupSpectrum("look", &rec);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->version, 2u);
  EXPECT_EQ(rec.dim, 1);
  EXPECT_EQ(rec.bse[0], 10);
  EXPECT_EQ(rec.rng[0], 20);
  EXPECT_EQ(rec.array[0].layout, AT_MATRIX);
  EXPECT_EQ(rec.array[0].type, TYPE_16_BIT_UNSIGNED);
  EXPECT_EQ(rec.array[1].layout, -1);
  EXPECT_EQ(rec.information, 0u);
  EXPECT_EQ(rec.endianness, 0u);
  // The address is compared as 32 bits, so the pointer to the counts is cut to its low half first.
  EXPECT_EQ(rec.address, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(korbast::mem_block(h)->counts)));
  EXPECT_EQ(0, memcmp(rec.creation, h->creation, 20));
  // Starts at 9 so that the 0 expected below must have been stored by the call.
  int32_t flag = 9;
  EXPECT_EQ(soapEndianSpectrum("look", &flag), 0);
  EXPECT_EQ(flag, 0);

  char report[SOAP_ERROR_REPORT_SIZE];
  EXPECT_EQ(soapLookupSpectrum("nosuch", &rec), nullptr);
  EXPECT_EQ(SASerrno, status_of(SAS_PATHNAME_INVALID));
  EXPECT_EQ(soapGenerateErrorReport(report), -1);
  EXPECT_STREQ(report, "soapGetSpectrum - Cannot find spectrum: nosuch");
  // A long name keeps the report inside its 256 bytes.
  const std::string longname(1000, 'x');
  EXPECT_EQ(soapDeleteSpectrum(longname.c_str()), -1);
  // The nonzero fill holds no chance terminator, so strlen finds 255 characters only if the call
  // itself ended the text in the last byte.
  memset(report, 0x55, sizeof report);
  soapGenerateErrorReport(report);
  EXPECT_EQ(strlen(report), SOAP_ERROR_REPORT_SIZE - 1u);

  EXPECT_EQ(soapDeleteSpectrum("look"), 0);
  // The successful delete has replaced the earlier failure, so the report now returns 0 instead of
  // -1.
  EXPECT_EQ(soapGenerateErrorReport(report), 0);
}

TEST(SoapOperations, ChangeArrayOptionsAndZero) {
  ASSERT_EQ(SAScreate1dSpectrum("opt", 0, 4, AT_MATRIX, TYPE_32_BIT_SIGNED), 0);
  int32_t counts[4] = {4, 3, 2, 1};
  ASSERT_EQ(SASwrite1dSpectrum("opt", 0, 4, counts, TYPE_32_BIT_SIGNED | 0x100, sizeof counts), 0);

  // Bad words are refused before the counts are touched.
  for (const auto& [number, layout, type] : {std::tuple{1, -1, 7}, {3, -1, 5}, {1, 2, 5}}) {
    // The tuples bring type 7, array number 3 and layout 2 in turn, and all must end in the same
    // status.
    EXPECT_EQ(soapChangeArrayOptions("opt", number, layout, type), -1);
    EXPECT_EQ(SASerrno, status_of(SAS_PARAMETER_INVALID));
  }
  EXPECT_EQ(read_text("opt", 0, 4), (std::vector<int32_t>{4, 3, 2, 1}));

  // Array 2 without a layout gets no count space; array 1 keeps its counts.
  EXPECT_EQ(soapChangeArrayOptions("opt", 2, -1, -1), 0);
  SOAP_LOOKUP_DATA rec;
  ASSERT_NE(soapLookupSpectrum("opt", &rec), nullptr);
  // Array numbers in the call count from 1 and rec.array from 0, so array 2 is rec.array[1].
  EXPECT_EQ(rec.array[1].layout, -1);
  EXPECT_EQ(rec.array[1].type, -1);
  EXPECT_EQ(read_text("opt", 0, 4), (std::vector<int32_t>{4, 3, 2, 1}));

  // Layout -1 with the array's own type clears the counts.
  EXPECT_EQ(soapChangeArrayOptions("opt", 1, -1, TYPE_32_BIT_SIGNED), 0);
  EXPECT_EQ(read_text("opt", 0, 4), (std::vector<int32_t>{0, 0, 0, 0}));

  // Retyping array 1 makes new, empty counts of the new type.
  EXPECT_EQ(soapChangeArrayOptions("opt", 1, AT_MATRIX, TYPE_8_BIT_UNSIGNED), 0);
  ASSERT_NE(soapLookupSpectrum("opt", &rec), nullptr);
  EXPECT_EQ(rec.array[0].type, TYPE_8_BIT_UNSIGNED);
  uint8_t bytes[4] = {9, 8, 7, 6};
  // One byte per value leaves no byte order to state. The read below still asks for 32-bit values,
  // so it also covers widening from the stored type.
  EXPECT_EQ(SASwrite1dSpectrum("opt", 0, 4, bytes, TYPE_8_BIT_UNSIGNED, 4), 0);
  EXPECT_EQ(read_text("opt", 0, 4), (std::vector<int32_t>{9, 8, 7, 6}));

  EXPECT_EQ(soapZeroSpectrum("opt", 3), -1);
  EXPECT_EQ(SASerrno, status_of(SAS_PARAMETER_INVALID));
  EXPECT_EQ(SASzeroSpectrum("opt"), 0);
  EXPECT_EQ(read_text("opt", 0, 4), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(SASzeroSpectrum("nosuch"), -1);
  EXPECT_EQ(SOAPerrno, 0x30004);
  EXPECT_EQ(SASdeleteSpectrum("opt"), 0);
}

TEST(SoapOperations, WritesCheckTheirValues) {
  ASSERT_EQ(SAScreate1dSpectrum("wr", 0, 4, AT_MATRIX, TYPE_16_BIT_SIGNED), 0);
  uint8_t big[8] = {0x01, 0x02, 0xFF, 0xFE, 0, 3, 0, 4};
  // This copy shows that a refused write leaves the caller's bytes as they were.
  const std::vector<uint8_t> before(big, big + 8);
  EXPECT_EQ(SASwrite1dSpectrum("wr", 0, 4, big, TYPE_16_BIT_SIGNED, 7), -1) << "7 bytes for 4 values";
  EXPECT_EQ(SOAPerrno, 0x30005);
  EXPECT_EQ(std::vector<uint8_t>(big, big + 8), before);
  // The pair 0x01 0x02 is 1 * 256 + 2 = 258, and 0xFF 0xFE is 0xFFFE, which is -2 as a signed
  // 16-bit value.
  EXPECT_EQ(SASwrite1dSpectrum("wr", 0, 4, big, TYPE_16_BIT_SIGNED, 8), 0);  // big-endian values
  EXPECT_EQ(read_text("wr", 0, 4), (std::vector<int32_t>{258, -2, 3, 4}));
  EXPECT_EQ(QXwriteSpectrum("wr", 1, kNoBase, std::vector<int32_t>{5}.data(), big, TYPE_16_BIT_SIGNED, 8), -1);
  EXPECT_EQ(SOAPerrno, 0x30005) << "window beyond the spectrum";
  EXPECT_EQ(SASdeleteSpectrum("wr"), 0);
}

// A create whose count object cannot be had says so with the package's own
// name, and leaves no spectrum.
TEST(SoapOperations, CreateWithoutCountsTracesThePackageName) {
  ASSERT_EQ(mkdir("/dev/shm/blocked.0", 0700), 0);  // no object can be made under this name
  const int32_t base[8] = {0}, range[8] = {4};
  soapSetDebug(0x100);
  testing::internal::CaptureStdout();
  // The result is kept and checked later: stdout is being captured here, and a failure message
  // from gtest would land in the captured text.
  const int rc = soapCreateSpectrum("blocked", 1, base, range, AT_MATRIX, TYPE_32_BIT_SIGNED, -1, -1);
  const std::string out = testing::internal::GetCapturedStdout();
  soapSetDebug(0);
  // The directory must go again, because mkdir fails on an existing one and the ASSERT above would
  // stop the next run.
  rmdir("/dev/shm/blocked.0");
  EXPECT_EQ(rc, -1);
  EXPECT_NE(out.find("soapCreateSpectrum: failed to allocate memory for counts\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("sasCreateSpectrum: failed"), std::string::npos) << out;
  SOAP_LOOKUP_DATA rec;
  EXPECT_EQ(soapLookupSpectrum("blocked", &rec), nullptr);
}

}  // namespace
