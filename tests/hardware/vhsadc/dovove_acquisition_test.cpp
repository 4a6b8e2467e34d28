// The board access layer's acquisition build on the simulated crate: the
// RTDEx readout (lengths, chunks, short and failed reads, busy boards),
// the crate's data blocks as the acquisition program meets them (ready
// bit, release, quota, scripted blocks, full and compact events that the
// generator can make again), and several boards read at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crate_test.h"
#include "dovove.h"
#include "vhsadac_sim.h"

namespace {

using namespace dovove;
using vhsadac_sim::Event;
using vhsadac_sim::EventSource;
using vhsadac_sim::kBlockWords;

// A block is counted in 16-bit words and RTDExReadBuffer in bytes, so the size doubles: the tests
// below show a block of 2048 words, which is 4096 bytes.
constexpr unsigned kBlockBytes = kBlockWords * 2;

using dovove_test::calls;
using dovove_test::crate;

// FPGA registers through the select and write pair, as the acquisition
// program reaches them.
uint16_t fpga_read(HANDLE h, uint16_t r) {
  // The register number goes into the upper half of the select word: r = 0x30 writes 0x00300000.
  // The answer is then read from the same offset, so nothing else may select a register on this
  // board between the select and the read.
  Vhsadac16_WriteFpgaReg(h, 0x74, static_cast<uint32_t>(r) << 16);
  Vhsadac16_WriteFpgaReg(h, 0x74, static_cast<uint32_t>(r) << 16);
  const uint32_t reply = Vhsadac16_ReadFpgaReg(h, 0x74);
  // The reply repeats the register number above its value, so 0x00300006 is register 0x30 holding
  // 6. A mismatch is recorded but doesn't end the helper, which still returns the lower half.
  EXPECT_EQ(reply >> 16, r);
  return static_cast<uint16_t>(reply);
}

void fpga_write(HANDLE h, uint16_t r, uint16_t v) {
  // Number and value travel in one word, so no select is needed first: register 0x39 with value 4
  // is sent as 0x00390004.
  Vhsadac16_WriteFpgaReg(h, 0x70, static_cast<uint32_t>(r) << 16 | v);
}

void start(HANDLE h) {
  // Bit 2 is added to what 0x39 already holds, so its other bits survive. That bit alone yields no
  // block: BlocksComeOneAtATime checks that the 0x1C writes, 8 and then 9, are needed as well.
  fpga_write(h, 0x39, static_cast<uint16_t>(fpga_read(h, 0x39) | 0x4));
  Vhsadac16_WriteFpgaReg(h, 0x1C, 8);
  Vhsadac16_WriteFpgaReg(h, 0x1C, 9);
}

// Only 0x1C is cleared; bit 2 of register 0x39 stays set.
void stop(HANDLE h) { Vhsadac16_WriteFpgaReg(h, 0x1C, 0); }

bool ready(HANDLE h) { return fpga_read(h, 0x32) & 1; }

// Bit 0 of 0x39 is pulsed, and both writes derive from one read so that the run bit is kept: from
// 4 the register goes to 5 and back to 4. Clearing the whole register instead would also drop the
// bit that start() set.
void release(HANDLE h) {
  const uint16_t c = fpga_read(h, 0x39);
  fpga_write(h, 0x39, c | 1);
  fpga_write(h, 0x39, c & ~1);
}

std::vector<uint16_t> words_of(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> w(bytes.size() / 2);
  // The low byte comes first, so bytes 1, 0, 2, 0 become words 1 and 2. The halved size leaves out
  // an odd last byte.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return w;
}

// The next block of a board: ready, read whole, released.
std::vector<uint16_t> next_block(HANDLE h) {
  // The block is released only after it is read, since a release moves the board on to its next
  // block. The checks are EXPECT because gtest's ASSERT forms can't be used in a function that
  // returns a value.
  EXPECT_TRUE(ready(h));
  std::vector<uint8_t> bytes(kBlockBytes);
  EXPECT_EQ(RTDExReadBuffer(h, bytes.data(), kBlockBytes), kBlockBytes);
  release(h);
  return words_of(bytes);
}

// The handle is looked up on each call rather than kept, because crate() rebuilds the board list.
HANDLE board0() { return getBoardHandle(0, 0); }

// ---- the readout ------------------------------------------------------------------------

TEST(DovoveRtdex, ReadsWholeWordsOnly) {
  crate("board 0 130\nquiet\nblock 0 1 2 3 4 5 6 7 8 9 10");
  const HANDLE h = board0();
  start(h);
  uint8_t buffer[12] = {};
  // Ten bytes are cut down to two whole 4-byte words, hence 8 returned and a driver length of 2.
  // The scripted block holds ten 16-bit words, so the data itself isn't what runs short.
  EXPECT_EQ(RTDExReadBuffer(h, buffer, 10), 8u);
  // Words 1 to 4 arrive low byte first; the last two bytes requested keep the buffer's initial 0.
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 10), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0, 0, 0}));
  EXPECT_EQ(calls("rtdex"), (std::vector<std::string>{"rtdex-length 0 2", "rtdex-read 0 8 got 8"}));
  board_node* n = findBoard(h);
  EXPECT_EQ(n->rtdex_read, 8);
  // The node keeps the caller's unrounded request, 10, next to the 8 bytes really read.
  EXPECT_EQ(n->rtdex_requested, 10);
  EXPECT_EQ(n->state, kStateIdle);
  EXPECT_EQ(RTDExReadBuffer(h, buffer, 3), 0u) << "less than a word";
  EXPECT_EQ(RTDExReadBuffer(h, buffer, 0), 0u);
  EXPECT_EQ(RTDExReadBuffer(vhsadac::CreateFile("\\\\.\\VHSADAC_0"), buffer, 8), 0u) << "not listed";
}

TEST(DovoveRtdex, ShortDeviceReadsAreJoined) {
  // Each device read delivers at most 1000 bytes, and the length is set again before each one, in
  // 4-byte words: 4096 / 4 = 1024, then 3096 / 4 = 774, and so on down to 96 / 4 = 24.
  crate("board 0 130\nquiet\nshort 0 1000");
  const HANDLE h = board0();
  start(h);
  std::vector<uint8_t> bytes(kBlockBytes);
  EXPECT_EQ(RTDExReadBuffer(h, bytes.data(), kBlockBytes), kBlockBytes);
  EXPECT_EQ(calls("rtdex-length"), (std::vector<std::string>{"rtdex-length 0 1024", "rtdex-length 0 774",
                                                             "rtdex-length 0 524", "rtdex-length 0 274",
                                                             "rtdex-length 0 24"}));
  EXPECT_EQ(findBoard(h)->rtdex_read, static_cast<int>(kBlockBytes));
}

TEST(DovoveRtdex, ReadsThatStop) {
  // Each row breaks a whole-block read in one way. The call answers 0 in all of them, so the cause
  // shows only in last_error and in the printed text; a null text means that the output isn't
  // compared.
  struct Case {
    const char* scenario;
    bool running;
    int last_error;
    const char* printed;
  } cases[] = {
      {"", false, kErrorShortRead, ""},  // nothing ready: the device delivers nothing
      {"fail 0 read", true, kErrorRead,
       "[RTDExReadBuffer] ERROR! RTDExReadFile error! ErrNo: 31\nA device attached to the system is not functioning.\n"},
      {"fail 0 read code 1117", true, kErrorRead,
       "[RTDExReadBuffer] ERROR! RTDExReadFile error! ErrNo: 1117\n"
       "The request could not be performed because of an I/O device error.\n"},
      {"fail 0 rtdex_read_length", true, kErrorIoctl, "IOCTL_RTDEX_READ_LENGTH failed:  31\n"},
      {"short 0 100\nfail 0 read after 3", true, kErrorRead, nullptr},
  };
  for (const Case& c : cases) {
    crate(std::string("board 0 130\nquiet\n") + c.scenario);
    const HANDLE h = board0();
    if (c.running) start(h);
    std::vector<uint8_t> bytes(kBlockBytes);
    testing::internal::CaptureStdout();
    EXPECT_EQ(RTDExReadBuffer(h, bytes.data(), kBlockBytes), 0u) << c.scenario;
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.printed) {
      EXPECT_EQ(out, c.printed) << c.scenario;
    }
    board_node* n = findBoard(h);
    EXPECT_EQ(n->last_error, c.last_error) << c.scenario;
    // A failed read must put the board back to idle, or the next call would be refused as busy.
    EXPECT_EQ(n->state, kStateIdle) << c.scenario;
  }
  // The fourth read of the last case failed after three of 100 bytes.
  EXPECT_EQ(findBoard(board0())->rtdex_read, 300);
}

TEST(DovoveRtdex, BusyBoardIsRefused) {
  crate("board 0 130\nquiet");
  const HANDLE h = board0();
  start(h);
  board_node* n = findBoard(h);
  // The refusal has to leave the running operation's state alone and only record the error. The
  // error is set to 5 first so that finding kErrorBusy proves it was written by this call.
  for (int busy : {kStateRtdexRead, kStateCpldRead, kStateFpgaLoad}) {
    setBoardState(n, busy);
    setBoardError(n, 5);
    uint8_t buffer[8];
    EXPECT_EQ(RTDExReadBuffer(h, buffer, 8), 0u);
    EXPECT_EQ(n->last_error, kErrorBusy);
    EXPECT_EQ(n->state, busy);
  }
  // The refusal comes before any RTDEx request reaches the driver.
  EXPECT_TRUE(calls("rtdex").empty());
}

TEST(DovoveRtdex, ResetAndErrors) {
  // Board 0 starts with error counters 5 and 7; board 1 refuses both requests, which shows the
  // failure answers beside the good ones.
  crate("board 0 130\nrtdex 0 5 7\nboard 1 131\nfail 1 rtdex_reset\nfail 1 get_rtdex_error");
  const HANDLE h = board0(), other = getBoardHandle(0, 1);
  EXPECT_EQ(RTDExReset(h, 1, 1), 0);
  EXPECT_EQ(RTDExReset(h, 0, 0), 0);
  uint32_t counts[2] = {};
  EXPECT_EQ(RTDExGetErrors(h, counts), 0);
  EXPECT_EQ(counts[0], 5u);
  EXPECT_EQ(counts[1], 7u);
  EXPECT_EQ(calls("rtdex"), (std::vector<std::string>{"rtdex-reset 0 1 1", "rtdex-reset 0 0 0", "rtdex-errors 0"}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(RTDExReset(other, 1, 1), -1);
  EXPECT_EQ(RTDExGetErrors(other, counts), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "IOCTL_RTDEX_RESET failed:  31\nIOCTL_GET_RTDEX_ERROR failed:  31\n");
  // This call answers 1 for success and 0 for an invalid handle, unlike the two above with their 0
  // and -1.
  EXPECT_EQ(RTDExSetReadLength(h, 4096), 1);
  EXPECT_EQ(RTDExSetReadLength(kInvalidHandle, 4096), 0);
}

// ---- the crate's data ------------------------------------------------------------------

// The blocks are the generator's, event for event: a test that knows the
// settings decodes what it expects.
TEST(DovoveData, FullEventsAsTheGeneratorMakesThem) {
  // The start lies 0x100 below bit 28, and steps of at most 100 over 3 x 170 events add no more
  // than 51000, so the timestamps can cross that bit just once.
  crate("board 0 130\nquiet\nevents 0 seed 7 start 0xFFFFF00 interval 50 channels 4 dac 10 f1 5 length 6");
  const HANDLE h = board0();
  EXPECT_EQ(fpga_read(h, 0x30), 6);
  EXPECT_EQ(fpga_read(h, 0x82), 4);
  start(h);
  const vhsadac_sim::DataSettings settings = vhsadac_sim::data_settings(0);
  EXPECT_EQ(settings.start, 0xFFFFF00u);
  // This second generator lives outside the loop because the events run on from block to block; a
  // new one for each block would start over at the first event.
  EventSource again(settings, 0);
  uint64_t last = settings.start;
  int dac = 0, flagged = 0, crossings = 0;
  for (int block = 0; block < 3; ++block) {
    const std::vector<uint16_t> w = next_block(h);
    std::vector<uint16_t> expected(kBlockWords);
    // An event here takes 12 words: tag and channel, three timestamp words, four trace words, then
    // e, v, f and a 0. The same size has to be used for the indexing below.
    const std::vector<Event> events = again.fill(expected.data(), 12, false, 4);
    ASSERT_EQ(w, expected) << "block " << block;
    ASSERT_EQ(events.size(), kBlockWords / 12);
    for (size_t i = 0; i < events.size(); ++i) {
      const uint16_t* e = &w[i * 12];
      const Event& ev = events[i];
      // The 48-bit timestamp is stored low word first: 0xFFFFF00 would be 0xFF00, 0x0FFF, 0. The
      // casts come before the shifts because a shift by 32 needs a 64-bit value.
      const uint64_t t = e[1] | static_cast<uint64_t>(e[2]) << 16 | static_cast<uint64_t>(e[3]) << 32;
      EXPECT_EQ(t, ev.timestamp);
      EXPECT_GT(t, last);
      EXPECT_LE(t - last, 100u);
      crossings += (last >> 28) != (t >> 28);
      last = t;
      if (ev.dac) {
        ++dac;
        EXPECT_EQ(e[0] & 0xFFF, 0xDAC);
        EXPECT_LT(e[0] >> 12, 3);
        EXPECT_EQ(e[8] | e[9] | e[10], 0);
      } else {
        EXPECT_EQ(e[0] & 0xFFF, 0xEAD);
        EXPECT_EQ(e[0] >> 12, ev.channel);
        EXPECT_LT(ev.channel, 4);
        EXPECT_EQ(e[8], ev.e);
        EXPECT_GE(ev.e, 200);
        EXPECT_LT(ev.e, 4600);
        EXPECT_EQ(e[9], ev.v);
        EXPECT_EQ(e[10], ev.f);
        // Only bit 1 may be set in these events, as only f1 is given in the scenario.
        EXPECT_EQ(ev.f & ~2, 0);
        flagged += ev.f != 0;
        EXPECT_GE(e[4], ev.v) << "the trace sits on the baseline";
      }
      EXPECT_EQ(e[11], 0);
    }
    // 170 events of 12 words fill 2040 of the 2048 words, which leaves 8 to check.
    EXPECT_TRUE(std::all_of(w.begin() + static_cast<std::ptrdiff_t>(events.size() * 12), w.end(),
                            [](uint16_t x) { return x == 0; }))
        << "the block's rest is 0";
  }
  // These lower bounds make sure that both kinds of event and the flag really occurred; without
  // them the branches above could pass untested.
  EXPECT_GT(dac, 20);
  EXPECT_GT(flagged, 50);
  EXPECT_EQ(crossings, 1) << "the timestamp crossed bit 28 once";
  EXPECT_EQ(calls("block"), (std::vector<std::string>{"block 0 0 events 170", "block 0 1 events 170",
                                                       "block 0 2 events 170"}));
}

TEST(DovoveData, CompactEvents) {
  crate("board 0 130\nquiet\nevents 0 compact 1 seed 3 dac 4 f0 3 f2 7 under 50 over 50");
  const HANDLE h = board0();
  // The low byte is the channel count, 16 by default, and compact mode adds 0x100.
  EXPECT_EQ(fpga_read(h, 0x82), 0x110);
  start(h);
  EventSource again(vhsadac_sim::data_settings(0), 0);
  const std::vector<uint16_t> w = next_block(h);
  std::vector<uint16_t> expected(kBlockWords);
  const std::vector<Event> events = again.fill(expected.data(), 0, true, 16);
  ASSERT_EQ(w, expected);
  // Four words an event divide the block evenly into 512 events, so there is no zero tail to
  // check.
  ASSERT_EQ(events.size(), kBlockWords / 4);
  int under = 0, over = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const uint16_t* e = &w[i * 4];
    const Event& ev = events[i];
    EXPECT_EQ(e[1], static_cast<uint16_t>(ev.timestamp));
    if (ev.dac) {
      EXPECT_EQ(e[0] & 0xFFF, 0xDAC);
      // A DAC event has room for all 48 timestamp bits, as it carries neither energy nor flags.
      EXPECT_EQ(e[2], static_cast<uint16_t>(ev.timestamp >> 16));
      EXPECT_EQ(e[3], static_cast<uint16_t>(ev.timestamp >> 32));
    } else {
      EXPECT_EQ(e[0] & 0xFFF, 0xEAD);
      EXPECT_EQ(e[2], ev.e);
      // Here only 28 timestamp bits fit, 16 in e[1] and 12 in e[3], with the flags in the top four
      // bits. A timestamp of 0x12345678 leaves 0x5678 and 0x234, and its leading 1 is lost.
      EXPECT_EQ(e[3] & 0xFFF, (ev.timestamp >> 16) & 0xFFF);
      EXPECT_EQ(e[3] >> 12, ev.f);
      // The two ranges exclude each other: a value with the top bit set, such as 0xFFFF, counts as
      // under, while 0x4001 counts as over.
      under += (ev.e & 0x8000) != 0;
      over += ev.e > 0x3FFF && !(ev.e & 0x8000);
    }
  }
  EXPECT_GT(under, 0);
  EXPECT_GT(over, 0);
}

// The ready bit, the release, the quota and the stops, as the acquisition
// program's loop meets them.
TEST(DovoveData, BlocksComeOneAtATime) {
  crate("board 0 130\nquiet\nblock 0 0xBAD 1 2\nevents 0 blocks 3");
  const HANDLE h = board0();
  std::vector<uint8_t> bytes(kBlockBytes);
  EXPECT_FALSE(ready(h)) << "not running";
  // Register 0x39 gets its run bit by hand here, to show that half of the start sequence isn't
  // enough.
  fpga_write(h, 0x39, 4);
  EXPECT_FALSE(ready(h)) << "the board register 0x1C not started";
  start(h);
  EXPECT_TRUE(ready(h));
  EXPECT_EQ(RTDExReadBuffer(h, bytes.data(), kBlockBytes), kBlockBytes);
  EXPECT_EQ(words_of(bytes)[0], 0xBAD) << "the scripted block comes first";
  EXPECT_TRUE(ready(h)) << "held until released";
  EXPECT_EQ(RTDExReadBuffer(h, bytes.data(), 8), 0u) << "nothing left of it";
  EXPECT_EQ(findBoard(h)->last_error, kErrorShortRead);
  // The release ends the scripted block and brings up the second one, the first from the
  // generator.
  release(h);
  EXPECT_TRUE(ready(h));
  // A set-up pulse drops the block; so does an RTDEx reset.
  const uint16_t c = fpga_read(h, 0x39);
  // Bit 9 is raised and lowered again with the other bits kept, so the run goes on and the next
  // block follows at once.
  fpga_write(h, 0x39, static_cast<uint16_t>(c | 0x200));
  fpga_write(h, 0x39, c);
  EXPECT_TRUE(ready(h)) << "the third block";
  RTDExReset(h, 1, 1);
  EXPECT_FALSE(ready(h)) << "the quota of three blocks is used up";
  // The scripted block counts towards the quota too: it, the one dropped by the pulse and the one
  // dropped by the reset make three.
  EXPECT_EQ(vhsadac_sim::blocks_ready(0), 3u);

  crate("board 0 130\nquiet");
  start(board0());
  EXPECT_TRUE(ready(board0()));
  // The reset drops the block that is still held before the board is stopped.
  RTDExReset(board0(), 0, 0);
  stop(board0());
  EXPECT_FALSE(ready(board0())) << "a stopped board makes no block";
}

// One reader per board, as the acquisition threads run, with register
// traffic from another thread; every board delivers its own events.
TEST(DovoveData, BoardsReadAtOnce) {
  // Boards 0 to 3 take slots 0 to 3 of type 0. Board 4 is a 134, listed under type 1, so no reader
  // touches it.
  crate("quiet\nboard 0 130\nboard 1 130\nboard 2 141\nboard 3 142\nboard 4 134\n"
        "events 0 blocks 40\nevents 1 blocks 40 seed 2\nevents 2 blocks 40 compact 1\nevents 3 blocks 40");
  constexpr int kBoards = 4, kBlocks = 40;
  std::vector<std::thread> readers;
  std::atomic<bool> done{false};
  std::vector<std::vector<std::vector<uint16_t>>> got(kBoards);
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own element, so no lock is needed. The index is captured by value because the loop goes on
  // changing it.
  for (int b = 0; b < kBoards; ++b) {
    readers.emplace_back([b, &got] {
      const HANDLE h = getBoardHandle(0, b);
      start(h);
      std::vector<uint8_t> bytes(kBlockBytes);
      while (got[b].size() < kBlocks) {
        if (!ready(h)) continue;
        // A read that comes up short is tried again without a release, so the held block isn't
        // given up.
        if (RTDExReadBuffer(h, bytes.data(), kBlockBytes) != kBlockBytes) continue;
        got[b].push_back(words_of(bytes));
        release(h);
      }
    });
  }
  std::thread registers([&done] {
    for (uint32_t i = 0; !done; ++i) {
      const HANDLE h = getBoardHandle(0, static_cast<int>(i % kBoards));
      Vhsadac16_WriteFpgaReg(h, 0x40, i);
      Vhsadac16_ReadFpgaReg(h, 0x40);
      std::this_thread::yield();
    }
  });
  for (std::thread& t : readers) t.join();
  // The flag is set only after the readers are joined, so the register traffic lasts through the
  // whole readout.
  done = true;
  registers.join();
  for (int b = 0; b < kBoards; ++b) {
    EventSource again(vhsadac_sim::data_settings(b), b);
    for (int k = 0; k < kBlocks; ++k) {
      std::vector<uint16_t> expected(kBlockWords);
      // Board 2 is the compact one. In that mode the event size passed has no effect:
      // CompactEvents passes 0 and this call 16.
      again.fill(expected.data(), 16, b == 2, 16);
      ASSERT_EQ(got[b][k], expected) << "board " << b << " block " << k;
    }
    EXPECT_EQ(findBoard(getBoardHandle(0, b))->state, kStateIdle);
  }
}

}  // namespace
