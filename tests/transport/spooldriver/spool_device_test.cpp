// The tape driver's pieces in process: the condition texts, the accessors
// of the driver-table entry, the sink, and the file device's run files,
// directories and refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "file_device.h"
#include "spoolmaster.h"
#include "taskfw.h"
#include "testsupport.h"

using namespace plosk::test;
namespace fw = plosk::taskfw;
namespace sp = plosk::spool;
namespace ts = plosk::tapeseg;
namespace fs = std::filesystem;

namespace {

// The expected values show how a condition value is taken apart: bits 16 to 23 are the facility,
// the digits below them the message number, and the last digit the outcome. 0x0F070162 is thus
// facility 7, message 0x16 = 22, with outcome 2. The facility selects a message table, so message
// 22 has a text in facility 7 while message 23 falls past the table's end.
TEST(ConditionText, FacilityTablesSystemErrorsAndBadCodes) {
  struct Case {
    uint32_t value;
    std::string text;
  } cases[] = {
      {0x0F090001, "Operation Successfully Completed"},
      {0x0F070001, "Operation Successfully Completed"},
      {sp::system_error(28), std::strerror(28)},
      {sp::system_error(2), std::strerror(2)},
      {0x0F0B0002, "bad error type"},   // facility 11, message 0
      {0x0F0A0002, "bad error type"},
      {0x0F0B0012, "bad error code"},   // facility 11, message 1
      {0x0F090062, "bad error code"},   // write protected: facility 9 has no message 6
      {0, "bad error code"},
      {0x0F010062, "bad error code"},
      {0x0F050002, " Ill Error"},
      {0x0F050052, " Illegal Parameter List"},
      {0x0F090002, " Generic Failure on Tape"},
      {0x0F090012, " Invalid Block Length"},
      {0x0F090022, " Invalid Tape Name"},
      {0x0F090052, " File Name Already in Use"},
      {0x0F0700B2, " Hardware Offline"},
      {0x0F070042, "   "},
      {0x0F070162, " Hardware Error"},  // message 22, the last of facility 7
      {0x0F070172, "bad error code"},   // message 23
      {0x0F030032, "  Medium Error Physical End of Tape "},
      {0x0F060042, " End Of Data"},
      {0x0F080032, " Command Abort Write"},
  };
  // The hex label is needed on a failure, since several rows expect the same text and the text
  // alone would not tell which value went wrong.
  for (const Case& c : cases) EXPECT_EQ(sp::condition_text(c.value), c.text) << std::hex << c.value;
}

// An entry and status table of our own for the device objects.
class Device : public ::testing::Test {
 protected:
  // The device objects work through globals, so each test gets a zeroed entry, a fresh status
  // table, no options and an empty detail text. File numbering is off unless a test sets a size.
  // The working directory is saved because allocating and mounting on the file device change it
  // for the whole process.
  void SetUp() override {
    fw::set_flavour(fw::Flavour::TapeDriver);
    fw::msg_reporting_level = 0;
    fw::msg_logging_level = 0;
    entry_ = std::make_unique<ts::driver_entry>();
    std::memset(entry_.get(), 0, sizeof *entry_);
    status_ = {};
    status_.file_size_kib = ts::kNoNumbering;
    status_.default_record_length = 16384;
    sp::MyDriver_table = entry_.get();
    sp::MyStatus_table = &status_;
    sp::spoolwright_options = 0;
    sp::Driver_Info[0] = 0;
    saved_cwd_ = fs::current_path();
  }
  // Leaves the directory a device may have entered, then drops the global pointers before the
  // fixture's own tables are destroyed. qeb_handle is not reset here, so a test that sets it must
  // clear it itself.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    sp::MyDriver_table = nullptr;
    sp::MyStatus_table = nullptr;
    sp::spoolwright_options = 0;
  }
  ts::driver_entry& e() { return *entry_; }

  // Owned by the fixture, but reached by the devices through sp::MyDriver_table; it must outlive
  // each device call in the test.
  std::unique_ptr<ts::driver_entry> entry_;
  ts::status_table status_{};
  fs::path saved_cwd_;
};

// Follows texts and numbers from the caller's structures into the shared entry and back. The
// length words and the terminating NUL are checked together, because the entry's text fields are
// shorter than the texts offered to them.
TEST_F(Device, TapeFrameClearsTheEntryAndCutsTextsToTheirFields) {
  // Fills the entry with 'A' bytes so that the zeros below can only come from the constructor of
  // the tape object. The fill stops at data_lock, which leaves the lock and whatever follows it as
  // SetUp made them.
  std::memset(entry_.get(), 0x41, offsetof(ts::driver_entry, data_lock));
  sp::tape t("/dev/nst0");
  EXPECT_EQ(e().volume_length, 0);
  EXPECT_EQ(e().file_name_length, 0);
  EXPECT_EQ(e().info_length, 0);
  EXPECT_EQ(e().sense_length, 0);
  EXPECT_EQ(e().blocks_written, 0);
  EXPECT_EQ(e().file_counter, 0);
  EXPECT_STREQ(e().volume_name, "");

  sp::s_tape_info in{};
  // Ten letters go in and seven come out, as the entry's field keeps its eighth byte for the NUL.
  // The length word must be that of the cut text, 7, and not that of the text offered.
  std::strcpy(in.volume_name, "ABCDEFGHIJ");
  // With no NUL in the source, the copy has to stop at a bound of its own; 27 characters and a
  // length of 27 are expected in the entry.
  std::memset(in.file_name, 'f', sizeof in.file_name);  // no NUL at all
  in.open_mode = 2;
  in.label_type = 8;
  in.block_length = 32768;
  in.record_length = 16384;
  in.tape_info_word = 77;
  in.file_counter = 4;
  t.set_tape_info(in);
  EXPECT_STREQ(e().volume_name, "ABCDEFG");
  EXPECT_EQ(e().volume_length, 7);
  EXPECT_EQ(std::string(e().file_name), std::string(27, 'f'));
  EXPECT_EQ(e().file_name_length, 27);
  sp::s_tape_info out{};
  t.get_tape_info(out);
  EXPECT_STREQ(out.volume_name, "ABCDEFG");
  EXPECT_EQ(out.open_mode, 2);
  EXPECT_EQ(out.label_type, 8);
  EXPECT_EQ(out.block_length, 32768);
  EXPECT_EQ(out.tape_info_word, 77);
  EXPECT_EQ(out.file_counter, 4);

  // A text the master left without its NUL is read up to the field's end.
  std::memset(e().volume_name, 'V', sizeof e().volume_name);
  // Eight bytes are just enough for the seven characters and NUL that get_tape_name may write,
  // even when the entry's field holds no NUL.
  char name[8];
  t.get_tape_name(name);
  EXPECT_STREQ(name, "VVVVVVV");

  t.clear_tape_info();  // lengths and words go, the texts keep their bytes
  EXPECT_EQ(e().volume_length, 0);
  EXPECT_EQ(e().file_counter, 0);
  EXPECT_EQ(e().file_name[0], 'f');
  t.set_file_info("run7", 2, 0, 100, 50);
  // The counter is already 0 from clear_tape_info, so it is set to 3 by hand; otherwise the check
  // after clear_file_info would prove nothing.
  e().file_counter = 3;
  t.clear_file_info();
  EXPECT_EQ(e().file_counter, 0);
  EXPECT_EQ(e().file_name_length, 0);
  EXPECT_EQ(e().block_length, 0);

  // The first status value handed over below is 1. Reading back 9 shows that setting the status
  // leaves the entry's tape length alone, while the other values do pass through.
  e().tape_length = 9;
  t.set_tape_status({1, 2, 3, 4});  // not the tape length
  sp::s_tape_status st{};
  t.get_tape_status(st);
  EXPECT_EQ(st.tape_length, 9);
  EXPECT_EQ(st.remaining, 2);
  EXPECT_EQ(st.status_4, 4);

  std::strcpy(sp::Driver_Info, "Sense Key = 5Invalid field in CDB");
  t.set_driver_info();
  EXPECT_STREQ(e().info_text, sp::Driver_Info);
  EXPECT_EQ(e().info_length, static_cast<int>(std::strlen(sp::Driver_Info)));
  sp::Driver_Info[0] = 0;
}

TEST_F(Device, SinkPacesByDensityAndCountsWithoutOverflow) {
  sp::sink s("null");
  EXPECT_EQ(s.delay(), 3);
  // Densities 1, 2 and 3 give 30, 15 and 10, and 4 gives 3; 7 and -1 are treated like 1. The last
  // two rows belong together: after density 1 has set 30, density 0 must bring the delay back to 3
  // instead of leaving it.
  struct {
    short density;
    short delay;
  } steps[] = {{1, 30}, {7, 30}, {-1, 30}, {2, 15}, {3, 10}, {4, 3}, {1, 30}, {0, 3}};
  for (auto st : steps) {
    EXPECT_EQ(s.qeb_init("V", 2, st.density, ""), sp::kOperationSuccess);
    EXPECT_EQ(s.delay(), st.delay) << "density " << st.density;
  }
  // The two lengths are passed as record length, then block length, so the entry's block length
  // must be 200 and not 100.
  EXPECT_EQ(s.qeb_openfile(2, 2, 100, 200, "run"), sp::kOperationSuccess);
  EXPECT_STREQ(e().file_name, "run");
  EXPECT_EQ(e().block_length, 200);
  // The byte count is a 32-bit word: it wraps rather than overflowing.
  e().bytes_written = INT32_MAX - 10;
  // The length handed over is far larger than this buffer. That works only because the sink counts
  // the length and does not touch the data; a sink that read its blocks would need a full-sized
  // buffer here.
  char block[16] = {};
  EXPECT_EQ(s.qeb_write(block, 65540), sp::kOperationSuccess);
  EXPECT_EQ(e().blocks_written, 1);
  // 2147483637 + 65540 is 2147549177, which as a signed 32-bit word is -2147418119. The sum is
  // formed in unsigned arithmetic because signed overflow is undefined in C++.
  EXPECT_EQ(e().bytes_written, static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX - 10) + 65540u));
  // Kilobytes are rounded to the nearest: 65540 + 512 = 66052, and divided by 1024 that gives 64.
  EXPECT_EQ(e().kbytes_written, (65540 + 512) / 1024);
  char buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(s.qeb_read(buf, 4), sp::kOperationSuccess);
  EXPECT_EQ(buf[3], 4);  // untouched
  EXPECT_EQ(s.qeb_closefile(), sp::kOperationSuccess);
  EXPECT_EQ(e().blocks_written, 0);
  EXPECT_EQ(e().file_name_length, 0);
  // All eight calls run while the list is built, before the first result is compared. They answer
  // with the device success value, which is a different condition from the operation success the
  // calls above return.
  for (auto c : {s.qeb_load(), s.qeb_allocate(), s.qeb_mount("X"), s.qeb_identify(), s.qeb_rewind(),
                 s.qeb_unload(), s.qeb_close(), s.qeb_deallocate()})
    EXPECT_EQ(c, sp::kDeviceSuccess);
}

// Reads through zlib until gzread returns 0 at the end or a negative value on an error. Errors are
// not reported apart: a file that is missing or damaged gives an empty or short string, and the
// caller's comparison fails.
std::string gunzip(const std::string& path) {
  gzFile g = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(g);
  return out;
}

// Directory iteration has no defined order, so the names are sorted to make them comparable with a
// fixed list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> n;
  for (auto& d : fs::directory_iterator(dir)) n.push_back(d.path().filename().string());
  std::sort(n.begin(), n.end());
  return n;
}

// Joins the blocks of the half-open range [from, to), so neighbouring ranges such as {0, 2} and
// {2, 4} share no block.
std::string joined(const std::vector<std::vector<unsigned char>>& blocks, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) s.append(reinterpret_cast<const char*>(blocks[i].data()), blocks[i].size());
  return s;
}

TEST_F(Device, RunFilesPlainAndGzipSingleAndNumberedReadBackByteForByte) {
  auto blocks = spoolmaster::run_blocks(5);
  // A size of 32 KiB holds two 16384-byte blocks, so five blocks are split 2, 2 and 1 over files
  // numbered from 0. With gzip the split stays the same, which shows that the size is counted in
  // bytes handed over and not in compressed bytes.
  struct Case {
    bool gzip;
    int32_t kib;
    std::vector<std::pair<std::string, std::pair<size_t, size_t>>> files;  // name, blocks [from, to)
  } cases[] = {
      {false, ts::kNoNumbering, {{"run1", {0, 5}}}},
      {true, ts::kNoNumbering, {{"run1.gz", {0, 5}}}},
      {false, 32, {{"run1_0", {0, 2}}, {"run1_1", {2, 4}}, {"run1_2", {4, 5}}}},
      {true, 32, {{"run1_0.gz", {0, 2}}, {"run1_1.gz", {2, 4}}, {"run1_2.gz", {4, 5}}}},
      {false, 0, {{"run1", {0, 5}}}},  // not positive: no numbering
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gzip ? "gzip" : "plain") + " kib " + std::to_string(c.kib));
    TempDir dir;
    status_.file_size_kib = c.kib;
    sp::spoolwright_options = c.gzip ? ts::kOptionGzip : 0;
    sp::file f(dir.path().c_str());
    ASSERT_EQ(f.qeb_allocate(), sp::kOperationSuccess);
    ASSERT_EQ(f.qeb_mount("VOL001"), sp::kOperationSuccess);
    ASSERT_EQ(f.qeb_openfile(2, 2, 16384, 16384, "run1"), sp::kOperationSuccess);
    for (auto& b : blocks) ASSERT_EQ(f.qeb_write(reinterpret_cast<char*>(b.data()), 16384), sp::kOperationSuccess);
    // The counts run on over the change from one numbered file to the next: 5 blocks, 81920 bytes
    // and 80 KiB also when the run was split into three files.
    EXPECT_EQ(e().blocks_written, 5);
    EXPECT_EQ(e().bytes_written, 5 * 16384);
    EXPECT_EQ(e().kbytes_written, 80);
    ASSERT_EQ(f.qeb_closefile(), sp::kOperationSuccess);
    EXPECT_EQ(e().file_counter, 0);
    std::string vol = dir.file("VOL001");
    std::vector<std::string> expected;
    for (auto& [name, range] : c.files) expected.push_back(name);
    EXPECT_EQ(names_in(vol), expected);
    int k = 0;
    for (auto& [name, range] : c.files) {
      std::string want = joined(blocks, range.first, range.second);
      EXPECT_EQ(c.gzip ? gunzip(vol + "/" + name) : read_file(vol + "/" + name), want) << name;
      // And through the device's own read path.
      e().file_counter = k++;
      // Mode 1 reads. With numbering on, the entry's file_counter picks the file, so run1 with
      // counter 2 opens run1_2; without numbering there is one file and the counter stays 0.
      ASSERT_EQ(f.qeb_openfile(1, 2, 16384, 16384, "run1"), sp::kOperationSuccess) << name;
      std::string got;
      std::vector<char> buf(16384);
      // The loop stops once the expected size is reached, so that the read after it is the one
      // that meets the end. That read must fail even when a next numbered file exists: reading
      // does not run on from run1_0 into run1_1.
      while (got.size() < want.size() && f.qeb_read(buf.data(), 16384) == sp::kOperationSuccess)
        got.append(buf.data(), buf.size());
      EXPECT_EQ(got, want) << name;
      EXPECT_EQ(f.qeb_read(buf.data(), 16384), sp::kOperationFailure) << "the end of " << name;
      EXPECT_EQ(f.qeb_closefile(), sp::kOperationSuccess);
    }
  }
}

TEST_F(Device, NamesThatLeaveTheirDirectoryAndStoredRunsAreRefused) {
  TempDir dir;
  std::string base = dir.file("base");
  sp::file f(base.c_str());
  ASSERT_EQ(f.qeb_allocate(), sp::kOperationSuccess);
  for (const char* v : {"../evil", "a/b", ".", "..", "/tmp"}) {
    EXPECT_EQ(f.qeb_mount(v), sp::kWrongVolume) << v;
    EXPECT_EQ(f.qeb_init(v, 2, 0, ""), sp::kWrongVolume) << v;
  }
  // Neither the refused mounts nor the refused initialisations may have made a directory on the
  // way; only the base made by the allocation is there.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"base"});
  ASSERT_EQ(f.qeb_mount("VOL"), sp::kOperationSuccess);
  for (const char* n : {"../x", "a/b", ".", ".."}) EXPECT_EQ(f.qeb_openfile(2, 2, 0, 0, n), sp::kOpenFailure) << n;

  write_file(base + "/VOL/stored", "a stored run");
  write_file(dir.file("outside"), "not ours");
  fs::create_symlink(dir.file("outside"), base + "/VOL/link");
  char block[100] = "more";
  // Write mode never truncates a stored run, nor follows a link.
  EXPECT_EQ(f.qeb_openfile(2, 2, 0, 0, "stored"), sp::kFileNameInUse);
  // A link counts as a name in use for writing, whereas append and read modes report a failed
  // open. The file outside the base is compared afterwards to show that no mode reached it.
  EXPECT_EQ(f.qeb_openfile(2, 2, 0, 0, "link"), sp::kFileNameInUse);
  EXPECT_EQ(f.qeb_openfile(0, 2, 0, 0, "link"), sp::kOpenFailure);
  EXPECT_EQ(f.qeb_openfile(1, 2, 0, 0, "link"), sp::kOpenFailure);
  EXPECT_EQ(read_file(base + "/VOL/stored"), "a stored run");
  EXPECT_EQ(read_file(dir.file("outside")), "not ours");
  // Append mode adds to it.
  ASSERT_EQ(f.qeb_openfile(0, 2, 0, 0, "stored"), sp::kOperationSuccess);
  EXPECT_EQ(f.qeb_write(block, 4), sp::kOperationSuccess);
  EXPECT_EQ(f.qeb_closefile(), sp::kOperationSuccess);
  EXPECT_EQ(read_file(base + "/VOL/stored"), "a stored runmore");

  EXPECT_EQ(f.qeb_openfile(1, 2, 0, 0, "missing"), sp::kOpenFailure);
  EXPECT_EQ(f.qeb_openfile(5, 2, 0, 0, "run"), sp::kOpenFailure);  // no such open mode
  EXPECT_FALSE(fs::exists(base + "/VOL/run"));
  EXPECT_EQ(f.qeb_write(block, 4), sp::kOperationFailure);  // no run file open
  ASSERT_EQ(f.qeb_openfile(2, 2, 0, 0, "run"), sp::kOperationSuccess);
  // A block of length 0 is answered as a failure and does not raise the block count, though a run
  // file is open.
  EXPECT_EQ(f.qeb_write(block, 0), sp::kOperationFailure);  // nothing written
  EXPECT_EQ(e().blocks_written, 0);
  EXPECT_EQ(f.qeb_identify(), sp::kUnsupported);
  EXPECT_EQ(f.qeb_rewind(), sp::kUnsupported);
  EXPECT_EQ(f.qeb_load(), sp::kDeviceSuccess);
}

TEST_F(Device, VolumeDirectoriesStayBelowTheBaseDirectory) {
  TempDir dir;
  fs::current_path(dir.path());
  sp::file f("base");  // relative: to the working directory at the start
  // The base was given as a relative path, so the directory is changed between construction and
  // allocation. Had the device resolved the path only when allocating, it would have landed in
  // /base.
  fs::current_path("/");
  std::string base = dir.file("base");
  ASSERT_EQ(f.qeb_allocate(), sp::kOperationSuccess);
  EXPECT_EQ(fs::current_path(), fs::path(base));
  ASSERT_EQ(f.qeb_init("V2", 2, 0, "x"), sp::kOperationSuccess);
  EXPECT_EQ(fs::current_path(), fs::path(base));  // made, not entered
  EXPECT_TRUE(fs::is_directory(base + "/V2"));
  ASSERT_EQ(f.qeb_mount("V1"), sp::kOperationSuccess);
  EXPECT_EQ(fs::current_path(), fs::path(base + "/V1"));
  ASSERT_EQ(f.qeb_mount("V1"), sp::kOperationSuccess);  // a second mount goes one deeper
  EXPECT_EQ(fs::current_path(), fs::path(base + "/V1/V1"));
  // Unloading goes back to the base itself, not one level up: from base/V1/V1 the working
  // directory becomes base.
  ASSERT_EQ(f.qeb_unload(), sp::kOperationSuccess);
  EXPECT_EQ(fs::current_path(), fs::path(base));
  ASSERT_EQ(f.qeb_deallocate(), sp::kOperationSuccess);
  EXPECT_EQ(names_in(base), (std::vector<std::string>{"V1", "V2"}));
  write_file(base + "/plain", "");
  // A name that is well formed but belongs to a plain file passes the name check, and the error of
  // the system call is handed on as a condition value.
  EXPECT_EQ(f.qeb_mount("plain"), sp::system_error(ENOTDIR));

  // A mount before the drive was allocated still lands below the base.
  fs::current_path(dir.path());
  sp::file g(base.c_str());
  ASSERT_EQ(g.qeb_mount("V3"), sp::kOperationSuccess);
  EXPECT_EQ(fs::current_path(), fs::path(base + "/V3"));
  EXPECT_FALSE(fs::exists(dir.file("V3")));
}

TEST_F(Device, AnOpenWhileAFileIsOpenClosesTheFirstWhole) {
  TempDir dir;
  sp::spoolwright_options = ts::kOptionGzip;
  sp::file f(dir.path().c_str());
  ASSERT_EQ(f.qeb_allocate(), sp::kOperationSuccess);
  char a[] = "first file";
  char b[] = "second";
  ASSERT_EQ(f.qeb_openfile(2, 2, 0, 0, "one"), sp::kOperationSuccess);
  ASSERT_EQ(f.qeb_write(a, 10), sp::kOperationSuccess);
  // The second open has to finish the first gzip file before it reuses the device's state. One
  // close request follows for two opens, so "one.gz" is complete only if this open closed it.
  ASSERT_EQ(f.qeb_openfile(2, 2, 0, 0, "two"), sp::kOperationSuccess);
  ASSERT_EQ(f.qeb_write(b, 6), sp::kOperationSuccess);
  ASSERT_EQ(f.qeb_closefile(), sp::kOperationSuccess);
  EXPECT_EQ(gunzip(dir.file("one.gz")), "first file");
  EXPECT_EQ(gunzip(dir.file("two.gz")), "second");
}

TEST_F(Device, TheInformationTextCarriesTheDetailCutToItsField) {
  sp::sink s("null");
  // do_work finds the device through this global and the request in the entry's state, so both
  // must be set before it is called.
  sp::qeb_handle = &s;
  struct Case {
    std::string detail;
    std::string text;
  } cases[] = {
      {"", "Operation Successfully Completed"},
      {"Sense Key = 0Beginning of medium", "Operation Successfully Completed  (Sense Key = 0Beginning of medium)"},
      {std::string(90, 'd'), ("Operation Successfully Completed  (" + std::string(90, 'd')).substr(0, 99)},
  };
  for (auto& c : cases) {
    // The detail is put in brackets after the condition's text. That text and the opening bracket
    // take 35 characters, so of 90 detail characters 64 fit into the 99 available and the closing
    // bracket is lost. An empty detail adds no brackets at all.
    std::snprintf(sp::Driver_Info, sizeof sp::Driver_Info, "%s", c.detail.c_str());
    e().state = ts::kMountVolume;
    sp::do_work();
    EXPECT_EQ(e().state, ts::kMounted);
    EXPECT_EQ(std::string(e().info_text), c.text);
    EXPECT_EQ(e().info_length, static_cast<int>(c.text.size()));
  }
  sp::Driver_Info[0] = 0;
  // The open request fills in the record and block lengths it was not given.
  e().state = ts::kOpenFile;
  // A record length of 0 takes the status table's 16384, and a block length of 100, smaller than
  // one record, is raised to 16384 too. In the second request 2048 and 65536 fit together and stay
  // as given.
  e().record_length = 0;
  e().block_length = 100;
  sp::do_work();
  EXPECT_EQ(e().state, ts::kFileOpen);
  EXPECT_EQ(e().record_length, 16384);
  EXPECT_EQ(e().block_length, 16384);
  e().state = ts::kOpenFile;
  e().record_length = 2048;
  e().block_length = 65536;
  sp::do_work();
  EXPECT_EQ(e().record_length, 2048);
  EXPECT_EQ(e().block_length, 65536);
  // The sink is local to this test, so the global must not keep pointing to it.
  sp::qeb_handle = nullptr;
}

}  // namespace
