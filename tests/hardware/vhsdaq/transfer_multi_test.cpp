// The threaded transfer client against dlreceiver: the Restart and block
// headers of every mode, acknowledgements and their codes, a receiver that
// closes, refuses or stops reading, data that do not fit the block, and
// blocks handed over with overlap while the caller fills its other buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "byteorder.h"
#include "data_link.h"
#include "link_record.h"
#include "testsupport.h"
#include "transfer_multi.h"

using namespace plosk::test;
using plosk::load_be16;
using plosk::load_be32;
using plosk::load_le16;
using plosk::load_le32;

namespace {

// The client's stall limit is 10 s divided by this (read at its first use).
const bool kShortWaits = [] { return setenv("VHSDAQ_WAIT_DIVISOR", "20", 1) == 0; }();

// Runs dlreceiver with its record files in a temporary directory of its own. Members are destroyed
// in reverse order, so bg_ goes before dir_, the directory the process writes to.
class Receiver {
 public:
  explicit Receiver(int port, std::vector<std::string> options = {}) : port_(port) {
    std::vector<std::string> argv = {bin_path("dlreceiver"), "--port", std::to_string(port), "--record",
                                     dir_.file("rec")};
    argv.insert(argv.end(), options.begin(), options.end());
    bg_ = std::make_unique<Background>(argv, dir_.path());
    // A client that connects before the receiver listens is refused, so the constructor waits
    // here; each test asserts up() before it goes on.
    up_ = wait_tcp_listening(port);
  }
  bool up() const { return up_; }
  // Connections are numbered from 0 in the order they are made: after a reconnect the first is in
  // rec.0 and the second in rec.1.
  std::string record(int n) const { return dir_.file("rec." + std::to_string(n)); }
  std::string prefix() const { return dir_.file("rec"); }
  std::string out() const { return bg_->out(); }
  Background& bg() { return *bg_; }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Background> bg_;
  bool up_ = false;
};

// A block buffer: 32 bytes of header room, then the data.
struct Buffer {
  // With data() at 32, a whole block still fits behind it and 32 bytes remain: for 4096 the vector
  // has 4160 bytes.
  explicit Buffer(size_t block) : bytes(block + 64, 0) {}
  unsigned char* data() { return bytes.data() + 32; }
  std::vector<unsigned char> bytes;
};

// Sets up one connection number. The tests call it before transferMultiInit, which then connects
// to the port given here.
void configure(int conn, int mode, int block, int port, int overlap = 0) {
  transferMultiBlockSize(conn, block);
  transferMultiMode(conn, mode);
  transferMultiPort(conn, port);
  transferMultiUseOverlap(conn, overlap);
}

}  // namespace

// Sends the same four blocks in each mode and compares the bytes the receiver recorded, so a
// change to a header field or to the numbering shows up by offset.
TEST(TransferMulti, RestartAndHeadersOfEveryMode) {
  ASSERT_TRUE(kShortWaits);
  struct Case {
    int mode;
    std::vector<std::string> receiver;
    bool restart, header, acked;
  };
  const int block = 4096;
  const std::vector<Case> cases = {
      {1, {}, true, true, true},
      {3, {}, true, true, false},
      {5, {}, true, true, false},
      {2, {"--acks", "never"}, true, false, false},
      {4, {"--acks", "never"}, true, false, false},
      {6, {"--no-restart", "--block-size", std::to_string(block), "--acks", "never"}, false, true, false},
  };
  // Each case gets its own port, 12301 to 12306, and its own connection number, so none depends on
  // what the case before it left behind.
  int port = 12301;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const int conn = c.mode;
    std::vector<std::string> opts = c.receiver;
    // With one connection allowed the receiver exits when that connection ends; the wait after
    // transferMultiClose relies on this to know that the record is complete.
    opts.insert(opts.end(), {"--connections", "1"});
    Receiver rx(port, opts);
    ASSERT_TRUE(rx.up());
    configure(conn, c.mode, block, port);
    testing::internal::CaptureStdout();
    EXPECT_EQ(transferMultiInit(conn, "127.0.0.1"), 0);
    const std::string banner = testing::internal::GetCapturedStdout();
    EXPECT_NE(banner.find(std::to_string(conn) + ": TCP transfer library version 4.0T\n"), std::string::npos) << banner;
    EXPECT_NE(banner.find(std::to_string(conn) + ": Connected to 127.0.0.1 port " + std::to_string(port) + "\n"),
              std::string::npos);
    EXPECT_NE(transferMultiStatus(conn), 0);
    Buffer b(block);
    for (int k = 0; k < 4; ++k) {
      // The first byte is the block's number k, which later tells which block was recorded.
      for (int i = 0; i < 100; ++i) b.data()[i] = static_cast<unsigned char>(k + i);
      // Block 2 goes on stream 0: not sent in the bare modes, and no
      // sequence step in any.
      EXPECT_EQ(transferMultiTxData(conn, b.data(), k == 2 ? 0 : 2, 100), 0);
    }
    transferMultiClose(conn);
    EXPECT_EQ(transferMultiStatus(conn), 0);
    ASSERT_TRUE(eventually([&] { return !rx.bg().running(); }));

    const vhsdaq_test::Connection rec = vhsdaq_test::read_connection(rx.record(0), c.restart, block);
    if (c.restart) {
      ASSERT_EQ(rec.restart.size(), 1024u);
      // Mode 4 begins its Restart with two little-endian words, 1 and the block size. The other
      // modes use big-endian 16-bit fields there, except at offsets 4 and 6. From offset 8 on, all
      // Restarts are alike.
      if (c.mode == 4) {
        EXPECT_EQ(load_le32(rec.restart.data()), 1u);
        EXPECT_EQ(load_le32(rec.restart.data() + 4), static_cast<uint32_t>(block));
      } else {
        EXPECT_EQ(load_be16(rec.restart.data()), c.acked ? 0 : 2);
        EXPECT_EQ(load_be16(rec.restart.data() + 2), 0);
        EXPECT_EQ(load_le16(rec.restart.data() + 4), 1);
        EXPECT_EQ(load_le16(rec.restart.data() + 6), 0);
      }
      EXPECT_EQ(load_be32(rec.restart.data() + 8), 0u);
      EXPECT_EQ(load_be32(rec.restart.data() + 12), static_cast<uint32_t>(block));
      // In a block header offset 16 holds the data length, 100 in this test; in a Restart it is
      // all ones.
      EXPECT_EQ(load_be32(rec.restart.data() + 16), 0xFFFFFFFFu);
      for (size_t i = 20; i < 1024; ++i) ASSERT_EQ(rec.restart[i], 0) << i;
    }
    const bool bare = c.mode == 2 || c.mode == 4;
    ASSERT_EQ(rec.blocks.size(), bare ? 3u : 4u);
    EXPECT_EQ(rec.tail, 0u);
    uint32_t sequence = c.mode == 6 ? 1 : 0;
    for (size_t n = 0; n < rec.blocks.size(); ++n) {
      SCOPED_TRACE(n);
      const auto& blk = rec.blocks[n];
      // The bare modes never sent block 2, so their third record is block 3: n = 2 gives k = 3,
      // while n = 0 and 1 stay as they are.
      const int k = bare && n >= 2 ? static_cast<int>(n) + 1 : static_cast<int>(n);
      const unsigned char* data = blk.data() + (bare ? 0 : 32);
      EXPECT_EQ(data[0], k);
      EXPECT_EQ(data[99], (k + 99) & 0xFF);
      if (bare) continue;
      if (c.mode == 6) {
        // The upper half holds the block length in 32-bit words: 4096 / 4 = 1024, so the field
        // reads 0x04000000.
        EXPECT_EQ(load_be32(blk.data()), static_cast<uint32_t>(block / 4) << 16);
        EXPECT_EQ(load_be32(blk.data() + 4), 0xFF00E00Fu);
        EXPECT_EQ(load_be32(blk.data() + 24), 0x01000017u);
        EXPECT_EQ(load_be32(blk.data() + 28), sequence);
      } else {
        EXPECT_EQ(load_be16(blk.data()), c.acked ? 0 : 2);
        EXPECT_EQ(load_be16(blk.data() + 2), k == 2 ? 0 : 2);
        EXPECT_EQ(load_le16(blk.data() + 4), 1);
        EXPECT_EQ(load_be32(blk.data() + 8), sequence);
        EXPECT_EQ(load_be32(blk.data() + 12), static_cast<uint32_t>(block));
        // This is the length passed by the caller, not the block size, although a whole block of
        // 4096 bytes goes out each time.
        EXPECT_EQ(load_be32(blk.data() + 16), 100u);
        EXPECT_EQ(load_be32(blk.data() + 20), 0u);
        const unsigned char ids[8] = {0x19, 0x06, 0x20, 0x02, 0x09, 0x59, 0x24, 0x00};
        EXPECT_EQ(std::vector<unsigned char>(blk.begin() + 24, blk.begin() + 32), std::vector<unsigned char>(ids, ids + 8));
      }
      // Block 2 carries the current number without using it up, so block 3 repeats it: 0, 1, 2, 2
      // in modes 1, 3 and 5, and 1, 2, 3, 3 in mode 6.
      if (k != 2) ++sequence;
    }
    ++port;
  }
}

TEST(TransferMulti, AcknowledgementCodesAndAServerThatCloses) {
  const int port = 12320, conn = 7;
  // The Restart is acknowledged too, so it takes the first code and the two blocks take 0 and 7.
  // It also counts for the close: the fourth message is the third block.
  Receiver rx(port, {"--ack-codes", "0,0,7", "--close-after", "4"});
  ASSERT_TRUE(rx.up());
  configure(conn, 1, 2048, port);
  EXPECT_EQ(transferMultiInit(conn, "127.0.0.1"), 0);
  Buffer b(2048);
  EXPECT_EQ(transferMultiTxData(conn, b.data(), 1, 10), 0);
  // A nonzero acknowledgement code is handed back as the return value and does not close the
  // connection.
  EXPECT_EQ(transferMultiTxData(conn, b.data(), 1, 10), 7);
  EXPECT_NE(transferMultiStatus(conn), 0);
  // The receiver closes instead of acknowledging the next block.
  testing::internal::CaptureStderr();
  // The lost connection is not visible in the return value, which is 0; only the message and
  // transferMultiStatus tell.
  EXPECT_EQ(transferMultiTxData(conn, b.data(), 1, 10), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "7: Server closed connection\n");
  EXPECT_EQ(transferMultiStatus(conn), 0);
  // The next block starts a new connection with a Restart; sequences from 0.
  EXPECT_EQ(transferMultiTxData(conn, b.data(), 1, 10), 0);
  EXPECT_NE(transferMultiStatus(conn), 0);
  transferMultiClose(conn);
  // This receiver has no connection limit and keeps running, so the test waits for the recorded
  // block instead of for its exit.
  ASSERT_TRUE(eventually([&] { return vhsdaq_test::read_connection(rx.record(1)).blocks.size() == 1; }));
  const auto first = vhsdaq_test::read_connection(rx.record(0));
  // The third block was received and recorded even though its acknowledgement never came, so the
  // sender cannot tell from the close whether a block arrived.
  ASSERT_EQ(first.blocks.size(), 3u);
  EXPECT_EQ(load_be32(first.blocks[2].data() + 8), 2u);
  const auto second = vhsdaq_test::read_connection(rx.record(1));
  EXPECT_EQ(second.restart.size(), 1024u);
  EXPECT_EQ(load_be32(second.blocks[0].data() + 8), 0u);
}

TEST(TransferMulti, RefusalsAndFailuresLeaveTheConnectionClosed) {
  const int conn = 6;
  // Nobody listens: reported, and nothing is connected.
  configure(conn, 3, 2048, 12330);
  testing::internal::CaptureStderr();
  // A failed connect still returns 0, so a caller must ask transferMultiStatus whether it is
  // connected.
  EXPECT_EQ(transferMultiInit(conn, "127.0.0.1"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("6: Transfer Error 111 - Connection refused\n6: connect() failed:  \n"), std::string::npos) << err;
  EXPECT_EQ(transferMultiStatus(conn), 0);
  Buffer b(2048);
  testing::internal::CaptureStderr();
  // Sending while closed also returns 0, and with nobody listening the status stays 0. The capture
  // only keeps the messages out of the test's output.
  EXPECT_EQ(transferMultiTxData(conn, b.data(), 1, 10), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(transferMultiStatus(conn), 0);
  // An unknown host name, and a host name too long to keep.
  testing::internal::CaptureStderr();
  EXPECT_EQ(transferMultiInit(conn, "no-such-host.invalid"), 0);
  EXPECT_EQ(transferMultiInit(conn, std::string(100, 'h').c_str()), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("6: Cannot resolve address [no-such-host.invalid]: \n"), std::string::npos) << err;

  // Data beyond the block are refused whole; the connection stays.
  Receiver rx(12331, {"--connections", "1"});
  ASSERT_TRUE(rx.up());
  configure(conn, 3, 2048, 12331);
  EXPECT_EQ(transferMultiInit(conn, "127.0.0.1"), 0);
  testing::internal::CaptureStderr();
  // The 32-byte header counts against the block: 2017 + 32 = 2049 is one byte too many, while 2016
  // + 32 fills 2048 exactly.
  EXPECT_EQ(transferMultiTxData(conn, b.data(), 1, 2048 - 31), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "6: Transfer length 2017 does not fit block size 2048\n");
  EXPECT_EQ(transferMultiTxData(conn, b.data(), 1, 2048 - 32), 0);
  transferMultiClose(conn);
  ASSERT_TRUE(eventually([&] { return !rx.bg().running(); }));
  const auto rec = vhsdaq_test::read_connection(rx.record(0));
  // One block of 2016 bytes proves that the refused call put nothing on the wire.
  ASSERT_EQ(rec.blocks.size(), 1u);
  EXPECT_EQ(load_be32(rec.blocks[0].data() + 16), 2016u);
}

// A receiver that stops reading holds the sender until its stall limit;
// the connection then closes and the next block opens a new one.
TEST(TransferMulti, AReceiverThatStopsReadingEndsTheConnection) {
  const int port = 12340, conn = 5, block = 65536;
  Receiver rx(port, {"--stall-after", "2", "--quiet"});
  ASSERT_TRUE(rx.up());
  configure(conn, 3, block, port);
  ASSERT_EQ(transferMultiInit(conn, "127.0.0.1"), 0);
  Buffer b(block);
  testing::internal::CaptureStderr();
  int sent = 0;
  // Socket buffers keep taking blocks after the receiver stops reading, so it is not known which
  // call will stall. The loop runs until the status drops, and the limit of 5000 ends it if that
  // never happens.
  while (transferMultiStatus(conn) != 0 && sent < 5000) {
    transferMultiTxData(conn, b.data(), 1, block - 32);
    ++sent;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(transferMultiStatus(conn), 0) << sent;
  // Error 11 is EAGAIN on Linux, which a blocking send with a time limit gives when the limit runs
  // out.
  EXPECT_NE(err.find("5: Transfer Error 11 - Resource temporarily unavailable\n5: send() failed: \n"), std::string::npos)
      << err;
  EXPECT_EQ(transferMultiTxData(conn, b.data(), 1, 100), 0);
  EXPECT_NE(transferMultiStatus(conn), 0);
  transferMultiClose(conn);
  ASSERT_TRUE(eventually([&] { return vhsdaq_test::read_connection(rx.record(1)).blocks.size() == 1; }));
  const auto second = vhsdaq_test::read_connection(rx.record(1));
  EXPECT_EQ(load_be32(second.blocks[0].data() + 8), 0u);
  EXPECT_EQ(load_be32(second.blocks[0].data() + 16), 100u);
}

// With overlap the call returns while the block is on the wire; the caller
// fills its other buffer meanwhile and waits before it hands that over.
TEST(TransferMulti, OverlappedBlocksArriveIntactAndInOrder) {
  const int port = 12350, conn = 8, block = 32768, blocks = 200;
  Receiver rx(port, {"--connections", "1", "--quiet"});
  ASSERT_TRUE(rx.up());
  configure(conn, 5, block, port, 1);
  // Verbose is on for the first block only: its trace lines are checked below, and the other 199
  // blocks would only repeat them.
  transferMultiSetVerbose(1);
  testing::internal::CaptureStdout();
  ASSERT_EQ(transferMultiInit(conn, "127.0.0.1"), 0);
  Buffer pair[2] = {Buffer(block), Buffer(block)};
  for (int k = 0; k < blocks; ++k) {
    Buffer& b = pair[k % 2];
    // Buffer k % 2 was last handed over as block k - 2. The wait must come before the fill, or the
    // new words could overwrite data still being sent; blocks 0 and 1 use fresh buffers.
    if (k >= 2) TransferTxWait(conn);  // the buffer's last block is gone
    // The offset i stays below 32736, so k * 100000 + i is different for every word of the run.
    for (int i = 0; i < block - 32; i += 4) plosk::store_le32(b.data() + i, static_cast<uint32_t>(k * 100000 + i));
    ASSERT_EQ(transferMultiTxData(conn, b.data(), 1, block - 32), 0);
    if (k == 0) {
      // Waiting before verbose goes off lets the sending thread print its lines for this block,
      // and produces the two TransferTxWait lines as well.
      TransferTxWait(conn);
      transferMultiSetVerbose(0);
    }
  }
  // The last block may still be on its way when the loop ends; without this wait the busy check
  // and the close would race with it.
  TransferTxWait(conn);
  EXPECT_EQ(transferMultiBusy(conn), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* line : {"TransferTxWait waiting\n", "TransferTxWait complete\n", "transferTxData sending\n",
                           "pthread 8 running\n", "Thread_Send running\n", "Sent 32768 bytes to server\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  transferMultiClose(conn);
  ASSERT_TRUE(eventually([&] { return !rx.bg().running(); }));
  const auto rec = vhsdaq_test::read_connection(rx.record(0));
  ASSERT_EQ(rec.blocks.size(), static_cast<size_t>(blocks));
  for (int k = 0; k < blocks; ++k) {
    const auto& blk = rec.blocks[k];
    ASSERT_EQ(load_be32(blk.data() + 8), static_cast<uint32_t>(k));
    // A buffer refilled too early would show here as words of block k + 2, which are 200000 higher
    // than expected.
    for (int i = 0; i < block - 32; i += 4)
      ASSERT_EQ(load_le32(blk.data() + 32 + i), static_cast<uint32_t>(k * 100000 + i)) << k << " " << i;
  }
}
