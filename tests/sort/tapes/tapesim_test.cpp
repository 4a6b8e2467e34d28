// The simulated drive behaves as the st driver does where the tape library
// and the tape driver depend on it; damaged images read as bad tape.
#include <fcntl.h>
#include <sys/mtio.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "tape_fixture.h"
#include "tapedev.h"
#include "tapesim.h"

namespace {

using tapesim::Item;
using tapetest::SimFolder;

int op(int fd, short code, int count) {
  mtop m{};
  m.mt_op = code;
  m.mt_count = count;
  return tapedev::ioctl(fd, MTIOCTOP, &m);
}

mtget status(int fd) {
  mtget g{};
  tapedev::ioctl(fd, MTIOCGET, &g);
  return g;
}

std::vector<Item> sample() {
  const char a[] = "first", b[] = "second block", c[] = "third";
  return {Item::block(a, 5), Item::block(b, 12), Item::tape_mark(), Item::block(c, 5), Item::tape_mark(),
          Item::tape_mark()};
}

TEST(TapeImage, EncodeParseRoundTripAndDamage) {
  const std::vector<uint8_t> bytes = tapesim::encode(sample());
  tapesim::Parsed p = tapesim::parse(bytes.data(), bytes.size());
  ASSERT_FALSE(p.damaged);
  ASSERT_EQ(p.items.size(), 6u);
  EXPECT_EQ(std::string(p.items[1].data.begin(), p.items[1].data.end()), "second block");
  EXPECT_TRUE(p.items[5].mark);
  // Cut inside the third entry: the entries before it stay readable.
  p = tapesim::parse(bytes.data(), 8 + 4 + 5 + 4 + 3);
  EXPECT_TRUE(p.damaged);
  EXPECT_EQ(p.items.size(), 1u);
  std::vector<uint8_t> bad = bytes;
  bad[0] = 'X';
  EXPECT_TRUE(tapesim::parse(bad.data(), bad.size()).damaged);
}

TEST(TapeDrive, ReadsBlocksMarksAndSpaces) {
  SimFolder sim;
  sim.load(sample());
  const int fd = tapedev::open("/dev/nst0", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(GMT_ONLINE(status(fd).mt_gstat));
  EXPECT_TRUE(GMT_BOT(status(fd).mt_gstat));
  char buf[64];
  EXPECT_EQ(tapedev::read(fd, buf, sizeof buf), 5);
  // A buffer shorter than the block: ENOMEM, and the block is passed.
  EXPECT_EQ(tapedev::read(fd, buf, 4), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(tapedev::read(fd, buf, sizeof buf), 0);  // the mark
  EXPECT_TRUE(GMT_EOF(status(fd).mt_gstat));
  EXPECT_EQ(tapedev::read(fd, buf, sizeof buf), 5);
  // Backward over one mark stands on its beginning side.
  ASSERT_EQ(op(fd, MTBSF, 1), 0);
  ASSERT_EQ(op(fd, MTBSR, 1), 0);
  EXPECT_EQ(tapedev::read(fd, buf, sizeof buf), 12);
  // Forward over blocks stops after a mark, with the count not done.
  ASSERT_EQ(op(fd, MTREW, 1), 0);
  EXPECT_EQ(op(fd, MTFSR, 5), -1);
  EXPECT_EQ(status(fd).mt_resid, 3);
  EXPECT_EQ(tapedev::read(fd, buf, sizeof buf), 5);
  // Past the recorded data: blank tape.
  ASSERT_EQ(op(fd, MTFSF, 2), 0);
  EXPECT_EQ(tapedev::read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(op(fd, MTFSF, 1), -1);
  // lseek has no effect on a tape.
  EXPECT_EQ(tapedev::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(tapedev::close(fd), 0);
  const auto j = sim.journal();
  EXPECT_EQ(tapetest::count(j, "read mark"), 1);
  EXPECT_EQ(tapetest::count(j, "bsf 1"), 1);
  EXPECT_EQ(tapetest::count(j, "fsr 5: failed EIO"), 1);
}

TEST(TapeDrive, WritingCutsWhatFollowsAndUnloadEjects) {
  SimFolder sim;
  sim.load(sample());
  const int fd = tapedev::open("/dev/nst0", O_RDWR);
  ASSERT_GE(fd, 0);
  char buf[64];
  ASSERT_EQ(tapedev::read(fd, buf, sizeof buf), 5);
  ASSERT_EQ(tapedev::write(fd, "new", 3), 3);
  ASSERT_EQ(op(fd, MTWEOF, 2), 0);
  tapesim::Parsed p = sim.tape();
  ASSERT_EQ(p.items.size(), 4u);
  EXPECT_EQ(p.items[1].data.size(), 3u);
  EXPECT_TRUE(p.items[2].mark && p.items[3].mark);
  // The position lasts across a close and an open of the no-rewind device.
  tapedev::close(fd);
  const int again = tapedev::open("/dev/nst0", O_RDONLY);
  EXPECT_EQ(tapedev::read(again, buf, sizeof buf), -1);  // after the marks: blank
  ASSERT_EQ(op(again, MTOFFL, 1), 0);
  EXPECT_FALSE(GMT_ONLINE(status(again).mt_gstat));
  EXPECT_FALSE(sim.exists("nst0.tape"));
  EXPECT_TRUE(sim.exists("nst0.unloaded"));
  tapedev::close(again);
}

TEST(TapeDrive, ScenarioFaultsAndDamagedImage) {
  SimFolder sim;
  sim.load(sample());
  sim.scenario("protect\nreaderror 1\noffline 1\n");
  EXPECT_EQ(tapedev::open("/dev/nst0", O_RDWR), -1);
  EXPECT_EQ(errno, EROFS);
  const int fd = tapedev::open("/dev/nst0", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(GMT_ONLINE(status(fd).mt_gstat));
  EXPECT_TRUE(GMT_ONLINE(status(fd).mt_gstat));
  char buf[64];
  EXPECT_EQ(tapedev::read(fd, buf, sizeof buf), 5);
  EXPECT_EQ(tapedev::read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  tapedev::close(fd);

  // A truncated image reads as far as its whole entries go.
  SimFolder cut;
  std::vector<uint8_t> bytes = tapesim::encode(sample());
  bytes.resize(bytes.size() - 12);
  {
    FILE* f = std::fopen(cut.image().c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const int c = tapedev::open("/dev/nst0", O_RDONLY);
  ASSERT_GE(c, 0);
  int blocks = 0;
  for (int i = 0; i < 10; ++i) {
    const ssize_t n = tapedev::read(c, buf, sizeof buf);
    if (n < 0) break;
    ++blocks;
  }
  EXPECT_EQ(blocks, 3);
  tapedev::close(c);
}

TEST(TapeDrive, NoTapeIsOffline) {
  SimFolder sim;
  const int fd = tapedev::open("/dev/nst1", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(GMT_ONLINE(status(fd).mt_gstat));
  char buf[8];
  EXPECT_EQ(tapedev::read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  tapedev::close(fd);
  EXPECT_EQ(tapesim::drive_name("/dev/rmt/0"), "rmt_0");
}

}  // namespace
