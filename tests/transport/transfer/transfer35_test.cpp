// The reduced release of the transfer library: its differences from the
// full one, and its messages reaching a running logserver with class 11.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <ctime>
#include <regex>

#include "recording.h"
#include "transfer.h"

using namespace plosk::test;

namespace {

constexpr int kBlock = 2048;

std::string official_name_of_loopback() {
  in_addr a{};
  a.s_addr = htonl(INADDR_LOOPBACK);
  hostent* he = gethostbyaddr(&a, sizeof a, AF_INET);
  return he ? he->h_name : "";
}

std::string todays_log(const TempDir& dir) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[32];
  std::strftime(name, sizeof name, "%d%b%y", &tm);
  return read_file(dir.file(name));
}

}  // namespace

// One test, as the library's state is process-wide and its logging stops
// for good after the first failed log call.
TEST(Transfer35, ReducedReleaseAndItsLogLines) {
  setenv("TZ", "UTC", 1);
  tzset();
  TempDir logdir, rxdir;
  Background logger({bin_path("logserver"), logdir.path()}, logdir.path(), {"LC_ALL=C", "TZ=UTC"});
  ASSERT_TRUE(wait_udp_bound(10240));
  ASSERT_TRUE(eventually([&] { return logger.out().find("Entering server loop") != std::string::npos; }));
  const std::string official = official_name_of_loopback();
  ASSERT_NE(official, "");

  // Four slots.
  EXPECT_EQ(transferSetUser(4), -1);
  EXPECT_EQ(transferSetUser(-1), -1);

  Receiver rx(rxdir, 10305, {"--acks", "never"});
  ASSERT_TRUE(rx.ready());
  // No mode 6 here: it behaves as mode 3, on port 10305, with a Restart.
  transferMode(6);
  transferBlockSize(kBlock);
  testing::internal::CaptureStdout();
  ASSERT_EQ(transferInit("127.0.0.1"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  std::regex want(
      "TCP transfer library version 3\\.5\n"
      "TCP socket send buffer was \\d+ - now \\d+\n"
      "TCP socket created OK - now connecting to " + official + "\n"
      "Connected to " + official + " port 10305\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;

  std::vector<unsigned char> buf(32 + kBlock, 0x5a);
  EXPECT_EQ(transferTxData(buf.data() + 32, 3, 64), 0);
  EXPECT_EQ(transferTxData(buf.data() + 32, 3, 64), 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(transferTxData(buf.data() + 32, 3, kBlock - 31), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Transfer length 2017 does not fit block size 2048\n");

  // A slot chosen for the first time starts from zero: no block size, no
  // port, no host, so nothing to connect to.
  ASSERT_EQ(transferSetUser(3), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(transferTxData(buf.data() + 32, 1, 64), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Cannot resolve address []: \n");
  ASSERT_EQ(transferSetUser(0), 0);
  transferClose();

  Recording r = cut(rx.connection(0), true, kBlock);
  EXPECT_EQ(hex(r.restart, 0, 8), "00 02 00 00 01 00 00 00");
  EXPECT_EQ(be32_at(r.restart, 12), static_cast<uint32_t>(kBlock));
  ASSERT_EQ(r.blocks.size(), 2u);
  for (uint32_t k = 0; k < 2; ++k) {
    EXPECT_EQ(hex(r.blocks[k], 0, 8), "00 02 00 03 01 00 00 00");
    EXPECT_EQ(be32_at(r.blocks[k], 8), k);
    EXPECT_EQ(be32_at(r.blocks[k], 16), 64u);
    EXPECT_EQ(hex(r.blocks[k], 24, 8), "19 06 20 02 09 59 24 00");
  }
  // Nothing connected on slot 3 (its connect failed with no host).
  EXPECT_EQ(read_file(rxdir.file("r.1")), "");

  // Every message also went to the logger, class 11: information 3,
  // failures 5.
  std::string log = todays_log(logdir);
  const std::string src = "transfer35_test  ";
  for (const std::string& line :
       {" 11 3 " + src + "Setting Transfer Mode 6\n", " 11 3 " + src + "TCP transfer library version 3.5\n",
        " 11 3 " + src + "TCP socket created OK - now connecting to " + official + "\n",
        " 11 3 " + src + "Connected to " + official + " port 10305\n",
        " 11 5 " + src + "Transfer length 2017 does not fit block size 2048\n",
        " 11 5 " + src + "Cannot resolve address []: \n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n---\n" << log;

  // Without a logger: one complaint, then no more logging.
  EXPECT_EQ(logger.stop(SIGTERM), 0);
  testing::internal::CaptureStderr();
  transferMode(3);
  transferMode(3);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Couldn't log message (Errno: 111).\n");
}
