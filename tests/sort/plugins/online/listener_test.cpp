// The data-link listener and the port file: the Restart block and the data
// blocks of a sender written byte by byte here, the acknowledgements it
// gets back, takeover by a new sender, lengths the listener cannot take, a
// sender that stalls inside a block, and the peer check (hosts and local
// users).  Fixed ports:
// the test runs isolated.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "as_user.h"
#include "byteorder.h"
#include "data_link.h"
#include "glint_transport.h"
#include "testsupport.h"

namespace {

namespace dl = plosk::datalink;
using plosk::test::capture_stdout;

// Tcp_Port and the senders both take this number, and the expected messages spell 20305 out, so a
// change here must reach those strings too.
constexpr int kPort = 20305;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A sender's socket, connected to the listener.
class Sender {
 public:
  // The kernel completes the connection from the listener's queue, so connect returns before any
  // glintRead has accepted it. That is why a test can connect and send first and read afterwards,
  // all in one thread.
  Sender() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~Sender() {
    if (fd_ >= 0) close(fd_);
  }
  // Left at its default, n means everything from offset `from` on. MSG_NOSIGNAL turns a send to a
  // closed peer into a failed assertion instead of a SIGPIPE that would end the whole test
  // program. The assertion leaves only this helper; the calling test goes on.
  void send_bytes(const std::vector<unsigned char>& b, size_t from = 0, size_t n = std::string::npos) {
    if (n == std::string::npos) n = b.size() - from;
    ASSERT_EQ(send(fd_, b.data() + from, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
  }
  // What has come back so far, without waiting.
  std::vector<unsigned char> replies() {
    std::vector<unsigned char> got;
    unsigned char b[256];
    // Nothing waiting, end of stream and an error all end the loop alike, so an empty result does
    // not tell whether the connection still stands.
    for (ssize_t r; (r = recv(fd_, b, sizeof b, MSG_DONTWAIT)) > 0;) got.insert(got.end(), b, b + r);
    return got;
  }
  // Polls for about a second (100 times 10 ms) and throws away replies that are still waiting. End
  // of stream counts as closed, and so does any error but EAGAIN, since a peer that closes with
  // unread input sends a reset.
  bool closed_by_peer() {
    unsigned char b[256];
    for (int k = 0; k < 100; ++k) {
      const ssize_t r = recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (r == 0) return true;
      if (r < 0 && errno != EAGAIN) return true;
      usleep(10000);
    }
    return false;
  }
  // Public because the local-user test polls the socket itself.
  int fd_ = -1;
};

std::vector<unsigned char> restart(uint32_t blocklength, uint16_t flags = 0, uint16_t endian = 1) {
  std::vector<unsigned char> b(dl::kRestartSize);
  dl::encode_restart(b.data(), flags, 0, blocklength, false);
  // Must follow encode_restart, which fills the same buffer. The value 1 is stored as bytes 01 00,
  // and 0x0100 as 00 01, the mark of a sender of the other byte order.
  plosk::store_le16(b.data() + 4, endian);
  return b;
}

// A block of `blocklength` bytes whose data are bytes (seed + i).
std::vector<unsigned char> block(uint32_t blocklength, uint32_t datalength, uint16_t flags = 0, uint8_t seed = 0,
                                 uint32_t sequence = 1) {
  // The declared data length is not checked against the block's size, so a test can send a length
  // that lies. A correct one counts the data plus 4: 8004 stands for 8000 data bytes, and the
  // listener then returns 8032, the 32 header bytes included.
  std::vector<unsigned char> b(blocklength);
  dl::transfer_block_header h{};
  h.hdr_flags = flags;
  h.hdr_stream = 1;
  h.hdr_endian = 1;
  h.hdr_sequence = sequence;
  h.hdr_blocklength = blocklength;
  h.hdr_datalength = datalength;
  h.hdr_id1 = dl::kId1;
  h.hdr_id2 = dl::kId2;
  dl::encode(h, b.data());
  // The index counts from the start of the block, not of the data: with seed 9 the first data
  // byte, at offset 32, is 9 + 32 = 41. Different seeds let a test tell which block it was given.
  for (size_t i = dl::kHeaderSize; i < b.size(); ++i) b[i] = static_cast<unsigned char>(seed + i);
  return b;
}

// Each test gets a listener opened in SetUp and closed in TearDown. Accepting a sender, taking its
// Restart, acknowledging and returning blocks all happen inside glintRead, so nothing moves until
// a test calls read or read_some.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before glintOpen, which takes its port from here.
    Tcp_Port = kPort;
    std::string out = capture_stdout([&] { ASSERT_EQ(glintOpen(1), 0); });
    EXPECT_TRUE(contains(out, "Starting the network interface\n"));
    EXPECT_TRUE(contains(out, "ZQsort remoteTS Data Link now listening on TCP port 20305\n")) << out;
  }
  void TearDown() override { EXPECT_EQ(glintClose(1), 0); }
  // One read, its output in *out.
  int read(std::vector<unsigned char>& buf, std::string* out = nullptr, int maxsize = 65536) {
    // Zeroed before each call, so bytes of an earlier block cannot satisfy a comparison.
    buf.assign(static_cast<size_t>(maxsize), 0);
    int r = 0;
    const std::string o = capture_stdout([&] { r = glintRead(1, buf.data(), maxsize); });
    // Appended, not replaced: messages of several calls can be checked in one string.
    if (out != nullptr) *out += o;
    return r;
  }
  // Reads until a call gives something other than 0 (at most ~10 s).
  int read_some(std::vector<unsigned char>& buf, std::string* out = nullptr, int maxsize = 65536) {
    int r = 0;
    // A result of -1 ends the loop as well as a block does; 0 comes back only when all 20 calls
    // gave nothing.
    for (int k = 0; k < 20 && r == 0; ++k) r = read(buf, out, maxsize);
    return r;
  }
};

TEST(PortFile, FirstNumberOfTheFirstLineOrTheDefault) {
  plosk::test::TempDir dir;
  // Blanks before the number are skipped, but not a line end: "\n20305\n" has an empty first line
  // and gives the default. 0 and -5 come back as they stand, because port_file_read checks no
  // range; glintOpen replaces a port of 0 later.
  const std::vector<std::pair<std::string, int>> table = {
      {"  20305\nsecond line 7\n", 20305}, {"", 10305},  {"port 20305\n", 10305}, {"\t12345 and more", 12345},
      {"0\n", 0},                          {"-5\n", -5}, {"\n20305\n", 10305},
  };
  for (const auto& [text, port] : table) {
    plosk::test::write_file(dir.file(".port.cf"), text);
    EXPECT_EQ(port_file_read(dir.file(".port.cf").c_str()), port) << "<" << text << ">";
  }
  EXPECT_EQ(port_file_read(dir.file("missing").c_str()), 10305);
  EXPECT_EQ(port_file_read(""), 10305);
  EXPECT_EQ(port_file_read(nullptr), 10305);
}

TEST_F(Listener, RestartThenABlockWithTheirAcknowledgements) {
  Sender s;
  s.send_bytes(restart(16384));
  const auto b = block(16384, 8004, 0, 3);
  s.send_bytes(b);
  std::vector<unsigned char> buf;
  std::string out;
  // 8004 declared bytes less the 4 extra, plus the 32 header bytes, make 8032; the rest of the
  // 16384-byte block is not returned.
  ASSERT_EQ(read_some(buf, &out), 8032);
  EXPECT_TRUE(contains(out, "accepted connection from 127.0.0.1, port ")) << out;
  EXPECT_TRUE(contains(out, "Input data length set to 16384 ...\n")) << out;
  EXPECT_EQ(std::memcmp(buf.data(), b.data(), 8032), 0) << "the header and the data as sent";
  std::vector<unsigned char> acks;
  // The replies may arrive in pieces, so they are gathered until two acknowledgements of 32 bytes
  // are there. The exact comparison that follows catches one too many.
  ASSERT_TRUE(plosk::test::eventually([&] {
    auto r = s.replies();
    acks.insert(acks.end(), r.begin(), r.end());
    return acks.size() >= 64;
  }));
  ASSERT_EQ(acks.size(), 64u) << "one acknowledgement for the Restart, one for the block";
  for (int k = 0; k < 2; ++k) {
    const dl::ack a = dl::decode_ack(acks.data() + 32 * k);
    EXPECT_EQ(a.acq_flags, 1);
    EXPECT_EQ(a.acq_code, 0);
    // The raw bytes are checked beside the decoded fields, since a decoder with the same wrong
    // byte order as the encoder would hide the mistake.
    EXPECT_EQ(acks[32 * k], 0);
    EXPECT_EQ(acks[32 * k + 1], 1) << "acq_flags big-endian";
  }
}

TEST_F(Listener, NoAcknowledgementWhenTheFlagsSaySo) {
  Sender s;
  s.send_bytes(restart(4096, dl::kFlagNoAck));
  // All three blocks are sent before the first read, and their seeds 0, 1 and 2 show that each
  // read returns one block, in the order sent.
  for (int k = 0; k < 3; ++k) s.send_bytes(block(4096, 4000, dl::kFlagNoAck, static_cast<uint8_t>(k)));
  std::vector<unsigned char> buf;
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(read_some(buf), 4028);
    EXPECT_EQ(buf[32], static_cast<unsigned char>(k + 32));
  }
  EXPECT_TRUE(s.replies().empty());
}

TEST_F(Listener, ANewSenderTakesOverAndTheOldOneIsClosed) {
  Sender first;
  first.send_bytes(restart(2048));
  first.send_bytes(block(2048, 1004, 0, 1));
  std::vector<unsigned char> buf;
  ASSERT_EQ(read_some(buf), 1032);
  // The first sender is still connected here, so the next read has to choose between an old and a
  // new connection.
  Sender second;
  second.send_bytes(restart(8192));
  second.send_bytes(block(8192, 8000, 0, 9));
  std::string out;
  ASSERT_EQ(read_some(buf, &out), 8028);
  EXPECT_EQ(buf[32], static_cast<unsigned char>(9 + 32));
  EXPECT_TRUE(contains(out, "closed existing connection\n")) << out;
  EXPECT_TRUE(contains(out, "Input data length set to 8192 ...\n")) << out;
  EXPECT_TRUE(first.closed_by_peer());
}

TEST_F(Listener, BlocksLongerThanTheCallerTakesAreRefusedUntilTheSenderReconnects) {
  {
    Sender s;
    // 131072 is more than the 65536 bytes read_some offers by default.
    s.send_bytes(restart(131072));
    std::vector<unsigned char> buf;
    std::string out;
    EXPECT_EQ(read_some(buf, &out), -1);
    EXPECT_TRUE(contains(out, "Input data length required too long ...\n")) << out;
    s.send_bytes(block(131072, 1000));
    // The refusal lasts: a block that follows the refused Restart also gives -1, on this call and
    // the next.
    EXPECT_EQ(read_some(buf), -1);
    EXPECT_EQ(read_some(buf), -1);
  }
  // A Restart naming no data at all is refused the same way.
  {
    Sender s;
    // 32 bytes hold just the header, which leaves no room for data.
    s.send_bytes(restart(32));
    std::vector<unsigned char> buf;
    std::string out;
    EXPECT_EQ(read_some(buf, &out), -1);
    EXPECT_TRUE(contains(out, "Input data length 32 too short ...\n")) << out;
  }
  // A new connection with a fitting length clears the refusal: 104 declared bytes return 104 + 28
  // = 132.
  Sender s;
  s.send_bytes(restart(16384));
  s.send_bytes(block(16384, 104));
  std::vector<unsigned char> buf;
  std::string out;
  EXPECT_EQ(read_some(buf, &out), 132);
}

TEST_F(Listener, DeclaredLengthsOutsideTheBlockDropOnlyThatBlock) {
  Sender s;
  s.send_bytes(restart(1024 + 32));
  // A 1056-byte block has 1024 data bytes after its header, so the largest length it can declare
  // is 1028. 0 and 3 are below the 4 extra bytes, 1029 is one too many, and 0xFFFFFFFF would wrap
  // in careless 32-bit sums.
  for (uint32_t declared : {0u, 3u, 1024u + 32u - 28u + 1u, 0xFFFFFFFFu}) s.send_bytes(block(1056, declared));
  // The largest length allowed, 1028, returns the whole block: 1028 + 28 = 1056. It also shows
  // that the four drops left the listener at a block boundary.
  s.send_bytes(block(1056, 1024 + 4, 0, 5));
  std::vector<unsigned char> buf;
  std::string out;
  ASSERT_EQ(read_some(buf, &out), 1056);
  EXPECT_EQ(buf[32], static_cast<unsigned char>(5 + 32));
  size_t drops = 0;
  for (size_t at = 0; (at = out.find("Input data block dropped", at)) != std::string::npos; ++at) ++drops;
  EXPECT_EQ(drops, 4u) << out;
}

TEST_F(Listener, ASenderThatStallsInsideABlockHoldsNoCallAndLosesNothing) {
  Sender s;
  s.send_bytes(restart(16384));
  const auto b = block(16384, 16352 + 4, 0, 7);
  // 5000 of the 16384 bytes, so the listener holds the header and part of the data.
  s.send_bytes(b, 0, 5000);
  std::vector<unsigned char> buf;
  EXPECT_EQ(read(buf), 0);
  EXPECT_EQ(read(buf), 0);
  // The remaining 11384 bytes. The listener must join them to what it kept from the two reads that
  // returned 0; a lost or repeated byte would break the comparison below.
  s.send_bytes(b, 5000);
  ASSERT_EQ(read_some(buf), 16384);
  EXPECT_EQ(std::memcmp(buf.data(), b.data(), 16384), 0);
}

TEST_F(Listener, TheDataOfASenderOfTheOtherOrderAreLeftToTheHandler) {
  Sender s;
  s.send_bytes(restart(4096, 0, 0x0100));
  auto b = block(4096, 4064 + 4, 0, 1);
  // Written over the encoded header, so the block carries the same order mark as its Restart. The
  // comparison covers the header too: the listener passes mark and data on unswapped.
  plosk::store_le16(b.data() + 4, 0x0100);
  s.send_bytes(b);
  std::vector<unsigned char> buf;
  ASSERT_EQ(read_some(buf), 4096);
  EXPECT_EQ(std::memcmp(buf.data(), b.data(), 4096), 0);
}

TEST_F(Listener, ASenderThatClosesEndsTheConnectionAndNothingWaits) {
  std::vector<unsigned char> buf;
  EXPECT_EQ(read(buf), 0) << "no sender";
  std::string out;
  {
    // Accepted while it is connected (a sender gone before its connection
    // is accepted shows no owner, and is refused).
    Sender s;
    s.send_bytes(restart(2048));
    EXPECT_EQ(read(buf, &out), 0);
    // 1000 of 2048 bytes, so the sender closes in the middle of a block.
    s.send_bytes(block(2048, 100), 0, 1000);
    // Taking the reply also leaves nothing unread in the sender's socket; otherwise closing it
    // would reset the connection instead of ending it in order.
    EXPECT_EQ(s.replies().size(), 32u) << "the Restart's acknowledgement";
  }
  // Every call on the way to the message must give 0: the cut-off block is neither returned nor
  // reported as -1.
  for (int k = 0; k < 10 && !contains(out, "Client closed connection"); ++k) EXPECT_EQ(read(buf, &out), 0);
  EXPECT_TRUE(contains(out, "Client closed connection\n")) << out;
}

// A plain TEST without the fixture, because the allowed hosts must be set before glintOpen.
TEST(ListenerPeers, OnlyAllowedSendersAreAccepted) {
  setenv("ZQSORT_DATALINK_ALLOWED_HOSTS", "10.1.2.3", 1);
  Tcp_Port = kPort;
  std::string out = capture_stdout([&] { ASSERT_EQ(glintOpen(1), 0); });
  Sender s;
  s.send_bytes(restart(2048));
  std::vector<unsigned char> buf(65536);
  // The sender could connect and send because the kernel had already taken the connection; the
  // peer check comes only when glintRead accepts it. A refusal gives the caller 0, not an error.
  out += capture_stdout([&] { EXPECT_EQ(glintRead(1, buf.data(), 65536), 0); });
  EXPECT_TRUE(contains(out, "refused connection from 127.0.0.1, port")) << out;
  EXPECT_TRUE(s.closed_by_peer());
  glintClose(1);
  // A setting that cannot be read makes the open fail, rather than being passed over.
  setenv("ZQSORT_DATALINK_ALLOWED_HOSTS", "bad/word", 1);
  out = capture_stdout([&] { EXPECT_EQ(glintOpen(1), -1); });
  EXPECT_TRUE(contains(out, "ZQSORT_DATALINK_ALLOWED_HOSTS: cannot use bad/word")) << out;
  // The environment outlives the test, so the setting is removed before the next open.
  unsetenv("ZQSORT_DATALINK_ALLOWED_HOSTS");
  // A port the port file cannot mean falls back to the default.
  Tcp_Port = 0;
  out = capture_stdout([&] { EXPECT_EQ(glintOpen(1), 0); });
  EXPECT_TRUE(contains(out, "listening on TCP port 10305")) << out;
  glintClose(1);
}

// A sender of another local user: refused unless the setting names it.
TEST(ListenerPeers, OnlyAllowedLocalUsersAreAccepted) {
  auto sender = [] {
    return plosk::test::AsUser(plosk::test::kOtherUid, [] {
      Sender s;
      s.send_bytes(restart(2048));
      size_t got = 0;
      unsigned char b[64];
      // Waits up to about five seconds for 32 bytes, the length of one acknowledgement. The three
      // results keep a refusal apart from a sender that was simply not answered.
      for (int k = 0; k < 500 && got < 32; ++k) {
        const ssize_t r = recv(s.fd_, b, sizeof b, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN)) return std::string("closed");
        if (r > 0) got += static_cast<size_t>(r);
        usleep(10000);
      }
      return std::string(got >= 32 ? "acknowledged" : "no answer");
    });
  };
  std::vector<unsigned char> buf(65536);
  // An empty list refuses this sender; the second list names its user.
  for (const char* users : {"", "root,sasother"}) {
    setenv("ZQSORT_DATALINK_ALLOWED_USERS", users, 1);
    Tcp_Port = kPort;
    std::string out = capture_stdout([&] { ASSERT_EQ(glintOpen(1), 0); });
    // Started after glintOpen, so that there is a port to connect to. It runs alongside the reads
    // below, and its result is collected after them.
    auto other = sender();
    // Several calls, as the sender may not have connected by the first. Each gives 0 in both
    // cases, because only a Restart is sent and a Restart is not data.
    for (int k = 0; k < 4; ++k) out += capture_stdout([&] { EXPECT_EQ(glintRead(1, buf.data(), 65536), 0); });
    if (*users) {
      EXPECT_EQ(other.result(), "acknowledged");
      EXPECT_TRUE(contains(out, "accepted connection from 127.0.0.1")) << out;
    } else {
      EXPECT_EQ(other.result(), "closed");
      EXPECT_TRUE(contains(out, "refused connection from 127.0.0.1 port ")) << out;
      EXPECT_TRUE(contains(out, " (uid 2002, not an allowed user)\n")) << out;
    }
    glintClose(1);
  }
  unsetenv("ZQSORT_DATALINK_ALLOWED_USERS");
}

}  // namespace
