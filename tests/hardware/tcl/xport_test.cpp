// The Xport link library's own limits, in both builds (XPORT_FIXED_REPLY):
// frames and replies are checked against the caller's buffer before
// anything is sent or read, whatever block size the library holds.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "testsupport.h"
#include "xport.h"

namespace {

using plosk::test::Background;
using plosk::test::TempDir;

// A fakemodule with `script`, recording to dir/record; its port.
struct Fake {
  TempDir dir;
  std::unique_ptr<Background> process;
  int port = 0;

  explicit Fake(const std::string& script) {
    plosk::test::write_file(dir.file("script"), script);
    process = std::make_unique<Background>(
        std::vector<std::string>{plosk::test::bin_path("fakemodule"), "--port", "0", "--script",
                                 dir.file("script"), "--record", dir.file("record")},
        dir.path());
    EXPECT_TRUE(plosk::test::eventually([&] {
      const std::string out = process->out();
      return out.rfind("ready ", 0) == 0 && out.find('\n') != std::string::npos;
    }));
    port = std::stoi(process->out().substr(6));
  }
  std::string record() const { return plosk::test::read_file(dir.file("record")); }
};

#if XPORT_FIXED_REPLY

TEST(XportFixed, ReplyLengthBelowOneEndsAtOnce) {
  Fake fake("7 reply ff\n7 reply 01 02\n");
  XportPort(fake.port);
  ASSERT_EQ(XportInit("127.0.0.1"), 0);
  std::array<uint8_t, 16> buffer{0xC0, 0xA8, 0, 1, 0, 1, 3};
  int length = 7;
  EXPECT_EQ(XportTxData(buffer, &length, 0), 0);
  EXPECT_EQ(length, 0);
  // The unread answer is what the next transaction receives first.
  length = 7;
  EXPECT_EQ(XportTxData(buffer, &length, 2), 0);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(buffer[0], 0xff);
  EXPECT_EQ(buffer[1], 0x01);
  XportClose();
}

TEST(XportFixed, ReplyBeyondTheBufferIsRefusedBeforeSending) {
  Fake fake("7 reply 17x00\n");
  XportPort(fake.port);
  ASSERT_EQ(XportInit("127.0.0.1"), 0);
  std::array<uint8_t, 16> buffer{0xC0, 0xA8, 0, 1, 0, 1, 3};
  int length = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(XportTxData(buffer, &length, 17), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("reply of 17 bytes does not fit"), std::string::npos);
  length = 20;
  EXPECT_EQ(XportTxData(buffer, &length, 1), 1);  // a frame beyond the buffer
  XportClose();
  ASSERT_TRUE(plosk::test::eventually([&] { return fake.record().find("closed 1") != std::string::npos; }));
  EXPECT_EQ(fake.record().find("frame"), std::string::npos);
}

TEST(XportFixed, TimeoutShortenedByTheWaitDivisor) {
  // Read once; this test program runs with XPORT_WAIT_DIVISOR=20.
  EXPECT_EQ(XportFixedTimeout(), 500);
}

#else

TEST(XportSlot, PayloadBeyondTheBufferIsRefusedWhateverTheBlockSize) {
  XportInitUsers();
  Fake fake("8 reply 01 00 00 61 97x00\n8 reply 01 00 00 60 96x01\n");
  XportPort(fake.port);
  XportBlockSize(4096);
  ASSERT_EQ(XportInit("127.0.0.1"), 0);
  std::array<uint8_t, 100> buffer{0x40};
  int length = 8;
  testing::internal::CaptureStdout();
  EXPECT_EQ(XportTxData(buffer, &length), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "server response is 97 bytes (0x0 0x0 0x61) which is greater than 96 bytes\n"
            "this is not acceptable\n");
  length = 8;
  EXPECT_EQ(XportTxData(buffer, &length), 0);  // reconnected
  EXPECT_EQ(length, 100);
  EXPECT_EQ(buffer[99], 0x01);
  XportClose();
}

TEST(XportSlot, SlotsKeepTheirSettings) {
  XportInitUsers();
  XportPort(1234);
  XportBlockSize(512);
  EXPECT_EQ(XportSetUser(31), 0);
  EXPECT_EQ(XportSetUser(32), 1);
  EXPECT_EQ(XportSetUser(-1), 1);
  // Slot 31 starts from the load-time values; slot 0 kept its own.
  Fake fake("8 reply 01 00 00 02 0a 0b\n");
  std::array<uint8_t, 1100> buffer{0x40};
  int length = 8;
  XportPort(fake.port);
  ASSERT_EQ(XportInit("127.0.0.1"), 0);
  EXPECT_EQ(XportTxData(buffer, &length), 0);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(XportSetUser(0), 0);
  testing::internal::CaptureStderr();
  length = 8;
  EXPECT_EQ(XportTxData(buffer, &length), 1);  // slot 0 has no host yet
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot resolve address []"), std::string::npos);
  EXPECT_EQ(XportSetUser(31), 0);
  XportClose();
}

#endif

}  // namespace
