// The run-file library: the big-endian layout of every field, the checks
// that refuse files whose header does not fit them, the shared mapping and
// its growth, and the atomic writer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runfile.h"
#include "testsupport.h"

using plosk::test::read_file;
using plosk::test::TempDir;
using plosk::test::write_file;
using zqrun::MappedRunFile;
using zqrun::RunFileView;

namespace {

// Gives n bytes from offset at as lower-case hex, two digits a byte, so a failed comparison prints
// the stored order. There is no bounds check: at + n must stay within b.
std::string bytes_at(const std::vector<uint8_t>& b, size_t at, size_t n) {
  std::string out;
  char hex[4];
  for (size_t i = at; i < at + n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", b[i]);
    out += hex;
  }
  return out;
}

// The integers are chosen to expose layout mistakes: 0x01020304 stored in the wrong order would
// show as 04030201, and -2 and -1 lose their sign if a field is read back unsigned or too wide.
// Starting from a zeroed struct keeps the name tails zero, which the whole-struct comparison
// relies on.
datarec sample_record() {
  datarec r{};
  std::strcpy(r.vol_name, "VOL001");
  std::strcpy(r.file_name, "run12");
  std::strcpy(r.actual_file_name, "run12.gz");
  std::strcpy(r.last_file_name, "run11");
  r.start_block = 0x01020304;
  r.end_block = 0x7fffffff;
  r.current_block = -2;
  r.assigned = -1;
  r.current = 1;
  r.filename_pointer = 0x0506;
  r.writer_uid = 2002;  // the control table's only: not written to a file
  std::memcpy(r.reserved, "\x55\x66\x77\x88", 4);
  return r;
}

TEST(RunFileLayout, EveryIntegerIsBigEndianAtItsOffset) {
  const datarec r = sample_record();
  // The blank record in front makes the sample the second one, so the checks also cover the step
  // from one record to the next.
  std::vector<uint8_t> b = zqrun::encode_runfile({1, 0}, std::vector<datarec>{datarec{}, r});
  ASSERT_EQ(b.size(), 24u + 2 * 456);
  const size_t rec = 24 + 456;  // record 2
  struct Case {
    size_t at, n;
    const char* hex;
  } cases[] = {
      {0, 4, "00000001"},         {4, 4, "00000000"},          {8, 4, "00000002"},
      {12, 12, "000000000000000000000000"},
      {rec + 0, 7, "564f4c30303100"},      // "VOL001" and its zero
      {rec + 12, 6, "72756e313200"},       // "run12"
      {rec + 212, 9, "72756e31322e677a00"},
      {rec + 412, 4, "01020304"},          {rec + 416, 4, "7fffffff"},
      {rec + 420, 6, "72756e313100"},      {rec + 440, 4, "fffffffe"},
      {rec + 444, 1, "ff"},                {rec + 445, 1, "01"},
      {rec + 446, 2, "0506"},              {rec + 448, 8, "0000000055667788"},
  };
  // The last case spans two fields: four zero bytes where the writer would stand, then the
  // reserved bytes, copied in their order and not swapped.
  for (const Case& c : cases) EXPECT_EQ(bytes_at(b, c.at, c.n), c.hex) << "offset " << c.at;
  // Read back field by field: the same native record, but for the writer,
  // which a file never gives.
  RunFileView v(b.data(), b.size());
  // Records are counted from 1: record 2 starts at byte 24 + 456 = 480.
  datarec back = v.record(2).get();
  EXPECT_EQ(back.writer_uid, 0u);
  // Putting the writer back leaves it out of the memcmp, which compares the structs byte for byte,
  // name tails included.
  back.writer_uid = r.writer_uid;
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
  EXPECT_EQ(v.gain_flags().autogain_requested, 1);
  EXPECT_EQ(v.nfiles(), 2);
  EXPECT_EQ(v.record(2).assigned(), -1);
  EXPECT_EQ(v.record(2).current_block(), -2);
}

// The view works directly on b, so each setter's effect can be read from the vector at once,
// without encoding again.
TEST(RunFileLayout, SettersWriteOneFieldAndNamesKeepTheirZero) {
  std::vector<uint8_t> b = zqrun::encode_runfile({}, std::vector<datarec>(1));
  RunFileView v(b.data(), b.size());
  zqrun::RecordRef r = v.record(1);
  r.set_end_block(0x11223344);
  // Eight bytes are read from start_block on: its four zeros show that setting end_block left the
  // neighbour before it alone.
  EXPECT_EQ(bytes_at(b, 24 + 412, 8), "0000000011223344");
  v.set_nthfile(0x0a0b0c0d);
  EXPECT_EQ(bytes_at(b, 12, 4), "0a0b0c0d");
  v.set_assigned_flag(7);
  EXPECT_EQ(bytes_at(b, 16, 4), "00000007");
  EXPECT_TRUE(r.set_vol_name("ABCDEFGHIJK"));  // 11 characters and the zero
  EXPECT_FALSE(r.set_vol_name("ABCDEFGHIJKL"));
  // The refused 12-character name must leave the earlier one whole, not cut it to fit.
  EXPECT_EQ(r.vol_name(), "ABCDEFGHIJK");
  EXPECT_TRUE(r.set_vol_name("AB"));
  // The shorter name also clears what the longer one left: the bytes of CDEFGHIJK are zero again,
  // not just the one after AB.
  EXPECT_EQ(bytes_at(b, 24, 12), "414200000000000000000000");
  EXPECT_TRUE(r.set_file_name(std::string(199, 'f')));
  // A file name may fill its field; no other name may.
  EXPECT_TRUE(r.set_file_name(std::string(200, 'f')));
  // With all 200 bytes used there is no zero to stop at, so the getter has to stop at the field's
  // length or run on into the actual file name.
  EXPECT_EQ(r.file_name(), std::string(200, 'f'));
  EXPECT_FALSE(r.set_file_name(std::string(201, 'f')));
  // This field is 200 bytes long too, but must keep its zero, so 199 characters is its limit.
  EXPECT_FALSE(r.set_actual_file_name(std::string(200, 'f')));
  // A name without its zero (a damaged file) is read to the field's end only.
  std::memset(b.data() + 24, 'V', 12);
  // The file name right behind was filled with f above, so reading past the 12 bytes would show at
  // once.
  EXPECT_EQ(r.vol_name(), std::string(12, 'V'));
}

TEST(RunFileChecks, HeadersThatDoNotFitTheFileAreRefused) {
  // Builds a zeroed file of the given size with only the record count set. Despite its name,
  // nfiles_be is the value a big-endian reader should get; a size under 12 has no room for the
  // count and stays all zero.
  auto file = [](int32_t nfiles_be, size_t size) {
    std::vector<uint8_t> b(size, 0);
    if (size >= 12) {
      // The swap gives big-endian bytes on a little-endian machine: 0x03000000 is stored as 03 00
      // 00 00, which is 3 when read the other way round.
      uint32_t v = __builtin_bswap32(static_cast<uint32_t>(nfiles_be));
      std::memcpy(b.data() + 8, &v, 4);
    }
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    const char* want;  // "" accepted, else a part of the reason
  } cases[] = {
      {{}, "file of 0 bytes is shorter than the 24-byte run-file header"},
      {file(0, 23), "file of 23 bytes"},
      {file(0, 24), ""},
      {file(1, 480), ""},
      {file(1, 500), ""},                   // room beyond the records
      {file(3, 1392), ""},
      {file(2, 480), "header gives 2 records (936 bytes), the file holds 480 bytes"},
      {file(3, 1391), "header gives 3 records"},
      {file(-1, 480), "negative record count (-1)"},
      {file(0x7fffffff, 480), "header gives 2147483647 records"},
      // 3 written little-endian reads as 50331648.
      {file(0x03000000, 1392), "read in the other byte order it gives 3: the file is not big-endian"},
  };
  for (const Case& c : cases) {
    const std::string why = zqrun::check_runfile(c.bytes);
    // Accepted files need an exact comparison, because searching for an empty string succeeds in
    // any reason.
    if (*c.want == '\0')
      EXPECT_EQ(why, "") << c.bytes.size();
    else
      EXPECT_NE(why.find(c.want), std::string::npos) << why;
  }
  std::vector<datarec> records;
  std::string error;
  // Decoding must refuse what the check refuses, with the same reason: two records need 24 + 2 *
  // 456 = 936 bytes, and 480 are there.
  EXPECT_FALSE(zqrun::decode_runfile(file(2, 480), nullptr, nullptr, &records, &error));
  EXPECT_NE(error.find("header gives 2"), std::string::npos);
}

TEST(MappedRunFiles, ChangesReachTheFileAndTheFileGrowsOnRequest) {
  TempDir dir;
  const std::string path = dir.file("rundata");
  std::string error;
  ASSERT_TRUE(zqrun::write_runfile(path, zqrun::encode_runfile({1, 1}, std::vector<datarec>{sample_record()}), &error))
      << error;
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  MappedRunFile f;
  ASSERT_EQ(f.open(path, &error), MappedRunFile::Status::Ok) << error;
  // Changed before the growth, so that the checks below show the edit surviving it.
  f.view().record(1).set_start_block(9);
  ASSERT_TRUE(f.reserve(3, &error)) << error;
  // Taken after reserve, so that it describes the grown mapping.
  RunFileView v = f.view();
  EXPECT_EQ(v.capacity(), 3);
  // Growing adds room but no records: the header still counts 1, while record 3 can already be
  // reached and reads as blank.
  EXPECT_EQ(v.nfiles(), 1);
  EXPECT_EQ(v.record(1).start_block(), 9);
  EXPECT_EQ(v.record(1).file_name(), "run12");
  EXPECT_EQ(v.record(3).vol_name(), "");
  v.record(3).set_end_block(5);
  EXPECT_EQ(f.close(), 0);
  std::string text = read_file(path);
  // The file itself grew from 480 to 1392 bytes, not only the mapping.
  ASSERT_EQ(text.size(), 24u + 3 * 456);
  std::vector<uint8_t> b(text.begin(), text.end());
  EXPECT_EQ(bytes_at(b, 24 + 412, 4), "00000009");
  EXPECT_EQ(bytes_at(b, 24 + 2 * 456 + 416, 4), "00000005");
}

TEST(MappedRunFiles, FilesThatCannotBeOpenedOrDoNotCheckLeaveNothingOpen) {
  TempDir dir;
  std::string error;
  // One object goes through all the failures in turn, so each must leave it fit for the next open.
  MappedRunFile f;
  EXPECT_EQ(f.open(dir.file("missing"), &error), MappedRunFile::Status::OpenFailed);
  EXPECT_EQ(error, std::strerror(ENOENT));
  EXPECT_EQ(f.open(dir.path(), &error), MappedRunFile::Status::OpenFailed);
  // The device opens, unlike the directory above, and is turned away afterwards for its type,
  // hence the other status.
  EXPECT_EQ(f.open("/dev/null", &error), MappedRunFile::Status::Invalid);
  EXPECT_EQ(error, "not a regular file");
  write_file(dir.file("short"), std::string(10, 'x'));
  EXPECT_EQ(f.open(dir.file("short"), &error), MappedRunFile::Status::Invalid);
  EXPECT_NE(error.find("shorter than"), std::string::npos);
  write_file(dir.file("empty"), "");
  EXPECT_EQ(f.open(dir.file("empty"), &error), MappedRunFile::Status::Invalid);
  EXPECT_FALSE(f.is_open());
  // With nothing open, reserve has to fail rather than act on a leftover descriptor or mapping.
  EXPECT_FALSE(f.reserve(2, &error));
}

TEST(MappedRunFiles, AReplacedFileLeavesTheMappedCopyAlone) {
  TempDir dir;
  const std::string path = dir.file("rundata");
  std::string error;
  ASSERT_TRUE(zqrun::write_runfile(path, zqrun::encode_runfile({}, std::vector<datarec>{sample_record()}), &error));
  MappedRunFile f;
  ASSERT_EQ(f.open(path, &error), MappedRunFile::Status::Ok);
  // Writes a bare header over the path while f still maps the file it opened. The writer has to
  // put a new file in place: rewriting the old one would change the count under the mapping to 0.
  ASSERT_TRUE(zqrun::write_runfile(path, zqrun::encode_runfile({}, {}), &error));
  EXPECT_EQ(f.view().nfiles(), 1);
  EXPECT_EQ(f.view().record(1).vol_name(), "VOL001");
  // The path already leads to the new 24-byte file, although f still shows one record.
  EXPECT_EQ(read_file(path).size(), 24u);
  // No temporary file is left beside it.
  EXPECT_EQ(system(("test $(ls -A " + dir.path() + " | wc -l) -eq 1").c_str()), 0);
  // A directory that cannot take the new file: the reason, the old file kept.
  EXPECT_FALSE(zqrun::write_runfile(dir.file("no/such/dir/rundata"), {}, &error));
  EXPECT_NE(error.find("creating"), std::string::npos) << error;
}

}  // namespace
