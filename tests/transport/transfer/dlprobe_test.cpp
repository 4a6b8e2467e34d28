// dlprobe and dlreceiver as programs: the library's messages as an operator
// sees them, and the bytes of a run.
#include <gtest/gtest.h>

#include <regex>

#include "recording.h"

using namespace plosk::test;

// Mode 3 does not wait for acks, so every block returns 0 although the receiver sends none. The
// pattern must match the whole standard output, which fixes the order of the messages too; only
// the socket buffer sizes are left open, as the system decides them.
TEST(Dlprobe, Mode3RunMessagesAndBytes) {
  TempDir dir;
  Receiver rx(dir, 10305, {"--acks", "never"});
  ASSERT_TRUE(rx.ready());
  auto r = run({bin_path("dlprobe"), "--host", "127.0.0.1", "--mode", "3", "--stream", "1", "--count", "3",
                "--length", "100"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::regex want(
      "Setting Transfer Mode 3\n"
      "Setting Transfer Block Size 16384\n"
      "TCP transfer library version 3\\.12\n"
      "TCP socket send buffer was \\d+ - now \\d+\n"
      "TCP socket receive buffer was \\d+ - now \\d+\n"
      "TCP socket created OK - now connecting to 127\\.0\\.0\\.1 port 10305\n"
      "Connected to 127\\.0\\.0\\.1 port 10305\n"
      "dlprobe: transferInit returned 0\n"
      "dlprobe: block 0 returned 0\n"
      "dlprobe: block 1 returned 0\n"
      "dlprobe: block 2 returned 0\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
  std::string bytes = rx.connection(0);
  // One Restart of 1024 bytes and three full blocks make 50176 bytes: a block goes out whole even
  // when only 100 bytes of it are data. A wrong total stops the test before the blocks are
  // indexed.
  ASSERT_EQ(bytes.size(), 1024u + 3 * 16384);
  Recording rec = cut(bytes, true, 16384);
  // Bytes 12 to 15 hold the block size, 00 00 40 00 being 16384.
  EXPECT_EQ(hex(rec.restart, 0, 20), "00 02 00 00 01 00 00 00 00 00 00 00 00 00 40 00 ff ff ff ff");
  // The data is sampled every 997 bytes, which lands on changing byte values: for block 1 and i =
  // 997 the expected byte is 998 & 0xFF = 230.
  for (uint32_t k = 0; k < 3; ++k) {
    const std::string& b = rec.blocks[k];
    EXPECT_EQ(hex(b, 0, 4), "00 02 00 01");
    EXPECT_EQ(be32_at(b, 8), k);
    // The data length from the command line, 100, is 0x64.
    EXPECT_EQ(hex(b, 16, 4), "00 00 00 64");
    EXPECT_EQ(hex(b, 24, 8), "19 06 20 02 09 59 24 00");
    // dlprobe's data: byte i of block k is (k + i) & 0xFF.
    for (size_t i = 0; i < 16384 - 32; i += 997)
      ASSERT_EQ(static_cast<unsigned char>(b[32 + i]), static_cast<unsigned char>(k + i)) << i;
  }
}

// The first ack code answers the Restart, so the 7 falls on block 1. Block 2 is still sent and
// gets 0 once the list is used up, but one refused block is enough for exit status 1.
TEST(Dlprobe, AckCodesAndRefusalsInTheExitStatus) {
  TempDir dir;
  Receiver rx(dir, 10305, {"--ack-codes", "0,0,7"});
  ASSERT_TRUE(rx.ready());
  auto r = run({bin_path("dlprobe"), "--host", "127.0.0.1", "--mode", "1", "--count", "3", "--length", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("dlprobe: block 0 returned 0\ndlprobe: block 1 returned 7\ndlprobe: block 2 returned 0\n"),
            std::string::npos)
      << r.out;
  // Stream 5 is refused by the library with -3 and ends in status 1, like a bad ack. The two runs
  // below are refused for their arguments, a slot of 8 and a missing host, and end in status 2.
  r = run({bin_path("dlprobe"), "--host", "127.0.0.1", "--mode", "3", "--stream", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("dlprobe: block 0 returned -3\n"), std::string::npos) << r.out;
  EXPECT_EQ(run({bin_path("dlprobe"), "--host", "127.0.0.1", "--slot", "8"}).status, 2);
  EXPECT_EQ(run({bin_path("dlprobe"), "--mode", "3"}).status, 2);
}

// Needs port 10305 free of any listener, so that the connection is refused at once.
TEST(Dlprobe, NoReceiver) {
  auto r = run({bin_path("dlprobe"), "--host", "127.0.0.1", "--mode", "3", "--count", "1"});
  EXPECT_EQ(r.status, 1);
  // The complaint appears exactly twice, once from transferInit and once from the block call, so
  // the block call tries only one more time.
  EXPECT_EQ(r.err,
            "Transfer Error - : Connection refused\nconnect() failed:  \n"
            "Transfer Error - : Connection refused\nconnect() failed:  \n");
  // The block call tries to connect once more before it fails.
  std::regex want(
      "[\\s\\S]*dlprobe: transferInit returned -1\n"
      "TCP transfer library version 3\\.12\n[\\s\\S]*"
      "TCP socket created OK - now connecting to 127\\.0\\.0\\.1 port 10305\n"
      "dlprobe: block 0 returned -1\n");
  // The pattern uses [\s\S]* to skip over lines, because a dot in this regex grammar does not
  // match a newline.
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
}

// The Restart counts as a transfer, so --close-after 3 lets the Restart and both blocks through
// before the receiver closes: 1024 + 2 x 16384 = 33792 bytes.
TEST(Dlreceiver, StallsAndCloses) {
  TempDir dir;
  Receiver rx(dir, 10305, {"--acks", "never", "--close-after", "3"});
  ASSERT_TRUE(rx.ready());
  auto r = run({bin_path("dlprobe"), "--host", "127.0.0.1", "--mode", "3", "--count", "2", "--length", "10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rx.connection(0).size(), 1024u + 2 * 16384);
  EXPECT_NE(rx.out().find("dlreceiver: connection 0 closed on request after 3 transfers\n"), std::string::npos)
      << rx.out();
  EXPECT_EQ(run({bin_path("dlreceiver"), "--bogus"}).status, 2);
}
