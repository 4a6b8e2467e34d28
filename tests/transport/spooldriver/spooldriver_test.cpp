// spooldriver end to end under the fake tape-server master: start-up, the
// request protocol with states, condition values and texts, run files on
// disc read back by gzip, the sink, failures (file size limit, a full disc,
// bad requests and names) and signals.  Every block handed over is found
// once in the run files, or the driver said it was not written.
#include <gtest/gtest.h>
#include <tuple>
#include <vector>
#include <signal.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "spoolmaster.h"
#include "testsupport.h"
#include "text_search.h"

using namespace plosk::test;
namespace ts = plosk::tapeseg;
namespace fs = std::filesystem;
using spoolmaster::Result;

namespace {

using tapetest::count;
using tapetest::has;

using Blocks = std::vector<std::vector<unsigned char>>;

// Gives the bytes a run file should hold for blocks from up to, but not including, to; the caller
// has to keep to within the number of blocks.
std::string joined(const Blocks& blocks, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) s.append(reinterpret_cast<const char*>(blocks[i].data()), blocks[i].size());
  return s;
}

// What `gzip -dc` makes of a file (gzip as the independent reader).
RunResult gunzip(const std::string& path) { return run({"/bin/sh", "-c", "exec gzip -dc \"$0\"", path}); }

// The settings a test may change before the driver process starts. They are written into the
// segment or the start options by the Rig constructor, so changing them later has no effect.
struct RigOptions {
  std::string type = "file";
  std::string name;  // written into the segment behind the master's checks (default /dev/nst0)
  int32_t options = 0;
  int32_t file_kib = ts::kNoNumbering;
  std::string base;  // default: <dir>/base
  // Passed on to the driver, except for its log path, which the Rig replaces with a file in its
  // own directory.
  spoolmaster::StartOptions start;
};

// A master with one driver for device 0.
class Rig {
 public:
  // Builds the segment first, then starts the driver on it and waits until it is ready. Gtest's
  // ASSERT macros cannot be used in a constructor, so a driver that fails to start is recorded
  // with EXPECT and the test goes on.
  explicit Rig(RigOptions o = {}) {
    base_ = o.base.empty() ? dir_.file("base") : o.base;
    spoolmaster::SegmentOptions so;
    so.options = o.options;
    so.file_size_kib = o.file_kib;
    so.devices.push_back({"/dev/nst0", o.type, base_});
    seg_ = std::make_unique<spoolmaster::Segment>(so);
    if (!o.name.empty()) {
      // The segment is made with a name the master accepts, and the test's name is put over it
      // before the driver starts. The field is zeroed first and the copy is bounded by its size,
      // so a name that fills the whole field stands there without a NUL.
      char* field = seg_->get().device_names[0].device_name;
      std::memset(field, 0, sizeof seg_->get().device_names[0].device_name);
      std::memcpy(field, o.name.data(), std::min(o.name.size(), sizeof seg_->get().device_names[0].device_name));
    }
    o.start.log = dir_.file("driver.log");
    drv_ = std::make_unique<spoolmaster::Driver>(*seg_, 0, o.start);
    EXPECT_TRUE(drv_->wait_ready()) << out();
  }
  spoolmaster::Driver& d() { return *drv_; }
  ts::driver_entry& e() { return drv_->entry(); }
  std::string out() const { return read_file(dir_.file("driver.log")); }
  const std::string& base() const { return base_; }
  std::string vol(const std::string& f = "") const { return base_ + "/VOL001" + (f.empty() ? "" : "/" + f); }

  // allocate, initialise and mount VOL001, open `name` for writing.
  void open_run(const std::string& name, int mode = 2) {
    // Takes the driver through its states in the order it needs: 1 when allocated and after
    // labelling, 3 when mounted, 5 with a run file open. A test that calls this can start writing
    // at once.
    expect(d().request(ts::kAllocateDrive), 1);
    d().set_volume("VOL001");
    expect(d().request(ts::kInitialiseVolume), 1);
    // The volume name is set a second time because a successful initialisation clears it in the
    // entry.
    d().set_volume("VOL001");
    expect(d().request(ts::kMountVolume), 3);
    d().set_file(name);
    d().set_open(mode, 2, 0, 0);
    expect(d().request(ts::kOpenFile), 5);
  }
  // A status of 0 means that the status is not compared. A test that expects the value 0 itself
  // has to check r.status on its own.
  static void expect(const Result& r, int state, uint32_t status = 0) {
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.state, state) << r.info;
    if (status) {
      EXPECT_EQ(r.status, status) << r.info;
    }
  }

 private:
  // Members are destroyed in reverse order, so the driver goes first, then the segment it is
  // attached to, and the directory with its log and run files last. Keep this order when adding
  // members.
  TempDir dir_;
  std::string base_;
  std::unique_ptr<spoolmaster::Segment> seg_;
  std::unique_ptr<spoolmaster::Driver> drv_;
};

// Goes from starts that must end with status 1 to starts that must serve. The order matters: the
// first runs need /SHM_10205 to be absent, so the real segment is made only after the hand-made
// ones have been unlinked.
TEST(SpoolDriver, StartsFromItsArgumentsAndEndsWithoutItsSegment) {
  TempDir dir;
  RunResult r = run({bin_path("spooldriver")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "Using default startup")) << r.out;
  EXPECT_TRUE(has(r.out, "Configuration: driver=0, key=10205.")) << r.out;
  EXPECT_TRUE(has(r.out, "shm_open failed - This must be fixed - exiting.")) << r.out;
  EXPECT_TRUE(has(r.out, "No task segment /SHM_10205 (No such file or directory): the tape server's master makes it"))
      << r.out;
  // A segment of another user under the name, or one others may write, is
  // not the master's.
  for (const auto& [owner, mode, why] : std::vector<std::tuple<uid_t, mode_t, std::string>>{
           {plosk::test::kOtherUid, 0666, "belongs to uid 2002"}, {0, 0666, "writable by others"}}) {
    // O_EXCL makes the test stop if a segment is left over under this name, instead of changing
    // the owner and mode of one it did not make.
    const int fd = shm_open("/SHM_10205", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    // Giving the segment to another user needs root. In the second case the owner is root, so the
    // mode alone must be the reason for the refusal.
    ASSERT_EQ(fchown(fd, owner, owner), 0);
    // The mode is set explicitly because the one given to shm_open is reduced by the umask.
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
    r = run({bin_path("spooldriver")}, "", std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1) << why;
    EXPECT_TRUE(has(r.out, "Task segment /dev/shm/SHM_10205: " + why)) << r.out;
    shm_unlink("/SHM_10205");
  }
  // Arguments that are not whole numbers, or an index beyond the table, are
  // refused before anything starts.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"16", "10205"}, {"abc", "xyz"}, {"3x", "10205"}, {"1", "2", "3"}}) {
    std::vector<std::string> argv = {bin_path("spooldriver")};
    argv.insert(argv.end(), args.begin(), args.end());
    r = run(argv);
    EXPECT_EQ(r.status, 1) << args[0];
    // An empty standard output shows that the arguments were checked before the start-up lines are
    // printed; the reason and the usage go to standard error.
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err.rfind("spooldriver: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nusage: spooldriver [driver-index [key]]\n"), std::string::npos) << r.err;
  }

  // The arguments as the tape server gives them.
  spoolmaster::SegmentOptions so;
  // Four equal devices are entered so that index 3, used by the second case, exists in the table.
  so.devices.assign(4, {"disc0", "file", dir.file("base")});
  spoolmaster::Segment seg(so);
  struct Case {
    std::vector<std::string> args;
    std::string config;
  } cases[] = {
      {{}, "Configuration: driver=0, key=10205."},
      {{"3", "10205"}, "Configuration: driver=3, key=10205."},
  };
  for (auto& c : cases) {
    spoolmaster::StartOptions st;
    // Turns off the arguments the helper would pass by itself, so the first case really starts the
    // program with none and must fall back to driver 0 and key 10205.
    st.default_args = false;
    st.args = c.args;
    st.log = dir.file("log");
    spoolmaster::Driver drv(seg, 0, st);
    ASSERT_TRUE(drv.wait_ready());
    // The driver names its device after it shows it is ready.
    std::string out;
    // The condition assigns the log to out on each try, so after the wait out holds the last text
    // read and the checks below work on that.
    eventually([&] { return has(out = read_file(dir.file("log")), "Using device"); });
    EXPECT_TRUE(has(out, "Velmo Tape Driver (" + std::to_string(drv.pid()) + "): " + c.config)) << out;
    EXPECT_TRUE(has(out, "Velmo Tape Driver Build February 14 2014")) << out;
    EXPECT_TRUE(has(out, "Using device disc0 of type file.")) << out;
    EXPECT_EQ(drv.stop(SIGTERM), 0);
    EXPECT_TRUE(has(read_file(dir.file("log")), "Received TERM signal; exiting."));
  }
}

// Walks one run through its states: 1 allocated, 3 mounted, 5 open, back to 3 on close, 1 on
// dismount and 0 on deallocation. The drive request answers with a status of facility 7, the
// volume and file requests with facility 9.
TEST(SpoolDriver, ARunOnTheFileDeviceFromAllocateToDeallocate) {
  Rig rig;
  auto& d = rig.d();
  Rig::expect(d.request(ts::kAllocateDrive), 1, 0x0F070001);
  d.set_volume("VOL001");
  // The info text carries the volume name the master expects to find. On disc a name that matches
  // nothing does not hinder the initialisation.
  d.set_info_text("VOL000");
  Result r = d.request(ts::kInitialiseVolume);
  Rig::expect(r, 1, 0x0F090001);
  EXPECT_TRUE(fs::is_directory(rig.vol()));
  EXPECT_STREQ(rig.e().volume_name, "");
  EXPECT_EQ(rig.e().volume_length, 0);
  d.set_volume("VOL001");
  Rig::expect(d.request(ts::kMountVolume), 3, 0x0F090001);

  d.set_file("run1");
  d.set_open(2, 2, 0, 0);
  Rig::expect(d.request(ts::kOpenFile), 5, 0x0F090001);
  EXPECT_EQ(rig.e().record_length, 16384);  // the status table's default, written back
  EXPECT_EQ(rig.e().block_length, 16384);

  Blocks blocks = spoolmaster::run_blocks(3);
  for (auto& b : blocks) Rig::expect(d.write(b), 5, 0x0F090001);
  // The data lock is posted once for each block, so the master can tell when the data area is free
  // again.
  EXPECT_EQ(d.lock_posts(), 3);
  EXPECT_EQ(rig.e().blocks_written, 3);
  // Three blocks of 16384 bytes make 49152 bytes or 48 KiB. The counts have to be read before the
  // close request, which sets them back to 0.
  EXPECT_EQ(rig.e().bytes_written, 49152);
  EXPECT_EQ(rig.e().kbytes_written, 48);

  r = d.request(ts::kCloseFile);
  Rig::expect(r, 3, 0x0F090001);
  EXPECT_EQ(r.info, "Operation Successfully Completed");
  EXPECT_EQ(r.info_length, static_cast<int>(r.info.size()));
  EXPECT_EQ(read_file(rig.vol("run1")), joined(blocks, 0, 3));
  EXPECT_EQ(rig.e().blocks_written, 0);

  Rig::expect(d.request(ts::kDismountVolume), 1);
  Rig::expect(d.request(ts::kDeallocateDrive), 0);
  EXPECT_TRUE(d.running());
}

TEST(SpoolDriver, GzipAndNumberedRunsReadBackWithGzipAndHoldEveryBlockOnce) {
  Blocks blocks = spoolmaster::run_blocks(7);
  // Seven blocks of 16 KiB are split by the size limit: 32 KiB takes two blocks, giving four files
  // with one block in the last; 64 KiB takes four, giving two files with four and three blocks.
  struct Case {
    bool gzip;
    int32_t kib;
    std::vector<std::string> files;
  } cases[] = {
      {false, ts::kNoNumbering, {"run1"}},
      {true, ts::kNoNumbering, {"run1.gz"}},
      {false, 32, {"run1_0", "run1_1", "run1_2", "run1_3"}},
      {true, 32, {"run1_0.gz", "run1_1.gz", "run1_2.gz", "run1_3.gz"}},
      {true, 64, {"run1_0.gz", "run1_1.gz"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.gzip ? "gzip" : "plain") + " kib " + std::to_string(c.kib));
    RigOptions o;
    o.options = c.gzip ? ts::kOptionGzip : 0;
    o.file_kib = c.kib;
    Rig rig(o);
    rig.open_run("run1");
    for (auto& b : blocks) Rig::expect(rig.d().write(b), 5, 0x0F090001);
    Rig::expect(rig.d().request(ts::kCloseFile), 3, 0x0F090001);
    std::vector<std::string> names;
    for (auto& f : fs::directory_iterator(rig.vol())) names.push_back(f.path().filename().string());
    // Sorting by name also puts the files in the order they were written, as long as the numbers
    // have one digit; run1_10 would come before run1_2.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.files);
    std::string all;
    size_t per_file = c.kib == ts::kNoNumbering ? blocks.size() : static_cast<size_t>(c.kib / 16);
    for (size_t k = 0; k < c.files.size(); ++k) {
      std::string data;
      if (c.gzip) {
        RunResult g = gunzip(rig.vol(c.files[k]));
        EXPECT_EQ(g.status, 0) << g.err;
        data = g.out;
      } else {
        data = read_file(rig.vol(c.files[k]));
      }
      size_t from = k * per_file;
      // The last file may be short, so the end of its range is cut to the number of blocks: with
      // two blocks per file, file 3 covers blocks 6 to 7 and not 6 to 8.
      EXPECT_EQ(data, joined(blocks, from, std::min(blocks.size(), from + per_file))) << c.files[k];
      all += data;
    }
    bool whole = false;
    // The files' contents are joined and taken apart again by the numbers inside the blocks.
    // Getting 0 to 6 once each, in order, shows that no block was lost, doubled or moved where one
    // file ends and the next begins.
    std::vector<int> numbers = spoolmaster::block_numbers({all.begin(), all.end()}, &whole);
    EXPECT_TRUE(whole);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  }
}

TEST(SpoolDriver, RequestsThatNeedNoWorkOrCannotBeDoneOnDisc) {
  Rig rig;
  auto& d = rig.d();
  Rig::expect(d.request(ts::kAllocateDrive), 1);
  // The file device has no label to read, so identifying is refused and the drive stays in state
  // 1.
  Result r = d.request(ts::kIdentifyVolume);
  Rig::expect(r, 1, 0x0F050002);
  EXPECT_EQ(r.info, " Ill Error");

  int before = spoolmaster::wakeups();
  // 3 is a state and not a request. The driver does no work, but it still wakes the master, which
  // would otherwise wait for an answer; the status stays 0, and 0 reads as "bad error code".
  r = d.request(3);
  EXPECT_TRUE(r.woke_master);
  EXPECT_EQ(spoolmaster::wakeups(), before + 1);
  EXPECT_EQ(r.state, 3);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.info, "bad error code");
  EXPECT_TRUE(has(rig.out(), "do_work found state 3 which does not require work.")) << rig.out();

  r = d.request(ts::kExecuteCommand);
  Rig::expect(r, 5);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.info, "bad error code");

  // A repeated signal after a request: the work is not done again; the
  // driver finds a state, leaves it and tells the master (status 0).
  d.set_volume("VOL002");
  Rig::expect(d.request(ts::kMountVolume), 3, 0x0F090001);
  r = d.signal_again();
  Rig::expect(r, 3);
  EXPECT_EQ(r.status, 0u);
  EXPECT_TRUE(fs::is_directory(rig.base() + "/VOL002"));
  // A mount enters a directory below the current one, so a mount done twice would have made VOL002
  // inside VOL002. Its absence shows that the second signal did not repeat the work.
  EXPECT_FALSE(fs::exists(rig.base() + "/VOL002/VOL002"));
  EXPECT_TRUE(has(rig.out(), "do_work found state 3 which does not require work.")) << rig.out();
  Rig::expect(d.request(ts::kDismountVolume), 1);
  EXPECT_TRUE(d.running());
}

TEST(SpoolDriver, BadRequestsAndNamesAreAnsweredWithFailures) {
  Rig rig;
  auto& d = rig.d();
  Rig::expect(d.request(ts::kAllocateDrive), 1);
  // The path goes through the base directory, so it can be written only after the allocation has
  // made that directory.
  write_file(rig.base() + "/../outside", "");
  for (std::string v : {"../evil", "a/b", ".."}) {
    d.set_volume(v);
    Result r = d.request(ts::kMountVolume);
    Rig::expect(r, 1, 0x0F090022);
    EXPECT_EQ(r.info, " Invalid Tape Name");
  }
  EXPECT_FALSE(fs::exists(rig.base() + "/../evil"));
  d.set_volume("VOL001");
  Rig::expect(d.request(ts::kMountVolume), 3);
  d.set_file("../escape");
  d.set_open(2);
  Rig::expect(d.request(ts::kOpenFile), 3, 0x0F070002);
  write_file(rig.vol("stored"), "an earlier run");
  d.set_file("stored");
  // The open mode is still 2 from the request before, so this asks to write a new run under a name
  // already taken. The drive stays mounted in state 3 and the stored run keeps its bytes.
  Result r = d.request(ts::kOpenFile);
  Rig::expect(r, 3, 0x0F090052);
  EXPECT_EQ(r.info, " File Name Already in Use");
  EXPECT_EQ(read_file(rig.vol("stored")), "an earlier run");
  d.set_file("missing");
  d.set_open(1);
  Rig::expect(d.request(ts::kOpenFile), 3, 0x0F070002);

  // A write with no run file open, then block lengths outside the data area.
  std::vector<unsigned char> block(100, 7);
  // A write that fails ends in state 16, the error state. It does not block the driver: the open
  // request below is accepted from there and leads to state 5.
  r = d.write(block);
  Rig::expect(r, 16, 0x0F090002);
  d.set_file("run1");
  d.set_open(2);
  Rig::expect(d.request(ts::kOpenFile), 5);
  // 65541 lies just above 65540, a length the sink accepts in spool_device_test; -1 checks that a
  // negative length is refused as well. The buffer stays at 100 bytes, as only the stated length
  // is under test.
  for (int32_t len : {70000, 65541, -1}) {
    r = d.write_length(block, len);
    Rig::expect(r, 16, 0x0F090012);
    EXPECT_EQ(r.info, " Invalid Block Length");
  }
  // One write without an open file and three with bad lengths make four posts: the lock is given
  // back after a failed write too, or the master would wait on it for ever.
  EXPECT_EQ(d.lock_posts(), 4);
  Rig::expect(d.write(block), 5, 0x0F090001);  // the next good block goes on
  Rig::expect(d.request(ts::kCloseFile), 3);
  EXPECT_EQ(read_file(rig.vol("run1")), std::string(100, 7));
  EXPECT_TRUE(d.running());
}

// The driver stays up without a usable device and answers each request with a failure. The state
// it reports depends on the request: 0 for allocate, 1 for mount and 16 for write and close.
TEST(SpoolDriver, DevicesThatCannotBeDrivenFailEveryRequest) {
  struct Case {
    std::string type, name, line;
  } cases[] = {
      {"floppy", "", "Device type floppy is not known"},
      // Names that do not fit the driver's 24-byte field (they would be cut
      // to the path of another device), the segment's whole field too.
      {"sink", std::string(24, 'n'), "Device name " + std::string(24, 'n') + " is longer than 23 characters"},
      {"sink", std::string(28, 'm'), "Device name " + std::string(28, 'm') + " is longer than 23 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.name);
    RigOptions o;
    o.type = c.type;
    o.name = c.name;
    Rig rig(o);
    EXPECT_TRUE(eventually([&] { return has(rig.out(), c.line); })) << rig.out();
    Result r = rig.d().request(ts::kAllocateDrive);
    Rig::expect(r, 0, 0x0F050002);
    EXPECT_EQ(r.info, " Ill Error");
    rig.d().set_volume("V");
    Rig::expect(rig.d().request(ts::kMountVolume), 1, 0x0F050002);
    Rig::expect(rig.d().write(std::vector<unsigned char>(10)), 16, 0x0F050002);
    Rig::expect(rig.d().request(ts::kCloseFile), 16, 0x0F050002);
    // The operator message comes once, although both the write and the close after it end in state
    // 16.
    EXPECT_EQ(count(rig.out(), "#message#Tape Error#action#execute TapeError  Ill Error"), 1u) << rig.out();
    EXPECT_TRUE(rig.d().running());
  }
}

// The master refuses a device name that the driver cannot take, before it
// makes the segment or starts a driver (the library and the tool).
TEST(SpoolDriver, TheMasterRefusesADeviceNameLongerThan23Characters) {
  TempDir dir;
  spoolmaster::SegmentOptions so;
  so.devices.push_back({std::string(24, 'n'), "sink", ""});
  try {
    spoolmaster::Segment seg(so);
    // Reached only if the constructor did not throw, in which case the name was accepted.
    ADD_FAILURE() << "a segment with a 24-character device name";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "device 0: name " + std::string(24, 'n') + " is longer than 23 characters");
  }
  EXPECT_FALSE(fs::exists("/dev/shm/SHM_10205"));
  RunResult r = run({bin_path("spoolmaster"), "--type", "sink", "--name", std::string(24, 'n'), "allocate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "spoolmaster: device 0: name " + std::string(24, 'n') + " is longer than 23 characters\n");
  EXPECT_EQ(r.out, "");
  // The tool is run with 23 characters as well, the longest name allowed, so that the limit is
  // pinned from both sides.
  r = run({bin_path("spoolmaster"), "--type", "sink", "--name", std::string(23, 'n'), "allocate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "allocate: state 1")) << r.out;
}

TEST(SpoolDriver, WritesBeyondTheFileSizeLimitFailOnceReportedAndLoseNothing) {
  RigOptions o;
  o.start.file_size_limit = 40000;  // two 16 KiB blocks and part of a third
  Rig rig(o);
  rig.open_run("run1");
  Blocks blocks = spoolmaster::run_blocks(4);
  Rig::expect(rig.d().write(blocks[0]), 5, 0x0F090001);
  Rig::expect(rig.d().write(blocks[1]), 5, 0x0F090001);
  Result r = rig.d().write(blocks[2]);
  Rig::expect(r, 16, 0x0F090002);
  EXPECT_EQ(r.info, " Generic Failure on Tape");
  // The fourth block fails like the third, but the message to the operator is counted once: a run
  // that stays in the error state does not repeat it.
  Rig::expect(rig.d().write(blocks[3]), 16, 0x0F090002);
  EXPECT_EQ(rig.e().blocks_written, 2);
  EXPECT_EQ(rig.e().bytes_written, 32768);
  EXPECT_EQ(count(rig.out(), "#message#Tape Error#action#execute TapeError  Generic Failure on Tape"), 1u)
      << rig.out();
  // After two blocks, 40000 - 32768 = 7232 bytes are still allowed, so part of the third block
  // could reach the file. The file is compared before the close to show that such a part is gone
  // as soon as the failure is answered.
  EXPECT_EQ(read_file(rig.vol("run1")), joined(blocks, 0, 2));  // no part of the third
  Rig::expect(rig.d().request(ts::kCloseFile), 3, 0x0F090001);
  EXPECT_EQ(read_file(rig.vol("run1")), joined(blocks, 0, 2));
}

// Blocks of random bytes, which gzip cannot shrink.
Blocks random_blocks(int n) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  Blocks b(static_cast<size_t>(n), std::vector<unsigned char>(16384));
  for (auto& blk : b)
    for (auto& c : blk) c = static_cast<unsigned char>(rng());
  return b;
}

TEST(SpoolDriver, AFullDiscEndsInTheErrorStateWithEveryEarlierBlockIntact) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    TempDir disc;
    // Mounting needs root. Of the 160 KiB the filler takes 48, which leaves 112 KiB or at most
    // seven 16 KiB blocks, so the twelve blocks prepared below cannot all fit.
    ASSERT_EQ(mount("tmpfs", disc.path().c_str(), "tmpfs", 0, "size=160k"), 0) << std::strerror(errno);
    write_file(disc.file("filler"), std::string(48 * 1024, 'x'));
    RigOptions o;
    o.options = gzip ? ts::kOptionGzip : 0;
    o.base = disc.file("base");
    Rig rig(o);
    rig.open_run("run1");
    Blocks blocks = random_blocks(12);
    size_t written = 0;
    Result r;
    while (written < blocks.size()) {
      r = rig.d().write(blocks[written]);
      ASSERT_TRUE(r.done);
      // Only blocks answered with state 5 are counted. When the loop ends, written is also the
      // index of the block that failed, which is sent again later.
      if (r.state != 5) break;
      ++written;
    }
    ASSERT_LT(written, blocks.size()) << "the disc never filled";
    ASSERT_GT(written, 0u);
    Rig::expect(r, 16, 0x0F090002);
    EXPECT_EQ(rig.e().blocks_written, static_cast<int>(written));
    std::string file = rig.vol(gzip ? "run1.gz" : "run1");
    // Used while the run file is still open after the failure and again after the close. For gzip
    // the exit status must be 0 both times, so the file has to be complete, trailer included, as
    // soon as the failed write is answered.
    auto readback = [&] {
      if (!gzip) return read_file(file);
      RunResult g = gunzip(file);
      EXPECT_EQ(g.status, 0) << g.err;  // a complete gzip file
      return g.out;
    };
    EXPECT_EQ(readback(), joined(blocks, 0, written));
    // With room again the run goes on, block by block.
    fs::remove(disc.file("filler"));
    // The block that failed is handed over again. It must appear once, directly after the earlier
    // ones, which holds only if nothing of the first attempt was left in the file.
    Rig::expect(rig.d().write(blocks[written]), 5, 0x0F090001);
    Rig::expect(rig.d().request(ts::kCloseFile), 3, 0x0F090001);
    EXPECT_EQ(readback(), joined(blocks, 0, written + 1));
    // The driver works inside the mounted directory, so it is stopped first. MNT_DETACH takes the
    // mount away even if something still holds it busy.
    rig.d().stop(SIGTERM);
    umount2(disc.path().c_str(), MNT_DETACH);
  }
}

TEST(SpoolDriver, TermEndsTheDriverWithEveryCountedBlockInTheRunFile) {
  Blocks blocks = spoolmaster::run_blocks(3);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    RigOptions o;
    o.options = gzip ? ts::kOptionGzip : 0;
    Rig rig(o);
    rig.open_run("run1");
    for (auto& b : blocks) Rig::expect(rig.d().write(b), 5);
    // No close request is sent before the signal, so each block must have reached the file by the
    // time its write was answered.
    EXPECT_EQ(rig.d().stop(SIGTERM), 0);
    EXPECT_TRUE(has(rig.out(), "Received TERM signal; exiting.")) << rig.out();
    // The file stays open at the end: a gzip reader finds every block, only
    // the gzip trailer is missing.
    std::string data = gzip ? gunzip(rig.vol("run1.gz")).out : read_file(rig.vol("run1"));
    // The exit status of gzip is not checked here, since it reports an error for a file without
    // its trailer even though it has put out all the data.
    EXPECT_EQ(data, joined(blocks, 0, 3));
  }
}

TEST(SpoolDriver, NineStraySignalsAreSurvivedAndTheTenthEndsTheDriver) {
  Rig rig;
  // Each signal is waited for in the log before the next is sent. Signals of the same number that
  // are pending together are merged into one, so sending them in a burst would give a lower count.
  for (int i = 1; i <= 9; ++i) {
    kill(rig.d().pid(), SIGHUP);
    ASSERT_TRUE(eventually([&] { return count(rig.out(), "Received signal 1.") == size_t(i); })) << rig.out();
  }
  Rig::expect(rig.d().request(ts::kAllocateDrive), 1);  // still serving
  EXPECT_TRUE(has(rig.out(), "Unexpected signal 0.")) << rig.out();
  // The allocate request in between also reached the driver but did not use up the tenth place;
  // this stray signal does, and the driver ends with status 0.
  kill(rig.d().pid(), SIGHUP);
  EXPECT_EQ(rig.d().wait_exit(), 0);
  EXPECT_TRUE(has(rig.out(), "Received too many signals; exiting.")) << rig.out();
}

TEST(SpoolDriver, TheSinkTakesEveryBlockAndKeepsNothing) {
  RigOptions o;
  o.type = "sink";
  o.name = std::string(23, 'n');  // the longest name the driver takes
  Rig rig(o);
  EXPECT_TRUE(eventually([&] { return has(rig.out(), "Using device " + o.name + " of type sink."); })) << rig.out();
  auto& d = rig.d();
  Rig::expect(d.request(ts::kAllocateDrive), 1, 0x0F070001);
  d.set_density(1);
  // No volume name is set here; the sink initialises without one.
  Rig::expect(d.request(ts::kInitialiseVolume), 1, 0x0F090001);
  // On the sink, identifying succeeds and leads to state 3, so the file can be opened without a
  // mount request. The file device refuses the same request.
  Rig::expect(d.request(ts::kIdentifyVolume), 3, 0x0F070001);
  d.set_file("run1");
  d.set_open(2);
  Rig::expect(d.request(ts::kOpenFile), 5, 0x0F090001);
  Blocks blocks = spoolmaster::run_blocks(10);
  for (auto& b : blocks) Rig::expect(d.write(b), 5, 0x0F090001);
  EXPECT_EQ(rig.e().blocks_written, 10);
  EXPECT_EQ(rig.e().kbytes_written, 160);
  Rig::expect(d.request(ts::kCloseFile), 3, 0x0F090001);
  EXPECT_EQ(rig.e().blocks_written, 0);
  // The base path is in the segment for this device too, but the sink makes no directory there.
  EXPECT_FALSE(fs::exists(rig.base()));
}

}  // namespace
