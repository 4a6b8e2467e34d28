// The transfer library (full release) against dlreceiver on loopback: the
// bytes of every mode, acks, reconnects, refusals and slots.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "recording.h"
#include "transfer.h"

using namespace plosk::test;

namespace {

// The block size the fixture sets and the byte checks below expect. In modes with a header 32 of
// these bytes are the header, which leaves 4064 for data.
constexpr int kBlock = 4096;

// A block buffer with room for the header in front of the data.
struct Block {
  // The 32 bytes in front get the values A0 to BF, so that any of them that reach the wire can be
  // recognised, as in mode 6. Data byte i is (k + i) & 0xFF, so blocks built with different k
  // differ from their first byte on.
  explicit Block(int k, int size = kBlock) : bytes(32 + static_cast<size_t>(size)) {
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
    for (int i = 0; i < size; ++i) bytes[32 + i] = static_cast<unsigned char>(k + i);
  }
  // What the library is handed: it points past the 32 bytes of room, which must exist because the
  // library uses the memory in front of the data.
  void* data() { return bytes.data() + 32; }
  // Here `from` counts from the start of the data, not of the buffer, and from + n must not go
  // past the block's size.
  std::string payload(size_t from, size_t n) const {
    return std::string(reinterpret_cast<const char*>(bytes.data()) + 32 + from, n);
  }
  std::vector<unsigned char> bytes;
};

// The library keeps its slots and settings for the whole process, so every test starts by putting
// them back. GoogleTest makes a new fixture for each test, which gives each one an empty folder
// for its recordings.
class Transfer : public ::testing::Test {
 protected:
  // The slot is chosen first because the calls after it act on the chosen slot. Port 0 drops a
  // port set by an earlier test, so the mode decides it again.
  void SetUp() override {
    transferSetUser(0);
    transferClose();
    transferPort(0);
    transferMode(1);
    transferBlockSize(kBlock);
    transferEndian(1);
    transferBlockMode(0);
    transferSndBufSize(4096);
    transferRcvBufSize(4096);
    transferSetVerbose(0);
  }
  // Closes the chosen slot only; a test that connects another slot has to close that one itself.
  void TearDown() override { transferClose(); }
  TempDir dir_;
};

// Checks all 1024 bytes of a Restart: eight leading bytes, a zero word, the block size, a word of
// all ones, and 1004 zero bytes up to the end (20 + 1004). A non-empty head8 replaces the usual
// leading bytes, and flags is then not looked at.
void expect_restart(const std::string& r, int flags, const std::string& head8 = "") {
  ASSERT_EQ(r.size(), 1024u);
  if (head8.empty()) {
    EXPECT_EQ(hex(r, 0, 8), flags ? "00 02 00 00 01 00 00 00" : "00 00 00 00 01 00 00 00");
  } else {
    EXPECT_EQ(hex(r, 0, 8), head8);
  }
  EXPECT_EQ(be32_at(r, 8), 0u);
  EXPECT_EQ(be32_at(r, 12), static_cast<uint32_t>(kBlock));
  EXPECT_EQ(be32_at(r, 16), 0xFFFFFFFFu);
  EXPECT_EQ(r.substr(20), std::string(1004, '\0'));
}

// Checks the 32-byte header of a block of kBlock bytes. Flags are 0 in mode 1 and 2 in the other
// modes checked with it. The numbers are big-endian except the endian word, which goes low byte
// first: 1 is "01 00" and 256 is "00 01".
void expect_header(const std::string& b, int flags, int stream, uint32_t seq, uint32_t length,
                   const std::string& endian = "01 00") {
  ASSERT_EQ(b.size(), static_cast<size_t>(kBlock));
  EXPECT_EQ(be16_at(b, 0), flags);
  EXPECT_EQ(be16_at(b, 2), stream);
  EXPECT_EQ(hex(b, 4, 4), endian + " 00 00");
  EXPECT_EQ(be32_at(b, 8), seq);
  EXPECT_EQ(be32_at(b, 12), static_cast<uint32_t>(kBlock));
  EXPECT_EQ(be32_at(b, 16), length);
  EXPECT_EQ(hex(b, 20, 12), "00 00 00 00 19 06 20 02 09 59 24 00");
}

// A connection that carried a Restart and one block of sequence 0.
void expect_restart_and_one_block(const std::string& bytes, int flags, int stream, uint32_t length) {
  Recording r = cut(bytes, true, kBlock);
  expect_restart(r.restart, flags);
  // Stops before blocks[0] is read from an empty list. The ASSERT leaves only this helper, and the
  // calling test goes on.
  ASSERT_EQ(r.blocks.size(), 1u);
  expect_header(r.blocks[0], flags, stream, 0, length);
  // Nothing may be left over after the last whole block.
  EXPECT_EQ(r.rest, "");
}

}  // namespace

// Each mode: port, Restart form, header, sequence numbers and data bytes.
// Sent: stream 1, stream 1, stream 0, stream 1.
TEST_F(Transfer, EveryModeByteForByte) {
  // One row a mode. The port is where the receiver listens, and the library has to arrive at it
  // from the mode alone. An empty restart_head means the usual leading bytes.
  struct Case {
    int mode, port;
    bool acked, headers, restart;
    std::string restart_head;
  };
  const Case cases[] = {
      {1, 10305, true, true, true, ""},
      {2, 10305, false, false, true, ""},
      {3, 10305, false, true, true, ""},
      {4, 6500, false, false, true, "01 00 00 00 00 10 00 00"},
      {5, 10305, false, true, true, ""},
      {6, 50001, false, true, false, ""},
      {9, 10305, false, true, true, ""},  // any other value: as mode 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    TempDir dir;
    std::vector<std::string> opts = {"--acks", c.acked ? "auto" : "never"};
    // A stream without a Restart does not announce its block size, so the receiver is told it on
    // the command line.
    if (!c.restart) opts.insert(opts.end(), {"--no-restart", "--block-size", std::to_string(kBlock)});
    Receiver rx(dir, c.port, opts);
    ASSERT_TRUE(rx.ready());
    transferClose();
    // Without this reset a port set by hand could hide the mode's own, such as 6500 for mode 4 or
    // 50001 for mode 6.
    transferPort(0);
    transferMode(c.mode);
    ASSERT_EQ(transferInit("127.0.0.1"), 0);
    const int streams[] = {1, 1, 0, 1};
    std::vector<Block> sent;
    for (int k = 0; k < 4; ++k) {
      sent.emplace_back(k);
      EXPECT_EQ(transferTxData(sent.back().data(), streams[k], 100), 0);
    }
    // Closing ends the connection before its recording is cut into blocks.
    transferClose();
    Recording r = cut(rx.connection(0), c.restart, kBlock);
    if (c.restart) expect_restart(r.restart, c.mode == 1 ? 0 : 2, c.restart_head);
    EXPECT_EQ(r.rest, "");
    if (!c.headers) {
      // Stream 0 sends nothing; the others send the buffer as it is.
      ASSERT_EQ(r.blocks.size(), 3u);
      // With no header the full 4096 bytes are the caller's data. The third block received is
      // sent[3], as sent[2] went to stream 0.
      EXPECT_EQ(r.blocks[0], sent[0].payload(0, kBlock));
      EXPECT_EQ(r.blocks[1], sent[1].payload(0, kBlock));
      EXPECT_EQ(r.blocks[2], sent[3].payload(0, kBlock));
      continue;
    }
    ASSERT_EQ(r.blocks.size(), 4u);
    if (c.mode == 6) {
      const uint32_t seqs[] = {1, 2, 0, 3};  // counted from 1; stream 0 not counted
      for (int k = 0; k < 4; ++k) {
        const std::string& b = r.blocks[k];
        EXPECT_EQ(hex(b, 0, 8), "04 00 00 00 ff 00 e0 0f");
        // These are the caller's own bytes 8 to 23 from in front of the data, each group of four
        // reversed: A8 A9 AA AB goes out as AB AA A9 A8.
        EXPECT_EQ(hex(b, 8, 16), "ab aa a9 a8 af ae ad ac b3 b2 b1 b0 b7 b6 b5 b4");
        EXPECT_EQ(hex(b, 24, 4), "01 00 00 17");
        EXPECT_EQ(be32_at(b, 28), seqs[k]);
        // The header takes 32 bytes of the block, so the last 32 bytes of the caller's data do not
        // go out.
        EXPECT_EQ(b.substr(32), sent[k].payload(0, kBlock - 32));
      }
      continue;
    }
    // The block on stream 0 carries number 0 and does not disturb the count of stream 1, which
    // goes 0, 1, 2.
    const uint32_t seqs[] = {0, 1, 0, 2};
    for (int k = 0; k < 4; ++k) {
      expect_header(r.blocks[k], c.mode == 1 ? 0 : 2, streams[k], seqs[k], 100);
      // The whole block goes, whatever the data length says.
      EXPECT_EQ(r.blocks[k].substr(32), sent[k].payload(0, kBlock - 32));
    }
  }
}

// A non-zero ack code comes back unchanged as the result of the call, and it is not a connection
// failure: the next block goes over the same socket and is recorded as well, three blocks in all.
TEST_F(Transfer, AckCodesReachTheCaller) {
  Receiver rx(dir_, 10305, {"--ack-codes", "0,0,5"});
  ASSERT_TRUE(rx.ready());
  ASSERT_EQ(transferInit("127.0.0.1"), 0);  // the Restart is acknowledged with 0
  Block b(0);
  EXPECT_EQ(transferTxData(b.data(), 1, 10), 0);
  EXPECT_EQ(transferTxData(b.data(), 1, 10), 5);
  EXPECT_NE(transferStatus(), 0);  // a refused block keeps the connection
  EXPECT_EQ(transferTxData(b.data(), 1, 10), 0);
  transferClose();
  Recording r = cut(rx.connection(0), true, kBlock);
  EXPECT_EQ(r.blocks.size(), 3u);
  EXPECT_EQ(read_file(dir_.file("r.1")), "");  // no second connection
}

// The Restart is the first transfer and the block the second, so --close-after 2 ends the
// connection just as mode 1 waits for the block's ack.
TEST_F(Transfer, PeerClosingWhileAckAwaitedThenReconnect) {
  // The receiver closes instead of acknowledging the first block.
  Receiver rx(dir_, 10305, {"--close-after", "2"});
  ASSERT_TRUE(rx.ready());
  ASSERT_EQ(transferInit("127.0.0.1"), 0);
  Block b(0);
  testing::internal::CaptureStderr();
  int r = transferTxData(b.data(), 2, 10);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, "Server closed connection\n\n");
  // A status of 0 means the slot has no connection, which is what makes the next call connect
  // again.
  EXPECT_EQ(transferStatus(), 0);
  // The next call reconnects, sends a new Restart, and counts from 0 again.
  EXPECT_EQ(transferTxData(b.data(), 2, 10), 0);
  transferClose();
  // The retry is the receiver's second connection, numbered 1. Its block has sequence 0 although a
  // block was already sent on the first.
  expect_restart_and_one_block(rx.connection(1), 0, 2, 10);
}

// The failed transferInit still leaves the host in the slot, so a later transferTxData connects by
// itself once a receiver is up.
TEST_F(Transfer, NoListenerThenReconnectWithRestart) {
  transferMode(3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(transferInit("127.0.0.1"), -1);
  Block b(7);
  EXPECT_EQ(transferTxData(b.data(), 1, 20), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Transfer Error - : Connection refused\nconnect() failed:  \n"), std::string::npos) << err;
  EXPECT_EQ(transferStatus(), 0);

  Receiver rx(dir_, 10305, {"--acks", "never"});
  ASSERT_TRUE(rx.ready());
  EXPECT_EQ(transferTxData(b.data(), 1, 20), 0);
  transferClose();
  // The refused attempts never reached the receiver, so this is its connection 0, and the block
  // that failed before used up no sequence number.
  expect_restart_and_one_block(rx.connection(0), 2, 1, 20);
}

TEST_F(Transfer, RefusalsSendNothing) {
  Receiver rx(dir_, 10305, {"--acks", "never"});
  ASSERT_TRUE(rx.ready());
  transferMode(3);
  Block b(0);
  // An unconnected slot connects (and sends its Restart) before the stream
  // number is refused.
  EXPECT_EQ(transferTxData(b.data(), 5, 10), -3);
  EXPECT_NE(transferStatus(), 0);
  // The slot is connected by now, and a negative stream is refused in the same way as one that is
  // too high.
  EXPECT_EQ(transferTxData(b.data(), -1, 10), -3);
  // Data that does not fit the block is refused.
  EXPECT_EQ(transferTxData(b.data(), 1, kBlock - 31), -1);
  EXPECT_EQ(transferTxData(nullptr, 1, 10), -1);
  EXPECT_NE(transferStatus(), 0);
  // Exactly 4064 bytes fit beside the header, while the 4065 tried above are one too many.
  EXPECT_EQ(transferTxData(b.data(), 1, kBlock - 32), 0);
  EXPECT_EQ(transferSetUser(8), -1);
  EXPECT_EQ(transferSetUser(-1), -1);
  transferClose();
  // Only the accepted block was recorded, with sequence 0: a refusal neither sends anything nor
  // advances the counter.
  expect_restart_and_one_block(rx.connection(0), 2, 1, kBlock - 32);
}

// The data lengths 1, 2 and 3 tell the calls apart in the recordings. Slot 1 has to be new here,
// as it takes over settings when first chosen; no other test in this file chooses it.
TEST_F(Transfer, SlotsKeepTheirOwnConnections) {
  TempDir dir_b;
  Receiver a(dir_, 10305, {"--acks", "never"});
  Receiver b(dir_b, 10306, {"--acks", "never"});
  ASSERT_TRUE(a.ready() && b.ready());
  transferMode(3);
  ASSERT_EQ(transferInit("127.0.0.1"), 0);
  int sock0 = transferStatus();
  Block blk(0);
  EXPECT_EQ(transferTxData(blk.data(), 1, 1), 0);

  // A new slot takes the mode and block size, but not the connection.
  ASSERT_EQ(transferSetUser(1), 0);
  EXPECT_EQ(transferStatus(), 0);
  // The port belongs to slot 1 alone: slot 0 keeps its connection to 10305.
  transferPort(10306);
  ASSERT_EQ(transferInit("127.0.0.1"), 0);
  EXPECT_EQ(transferTxData(blk.data(), 1, 2), 0);

  ASSERT_EQ(transferSetUser(0), 0);
  EXPECT_EQ(transferStatus(), sock0);
  EXPECT_EQ(transferTxData(blk.data(), 1, 3), 0);
  // transferClose acts on the chosen slot, so each slot is chosen and closed in turn. Slot 0 comes
  // last, as the one TearDown expects.
  ASSERT_EQ(transferSetUser(1), 0);
  transferClose();
  ASSERT_EQ(transferSetUser(0), 0);
  transferClose();

  Recording ra = cut(a.connection(0), true, kBlock);
  ASSERT_EQ(ra.blocks.size(), 2u);
  expect_header(ra.blocks[0], 2, 1, 0, 1);
  expect_header(ra.blocks[1], 2, 1, 1, 3);  // slot 0's counter went on
  expect_restart_and_one_block(b.connection(0), 2, 1, 2);
}

// transferTxReset sets the sequence back to 0 without a new connection or Restart: all three
// blocks follow one Restart on connection 0, numbered 0, 1, 0.
TEST_F(Transfer, EndianSettingAndReset) {
  Receiver rx(dir_, 10305, {"--acks", "never"});
  ASSERT_TRUE(rx.ready());
  transferMode(5);
  transferEndian(256);
  ASSERT_EQ(transferInit("127.0.0.1"), 0);
  Block b(0);
  EXPECT_EQ(transferTxData(b.data(), 4, 8), 0);
  EXPECT_EQ(transferTxData(b.data(), 4, 8), 0);
  EXPECT_EQ(transferTxReset(), 0);
  EXPECT_EQ(transferTxData(b.data(), 4, 8), 0);
  transferClose();
  Recording r = cut(rx.connection(0), true, kBlock);
  expect_restart(r.restart, 2);  // the Restart always says 1
  ASSERT_EQ(r.blocks.size(), 3u);
  expect_header(r.blocks[0], 2, 4, 0, 8, "00 01");
  expect_header(r.blocks[1], 2, 4, 1, 8, "00 01");
  expect_header(r.blocks[2], 2, 4, 0, 8, "00 01");
}

TEST_F(Transfer, HostNamesAndAddresses) {
  transferMode(3);
  testing::internal::CaptureStderr();
  // Names under .invalid are reserved and never resolve, so this fails on any network.
  EXPECT_EQ(transferInit("nosuchhost.invalid"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot resolve address [nosuchhost.invalid]: \n"), std::string::npos) << err;

  // A host beginning with a digit is taken as an address, never looked up.
  testing::internal::CaptureStderr();
  EXPECT_EQ(transferInit("1nosuchhost"), -1);
  err = testing::internal::GetCapturedStderr();
  // The failure has to come from connect(), not from a name lookup.
  EXPECT_EQ(err.find("Cannot resolve"), std::string::npos) << err;
  EXPECT_NE(err.find("connect() failed:  "), std::string::npos) << err;

  // A host name of 80 characters is refused too.
  EXPECT_EQ(transferInit(std::string(80, 'a').c_str()), -1);

  Receiver rx(dir_, 10305, {"--acks", "never"});
  ASSERT_TRUE(rx.ready());
  testing::internal::CaptureStdout();
  EXPECT_EQ(transferInit("localhost"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The messages show the host as the caller gave it, not the address it resolved to.
  EXPECT_NE(out.find("TCP socket created OK - now connecting to localhost port 10305\n"
                     "Connected to localhost port 10305\n"),
            std::string::npos)
      << out;
}

TEST_F(Transfer, VerboseTrace) {
  Receiver rx(dir_, 10305, {"--acks", "never"});
  ASSERT_TRUE(rx.ready());
  transferMode(3);
  transferSetVerbose(1);
  testing::internal::CaptureStdout();
  ASSERT_EQ(transferInit("127.0.0.1"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The dump covers the first 64 bytes, four rows of 16, and the closing line follows directly
  // although 1024 bytes were sent. The 0x10 0x00 ending the first row is the block size 4096.
  EXPECT_NE(out.find("sending 1024 bytes\n"
                     " 0x00 0x02 0x00 0x00 0x01 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x10 0x00\n"
                     " 0xff 0xff 0xff 0xff 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00\n"
                     " 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00\n"
                     " 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00\n"
                     "Sent 1024 bytes to server\n"),
            std::string::npos)
      << out;
}

// A read on a non-blocking socket can return before the ack has come. Getting 9, the third code,
// for the second block shows that the library waits for each ack and pairs it with its own block.
TEST_F(Transfer, NonBlockingSocketStillWaitsForAcks) {
  Receiver rx(dir_, 10305, {"--ack-codes", "0,0,9"});
  ASSERT_TRUE(rx.ready());
  transferBlockMode(1);
  ASSERT_EQ(transferInit("127.0.0.1"), 0);
  Block b(0);
  EXPECT_EQ(transferTxData(b.data(), 1, 5), 0);
  EXPECT_EQ(transferTxData(b.data(), 1, 5), 9);
  transferClose();
  EXPECT_EQ(cut(rx.connection(0), true, kBlock).blocks.size(), 2u);
}

// A receiver that stops reading fills the socket; a non-blocking sender
// then fails.  Where part of a block went, the connection ends, and the
// next call starts a new one with a Restart: every block the receiver gets
// is whole and in its place.
TEST_F(Transfer, NonBlockingSendNeverMisframes) {
  // Large blocks fill the socket buffers quickly once the receiver stalls.
  constexpr int kBig = 65536;
  Receiver rx(dir_, 10305, {"--acks", "never", "--stall-after", "2", "--stall-ms", "500", "--quiet"});
  ASSERT_TRUE(rx.ready());
  transferMode(3);
  transferBlockSize(kBig);
  transferSndBufSize(0);
  transferRcvBufSize(0);
  transferBlockMode(1);
  ASSERT_EQ(transferInit("127.0.0.1"), 0);
  // The buffer must be as large as the new block size, because the whole block is sent and not
  // just the 1000 bytes of data.
  Block b(1, kBig);
  testing::internal::CaptureStderr();
  int failed_at = -1;
  for (int k = 0; k < 10000 && failed_at < 0; ++k)
    if (transferTxData(b.data(), 1, 1000) == -1) failed_at = k;
  std::string err = testing::internal::GetCapturedStderr();
  // The bounded loop must have met a full socket; without a failed send the rest would prove
  // nothing.
  ASSERT_GE(failed_at, 0);
  EXPECT_NE(err.find("send() failed: \ntransfer: EAGAIN\n"), std::string::npos) << err;
  // Both outcomes are allowed. If nothing of the failing block went out, the connection can go on;
  // if a part did, it has to end, or the receiver would take the next header for the missing data.
  bool kept = transferStatus() != 0;
  std::printf("send failure after %d blocks %s the connection\n", failed_at, kept ? "kept" : "ended");
  // Go on until a few blocks get through after the receiver reads again.
  int good = 0;
  // The pauses add up to 25 seconds at most (5000 x 5 ms), far longer than the 500 ms stall.
  for (int k = 0; k < 5000 && good < 3; ++k) {
    if (transferTxData(b.data(), 1, 1000) == 0) ++good;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(good, 3);
  transferClose();
  // A kept connection leaves one recording to check, an ended one two: the broken one and the one
  // that replaced it.
  for (int n = 0; n < (kept ? 1 : 2); ++n) {
    Recording r = cut(rx.connection(n), true, kBig);
    EXPECT_EQ(be32_at(r.restart, 16), 0xFFFFFFFFu);
    if (n == 0 && !kept) {
      EXPECT_NE(r.rest, "");  // the part of a block that went
    }
    for (size_t k = 0; k < r.blocks.size(); ++k) {
      // The fixed header bytes turn up at this place in every block only if each block starts at a
      // multiple of 65536 after the Restart; a lost or extra piece would shift them.
      ASSERT_EQ(hex(r.blocks[k], 24, 8), "19 06 20 02 09 59 24 00") << "connection " << n << " block " << k;
      // Numbers without a gap, starting from 0 on each connection, show that failed sends used up
      // none.
      EXPECT_EQ(be32_at(r.blocks[k], 8), k);
    }
  }
}
