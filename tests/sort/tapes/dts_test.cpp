// The dts tape library on simulated drives: labels as written, mount and
// open rules, record de-blocking, closes that leave a well-formed volume,
// and the errors of damaged tapes.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dts.h"
#include "tape_fixture.h"

namespace {

using tapesim::Item;
using tapetest::label;
using tapetest::SimFolder;

// Loads tape images into a simulated drive, runs them through mount, open, read or write, close
// and dismount, and judges the outcome by return codes, captured output, the drive's journal or
// the tape parsed back into entries. Stream state lives in the library and not in the fixture, so
// it outlasts a test unless the stream is dismounted. A mount comes before an open, and an open
// before reads, writes and skips; some checks break that order on purpose to see the refusal. The
// two suites without the fixture check error texts and the Fortran entry points.
class Dts : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the fixture's drive still exists here. Results are
  // ignored because a stream may not be mounted; a test left early by an ASSERT must not hand a
  // mounted stream to the next one.
  void TearDown() override {
    for (int s = 1; s <= DTS_STREAMS; ++s) dtsdismount(s, 0, 0);
  }
  // A labelled volume with files written through the library.
  void write_volume(const char* volume, const std::vector<std::pair<std::string, int>>& files) {
    // A failed ASSERT returns from this helper alone; the calling test goes on with an unfinished
    // volume.
    ASSERT_EQ(dtslabel(1, volume, "st0"), 0);
    ASSERT_EQ(dtsmount(1, volume, "st0", DTS_WRITE_MODE), 0);
    std::vector<char> block(65536, 'x');
    for (const auto& [name, blocks] : files) {
      // The record length goes in as 0 and HDR2 comes out with 65536, the block length, as
      // LabelsAsWritten checks.
      int blen = 65536, rlen = 0;
      ASSERT_EQ(dtsopen(1, name.c_str(), DTS_WRITE_MODE, &blen, &rlen, 0, nullptr), 0);
      for (int i = 0; i < blocks; ++i) {
        // The first byte numbers the block within its file, so a reader can tell which one it got:
        // three blocks start with 0, 1 and 2.
        block[0] = static_cast<char>(i);
        ASSERT_EQ(dtswrite(1, block.data(), 65536), 65536);
      }
      ASSERT_EQ(dtsclose(1, DTS_WRITE_MODE, 0), 0);
    }
    ASSERT_EQ(dtsdismount(1, 1, 0), 0);
  }
  SimFolder sim;
};

// Gives the login name as VOL1 holds it: upper case, cut or blank-filled to exactly 14 characters.
// Without a passwd entry the result is 14 blanks.
std::string login_upper() {
  const passwd* pw = getpwuid(getuid());
  std::string n = pw != nullptr ? pw->pw_name : "";
  n = n.substr(0, 14);
  // The inner cast is needed because toupper is undefined for a negative char.
  for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  n.resize(14, ' ');
  return n;
}

TEST_F(Dts, LabelsAsWritten) {
  sim.load({});
  write_volume("data01", {{"run7_with_a_long_name", 3}});
  const tapesim::Parsed t = sim.tape();
  ASSERT_FALSE(t.damaged);
  // VOL1, HDR1, HDR2, mark, 3 blocks, mark, EOF1, EOF2, mark, mark.
  ASSERT_EQ(t.items.size(), 12u);
  const auto& vol1 = t.items[0].data;
  EXPECT_EQ(tapetest::field(vol1, 0, 10), "VOL1DATA01");
  EXPECT_EQ(tapetest::field(vol1, 37, 14), login_upper());
  EXPECT_EQ(tapetest::field(vol1, 79, 1), "3");
  const auto& hdr1 = t.items[1].data;
  // HDR1 has 17 characters for the file name, so the 21 of run7_with_a_long_name lose the last
  // four, "name".
  EXPECT_EQ(tapetest::field(hdr1, 0, 21), "HDR1RUN7_WITH_A_LONG_");
  EXPECT_EQ(tapetest::field(hdr1, 21, 10), "DATA010001");
  EXPECT_EQ(tapetest::field(hdr1, 41, 1), " ");
  // These digits are the creation date, which changes from day to day, so their form is checked
  // and not their value.
  EXPECT_TRUE(std::all_of(hdr1.begin() + 42, hdr1.begin() + 47, [](uint8_t c) { return std::isdigit(c); }));
  EXPECT_EQ(tapetest::field(hdr1, 47, 6), " 00000");
  EXPECT_EQ(tapetest::field(hdr1, 54, 6), "000000");
  EXPECT_EQ(tapetest::field(hdr1, 60, 13), "DUVORAZA-VOV ");
  // Format F, then the block and the record length in five digits each.
  EXPECT_EQ(tapetest::field(t.items[2].data, 0, 15), "HDR2F6553665536");
  EXPECT_TRUE(t.items[3].mark && t.items[7].mark && t.items[10].mark && t.items[11].mark);
  EXPECT_EQ(tapetest::field(t.items[8].data, 0, 4), "EOF1");
  // The block count has the same offset in both labels: 0 in HDR1, which goes out before the data,
  // and 3 in EOF1 behind the three blocks.
  EXPECT_EQ(tapetest::field(t.items[8].data, 54, 6), "000003");
  EXPECT_EQ(tapetest::field(t.items[9].data, 0, 4), "EOF2");
}

TEST_F(Dts, MountRules) {
  // A 7-character name is refused before the drive is touched.
  EXPECT_EQ(dtsmount(1, "ABCDEFG", "st0", DTS_READ_MODE), -6);
  EXPECT_TRUE(sim.journal().empty());
  EXPECT_EQ(dtsmount(0, "A", "st0", DTS_READ_MODE), -81);
  EXPECT_EQ(dtsmount(1, "A", "st0", 2), -1);
  // No tape in the drive: -2 with EIO, the caller's cue to wait.
  EXPECT_EQ(dtsmount(1, "DATA01", "st0", DTS_READ_MODE), -2);
  // errno is looked at before a further library call could change it.
  EXPECT_EQ(errno, EIO);
  // A blank tape, a wrong volume, and a tape that begins with HDR1.
  sim.load({});
  // A refused mount leaves the stream free: stream 1 is tried again after each refusal and mounts
  // in the end.
  EXPECT_EQ(dtsmount(1, "DATA01", "st0", DTS_READ_MODE), -7);
  sim.load({label(tapetest::vol1_text("OTHER")), Item::tape_mark(), Item::tape_mark()});
  EXPECT_EQ(dtsmount(1, "DATA01", "st0", DTS_READ_MODE), -4);
  std::vector<Item> tape;
  // No VOL1 is put in front, so the volume name has to come from HDR1; "tape9" matches its TAPE9
  // without regard to case.
  tapetest::add_file(tape, "RUN1", "TAPE9", {tapetest::event_block(16384, 1, 100, 1)});
  sim.load(tape);
  EXPECT_EQ(dtsmount(1, "tape9", "st0", DTS_READ_MODE), 0);
  int blen = 0, rlen = 0;
  EXPECT_EQ(dtsopen(1, "RUN1", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  std::vector<char> buf(65536);
  EXPECT_EQ(dtsread(1, buf.data()), 16384);
  EXPECT_EQ(dtsread(1, buf.data()), 0);
  EXPECT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
  // A block of another length than 80 where VOL1 should be.
  sim.load({Item::block(std::string(100, 'a').data(), 100)});
  // Stream 2 is used because stream 1 still has its tape mounted.
  EXPECT_EQ(dtsmount(2, "A", "st0", DTS_READ_MODE), -5);
}

TEST_F(Dts, OpenByPrefixAndByList) {
  sim.load({});
  // RUN1 begins like "run12" but is shorter, so the search below must pass it and go on to RUN123,
  // the last file.
  write_volume("DATA01", {{"RUN1", 1}, {"RUN2", 2}, {"RUN3", 1}, {"RUN123", 1}});
  ASSERT_EQ(dtsmount(1, "DATA01", "st0", DTS_READ_MODE), 0);
  int blen = 0, rlen = 0;
  // A name is a prefix, compared without case.
  ASSERT_EQ(dtsopen(1, "run12", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  EXPECT_STREQ(dtsgetfilename(1), "RUN123");
  EXPECT_EQ(blen, 65536);
  EXPECT_EQ(rlen, 65536);
  ASSERT_EQ(dtsclose(1, DTS_READ_MODE, 1), 0);
  // A list picks its files in tape order; the used-up list rewinds.
  datarec rec{};
  // The dash makes a range: RUN1 is passed with a message, RUN2 and RUN3 are picked, and RUN123
  // behind them is not.
  std::snprintf(rec.file_name, sizeof rec.file_name, "RUN2-RUN3");
  testing::internal::CaptureStdout();
  ASSERT_EQ(dtsopen(1, rec.file_name, DTS_READ_MODE, &blen, &rlen, 1, &rec), 0);
  EXPECT_STREQ(rec.last_file_name, "RUN2");
  ASSERT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
  // With the rewind flag at 0 the search goes on behind RUN2, where the close left the tape, so
  // the same list now yields RUN3.
  ASSERT_EQ(dtsopen(1, rec.file_name, DTS_READ_MODE, &blen, &rlen, 0, &rec), 0);
  EXPECT_STREQ(rec.last_file_name, "RUN3");
  ASSERT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
  // Cleared so that the count below sees just the rewind of the open that finds the list used up.
  sim.clear_journal();
  EXPECT_EQ(dtsopen(1, rec.file_name, DTS_READ_MODE, &blen, &rlen, 0, &rec), -11);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Tape open, stream 1: wrong file <RUN1>, skipping..."), std::string::npos);
  EXPECT_EQ(tapetest::count(sim.journal(), "rewind"), 1);
  // A name on no file: the end of the volume.
  EXPECT_EQ(dtsopen(1, "RUN9", DTS_READ_MODE, &blen, &rlen, 1, nullptr), -11);
}

TEST_F(Dts, ReadClosedAndRewoundInsideAFile) {
  sim.load({});
  write_volume("DATA01", {{"RUN1", 3}, {"RUN2", 1}});
  ASSERT_EQ(dtsmount(1, "DATA01", "st0", DTS_READ_MODE), 0);
  int blen = 0, rlen = 0;
  ASSERT_EQ(dtsopen(1, "RUN1", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  std::vector<char> buf(65536);
  ASSERT_EQ(dtsread(1, buf.data()), 65536);
  EXPECT_EQ(buf[0], 0);
  // The block tagged 1 is passed unseen, so the next read brings the one tagged 2.
  ASSERT_EQ(dtsskip(1, 1), 1);
  ASSERT_EQ(dtsread(1, buf.data()), 65536);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(dtsread(1, buf.data()), 0);
  // This goes back to the first data block of the open file, even after its end was reported.
  ASSERT_EQ(dtsrewind(1, 0), 0);
  ASSERT_EQ(dtsread(1, buf.data()), 65536);
  EXPECT_EQ(buf[0], 0);
  // Left early: the close skips to the next file's header.
  ASSERT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
  // RUN2 is found going forward, although two blocks of RUN1 were left unread at the close.
  ASSERT_EQ(dtsopen(1, "RUN2", DTS_READ_MODE, &blen, &rlen, 0, nullptr), 0);
  ASSERT_EQ(dtsclose(1, DTS_READ_MODE, 1), 0);
  EXPECT_EQ(dtsskip(1, 1), -71);
  // The count is judged before the open state: the same closed stream gives -71 for a count of 1.
  EXPECT_EQ(dtsskip(1, -1), -70);
  EXPECT_EQ(dtsrewind(1, 1), -60);
  EXPECT_EQ(dtsread(1, buf.data()), -42);
  EXPECT_EQ(dtsclose(1, DTS_READ_MODE, 0), -20);
  // The mode also comes first: 5 gives -22 where a valid mode on the closed stream gives -20.
  EXPECT_EQ(dtsclose(1, 5, 0), -22);
}

TEST_F(Dts, VariableRecordsAreBlocked) {
  sim.load({});
  ASSERT_EQ(dtslabel(1, "", "st0"), 0);
  ASSERT_EQ(dtsmount(1, "DATA", "st0", DTS_WRITE_MODE), 0);
  int blen = 1024, rlen = 100;
  ASSERT_EQ(dtsopen(1, "VAR", DTS_WRITE_MODE, &blen, &rlen, 0, nullptr), 0);
  std::vector<char> rec(100);
  for (int i = 0; i < 12; ++i) {
    std::fill(rec.begin(), rec.end(), static_cast<char>('a' + i));
    ASSERT_EQ(dtswrite(1, rec.data(), 100), 100);
  }
  // One byte above the record length is refused, and the stream stays usable; the read back below
  // finds twelve records and no trace of this one.
  EXPECT_EQ(dtswrite(1, rec.data(), 101), -30);
  ASSERT_EQ(dtsclose(1, DTS_WRITE_MODE, 0), 0);
  ASSERT_EQ(dtsdismount(1, 1, 0), 0);
  const tapesim::Parsed t = sim.tape();
  ASSERT_GE(t.items.size(), 6u);
  EXPECT_EQ(tapetest::field(t.items[0].data, 4, 6), "DATA  ");
  // Format D, block length 01024, record length 00100. The record length leaves out the four-digit
  // prefix that a record gets inside the block.
  EXPECT_EQ(tapetest::field(t.items[2].data, 0, 15), "HDR2D0102400100");
  EXPECT_EQ(tapetest::field(t.items[2].data, 38, 1), "B");
  const auto& first = t.items[4].data;
  ASSERT_EQ(first.size(), 1024u);
  EXPECT_EQ(tapetest::field(first, 0, 4), "0104");
  // The prefix counts itself, so a record takes 104 bytes. Nine take 936, a tenth would need 1040,
  // and the remaining 88 are filled with '^'.
  EXPECT_EQ(tapetest::field(first, 936, 88), std::string(88, '^'));
  // Entry 7 is EOF1, behind three labels, a mark, two blocks and a mark. The second block holds
  // the three records that did not fit the first.
  EXPECT_EQ(tapetest::field(t.items[7].data, 54, 6), "000002");
  // Read back: the twelve records, then the end of the file.
  ASSERT_EQ(dtsmount(1, "DATA", "st0", DTS_READ_MODE), 0);
  ASSERT_EQ(dtsopen(1, "VAR", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  std::vector<char> buf(1024);
  for (int i = 0; i < 12; ++i) {
    // The answer is the record length without the prefix, and the '^' fill behind the ninth record
    // is not handed out as data.
    ASSERT_EQ(dtsread(1, buf.data()), 100) << i;
    EXPECT_EQ(buf[0], 'a' + i);
  }
  EXPECT_EQ(dtsread(1, buf.data()), 0);
}

TEST_F(Dts, BlockedFixedRecords) {
  // Blocks of three 10-byte records; a block of another length is passed.
  std::vector<Item> t{label(tapetest::vol1_text("V"))};
  t.push_back(label(tapetest::hdr1_text("HDR1", "FIX", "V")));
  t.push_back(label(tapetest::hdr2_text("HDR2", 'F', 30, 10, true)));
  t.push_back(Item::tape_mark());
  for (const char* b : {"aaaaaaaaaabbbbbbbbbbcccccccccc", "dddddddddd", "eeeeeeeeeeffffffffffgggggggggg",
                        "hhhhhhhhhhiiiiiiiiiijjjjjjjjjj"})
    t.push_back(Item::block(b, std::strlen(b)));
  t.push_back(Item::tape_mark());
  t.push_back(label(tapetest::hdr1_text("EOF1", "FIX", "V")));
  t.push_back(label(tapetest::hdr2_text("EOF2", 'F', 30, 10, true)));
  t.push_back(Item::tape_mark());
  t.push_back(Item::tape_mark());
  sim.load(t);
  ASSERT_EQ(dtsmount(1, "V", "st0", DTS_READ_MODE), 0);
  int blen = 0, rlen = 0;
  ASSERT_EQ(dtsopen(1, "FIX", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  EXPECT_EQ(blen, 30);
  EXPECT_EQ(rlen, 10);
  std::string got;
  char buf[16];
  testing::internal::CaptureStdout();
  // The bound ends the loop even if the end of the file were not reported; nine records and the
  // closing 0 need ten turns.
  for (int i = 0; i < 20; ++i) {
    const int n = dtsread(1, buf);
    if (n <= 0) break;
    ASSERT_EQ(n, 10);
    got += buf[0];
  }
  EXPECT_NE(testing::internal::GetCapturedStdout().find("datatape: wrong block size 10, discarding"),
            std::string::npos);
  // The letter d is absent: its block is dropped whole, although 10 bytes would make one full
  // record.
  EXPECT_EQ(got, "abcefghij");
  // A skip of records moves over whole blocks: 7 records are 2 blocks.
  ASSERT_EQ(dtsrewind(1, 0), 0);
  EXPECT_EQ(dtsskip(1, 7), 2);
  // The short block counts as one passed: 7 / 3 gives 2, the blocks of a to c and of d go by, the
  // odd record is dropped, and e comes next.
  ASSERT_EQ(dtsread(1, buf), 10);
  EXPECT_EQ(buf[0], 'e');
  ASSERT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
}

TEST_F(Dts, RecordFormatByLength) {
  // Format D needs the record plus its 4-byte prefix to fit both the block and four digits: 9995 +
  // 4 = 9999 passes and 9996 + 4 = 10000 does not; 1020 + 4 = 1024 fits a 1024-byte block and 1021
  // + 4 = 1025 does not. The rest become F.
  struct Case {
    int blen, rlen;
    int result;
    char format;
  } cases[] = {
      {65536, 9995, 0, 'D'},  {65536, 9996, 0, 'F'}, {65536, 10000, 0, 'F'}, {1024, 1021, 0, 'F'},
      {1024, 1020, 0, 'D'},   {1024, 1025, -16, 0},  {512, 100, -17, 0},     {0, 0, 0, 'F'},
  };
  sim.load({});
  ASSERT_EQ(dtslabel(1, "V1", "st0"), 0);
  ASSERT_EQ(dtsmount(1, "V1", "st0", DTS_WRITE_MODE), 0);
  std::vector<char> data(65536, 'r');
  for (const Case& c : cases) {
    // Copies, because the open gets their addresses and can change them.
    int blen = c.blen, rlen = c.rlen;
    ASSERT_EQ(dtsopen(1, "F", DTS_WRITE_MODE, &blen, &rlen, 0, nullptr), c.result) << c.blen << " " << c.rlen;
    // A refused open leaves the stream mounted and usable, since the next case opens it again.
    if (c.result != 0) continue;
    ASSERT_EQ(dtswrite(1, data.data(), rlen), c.format == 'F' ? blen : rlen);
    ASSERT_EQ(dtsclose(1, DTS_WRITE_MODE, 0), 0);
    const tapesim::Parsed t = sim.tape();
    // The HDR2 of the file just written is the fifth entry from its end.
    const auto& hdr2 = t.items[t.items.size() - 7].data;
    EXPECT_EQ(tapetest::field(hdr2, 4, 1), std::string(1, c.format)) << c.blen << " " << c.rlen;
  }
  EXPECT_EQ(dtsopen(1, "F", 3, nullptr, nullptr, 0, nullptr), -15);
}

TEST_F(Dts, EmptyFileLeavesNoTrace) {
  sim.load({});
  write_volume("DATA01", {{"RUN1", 1}});
  // Mounting for writing keeps what is on the tape; RUN1 stays and new files go behind it.
  ASSERT_EQ(dtsmount(1, "DATA01", "st0", DTS_WRITE_MODE), 0);
  int blen = 0, rlen = 0;
  ASSERT_EQ(dtsopen(1, "EMPTY", DTS_WRITE_MODE, &blen, &rlen, 0, nullptr), 0);
  ASSERT_EQ(dtsclose(1, DTS_WRITE_MODE, 0), 0);
  ASSERT_EQ(dtsopen(1, "RUN2", DTS_WRITE_MODE, &blen, &rlen, 0, nullptr), 0);
  std::vector<char> block(65536, 'y');
  ASSERT_EQ(dtswrite(1, block.data(), 65536), 65536);
  ASSERT_EQ(dtsclose(1, DTS_WRITE_MODE, 0), 0);
  ASSERT_EQ(dtsopen(1, "EMPTY2", DTS_WRITE_MODE, &blen, &rlen, 0, nullptr), 0);
  ASSERT_EQ(dtsclose(1, DTS_WRITE_MODE, 0), 0);
  ASSERT_EQ(dtsdismount(1, 1, 0), 0);
  const tapesim::Parsed t = sim.tape();
  // VOL1, two files of 8 entries each, the double mark.
  ASSERT_EQ(t.items.size(), 1u + 8u + 8u + 1u);
  // VOL1 and the eight entries of RUN1 fill 0 to 8, so RUN2 begins exactly where EMPTY was opened.
  EXPECT_EQ(tapetest::field(t.items[9].data, 0, 8), "HDR1RUN2");
  EXPECT_TRUE(t.items[16].mark && t.items[17].mark);
  // An empty volume stays the empty form.
  SimFolder other;
  other.load({});
  ASSERT_EQ(dtslabel(2, "V2", "st0"), 0);
  ASSERT_EQ(dtsmount(2, "V2", "st0", DTS_WRITE_MODE), 0);
  ASSERT_EQ(dtsopen(2, "X", DTS_WRITE_MODE, &blen, &rlen, 0, nullptr), 0);
  ASSERT_EQ(dtsclose(2, DTS_WRITE_MODE, 0), 0);
  ASSERT_EQ(dtsdismount(2, 1, 0), 0);
  const tapesim::Parsed e = other.tape();
  ASSERT_EQ(e.items.size(), 3u);
  EXPECT_TRUE(e.items[1].mark && e.items[2].mark);
}

TEST_F(Dts, HeaderGroups) {
  const std::string vol = tapetest::vol1_text("V");
  // Wraps a header group into a volume, with the same label in front and the same data and marks
  // behind, so that the group alone decides the result.
  auto tape_with = [&](std::vector<Item> group) {
    std::vector<Item> t{label(vol)};
    t.insert(t.end(), group.begin(), group.end());
    const char data[] = "0123456789";
    t.push_back(Item::block(data, 10));
    t.push_back(Item::tape_mark());
    t.push_back(Item::tape_mark());
    return t;
  };
  const Item hdr1 = label(tapetest::hdr1_text("hdr1", "LONGNAME", "V"));
  const Item hdr2 = label(tapetest::hdr2_text("HDR2", 'F', 10, 10, false));
  // A group that breaks the rules gives -12; a mark in place of the header is the end of the
  // volume, -11. The damaged digits make the block length 00x10.
  struct Case {
    const char* what;
    std::vector<Item> group;
    int result;
  } cases[] = {
      {"lower-case hdr1", {hdr1, hdr2, Item::tape_mark()}, 0},
      {"four labels", {hdr1, hdr2, label("HDR3"), label("HDR4" + std::string("CONTINUED")), Item::tape_mark()}, 0},
      {"HDR3 second", {hdr1, label("HDR3"), Item::tape_mark()}, -12},
      {"format X", {hdr1, label(tapetest::hdr2_text("HDR2", 'X', 10, 10, false)), Item::tape_mark()}, -12},
      {"block length 99999", {hdr1, label(tapetest::hdr2_text("HDR2", 'F', 99999, 10, false)), Item::tape_mark()}, -12},
      {"record length 0", {hdr1, label(tapetest::hdr2_text("HDR2", 'F', 10, 0, true)), Item::tape_mark()}, -12},
      {"blocked record above block",
       {hdr1, label(tapetest::hdr2_text("HDR2", 'F', 10, 20, true)), Item::tape_mark()},
       -12},
      {"digits damaged", {hdr1, label("HDR2F00x1000010"), Item::tape_mark()}, -12},
      {"short HDR1", {Item::block("HDR1", 4)}, -12},
      {"mark for header", {Item::tape_mark(), Item::tape_mark()}, -11},
      {"no mark after HDR4", {hdr1, hdr2, label("HDR3"), label("HDR4"), label("HDR5")}, -12},
  };
  int stream = 1;
  for (const Case& c : cases) {
    SimFolder s;
    s.load(tape_with(c.group));
    // The mount accepts the broken groups too; they are judged at the open.
    ASSERT_EQ(dtsmount(stream, "V", "st0", DTS_READ_MODE), 0) << c.what;
    int blen = 0, rlen = 0;
    EXPECT_EQ(dtsopen(stream, "LONG", DTS_READ_MODE, &blen, &rlen, 0, nullptr), c.result) << c.what;
    if (c.result == 0) {
      std::vector<char> buf(16);
      EXPECT_EQ(dtsread(stream, buf.data()), 10) << c.what;
      EXPECT_EQ(dtsclose(stream, DTS_READ_MODE, 0), 0);
    }
    if (std::string(c.what) == "four labels") {
      // The name outlives the close, and it is the full one from HDR1, not the "LONG" that was
      // searched for.
      EXPECT_STREQ(dtsgetfilename(stream), "LONGNAME");
    }
    dtsdismount(stream, 0, 0);
  }
}

TEST_F(Dts, DamagedData) {
  // A truncated image and a read error inside the data: errors, no crash.
  std::vector<Item> t{label(tapetest::vol1_text("V"))};
  tapetest::add_file(t, "RUN1", "V", {tapetest::event_block(16384, 1, 10, 0), tapetest::event_block(16384, 2, 10, 0)});
  std::vector<uint8_t> bytes = tapesim::encode(t);
  // Losing the last 200 bytes leaves the first data block whole and the second unreadable, as the
  // two reads below show.
  bytes.resize(bytes.size() - 200);
  SimFolder cut;
  {
    FILE* f = std::fopen(cut.image().c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(dtsmount(1, "V", "st0", DTS_READ_MODE), 0);
  int blen = 0, rlen = 0;
  ASSERT_EQ(dtsopen(1, "RUN1", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  std::vector<char> buf(65536);
  EXPECT_EQ(dtsread(1, buf.data()), 16384);
  EXPECT_EQ(dtsread(1, buf.data()), -40);
  dtsdismount(1, 0, 0);
  SimFolder bad;
  bad.load(t);
  // The image is whole this time and the drive fails at the second data block, yet the caller gets
  // the same -40.
  bad.scenario("readerror 5\n");
  ASSERT_EQ(dtsmount(1, "V", "st0", DTS_READ_MODE), 0);
  ASSERT_EQ(dtsopen(1, "RUN1", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  EXPECT_EQ(dtsread(1, buf.data()), 16384);
  EXPECT_EQ(dtsread(1, buf.data()), -40);
}

TEST(DtsPerror, TextsOfCodes) {
  // A mount can answer -7, but there is no text for it here, so it gets the general line and -1
  // just like -99.
  struct Case {
    int code;
    int result;
    const char* text;
  } cases[] = {
      {0, 0, "successful completion\n"},
      {-6, 0, "dtsmount: invalid volume name\n"},
      {-11, 0, "dtsopen: end of volume\n"},
      {-81, 0, "dts: stream idinvalid\n"},
      {-7, -1, "unknown error\n"},
      {-99, -1, "unknown error\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(dtsperror(c.code), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
  }
  EXPECT_EQ(dtsversion(), 20);
  EXPECT_EQ(dtsdismount(9, 0, 0), -81);
}

TEST(DtsFortran, TwinsCutTheirStrings) {
  SimFolder sim;
  const int stream = 3, mode = DTS_READ_MODE;
  // Fortran passes numbers by address and the string lengths at the end. Without its trailing
  // blank the name still has 11 characters, too many for a volume.
  EXPECT_EQ(dtsmount_(&stream, "TOOLONGNAME ", "st0   ", &mode, 12, 6), -6);
  // Cut to DATA and st0, the strings pass the checks and the mount gets as far as the drive, which
  // holds no tape.
  EXPECT_EQ(dtsmount_(&stream, "DATA  ", "st0   ", &mode, 6, 6), -2);
  EXPECT_EQ(dtsversion_(), 20);
}

}  // namespace
