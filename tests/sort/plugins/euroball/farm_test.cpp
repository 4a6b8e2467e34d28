// The Euroball farm client against stand-in farm hosts on loopback
// addresses, and ZQsortInputEuroballOnline over it as the input host loads
// it.  Fixed farm ports: the test runs isolated.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "euroball/euroball_gen.h"
#include "farm_client.h"
#include "farm_standin.h"
#include "input_host.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"

namespace {

using farmtest::Bytes;
using farmtest::FarmHost;
using plosk::test::capture_stdout;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The size must be at least 1, because the tag is written to the first byte; the rest stay zero.
// Tests tell datagrams apart by reading that byte back.
Bytes tagged(std::size_t size, uint8_t tag) {
  Bytes b(size, 0);
  b[0] = tag;
  return b;
}

// The client keeps its state in globals, so the fixture gives each test a zeroed control block and
// a running state, and closes stream 1 afterwards.
class Farm : public ::testing::Test {
 protected:
  void SetUp() override {
    cntl_ = std::make_unique<sort_cntl_struct>();
    std::memset(cntl_.get(), 0, sizeof *cntl_);
    sort_cntl = cntl_.get();
    // Set again for each test, because the plug-in test leaves the state at HS_STOPPED for a while
    // and a read gives up once the run has stopped.
    input_run_state = HS_GOING;
  }
  void TearDown() override {
    // This also runs after a failed ASSERT, so the fixed ports are released for the next test. The
    // global pointer is cleared before the fixture frees the block it points to.
    glintClose(1);
    sort_cntl = nullptr;
  }
  // Reads until a block comes (a few tries of a second at most).
  static int read_one(std::vector<uint8_t>& buf, int max = 65536) {
    // A negative result ends the loop too, so the caller sees an error at once; 0 comes back only
    // after five empty reads. Only the pointer is passed on, so buf must hold at least max bytes.
    for (int k = 0; k < 5; ++k) {
      const int r = glintRead(1, buf.data(), max);
      if (r != 0) return r;
    }
    return 0;
  }
  std::unique_ptr<sort_cntl_struct> cntl_;
};

TEST_F(Farm, TwoHostsFourSocketsEachAnsweredAndAskedAgain) {
  // The hosts are bound before the open, since the open itself sends the first request to each
  // port and an unbound port would miss it.
  FarmHost a("127.0.0.2"), b("127.0.0.3");
  int r = 99;
  const std::string out = capture_stdout([&] { r = glintOpen(1, "127.0.0.2\n127.0.0.3", 0); });
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(contains(out, "glintOpen: stream 1 Host 127.0.0.2 => 7f000002 port 16100\n"
                            "glintOpen: stream 1 Host 127.0.0.2 => 7f000002 port 16101\n"
                            "glintOpen: stream 1 Host 127.0.0.3 => 7f000003 port 16100\n"
                            "glintOpen: stream 1 Host 127.0.0.3 => 7f000003 port 16101\n"))
      << out;
  Bytes request(100, 0);
  request[1] = 1;
  for (FarmHost* h : {&a, &b})
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(h->wait_requests(k, 1));
      const auto q = h->requests(k);
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].bytes, request);
      EXPECT_EQ(ntohs(q[0].from.sin_port), 16100 + k) << "sent from the same farm port";
    }
  std::vector<uint8_t> buf(70000);
  // Socket 2 (the second host's 16100) answers: the buffer, then at once
  // one more request to the same host and port.
  b.reply(0, tagged(2000, 2));
  ASSERT_EQ(read_one(buf), 2000);
  EXPECT_EQ(buf[0], 2);
  // The count includes the request sent by the open, so 2 means that the read has caused exactly
  // one more so far.
  ASSERT_TRUE(b.wait_requests(0, 2));
  EXPECT_EQ(b.requests(0)[1].bytes, request);
  // Sockets 0 and 3 both ready, the search starting at 1: socket 3 first.
  a.reply(0, tagged(100, 10));
  b.reply(1, tagged(100, 13));
  ASSERT_TRUE(a.wait_sent());
  ASSERT_TRUE(b.wait_sent());
  // wait_sent only shows that the datagrams have left the hosts. The pause lets both reach the
  // client's sockets, so that the order of the reads comes from the search and not from arrival.
  usleep(20000);
  ASSERT_EQ(read_one(buf), 100);
  EXPECT_EQ(buf[0], 13);
  ASSERT_EQ(read_one(buf), 100);
  EXPECT_EQ(buf[0], 10);
  // Each socket has exactly one request outstanding.
  EXPECT_TRUE(a.wait_requests(0, 2));
  EXPECT_TRUE(b.wait_requests(1, 2));
  // Waiting for a count cannot show that nothing more follows, so a surplus request gets time to
  // arrive before the exact counts are compared. Port 16101 of the first host has not been
  // answered yet and still has only the request from the open.
  usleep(20000);
  EXPECT_EQ(a.requests(0).size(), 2u);
  EXPECT_EQ(a.requests(1).size(), 1u);
  EXPECT_EQ(b.requests(0).size(), 2u);
  EXPECT_EQ(b.requests(1).size(), 2u);
  // A datagram longer than the caller's size is cut to it.
  a.reply(1, tagged(40000, 41));
  ASSERT_EQ(read_one(buf, 32768), 32768);
  EXPECT_EQ(buf[0], 41);
}

TEST_F(Farm, AnEmptyListOpensNothingAndReadsNothing) {
  EXPECT_EQ(glintOpen(1, "", 0), 0);
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(glintRead(1, buf.data(), 100), 0);
  // A list of separators alone counts as empty, just like the empty string.
  EXPECT_EQ(glintOpen(1, " \n ", 0), 0);
  EXPECT_EQ(glintRead(1, buf.data(), 100), 0);
  // An index without an open socket gives 0.
  for (int i = 0; i < farm::kSockets; ++i) EXPECT_EQ(farm::socket_of(i), 0);
}

TEST_F(Farm, AStalledHostAGoneHostAndAStrangerCostOnlyTheirOwn) {
  FarmHost silent("127.0.0.2"), good("127.0.0.3");
  int r = 99;
  // 127.0.0.4 has no farm server: its ports refuse.
  capture_stdout([&] { r = glintOpen(1, "127.0.0.2 127.0.0.3 127.0.0.4", 0); });
  ASSERT_EQ(r, 0);
  ASSERT_TRUE(good.wait_requests(0, 1));
  // A datagram from an address that is not a farm host is never taken.
  farmtest::send_from("127.0.0.5", 16100, tagged(64, 99), 16100);
  // This one has a farm host's address but the wrong source port, so the address alone must not be
  // enough for a datagram to be accepted.
  farmtest::send_from("127.0.0.3", 16105, tagged(64, 98), 16100);
  std::vector<uint8_t> buf(70000);
  std::string out;
  std::vector<int> tags;
  int refused = 0;
  // Odd tags go to port 16100 and even ones to 16101. Each port owes one answer, so tags 1 and 2
  // leave at once; the others wait in the queue until a read makes the client ask again.
  for (int k = 0; k < 6; ++k) good.reply(k % 2, tagged(500, static_cast<uint8_t>(k + 1)));
  out = capture_stdout([&] {
    // Empty and refused reads use up tries as well, so the limit is well above six while still
    // ending the loop if a block is lost.
    for (int tries = 0; tries < 40 && tags.size() < 6; ++tries) {
      const int n = glintRead(1, buf.data(), 65536);
      if (n < 0) ++refused;
      if (n > 0) tags.push_back(buf[0]);
    }
  });
  // The order between the two ports is not fixed, so only the set of tags is compared. Tags 98 or
  // 99 would show up here as a stranger's datagram.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(refused, 2) << out;
  EXPECT_TRUE(contains(out, "Spy read: Host 127.0.0.4 port 16100 refused, socket closed\n")) << out;
  EXPECT_EQ(farm::socket_of(4), 0);
  EXPECT_EQ(farm::socket_of(5), 0);
  EXPECT_NE(farm::socket_of(0), 0) << "the silent host keeps its sockets";
  EXPECT_NE(farm::socket_of(2), 0);
}

TEST_F(Farm, HostListsItRefuses) {
  std::string out;
  int r = 0;
  // The .invalid top-level domain is reserved and never resolves, so this needs no particular name
  // server.
  out = capture_stdout([&] { r = glintOpen(1, "no-such-farm-host.invalid", 0); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(contains(out, "Spy open: Gethostbyname, Host not found <no-such-farm-host.invalid>\n")) << out;
  glintClose(1);
  std::string nine;
  for (int k = 2; k <= 10; ++k) nine += "127.0.0." + std::to_string(k) + " ";
  out = capture_stdout([&] { r = glintOpen(1, nine.c_str(), 0); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(contains(out, "Spy open: more than 8 farm hosts, host <127.0.0.10> not served\n")) << out;
}

// ZQsortInputEuroballOnline loaded as the host loads it.
struct OnlinePlugin {
  OnlinePlugin() {
    // RTLD_NOW makes an unresolved function fail here and not at a later call; RTLD_LOCAL keeps
    // the plug-in's symbols out of later lookups by other libraries.
    handle = dlopen(plosk::test::lib_path("ZQsortInputEuroballOnline.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    // A constructor cannot use ASSERT, so after a failed load the pointers stay null and the test
    // stops at its own check of init.
    if (handle == nullptr) return;
    init = reinterpret_cast<input_handler_init_fn>(dlsym(handle, "input_handler_init"));
    tinit = reinterpret_cast<tarquen_translator_init_fn>(dlsym(handle, "tarquen_translator_init"));
    open = reinterpret_cast<input_handler_open_fn>(dlsym(handle, "input_handler_open"));
    read = reinterpret_cast<input_handler_read_fn>(dlsym(handle, "input_handler_read"));
    close = reinterpret_cast<input_handler_close_fn>(dlsym(handle, "input_handler_close"));
    command = reinterpret_cast<input_handler_command_fn>(dlsym(handle, "input_handler_command"));
    translate = reinterpret_cast<tarquen_translator_fn>(dlsym(handle, "tarquen_translator"));
  }
  ~OnlinePlugin() {
    if (handle != nullptr) dlclose(handle);
  }
  void* handle = nullptr;
  input_handler_init_fn init = nullptr;
  tarquen_translator_init_fn tinit = nullptr;
  input_handler_open_fn open = nullptr;
  input_handler_read_fn read = nullptr;
  input_handler_close_fn close = nullptr;
  input_handler_command_fn command = nullptr;
  tarquen_translator_fn translate = nullptr;
};

TEST_F(Farm, OnlinePlugInSortsTheFarmsBuffers) {
  plosk::test::TempDir dir;
  // The base directory and its configuration must be in place before init is called.
  std::snprintf(basedir, sizeof basedir, "%s", dir.path().c_str());
  std::ofstream(dir.file(".zqsort.cf")) << eb_gen::sample_config("machine 127.0.0.2");
  setenv("SORTSLEEPTIME", "5", 1);
  FarmHost host("127.0.0.2");
  OnlinePlugin p;
  ASSERT_NE(p.init, nullptr);
  input_host::sortlog.clear();
  ASSERT_EQ(p.init(), 1);
  EXPECT_EQ(input_handler_type, NET_HANDLER);
  EXPECT_TRUE(contains(input_host::sortlog, "Starting Euroball Net input handler ...\n"));
  ASSERT_EQ(p.tinit(), 0);
  std::string out = capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
  EXPECT_TRUE(contains(out, "glintOpen: stream 1 Host 127.0.0.2 => 7f000002 port 16101\n")) << out;
  const eb_gen::Words events = eb_gen::sample_events(20, 5);
  host.reply(1, eb_gen::bytes_of(events));
  // Elements of 64 bits keep the block aligned for wider access; the size is given in bytes, hence
  // the division by 8.
  std::vector<uint64_t> buf(SORT_INPUT_BLOCK_BYTES / 8);
  int offset = -1;
  ASSERT_EQ(p.read(1, buf.data(), &offset), static_cast<int>(2 * events.size()));
  EXPECT_EQ(offset, 0);
  // Rounds the byte count up to whole 64-bit elements: 10 bytes would keep (10 + 7) / 8 = 2.
  buf.resize((2 * events.size() + 7) / 8);
  input_host::queued.clear();
  input_host::queued.push_back(buf);
  // With the pointers cleared, the translator starts with no block in hand and the queued one is
  // its input.
  inbuf = inptr = inend = nullptr;
  goodevents = badevents = 0;
  std::vector<uint16_t> ev(32768);
  const int n = p.translate(1, reinterpret_cast<short*>(ev.data()), reinterpret_cast<short*>(ev.data() + ev.size()));
  ASSERT_GT(n, 0);
  EXPECT_EQ(tarquen_test::read_buffer(ev.data(), static_cast<std::size_t>(n)).events.size(), 20u);
  EXPECT_EQ(goodevents, 20);
  // Nothing comes and the run stops: the read returns 0.
  std::thread stop([] {
    // The delay lets the read start while the run is still going, so it has to notice the change
    // while waiting. The store is atomic because the reading thread looks at the same variable.
    usleep(300000);
    __atomic_store_n(&input_run_state, HS_STOPPED, __ATOMIC_RELEASE);
  });
  buf.assign(SORT_INPUT_BLOCK_BYTES / 8, 0);
  EXPECT_EQ(p.read(1, buf.data(), &offset), 0);
  stop.join();
  // The block-length command and the host list command.
  out = capture_stdout([&] {
    char bad[SORT_PLUGIN_TEXT] = "70000";
    // The command returns 1 for a refused value too; only the printed message shows the refusal.
    EXPECT_EQ(p.command(1, bad), 1);
    char list[SORT_PLUGIN_TEXT] = "127.0.0.3";
    EXPECT_EQ(p.command(2, list), 1);
  });
  EXPECT_TRUE(contains(out, "Input handler command: Invalid block length")) << out;
  p.close(1, 0);
  EXPECT_TRUE(contains(input_host::sortlog, "Euroball stream 1: Closed\n"));
  input_run_state = HS_GOING;
  out = capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
  EXPECT_TRUE(contains(out, "Host 127.0.0.3 => 7f000003 port 16100")) << out;
  p.close(1, 0);
  unsetenv("SORTSLEEPTIME");
}

}  // namespace
