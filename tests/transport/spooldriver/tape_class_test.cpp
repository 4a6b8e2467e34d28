// The tape classes in process on the simulated drive: the ANSI labels, the
// sense decoding into condition values and texts, the SCSI layer's bounds
// and retries, and the label structure the classes leave on a tape.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "tape.h"
#include "tape_image.h"
#include "taskfw.h"
#include "testsupport.h"

using namespace plosk::test;
namespace sp = plosk::spool;
namespace ts = plosk::tapeseg;
using tapetest::describe_image;

namespace {

// Columns are counted from 1 with both ends included, as label layouts are given, so the length is
// to - from + 1: cols(p, 1, 4) takes p[0] to p[3]. The label must reach to column `to`, since no
// terminator is looked for.
std::string cols(const char* label, int from, int to) { return std::string(label + from - 1, label + to); }

// Makes the label sequence counter public, so that a test can see when a builder moves it.
struct Labels : sp::ansi_label {
  using sp::ansi_label::file_count;
};

TEST(AnsiLabel, BuildersFillTheirColumnsAndKeepTheLowDigits) {
  Labels l;
  // Five digits on purpose: the label's sequence field holds four, so HDR1 has to carry 2345 while
  // the counter itself keeps the whole number.
  l.al_set_file_count(12345);
  std::unique_ptr<char[]> hdr1(l.al_HDR1("RUN1", "VOL001"));
  EXPECT_EQ(cols(hdr1.get(), 1, 4), "HDR1");
  EXPECT_EQ(cols(hdr1.get(), 5, 21), "RUN1             ");
  EXPECT_EQ(cols(hdr1.get(), 22, 27), "VOL001");
  EXPECT_EQ(cols(hdr1.get(), 28, 31), "0001");
  EXPECT_EQ(cols(hdr1.get(), 32, 35), "2345");
  EXPECT_EQ(cols(hdr1.get(), 36, 41), "000100");
  // Index 41 is column 42 and index 47 is column 48, the blanks in front of the two five-digit
  // dates. The dates are compared with each other, so the test holds no fixed date.
  EXPECT_EQ(hdr1[41], ' ');
  EXPECT_EQ(hdr1[47], ' ');
  EXPECT_EQ(cols(hdr1.get(), 43, 47), cols(hdr1.get(), 49, 53));  // expiry = creation
  EXPECT_EQ(cols(hdr1.get(), 55, 60), "000000");
  EXPECT_EQ(cols(hdr1.get(), 61, 80), std::string(20, ' '));
  // HDR1 uses the counter first and moves it afterwards: 12345 went into the label, 12346 is left
  // for the next file.
  EXPECT_EQ(l.file_count, 12346);

  // The volume name has six columns, 5 to 10, so GH is dropped. Index 79 is column 80, where the
  // label standard level stands.
  std::unique_ptr<char[]> vol1(l.al_VOL1("ABCDEFGH"));
  EXPECT_EQ(cols(vol1.get(), 1, 10), "VOL1ABCDEF");
  EXPECT_EQ(cols(vol1.get(), 11, 79), std::string(69, ' '));
  EXPECT_EQ(vol1[79], '3');

  // After the format letter come two numbers of five digits each: 123456 loses its leading 1 and
  // becomes 23456, and 16384 fits as it is. In the EOF2 below a zero fills its field as 00000.
  std::unique_ptr<char[]> hdr2(l.al_HDR2('F', 123456, 16384));
  EXPECT_EQ(cols(hdr2.get(), 1, 15), "HDR2F2345616384");
  EXPECT_EQ(cols(hdr2.get(), 51, 52), "00");
  std::unique_ptr<char[]> eof2(l.al_EOF2('F', 32768, 0));
  EXPECT_EQ(cols(eof2.get(), 1, 15), "EOF2F3276800000");

  // EOF1: the number of the file whose HDR1 went last, the block count's
  // low six digits; the count does not move.
  std::unique_ptr<char[]> eof1(l.al_EOF1("A-VERY-LONG-FILE-NAME", "VOLUME9", 12345678));
  // The file name is cut at 17 characters and the volume name at six. They stand side by side with
  // no separator, so a long name runs straight into the volume.
  EXPECT_EQ(cols(eof1.get(), 1, 27), "EOF1A-VERY-LONG-FILE-VOLUME");
  // The counter already stands at 12346, so the trailer has to use one less to match its HDR1.
  EXPECT_EQ(cols(eof1.get(), 32, 35), "2345");
  EXPECT_EQ(cols(eof1.get(), 55, 60), "345678");
  EXPECT_EQ(l.file_count, 12346);
  // Reading back gives only the four digits on the label, 2345 and not 12345. Whoever compares it
  // with the counter must reckon with the lost leading digits.
  EXPECT_EQ(sp::al_sequence_number(eof1.get()), 2345);
}

TEST(AnsiLabel, ReadersClassifyAndTakeNamesUpToABlank) {
  Labels l;
  std::unique_ptr<char[]> vol1(l.al_VOL1("VOL001"));
  char name[8];
  EXPECT_TRUE(l.al_is_VOL1(vol1.get(), name));
  EXPECT_STREQ(name, "VOL001");
  // Changing column 80 separates the two checks: al_what_is still answers VOL1, while al_is_VOL1
  // refuses the label and puts "noansi" in the caller's buffer instead of leaving the old name
  // there.
  vol1[79] = '4';
  EXPECT_EQ(l.al_what_is(vol1.get()), sp::kVOL1);
  EXPECT_FALSE(l.al_is_VOL1(vol1.get(), name));
  EXPECT_STREQ(name, "noansi");

  // The name ends at the first blank, not at the padding, so "RUN 7" comes back as "RUN" and a
  // file name with a blank in it does not survive the round trip.
  std::unique_ptr<char[]> hdr1(l.al_HDR1("RUN 7", "V"));
  char* out = nullptr;
  // The result and the out parameter are one and the same buffer, which the caller frees once;
  // here fname owns it and out must not be deleted. The out parameter may also be null, as in the
  // call for the long name.
  std::unique_ptr<char[]> fname(l.al_fname(hdr1.get(), &out));
  EXPECT_EQ(out, fname.get());
  EXPECT_STREQ(fname.get(), "RUN");
  std::unique_ptr<char[]> full(l.al_HDR1("ABCDEFGHIJKLMNOPQRST", "V"));
  std::unique_ptr<char[]> cut(l.al_fname(full.get(), nullptr));
  EXPECT_STREQ(cut.get(), "ABCDEFGHIJKLMNOPQ");

  // Kind 5 is the answer for whatever is not one of the five known labels. EOV1 falls there, and
  // so does hdr1, as the comparison heeds case.
  struct Case {
    const char* head;
    int kind;
  } cases[] = {{"VOL1", 0}, {"HDR1", 1}, {"HDR2", 2}, {"EOF1", 3}, {"EOF2", 4}, {"EOV1", 5}, {"hdr1", 5}};
  for (const Case& c : cases) {
    char block[80];
    // The rest of the block is filler without a terminator, so the kind can come only from the
    // first four characters.
    std::memset(block, 'x', sizeof block);
    std::memcpy(block, c.head, 4);
    EXPECT_EQ(l.al_what_is(block), c.kind) << c.head;
  }
}

TEST(SenseDecoding, TableOfBothDecoders) {
  // In ascq the additional sense code is the high byte and its qualifier the low byte. The
  // decoders differ in three rows, all under key 0: 0003, 0005 and 3B01; only 0005 changes the
  // value as well. A pair must match exactly to get its own text: 5/2400 is an invalid CDB field,
  // while 5/2401 falls back to the general text of key 5.
  struct Case {
    unsigned key, ascq;
    uint32_t value;
    const char* text;         // request-sense decoder
    uint32_t legacy_value;
    const char* legacy_text;  // legacy decoder
  } cases[] = {
      {0, 0x0001, 0x0F090032, "File Mark encouterd during read", 0x0F090032, "File Mark encouterd during read"},
      {0, 0x0002, 0x0F070001, "End of medium", 0x0F070001, "End of medium"},
      {0, 0x0003, 0x0F070001, "No Sense", 0x0F070001, "SetMark encountered"},
      {0, 0x0004, 0x0F090011, "Beginning of medium", 0x0F090011, "Beginning of medium"},
      {0, 0x0005, 0x0F070001, "No Sense", 0x0F060042, "End of data"},
      {0, 0x3B01, 0x0F070001, "Tape position error", 0x0F070001, "No Sense"},
      {0, 0x1234, 0x0F070001, "No Sense", 0x0F070001, "No Sense"},
      {1, 0x0000, 0x0F070001, nullptr, 0x0F070001, nullptr},
      {2, 0x0401, 0x0F070032, "Logical unit not ready", 0x0F070032, "Logical unit not ready"},
      {2, 0x3A00, 0x0F070032, "Not Ready", 0x0F070032, "Not Ready"},
      {3, 0x1101, 0x0F030022, "Hard read error", 0x0F030022, "Hard read error"},
      {3, 0x3B02, 0x0F030032, "PEOT error", 0x0F030032, "PEOT error"},
      {3, 0x0C00, 0x0F030012, "Hard write error", 0x0F030012, "Hard write error"},
      {3, 0x0000, 0x0F030002, "Medium Error", 0x0F030002, "Medium Error"},
      {4, 0x0900, 0x0F070012, "Track following error", 0x0F070012, "Track following error"},
      {4, 0x4081, 0x0F070022, "DPath error or underrun", 0x0F070022, "DPath error or underrun"},
      {4, 0x0001, 0x0F070002, "hardware Error", 0x0F070002, "hardware Error"},
      {5, 0x1A00, 0x0F050012, "Parameter list error in CDB", 0x0F050012, "Parameter list error in CDB"},
      {5, 0x2000, 0x0F050032, "Illegal operation code", 0x0F050032, "Illegal operation code"},
      {5, 0x2400, 0x0F050022, "Invalid field in CDB", 0x0F050022, "Invalid field in CDB"},
      {5, 0x2500, 0x0F050042, "Logical unit not supported", 0x0F050042, "Logical unit not supported"},
      {5, 0x2600, 0x0F050052, "Invalid field in parameter list", 0x0F050052, "Invalid field in parameter list"},
      {5, 0x2401, 0x0F050002, "Illegal request", 0x0F050002, "Illegal request"},
      {6, 0x2900, 0x0F060020, "Power on or SCSI reset occurred", 0x0F060020, "Power on or SCSI reset occurred"},
      {6, 0x2A01, 0x0F060030, "Mode Select parameters changed", 0x0F060030, "Mode Select parameters changed"},
      {6, 0x2800, 0x0F060010, "Tape may have been changed", 0x0F060010, "Tape may have been changed"},
      {6, 0x0000, 0x0F060002, "Unit Attention", 0x0F060002, "Unit Attention"},
      {7, 0x2700, 0x0F060010, "Tape write protected", 0x0F060010, "Tape write protected"},
      {7, 0x0000, 0x0F060052, "Data Protected", 0x0F060052, "Data Protected"},
      {8, 0x0005, 0x0F060042, "End of data on a read operation", 0x0F060042, "End of data on a read operation"},
      {8, 0x0000, 0x0F060042, "Blank Check", 0x0F060042, "Blank Check"},
      {9, 0x0000, 0x0F070001, nullptr, 0x0F070001, nullptr},
      {10, 0x0000, 0x0F070001, "Sense key not decoded", 0x0F070001, "Sense key not decoded"},
      {11, 0x4500, 0x0F080012, "Reselect failed", 0x0F080012, "Reselect failed"},
      {11, 0x4700, 0x0F080032, "SCSI error during write", 0x0F080032, "SCSI error during write"},
      {11, 0x4800, 0x0F080022, "SCSI error during read", 0x0F080022, "SCSI error during read"},
      {11, 0x4900, 0x0F080002, "Invalid message", 0x0F080002, "Invalid message"},
      {11, 0x0000, 0x0F080002, "Aborted command", 0x0F080002, "Aborted command"},
      {12, 0x0000, 0x0F070001, "Sense key not decoded", 0x0F070001, "Sense key not decoded"},
      {13, 0x3B02, 0x0F030032, "PEOT during write operation", 0x0F030032, "PEOT during write operation"},
      {13, 0x0000, 0x0F030032, "Volume overflow", 0x0F030032, "Volume overflow"},
      {14, 0x0000, 0x0F070001, "Sense key not decoded", 0x0F070001, "Sense key not decoded"},
      {15, 0x0000, 0x0F070001, "Sense key not decoded", 0x0F070001, "Sense key not decoded"},
  };
  for (const Case& c : cases) {
    const sp::sense_decoding d = sp::decode_sense(c.key, c.ascq, false);
    const sp::sense_decoding l = sp::decode_sense(c.key, c.ascq, true);
    EXPECT_EQ(d.value, c.value) << c.key << " " << std::hex << c.ascq;
    EXPECT_EQ(l.value, c.legacy_value) << c.key << " " << std::hex << c.ascq;
    // A null text is a valid result, for keys 1 and 9. It is turned into "-" because a std::string
    // must not be built from a null pointer.
    EXPECT_EQ(std::string(d.text ? d.text : "-"), std::string(c.text ? c.text : "-"));
    EXPECT_EQ(std::string(l.text ? l.text : "-"), std::string(c.legacy_text ? c.legacy_text : "-"));
  }

  // The legacy decoder's detail text; a key without a text stands twice.
  unsigned char sense[29] = {};
  // Byte 2 carries the sense key and byte 12 the additional code; the qualifier in byte 13 stays
  // zero, so this decodes as 5/2400 of the table.
  sense[2] = 5;
  sense[12] = 0x24;
  EXPECT_EQ(sp::linux_sc_scsi_check(2, sense), 0x0F050022u);
  EXPECT_STREQ(sp::Driver_Info, "Sense Key = 5: Invalid field in CDB");
  EXPECT_EQ(sp::driver_info_len, static_cast<int>(std::strlen(sp::Driver_Info)));
  sense[2] = 9;
  EXPECT_EQ(sp::linux_sc_scsi_check(2, sense), 0x0F070001u);
  EXPECT_STREQ(sp::Driver_Info, "Sense Key = 9: Sense Key = 9: ");
  // With 0 as first argument the sense bytes are ignored, though key 9 still stands in them. The
  // value is the same as in the call before, so only the text shows that another path was taken.
  EXPECT_EQ(sp::linux_sc_scsi_check(0, sense), 0x0F070001u);
  EXPECT_STREQ(sp::Driver_Info, "Operation Successfully Completed");
}

// A drive of a class on a simulated tape, with an entry of its own.
template <class Drive>
struct Rig {
  TempDir dir;
  tapetest::Simulation sim{dir.path()};
  ts::driver_entry entry{};
  std::unique_ptr<Drive> drive;
  Rig() {
    plosk::taskfw::set_flavour(plosk::taskfw::Flavour::TapeDriver);
    sp::MyDriver_table = &entry;
    drive = std::make_unique<Drive>("/dev/nst0");
  }
  // The drive is closed while the table still points at the entry, and only then is the pointer
  // cleared, so that it never outlives the entry. The drive object itself is destroyed after this
  // body, with the table already null.
  ~Rig() {
    drive->qeb_close();
    sp::MyDriver_table = nullptr;
  }
  // A failed ASSERT leaves only this helper, not the calling test, which goes on with its next
  // line. The same holds for the run lambda further down.
  void write_blocks(int n, int size = 1000) {
    std::vector<char> b(static_cast<size_t>(size), 'd');
    for (int i = 0; i < n; ++i) ASSERT_EQ(drive->qeb_write(b.data(), size), sp::kOperationSuccess);
  }
};

TEST(TapeClasses, EveryClassAppendsFilesBetweenLabels) {
  // The generic class and EXABYTE_c find the beginning of the tape from the
  // drive status as DLT_c does; EXABYTE_c writes no blank HDR1 at
  // initialise, so its first file's headers follow the VOL1.
  auto run = [](auto& rig) {
    auto& d = *rig.drive;
    ASSERT_TRUE(sp::succeeded(d.qeb_allocate()));
    ASSERT_TRUE(sp::succeeded(d.qeb_load()));
    ASSERT_TRUE(sp::succeeded(d.qeb_init("VOL001", 2, 0, "")));
    ASSERT_EQ(d.qeb_mount("VOL001"), sp::kOperationSuccess);
    // The modes used in these tests are 2 and 0 for writing and 1 for reading. RUN1 is written
    // with 2 and RUN2 with 0, and both end up behind what the tape already holds.
    ASSERT_TRUE(sp::succeeded(d.qeb_openfile(2, 2, 1000, 1000, "RUN1")));
    rig.write_blocks(2);
    ASSERT_TRUE(sp::succeeded(d.qeb_closefile()));
    // A second process would know nothing of the tape: a new mount.
    ASSERT_EQ(d.qeb_mount("VOL001"), sp::kOperationSuccess);
    ASSERT_TRUE(sp::succeeded(d.qeb_openfile(0, 2, 1000, 1000, "RUN2")));
    rig.write_blocks(1);
    ASSERT_TRUE(sp::succeeded(d.qeb_closefile()));
  };
  // One tape mark parts a file's trailer labels from the next file's headers, and two end the
  // tape. The block count in EOF1 takes in data blocks only and starts anew for each file: 2 for
  // RUN1, 1 for RUN2.
  const std::string files =
      "HDR1(RUN1,0001) | HDR2 | TM | 1000B | 1000B | TM | EOF1(RUN1,0001,000002) | EOF2 | TM | "
      "HDR1(RUN2,0002) | HDR2 | TM | 1000B | TM | EOF1(RUN2,0002,000001) | EOF2 | TM | TM";
  {
    // Each class gets a block of its own, so that one rig has cleared the global table before the
    // next one sets it.
    Rig<sp::tape> rig;
    run(rig);
    EXPECT_EQ(describe_image(rig.sim.image()), "VOL1(VOL001) | " + files);
  }
  {
    Rig<sp::EXABYTE_c> rig;
    run(rig);
    EXPECT_EQ(describe_image(rig.sim.image()), "VOL1(VOL001) | " + files);
  }
  {
    Rig<sp::DLT_c> rig;
    run(rig);
    EXPECT_EQ(describe_image(rig.sim.image()), "VOL1(VOL001) | " + files);
    EXPECT_EQ(rig.entry.inquiry_length, 56);
    EXPECT_EQ(rig.entry.sense_length, 29);
    // Bytes 8 to 15 of INQUIRY data are the vendor name, padded with blanks and without a
    // terminator, hence the explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rig.entry.inquiry_data) + 8, 8), "PLOSK   ");
  }
}

TEST(TapeClasses, ReadPositionsAtTheFileAndMissingNamesFail) {
  Rig<sp::DLT_c> rig;
  auto& d = *rig.drive;
  ASSERT_TRUE(sp::succeeded(d.qeb_allocate()));
  ASSERT_TRUE(sp::succeeded(d.qeb_init("VOL001", 2, 0, "")));
  ASSERT_EQ(d.qeb_mount("VOL001"), sp::kOperationSuccess);
  for (const char* name : {"RUN1", "RUN2"}) {
    ASSERT_TRUE(sp::succeeded(d.qeb_openfile(2, 2, 100, 100, name)));
    // name[3] is the digit of RUN1 or RUN2, so the contents of a block tell which file it came
    // from.
    std::vector<char> b(100, name[3]);
    ASSERT_EQ(d.qeb_write(b.data(), 100), sp::kOperationSuccess);
    ASSERT_TRUE(sp::succeeded(d.qeb_closefile()));
  }
  const std::string before = describe_image(rig.sim.image());
  ASSERT_EQ(d.qeb_mount("VOL001"), sp::kOperationSuccess);
  // RUN2 lies behind RUN1, so the open has to pass over the first file's labels and data. A block
  // of '1's read below would mean that it stopped too early.
  ASSERT_TRUE(sp::succeeded(d.qeb_openfile(1, 2, 100, 100, "RUN2")));
  char block[100];
  ASSERT_EQ(d.qeb_read(block, 100), sp::kOperationSuccess);
  EXPECT_EQ(std::string(block, 100), std::string(100, '2'));
  ASSERT_TRUE(sp::succeeded(d.qeb_closefile()));
  EXPECT_EQ(describe_image(rig.sim.image()), before);  // a read-mode close writes nothing

  ASSERT_EQ(d.qeb_mount("VOL001"), sp::kOperationSuccess);
  const sp::condition c = d.qeb_openfile(1, 2, 100, 100, "RUN3");
  EXPECT_FALSE(sp::succeeded(c)) << std::hex << c;
  EXPECT_EQ(rig.entry.file_name_length, 0);  // no file information recorded

  // Wrong and missing volume names.
  EXPECT_EQ(d.qeb_mount("VOL002"), sp::kWrongVolume);
  // On a mismatch the entry holds the name found on the tape, not the one asked for.
  EXPECT_STREQ(rig.entry.volume_name, "VOL001");
  EXPECT_EQ(describe_image(rig.sim.image()), before);
}

TEST(TapeClasses, BlankAndUnlabelledTapes) {
  Rig<sp::tape> rig;
  auto& d = *rig.drive;
  ASSERT_TRUE(sp::succeeded(d.qeb_allocate()));
  EXPECT_EQ(d.qeb_mount(""), sp::kOperationSuccess);  // blank tape, empty name
  EXPECT_EQ(rig.entry.volume_length, 0);
  // A blank tape asked for by name counts as the wrong volume, not as an unlabelled one;
  // kNotLabelled is for a tape that holds a first block of another kind, as below.
  EXPECT_EQ(d.qeb_mount("VOL001"), sp::kWrongVolume);
  EXPECT_FALSE(sp::succeeded(d.qeb_identify()));

  // A tape whose first block is not a VOL1 label.
  std::vector<unsigned char> data(80, 'x');
  // The block has the 80 bytes of a label, so it is refused for its contents and not for its size.
  tapesim::write_image(rig.sim.image(), {tapesim::Item::block(data.data(), data.size()), tapesim::Item::tape_mark()});
  d.qeb_close();
  // No qeb_allocate comes between the close and this call, so identify has to reach the drive on
  // its own.
  EXPECT_EQ(d.qeb_identify(), sp::kNotLabelled);
  EXPECT_TRUE(rig.sim.journal().rfind("rewind\n") != std::string::npos);
}

TEST(ScsiLayer, BadOperationsSenseInjectionAndCutAnswers) {
  Rig<sp::tape> rig;
  auto& d = *rig.drive;
  ASSERT_TRUE(sp::succeeded(d.qeb_allocate()));
  EXPECT_GE(d.sg_version(), 30000);
  // Allocating has left its own lines in the journal; they are dropped so that the empty journal
  // below speaks for the two refused calls alone.
  rig.sim.clear_journal();
  EXPECT_EQ(d.sc_command(0, 1), sp::kBadTapeOperation);
  EXPECT_EQ(d.sc_command(33, 1), sp::kBadTapeOperation);
  EXPECT_EQ(rig.sim.journal(), "");  // the driver was not called

  // A tape mark read as a label: a short read, not on line in the error
  // register.
  ASSERT_TRUE(sp::succeeded(d.qeb_writeFM(1)));
  ASSERT_TRUE(sp::succeeded(d.qeb_rewind()));
  char block[80];
  EXPECT_EQ(d.sc_Read(block, 80), sp::kNotReady);

  // Injected sense after a good command.
  d.qeb_close();
  // Throughout these tests the simulated SCSI behaviour is changed only while the drive is not
  // open, and a new setting takes the place of the one before.
  rig.sim.scsi("sense 5 2400\n");
  ASSERT_TRUE(sp::succeeded(d.qeb_allocate()));
  EXPECT_EQ(d.sc_TestUnitReady(), 0x0F050022u);
  // This path puts no colon between key and text, while the legacy decoder writes "Sense Key = 5:
  // ". The exact text therefore shows which decoder ran.
  EXPECT_STREQ(sp::Driver_Info, "Sense Key = 5Invalid field in CDB");
  d.qeb_close();
  rig.sim.scsi("sense 0 0004\n");
  ASSERT_TRUE(sp::succeeded(d.qeb_allocate()));
  // Key 0 is not simply taken as success: with 0004 the good command still returns a condition of
  // its own.
  EXPECT_EQ(d.sc_TestUnitReady(), sp::kBeginningOfMedium);
  EXPECT_STREQ(sp::Driver_Info, "Sense Key = 0Beginning of medium");

  // A drive that keeps answering with a unit attention: MODE SENSE is
  // given up on after a few tries.
  d.qeb_close();
  rig.sim.scsi("sense 6 2900\n");
  ASSERT_TRUE(sp::succeeded(d.qeb_allocate()));
  // Cleared after the allocation, so that commands sent while opening are not counted among the
  // tries.
  rig.sim.clear_journal();
  sp::scsi_buffer ms;
  EXPECT_EQ(d.sc_ModeSense(ms, 12), 0x0F060020u);
  // After the last try the caller gets the drive's condition and no buffer, so the result must be
  // tested before the buffer is used.
  EXPECT_EQ(ms, nullptr);
  const std::string j = rig.sim.journal();
  size_t tries = 0;
  for (size_t k = j.find("sg_io mode sense"); k != std::string::npos; k = j.find("sg_io mode sense", k + 1)) ++tries;
  EXPECT_EQ(tries, 5u);

  // REQUEST SENSE is never followed by another one.
  d.qeb_close();
  rig.sim.scsi("");
  ASSERT_TRUE(sp::succeeded(d.qeb_allocate()));
  rig.sim.clear_journal();
  sp::scsi_buffer rs;
  EXPECT_TRUE(sp::succeeded(d.sc_RequestSense(rs, 29)));
  EXPECT_EQ(rig.sim.journal(), "sg_io request sense\nstatus online\n");

  // Answers that declare more than was asked for are cut at the buffer.
  d.qeb_close();
  rig.sim.scsi("inquirylength 200\nsenselength 120\n");
  ASSERT_TRUE(sp::succeeded(d.qeb_allocate()));
  sp::scsi_buffer inq, sense;
  EXPECT_TRUE(sp::succeeded(d.sc_Inquiry(inq, 56)));
  // The length byte counts what follows it: byte 4 of INQUIRY data gives 200 - 5 = 195, and byte 7
  // of sense data 120 - 8 = 112. Both keep the drive's figure although only 56 and 29 bytes were
  // asked for, so code that walks these buffers must stop at the requested length.
  EXPECT_EQ(inq[4], 195);
  EXPECT_TRUE(sp::succeeded(d.sc_RequestSense(sense, 29)));
  EXPECT_EQ(sense[7], 112);
}

TEST(ScsiLayer, LegacyCallOpenFailuresAndReadOnlyFallback) {
  Rig<sp::tape> rig;
  auto& d = *rig.drive;
  // 30000 is the lowest version that gets the SG_IO call. One less, further down, is reported as
  // -1 and sends the commands through the legacy call.
  rig.sim.scsi("sgversion 30000\n");
  ASSERT_TRUE(sp::succeeded(d.qeb_allocate()));
  EXPECT_EQ(d.sg_version(), 30000);
  rig.sim.clear_journal();
  EXPECT_TRUE(sp::succeeded(d.sc_TestUnitReady()));
  EXPECT_NE(rig.sim.journal().find("sg_io test unit ready"), std::string::npos);
  d.qeb_close();
  rig.sim.scsi("sgversion 29999\nsense 5 2400\n");
  ASSERT_TRUE(sp::succeeded(d.qeb_allocate()));
  EXPECT_EQ(d.sg_version(), -1);
  rig.sim.clear_journal();
  EXPECT_EQ(d.sc_TestUnitReady(), 0x0F050022u);
  EXPECT_STREQ(sp::Driver_Info, "Sense Key = 5: Invalid field in CDB");
  EXPECT_NE(rig.sim.journal().find("legacy test unit ready"), std::string::npos);
  EXPECT_EQ(rig.sim.journal().find("sg_io"), std::string::npos);
  d.qeb_close();

  rig.sim.scsi("openerror EIO\n");
  // EIO on open is translated to the offline condition, while ENOENT is passed on as a system
  // error with its number kept.
  EXPECT_EQ(d.qeb_allocate(), sp::kOffline);
  rig.sim.scsi("openerror ENOENT\n");
  EXPECT_EQ(d.qeb_allocate(), sp::system_error(ENOENT));

  // A write-protected tape opens read-only.
  rig.sim.scsi("");
  rig.sim.scenario("protect\n");
  rig.sim.clear_journal();
  EXPECT_EQ(d.qeb_allocate(), sp::kDeviceSuccess);
  // The three lines must follow one another directly: read-write is tried first, and EROFS leads
  // to a second open for reading. The allocation still reports success, so the caller does not
  // learn of the protection from its result.
  EXPECT_NE(rig.sim.journal().find("open rw\nopen: failed EROFS\nopen ro\n"), std::string::npos) << rig.sim.journal();
}

}  // namespace
