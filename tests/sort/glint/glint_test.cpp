// The Glint snooper.  Offline: frames written into pcap files here (UDP RPC
// block transfers and TCP data-link segments, well-formed and not) are fed
// through the snooper's filter to its handlers, and the stream files are
// read back.  Live: Glint itself on one end of a veth pair between this
// test's network namespace and one it makes, snooping the transfer
// library's probe sending to a data-link receiver, read back by the
// stream-file reader; its signals, a second Glint taking over, and files
// planted in /var/tmp.  The test runs isolated, with a private /var/tmp.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "byteorder.h"
#include "data_link.h"
#include "glint_snoop.h"
#include "glint_stream.h"
#include "glint_transport.h"
#include "testsupport.h"

namespace {

using plosk::store_be16;
using plosk::store_be32;
using plosk::test::Background;
using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::run;

// Sender of each offline frame and address of the peer's end of the veth pair. ip_frame spells the
// same address as the bytes 10, 77, 0, 2, so a change here must be made there too, or the filter
// built from kSource passes none of the frames.
const std::string kSource = "10.77.0.2";
// The stream number is appended with no separator, so stream 1 is /var/tmp/Glint-stream1. The live
// tests start Glint without naming a path and then open this one, so it has to match the name the
// program itself uses.
const std::string kPrefix = "/var/tmp/Glint-stream";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// An Ethernet II frame with an IPv4 header (20 bytes, or more with options)
// from kSource to 10.77.0.1, and `transport` after it.
std::vector<unsigned char> ip_frame(int protocol, const std::vector<unsigned char>& transport, int options = 0) {
  // `options` counts 32-bit words, not bytes: 2 gives a 28-byte header and a first byte of 0x47.
  // The length field has four bits, so 10 words is the most that fits.
  const int ihl = 20 + 4 * options;
  std::vector<unsigned char> f(14 + static_cast<size_t>(ihl));
  store_be16(f.data() + 12, 0x0800);
  unsigned char* ip = f.data() + 14;
  ip[0] = static_cast<unsigned char>(0x40 | (ihl / 4));
  // The total length covers header and transport. The addresses of the Ethernet header and the IP
  // checksum stay zero.
  store_be16(ip + 2, static_cast<uint16_t>(ihl + transport.size()));
  ip[8] = 64;
  ip[9] = static_cast<unsigned char>(protocol);
  const unsigned char src[4] = {10, 77, 0, 2}, dst[4] = {10, 77, 0, 1};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  for (int k = 20; k < ihl; ++k) ip[k] = 1;  // no-operation options
  f.insert(f.end(), transport.begin(), transport.end());
  return f;
}

// A UDP RPC call of program 28000205 procedure 31 carrying one fragment.
std::vector<unsigned char> udp_fragment(uint32_t stream, uint32_t options, uint32_t sequence, uint32_t offset,
                                        const std::vector<unsigned char>& data, uint32_t program = 28000205,
                                        int ip_options = 0, int32_t declared = -1) {
  // 8 bytes of UDP header, 40 of RPC call header and 28 of arguments. The vector starts zeroed,
  // which leaves the call's credentials and verifier as two empty null-authentication entries, 16
  // bytes after the six words set below.
  std::vector<unsigned char> u(8 + 40 + 28);
  store_be16(u.data() + 2, glint::kPort);
  // Counts the bytes really carried, whatever `declared` says, so a case with a false length is
  // false in the RPC argument alone.
  store_be16(u.data() + 4, static_cast<uint16_t>(u.size() + data.size()));
  unsigned char* rpc = u.data() + 8;
  store_be32(rpc + 0, 0x1234);        // xid
  store_be32(rpc + 4, 0);             // call
  store_be32(rpc + 8, 2);             // RPC version
  store_be32(rpc + 12, program);
  store_be32(rpc + 16, 1);            // version
  store_be32(rpc + 20, 31);           // procedure
  unsigned char* args = rpc + 40;
  store_be32(args + 0, stream);
  // The tests set 1 on the last fragment of a block and 0 on those before it.
  store_be32(args + 12, options);
  store_be32(args + 16, sequence);
  store_be32(args + 20, offset);
  // A negative `declared` stands for the real size, so that 0 can still be declared.
  store_be32(args + 24, declared >= 0 ? static_cast<uint32_t>(declared) : static_cast<uint32_t>(data.size()));
  u.insert(u.end(), data.begin(), data.end());
  return ip_frame(17, u, ip_options);
}

std::vector<unsigned char> tcp_segment(uint32_t sequence, const std::vector<unsigned char>& payload) {
  std::vector<unsigned char> t(20);
  store_be16(t.data() + 0, 40000);
  store_be16(t.data() + 2, glint::kPort);
  store_be32(t.data() + 4, sequence);
  // The upper four bits hold the header length in 32-bit words: 5 is the 20 bytes built here,
  // without options. The flags after it are PSH and ACK.
  t[12] = 5 << 4;
  t[13] = 0x18;
  t.insert(t.end(), payload.begin(), payload.end());
  return ip_frame(6, t);
}

// A data-link block of `length` bytes: header, then bytes (seed + i).
std::vector<unsigned char> link_block(uint32_t length, uint8_t seed, uint32_t declared_length = 0) {
  // `length` must be at least 32: the header fills that much, and the data length below would wrap
  // under 28.
  std::vector<unsigned char> b(length);
  plosk::datalink::transfer_block_header h{};
  h.hdr_stream = 1;
  h.hdr_endian = 1;
  // A `declared_length` of 0 means the true length, so a header declaring 0 cannot be made with
  // this function. The buffer keeps its real size either way.
  h.hdr_blocklength = declared_length != 0 ? declared_length : length;
  // Four more than the data that follows the 32-byte header: a block of 16384 says 16356 and
  // carries 16352.
  h.hdr_datalength = length - 28;
  h.hdr_id1 = plosk::datalink::kId1;
  h.hdr_id2 = plosk::datalink::kId2;
  plosk::datalink::encode(h, b.data());
  for (size_t i = 32; i < b.size(); ++i) b[i] = static_cast<unsigned char>(seed + i);
  return b;
}

// The step of 7 makes neighbouring bytes differ and the seed shifts the whole pattern, so swapped
// or misplaced fragments show up in a comparison. bytes(10, 9) begins 9, 16, 23.
std::vector<unsigned char> bytes(size_t n, uint8_t seed) {
  std::vector<unsigned char> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
  return b;
}

// A frame given without a second value is captured whole. With one, the pcap record keeps the full
// length but holds only the first `caplen` bytes, which must not exceed the size of `bytes`.
struct Frame {
  std::vector<unsigned char> bytes;
  uint32_t caplen = 0;  // 0: all of it
};

// Writes the frames into a pcap file.
void write_pcap(const std::string& path, const std::vector<Frame>& frames) {
  // A handle with no device behind it; it only supplies the link type and snapshot length for the
  // file's header.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(d, nullptr);
  for (const Frame& f : frames) {
    pcap_pkthdr h{};
    h.len = static_cast<bpf_u_int32>(f.bytes.size());
    h.caplen = f.caplen != 0 ? f.caplen : h.len;
    pcap_dump(reinterpret_cast<u_char*>(d), &h, f.bytes.data());
  }
  // Flushes the buffered records, so it has to come before feed() reads the file back.
  pcap_dump_close(d);
  pcap_close(dead);
}

// One stream file, mapped to look at.
class View {
 public:
  // Opened for writing as well, because tests play the reader or an earlier writer by changing the
  // header through h(). The mapping is shared, so a View made before a transfer shows the writer's
  // progress. A constructor cannot use ASSERT, hence the EXPECT.
  explicit View(int stream) {
    const int fd = open((kPrefix + std::to_string(stream)).c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    map_ = static_cast<unsigned char*>(
        mmap(nullptr, GLINT_FILE_BYTES(GLINT_SLOT_BYTES), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // The mapping stays valid after the descriptor is closed.
    close(fd);
  }
  ~View() { munmap(map_, GLINT_FILE_BYTES(GLINT_SLOT_BYTES)); }
  glint_stream_header* h() { return reinterpret_cast<glint_stream_header*>(map_); }
  // Returns a copy cut to the length published in the header, so it can be kept after the View is
  // gone or the slot is written again.
  std::vector<unsigned char> slot(int i) {
    const unsigned char* s = map_ + GLINT_SLOT_OFFSET(GLINT_SLOT_BYTES, i);
    return std::vector<unsigned char>(s, s + h()->length[i]);
  }

 private:
  unsigned char* map_ = nullptr;
};

// Fixture for the offline tests. The snooper's handlers run inside the test process, so their
// counters, trace level and half-built blocks are globals that would carry over from one test to
// the next unless SetUp put them back.
class Glint : public ::testing::Test {
 protected:
  // Keeps the suite from creating and removing stream files in the machine's own /var/tmp when it
  // is not run isolated.
  static void SetUpTestSuite() {
    ASSERT_TRUE(plosk::test::on_tmpfs("/var/tmp")) << "run isolated (a private /var/tmp)";
  }
  static void TearDownTestSuite() {
    // Covers more streams than the fixture opens; unlinking a name that does not exist does no
    // harm.
    for (int s = 1; s <= 4; ++s) unlink((kPrefix + std::to_string(s)).c_str());
  }
  void SetUp() override {
    glint::accepts = glint::rejects = 0;
    glint::debug = 2;
    ASSERT_EQ(glint::fileInit(kPrefix, 2, 0600), 0);
    glint::reset_state();
  }
  void TearDown() override { glint::fileClose(); }
  // Feeds frames through the filter and handler of `protocol`; the output.
  std::string feed(const std::vector<Frame>& frames, glint::Protocol protocol) {
    // Each call overwrites the same capture file, but the handlers' state and the ring stay as
    // they were. Two calls in one test therefore act as one continuing capture, which the
    // full-ring test relies on.
    const std::string path = dir_.file("frames.pcap");
    write_pcap(path, frames);
    std::string error, out;
    out = plosk::test::capture_stdout([&] { EXPECT_GE(glint::feed_savefile(path, kSource, protocol, &error), 0) << error; });
    return out;
  }
  std::string udp(const std::vector<Frame>& frames) { return feed(frames, glint::Protocol::kUdp); }
  std::string tcp(const std::vector<Frame>& frames) { return feed(frames, glint::Protocol::kTcp); }
  plosk::test::TempDir dir_;
};

TEST_F(Glint, UdpFragmentsMakeOneBlock) {
  // Three fragments of 4000 bytes with different seeds make one block of 12000. The sequence
  // numbers run on without a gap but need not start at 0 or 1, and the options word of 1 on the
  // third completes the block.
  const auto a = bytes(4000, 1), b = bytes(4000, 2), c = bytes(4000, 3);
  udp({{udp_fragment(1, 0, 7, 0, a)}, {udp_fragment(1, 0, 8, 4000, b)}, {udp_fragment(1, 1, 9, 8000, c)}});
  View v(1);
  EXPECT_EQ(v.h()->write_index, 1);
  std::vector<unsigned char> whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  whole.insert(whole.end(), c.begin(), c.end());
  EXPECT_EQ(v.slot(0), whole);
  EXPECT_EQ(glint::rejects, 0);
  EXPECT_EQ(glint::accepts, 0) << "counted in TCP mode only";
}

TEST_F(Glint, UdpBlocksThatCannotBePlaced) {
  // `published` is the write index expected after the case and `rejects` the counter. An empty
  // `line` means that the output is not looked at.
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    int published;
    int rejects;
    const char* line;
  };
  const auto k = bytes(4000, 5);
  // Two kinds of failure are told apart. A break in the sequence or a short capture drops the
  // block without counting it; a bad offset or size counts one reject. Eight fragments of 4000
  // make 32000, so a last one of 767 gives the longest block accepted, 32767, and 768 is one byte
  // too many. In the gap case the sequence is right and only the offset, 4100 for 4000, is wrong.
  // A whole frame here is 4110 bytes, of which the truncated one keeps 2000.
  const std::vector<Case> table = {
      {"a later fragment while idle", {{udp_fragment(1, 1, 8, 4000, k)}}, 0, 0, ""},
      {"a lost fragment", {{udp_fragment(1, 0, 7, 0, k)}, {udp_fragment(1, 1, 9, 8000, k)}}, 0, 0,
       "*****missing fragments ***** (9 instead of 8)"},
      {"32768 bytes", {{udp_fragment(1, 0, 1, 0, bytes(4000, 1))}, {udp_fragment(1, 0, 2, 4000, bytes(4000, 1))},
                       {udp_fragment(1, 0, 3, 8000, bytes(4000, 1))}, {udp_fragment(1, 0, 4, 12000, bytes(4000, 1))},
                       {udp_fragment(1, 0, 5, 16000, bytes(4000, 1))}, {udp_fragment(1, 0, 6, 20000, bytes(4000, 1))},
                       {udp_fragment(1, 0, 7, 24000, bytes(4000, 1))}, {udp_fragment(1, 0, 8, 28000, bytes(4000, 1))},
                       {udp_fragment(1, 1, 9, 32000, bytes(768, 1))}},
       0, 1, "rebuild: data overflow"},
      {"32767 bytes", {{udp_fragment(1, 0, 1, 0, bytes(4000, 1))}, {udp_fragment(1, 0, 2, 4000, bytes(4000, 1))},
                       {udp_fragment(1, 0, 3, 8000, bytes(4000, 1))}, {udp_fragment(1, 0, 4, 12000, bytes(4000, 1))},
                       {udp_fragment(1, 0, 5, 16000, bytes(4000, 1))}, {udp_fragment(1, 0, 6, 20000, bytes(4000, 1))},
                       {udp_fragment(1, 0, 7, 24000, bytes(4000, 1))}, {udp_fragment(1, 0, 8, 28000, bytes(4000, 1))},
                       {udp_fragment(1, 1, 9, 32000, bytes(767, 1))}},
       1, 0, ""},
      {"a gap between fragments", {{udp_fragment(1, 0, 1, 0, k)}, {udp_fragment(1, 1, 2, 4100, k)}}, 0, 1,
       "data alignment"},
      {"a length beyond the capture", {{udp_fragment(1, 1, 1, 0, k, 28000205, 0, 60000)}}, 0, 0, "missing fragments"},
      {"a truncated capture", {{udp_fragment(1, 1, 1, 0, k), 2000}}, 0, 0, "missing fragments"},
      {"a stream this snooper does not write", {{udp_fragment(9, 1, 1, 0, k)}}, 0, 0, ""},
      {"another program", {{udp_fragment(1, 1, 1, 0, k, 28000206)}}, 0, 0, ""},
      {"IP options", {{udp_fragment(1, 1, 1, 0, k, 28000205, 2)}}, 1, 0, ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    // Every case needs a new ring and idle handlers: the 32767-byte case leaves the write index at
    // 1, and the next one expects 0. The reject counter is cleared separately.
    glint::fileClose();
    ASSERT_EQ(glint::fileInit(kPrefix, 2, 0600), 0);
    glint::reset_state();
    glint::rejects = 0;
    const std::string out = udp(c.frames);
    View v(1);
    EXPECT_EQ(v.h()->write_index, c.published);
    EXPECT_EQ(glint::rejects, c.rejects);
    if (*c.line) {
      EXPECT_TRUE(contains(out, c.line)) << out;
    }
  }
}

TEST_F(Glint, AFullRingRejectsTheNextBlockAndKeepsItsOwn) {
  std::vector<Frame> frames;
  // Each frame is a complete block: offset 0 and the options word of 1. The seed is the block's
  // number, so a slot's contents tell which block it holds.
  for (uint32_t k = 0; k < 64; ++k) frames.push_back({udp_fragment(2, 1, k, 0, bytes(100, static_cast<uint8_t>(k)))});
  const std::string out = udp(frames);
  View v(2);
  // 64 slots hold 63 blocks. Storing the 64th would move the write index round to 0, equal to the
  // read index, and a full ring would look empty.
  EXPECT_EQ(v.h()->write_index, 63);
  EXPECT_EQ(glint::rejects, 1);
  EXPECT_TRUE(contains(out, "rebuild: queue full")) << out;
  EXPECT_EQ(v.slot(62), bytes(100, 62));
  // The reader takes one: room for one more.
  v.h()->read_index = 1;
  // With slot 0 given up, the new block goes into slot 63 and the write index wraps from 63 to 0,
  // still one behind the read index of 1.
  udp({{udp_fragment(2, 1, 70, 0, bytes(10, 9))}});
  EXPECT_EQ(v.h()->write_index, 0);
  EXPECT_EQ(v.slot(63), bytes(10, 9));
}

TEST_F(Glint, TcpSegmentsMakeTheBlocksDataAfterItsHeader) {
  std::vector<Frame> frames;
  uint32_t seq = 1000;
  for (uint8_t n = 0; n < 3; ++n) {
    const auto block = link_block(16384, n);
    // A block of 16384 bytes makes eleven segments of 1448 and one of 456. The sequence number
    // runs on across blocks, so the second starts at 17384, and each block begins at the start of
    // a segment.
    for (size_t at = 0; at < block.size(); at += 1448) {
      const size_t len = std::min<size_t>(1448, block.size() - at);
      frames.push_back({tcp_segment(seq, std::vector<unsigned char>(block.begin() + at, block.begin() + at + len))});
      seq += static_cast<uint32_t>(len);
    }
  }
  // A segment without the id words while idle is passed over.
  frames.insert(frames.begin(), {tcp_segment(1, bytes(500, 0))});
  tcp(frames);
  View v(1);
  EXPECT_EQ(v.h()->write_index, 3);
  EXPECT_EQ(glint::accepts, 3);
  EXPECT_EQ(glint::rejects, 0);
  for (uint8_t n = 0; n < 3; ++n) {
    const auto block = link_block(16384, n);
    // The 32 header bytes are not published, so a slot holds 16352 bytes of each 16384-byte block.
    EXPECT_EQ(v.slot(n), std::vector<unsigned char>(block.begin() + 32, block.end())) << int(n);
  }
}

TEST_F(Glint, TcpBlocksThatCannotBePlaced) {
  const auto block = link_block(4096, 1);
  // Cuts payloads from the 4096-byte block; at + n must stay within it. 1448, 1448 and 1200 bytes
  // make the whole.
  auto part = [&](size_t at, size_t n) { return std::vector<unsigned char>(block.begin() + at, block.begin() + at + n); };
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    int rejects;
  };
  // The first three cases lose the block without counting a reject: the sequence jumps or repeats,
  // or the capture is short. The other three count one, as the sizes cannot be right: a declared
  // length far beyond a slot, one of 20 that is less than the header, and 1448 + 4000 bytes for a
  // block of 4096.
  const std::vector<Case> table = {
      {"a missing segment", {{tcp_segment(100, part(0, 1448))}, {tcp_segment(100 + 2896, part(2896, 1200))}}, 0},
      {"a retransmission", {{tcp_segment(100, part(0, 1448))}, {tcp_segment(100, part(0, 1448))}}, 0},
      {"a truncated capture", {{tcp_segment(100, part(0, 1448)), 400}}, 0},
      {"a block longer than a slot", {{tcp_segment(100, link_block(1448, 0, 0x7FFFFFFF))}}, 1},
      {"a header that names no data", {{tcp_segment(100, link_block(1448, 0, 20))}}, 1},
      {"a segment over the block's end", {{tcp_segment(100, part(0, 1448))}, {tcp_segment(1548, bytes(4000, 0))}}, 1},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    glint::fileClose();
    ASSERT_EQ(glint::fileInit(kPrefix, 1, 0600), 0);
    glint::reset_state();
    glint::rejects = 0;
    std::vector<Frame> frames = c.frames;
    // Then a good block, which must come through.
    frames.push_back({tcp_segment(90000, part(0, 1448))});
    frames.push_back({tcp_segment(90000 + 1448, part(1448, 1448))});
    frames.push_back({tcp_segment(90000 + 2896, part(2896, 1200))});
    tcp(frames);
    View v(1);
    // Exactly 1, and the good data in slot 0: nothing of the failed block was published.
    EXPECT_EQ(v.h()->write_index, 1);
    EXPECT_EQ(glint::rejects, c.rejects);
    EXPECT_EQ(v.slot(0), std::vector<unsigned char>(block.begin() + 32, block.end()));
  }
}

// ---- Glint as a program, on a veth pair -------------------------------------------

class Live : public Glint {
 protected:
  void SetUp() override {
    Glint::SetUp();
    // The base class has just created the stream files. This process lets go of them so that the
    // Glint program under test is their only writer, and TearDown below therefore does not call
    // the base class's.
    glint::fileClose();
    // The peer namespace: a process that waits, and the veth end moved into it.
    peer_ = std::make_unique<Background>(std::vector<std::string>{"/usr/bin/unshare", "--net", "sleep", "600"});
    // Until unshare has made its namespace the process is still in the test's own, and moving gl1
    // to it would leave both ends here.
    ASSERT_TRUE(eventually([&] { return net_ns_of(peer_->pid()) != net_ns_of(getpid()); }));
    const std::string pid = std::to_string(peer_->pid());
    // The order matters: gl1 is given its address after the move, since an interface loses its
    // addresses when it changes namespace. The 1500-byte limit keeps the peer from passing large
    // unsegmented TCP frames over the pair.
    for (const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
             {"/usr/sbin/ip", "link", "add", "gl0", "type", "veth", "peer", "name", "gl1"},
             {"/usr/sbin/ip", "link", "set", "gl1", "netns", pid},
             {"/usr/sbin/ip", "addr", "add", "10.77.0.1/24", "dev", "gl0"},
             {"/usr/sbin/ip", "link", "set", "gl0", "up"},
             {"/usr/bin/nsenter", "-t", pid, "-n", "ip", "addr", "add", kSource + "/24", "dev", "gl1"},
             {"/usr/bin/nsenter", "-t", pid, "-n", "ip", "link", "set", "gl1", "gso_max_size", "1500", "up"},
             {"/usr/bin/nsenter", "-t", pid, "-n", "ip", "link", "set", "lo", "up"}}) {
      const auto r = run(c);
      ASSERT_EQ(r.status, 0) << c[2] << " " << c[3] << ": " << r.err;
    }
    receiver_ = std::make_unique<Background>(
        std::vector<std::string>{bin_path("dlreceiver"), "--port", "10305", "--bind", "0.0.0.0"}, dir_.path());
    ASSERT_TRUE(plosk::test::wait_tcp_listening(10305));
  }
  void TearDown() override {
    receiver_.reset();
    peer_.reset();
    // Removing one end of a veth pair removes the other. The result is not checked, as the pair
    // may already have gone with the peer's namespace.
    run({"/usr/sbin/ip", "link", "del", "gl0"});
  }
  static std::string net_ns_of(pid_t pid) {
    char target[256] = "";
    // readlink adds no terminating zero, so the string is built from the returned count. A link
    // that cannot be read gives an empty string.
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
  }
  std::unique_ptr<Background> start_glint(const std::string& streams = "1") {
    auto g = std::make_unique<Background>(std::vector<std::string>{bin_path("Glint"), "gl0", kSource, "tcp", streams, "2"},
                                          dir_.path());
    const pid_t pid = g->pid();
    // The file's existence proves nothing, since the fixture or an earlier snooper may have left
    // it. Glint counts as started once the header names its own pid as writer; a short read means
    // not yet.
    EXPECT_TRUE(eventually([&] {
      const int fd = open((kPrefix + "1").c_str(), O_RDONLY);
      if (fd < 0) return false;
      glint_stream_header h{};
      const bool mine = pread(fd, &h, sizeof h, 0) == sizeof h && h.writer_pid == pid;
      close(fd);
      return mine;
    })) << g->out() << g->err();
    return g;
  }
  plosk::test::RunResult send(int count) {
    // Runs inside the peer's namespace, so the blocks really cross the pair, and returns when the
    // probe has ended.
    return run({"/usr/bin/nsenter", "-t", std::to_string(peer_->pid()), "-n", bin_path("dlprobe"), "--host", "10.77.0.1",
                "--count", std::to_string(count), "--block-size", "16384"});
  }
  std::unique_ptr<Background> peer_, receiver_;
};

TEST_F(Live, SnoopsTheDataLinkIntoTheStreamFile) {
  auto g = start_glint();
  struct stat st {};
  ASSERT_EQ(stat((kPrefix + "1").c_str(), &st), 0);
  // 64 slots of 32768 bytes make 2097152; the other 272 come before or between them as the layout
  // of the file sets.
  EXPECT_EQ(st.st_size, 2097424);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto r = send(10);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  View v(1);
  // Capture lags behind the sender, so the probe's end does not mean that all blocks are stored.
  // Ten are fewer than the 63 the ring holds, so the index cannot have wrapped.
  ASSERT_TRUE(eventually([&] { return v.h()->write_index == 10; })) << v.h()->write_index << g->out();
  for (int k = 0; k < 10; ++k) {
    const auto s = v.slot(k);
    ASSERT_EQ(s.size(), 16352u) << k;
    // dlprobe's data: byte i of block k is (k + i) & 0xFF.
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i) same = s[i] == static_cast<unsigned char>(k + i);
    EXPECT_TRUE(same) << "block " << k;
  }
  // An on-line plug-in's reader takes them in order.
  ASSERT_EQ(glintOpen(1), 0);
  std::vector<unsigned char> buf(65536);
  for (int k = 0; k < 10; ++k) {
    ASSERT_EQ(glintRead(1, buf.data(), 65536), 16352) << k;
    // Compared after the read: taking a block moves the read index but leaves the slot's bytes in
    // place.
    EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + 16352), v.slot(k)) << k;
  }
  // With nothing left the reader returns 0 at once instead of waiting for a block.
  EXPECT_EQ(glintRead(1, buf.data(), 65536), 0);
  EXPECT_EQ(glintClose(1), 0);
  kill(g->pid(), SIGUSR1);
  ASSERT_TRUE(eventually([&] { return contains(g->out(), "Glint statistics: accepts 10 rejects 0"); })) << g->out();
  kill(g->pid(), SIGUSR1);
  ASSERT_TRUE(eventually([&] {
    const std::string o = g->out();
    // First and last match differ only if the line was printed twice, which shows that the snooper
    // goes on after the signal and answers the next one.
    return o.find("Glint statistics") != o.rfind("Glint statistics");
  }));
  const pid_t pid = g->pid();
  EXPECT_EQ(g->stop(SIGTERM), 0);
  EXPECT_TRUE(contains(g->out(), "Glint: Terminated"));
  EXPECT_EQ(v.h()->writer_pid, pid) << "the files outlive the snooper";
}

TEST_F(Live, ASecondSnooperEndsTheFirstAndPlantedFilesAreNotFollowed) {
  auto first = start_glint();
  // Both use stream 1. The new snooper finds the first one's pid in the file header and ends it
  // before taking over.
  auto second = start_glint();
  EXPECT_TRUE(eventually([&] { return !first->running(); }));
  EXPECT_TRUE(second->running());
  EXPECT_EQ(second->stop(SIGTERM), 0);

  // A writer_pid that names another program is not signalled.
  {
    View v(1);
    // The peer is a live process that is not Glint, standing in for a pid that was used again
    // after an old snooper ended.
    v.h()->writer_pid = peer_->pid();
  }
  auto third = start_glint();
  EXPECT_TRUE(peer_->running());
  EXPECT_EQ(third->stop(SIGTERM), 0);

  // A link planted where a stream file goes is refused, not followed.
  const std::string target = dir_.file("victim");
  plosk::test::write_file(target, "keep me");
  // The fixture's set-up has already created stream 2's file, and symlink fails on a name that
  // exists.
  unlink((kPrefix + "2").c_str());
  ASSERT_EQ(symlink(target.c_str(), (kPrefix + "2").c_str()), 0);
  Background g({bin_path("Glint"), "gl0", kSource, "tcp", "2"}, dir_.path());
  ASSERT_TRUE(eventually([&] { return !g.running(); }));
  EXPECT_NE(g.stop(), 0);
  EXPECT_TRUE(contains(g.err(), "Glint - failed to open shared file")) << g.err();
  // The contents show that the refusal came before anything was truncated or written through the
  // link.
  EXPECT_EQ(plosk::test::read_file(target), "keep me");
  // Start-up failures end it with a status that is not 0.
  const auto bad = run({bin_path("Glint"), "nosuchif0", kSource, "tcp", "1"});
  EXPECT_NE(bad.status, 0);
  // Names under .invalid are reserved never to resolve, so the lookup fails on any network.
  const auto host = run({bin_path("Glint"), "gl0", "no.such.host.invalid", "tcp", "1"});
  EXPECT_NE(host.status, 0);
  EXPECT_TRUE(contains(host.err, "glintInit - Couldn't find host entry")) << host.err;
}

}  // namespace
