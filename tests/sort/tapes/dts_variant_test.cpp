// The dts builds for tapes without ANSI labels, on simulated drives.  This
// file is compiled once per build (DTS_TEST_<KIND> names it) and linked with
// that build only; each program runs the common checks and its kind's own
// (its suite, DTS_SUITE, is named after the build).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dts.h"
#include "dts_variant.h"
#include "tape_fixture.h"

namespace {

using tapesim::Item;
using tapetest::Bytes;
using tapetest::SimFolder;

// Runs the same library calls against the tape layouts of several builds, with the preprocessor
// choosing which tests a program contains. A test builds an image from small helpers, loads it,
// mounts and opens a stream, and reads the tag in a record's first byte to learn where the tape
// stands. The builds differ in how they find a file, by the bare name asked for, by a header
// record or by counting tape marks, and in whether one mark or two end the data. The fixture holds
// the buffer and lengths; the streams belong to the library and are dismounted after each test.
class DTS_SUITE : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int s = 1; s <= DTS_STREAMS; ++s) dtsdismount(s, 0, 0);
  }
  SimFolder sim;
  // dtsread is given no buffer size, so the buffer must hold the largest record; 65536 is twice
  // the 32768 used here.
  std::vector<char> buf = std::vector<char>(65536);
  int blen = 0, rlen = 0;
};

// A data record of `size` bytes whose first byte is `tag`.
[[maybe_unused]] Item data(size_t size, uint8_t tag) {
  // The size must be at least 1, since the tag overwrites the first byte.
  Bytes b(size, 0x5a);
  b[0] = tag;
  return tapetest::block(b);
}
// A build compiles just some of the tests, so a helper may have no caller there; the attribute
// keeps the compiler from warning.
[[maybe_unused]] Item mark() { return Item::tape_mark(); }
// Stores the high byte first: 112 becomes 00 70 in hex. Bits above the lower 16 are lost, and the
// buffer must reach to at + 1.
[[maybe_unused]] void put_be16(Bytes& b, size_t at, int v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
[[maybe_unused]] bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
// The record length the build reads.
[[maybe_unused]] size_t blen_of_build() {
#if defined(DTS_TEST_RAW16)
  return 16384;
#else
  return 32768;
#endif
}

TEST_F(DTS_SUITE, VersionOneAndLabelTouchesNoDrive) {
  sim.load({});
  // The version tells these builds from the labelled library, which answers 20.
  EXPECT_EQ(dtsversion(), 1);
  EXPECT_EQ(dtslabel(1, "DATA01", "st0"), 0);
  const int stream = 1;
  EXPECT_EQ(dtslabel_(&stream, "DATA01", "st0   ", 6, 6), 0);
  // A tape is loaded, so an attempt to write a label would have left a journal entry; both calls
  // report success without one.
  EXPECT_TRUE(sim.journal().empty());
  // Nothing has been mounted yet, so the open is refused.
  EXPECT_EQ(dtsopen(1, "run1", DTS_READ_MODE, &blen, &rlen, 0, nullptr), -10);
  EXPECT_EQ(dtsread(1, buf.data()), -42);
  EXPECT_EQ(dtsskip(1, -1), -70);
}

#if defined(DTS_TEST_RAW)
TEST_F(DTS_SUITE, RawReadDropsShortRecordsAndPassesOneMark) {
  // The 80-byte record must vanish, the lone mark before block 3 must be passed inside a read, and
  // the two marks at the end must give 0.
  sim.load({data(32768, 1), data(80, 99), data(32768, 2), mark(), data(32768, 3), mark(), mark()});
  ASSERT_EQ(dtsmount(1, "TAPE01", "st0", DTS_READ_MODE), 0);
  ASSERT_EQ(dtsopen(1, "run1", DTS_READ_MODE, &blen, &rlen, 0, nullptr), 0);
  EXPECT_EQ(blen, 32768);
  // The tape holds no name to compare, so the file goes by the name asked for.
  EXPECT_STREQ(dtsgetfilename(1), "run1");
  testing::internal::CaptureStderr();
  for (int tag = 1; tag <= 3; ++tag) {
    ASSERT_EQ(dtsread(1, buf.data()), 32768);
    EXPECT_EQ(buf[0], tag);
  }
  EXPECT_EQ(dtsread(1, buf.data()), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // The tries count the empty reads: the closing double mark brings the count to 2, and then the
  // read gives up with 0.
  EXPECT_TRUE(has(err, "ibytes=0, ntries=1\n"));
  EXPECT_TRUE(has(err, "ibytes=0, ntries=2\n"));
  EXPECT_TRUE(has(err, "dtsread returning 0\n"));
  EXPECT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
  EXPECT_EQ(tapetest::count(sim.journal(), "rewind"), 2);  // the mount's and the close's
}

TEST_F(DTS_SUITE, RawSkipCrossesATapeMark) {
  std::vector<Item> tape;
  for (int i = 0; i < 4; ++i) tape.push_back(data(32768, static_cast<uint8_t>(i)));
  tape.push_back(mark());
  // The tags go on at 10, so the byte read later tells how far behind the mark the tape stands.
  for (int i = 10; i < 20; ++i) tape.push_back(data(32768, static_cast<uint8_t>(i)));
  sim.load(tape);
  ASSERT_EQ(dtsmount(1, "TAPE01", "st0", DTS_READ_MODE), 0);
  ASSERT_EQ(dtsopen(1, "run1", DTS_READ_MODE, &blen, &rlen, 0, nullptr), 0);
  // Marks do not count toward the ten. If this one did, the next read would bring 15 instead of
  // 16.
  EXPECT_EQ(dtsskip(1, 10), 10);
  ASSERT_EQ(dtsread(1, buf.data()), 32768);
  EXPECT_EQ(buf[0], 16);  // 4 blocks, the mark, 6 blocks passed
}

TEST_F(DTS_SUITE, RawWriteIsAlwaysOneWholeBlock) {
  sim.load({});
  ASSERT_EQ(dtsmount(1, "TAPE01", "st0", DTS_WRITE_MODE), 0);
  ASSERT_EQ(dtsopen(1, "whatever", DTS_WRITE_MODE, &blen, &rlen, 0, nullptr), 0);
  // Blocks are written with 16384 bytes, half the length that this build expects when reading.
  EXPECT_EQ(blen, 16384);
  EXPECT_EQ(rlen, 16384);
  // On writing, the requested name is set aside and the file is called RUN1.
  EXPECT_STREQ(dtsgetfilename(1), "RUN1");
  std::vector<char> rec(16384, 'r');
  EXPECT_EQ(dtswrite(1, rec.data(), 100), 16384);   // short: the rest cleared
  EXPECT_EQ(dtswrite(1, rec.data(), 0), 16384);     // no length: a whole block
  EXPECT_EQ(dtsclose(1, DTS_WRITE_MODE, 0), 0);
  EXPECT_EQ(dtswrite(1, rec.data(), 0), -32);
  const tapesim::Parsed t = sim.tape();
  // Two data blocks and the single mark of the close; no label or header is written.
  ASSERT_EQ(t.items.size(), 3u);
  ASSERT_EQ(t.items[0].data.size(), 16384u);
  // Byte 99 is the last of the 100 given, and byte 100 the first one cleared, although the
  // caller's array holds 'r' there too.
  EXPECT_EQ(t.items[0].data[99], 'r');
  EXPECT_EQ(t.items[0].data[100], 0);
  EXPECT_EQ(t.items[1].data[16383], 'r');
  EXPECT_TRUE(t.items[2].mark);
}
#endif

#if defined(DTS_TEST_RAW16)
TEST_F(DTS_SUITE, Raw16ReadsSixteenKilobyteRecords) {
  sim.load({data(16384, 1), mark(), mark()});
  ASSERT_EQ(dtsmount(1, "TAPE01", "st0", DTS_READ_MODE), 0);
  // With no name on the tape to check against, even "-" opens the file.
  ASSERT_EQ(dtsopen(1, "-", DTS_READ_MODE, &blen, &rlen, 0, nullptr), 0);
  EXPECT_EQ(blen, 16384);
  EXPECT_EQ(dtsread(1, buf.data()), 16384);
  EXPECT_EQ(dtsread(1, buf.data()), 0);
}
#endif

#if defined(DTS_TEST_UNLABELLED_EARLIER)
// The earlier build has no bail-out routine at all.
#pragma weak dts_set_bailout_status_routine
#pragma weak dts_set_bailout_status_routine_
#endif

#if defined(DTS_TEST_UNLABELLED) || defined(DTS_TEST_UNLABELLED_EARLIER)
TEST_F(DTS_SUITE, UnlabelledWildcardOpenNamesTheFileInTheRunRecord) {
  sim.load({data(32768, 1), mark(), mark()});
  ASSERT_EQ(dtsmount(1, "TAPE01", "st0", DTS_READ_MODE), 0);
  // Drops the entries of the mount, so that the check at the end sees what the open alone did.
  sim.clear_journal();
  // Zeroed, so that text found in a name field afterwards was put there by the open.
  datarec record{};
  std::snprintf(record.file_name, sizeof record.file_name, "run*");
  testing::internal::CaptureStdout();
  ASSERT_EQ(dtsopen(1, record.file_name, DTS_READ_MODE, &blen, &rlen, 0, &record), 0);
  // The star is replaced by an x, which makes a definite name out of the pattern.
  EXPECT_TRUE(has(testing::internal::GetCapturedStdout(), "dtsopen: file opened runx"));
#if defined(DTS_TEST_UNLABELLED_EARLIER)
  // The older run record: the name in actual_file_name, nothing else moved.
  EXPECT_STREQ(record.actual_file_name, "runx");
  EXPECT_STREQ(record.last_file_name, "");
  EXPECT_EQ(&dts_set_bailout_status_routine, nullptr);
  EXPECT_EQ(&dts_set_bailout_status_routine_, nullptr);
#else
  EXPECT_STREQ(record.last_file_name, "runx");
  EXPECT_STREQ(record.actual_file_name, "");
  EXPECT_EQ(dts_set_bailout_status_routine(1, nullptr), 0);
#endif
  EXPECT_TRUE(sim.journal().empty()) << "the open never moves the tape";
}

#endif

#if defined(DTS_TEST_RAW) || defined(DTS_TEST_RAW16) || defined(DTS_TEST_UNLABELLED) || \
    defined(DTS_TEST_UNLABELLED_EARLIER)
// A tape without labels holds one file: a wildcard list over it names that
// file once.  The next open of the list (no rewind asked) is the end of the
// volume, since every read close rewinds and the data would come again
// without end; an open that searches from the start, a named file, or a
// new mount find it again.
TEST_F(DTS_SUITE, AWildcardListOverATapeWithoutLabelsHoldsItsOneFile) {
  // The record must have the length of the build under test, or it could be dropped as a short one
  // and the file would seem empty.
  const size_t size = blen_of_build();
  sim.load({data(size, 1), mark(), mark()});
  ASSERT_EQ(dtsmount(1, "TAPE01", "st0", DTS_READ_MODE), 0);
  datarec record{};
  std::snprintf(record.file_name, sizeof record.file_name, "run*");
  // Stops at the end of the file and at an error alike, so the expected count of 1 shows that the
  // data came exactly once.
  auto read_all = [&] {
    int blocks = 0;
    while (dtsread(1, buf.data()) > 0) ++blocks;
    return blocks;
  };
  ASSERT_EQ(dtsopen(1, record.file_name, DTS_READ_MODE, &blen, &rlen, 0, &record), 0);
  EXPECT_EQ(read_all(), 1);
  EXPECT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
  EXPECT_EQ(dtsopen(1, record.file_name, DTS_READ_MODE, &blen, &rlen, 0, &record), -11);
  // The rewind flag is the one change from the refused open above, and it makes the list start
  // afresh.
  ASSERT_EQ(dtsopen(1, record.file_name, DTS_READ_MODE, &blen, &rlen, 1, &record), 0);
  EXPECT_EQ(read_all(), 1);
  EXPECT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
  ASSERT_EQ(dtsopen(1, "runx", DTS_READ_MODE, &blen, &rlen, 0, &record), 0);
  EXPECT_EQ(read_all(), 1);
  EXPECT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
  // The named open in between has cleared the used-up state, so the list works again without a
  // rewind flag.
  ASSERT_EQ(dtsopen(1, record.file_name, DTS_READ_MODE, &blen, &rlen, 0, &record), 0);
  EXPECT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
  // The list was used up once more by the open just above; without this dismount and the new mount
  // the next open would give -11.
  ASSERT_EQ(dtsdismount(1, 0, 0), 0);
  ASSERT_EQ(dtsmount(1, "TAPE01", "st0", DTS_READ_MODE), 0);
  ASSERT_EQ(dtsopen(1, record.file_name, DTS_READ_MODE, &blen, &rlen, 0, &record), 0);
  EXPECT_EQ(read_all(), 1);
}
#endif

#if defined(DTS_TEST_UNLABELLED) || defined(DTS_TEST_UNLABELLED_EARLIER)
TEST_F(DTS_SUITE, UnlabelledReadsThroughSingleMarks) {
  // The second read has to get past a mark and an 80-byte record before it reaches block 2; each
  // leaves its own line on stderr.
  sim.load({data(32768, 1), mark(), data(80, 9), data(32768, 2), mark(), mark()});
  ASSERT_EQ(dtsmount(1, "TAPE01", "st0", DTS_READ_MODE), 0);
  ASSERT_EQ(dtsopen(1, "runx", DTS_READ_MODE, &blen, &rlen, 0, nullptr), 0);
  EXPECT_STREQ(dtsgetfilename(1), "runx");
  testing::internal::CaptureStderr();
  ASSERT_EQ(dtsread(1, buf.data()), 32768);
  EXPECT_EQ(buf[0], 1);
  ASSERT_EQ(dtsread(1, buf.data()), 32768);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(dtsread(1, buf.data()), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "EOF read\n"));
  EXPECT_TRUE(has(err, "Header/trailer record read (len 80)\n"));
  // Writing stores nothing and answers the block length.
  EXPECT_EQ(dtswrite(1, buf.data(), 5), 32768);
}

TEST_F(DTS_SUITE, UnlabelledSkipsADamagedBlock) {
  sim.load({data(32768, 1), data(32768, 2), data(32768, 3), mark(), mark()});
  // The first block still reads well; the bad spot is met on the way to the next, with a good
  // block left behind it.
  sim.scenario("readerror 1\n");
  ASSERT_EQ(dtsmount(1, "TAPE01", "st0", DTS_READ_MODE), 0);
  ASSERT_EQ(dtsopen(1, "runx", DTS_READ_MODE, &blen, &rlen, 0, nullptr), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(dtsread(1, buf.data()), 32768);
  const int n = dtsread(1, buf.data());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "...skipping\n")) << err;
  // Whatever the drive makes of the bad spot, the read ends: data or the end.
  EXPECT_GE(n, 0);
}
#endif

#if defined(DTS_TEST_GSPHERE)
// Bytes 0-1 hold the record type and 2-3 its length, high byte first. A proper tape header has
// type 1 and 112 bytes; the parameter lets a test spoil the type.
Item gs_tape_header(int type = 1, size_t size = 112) {
  Bytes b(size, ' ');
  put_be16(b, 0, type);
  put_be16(b, 2, static_cast<int>(size));
  return tapetest::block(b);
}
// Type 2 and length 90 in the same places as in the tape header, with the run number in bytes 6-7,
// which is what an open compares.
Item gs_file_header(int run) {
  Bytes b(90, 0);
  put_be16(b, 0, 2);
  put_be16(b, 2, 90);
  put_be16(b, 6, run);
  return tapetest::block(b);
}

TEST_F(DTS_SUITE, GammasphereMounts) {
  // The first two cases break one rule each: a wrong length, then the right length with the wrong
  // type. A tape with no record at all has its own code.
  struct Case {
    const char* what;
    std::vector<Item> tape;
    int code;
  } cases[] = {
      {"80-byte first record", {data(80, 1)}, -5},
      {"112 bytes of type 2", {gs_tape_header(2)}, -5},
      {"blank tape", {}, -7},
      {"tape header", {gs_tape_header(), gs_file_header(1)}, 0},
  };
  for (const Case& c : cases) {
    sim.load(c.tape);
    EXPECT_EQ(dtsmount(1, "GSTAPE01", "st0", DTS_READ_MODE), c.code) << c.what;
    dtsdismount(1, 0, 0);
  }
  // Eight characters passed above and nine are refused; the labelled library stops at six.
  EXPECT_EQ(dtsmount(1, "GSTAPE012", "st0", DTS_READ_MODE), -6);
  testing::internal::CaptureStderr();
  dtsperror(-5);
  dtsperror(-7);
  dtsperror(-12);
  const std::string err = testing::internal::GetCapturedStderr();
  // The texts belong to this build: -7 has one here, while the labelled library calls it an
  // unknown error.
  EXPECT_EQ(err,
            "dtsmount: not gsphere format tape\ndtsmount: uninitialised tape\n"
            "dtsopen: faulty file structure (not gsphere tape?)\n");
}

TEST_F(DTS_SUITE, GammasphereFindsFilesByHeader) {
  // A single mark ends a file here. Run 7 has two blocks, so its end can be told from the end of
  // its first record.
  sim.load({gs_tape_header(), gs_file_header(5), data(16384, 5), mark(), gs_file_header(6), data(16384, 6), mark(),
            gs_file_header(7), data(16384, 7), data(16384, 8), mark(), gs_file_header(8), data(16384, 9), mark(),
            mark()});
  ASSERT_EQ(dtsmount(1, "GS01", "st0", DTS_READ_MODE), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(dtsopen(1, "run7", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "GS Tape open stream 1: wrong file <run5> skipping...\n")) << out;
  EXPECT_TRUE(has(out, "GS Tape open stream 1: wrong file <run6> skipping...\n"));
  EXPECT_EQ(blen, 16384);
  ASSERT_EQ(dtsread(1, buf.data()), 16384);
  EXPECT_EQ(buf[0], 7);
  ASSERT_EQ(dtsread(1, buf.data()), 16384);
  EXPECT_EQ(dtsread(1, buf.data()), 0);
  ASSERT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
  sim.clear_journal();
  // Without the rewind flag the search starts at the header of run 8, where the close of run 7
  // left the tape.
  ASSERT_EQ(dtsopen(1, "run8", DTS_READ_MODE, &blen, &rlen, 0, nullptr), 0);
  EXPECT_EQ(tapetest::count(sim.journal(), "rewind"), 0);
  ASSERT_EQ(dtsread(1, buf.data()), 16384);
  EXPECT_EQ(buf[0], 9);
  ASSERT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);
  // Past the last file: the end of the volume, the tape rewound.
  EXPECT_EQ(dtsopen(1, "run9", DTS_READ_MODE, &blen, &rlen, 0, nullptr), -11);
}

TEST_F(DTS_SUITE, GammasphereWriteAppendsAfterTheData) {
  sim.load({gs_tape_header(), gs_file_header(3), data(16384, 1), mark(), mark(), mark()});
  ASSERT_EQ(dtsmount(1, "GS01", "st0", DTS_WRITE_MODE), 0);
  blen = 512;
  EXPECT_EQ(dtsopen(1, "x", DTS_WRITE_MODE, &blen, &rlen, 0, nullptr), -17);
  // The refused length left the stream usable; 0 lets the library choose the block length.
  blen = 0;
  ASSERT_EQ(dtsopen(1, "x", DTS_WRITE_MODE, &blen, &rlen, 0, nullptr), 0);
  std::vector<char> rec(16384, 'w');
  EXPECT_EQ(dtswrite(1, rec.data(), 16384), 16384);
  ASSERT_EQ(dtsclose(1, DTS_WRITE_MODE, 0), 0);
  const tapesim::Parsed t = sim.tape();
  ASSERT_FALSE(t.damaged);
  // The old file stays whole; the new one follows its marks.
  ASSERT_GE(t.items.size(), 7u);
  EXPECT_EQ(t.items[2].data[0], 1);
  bool found = false;
  // The mark test comes first, so data[0] is not touched on an entry that has no data. The search
  // starts behind the old file's block.
  for (size_t i = 3; i < t.items.size(); ++i) found = found || (!t.items[i].mark && t.items[i].data[0] == 'w');
  EXPECT_TRUE(found);
  EXPECT_TRUE(t.items.back().mark);
}
#endif

#if defined(DTS_TEST_IN2P3)
void add_in2p3_file(std::vector<Item>& tape, int run, uint8_t tag) {
  // The helper in the fixture header takes a list of blocks, so the bytes of one tagged record are
  // handed over as that list.
  const Item d = data(16384, tag);
  tapetest::add_in2p3_file(tape, run, {d.data});
}

TEST_F(DTS_SUITE, In2p3FindsTheRunByItsEventHeader) {
  std::vector<Item> tape;
  add_in2p3_file(tape, 5, 5);
  add_in2p3_file(tape, 6, 6);
  add_in2p3_file(tape, 7, 7);
  sim.load(tape);
  ASSERT_EQ(dtsmount(1, "IN01", "st0", DTS_READ_MODE), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(dtsopen(1, "run7", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "In2p3 Tape open stream 1: wrong file <run5> skipping...\n")) << out;
  EXPECT_TRUE(has(out, "In2p3 Tape open stream 1: wrong file <run6> skipping...\n"));
  ASSERT_EQ(dtsread(1, buf.data()), 16384);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(dtsread(1, buf.data()), 0);
  // Nothing after the last file.
  EXPECT_EQ(dtsclose(1, DTS_READ_MODE, 0), -11);
  uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Two words of four bytes are reversed in place: 1 2 3 4 5 6 7 8 becomes 4 3 2 1 8 7 6 5.
  byte_swap(words, 2, 4);
  EXPECT_EQ(words[0], 4);
  EXPECT_EQ(words[7], 5);
  // A width of 3 leaves the first byte alone; reversing three bytes would have put a 2 there.
  byte_swap(words, 1, 3);
  EXPECT_EQ(words[0], 4);
}
#endif

#if defined(DTS_TEST_GAREL)
// The text starts at byte 4 and the zeros behind it end it, so it must be shorter than 76
// characters.
Item garel_label(const char* text) {
  Bytes b(80, 0);
  std::memcpy(b.data() + 4, text, std::strlen(text));
  return tapetest::block(b);
}

TEST_F(DTS_SUITE, GarelChecksSixCharactersOfTheVolume) {
  const std::vector<Item> tape = {garel_label("vol123xyz"), garel_label("runA"), data(16384, 1), mark()};
  sim.load(tape);
  // The names differ in the sixth character, the last one compared; "xyz" behind it does no harm
  // to the mount below.
  EXPECT_EQ(dtsmount(1, "VOL124", "st0", DTS_READ_MODE), -4);
  sim.load({});
  EXPECT_EQ(dtsmount(1, "VOL123", "st0", DTS_READ_MODE), -7);
  sim.load(tape);
  ASSERT_EQ(dtsmount(1, "VOL123", "st0", DTS_READ_MODE), 0);
  ASSERT_EQ(dtsopen(1, "runa", DTS_READ_MODE, &blen, &rlen, 0, nullptr), 0);
  // The name matches without regard to case, but it is reported as the tape spells it.
  EXPECT_STREQ(dtsgetfilename(1), "runA");
  ASSERT_EQ(dtsread(1, buf.data()), 16384);
  EXPECT_EQ(dtsread(1, buf.data()), 0);
  EXPECT_EQ(dtsbsf(1), 0);
  EXPECT_EQ(dtsclose(1, DTS_READ_MODE, 1), 0);
  // Stepping back needs an open file; after the close it gets the code that a skip gives on a
  // closed stream.
  EXPECT_EQ(dtsbsf(1), -71);
}
#endif

#if defined(DTS_TEST_OAKRIDGE)
// The number stands at bytes 128-131, low byte first: 300 is 2C 01 00 00 in hex. The cast to
// unsigned makes the shifts bring in zeros.
Item oakridge_header(int32_t number) {
  Bytes b(256, ' ');
  for (int k = 0; k < 4; ++k) b[128 + k] = static_cast<uint8_t>(static_cast<uint32_t>(number) >> (8 * k));
  return tapetest::block(b);
}

TEST_F(DTS_SUITE, OakRidgeVolumeNamesAndHeaderNumbers) {
  sim.load({oakridge_header(41), data(32768, 1), mark(), oakridge_header(300), data(32768, 2), mark()});
  // Letters where TAPE12 has its digits, or no digits at all, make the name invalid before a tape
  // is judged.
  EXPECT_EQ(dtsmount(1, "TAPEAB", "st0", DTS_READ_MODE), -6);
  EXPECT_EQ(dtsmount(1, "TAPE", "st0", DTS_READ_MODE), -6);
  ASSERT_EQ(dtsmount(1, "TAPE12", "st0", DTS_READ_MODE), 0);
  testing::internal::CaptureStdout();
  // 300 does not fit one byte, so a reader that took the low byte alone would see 44 and miss the
  // file.
  ASSERT_EQ(dtsopen(1, "run300", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "OakRidge Tape open stream 1: wrong file <run41> skipping...\n")) << out;
  ASSERT_EQ(dtsread(1, buf.data()), 32768);
  EXPECT_EQ(buf[0], 2);
  // The file is open for reading, so this build refuses the write, unlike the unlabelled ones,
  // which answer with a length.
  EXPECT_EQ(dtswrite(1, buf.data(), 1), -31);
  int wb = 0, wr = 0;
  // Stream 2 was not mounted, which gives -10 for writing too.
  EXPECT_EQ(dtsopen(2, "x", DTS_WRITE_MODE, &wb, &wr, 0, nullptr), -10);
}
#endif

#if defined(DTS_TEST_GASP)
// The fields are copied in the machine's own byte order, so a test makes a foreign tape by
// swapping the values it passes in.
Item gasp_record(const char* recid, uint32_t order, uint16_t run_field) {
  Bytes b(32768, 0);
  std::memcpy(b.data() + 4, &run_field, 2);
  std::memcpy(b.data() + 6, recid, 2);
  std::memcpy(b.data() + 16, &order, 4);
  return tapetest::block(b);
}

TEST_F(DTS_SUITE, GaspEndianMarkDecidesTheSwap) {
  const uint16_t swapped9 = static_cast<uint16_t>(9u << 8);
  // The order word is the same in both headers; the id letters and the swapped run field, 9 stored
  // as 2304, set the second one apart.
  sim.load({gasp_record("GH", 0xF00FFF00u, 4), data(32768, 1), mark(), gasp_record("HG", 0xF00FFF00u, swapped9),
            data(32768, 2), mark(), mark()});
  ASSERT_EQ(dtsmount(1, "GASP01", "st0", DTS_READ_MODE), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(dtsopen(1, "run4", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  EXPECT_EQ(dtsgetendian(1), 0);
  ASSERT_EQ(dtsclose(1, DTS_READ_MODE, 0), 0);  // rewinds
  ASSERT_EQ(dtsopen(1, "run9", DTS_READ_MODE, &blen, &rlen, 0, nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Run 4 is met again because the close went back to the start of the tape, not on to the next
  // file.
  EXPECT_TRUE(has(out, "Gasp Tape open stream 1: wrong file <run4> skipping...\n")) << out;
  EXPECT_EQ(dtsgetendian(1), 1);
  ASSERT_EQ(dtsread(1, buf.data()), 32768);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(dtsread(1, buf.data()), 0);
}
#endif

#if defined(DTS_TEST_VENLA)
TEST_F(DTS_SUITE, VenlaCountsRunsByPosition) {
  std::vector<Item> tape;
  // A run takes two tape files; the second carries tag 100 + run, so a stop at the wrong mark
  // shows in the byte read.
  for (int run = 1; run <= 3; ++run) {
    tape.push_back(data(32768, static_cast<uint8_t>(run)));
    tape.push_back(mark());
    tape.push_back(data(32768, static_cast<uint8_t>(100 + run)));
    tape.push_back(mark());
  }
  sim.load(tape);
  ASSERT_EQ(dtsmount(1, "VEN01", "st0", DTS_READ_MODE), 0);
  sim.clear_journal();
  testing::internal::CaptureStdout();
  ASSERT_EQ(dtsopen(1, "run3", DTS_READ_MODE, &blen, &rlen, 0, nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "Tape open, stream 1: wrong file <run2>, skipping...\n")) << out;
  // Two runs passed at two marks each make four steps; two steps would end at run 2 and three at
  // its second file, tagged 102.
  EXPECT_EQ(tapetest::count(sim.journal(), "fsf 1"), 4);
  ASSERT_EQ(dtsread(1, buf.data()), 32768);
  EXPECT_EQ(buf[0], 3);
  ASSERT_EQ(dtsclose(1, DTS_READ_MODE, 1), 0);
  // Run 1 lies behind the tape's position now, so the rewind flag is needed and the count starts
  // again from the first run.
  ASSERT_EQ(dtsopen(1, "run1", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
  ASSERT_EQ(dtsread(1, buf.data()), 32768);
  EXPECT_EQ(buf[0], 1);
}
#endif

}  // namespace
