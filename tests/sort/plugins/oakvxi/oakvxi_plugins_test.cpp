// The Oak Ridge, Stony Brook and raw VXI plug-ins loaded into the stand-in
// input host: the Oak Ridge address map and its errors, repeated addresses
// and cut events; the Oak Ridge tape's file marks and the disc's "DATA"
// records; the Stony Brook FERA groups and repeated sub-addresses; the raw
// VXI group order, dropped and bad events; and the on-medium byte orders
// (Oak Ridge least significant byte first, raw VXI most significant byte
// first) from tape images and disc files, decoded as the formats' rules
// say on this machine.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_host.h"
#include "oakvxi/oakvxi_gen.h"
#include "plugin_symbols.h"
#include "sort_input_plugin.h"
#include "tape_fixture.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"

// The host's block counters, which the Oak Ridge disc handler counts in.
extern "C" {
// The fixture sets goodblocks to 0 before each test; badblocks is not reset there, so a test that
// wants to check it has to clear it first.
int goodblocks = 0, badblocks = 0;
}

namespace {

using namespace oakvxi_test;
using tapesim::Item;
using tapetest::Plugin;
using tapetest::SimFolder;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The plug-ins, each loaded once for the whole test program.
Plugin& plugin(const std::string& name) {
  // The map is static, so a plug-in stays loaded from one test to the next and keeps its own
  // variables. A test must therefore run start() before it translates, or it works with the tables
  // an earlier test set up. Holding the plug-ins by pointer keeps the returned references valid as
  // the map grows.
  static std::map<std::string, std::unique_ptr<Plugin>> loaded;
  auto& p = loaded[name];
  if (!p) p = std::make_unique<Plugin>(std::string(PLOSK_PLUGIN_DIR) + "/" + name + ".so");
  return *p;
}

// The events of a translated buffer, each as its words.
std::vector<Words> split_events(const uint16_t* w, std::size_t bytes) {
  std::vector<Words> events;
  // An event is 0xFFFF, then its length in bytes counting these two words, then its groups. A
  // length of 12 is 6 words, so the next event starts at i + 6. A length of 0, another first word
  // or the end of the bytes stops the walk.
  for (std::size_t i = 0; i + 1 < bytes / 2 && w[i] == 0xFFFF && w[i + 1] != 0; i += w[i + 1] / 2)
    events.emplace_back(w + i, w + i + w[i + 1] / 2);
  return events;
}

// What translate() gathers over its calls up to the one that returned 0 or less.
struct Translated {
  std::vector<Words> events;  // of every buffer, in order
  // Calls that returned data; the call that ended the input is not counted.
  int buffers = 0;
  int last = 0;               // the call's result that ended the input
  // The first complaint only, since later ones may just follow from it; empty if there was none.
  std::string error;          // what the strict reader found wrong
};

// Puts the globals that the plug-ins share with their host into a known state for each test. The
// usual order is config(), then start(), then either translate() for the translator alone or open
// and read_file() for the medium handler. The two halves are not joined here: words read from a
// medium reach a translator only when the test queues them itself.
class OakVxi : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZQSORT_WAIT_DIVISOR", "1000", 1);
    // A new control structure for each test, so trace levels and stream records set by one test do
    // not reach the next. The global sort_cntl only borrows it.
    cntl_ = std::make_unique<sort_cntl_struct>();
    sort_cntl = cntl_.get();
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/oakvxi-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The same folder that config() writes .zqsort.cf to, so that the init finds this test's
    // configuration.
    std::snprintf(basedir, sizeof basedir, "%s", dir);
    input_host::queued.clear();
    input_host::sortlog.clear();
    // No block is in hand, so a translator has to begin with a newly queued block and not in the
    // middle of one from an earlier test.
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = goodblocks = 0;
    input_run_state = 5;
    discfd = 0;
  }
  void TearDown() override {
    // The structure is freed with the fixture after this, so the global must not go on pointing at
    // it.
    sort_cntl = nullptr;
    std::filesystem::remove_all(dir_);
  }
  // Works at once, also between two calls of a plug-in. It writes through sort_cntl, so it can be
  // used only between SetUp and TearDown.
  void trace(int level) { sort_cntl->input_trace = level; }
  // Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
  // text is on disc before a following start() reads it.
  void config(const std::string& text) { std::ofstream(dir_ + "/.zqsort.cf") << text; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // The plug-in's handler and translator initialised: the init's result.
  int start(const std::string& name) {
    Plugin& p = plugin(name);
    EXPECT_TRUE(p.ok()) << name;
    // The handler's init must answer 1 even when the configuration is bad or absent; such an error
    // shows only in the translator init's result, 0 or -1, which is returned for the test to
    // judge.
    EXPECT_EQ(p.entry<input_handler_init_fn>("input_handler_init")(), 1);
    return p.entry<tarquen_translator_init_fn>("tarquen_translator_init")();
  }

  // Runs the plug-in's translator over the blocks into buffers of `bytes`.
  Translated translate(const std::string& name, const std::vector<std::vector<uint64_t>>& blocks,
                       std::size_t bytes = 65536) {
    auto tr = plugin(name).entry<tarquen_translator_fn>("tarquen_translator");
    // Added behind whatever is still queued. A test that translates several times and may have
    // left blocks over has to clear the queue itself.
    for (const auto& b : blocks) input_host::queued.push_back(b);
    Translated t;
    // The 16 words past the usable part are a guard. With bytes = 1000 the translator may fill
    // words 0 to 499, and word 500 must still be 0x5A5A after each call.
    std::vector<uint16_t> buf(bytes / 2 + 16, 0x5A5A);
    // The limit keeps a translator that never reports the end of its input from hanging the test.
    for (int calls = 0; calls < 100000; ++calls) {
      // The third argument points just past the last usable word. A positive result is the number
      // of bytes filled; 0 or less ends the input.
      const int r = tr(1, reinterpret_cast<short*>(buf.data()), reinterpret_cast<short*>(buf.data() + bytes / 2));
      if (r <= 0) {
        t.last = r;
        break;
      }
      ++t.buffers;
      EXPECT_LE(static_cast<std::size_t>(r), bytes);
      EXPECT_EQ(buf[bytes / 2], 0x5A5A) << "written past the buffer's end";
      // The buffer is not cleared between calls, so words of the previous call may lie behind the
      // new ones. Both readers are therefore bounded by r, and the strict reader must come out at
      // exactly r bytes.
      const auto parsed = tarquen_test::read_buffer(buf.data(), static_cast<std::size_t>(r));
      if (!parsed.error.empty() && t.error.empty()) t.error = parsed.error;
      EXPECT_EQ(parsed.bytes, static_cast<std::size_t>(r));
      for (auto& e : split_events(buf.data(), static_cast<std::size_t>(r))) t.events.push_back(std::move(e));
    }
    return t;
  }

  // A tape run record for stream 1.
  void tape_record(const char* volume, const char* file_name) {
    // Streams are numbered from 1 in the plug-in calls but from 0 in this array, so stream 1 is
    // input[0].
    input_stream_struct& i = sort_cntl->input[0];
    // Cleared first, so that no field of the previous run's record survives when a test goes on to
    // a second file.
    i.data_record = datarec{};
    std::snprintf(i.data_record.vol_name, sizeof i.data_record.vol_name, "%s", volume);
    std::snprintf(i.data_record.file_name, sizeof i.data_record.file_name, "%s", file_name);
    std::snprintf(i.device, sizeof i.device, "st0");
  }

  // Reads blocks until the end of the file: each block's words (host
  // order) and the result that ended the file.
  std::pair<std::vector<Words>, int> read_file(const std::string& name) {
    auto rd = plugin(name).entry<input_handler_read_fn>("input_handler_read");
    std::vector<Words> blocks;
    std::vector<char> buffer(SORT_INPUT_BLOCK_BYTES);
    // The limit stops a handler that never reports an end of file; the loop then falls through to
    // the result 99.
    for (int k = 0; k < 1000; ++k) {
      // Set to -1 before each read, so that a handler that returns data without saying where it
      // starts is noticed below.
      int offset = -1;
      const int n = rd(1, buffer.data(), &offset);
      if (n <= 0) return {blocks, n};
      EXPECT_GE(offset, 0);
      Words w(static_cast<std::size_t>(n) / 2);
      // The data may start after a record header (8 bytes into the buffer for the Oak Ridge disc).
      // Copying the bytes avoids any demand on the alignment of that place.
      std::memcpy(w.data(), buffer.data() + offset, 2 * w.size());
      blocks.push_back(std::move(w));
    }
    // A positive value cannot be mistaken for a real end, which is 0 or negative, so a test that
    // expects 0 fails.
    return {blocks, 99};
  }

  std::unique_ptr<sort_cntl_struct> cntl_;
  std::string dir_;
};

// Joins the events without gaps into one block in host order, as a handler would deliver it;
// kOakPad is what host_block fills up with.
std::vector<uint64_t> oak_block(const std::vector<Words>& events) {
  Words w;
  for (const Words& e : events) append(w, e);
  return host_block(w, kOakPad);
}

// ---- Oak Ridge translator ----------------------------------------------------------

const OakConfig kOakConfig = {{5, {1, 2, 3}}, {7, {10, 11}}, {200, {1023, 0}}};

// Compares the translator with the model in oak_expected, and two events with words written out by
// hand, so that a mistake shared by model and translator would still show. In 0x4305 the 3 is the
// number of items and the low byte the group, 5.
TEST_F(OakVxi, OakRidgeEventsBecomeTheConfiguredGroupsInTheOrderMet) {
  config(oak_config_text(kOakConfig));
  // Set before start(), since the line looked for below is printed by the init. Address 3 is the
  // third of group 5, and items count from 0, hence "item 2".
  trace(5);
  testing::internal::CaptureStdout();
  ASSERT_EQ(start("ZQsortInputOakRidgeDisc"), 0);
  const std::string init = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(init, "OakRidge format translator init completed ...")) << init;
  EXPECT_TRUE(has(init, "ORformat init: i 3 group 5 item 2 ...")) << init;
  EXPECT_TRUE(has(input_host::sortlog, "Starting Oakridge Disc input handler ...\n"));
  trace(0);
  const std::vector<Pairs> events = {
      {{1, 100}, {2, 200}, {3, 300}},   // one whole group: 0x4305
      {{3, 30}, {10, 7}},               // items not met are 0; two items padded
      {{11, 5}, {1, 9}},                // groups in the order first met
      {{500, 1}},                       // no configured group: an empty event
      {{0x4001, 42}},                   // the address is the low 14 bits
      {{2000, 1}, {2, 5}},              // an address beyond the tables is passed over
      {{1023, 8}, {0, 9}},
  };
  std::vector<Words> words;
  std::vector<Words> expected;
  for (const Pairs& e : events) {
    words.push_back(oak_event(e));
    expected.push_back(oak_expected(kOakConfig, e));
  }
  // Nothing is added to expected for this one, so an event made of it would upset both the count
  // of events and goodevents.
  words.push_back(oak_event({}));  // the end word alone makes nothing
  const Translated t = translate("ZQsortInputOakRidgeDisc", {oak_block(words)});
  EXPECT_EQ(t.error, "");
  ASSERT_EQ(t.events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(t.events[i], expected[i]) << "event " << i;
  EXPECT_EQ(t.events[0], (Words{0xFFFF, 12, 0x4305, 100, 200, 300}));
  // Length 4 is the two leading words alone. Such an event is still written and still counted
  // good, which is why goodevents below equals the number of all seven events.
  EXPECT_EQ(t.events[3], (Words{0xFFFF, 4}));
  EXPECT_EQ(goodevents, static_cast<int>(events.size()));
  EXPECT_EQ(badevents, 0);
  EXPECT_EQ(t.last, 0);
}

TEST_F(OakVxi, OakRidgeConfigurationEndsAtABlankLine) {
  // The comment line is passed over, but the blank line ends the map, so group 6 is not known and
  // address 7 yields an empty event. Address 2 is the second of group 5's three, giving the items
  // 0, 4, 0.
  config("# map\ngroup 5 1 2 3\n\ngroup 6 7\n");
  ASSERT_EQ(start("ZQsortInputOakRidgeTape"), 0);
  const Translated t = translate("ZQsortInputOakRidgeTape", {oak_block({oak_event({{7, 1}}), oak_event({{2, 4}})})});
  ASSERT_EQ(t.events.size(), 2u);
  EXPECT_EQ(t.events[0], (Words{0xFFFF, 4}));
  EXPECT_EQ(t.events[1], (Words{0xFFFF, 12, 0x4305, 0, 4, 0}));
}

TEST_F(OakVxi, OakRidgeConfigurationErrorsMakeTheInitFail) {
  // The cases cover an absent file, a wrong keyword, a group without addresses, and numbers just
  // outside the ranges 0 to 255 for groups and 0 to 1023 for addresses. In the last one a valid
  // first record does not save the init from a bad second.
  const struct {
    const char* text;  // nullptr: no file
    const char* message;
  } cases[] = {
      {nullptr, "Oakridge init: File open error <"},
      {"grup 5 1\n", "Oakridge init: Invalid config record <grup 5 1>"},
      {"group 5\n", "Oakridge init: Invalid config record <group 5>"},
      {"group 256 1\n", "Oakridge init: Invalid config record <group 256 1>"},
      {"group -1 3\n", "Oakridge init: Invalid config record <group -1 3>"},
      {"group 5 1 1024\n", "Oakridge init: Invalid config record <group 5 1 1024>"},
      {"group 5 1 -2\n", "Oakridge init: Invalid config record <group 5 1 -2>"},
      {"group 4 9\ngroup x 1\n", "Oakridge init: Invalid config record <group x 1>"},
  };
  for (const auto& c : cases) {
    // Without this a case that wants no file could find the text of the case before it.
    std::filesystem::remove(file(".zqsort.cf"));
    if (c.text != nullptr) config(c.text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(start("ZQsortInputOakRidgeDisc"), -1) << (c.text ? c.text : "no file");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(out, c.message)) << out;
  }
}

// The second event gives address 1 twice. It is counted bad once, and the third event goes with it
// although nothing is wrong with it and it is not counted at all. Translation starts afresh at the
// next block, so {3, 8} comes out.
TEST_F(OakVxi, OakRidgeRepeatedAddressDropsTheRestOfTheBlock) {
  config(oak_config_text(kOakConfig));
  ASSERT_EQ(start("ZQsortInputOakRidgeDisc"), 0);
  trace(2);
  const std::vector<std::vector<uint64_t>> blocks = {
      oak_block({oak_event({{1, 10}, {2, 20}}), oak_event({{1, 5}, {3, 1}, {1, 6}}), oak_event({{3, 7}})}),
      oak_block({oak_event({{3, 8}})})};
  testing::internal::CaptureStdout();
  const Translated t = translate("ZQsortInputOakRidgeDisc", blocks);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "Oakridge handler: block skipped, repeated data")) << out;
  ASSERT_EQ(t.events.size(), 2u);
  EXPECT_EQ(t.events[0], oak_expected(kOakConfig, {{1, 10}, {2, 20}}));
  EXPECT_EQ(t.events[1], oak_expected(kOakConfig, {{3, 8}}));
  EXPECT_EQ(badevents, 1);
  EXPECT_EQ(goodevents, 2);
}

TEST_F(OakVxi, OakRidgeEventsCutByTheBlockEndOrTooLongAreDropped) {
  config(oak_config_text(kOakConfig));
  ASSERT_EQ(start("ZQsortInputOakRidgeDisc"), 0);
  // Events without their end word at a block's end (the last one's address
  // word without its value): dropped, counted bad and told in the sort log;
  // then one of 1100 pairs of an address whose value is 0 (never "met"),
  // which is bad and read over to its end word.
  input_host::sortlog.clear();
  // Repeats are noticed only for an address that already has a nonzero value, so these zeros get
  // past that check and the event can fail only by its length.
  Words flood;
  for (int k = 0; k < 1100; ++k) append(flood, {3, 0});
  append(flood, {0xFFFF, 0});
  testing::internal::CaptureStdout();
  // In the first block the event of addresses 1 and 2 is whole and is kept; the words from 3, 3
  // onwards have no end word. In the second block the event after the overlong one must survive,
  // unlike after a repeated address, where the rest of the block is lost.
  const Translated t = translate("ZQsortInputOakRidgeDisc",
                                 {host_block(Words{1, 1, 2, 2, 0xFFFF, 0, 3, 3, 1, 4, 10, 5, 11}, {}),
                                  oak_block({flood, oak_event({{10, 3}})})});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "Trying to re-sync ... no event end word found")) << out;
  ASSERT_EQ(t.events.size(), 2u);
  EXPECT_EQ(t.events[0], oak_expected(kOakConfig, {{1, 1}, {2, 2}}));
  EXPECT_EQ(t.events[1], oak_expected(kOakConfig, {{10, 3}}));
  // One for the event cut off by the block's end and one for the overlong event.
  EXPECT_EQ(badevents, 2);
  EXPECT_TRUE(has(input_host::sortlog, "OakRidge: events cut off by the end of their block are dropped; each is counted bad\n"))
      << input_host::sortlog;
}

TEST_F(OakVxi, OakRidgeEventsResumeInTheNextBufferWhenTheBufferIsFull) {
  config(oak_config_text(kOakConfig));
  ASSERT_EQ(start("ZQsortInputOakRidgeTape"), 0);
  std::vector<Words> words, expected;
  std::vector<std::vector<uint64_t>> blocks;
  for (int b = 0; b < 5; ++b) {
    std::vector<Words> block;
    for (int e = 0; e < 300; ++e) {
      // The value differs for each of the 1500 events, so one that is lost, doubled or moved at a
      // change of buffer shows in the comparison.
      const uint16_t v = static_cast<uint16_t>(1 + b * 1000 + e);
      Pairs p = {{1, v}, {11, static_cast<uint16_t>(v + 1)}};
      // Makes every third event longer, so that buffers fill up at varying places. Two groups take
      // 2 + 4 + 4 words, 20 bytes; the third group adds 4 words, making 28.
      if (e % 3 == 0) p.push_back({1023, 7});
      block.push_back(oak_event(p));
      expected.push_back(oak_expected(kOakConfig, p));
    }
    blocks.push_back(oak_block(block));
  }
  const Translated t = translate("ZQsortInputOakRidgeTape", blocks, 1000);
  EXPECT_EQ(t.error, "");
  // A block gives 100 * 28 + 200 * 20 = 6800 bytes of events, five blocks 34000, which needs at
  // least 34 buffers of 1000 bytes. The translator thus has to keep its place within a block over
  // several calls.
  EXPECT_GT(t.buffers, 30);
  EXPECT_EQ(t.events, expected);
  // An event that did not fit and was put into the next buffer must be counted once, not twice.
  EXPECT_EQ(goodevents, 1500);
}

// ---- Oak Ridge tape and disc ---------------------------------------------------

// A 32768-byte Oak Ridge tape block (least significant byte first) of
// events, and its words.
Bytes oak_tape_block(const std::vector<Words>& events, Words* words = nullptr) {
  // The optional result receives the padded words, 16384 of them, for comparison with what the
  // handler reads back.
  Words w;
  for (const Words& e : events) append(w, e);
  w = filled(w, 16384, kOakPad);
  if (words != nullptr) *words = w;
  return to_bytes(w, false);
}

TEST_F(OakVxi, OakRidgeTapePassesOverAMarkInsideAFileAndEndsAtTheNext) {
  SimFolder sim;
  config(oak_config_text(kOakConfig));
  Words a, b, c;
  const Bytes ba = oak_tape_block({oak_event({{1, 0x1234}, {10, 0xBEEF}})}, &a);
  const Bytes bb = oak_tape_block({oak_event({{2, 0x00FF}})}, &b);
  const Bytes bc = oak_tape_block({oak_event({{3, 0x8001}})}, &c);
  // The first file holds a header, a data block, a block of 100 bytes that is too short, a mark,
  // another data block and a mark. The first mark is passed over because data follows it; the
  // second ends the file because the header of the next file follows. The two marks at the end
  // close the tape.
  sim.load({tapetest::block(oak_tape_header(5)), tapetest::block(ba), tapetest::block(Bytes(100, 0xFF)),
            Item::tape_mark(), tapetest::block(bb), Item::tape_mark(), tapetest::block(oak_tape_header(6)),
            tapetest::block(bc), Item::tape_mark(), Item::tape_mark()});
  ASSERT_EQ(start("ZQsortInputOakRidgeTape"), 0);
  EXPECT_TRUE(has(input_host::sortlog, "Input: Starting Oakridge Tape handler ...\n"));
  auto open = plugin("ZQsortInputOakRidgeTape").entry<input_handler_open_fn>("input_handler_open");
  auto close = plugin("ZQsortInputOakRidgeTape").entry<input_handler_close_fn>("input_handler_close");
  tape_record("TAPE01", "run5");
  trace(1);
  ASSERT_EQ(open(1), 0);
  testing::internal::CaptureStdout();
  auto [blocks, end] = read_file("ZQsortInputOakRidgeTape");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(end, 0);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], a);  // the image's bytes, least significant first, read as words
  EXPECT_EQ(blocks[1], b);
  EXPECT_TRUE(has(out, "dev_read: Sub-minimum length read 100")) << out;
  EXPECT_TRUE(has(out, "OakRidge tape_read: Skipped over filemark at block 3 \n")) << out;
  // The next record on the same volume goes on from there.
  tape_record("TAPE01", "run6");
  // Only what the second open does to the tape may be in the journal, so that the count of rewinds
  // speaks for that open alone.
  sim.clear_journal();
  ASSERT_EQ(open(1), 0);
  EXPECT_EQ(tapetest::count(sim.journal(), "rewind"), 0);
  auto [next, end2] = read_file("ZQsortInputOakRidgeTape");
  EXPECT_EQ(end2, 0);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0], c);
  close(1, 0);
  EXPECT_TRUE(has(input_host::sortlog, "Oakridge stream 1: Closed\n"));
  // The translator makes the configured groups of the words read.
  trace(0);
  std::vector<std::vector<uint64_t>> host;
  // The blocks read were found equal to a and b above, so queueing these two is the same as
  // passing on what the handler delivered.
  for (const Words& w : {a, b}) host.push_back(host_block(w, kOakPad));
  const Translated t = translate("ZQsortInputOakRidgeTape", host);
  ASSERT_EQ(t.events.size(), 2u);
  // Addresses 1 and 10 are the first items of groups 5 and 7. Group 5 takes its header and 3
  // items; group 7 its header, 2 items and a padding word to keep the number of words even. With
  // the two leading words that is 10 words, 20 bytes.
  EXPECT_EQ(t.events[0], (Words{0xFFFF, 20, 0x4305, 0x1234, 0, 0, 0x4207, 0xBEEF, 0, 0}));
  EXPECT_EQ(t.events[1], (Words{0xFFFF, 12, 0x4305, 0, 0x00FF, 0}));
  plugin("ZQsortInputOakRidgeTape").entry<input_handler_flush_fn>("input_handler_flush")(1, 1);
}

TEST_F(OakVxi, OakRidgeDiscDeliversTheDataOfDataRecordsOnly) {
  config(oak_config_text(kOakConfig));
  const Words e1 = oak_event({{1, 0x0102}, {2, 0x0304}}), e2 = oak_event({{10, 0xA0B0}});
  // A record is 32776 bytes: 8 bytes of header, then 32768 bytes of data. The file holds a data
  // record, one named HEAD and another data record.
  Bytes f = oak_record(e1);
  const Bytes other = oak_record({0x1111}, "HEAD");
  f.insert(f.end(), other.begin(), other.end());
  const Bytes r2 = oak_record(e2);
  f.insert(f.end(), r2.begin(), r2.end());
  // The host opens this path whatever the run record says, so it must be set before the plug-in's
  // open.
  input_host::disc_path = file("run1.dat");
  std::ofstream(input_host::disc_path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()),
                                                               static_cast<std::streamsize>(f.size()));
  ASSERT_EQ(start("ZQsortInputOakRidgeDisc"), 0);
  Plugin& p = plugin("ZQsortInputOakRidgeDisc");
  ASSERT_EQ(p.entry<input_handler_open_fn>("input_handler_open")(1), 0);
  trace(2);
  testing::internal::CaptureStdout();
  auto rd = p.entry<input_handler_read_fn>("input_handler_read");
  std::vector<char> buffer(SORT_INPUT_BLOCK_BYTES);
  int offset = -1;
  // The result counts the data alone, while the whole record lies in the buffer; the offset of 8
  // leads past its header.
  ASSERT_EQ(rd(1, buffer.data(), &offset), 32768);
  EXPECT_EQ(offset, 8);
  Words got(4);
  std::memcpy(got.data(), buffer.data() + 8, 8);
  EXPECT_EQ(got, (Words{1, 0x0102, 2, 0x0304}));
  // One call passes over the HEAD record and returns the data record behind it, so the caller
  // never sees a result for the skipped one.
  ASSERT_EQ(rd(1, buffer.data(), &offset), 32768);
  std::memcpy(got.data(), buffer.data() + 8, 8);
  EXPECT_EQ(got, (Words{10, 0xA0B0, 0xFFFF, 0}));
  EXPECT_EQ(rd(1, buffer.data(), &offset), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "Oakridge read 1: HEAD block skipping ...")) << out;
  // The record that was passed over is not counted.
  EXPECT_EQ(goodblocks, 2);
  // Positioning by whole records; the block length command's range.
  auto command = p.entry<input_handler_command_fn>("input_handler_command");
  ASSERT_EQ(p.entry<input_handler_setpos_fn>("input_handler_setpos")(1, 3), 0);
  // Records are numbered from 1, and the HEAD record counts too: record 3 starts after two whole
  // records, at 65552. Seeking by 0 from the current place only asks for the position.
  EXPECT_EQ(lseek(static_cast<int>(discfd), 0, SEEK_CUR), 2 * 32776);
  ASSERT_EQ(rd(1, buffer.data(), &offset), 32768);
  // 33792 is the largest length taken. The command answers 1 both times, so the refusal can be
  // told only from the output, which must hold the one message and nothing for the accepted value.
  char big[] = "33793", ok[] = "33792";
  testing::internal::CaptureStdout();
  EXPECT_EQ(command(1, big), 1);
  EXPECT_EQ(command(1, ok), 1);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said, "Input handler command: Invalid block length\n");
  // Goes back to the real record size, because the plug-in stays loaded for later tests.
  char back[] = "32776";
  command(1, back);
  p.entry<input_handler_close_fn>("input_handler_close")(1, 0);
  EXPECT_TRUE(has(input_host::sortlog, "Oakridge stream 1: Closed\n"));
}

// ---- Stony Brook ---------------------------------------------------------------------

// The events and the filler after them, in a block of `words` (at least
// what they need).
std::vector<uint64_t> sb_block(const std::vector<Words>& events, std::size_t words = 0) {
  Words w;
  for (const Words& e : events) append(w, e);
  // Rounds up to whole units of 4 words and leaves room for at least one word of filler: 9 words
  // of events become 12, and 8 also become 12, not 8. A smaller `words` than this has no effect.
  append(w, sb_tail(std::max(words, (w.size() + 4) / 4 * 4) - w.size()));
  return host_block(w, {});
}

TEST_F(OakVxi, StonybrookWordsBecomeOneItemGroupsInInputOrder) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(start("ZQsortInputStonybrookTape"), 0);
  const std::string init = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(init, "Stonybrook FERA format translator init completed ...")) << init;
  // A data word's group is 4 * vsn + sub-address - 3, so module 2 gives groups 5 and 6 for
  // sub-addresses 0 and 1. Module 70 gives 277, which is above 255 and cannot be a group number,
  // while the rest of that event is kept.
  const Words good = sb_event(18, 3, {{20, 5}, {31, 0x7FF}}, {{2, {{0, 100}, {1, 200}}}, {6, {{3, 0x1FFF}}}, {9, {}}});
  const Words repeated = sb_event(16, 0, {}, {{2, {{1, 5}, {1, 6}}}});  // one sub-address twice
  const Words wide = sb_event(17, 0, {}, {{70, {{0, 1}}}, {1, {{2, 9}}}});  // vsn 70: group 277
  const Words next = sb_event(16, 1, {{16 + 15, 1}}, {{3, {{2, 0x123}}}});
  trace(2);
  testing::internal::CaptureStdout();
  const Translated t = translate("ZQsortInputStonybrookTape", {sb_block({good, repeated, wide, next})});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "Stonybrook handler: event skipped, repeated data")) << out;
  EXPECT_EQ(t.error, "");
  // Of the four events only the repeated one is missing. Unlike in the Oak Ridge translator, the
  // events after it in the same block are still translated.
  ASSERT_EQ(t.events.size(), 3u);
  EXPECT_EQ(t.events[0], sb_expected(good));
  // Header and header-part words give groups 16..31.
  EXPECT_EQ(t.events[0][2], 0x4100 | 18);
  EXPECT_EQ(t.events[0][4], 0x4100 | 20);
  EXPECT_EQ(t.events[0][6], 0x4100 | 31);
  EXPECT_EQ(t.events[0][8], 0x4100 | (4 * 2 + 0 - 3));
  EXPECT_EQ(t.events[1], (Words{0xFFFF, 12, 0x4111, 0x0800, 0x4103, 9}));  // group 277 passed over
  EXPECT_EQ(t.events[2], sb_expected(next));
  EXPECT_EQ(badevents, 1);
}

TEST_F(OakVxi, StonybrookEventsCutByTheBlockEnd) {
  ASSERT_EQ(start("ZQsortInputStonybrookTape"), 0);
  // Cut in the data words: the event ends there, without the block's last
  // word.  Cut at a module header or in the header part: dropped.
  const Words in_data = {0x8000 | (2 << 11), 0x8001, 0x0011, 0x2022};
  const Words at_module = {0x8000, 0x0805, 0x8003, 0x8004};
  const Words in_header = {0x0000, 0x0000, 0x8000 | (1 << 11), 0x1000};
  const Words whole = sb_event(19, 0, {}, {{1, {{0, 7}}}});
  // Each cut sequence is exactly 4 words, one 8-byte unit, and has a block of its own, so the
  // block ends right at the cut with no filler. The whole event behind them shows that nothing of
  // a cut one is carried over.
  const Translated t = translate("ZQsortInputStonybrookTape",
                                 {host_block(in_data, {}), host_block(at_module, {}), host_block(in_header, {}),
                                  sb_block({whole}, 8)});
  ASSERT_EQ(t.events.size(), 2u);
  EXPECT_EQ(t.events[0], (Words{0xFFFF, 12, 0x4100 | 18, 2 << 11, 0x4101, 0x0011}));
  EXPECT_EQ(t.events[1], sb_expected(whole));
  // A cut is not counted bad here, in contrast to the Oak Ridge and raw VXI translators.
  EXPECT_EQ(badevents, 0);
}

// ---- raw VXI ---------------------------------------------------------------------------

std::vector<uint64_t> vxi_block(const std::vector<Words>& events) {
  Words w;
  for (const Words& e : events) append(w, e);
  w.push_back(0);  // padding: the rest of the block holds no data
  w.push_back(0);
  return host_block(w, kVxiPad);
}

TEST_F(OakVxi, RawVxiGroupsComeInAscendingAddressOrder) {
  ASSERT_EQ(start("ZQsortInputRawVXIDisc"), 0);
  EXPECT_TRUE(has(input_host::sortlog, "Starting RawVXI Disc input handler ...\n"));
  // The low byte of an address is the group and the upper part the item, but the order follows the
  // whole address: 0x0102, item 1 of group 2, comes after 0x00FF. Its group has 2 items, the first
  // 0 because it was not met, and a padding word.
  const Words e = vxi_event({{0x00FF, 0x0A}}, {{0x0102, 0x0D}, {0x0005, 0x0E}, {0x0003, 0x0F}});
  const Translated t = translate("ZQsortInputRawVXIDisc", {vxi_block({e})});
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0], (Words{0xFFFF, 24, 0x4103, 0x0F, 0x4105, 0x0E, 0x41FF, 0x0A, 0x4202, 0, 0x0D, 0}));
  EXPECT_EQ(goodevents, 1);
}

TEST_F(OakVxi, RawVxiDroppedAndBadEvents) {
  ASSERT_EQ(start("ZQsortInputRawVXIDisc"), 0);
  const Pairs trig = {{0x00FF, 1}};
  const struct {
    const char* what;
    Words words;
    std::vector<Words> expected;
    int bad;
  } cases[] = {
      {"trigger words then the end word: nothing, not counted", vxi_event({{0x00FF, 1}, {0x01FF, 2}}, {}), {}, 0},
      {"a trigger after data words closes the event",
       [] {
         // The false leaves out the end word, so only the next event's trigger can close this one.
         Words w = vxi_event({{0x00FF, 1}}, {{0x0001, 5}}, false);
         append(w, vxi_event({{0x00FF, 2}}, {{0x0002, 6}}));
         return w;
       }(),
       {vxi_expected({{0x00FF, 1}}, {{0x0001, 5}}), vxi_expected({{0x00FF, 2}}, {{0x0002, 6}})},
       0},
      {"one address twice: bad", vxi_event(trig, {{0x0001, 5}, {0x0001, 6}}), {}, 1},
      {"one address twice, the last data word 0: written",
       vxi_event(trig, {{0x0001, 5}, {0x0001, 0}}),
       {{0xFFFF, 12, 0x4101, 0, 0x41FF, 1}},
       0},
      {"a group of items 8 and above only: one item 0", vxi_event(trig, {{0x0907, 5}, {0x3F07, 6}}),
       {{0xFFFF, 12, 0x41FF, 1, 0x4107, 0}}, 0},
      {"the highest valid item sets the count", vxi_event(trig, {{0x0704, 3}, {0x0204, 2}}),
       {{0xFFFF, 28, 0x41FF, 1, 0x4804, 0, 0, 2, 0, 0, 0, 0, 3, 0}}, 0},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole test, so each case has to clear the queue, the block in hand
    // and the counters itself.
    input_host::queued.clear();
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = 0;
    const Translated t = translate("ZQsortInputRawVXIDisc", {vxi_block({c.words})});
    EXPECT_EQ(t.events, c.expected) << c.what;
    EXPECT_EQ(badevents, c.bad) << c.what;
    // Written events are the good ones. An event with triggers but no data appears in neither
    // counter.
    EXPECT_EQ(goodevents, static_cast<int>(c.expected.size())) << c.what;
  }
  // A data word as the block's last pair drops the event cut off there,
  // counted bad and told once in the sort log; padding ends a block's data.
  input_host::queued.clear();
  input_host::sortlog.clear();
  inbuf = inptr = inend = nullptr;
  goodevents = badevents = 0;
  Words last = vxi_event(trig, {{0x0001, 5}, {0x0002, 6}}, false);
  Words padded = vxi_event(trig, {{0x0003, 7}});
  // Behind the zero pair stands a complete event with its own end word. It must not come out,
  // which shows that reading stops at the padding and does not merely skip it.
  padded.insert(padded.end(), {0, 0, 0x00FF, 9, 0x0004, 8, 0x3FFF, 0});
  // The cut event comes before and after a whole one, so data kept from the first cut would show
  // up in the whole event. Each of the two cuts is counted.
  const Translated t = translate("ZQsortInputRawVXIDisc", {host_block(last, {}), host_block(padded, {}), host_block(last, {})});
  EXPECT_EQ(t.events, (std::vector<Words>{vxi_expected(trig, {{0x0003, 7}})}));
  EXPECT_EQ(badevents, 2);
  EXPECT_TRUE(has(input_host::sortlog, "RawVXI: events cut off by the end of their block are dropped; each is counted bad\n"))
      << input_host::sortlog;
}

TEST_F(OakVxi, RawVxiBigEndianDiscRecordsAndTapeBlocksDecodeAsWritten) {
  std::vector<Words> events;
  std::vector<Words> expected;
  Words all;
  for (int k = 0; k < 40; ++k) {
    // The values have different high and low bytes, so a handler that failed to swap them on a
    // little-endian machine, or swapped them twice, would give other words.
    const Pairs trig = {{0x00FF, static_cast<uint16_t>(0x8000 + k)}};
    const Pairs data = {{vxi_address(static_cast<unsigned>(k % 7), 1), static_cast<uint16_t>(0x1234 + k)},
                        {vxi_address(9, 0), static_cast<uint16_t>(0xFE01 + k)}};
    append(all, vxi_event(trig, data));
    expected.push_back(vxi_expected(trig, data));
  }
  const Words record = filled(all, 8192, kVxiPad);
  const Bytes be = to_bytes(record, true);
  // Disc: one record of 16384 bytes, all data.
  input_host::disc_path = file("vxi.dat");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // plug-in opens it.
  std::ofstream(input_host::disc_path, std::ios::binary).write(reinterpret_cast<const char*>(be.data()),
                                                               static_cast<std::streamsize>(be.size()));
  ASSERT_EQ(start("ZQsortInputRawVXIDisc"), 0);
  ASSERT_EQ(plugin("ZQsortInputRawVXIDisc").entry<input_handler_open_fn>("input_handler_open")(1), 0);
  auto [disc, disc_end] = read_file("ZQsortInputRawVXIDisc");
  EXPECT_EQ(disc_end, 0);
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_EQ(disc[0], record);
  plugin("ZQsortInputRawVXIDisc").entry<input_handler_close_fn>("input_handler_close")(1, 0);
  EXPECT_TRUE(has(input_host::sortlog, "RawVXI stream 1: Closed\n"));

  // Tape: the volume header, then files of a header and 16384-byte
  // records; a record of 16384 bytes after a mark is data of the same file.
  SimFolder sim;
  // A record of padding alone: it counts as a block when read but holds no events.
  const Bytes second = to_bytes(filled({}, 8192, kVxiPad), true);
  // After the volume header and its mark, run1 is its header, a record, a mark and a second
  // record. The mark in between does not end the file because a data record follows; the next one
  // does, with the header of run2 behind it.
  sim.load({tapetest::block(garel_header("TAPE07")), Item::tape_mark(), tapetest::block(garel_header("run1")),
            tapetest::block(be), Item::tape_mark(), tapetest::block(second), Item::tape_mark(),
            tapetest::block(garel_header("run2")), tapetest::block(second), Item::tape_mark(), Item::tape_mark()});
  ASSERT_EQ(start("ZQsortInputRawVXITape"), 0);
  EXPECT_TRUE(has(input_host::sortlog, "Input: Starting Garel Tape handler ...\n"));
  tape_record("TAPE07", "run1");
  ASSERT_EQ(plugin("ZQsortInputRawVXITape").entry<input_handler_open_fn>("input_handler_open")(1), 0);
  trace(1);
  testing::internal::CaptureStdout();
  auto [tape, tape_end] = read_file("ZQsortInputRawVXITape");
  const std::string out = testing::internal::GetCapturedStdout();
  trace(0);
  EXPECT_EQ(tape_end, 0);
  // Two blocks, the second from beyond the mark inside the file.
  ASSERT_EQ(tape.size(), 2u);
  EXPECT_EQ(tape[0], record);
  EXPECT_TRUE(has(out, "dev_read: ret=0")) << out;
  // The next record on the same volume.
  tape_record("TAPE07", "run2");
  ASSERT_EQ(plugin("ZQsortInputRawVXITape").entry<input_handler_open_fn>("input_handler_open")(1), 0);
  auto [run2, run2_end] = read_file("ZQsortInputRawVXITape");
  EXPECT_EQ(run2_end, 0);
  EXPECT_EQ(run2.size(), 1u);
  plugin("ZQsortInputRawVXITape").entry<input_handler_close_fn>("input_handler_close")(1, 0);
  EXPECT_TRUE(has(input_host::sortlog, "Garel stream 1: Closed\n"));
  plugin("ZQsortInputRawVXITape").entry<input_handler_flush_fn>("input_handler_flush")(1, 1);

  // Both deliver the same words, which translate to the model's events.
  for (const auto& [p, words] : {std::pair{"ZQsortInputRawVXIDisc", disc[0]}, std::pair{"ZQsortInputRawVXITape", tape[0]}}) {
    goodevents = badevents = 0;
    inbuf = inptr = inend = nullptr;
    const Translated t = translate(p, {host_block(words, {})});
    EXPECT_EQ(t.events, expected) << p;
    EXPECT_EQ(goodevents, 40) << p;
  }
}

// ---- what the plug-ins export -------------------------------------------------------------

TEST(OakVxiPlugins, ExportOnlyTheContract) {
  // Takes the library files by path and needs none of the fixture's host state, so this is a plain
  // test. A new plug-in of this family has to be added to the list to be checked.
  for (const char* name : {"ZQsortInputOakRidgeTape", "ZQsortInputOakRidgeDisc", "ZQsortInputStonybrookTape",
                           "ZQsortInputRawVXITape", "ZQsortInputRawVXIDisc"}) {
    plugin_test::expect_input_plugin_contract(plosk::test::lib_path(std::string(name) + ".so"));
  }
}

}  // namespace
