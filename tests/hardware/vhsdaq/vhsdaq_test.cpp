// vhsdaq end to end on a simulated crate of seeded events: start-up and
// the actions of a front-end, every event shipped once to the receivers and
// counted into the memory spectra, the output formats and transfer modes,
// receivers that acknowledge with errors, close, stall or refuse, faults of
// the crate, pausing, spectra defined and released while the acquisition
// threads fill them, and the program's end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <regex>

#include "sasclient_reply.h"
#include "vhsdaq_rig.h"

using namespace vhsdaq_test;
using plosk::test::read_file;
using plosk::test::run;
using plosk::test::write_file;
using plosk::load_be16;
using plosk::load_be32;

namespace {

constexpr int kBlock0 = 0;

// The first difference of two item streams, for a readable failure.
::testing::AssertionResult same_items(const std::vector<Item>& got, const std::vector<Item>& want) {
  const size_t n = std::min(got.size(), want.size());
  for (size_t i = 0; i < n; ++i)
    if (!(got[i] == want[i]))
      return ::testing::AssertionFailure() << "item " << i << " is " << got[i] << ", expected " << want[i];
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " items, expected " << want.size();
  return ::testing::AssertionSuccess();
}

// `got` is `want` with whole runs left out; the number of runs left out.
int gaps_in(const std::vector<Item>& got, const std::vector<Item>& want) {
  size_t j = 0;
  int gaps = 0;
  bool skipping = false;
  for (const Item& g : got) {
    while (j < want.size() && !(want[j] == g)) {
      if (!skipping) ++gaps;
      skipping = true;
      ++j;
    }
    if (j == want.size()) return -1;
    skipping = false;
    ++j;
  }
  return j < want.size() ? gaps + 1 : gaps;
}

// Vastrel on its default port with spectra made through sasclient.
class SpectrumStore {
 public:
  SpectrumStore() {
    for (const auto& p : {"/tmp/vastrel.port.10230"}) unlink(p);
    server_ = std::make_unique<Background>(std::vector<std::string>{bin_path("Vastrel"), "-f"}, dir_.path());
    up_ = plosk::test::wait_udp_bound(10230) &&
          eventually([&] { return call({"null"}).out.find("null reply") != std::string::npos; });
    if (up_) cap_ = call({"auth", "nobody", "anything", "1"}).field["cap"];
  }
  bool up() const { return up_; }
  int create(const std::string& name, int channels) {
    return call({"create", cap_, name, "1", "0", std::to_string(channels), "0", "4"}).status;
  }
  std::vector<uint32_t> counts(const std::string& name) const {
    const std::string data = read_file("/dev/shm/" + name + ".10230");
    std::vector<uint32_t> v(data.size() / 4);
    std::memcpy(v.data(), data.data(), v.size() * 4);
    return v;
  }
  uint64_t sum(const std::string& name) const {
    const auto c = counts(name);
    return std::accumulate(c.begin(), c.end(), uint64_t{0});
  }

 private:
  plosk::test::SasReply call(std::vector<std::string> args) const {
    std::vector<std::string> argv = {bin_path("sasclient"), "-p", "10230", "-P", "28000230"};
    argv.insert(argv.end(), args.begin(), args.end());
    return plosk::test::parse_sasclient(run(argv));
  }
  TempDir dir_;
  std::unique_ptr<Background> server_;
  bool up_ = false;
  std::string cap_;
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// ---- start-up and the actions ------------------------------------------------------

TEST(Vhsdaq, StartsUpAnnouncesItselfAndAnswersActions) {
  Daq d("board 0 130\nevents 0 blocks 4\nquiet\n", {{"Format_Option", 4}});
  ASSERT_TRUE(d.ready()) << d.out() << d.err();
  EXPECT_EQ(d.out(),
            "\n"
            "VHSADC Data Acquisition Program Release 5.121009(RTDEX_ADP_4.0) starting\n"
            "Creating NetVars\n"
            "Output buffer length = 65504; format option = 4; transfer option = 3\n"
            "NetVars created and initialised\n"
            "Statistics thread created\n"
            "Heartbeat thread created\n"
            "Creating Signal Events\n"
            "Done\n"
            "Board DOV-OVE-8/16 found -> Slot ID[0] \n"
            "VHSADC setup complete\n"
            "Data Acquisition without transport stream server\n"
            "VHSADC Data Acquisition now all ready to start\n");
  EXPECT_EQ(int_var("PID_EXEC"), d.pid());
  EXPECT_EQ(text_var("EXEC_ID"), "WIN32 VHSADC 5 121009(RTDEX_ADP_4.0) ");
  EXPECT_EQ(int_var("DACQ_State"), 0);
  const std::map<std::string, int> defaults = {{"DACQ_MultFactor", 1},     {"DACQ_DelayTicks", 200},
                                               {"DACQ_PollTicks", 10},     {"DACQ_StatsTime", 1},
                                               {"Output_BufferSize", 65536}, {"Xfer_Option", 3},
                                               {"Format_Option", 4},       {"EBXfer_Option", 3}};
  for (const auto& [name, value] : defaults) EXPECT_EQ(int_var(name), value) << name;

  // Go straight after start-up does nothing; unknown codes are reported
  // and cleared like the others.
  d.act("USR1", 2);
  EXPECT_EQ(int_var("DACQ_State"), 0);
  d.act("USR1", 20);
  d.act("USR2", 5);
  d.act("USR1", 12);
  d.act("USR2", 4);
  d.act("USR2", 7);  // pause toggle while not going: nothing
  d.act("USR2", 16, "3 1 2 3 4 5");
  d.act("USR2", 16, "2");
  EXPECT_TRUE(d.wait_out("Scanning Table control has disabled output\n"));
  const std::string after_start = d.out().substr(d.out().find("all ready to start\n") + 19);
  EXPECT_EQ(after_start,
            "Undefined action requested SIGUSR1 (20)\n"
            "Undefined action requested SIGUSR2 (5)\n"
            "Hardware configuration cleared\n"
            "End of configuration\n"
            "Scanning Table control has enabled output with position information 1 2 3 4 5\n"
            "Scanning Table control has disabled output\n");
  EXPECT_EQ(int_var("DACQ_PollTicks"), 100);
  EXPECT_EQ(int_var("DACQ_DelayTicks"), 200);

  // The diagnostic dump answers its mark, the history only while going;
  // the socket answer reads 0 without a connection.
  d.act("USR2", 19, "14 1");
  uint32_t response[2] = {};
  ASSERT_EQ(readNetBlock("EXEC_Response", 0, 8, response), 0);
  EXPECT_EQ(response[0], 0xAA5555AAu);
  d.act("USR2", 20);
  EXPECT_EQ(text_var("EXEC_Parameter"), "0");

  // INT publishes the counters and clears the signal flag, not the action.
  set_int("EXEC_Action", 5);
  set_int("EXEC_Signal", 1);
  d.raise("INT");
  ASSERT_TRUE(eventually([] { return int_var("EXEC_Signal") == 0; }));
  EXPECT_EQ(int_var("EXEC_Action"), 5);
  set_int("EXEC_Action", 0);

  // The raw-data file named by a variable: an existing file is kept as
  // it is, a symbolic link is not followed.
  TempDir files;
  const std::string kept = files.file("kept"), link = files.file("link");
  write_file(kept, "precious");
  ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
  set_text("RawDataStorage", kept);
  d.act("USR2", 8);
  EXPECT_TRUE(d.wait_out("Raw data storage on " + kept + " ("));
  EXPECT_EQ(read_file(kept), "precious");
  d.act("USR2", 9);
  set_text("RawDataStorage", link);
  d.act("USR2", 8);
  EXPECT_TRUE(d.wait_out("Raw data storage on " + link + " (0)\n"));
  set_text("RawDataStorage", files.file("new"));
  d.act("USR2", 8);
  struct stat st {};
  EXPECT_EQ(stat(files.file("new").c_str(), &st), 0);
  d.act("USR2", 9);

  // Set-up finds the boards again; stop and go; set-up while going is
  // refused; reset, and go again; stop.
  d.act("USR1", 3);
  EXPECT_EQ(int_var("DACQ_State"), 1);
  EXPECT_EQ(occurrences(d.out(), "Board DOV-OVE-8/16 found -> Slot ID[0] \n"), 2u);
  EXPECT_TRUE(d.wait_out("Spectra table initialised\n"));
  d.go();
  EXPECT_EQ(int_var("DACQ_State"), 2);
  EXPECT_TRUE(d.wait_out("VHSADC state now Going\nStarting acquisition loop\n"));
  d.act("USR1", 3);
  EXPECT_EQ(int_var("DACQ_State"), 2);
  d.act("USR1", 9);
  EXPECT_EQ(int_var("DACQ_State"), 1);
  EXPECT_TRUE(d.wait_out("VHSADC state now Reset\n"));
  d.act("USR1", 2);
  EXPECT_EQ(int_var("DACQ_State"), 2);
  d.stop();
  EXPECT_EQ(int_var("DACQ_State"), 1);
  EXPECT_TRUE(d.wait_out("Ending acquisition loop\nVHSADC state now Stopped\n"));

  // Trace level 2 shows the control loop.
  set_int("DACQ_Trace", 2);
  EXPECT_TRUE(d.wait_out("waiting for signal\nreceived signal 0.\n"));
  set_int("DACQ_Trace", 0);
  EXPECT_TRUE(d.process().running());
}

TEST(Vhsdaq, OutputBlockAndTransferSettings) {
  struct Case {
    int size, xfer, format, eb;
    std::string lines;
    int size_back, xfer_back, eb_back;
  };
  const std::vector<Case> cases = {
      {32, 2, 0, 0, "Output buffer length = 32736; format option = 3; transfer option = 1\n", 32768, 1, 1},
      {0, 5, 4, 3, "EB transfer option = 3\nOutput buffer length = 16352; format option = 4; transfer option = 5\n",
       16384, 5, 3},
      {0, 4, 4, 0, "Output buffer length = 65536; format option = 4; transfer option = 4\n", 65536, 4, 4},
      {100000, 0, 4, 5,
       "Output_BufferSize 100000 out of range, using 65536 bytes\nEB transfer option = 5\n"
       "Output buffer length = 65504; format option = 4; transfer option = 3\n",
       65536, 3, 5},
      {10, 6, 3, 1, "Output buffer length = 10208; format option = 3; transfer option = 6\n", 10240, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Daq d("board 0 130\nquiet\n",
          {{"Output_BufferSize", c.size}, {"Xfer_Option", c.xfer}, {"Format_Option", c.format}, {"EBXfer_Option", c.eb}});
    ASSERT_TRUE(d.ready()) << d.out();
    EXPECT_NE(d.out().find("Creating NetVars\n" + c.lines + "NetVars created and initialised\n"), std::string::npos)
        << d.out();
    EXPECT_EQ(int_var("Output_BufferSize"), c.size_back);
    EXPECT_EQ(int_var("Xfer_Option"), c.xfer_back);
    EXPECT_EQ(int_var("EBXfer_Option"), c.eb_back);
  }
}

// ---- shipping and histogramming ---------------------------------------------------

TEST(Vhsdaq, EveryEventReachesTheReceiversOnceAndTheSpectra) {
  const std::string scenario =
      "board 0 130\nboard 1 131\n"
      "events 0 seed 11 blocks 12 dac 20 f0 40 f1 60 f2 80 under 50\n"
      "events 1 seed 12 blocks 9 dac 10 channels 8\n"
      "quiet\n";
  SpectrumStore store;
  ASSERT_TRUE(store.up());
  for (const auto& [name, channels] : std::vector<std::pair<std::string, int>>{{"e0", 8192}, {"b2c5", 4096}, {"hits", 4096}, {"c1", 256}})
    ASSERT_EQ(store.create(name, channels), 0) << name;
  Receiver rx1(12400), rx2(12401);
  ASSERT_TRUE(rx1.up() && rx2.up());
  Daq d(scenario, shipping(12400, {{"DACQ_HistEnable", 1}}), kLocalServer);
  ASSERT_TRUE(d.ready()) << d.out();

  // Spectra by action and from a file (hexadecimal, octal, a fifth number
  // read and ignored).
  set_int("DACQ_Trace", 1);
  d.act("USR1", 10, "e0 1 0 0 0");
  d.act("USR1", 10, "b2c5 22 0 0 0");
  TempDir defs;
  write_file(defs.file("spectra"), "hits 0x0 0 0 0\n\nc1 02 0 4000 2 99\n");
  d.act("USR1", 4, defs.file("spectra"));
  set_int("DACQ_Trace", 0);
  EXPECT_TRUE(std::regex_search(d.out(), std::regex("Spectrum e0 0x[0-9a-f]+ 8192 \\(group=1 item=0 offset=0 shift=0\\) setup and zeroed\n")))
      << d.out();
  EXPECT_TRUE(d.wait_out("(group=2 item=0 offset=4000 shift=2) setup and zeroed\n"));

  const uint32_t events = (12 + 9) * 128;
  d.run(events);
  const auto conns1 = rx1.connections(1), conns2 = rx2.connections(1);
  ASSERT_EQ(conns1.size(), 1u);
  ASSERT_EQ(conns2.size(), 1u);

  // The Restart: no acknowledgement wanted, stream 0, endian word 1 in
  // this host's order, the block size, 0xFFFFFFFF, zeros.
  const auto& r = conns1[0].restart;
  ASSERT_EQ(r.size(), 1024u);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 20),
            (std::vector<uint8_t>{0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_TRUE(std::all_of(r.begin() + 20, r.end(), [](uint8_t b) { return b == 0; }));
  uint64_t bytes = 0;
  size_t blocks = 0;
  for (const auto* conns : {&conns1, &conns2}) {
    const auto& c = (*conns)[0];
    EXPECT_EQ(c.tail, 0u);
    for (size_t k = 0; k < c.blocks.size(); ++k) {
      const auto& b = c.blocks[k];
      ASSERT_EQ(b.size(), 65536u);
      EXPECT_EQ(load_be16(b.data()), 2);
      EXPECT_EQ(load_be16(b.data() + 2), 1);
      EXPECT_EQ(load_be32(b.data() + 8), k);
      EXPECT_EQ(std::vector<uint8_t>(b.begin() + 24, b.begin() + 32),
                (std::vector<uint8_t>{0x19, 0x06, 0x20, 0x02, 0x09, 0x59, 0x24, 0x00}));
      bytes += load_be32(b.data() + 16);
      ++blocks;
    }
  }
  const auto ev1 = generated(scenario, 0, 12), ev2 = generated(scenario, 1, 9);
  EXPECT_TRUE(same_items(shipped_items(conns1), expected_items(ev1, Shape{1})));
  EXPECT_TRUE(same_items(shipped_items(conns2), expected_items(ev2, Shape{2})));

  // The counters tell the same.
  EXPECT_EQ(d.counter(kBlock0, 13), events);
  EXPECT_EQ(d.counter(1, 13), 12u * 128);
  EXPECT_EQ(d.counter(kBlock0, 16), 21u);
  EXPECT_EQ(d.counter(kBlock0, 4), blocks);
  EXPECT_EQ(d.counter(kBlock0, 5), bytes);
  EXPECT_EQ(d.counter(kBlock0, 14), 0u);
  EXPECT_EQ(d.counter(kBlock0, 26), 2u);
  uint32_t want[48] = {};
  for (const auto& e : ev1) {
    if (e.dac) ++want[31 + (e.channel > 2 ? 0 : e.channel)];
    else if ((e.f & 7) == 0) ++want[35];
    else {
      if (e.f & 1) ++want[37];
      if (e.f & 2) ++want[36];
      if (e.f & 4) ++want[38];
    }
  }
  for (int n : {31, 32, 33, 35, 36, 37, 38}) EXPECT_EQ(d.counter(1, n), want[n]) << n;

  // The spectra hold the energies: board 1 channel 0 (clean events, beyond
  // the spectrum in its last channel), board 2 channel 5, board 1 channel
  // 1 shifted; and the hit map.
  std::vector<uint32_t> e0(8192), b2c5(4096), c1(256), hits(4096);
  uint32_t outside = 0;
  auto hit = [&](int group, int item) { ++hits[group * 64 + item]; };
  for (int board = 1; board <= 2; ++board) {
    for (const auto& e : board == 1 ? ev1 : ev2) {
      if (e.dac) continue;
      const bool veto = e.f & 1, fail = e.f & 6;
      const int group = 1 + 16 * (board - 1) + e.channel;
      for (int item : {0, 5, 6}) {
        if ((item == 0 && !veto && !fail) || (item == 5 && veto) || (item == 6 && fail)) hit(group, item);
      }
      hit(group, 1);
      for (int k = 0; k < 2; ++k)
        for (int item : {2, 3, 4}) hit(group, item);
      if (veto || fail) continue;
      if (board == 1 && e.channel == 0) {
        if (e.e < 8192) ++e0[e.e];
        else {
          ++e0[8191];
          ++outside;
        }
      }
      if (board == 2 && e.channel == 5) {
        if (e.e < 4096) ++b2c5[e.e];
        else {
          ++b2c5[4095];
          ++outside;
        }
      }
      if (board == 1 && e.channel == 1) {
        const uint32_t ch = static_cast<uint32_t>(e.e - 4000) >> 2;
        if (ch < 256) ++c1[ch];
        else {
          ++c1[255];
          ++outside;
        }
      }
    }
  }
  EXPECT_EQ(store.counts("e0"), e0);
  EXPECT_EQ(store.counts("b2c5"), b2c5);
  EXPECT_EQ(store.counts("c1"), c1);
  EXPECT_EQ(store.counts("hits"), hits);
  EXPECT_GT(outside, 0u);
  EXPECT_EQ(d.counter(kBlock0, 10), outside);
}

TEST(Vhsdaq, FormatThreeOneThreadForAllBoardsAndACompactBoard) {
  const std::string scenario =
      "board 0 130\nboard 1 130\n"
      "events 0 seed 21 blocks 6 dac 8 f1 9\n"
      "events 1 seed 22 blocks 5 compact 1 f1 5 f2 7\n"
      "quiet\n";
  Receiver rx(12410);
  ASSERT_TRUE(rx.up());
  Daq d(scenario,
        shipping(12410, {{"DACQ_UseReadOutThreads", 0}, {"Format_Option", 3}, {"Output_BufferSize", 32},
                         {"DACQ_HistEnable", 1}}),
        kLocalServer);
  ASSERT_TRUE(d.ready()) << d.out();
  d.go();
  // One read attempt per event: 6 blocks of 128 full and 5 of 512 compact.
  ASSERT_TRUE(d.counter_reaches(kBlock0, 0, 6 * 128 + 5 * 512)) << d.out();
  d.stop();
  const auto conns = rx.connections(1);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(load_be32(conns[0].restart.data() + 12), 32768u);
  // Every event framed by its length word; every block ends 0x0000FFFF.
  std::map<int, std::vector<Item>> by_board;
  size_t framed = 0;
  for (const auto& b : conns[0].blocks) {
    ASSERT_EQ(b.size(), 32768u);
    const std::vector<uint32_t> w = block_words(b);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), 0x0000FFFFu);
    for (size_t i = 0; i + 1 < w.size();) {
      const uint32_t head = w[i];
      ASSERT_EQ((head - 0x4FFFFu) % 0x40000u, 0u) << std::hex << head;
      const size_t words = (head - 0x4FFFFu) / 0x40000u;
      ASSERT_GT(words, 0u);
      ASSERT_LE(i + 1 + words, w.size() - 1);
      for (size_t k = i + 1; k + 1 < i + 1 + words; k += 2) {
        const uint32_t module = (w[k] >> 30) == 3 ? w[k] >> 21 & 0x7F : w[k] >> 24 & 0x3F;
        by_board[static_cast<int>(module)].push_back({w[k], w[k + 1]});
      }
      i += 1 + words;
      ++framed;
    }
  }
  EXPECT_GT(framed, 0u);
  // A compact board suppresses the timestamp, sequence and baseline items
  // for the run; format 3 ships no DAC items.
  Shape s1{1, false, 3, true, true, true}, s2{2, true, 3, true, true, true};
  EXPECT_TRUE(same_items(by_board[1], expected_items(generated(scenario, 0, 6), s1)));
  EXPECT_TRUE(same_items(by_board[2], expected_items(generated(scenario, 1, 5), s2)));
  EXPECT_EQ(by_board.size(), 2u);
}

// ---- the receiver's faults -----------------------------------------------------------

TEST(Vhsdaq, AcknowledgedBlocksAnErrorCodeAndAReceiverThatCloses) {
  const std::string scenario = "board 0 130\nevents 0 seed 31 blocks 6\nquiet\n";
  // Acks: the Restart 0, the first block 0, the second 5; the fourth
  // block's ack never comes: the receiver closes.
  Receiver rx(12420, {"--ack-codes", "0,0,5", "--close-after", "5"});
  ASSERT_TRUE(rx.up());
  Daq d(scenario, shipping(12420, {{"Xfer_Option", 2}, {"Output_BufferSize", 4}}), kLocalServer);
  ASSERT_TRUE(d.ready()) << d.out();
  d.run(6 * 128);
  const auto conns = rx.connections(2);
  ASSERT_EQ(conns.size(), 2u);
  ASSERT_EQ(conns[0].blocks.size(), 4u);
  EXPECT_EQ(load_be16(conns[0].restart.data()), 0);  // acknowledgements wanted
  EXPECT_EQ(load_be16(conns[0].blocks[0].data()), 0);
  // The next block opened a new connection with a Restart, sequences from 0.
  ASSERT_EQ(conns[1].restart.size(), 1024u);
  ASSERT_FALSE(conns[1].blocks.empty());
  EXPECT_EQ(load_be32(conns[1].blocks[0].data() + 8), 0u);
  // Every event arrived once: the block whose ack never came was received.
  EXPECT_TRUE(same_items(shipped_items(conns), expected_items(generated(scenario, 0, 6), Shape{1})));
  const size_t blocks = conns[0].blocks.size() + conns[1].blocks.size();
  EXPECT_EQ(d.counter(kBlock0, 14), 2u);
  EXPECT_EQ(d.counter(kBlock0, 4), blocks - 2);
  EXPECT_NE(d.err().find("1: Server closed connection\n"), std::string::npos) << d.err();
}

TEST(Vhsdaq, AReceiverThatStallsLosesNoEvent) {
  const std::string scenario = "board 0 130\nevents 0 seed 32 blocks 4\nquiet\n";
  // It stops reading after the first block and answers nothing for a
  // while: the acknowledgement's wait ends, the connection is dropped and
  // the next block goes on a new one; the stalled one is read later.
  Receiver rx(12430, {"--stall-after", "2", "--stall-ms", "1500"});
  ASSERT_TRUE(rx.up());
  Daq d(scenario, shipping(12430, {{"Xfer_Option", 2}, {"Output_BufferSize", 4}}), kLocalServer);
  ASSERT_TRUE(d.ready()) << d.out();
  d.run(4 * 128);
  const auto conns = rx.connections(2);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].blocks.size(), 2u);
  EXPECT_TRUE(same_items(shipped_items(conns), expected_items(generated(scenario, 0, 4), Shape{1})));
  EXPECT_EQ(d.counter(kBlock0, 14), 1u);
  EXPECT_NE(d.err().find("1: Transfer Error 11 - Resource temporarily unavailable\n1: recv() failed: \n"),
            std::string::npos)
      << d.err();
}

TEST(Vhsdaq, AReceiverThatRefusesIsReportedAndTriedAgain) {
  // Data without end, delivered 64 bytes a read so that the run does not
  // race far ahead of the test.
  const std::string scenario = "board 0 130\nevents 0 seed 41\nshort 0 64\nquiet\n";
  Daq d(scenario, shipping(12440, {{"Output_BufferSize", 8}}), kLocalServer);
  ASSERT_TRUE(d.ready()) << d.out();
  d.go();
  // Nobody listens: blocks fail and are counted; then the readout is held.
  ASSERT_TRUE(d.counter_reaches(kBlock0, 14, 3)) << d.err();
  set_int("DACQ_RunControl", 1);
  uint32_t held = 0;
  ASSERT_TRUE(eventually([&] {
    const uint32_t now = d.counter(kBlock0, 13);
    usleep(20000);
    held = d.counter(kBlock0, 13);
    return now == held;
  }));
  EXPECT_NE(d.err().find("1: Transfer Error 111 - Connection refused\n1: connect() failed:  \n"), std::string::npos);
  // The receiver comes; the readout goes on and the next block connects.
  Receiver rx(12440);
  ASSERT_TRUE(rx.up());
  set_int("DACQ_RunControl", 0);
  ASSERT_TRUE(d.counter_reaches(kBlock0, 4, 5)) << d.out();
  d.stop();
  // What was processed is the generated stream's beginning; what arrived
  // is that with the failed blocks left out, up to the last event.
  const uint32_t processed = d.counter(kBlock0, 13);
  auto events = generated(scenario, 0, static_cast<int>(processed / 128 + 1));
  ASSERT_GE(events.size(), processed);
  events.resize(processed);
  const auto want = expected_items(events, Shape{1});
  const auto conns = rx.connections(1);
  const auto got = shipped_items(conns);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), want.back());
  const int gaps = gaps_in(got, want);
  EXPECT_GE(gaps, 1);
  EXPECT_LE(static_cast<uint32_t>(gaps), d.counter(kBlock0, 14));
  EXPECT_EQ(d.counter(kBlock0, 4), conns[0].blocks.size());
  EXPECT_GT(held, 0u);
}

// ---- the crate's faults ----------------------------------------------------------------

TEST(Vhsdaq, CrateFaultsAreCountedAndTheReadoutGoesOn) {
  const std::string scenario =
      "board 0 130\nboard 1 130\n"
      "block 0 0xBAD 1 2 3\n"
      "block 0 0x3EAD 0x10 0 0 0 0 0 0 0 0 0 0 4000 300 6 0\n"
      "events 0 seed 51 blocks 9\n"
      "fail 0 read after 4 times 1\n"
      "fpga 1 0x30 0\n"
      "events 1 blocks 3\n"
      "quiet\n";
  Receiver rx(12450);
  ASSERT_TRUE(rx.up());
  Daq d(scenario, shipping(12450), kLocalServer);
  ASSERT_TRUE(d.ready()) << d.out();
  d.go();
  // Board 1: 2 scripted blocks and 7 generated, of which the third is lost
  // to the failed read.  Board 2: 3 blocks it cannot decode.
  ASSERT_TRUE(d.counter_reaches(1, 13, 1 + 6 * 128)) << d.out();
  ASSERT_TRUE(d.counter_reaches(2, 25, 3)) << d.out();
  d.stop();
  std::vector<vhsadac_sim::Event> events = {{false, 3, 0x10, 4000, 300, 6}};
  const auto gen = generated(scenario, 0, 7, {2});
  events.insert(events.end(), gen.begin(), gen.end());
  const auto conns = rx.connections(1);
  const auto got = shipped_items(conns);
  EXPECT_TRUE(same_items(got, expected_items(events, Shape{1})));
  // F bits 1 and 2: failure code 1.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[4].label, info_word(1, 1, 3));
  EXPECT_EQ(d.counter(1, 24), 2u);  // the 0xBAD block, and the zeros behind the scripted event
  EXPECT_EQ(d.counter(1, 22), 1u);
  EXPECT_EQ(d.counter(1, 16), 9u);
  EXPECT_EQ(d.counter(2, 25), 3u);
  EXPECT_EQ(d.counter(2, 13), 0u);
  EXPECT_NE(d.out().find("Module 1: Reading block via RTDEX returns an error\n"), std::string::npos);
  EXPECT_EQ(occurrences(d.out(), "Module 2: event length 0 words cannot be decoded - its blocks are abandoned\n"), 1u);
}

// ---- pausing ---------------------------------------------------------------------------

TEST(Vhsdaq, PauseAndResume) {
  Daq d("board 0 130\nevents 0 seed 61\nquiet\n",
        {{"DACQ_UseReadOutThreads", 1}, {"Format_Option", 4}, {"DACQ_PushEnable", 2}});
  ASSERT_TRUE(d.ready()) << d.out();
  d.go();
  ASSERT_TRUE(d.counter_reaches(kBlock0, 13, 1000));
  set_int("DACQ_StatsTime", 0);  // a period of 0 at run time counts as 1 s
  auto still = [&] {
    return eventually([&] {
      const uint32_t a = d.counter(kBlock0, 13);
      usleep(50000);
      return d.counter(kBlock0, 13) == a;
    });
  };
  d.act("USR2", 7);
  EXPECT_TRUE(still());
  const uint32_t paused = d.counter(kBlock0, 13);
  d.act("USR2", 7);
  EXPECT_TRUE(d.counter_reaches(kBlock0, 13, paused + 1000));
  d.act("USR2", 23);
  EXPECT_TRUE(still());
  const uint32_t held = d.counter(kBlock0, 13);
  d.act("USR2", 24);
  EXPECT_TRUE(d.counter_reaches(kBlock0, 13, held + 1000));
  usleep(1200000);  // the statistics thread passes a period
  // While going the diagnostic dump answers a board's history (nothing
  // records into it) between its marks.
  d.act("USR2", 19, "14 1");
  std::vector<uint32_t> response(112, 1);
  ASSERT_EQ(readNetBlock("EXEC_Response", 0, 112 * 4, response.data()), 0);
  EXPECT_EQ(response.front(), 0xAA5555AAu);
  EXPECT_EQ(response.back(), 0xAA5555AAu);
  EXPECT_TRUE(std::all_of(response.begin() + 1, response.end() - 1, [](uint32_t w) { return w == 0; }));
  d.stop();
  d.act("USR2", 7);
  EXPECT_TRUE(d.process().running());

  // No acquisition thread to take the pause up: the request is withdrawn
  // and the next command is served.
  Daq empty("empty\n", {{"DACQ_UseReadOutThreads", 1}});
  ASSERT_TRUE(empty.ready()) << empty.out();
  EXPECT_NE(empty.out().find("Warning: No DOV-OVE-8/16 boards found!! \n"), std::string::npos);
  empty.go();
  empty.act("USR2", 7);
  EXPECT_TRUE(empty.wait_out("No acquisition thread paused - pause request withdrawn\n"));
  empty.act("USR2", 4);
  EXPECT_TRUE(empty.wait_out("End of configuration\n"));
}

// ---- spectra while the threads fill them ------------------------------------------------

TEST(Vhsdaq, SpectraDefinedAndReleasedWhileGoing) {
  SpectrumStore store;
  ASSERT_TRUE(store.up());
  ASSERT_EQ(store.create("e0", 8192), 0);
  ASSERT_EQ(store.create("e1", 8192), 0);
  Daq d("board 0 130\nboard 1 130\nevents 0 seed 71\nevents 1 seed 72\nquiet\n",
        {{"DACQ_UseReadOutThreads", 1}, {"Format_Option", 4}, {"DACQ_HistEnable", 1}});
  ASSERT_TRUE(d.ready()) << d.out();
  d.go();
  set_int("DACQ_Trace", 1);
  d.act("USR1", 10, "e0 1 0 0 0");
  ASSERT_TRUE(eventually([&] { return store.sum("e0") > 100; })) << d.out();
  d.act("USR1", 11, "e0");
  EXPECT_TRUE(d.wait_out("Spectrum e0 now released\n"));
  const uint64_t released = store.sum("e0");
  usleep(50000);
  EXPECT_EQ(store.sum("e0"), released);
  // Spectra come and go while both boards' threads fill them.
  for (int round = 0; round < 20; ++round) {
    d.act("USR1", 10, "e1 " + std::to_string(1 + 16 * (round % 2)) + " 0 0 0");
    d.act("USR1", 10, "e0 0 0 0 0");
    d.act("USR1", round % 3 ? 11 : 8, "e1");
  }
  d.act("USR1", 8);
  EXPECT_TRUE(d.wait_out("All spectra now released\n"));
  // Definitions the table cannot hold or the store does not have.
  d.act("USR1", 10, "x 1301 0 0 0");
  d.act("USR1", 10, std::string(40, 'n') + " 1 0 0 0");
  d.act("USR1", 10, "nosuch 1 0 0 0");
  d.act("USR1", 10, "e0 1");
  d.act("USR1", 11, "nosuch");
  d.act("USR1", 4, "/nonexistent");
  for (const std::string& line : std::vector<std::string>{
           "VHSADC Spectrum x refused: group 1301 item 0 (groups 0-1300, items 0-63, names of at most 31 characters)\n",
        "VHSADC Spectrum " + std::string(40, 'n') + " refused",
        std::string("VHSADC Failed to allocate space for spectrum nosuch\n"),
        std::string("VHSADC Spectrum definition not understood: e0 1\n"),
        std::string("Spectrum nosuch not released because not allocated\n"),
        std::string("Unable to open spectrum definition file /nonexistent\n")})
    EXPECT_TRUE(d.wait_out(line)) << line;
  set_int("DACQ_Trace", 0);
  d.stop();
  EXPECT_TRUE(d.process().running());
}

// ---- the end ---------------------------------------------------------------------------

TEST(Vhsdaq, TerminateOnRequestAndOnAStopSignal) {
  TempDir logdir;
  Background logger({bin_path("logserver"), logdir.path()}, "", {"LC_ALL=C", "TZ=UTC"});
  ASSERT_TRUE(plosk::test::wait_udp_bound(10240));
  {
    Daq d("board 0 130\nquiet\n", {{"DACQ_UseReadOutThreads", 1}});
    ASSERT_TRUE(d.ready()) << d.out();
    d.go();
    ASSERT_TRUE(d.wait_out("***** Readout loop entered *****\n"));
    d.act("USR2", 22);
    EXPECT_EQ(d.process().stop(0, std::chrono::seconds(10)), 16);
    EXPECT_EQ(int_var("PID_EXEC"), 0);
    EXPECT_TRUE(d.out().ends_with("Terminated at your request\nVHSADC Data Acquisition will now terminate\n"))
        << d.out();
  }
  std::string log;
  EXPECT_TRUE(eventually([&] {
    log = read_file(plosk::test::logger_file_today(logdir.path()));
    return log.find("will now terminate") != std::string::npos;
  })) << log;
  for (const char* line : {" 9 3 vhsdaq           VHSADC Data Acquisition Program Release 5.121009(RTDEX_ADP_4.0) starting\n",
                           " 9 3 vhsdaq           VHSADC Data Acquisition now all ready to start\n",
                           " 9 5 vhsdaq           Terminated at your request\n",
                           " 9 5 vhsdaq           VHSADC Data Acquisition will now terminate\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;

  Daq d("board 0 130\nquiet\n", {});
  ASSERT_TRUE(d.ready());
  EXPECT_EQ(d.process().stop(SIGTERM, std::chrono::seconds(10)), 1);
  EXPECT_EQ(int_var("PID_EXEC"), 0);
}
