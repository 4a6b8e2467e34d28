// The CAEN digitiser translator and the digitiser disc handler on the
// stand-in host: coincidence windows, the time-stamp wrap, the output
// layout, coincidences split over blocks, hits that outlive their block,
// small buffers, and the byte orders of the disc files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blockfile.h"
#include "caen_translator.h"
#include "digitiser/digitiser_gen.h"
#include "input_host.h"
#include "plugin_symbols.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"

namespace {

using digitiser_test::CaenHit;
using digitiser_test::Words;

sort_cntl_struct cntl;

// The words of every buffer the translator returned, and its last result.
struct Output {
  std::vector<std::vector<uint16_t>> buffers;
  int last = 0;
};

// The buffer as a strict reader sees it, its event lengths (16-bit words
// here) turned into bytes first.
tarquen_test::Buffer parse(std::vector<uint16_t> w) {
  // Walks from header to header until the end marker, whose length word is 0. The length is read
  // before it is rewritten, since the step counts words: an event of 24 words gets 48, and the
  // next header is looked for at index 24. The doubled value has to fit 16 bits, so this holds for
  // events of up to 32767 words.
  std::size_t i = 0;
  while (i + 1 < w.size() && w[i] == 0xFFFF && w[i + 1] != 0) {
    const std::size_t words = w[i + 1];
    w[i + 1] = static_cast<uint16_t>(2 * words);
    i += words;
  }
  return tarquen_test::read_buffer(w.data(), 2 * w.size());
}

// The channels of each event (short groups 1..26 are channel + 1).
std::vector<std::vector<int>> channels_of(const Output& r) {
  std::vector<std::vector<int>> events;
  for (const auto& b : r.buffers) {
    const auto parsed = parse(b);
    // A non-fatal check, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(parsed.error, "");
    for (const auto& e : parsed.events) {
      // Only short groups are taken, so a hit's trace, which is a long group, does not list its
      // channel twice.
      std::vector<int> chans;
      for (const auto& it : e.items)
        if (it.kind == tarquen_test::Item::kShort) chans.push_back(static_cast<int>(it.number) - 1);
      events.push_back(chans);
    }
  }
  return events;
}

class Caen : public ::testing::Test {
 protected:
  void SetUp() override {
    sort_cntl = &cntl;
    // The translator keeps hits in its queues between calls, so every test, and every case that
    // calls SetUp itself, starts from reset().
    caen_translator::reset();
    ASSERT_EQ(tarquen_translator_init(), 0);
    input_host::queued.clear();
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = 0;
  }
  Output run(const std::vector<std::vector<uint64_t>>& blocks, std::size_t bytes = 65536) {
    for (const auto& b : blocks) input_host::queued.push_back(b);
    Output r;
    // Guard words of 0x5A5A beyond outend show a write past the end; only the first bytes / 2
    // words are offered to the translator.
    std::vector<uint16_t> buf(bytes / 2 + 64, 0x5A5A);
    for (int calls = 0; calls < 100000; ++calls) {
      std::fill(buf.begin(), buf.end(), 0x5A5A);
      short* out = reinterpret_cast<short*>(buf.data());
      r.last = tarquen_translator(1, out, out + bytes / 2);
      if (r.last <= 0) break;
      EXPECT_LE(static_cast<std::size_t>(r.last), bytes);
      for (std::size_t k = bytes / 2; k < buf.size(); ++k) EXPECT_EQ(buf[k], 0x5A5A) << "written past outend";
      r.buffers.emplace_back(buf.begin(), buf.begin() + r.last / 2);
    }
    return r;
  }
};

TEST_F(Caen, CoincidenceWindowsAndTheTimeStampWrap) {
  struct Case {
    const char* name;
    std::vector<std::vector<CaenHit>> blocks;  // one input event per block
    std::vector<std::vector<int>> events;
  };
  const uint32_t top = 0xFFFFFFFFu;
  // An event takes hits less than 100 ticks after its first one, one per channel, with differences
  // taken modulo 2^32. From top - 20 to 30 is 51 ticks, so that pair joins across the wrap. From
  // top - 255 it is 155 ticks to top - 100 but only 80 to top - 175, which is why channel 1 stands
  // alone in one case and joins channel 0 in the other.
  const std::vector<Case> cases = {
      {"99 ticks in, 100 out", {{{0, 1000}, {3, 1099}, {5, 1100}}}, {{0, 3}, {5}}},
      {"window counted from the earliest head", {{{5, 1100}, {0, 1000}, {3, 1099}}}, {{0, 3}, {5}}},
      {"one hit of a channel per event", {{{4, 500}, {4, 550}}}, {{4}, {4}}},
      {"hits near the top go first after a wrap", {{{0, top - 255}}, {{1, top - 100}, {2, 16}}}, {{0}, {1}, {2}}},
      {"a hit of the next block joins an event near the top", {{{0, top - 255}}, {{1, top - 175}, {2, 16}}},
       {{0, 1}, {2}}},
      {"a window across the wrap", {{{0, top - 20}, {1, 30}}}, {{0, 1}}},
      {"a coincidence split over two blocks", {{{0, 1000}}, {{1, 1050}}, {{2, 9000}}}, {{0, 1}, {2}}},
  };
  for (const Case& c : cases) {
    SetUp();
    std::vector<std::vector<uint64_t>> blocks;
    for (const auto& hits : c.blocks) blocks.push_back(Words().event(hits).block());
    const Output r = run(blocks);
    EXPECT_EQ(channels_of(r), c.events) << c.name;
    EXPECT_EQ(r.last, 0) << c.name;
    EXPECT_EQ(goodevents, static_cast<int>(c.events.size())) << c.name;
  }
}

TEST_F(Caen, EventLayoutWithAndWithoutTrace) {
  const std::vector<uint16_t> trace = {10, 11, 12, 13, 14, 15, 16, 17};
  const Output r = run({Words().event({{2, 0x00012345, 0x0111}, {7, 0x00012349, 0x0777, trace}}).block()});
  ASSERT_EQ(r.buffers.size(), 1u);
  // The length, 24, counts words: 2 for the header, 6 for each short group, 10 for the long one.
  // 0x4503 is group 3 (channel 2) with five words: the energy, 0, the time stamp 0x00012345 as
  // high and low halves, and 0. 0x8008 with 263 is the trace of channel 7, eight words under
  // number 256 + 7.
  const std::vector<uint16_t> want = {0xFFFF, 24,     0x4503, 0x0111, 0, 0x0001, 0x2345, 0, 0x4508, 0x0777, 0,
                                      0x0001, 0x2349, 0,      0x8008, 263, 10,   11,     12, 13,    14,     15,
                                      16,     17,     0xFFFF, 0x0000};
  EXPECT_EQ(r.buffers[0], want);
}

TEST_F(Caen, OddTracesArePaddedSoLaterItemsStayAligned) {
  // Header and trace of channel 1 take 2 + 3 words, so one pad word is needed to bring the next
  // item to a 32-bit boundary. The count stays 3, and group 257 must come back without the pad.
  const Output r = run({Words().event({{1, 500, 1, {7, 8, 9}}, {2, 510, 2}}).block()});
  ASSERT_EQ(r.buffers.size(), 1u);
  const auto b = parse(r.buffers[0]);
  ASSERT_EQ(b.error, "");
  ASSERT_EQ(b.events.size(), 1u);
  const auto* g = b.events[0].group(257);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->words, (std::vector<uint16_t>{7, 8, 9}));
  ASSERT_NE(b.events[0].group(3), nullptr);
  EXPECT_EQ(b.events[0].group(3)->words[0], 2);
}

TEST_F(Caen, OtherGroupsAndUnstampedHitsLeaveTheQueuesAlone) {
  Words w;
  // Neither hit may be queued: channel 0's carries 300 as its last value, and channel 1's has no
  // time stamp.
  w.event({{0, 100, 1, {}, 300}, {1, caen_translator::kNoTimestamp, 2}});
  w.raw({0xFFFF, 8, 0x4104, 0x0005});  // a short group is passed over
  w.event({{3, 200, 3}});
  input_host::queued.push_back(w.block());
  ASSERT_GT(input_get_next_block(1), 0);
  inbuf = nullptr;  // the translator takes this block as the host's current one
  std::vector<uint16_t> buf(32768);
  short* out = reinterpret_cast<short*>(buf.data());
  // One call scans the block, finds the input's end and writes the one event.
  const int r = tarquen_translator(1, out, out + buf.size());
  ASSERT_GT(r, 0);
  for (int c = 0; c < caen_translator::kChannels; ++c) EXPECT_EQ(caen_translator::pending(c), 0);
  EXPECT_EQ(channels_of({{std::vector<uint16_t>(buf.begin(), buf.begin() + r / 2)}, r}),
            (std::vector<std::vector<int>>{{3}}));
}

TEST_F(Caen, BrokenBlocksAreDroppedFromWhereTheyBreak) {
  Words w;
  w.event({{0, 100, 1}});
  // 0x8010 announces 16 body words, and 40 bytes would hold them, but only four follow, so channel
  // 1's hit is lost while channel 0's, already read, stays.
  w.raw({0xFFFF, 40, 0x8010, 257, 1, 0, 0, 200});  // a long group cut by the block's end
  // The second block does not open with 0xFFFF, so its channel 2 hit is lost as well; the third
  // block is read as usual.
  const Output r = run({w.block(), Words().raw({0x1234}).event({{2, 150}}).block(), Words().event({{4, 300}}).block()});
  EXPECT_EQ(channels_of(r), (std::vector<std::vector<int>>{{0}, {4}}));
}

TEST_F(Caen, HitsPendingWhenTheirBlockGoesBackKeepTheirWords) {
  // Channel 0's hit lags far behind the others: its block goes back to the
  // host (which overwrites it) long before the hit is built into an event.
  std::vector<std::vector<uint64_t>> blocks;
  blocks.push_back(Words().event({{0, 100000, 0x0ABC, {1, 2, 3, 4}}, {1, 100}}).block());
  // Nine more blocks, all with channel 1 hits earlier than 100000, keep channel 0's hit waiting
  // while the blocks go by.
  for (uint32_t t = 1000; t < 10000; t += 1000) blocks.push_back(Words().event({{1, t}}).block());
  const Output r = run(blocks);
  const auto events = channels_of(r);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), std::vector<int>{0});
  const auto last = parse(r.buffers.back());
  ASSERT_FALSE(last.events.empty());
  const auto& e = last.events.back();
  ASSERT_NE(e.group(1), nullptr);
  EXPECT_EQ(e.group(1)->words, (std::vector<uint16_t>{0x0ABC, 0, 0x0001, 0x86A0, 0}));
  ASSERT_NE(e.group(256), nullptr);
  EXPECT_EQ(e.group(256)->words, (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_GE(caen_translator::losses().hits_copied, 1);
  EXPECT_TRUE(input_host::held.empty()) << "every block given back at the end";
}

TEST_F(Caen, EveryHitArrivesOnceWhateverTheBufferSize) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint64_t>> blocks;
  std::map<int, int> sent;  // energy -> count
  // This is 65536 ticks before the wrap; at 500 ticks an event, the 132nd of the 320 input events
  // starts 36 ticks before it.
  uint32_t t = 0xFFFF0000u;  // runs across the wrap
  int energy = 1;
  for (int b = 0; b < 40; ++b) {
    Words w;
    for (int e = 0; e < 8; ++e) {
      std::vector<CaenHit> hits;
      std::set<int> used;
      // The bound is drawn again on every pass, so an event gets one to four tries; a channel
      // already used is skipped without using up an energy.
      for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
        const int c = static_cast<int>(rng() % 26);
        if (!used.insert(c).second) continue;
        std::vector<uint16_t> tr(rng() % 12, 0x0101);
        hits.push_back({c, t + static_cast<uint32_t>(rng() % 40), static_cast<uint16_t>(energy), tr});
        // Energies are unique and stay at or below 1280 (320 events of four hits), so each one
        // identifies its hit within 16 bits.
        ++sent[energy++];
      }
      w.event(hits);
      t += 500;
    }
    blocks.push_back(w.block());
  }
  // The largest event possible here has four hits, each with 6 words plus 14 for an 11-word trace
  // with its header and pad: 2 + 4 * 20 = 82 words, or 164 bytes. It fits even the 512-byte
  // buffer, so nothing may be dropped.
  for (std::size_t bytes : {std::size_t{512}, std::size_t{4096}, std::size_t{65536}}) {
    SetUp();
    const Output r = run(blocks, bytes);
    std::map<int, int> got;
    for (const auto& buf : r.buffers) {
      const auto b = parse(buf);
      ASSERT_EQ(b.error, "") << bytes;
      for (const auto& e : b.events)
        for (const auto& it : e.items)
          if (it.kind == tarquen_test::Item::kShort) ++got[it.words[0]];
    }
    EXPECT_EQ(got, sent) << bytes;
    EXPECT_EQ(badevents, 0);
  }
}

// Hits still pending when a run starts again (the last one was flushed
// after a full buffer, before they were built) are told in the sort log.
TEST_F(Caen, HitsLeftPendingByTheLastRunAreToldAtTheNextStart) {
  Words w;
  // Stamps 1000 apart make 40 separate events of eight words. They need 320 words and the buffer
  // has 256, so the first call must leave hits unbuilt.
  for (uint32_t k = 0; k < 40; ++k) w.event({{static_cast<int>(k % 26), 1000 + 1000 * k, 7}});
  input_host::queued.push_back(w.block());
  input_host::sortlog.clear();
  std::vector<uint16_t> buf(256);
  short* out = reinterpret_cast<short*>(buf.data());
  ASSERT_GT(tarquen_translator(1, out, out + buf.size()), 0);  // a full buffer; hits still pending
  int pending = 0;
  for (int c = 0; c < caen_translator::kChannels; ++c) pending += caen_translator::pending(c);
  ASSERT_GT(pending, 0);
  // The init reports the leftover hits and also clears them, which is why the second init below
  // logs nothing.
  ASSERT_EQ(tarquen_translator_init(), 0);
  EXPECT_NE(input_host::sortlog.find("Caen: " + std::to_string(pending) + " hits still pending from the last run were not built into events"),
            std::string::npos)
      << input_host::sortlog;
  EXPECT_EQ(caen_translator::pending(0), 0);
  input_host::sortlog.clear();
  ASSERT_EQ(tarquen_translator_init(), 0);
  EXPECT_EQ(input_host::sortlog, "");
}

TEST_F(Caen, AnEventNoBufferCanHoldIsDroppedAndCounted) {
  // 1200 bytes of trace cannot fit a 512-byte buffer; the events before and after this one must
  // still come out.
  const std::vector<uint16_t> big(600, 3);
  const Output r = run({Words().event({{0, 100}}).event({{1, 5000, 9, big}}).event({{2, 9000}}).block()}, 512);
  EXPECT_EQ(channels_of(r), (std::vector<std::vector<int>>{{0}, {2}}));
  EXPECT_EQ(badevents, 1);
  EXPECT_EQ(caen_translator::losses().events_dropped, 1);
}

// ---- the disc handler ---------------------------------------------------------------

class CaenDisc : public Caen {
 protected:
  void SetUp() override {
    Caen::SetUp();
    tmp_ = std::make_unique<plosk::test::TempDir>();
    dir_ = tmp_->path();
    std::snprintf(basedir, sizeof basedir, "%s", dir_.c_str());
    // Cleared last, so that the log holds only what the test itself causes.
    input_host::sortlog.clear();
  }
  std::unique_ptr<plosk::test::TempDir> tmp_;
  std::string dir_;
};

TEST_F(CaenDisc, BothByteOrdersGiveTheSameWords) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(input_handler_init(), 1);
  EXPECT_EQ(input_handler_type, DISC_HANDLER);
  EXPECT_NE(input_host::sortlog.find("Starting Caen Disc input handler ..."), std::string::npos);
  const std::vector<uint64_t> data = Words().event({{2, 0x00012345, 0x0111}, {7, 0x12349, 7, {1, 2, 3}}}).block();
  for (bool foreign : {false, true}) {
    const std::string path = dir_ + "/run.dat";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    blockfile::Writer w(fd, 16384, foreign ? blockfile::kOtherOrder : blockfile::kSameOrder, 2);
    w.set_foreign(foreign);
    ASSERT_TRUE(w.write_block({reinterpret_cast<const unsigned char*>(data.data()), data.size() * 8}, 1));
    // The padding between the blocks must be skipped: the second read has to return the second
    // block.
    ASSERT_TRUE(w.write_padding());
    ASSERT_TRUE(w.write_block({reinterpret_cast<const unsigned char*>(data.data()), data.size() * 8}, 2));
    close(fd);
    input_host::disc_path = path;
    ASSERT_EQ(input_handler_open(1), 0);
    std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
    for (int k = 0; k < 2; ++k) {
      int offset = 0;
      const int r = input_handler_read(1, buf.data(), &offset);
      ASSERT_EQ(r, static_cast<int>(data.size() * 8)) << foreign;
      // The handler puts the data 24 bytes into the buffer and reports that offset, so the
      // comparison starts there.
      EXPECT_EQ(offset, 24);
      EXPECT_EQ(std::memcmp(buf.data() + 24, data.data(), data.size() * 8), 0) << "foreign " << foreign;
    }
    int offset = 0;
    EXPECT_EQ(input_handler_read(1, buf.data(), &offset), 0);
    input_handler_close(1, 0);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(input_host::sortlog.find("Closed"), std::string::npos);
}

TEST(DigitiserDiscPlugins, ExportOnlyTheContract) {
  for (const char* so : {"ZQsortInputCaenDigitiserDisc.so", "ZQsortInputAfroditeDisc.so"}) {
    const std::string plugin = plosk::test::lib_path(so);
    const std::set<std::string> defined = plugin_test::symbols(plugin, true);
    for (const char* entry : {"input_handler_init", "tarquen_translator_init", "input_handler_open",
                              "input_handler_setpos", "input_handler_read", "input_handler_close",
                              "input_handler_flush", "input_handler_command", "tarquen_translator"})
      EXPECT_TRUE(defined.count(entry)) << so << " " << entry;
    // Names with a leading underscore are let through, as the toolchain adds such symbols itself,
    // for example _init.
    for (const std::string& name : defined)
      EXPECT_TRUE(name.rfind("input_handler_", 0) == 0 || name.rfind("tarquen_translator", 0) == 0 || name[0] == '_')
          << so << " exports " << name;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // What the plugin leaves undefined must come from the program that loads it, apart from names
    // starting with two underscores. Sanitizer builds skip this, since they add references to
    // their own runtime.
    const std::set<std::string> host = plugin_test::symbols(plosk::test::bin_path("ZQsortInput"), true);
    for (const std::string& name : plugin_test::symbols(plugin, false)) {
      if (name.rfind("__", 0) == 0) continue;
      EXPECT_TRUE(host.count(name)) << so << ": " << name << " is not exported by ZQsortInput";
    }
#endif
  }
}

}  // namespace
