// libqx without a server: status texts, local spectrum files, directory
// listings, experiments and apparatus files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qx.h"
#include "spectrum_header.h"
#include "testsupport.h"

using plosk::test::read_file;
using plosk::test::TempDir;
using plosk::test::write_file;

// Globals of a program that links the library, as the sort's support
// library has them: the library's own state never lands in them.
char errmsg[128] = "untouched";
// External linkage matters: a library reference to this name would bind here, and a store through
// it would replace the 12345.
int SASerrno = 12345;

namespace {

TEST(QxLibrary, KeepsItsStateToItself) {
  TempDir dir;
  write_file(dir.file("junk"), "x");
  int dim, b[3], r[3], l, t;
  // The call has to fail, since it is on failure that the library records an error. One byte is
  // too short for a spectrum header, which gives 0x30006 in QXerrno while both globals keep their
  // values.
  EXPECT_EQ(QXinquireSpectrum(dir.file("junk").c_str(), &dim, b, r, &l, &t), -1);
  EXPECT_EQ(QXerrno, 0x30006);
  EXPECT_STREQ(errmsg, "untouched");
  EXPECT_EQ(SASerrno, 12345);
}

TEST(QxErrorTexts, FacilitiesAndCodes) {
  // The high half of a word selects the facility and the low half the code within it. An unlisted
  // code such as 0x3000A gives "Unknown error", while words of facility 2 or 0 give "Unspecified
  // error". Texts are compared to the byte, including the blank that ends the one for 0x10002.
  const struct {
    int word;
    const char* text;
  } cases[] = {
      {0x10003, "QX name or pattern too long"},
      {0x1001D, "QX unspecified error"},
      {0x10002, "QX no suitable resource claimed "},
      {0x10005, "QX experiment already connected"},
      {0x1001A, "QX cant access experiment directory"},
      {0x10015, "QX cant create RPC client"},
      {0x1001B, "QX cant cant delete capability file"},
      {0x1001C, "QX no reply from ping attempt"},
      {0x30004, "Pathname invalid"},
      {0x30006, "Not a spectrum"},
      {0x3FFFF, "RPC error"},
      {0x30022, "Store area claim failed"},
      {0x30024, "No counts in the store"},
      {0x3000A, "Unknown error"},
      {0x20001, "Unspecified error"},
      {0, "Unspecified error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(QXerrorMessage(c.word), c.text) << std::hex << c.word;
}

TEST(QxErrorTexts, TableIndexedByCode) {
  // 29 entries mean codes 0 to 28. The last, 0x1C, is the ping reply text; 0x1001D in the test
  // above is code 29, one past the table, and gets the unspecified text.
  ASSERT_EQ(QX_ERROR_COUNT, 29);
  for (int c = 0; c < QX_ERROR_COUNT; ++c) EXPECT_STREQ(QXerrors[c], QXerrorMessage(QX_FACILITY_QX + c)) << c;
  EXPECT_STREQ(QXerrors[QX_E_NO_PING_REPLY], "QX no reply from ping attempt");
  EXPECT_STREQ(QXerrors[QX_E_UNSPECIFIED], "QX unspecified error");
}

// Copies the start of the file into a zeroed header. EXPECT_GE records a short file but does not
// return, so the copy is limited to the bytes there are and the remaining fields stay zero.
// ASSERT_GE could not be used in a function that returns a value.
HEADER header_of(const std::string& path) {
  const std::string bytes = read_file(path);
  HEADER h{};
  EXPECT_GE(bytes.size(), sizeof h);
  memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
  return h;
}

TEST(QxLocal, CreateWriteReadInquireAddress) {
  TempDir dir;
  const std::string s1 = dir.file("s1");
  // Base 10 and range 100, so the valid channels are 10 to 109.
  ASSERT_EQ(QXcreate1dSpectrum(s1.c_str(), 10, 100, 0, TYPE_32_BIT_SIGNED), 0) << std::hex << QXerrno;
  const HEADER h = header_of(s1);
  EXPECT_EQ(h.magic, plosk::spectrum::kSpectrumMagic);
  // The header holds the last part of the path, without the directory.
  EXPECT_EQ(std::string(h.name), "s1");
  EXPECT_EQ(h.dimension, 1u);
  EXPECT_EQ(h.base[0], 10u);
  EXPECT_EQ(h.range[0], 100u);

  // A window of five values, read back in its own type and as floats.
  const int32_t values[5] = {1, -2, 300000, 4, 5};
  ASSERT_EQ(QXwrite1dSpectrum(s1.c_str(), 20, 5, values, TYPE_32_BIT_SIGNED), 0) << std::hex << QXerrno;
  int32_t back[7] = {};
  // Reads channels 19 to 25, one more on each side than the 20 to 24 written, so the zeros at both
  // ends show that the write stayed in its window.
  ASSERT_EQ(QXread1dSpectrum(s1.c_str(), 19, 7, back, TYPE_32_BIT_SIGNED), 0);
  const int32_t want[7] = {0, 1, -2, 300000, 4, 5, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(back[i], want[i]) << i;
  float f[2] = {};
  // Channels 22 and 23 are elements 2 and 3 of the values. The library converts from the stored
  // integers to the type the caller asks for.
  ASSERT_EQ(QXread1dSpectrum(s1.c_str(), 22, 2, f, TYPE_32_BIT_FLOAT), 0);
  EXPECT_FLOAT_EQ(f[0], 300000.0f);
  EXPECT_FLOAT_EQ(f[1], 4.0f);

  int dim = 0, bases[3] = {-1, -1, -1}, ranges[3] = {-1, -1, -1}, layout = -1, type = -1;
  ASSERT_EQ(QXinquireSpectrum(s1.c_str(), &dim, bases, ranges, &layout, &type), 0);
  EXPECT_EQ(dim, 1);
  EXPECT_EQ(bases[0], 10);
  EXPECT_EQ(ranges[0], 100);
  EXPECT_EQ(bases[1], -1) << "only the spectrum's dimensions are filled";
  EXPECT_EQ(layout, 0);
  EXPECT_EQ(type, TYPE_32_BIT_SIGNED);

  // The counts lie at the offset the address lookup gives.
  int offset = -1;
  ASSERT_EQ(QXinquireAddress(s1.c_str(), &offset), 0);
  EXPECT_EQ(offset, 512);
  const std::string bytes = read_file(s1);
  int32_t at = 0;
  // Channel 22 less the base of 10 is element 12, 48 bytes into the counts, so it is read at byte
  // 560 of the file.
  memcpy(&at, bytes.data() + offset + 12 * 4, 4);
  EXPECT_EQ(at, 300000);

  // Outside the spectrum: refused, nothing written.
  EXPECT_EQ(QXwrite1dSpectrum(s1.c_str(), 108, 5, values, TYPE_32_BIT_SIGNED), -1);
  // Channels 108 to 112 would pass the last one, 109. A window that fits only in part is refused
  // as a whole.
  EXPECT_EQ(QXerrno, 0x30005);

  // Creating it again is refused; the counts stay.
  EXPECT_EQ(QXcreate1dSpectrum(s1.c_str(), 0, 10, 0, TYPE_8_BIT_UNSIGNED), -1);
  // An existing file gives the same word as a path that cannot be found, so callers cannot tell
  // the two apart by QXerrno alone.
  EXPECT_EQ(QXerrno, 0x30004);
  EXPECT_EQ(QXread1dSpectrum(s1.c_str(), 22, 1, back, TYPE_32_BIT_SIGNED), 0);
  EXPECT_EQ(back[0], 300000);

  EXPECT_EQ(QXwriteInformation(s1.c_str(), 1, "VKN Event Builder spectrum"), 0) << std::hex << QXerrno;
  char title[64];
  // On success the result is the length of the text without its terminator, not 0 as with the
  // other calls.
  EXPECT_EQ(QXreadInformation(s1.c_str(), 1, title, sizeof title), 26);
  EXPECT_STREQ(title, "VKN Event Builder spectrum");
  // Still a spectrum whose counts are where they were.
  EXPECT_EQ(QXread1dSpectrum(s1.c_str(), 22, 1, back, TYPE_32_BIT_SIGNED), 0);
  EXPECT_EQ(back[0], 300000);

  EXPECT_EQ(QXdeleteSpectrum(s1.c_str()), 0);
  EXPECT_NE(access(s1.c_str(), F_OK), 0);
}

TEST(QxLocal, TwoAndThreeDimensionalWindows) {
  TempDir dir;
  const std::string m = dir.file("mat");
  ASSERT_EQ(QXcreate2dSpectrum(m.c_str(), 0, 4, 0, 8, 0, TYPE_16_BIT_SIGNED), 0);
  int16_t row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The window is the single row x = 2 with all eight y values.
  ASSERT_EQ(QXwrite2dSpectrum(m.c_str(), 2, 1, 0, 8, row, TYPE_16_BIT_SIGNED), 0);
  int16_t all[32] = {};
  ASSERT_EQ(QXread2dSpectrum(m.c_str(), 0, 4, 0, 8, all, TYPE_16_BIT_SIGNED), 0);
  // The last dimension runs fastest: (x, y) is element x * 8 + y, so the written row fills
  // elements 16 to 23 and the others must still be zero.
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 8; ++y) EXPECT_EQ(all[x * 8 + y], x == 2 ? y + 1 : 0) << x << "," << y;

  const std::string c = dir.file("cube");
  // The third dimension starts at 5, so its channels are 5 to 8. A base other than zero shows
  // whether windows are taken relative to it.
  const int bases[3] = {0, 0, 5}, ranges[3] = {2, 3, 4};
  ASSERT_EQ(QXcreateSpectrum(c.c_str(), 3, bases, ranges, 0, TYPE_32_BIT_FLOAT), 0);
  const float column[4] = {0.5f, 1.5f, 2.5f, 3.5f};
  // Fixes the first two coordinates at 1 and 2 and runs along the whole third dimension; window
  // bases are channel numbers, hence 5 and not 0.
  const int wb[3] = {1, 2, 5}, wr[3] = {1, 1, 4};
  ASSERT_EQ(QXwriteSpectrum(c.c_str(), 3, wb, wr, column, TYPE_32_BIT_FLOAT), 0) << std::hex << QXerrno;
  int dim = 0, b[3], r[3], layout, type;
  ASSERT_EQ(QXinquireSpectrum(c.c_str(), &dim, b, r, &layout, &type), 0);
  EXPECT_EQ(dim, 3);
  EXPECT_EQ(r[2], 4);
  EXPECT_EQ(b[2], 5);
  int off = 0;
  ASSERT_EQ(QXinquireAddress(c.c_str(), &off), 0);
  const std::string bytes = read_file(c);
  float last = 0;
  // One step in the first dimension skips 3 * 4 = 12 counts and one in the second skips 4, so this
  // is element 12 + 8 + 3 = 23, the last of the 24.
  memcpy(&last, bytes.data() + off + (1 * 12 + 2 * 4 + 3) * 4, 4);
  EXPECT_FLOAT_EQ(last, 3.5f);
}

TEST(QxLocal, RelativeNamesAndSpectrumPath) {
  TempDir dir;
  ASSERT_EQ(QXsetSpectrumPath(dir.path().c_str()), 0);
  ASSERT_EQ(QXcreate1dSpectrum("rel", 0, 16, 0, TYPE_8_BIT_UNSIGNED), 0);
  EXPECT_EQ(access(dir.file("rel").c_str(), F_OK), 0);

  EXPECT_EQ(QXsetSpectrumPath(dir.file("missing").c_str()), -1);
  EXPECT_EQ(QXerrno, 0x30004);
  // The path exists but is a plain file, which has a word of its own, 0x30007, apart from the
  // 0x30004 of a missing directory.
  EXPECT_EQ(QXsetSpectrumPath(dir.file("rel").c_str()), -1);
  EXPECT_EQ(QXerrno, 0x30007);
  // A failed setting keeps the old path.
  int dim = 0, b[3], r[3], l, t;
  EXPECT_EQ(QXinquireSpectrum("rel", &dim, b, r, &l, &t), 0);

  // One character over the limit, so the length is reported and not a missing file.
  const std::string long_name(QX_MAX_PATH + 1, 'a');
  EXPECT_EQ(QXdeleteSpectrum(long_name.c_str()), -1);
  EXPECT_EQ(QXerrno, 0x10003);
  // The path is library state that outlasts this test; left alone, relative names in later tests
  // would resolve against this test's directory.
  EXPECT_EQ(QXsetSpectrumPath("/"), 0);
}

TEST(QxLocal, DirectoryListingKindsAndPatterns) {
  TempDir dir;
  // Created out of alphabetical order, so that the sorted listing expected below cannot come from
  // the order of creation.
  for (const char* n : {"sb", "sa", "other"})
    ASSERT_EQ(QXcreate1dSpectrum(dir.file(n).c_str(), 0, 8, 0, TYPE_8_BIT_UNSIGNED), 0);
  ASSERT_EQ(mkdir(dir.file("maps").c_str(), 0755), 0);
  write_file(dir.file("notes.txt"), "not a spectrum\n");

  std::vector<std::pair<std::string, int>> got;
  char name[QX_MAX_NAME];
  // The first call starts a scan that the library keeps, and QXinquireDirectoryMore steps through
  // it, so two listings cannot be interleaved. An error is not QX_NO_MORE and would not end this
  // loop; the assertion inside does.
  for (int kind = QXinquireDirectory(dir.path().c_str(), name); kind != QX_NO_MORE;
       kind = QXinquireDirectoryMore(name)) {
    ASSERT_GT(kind, 0);
    got.emplace_back(name, kind);
  }
  const std::vector<std::pair<std::string, int>> want = {
      {"maps", QX_DIRECTORY}, {"notes.txt", QX_OTHER}, {"other", QX_SPECTRUM}, {"sa", QX_SPECTRUM}, {"sb", QX_SPECTRUM}};
  EXPECT_EQ(got, want);
  // Asking again after the end gives the end again, not an error or a new scan.
  EXPECT_EQ(QXinquireDirectoryMore(name), QX_NO_MORE);

  got.clear();
  // The last part of the path may be a pattern: s[a-b] takes sa and sb but not other. The names
  // come back without their directory.
  for (int kind = QXinquireDirectory(dir.file("s[a-b]").c_str(), name); kind > 0; kind = QXinquireDirectoryMore(name))
    got.emplace_back(name, kind);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"sa", 1}, {"sb", 1}}));

  // A plain name that does not exist is an error, not an empty listing.
  EXPECT_EQ(QXinquireDirectory(dir.file("nothere").c_str(), name), -1);
  EXPECT_EQ(QXerrno, 0x30004);
}

TEST(QxLocal, FilesThatAreNotSpectra) {
  TempDir dir;
  const std::string junk = dir.file("junk");
  // 100 bytes end well before byte 512, where the counts of a spectrum file start.
  write_file(junk, std::string(100, 'x'));
  int dim, b[3], r[3], l, t;
  EXPECT_EQ(QXinquireSpectrum(junk.c_str(), &dim, b, r, &l, &t), -1);
  EXPECT_EQ(QXerrno, 0x30006);
  EXPECT_STREQ(QXerrorMessage(QXerrno), "Not a spectrum");
  char report[QX_MAX_NAME];
  // The result 0 says that a report was made, not that the file is good; the finding is in the
  // text, after the path.
  EXPECT_EQ(QXspectrumErrorReport(junk.c_str(), report), 0);
  EXPECT_EQ(std::string(report), junk + ": File is not a spectrum");
  // Not removed, not overwritten.
  EXPECT_EQ(QXdeleteSpectrum(junk.c_str()), -1);
  EXPECT_EQ(QXcreate1dSpectrum(junk.c_str(), 0, 8, 0, 0), -1);
  EXPECT_EQ(read_file(junk), std::string(100, 'x'));

  // 512 bytes of something else: a foreign or damaged header.
  const std::string big = dir.file("big");
  // Long enough to hold a header, so here the refusal has to come from what the header says and
  // not from the file's size.
  write_file(big, std::string(1024, '\x01'));
  EXPECT_EQ(QXread1dSpectrum(big.c_str(), 0, 1, b, TYPE_32_BIT_SIGNED), -1);
  EXPECT_EQ(QXerrno, 0x30006);

  EXPECT_EQ(QXinquireSpectrum(dir.file("missing").c_str(), &dim, b, r, &l, &t), -1);
  EXPECT_EQ(QXerrno, 0x30004);
  EXPECT_STREQ(QXerrorMessage(QXerrno), "Pathname invalid");
}

TEST(QxExperiment, CapabilityFileAndApparatusFiles) {
  TempDir dir;
  const std::string exp = dir.file("exp"), app = dir.file("app");
  ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
  // The path may be set before the directory exists; connecting then fails.
  ASSERT_EQ(QXsetExperimentPath(exp.c_str()), 0);
  EXPECT_EQ(QXconnectExperiment("capabilities"), -1);
  EXPECT_EQ(QXerrno, 0x1001A);
  // Attaching needs a connected experiment, and the connection above failed.
  EXPECT_EQ(QXattachApparatus("sort.localhost"), -1);
  EXPECT_EQ(QXerrno, 0x10008);
  ASSERT_EQ(mkdir(exp.c_str(), 0775), 0);
  // The directory exists now but the capability file does not, so the word changes from 0x1001A to
  // 0x10018.
  EXPECT_EQ(QXconnectExperiment("capabilities"), -1);
  EXPECT_EQ(QXerrno, 0x10018);
  ASSERT_EQ(QXcreateExperiment("capabilities"), 0);
  struct stat st;
  ASSERT_EQ(stat((exp + "/capabilities").c_str(), &st), 0);
  // The file holds the capabilities of claims, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(QXcreateExperiment("capabilities"), -1);
  EXPECT_EQ(QXerrno, 0x10017);
  ASSERT_EQ(QXconnectExperiment("capabilities"), 0);
  EXPECT_EQ(QXconnectExperiment("capabilities"), -1);
  EXPECT_EQ(QXerrno, 0x10005);

  ASSERT_EQ(QXsetApparatusPath(app.c_str()), 0);
  const struct {
    const char* text;
    int word;
  } bad[] = {
      {"resource \"a\" host \"h\" port 1 ;\nresource \"b\" host", 0x10014},
      {"resource \"a\" host 12 ;", 0x10011},
      {"resource \"a\" port \"x\" ;", 0x10010},
      {"thing \"a\" ;", 0x10012},
      {"resource \"a\" colour \"red\" ;", 0x10012},
      {"resource \"a\" 12 ;", 0x1000F},
      {"resource \"a\" host \"h\" $", 0x10013},
      {"resource \"a/b\" ;", 0x1000B},
  };
  // The same name is attached each time. A file that fails part way, such as the first one with
  // its complete resource "a", must leave nothing attached, or the next round would report
  // 0x10009, already attached, instead of its own word.
  for (const auto& c : bad) {
    write_file(app + "/broken", c.text);
    EXPECT_EQ(QXattachApparatus("broken"), -1) << c.text;
    EXPECT_EQ(QXerrno, c.word) << c.text;
  }
  std::string many;
  // One more than the 16 resources an apparatus may have.
  for (int i = 0; i < 17; ++i) many += "resource \"r" + std::to_string(i) + "\" ;\n";
  write_file(app + "/broken", many);
  EXPECT_EQ(QXattachApparatus("broken"), -1);
  EXPECT_EQ(QXerrno, 0x10016);
  // A name with a path in it is refused, so attaching cannot reach files outside the apparatus
  // directory.
  EXPECT_EQ(QXattachApparatus("../exp"), -1);
  EXPECT_EQ(QXerrno, 0x1000A);
  // There is no such file and no dot to split the name into resource and host.
  EXPECT_EQ(QXattachApparatus("nodot"), -1);
  EXPECT_EQ(QXerrno, 0x1000A);

  // Without a file, "sort.localhost" is the resource sort on that host.
  ASSERT_EQ(QXattachApparatus("sort.localhost"), 0);
  EXPECT_EQ(QXattachApparatus("sort.localhost"), -1);
  EXPECT_EQ(QXerrno, 0x10009);
  // Its paths now need a claim; others stay local.
  int dim, b[3], r[3], l, t;
  EXPECT_EQ(QXinquireSpectrum("/sort/data/x", &dim, b, r, &l, &t), -1);
  EXPECT_EQ(QXerrno, 0x10002);
  EXPECT_EQ(QXinquireSpectrum((dir.path() + "/nothing").c_str(), &dim, b, r, &l, &t), -1);
  EXPECT_EQ(QXerrno, 0x30004);
  char* shown = nullptr;
  size_t shown_size = 0;
  FILE* out = open_memstream(&shown, &shown_size);
  ASSERT_EQ(QXdisplayResources(out), 0);
  // The stream must be closed before shown is read, as open_memstream sets the pointer and size
  // only on a flush or close. The buffer then belongs to the caller, hence the free below.
  fclose(out);
  EXPECT_NE(std::string(shown).find("Apparatus sort.localhost\n  resource sort\n"), std::string::npos) << shown;
  free(shown);
  EXPECT_EQ(QXdetachApparatus("sort.localhost"), 0);

  // Deleting the capability file disconnects.
  EXPECT_EQ(QXdeleteExperiment("capabilities"), 0);
  // The file is already gone, which is an error and not a silent success.
  EXPECT_EQ(QXdeleteExperiment("capabilities"), -1);
  EXPECT_EQ(QXerrno, 0x1001B);
  EXPECT_EQ(QXattachApparatus("sort.localhost"), -1);
  EXPECT_EQ(QXerrno, 0x10008);
}

// A capability is 16 hexadecimal digits, of either case; a word that
// strtoul would also take (a sign, a blank) makes the file no capability
// file.
TEST(QxExperiment, CapabilitiesAreHexadecimalDigitsOnly) {
  TempDir dir;
  ASSERT_EQ(QXsetExperimentPath(dir.path().c_str()), 0);
  const struct {
    const char* cap;
    bool connects;
  } cases[] = {
      {"0011223344556677", true}, {"FFeeDDccBBaa9988", true},  {"-", true},
      {"-1-1-1-1-1-1-1-1", false}, {"+f+f+f+f+f+f+f+f", false}, {"00112233445566zz", false},
      {"001122334455667", false},
  };
  // The signed words are 16 characters long, so a check of the length alone would let them
  // through. The last one has only 15 digits. A lone "-" marks a resource without a claim and is
  // accepted.
  for (const auto& c : cases) {
    write_file(dir.file("capabilities"),
               std::string("qx-capabilities 1\nresource sort localhost 10235 28000235 shm ") + c.cap + "\n");
    if (QXconnectExperiment("capabilities") == 0) {
      EXPECT_TRUE(c.connects) << c.cap;
      // Deleting also disconnects. Without it the next round would be refused with 0x10005,
      // whatever its capability.
      EXPECT_EQ(QXdeleteExperiment("capabilities"), 0);
    } else {
      EXPECT_FALSE(c.connects) << c.cap;
      EXPECT_EQ(QXerrno, 0x10006) << c.cap;
    }
  }
}

}  // namespace
