// A tape written by spooldriver on the simulated drive, read back by the
// sort's tape library (dts) block for block: the labels spooldriver writes
// are the labels the sort reads, with the volume and file names asked for
// in another case.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dts.h"
#include "spoolmaster.h"
#include "tape_image.h"
#include "testsupport.h"

using namespace plosk::test;
namespace ts = plosk::tapeseg;

namespace {

TEST(TapeCrossCheck, SpooldriverTapeReadByTheSortsTapeLibrary) {
  TempDir dir;
  tapetest::Simulation sim(dir.path());
  spoolmaster::SegmentOptions so;
  so.devices.push_back({"/dev/nst0", "dlt", ""});
  spoolmaster::Segment seg(so);
  spoolmaster::StartOptions st;
  st.log = dir.file("driver.log");
  auto drv = std::make_unique<spoolmaster::Driver>(seg, 0, st);
  ASSERT_TRUE(drv->wait_ready());
  auto& d = *drv;

  const auto run1 = spoolmaster::run_blocks(3, 16384, 1);
  const auto run2 = spoolmaster::run_blocks(5, 16384, 2);
  ASSERT_EQ(d.request(ts::kAllocateDrive).state, 1);
  d.set_volume("VOL001");
  d.set_open(0, 2);
  ASSERT_EQ(d.request(ts::kInitialiseVolume).state, 1);
  d.set_volume("VOL001");
  ASSERT_EQ(d.request(ts::kMountVolume).state, 3);
  for (auto* run : {&run1, &run2}) {
    d.set_file(run == &run1 ? "RUN1" : "RUN2");
    d.set_open(2, 2, 0, 0);
    ASSERT_EQ(d.request(ts::kOpenFile).state, 5);
    for (const auto& b : *run) ASSERT_EQ(d.write(b).state, 5);
    ASSERT_EQ(d.request(ts::kCloseFile).state, 3);
  }
  ASSERT_EQ(d.request(ts::kDeallocateDrive).state, 0);
  drv.reset();

  // The library compares volume and file names without case.
  ASSERT_EQ(dtsmount(1, "vol001", "st0", DTS_READ_MODE), 0);
  for (auto* run : {&run2, &run1}) {
    int blen = 0, rlen = 0;
    ASSERT_EQ(dtsopen(1, run == &run1 ? "run1" : "run2", DTS_READ_MODE, &blen, &rlen, 1, nullptr), 0);
    EXPECT_EQ(blen, 16384);
    EXPECT_EQ(rlen, 16384);
    std::vector<unsigned char> buf(65536);
    for (size_t i = 0; i < run->size(); ++i) {
      ASSERT_EQ(dtsread(1, buf.data()), 16384) << i;
      EXPECT_TRUE(std::equal((*run)[i].begin(), (*run)[i].end(), buf.begin())) << i;
    }
    EXPECT_EQ(dtsread(1, buf.data()), 0);  // the end of the file
    ASSERT_EQ(dtsclose(1, DTS_READ_MODE, 1), 0);
  }
  dtsdismount(1, 0, 0);
}

}  // namespace
