// spooldriver with a tape drive under the fake tape-server master: the
// unchanged program on the simulated drive (PLOSK_TAPESIM), labelling,
// mounting, appending and reading ANSI-labelled files, with the sense data
// decoded into condition values and texts, the legacy SCSI call, open
// failures, write protection and the refresh of the tape information.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "spoolmaster.h"
#include "tape_image.h"
#include "testsupport.h"
#include "text_search.h"

using namespace plosk::test;
namespace ts = plosk::tapeseg;
using spoolmaster::Result;
using tapetest::describe_image;

namespace {

using tapetest::count;
using tapetest::has;

bool ends_with(const std::string& t, const std::string& w) {
  return t.size() >= w.size() && t.compare(t.size() - w.size(), w.size(), w) == 0;
}

// A master with one driver of `type` for the drive /dev/nst0 of a
// simulation folder holding a blank tape.
class Rig {
 public:
  explicit Rig(const std::string& type = "dlt", const std::string& scsi = "", const std::string& scenario = "") {
    if (!scsi.empty()) sim_.scsi(scsi);
    if (!scenario.empty()) sim_.scenario(scenario);
    spoolmaster::SegmentOptions so;
    so.devices.push_back({"/dev/nst0", type, ""});
    seg_ = std::make_unique<spoolmaster::Segment>(so);
    start();
  }
  void start() {
    drv_.reset();
    spoolmaster::StartOptions st;
    st.log = dir_.file("driver.log");
    drv_ = std::make_unique<spoolmaster::Driver>(*seg_, 0, st);
    EXPECT_TRUE(drv_->wait_ready()) << out();
  }
  spoolmaster::Driver& d() { return *drv_; }
  ts::driver_entry& e() { return drv_->entry(); }
  const tapetest::Simulation& sim() const { return sim_; }
  std::string out() const { return tapetest::read_text(dir_.file("driver.log")); }

  Result initialise(const std::string& volume, const std::string& expected = "") {
    d().set_volume(volume);
    d().set_info_text(expected);
    d().set_open(0, 2);
    return d().request(ts::kInitialiseVolume);
  }
  Result mount(const std::string& volume) {
    d().set_volume(volume);
    return d().request(ts::kMountVolume);
  }
  Result open(const std::string& name, int mode) {
    d().set_file(name);
    d().set_open(mode, 2, 0, 0);
    return d().request(ts::kOpenFile);
  }
  // Writes `n` blocks of `size` bytes filled with `fill`.
  void write(int n, unsigned char fill, int size = 16384) {
    std::vector<unsigned char> b(static_cast<size_t>(size), fill);
    for (int i = 0; i < n; ++i) expect(d().write(b), 5);
  }
  static void expect(const Result& r, int state, uint32_t status = 0) {
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.state, state) << r.info;
    if (status) {
      EXPECT_EQ(r.status, status) << std::hex << r.status << " " << r.info;
    }
  }
  // allocate, initialise and mount VOL001
  void labelled() {
    expect(d().request(ts::kAllocateDrive), 1);
    expect(initialise("VOL001"), 1);
    expect(mount("VOL001"), 3, 0x0F090001);
  }

 private:
  TempDir dir_;
  tapetest::Simulation sim_{dir_.path()};
  std::unique_ptr<spoolmaster::Segment> seg_;
  std::unique_ptr<spoolmaster::Driver> drv_;
};

TEST(SpoolDriverTape, LabelsTwoFilesAndReadsTheSecondBack) {
  Rig rig;
  rig.labelled();
  Rig::expect(rig.open("RUN1", 2), 5);
  rig.write(3, '1');
  Rig::expect(rig.d().request(ts::kCloseFile), 3);
  Rig::expect(rig.open("RUN2", 2), 5);
  rig.write(1, '2');
  Rig::expect(rig.d().request(ts::kCloseFile), 3);
  const std::string image = describe_image(rig.sim().image());
  EXPECT_EQ(image,
            "VOL1(VOL001) | HDR1(RUN1,0001) | HDR2 | TM | 16384B | 16384B | 16384B | TM | "
            "EOF1(RUN1,0001,000003) | EOF2 | TM | HDR1(RUN2,0002) | HDR2 | TM | 16384B | TM | "
            "EOF1(RUN2,0002,000001) | EOF2 | TM | TM");
  // The record and block lengths the master left 0 are the default ones.
  const auto items = tapetest::items(rig.sim().image());
  ASSERT_GT(items.size(), 2u);
  EXPECT_EQ(std::string(items[2].data.begin(), items[2].data.begin() + 15), "HDR2F1638416384");

  // A read-mode open and close write nothing.
  Rig::expect(rig.mount("VOL001"), 3);
  Rig::expect(rig.open("RUN2", 1), 5);
  Rig::expect(rig.d().request(ts::kCloseFile), 3);
  EXPECT_EQ(describe_image(rig.sim().image()), image);
}

TEST(SpoolDriverTape, ReadModePositionsAtTheFirstDataBlock) {
  // The requests carry no read: the journal shows where the open left the
  // tape (the block itself is read back in process, tape_class_test).
  Rig rig;
  rig.labelled();
  for (const char* name : {"RUN1", "RUN2"}) {
    Rig::expect(rig.open(name, 2), 5);
    rig.write(1, static_cast<unsigned char>(name[3]), 1000);
    Rig::expect(rig.d().request(ts::kCloseFile), 3);
  }
  Rig::expect(rig.mount("VOL001"), 3);
  rig.sim().clear_journal();
  Rig::expect(rig.open("RUN2", 1), 5);
  // Labels read until HDR1(RUN2), then one tape mark to the data.
  const std::string j = rig.sim().journal();
  EXPECT_EQ(count(j, "read 80\n"), 3u) << j;  // VOL1, HDR1(RUN1), HDR1(RUN2)
  const std::string after = j.substr(j.rfind("read 80\n"));
  EXPECT_TRUE(has(after, "fsf 1\n")) << j;
  EXPECT_FALSE(has(after, "fsf 3")) << j;
  Rig::expect(rig.open("RUN9", 1), 3);
}

TEST(SpoolDriverTape, WrongNamesAndTheForcedRelabel) {
  Rig rig;
  rig.labelled();
  Result r = rig.mount("VOL002");
  Rig::expect(r, 1, 0x0F090022);
  EXPECT_EQ(r.info.rfind(" Invalid Tape Name", 0), 0u) << r.info;
  // Initialise expecting another name refuses; "Velmo" relabels anyway.
  Rig::expect(rig.initialise("NEWVOL", "OTHER"), 1, 0x0F090022);
  EXPECT_EQ(describe_image(rig.sim().image()).substr(0, 12), "VOL1(VOL001)");
  Rig::expect(rig.initialise("NEWVOL", "Velmo"), 1);
  EXPECT_EQ(describe_image(rig.sim().image()), "VOL1(NEWVOL) | HDR1(,0001) | TM | TM");
  EXPECT_TRUE(has(rig.out(), "relabelling volume 'VOL001' (forced)")) << rig.out();
  Rig::expect(rig.mount("NEWVOL"), 3);
  rig.d().set_volume("");
  Rig::expect(rig.d().request(ts::kIdentifyVolume), 3, 0x0F070001);
  EXPECT_STREQ(rig.e().volume_name, "NEWVOL");
  EXPECT_EQ(rig.e().volume_length, 6);
}

TEST(SpoolDriverTape, InjectedSenseAndTheLegacyCall) {
  {
    Rig rig("dlt", "sense 5 2400\n");
    Result r = rig.d().request(ts::kAllocateDrive);
    Rig::expect(r, 1, 0x0F050022);
    EXPECT_TRUE(ends_with(r.info, "(Sense Key = 5Invalid field in CDB)")) << r.info;
    EXPECT_TRUE(has(rig.sim().journal(), "sg_io test unit ready\n"));
    EXPECT_TRUE(has(rig.sim().journal(), "sg_io request sense\n"));
  }
  {
    Rig rig("dlt", "sgversion 29999\nsense 5 2400\n");
    Result r = rig.d().request(ts::kAllocateDrive);
    Rig::expect(r, 1, 0x0F050022);
    EXPECT_TRUE(ends_with(r.info, "(Sense Key = 5: Invalid field in CDB)")) << r.info;
    EXPECT_TRUE(has(rig.sim().journal(), "legacy test unit ready")) << rig.sim().journal();
    EXPECT_FALSE(has(rig.sim().journal(), "sg_io"));
  }
}

TEST(SpoolDriverTape, OpenFailuresAndReadOnlyDevices) {
  {
    Rig rig("dlt", "openerror EIO\n");
    Result r = rig.d().request(ts::kAllocateDrive);
    Rig::expect(r, 1, 0x0F0700B2);  // accepted; the load was tried and failed as well
    EXPECT_EQ(count(rig.sim().journal(), "open rw: failed EIO"), 2u) << rig.sim().journal();
    EXPECT_TRUE(has(r.info, " Hardware Offline")) << r.info;
  }
  {
    Rig rig("dlt", "", "protect\n");
    Rig::expect(rig.d().request(ts::kAllocateDrive), 1);
    EXPECT_TRUE(has(rig.sim().journal(), "open rw\nopen: failed EROFS\nopen ro\n")) << rig.sim().journal();
  }
}

TEST(SpoolDriverTape, WriteProtectedCartridge) {
  Rig rig;
  rig.labelled();
  rig.sim().scenario("protect\n");
  rig.start();  // a new process: the device is opened again
  Rig::expect(rig.d().request(ts::kAllocateDrive), 1);
  Result r = rig.initialise("VOL001", "VOL001");
  Rig::expect(r, 1, 0x0F090062);
  Rig::expect(rig.mount("VOL001"), 3);
  r = rig.open("RUN1", 2);
  Rig::expect(r, 3, 0x0F090062);
  EXPECT_EQ(r.info.rfind("bad error code", 0), 0u) << r.info;
  EXPECT_EQ(describe_image(rig.sim().image()), "VOL1(VOL001) | HDR1(,0001) | TM | TM");
}

TEST(SpoolDriverTape, The102ndWriteRefreshesTheTapeInformation) {
  Rig rig;
  rig.labelled();
  Rig::expect(rig.open("RUN1", 2), 5);
  rig.e().sense_length = 0;
  rig.e().inquiry_length = 0;
  rig.sim().clear_journal();
  rig.write(101, 'x', 512);
  EXPECT_FALSE(has(rig.sim().journal(), "sg_io")) << rig.sim().journal();
  EXPECT_EQ(rig.e().sense_length, 0);
  rig.write(1, 'x', 512);
  const std::string j = rig.sim().journal();
  EXPECT_TRUE(has(j, "sg_io request sense")) << j;
  EXPECT_TRUE(has(j, "sg_io inquiry")) << j;
  EXPECT_EQ(rig.e().sense_length, 29);
  EXPECT_EQ(rig.e().inquiry_length, 56);
  EXPECT_EQ(rig.e().blocks_written, 102);
  EXPECT_EQ(rig.e().bytes_written, 102 * 512);
}

TEST(SpoolDriverTape, UnloadAndNoTape) {
  Rig rig;
  rig.labelled();
  Rig::expect(rig.d().request(ts::kDismountVolume), 1);
  EXPECT_TRUE(has(rig.sim().journal(), "unload"));
  EXPECT_EQ(rig.e().sense_length, 0);
  // No tape in the drive now: not ready.
  Result r = rig.mount("VOL001");
  Rig::expect(r, 1, 0x0F070032);
  EXPECT_TRUE(ends_with(r.info, "(Sense Key = 2Logical unit not ready)")) << r.info;
  // Unloading an empty drive fails: the driver cannot do it.
  r = rig.d().request(ts::kDismountVolume);
  Rig::expect(r, 1, 0x0F070032);
}

}  // namespace
