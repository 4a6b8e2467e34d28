// The GASP plug-ins on the stand-in input host: the translator's four
// header layouts and its bad events as a table of cases, the disc and tape
// handlers' record kinds, and files and tapes in the other byte order giving
// the same events as those in this machine's order.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gasp/gasp_gen.h"
#include "input_host.h"
#include "plugin_symbols.h"
#include "sort_input_plugin.h"
#include "tape_fixture.h"
#include "testsupport.h"
#include "translator_bench.h"

namespace {

using gasp_test::Event;
using gasp_test::Hit;
using gasp_test::make_event;
using gasp_test::Order;
using plugin_bench::Entries;
using plugin_bench::Translated;
using plugin_bench::Words;

// Turns each list of 16-bit words into a block of 64-bit units, the form in which the bench takes
// its input.
std::vector<std::vector<uint64_t>> blocks_of(const std::vector<Words>& blocks) {
  std::vector<std::vector<uint64_t>> b;
  for (const Words& w : blocks) b.push_back(plugin_bench::block_of(w));
  return b;
}

// Runs the blocks through the translator f with event buffers of the given size and collects the
// events and counters. f is a parameter because the tape plug-in brings a translator of its own.
Translated translate(tarquen_translator_fn f, const std::vector<Words>& blocks, int bytes = 16384) {
  return plugin_bench::translate(f, blocks_of(blocks), bytes);
}

using plugin_bench::plugin_path;

// Joins the parts into one block, so that a bad piece and the good event after it share a record;
// separate entries in Case::blocks are separate records.
Words cat(std::initializer_list<Words> parts) {
  Words w;
  for (const Words& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}

class Gasp : public plugin_bench::DiscTest {
 protected:
  const char* plugin_name() const override { return "ZQsortInputGaspDisc"; }
};

// One good event for each of the four layouts, used as input and, through tarquen(), as the
// expected output. Those of layouts 2 and 4 have no BGO hits.
const Event kL1 = make_event(1, {{3, 1000, 50}, {7, 1001, 51}}, {{2, 300, 52}});
const Event kL2 = make_event(2, {{5, 2000, 60}}, {}, 0x200);
const Event kL3 = make_event(3, {{9, 3000, 70}, {10, 3001, 71}}, {{4, 400, 72}, {6, 401, 73}}, 0x300);
const Event kL4 = make_event(4, {{11, 4000, 80}}, {}, 0x400);

// The number of good events is not listed, since it must equal events.size().
struct Case {
  const char* name;
  std::vector<Words> blocks;  // input blocks
  std::vector<Words> events;  // expected Tarquen events
  int bad;
};

TEST_F(Gasp, TranslatorCases) {
  using gasp_test::tarquen;
  using gasp_test::words;
  // With the one germanium hit of kL4 this leaves 11 + 3 = 14 words where 13 + 3 = 16 are needed.
  Event l4short = kL4;
  l4short.tail.clear();  // exactly 11 + 3 * nge words: below the 13 + 3 * nge required
  Event zero_header = make_event(1, {}, {}, 0x500);
  // If the translator dropped only the event word with n = 0 and not its header, it would meet
  // 0xF003 next and take it for the start of another event.
  zero_header.header[0] = 0xF003;                           // looks like an event word, inside a header
  Event big = make_event(1, {{200, 1, 2}}, {{160, 3, 4}});  // BGO 160: group 260, long form
  Event far = make_event(1, {{2100, 1, 2}});                // beyond group 2047
  const Words l3 = words(kL3);
  // The event word still announces the full length, but the record stops after 20 words. The next
  // record must start with a new event and not be joined to this one.
  const Words l3cut(l3.begin(), l3.begin() + 20);
  // In each case with one bad event a good one follows, in the same record or the next, which
  // shows where the translator picks up again. An event word is 0xF000 plus n: 0xF401 has n =
  // 1025, one above the limit, and 0xF010 announces 16 words where only three follow. Words such
  // as 0x0FFF or 0x1234 do not have F as their top digit and are skipped without being counted
  // bad.
  const std::vector<Case> cases = {
      {"layout 1", {words(kL1)}, {tarquen(kL1)}, 0},
      {"layout 2", {words(kL2)}, {tarquen(kL2)}, 0},
      {"layout 3", {words(kL3)}, {tarquen(kL3)}, 0},
      {"layout 4 with 13 + 3 nge words", {words(kL4)}, {tarquen(kL4)}, 0},
      {"layout 4 with 11 + 3 nge words is bad", {cat({words(l4short), words(kL2)})}, {tarquen(kL2)}, 1},
      {"n above 1024 consumes nothing after it",
       {cat({{static_cast<uint16_t>(0xF000 | 1025)}, words(kL1)})},
       {tarquen(kL1)},
       1},
      {"n = 0 drops its header words", {cat({{0xF000}, zero_header.header, words(kL2)})}, {tarquen(kL2)}, 1},
      {"words between events are skipped",
       {cat({{1, 2, 0x0FFF}, words(kL1), {0x1234, 0}, words(kL3)})},
       {tarquen(kL1), tarquen(kL3)},
       0},
      {"too few words for the hits", {cat({words(kL1, 10), words(kL2)})}, {tarquen(kL2)}, 1},
      {"groups above 255 in the long form", {words(big)}, {tarquen(big)}, 0},
      {"a detector beyond group 2047 is bad", {cat({words(far), words(kL2)})}, {tarquen(kL2)}, 1},
      {"an event cut by its record's end", {l3cut, words(kL1)}, {tarquen(kL1)}, 1},
      {"a header cut by its record's end", {{0xF010, 1, 2, 3}, words(kL2)}, {tarquen(kL2)}, 1},
      {"nothing but words without an event", {{1, 2, 3, 4}}, {}, 0},
  };
  // The same at trace level 5, which prints each event and the words at
  // each start (also before the first record is fetched).
  for (const int level : {0, 5}) {
    sort_cntl->input_trace = level;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at trace level " + std::to_string(level));
      // Initialised anew for each case, so that a record cut short in one case leaves nothing
      // behind for the next.
      ASSERT_EQ(d->tinit(), 0);
      Translated t;
      const std::string out = plosk::test::capture_stdout([&] { t = translate(d->translate, c.blocks); });
      EXPECT_EQ(t.events, c.events);
      EXPECT_EQ(t.good, static_cast<int>(c.events.size()));
      EXPECT_EQ(t.bad, c.bad);
      if (c.events.empty()) {
        EXPECT_EQ(t.first, 0);  // the host's end value, no end marker
      }
      // Compares two truth values: the event line must be printed at level 5 when there is an
      // event, and must be absent at level 0 or when there is none.
      EXPECT_EQ(out.find("Gasp-format: Event ") != std::string::npos, level == 5 && !c.events.empty()) << out;
    }
  }
  // The control block is shared, so the trace level is put back for the code that runs later.
  sort_cntl->input_trace = 0;
}

// Many events over several records into small buffers: each event once,
// in order, whichever buffer it lands in.
TEST_F(Gasp, EveryEventOnceAcrossRecordsAndBuffers) {
  std::vector<Words> blocks;
  std::vector<Words> expected;
  for (int b = 0; b < 5; ++b) {
    Words w;
    for (int e = 0; e < 200; ++e) {
      // The layout cycles from event to event and is shifted by one in each record: record 0
      // starts with layout 1, record 1 with layout 2.
      const int layout = 1 + (b + e) % 4;
      std::vector<Hit> ge, bgo;
      // One to five germanium and no to two BGO hits vary the event length, so that events meet
      // the end of a buffer at different places. The values e and b tell events apart, which makes
      // a lost or repeated one visible.
      for (int k = 0; k < 1 + e % 5; ++k) ge.push_back({static_cast<uint16_t>(k + 1), static_cast<uint16_t>(e), 7});
      for (int k = 0; k < e % 3; ++k) bgo.push_back({static_cast<uint16_t>(k + 40), static_cast<uint16_t>(b), 8});
      const Event ev = make_event(layout, ge, bgo, static_cast<uint16_t>(e));
      const Words ww = gasp_test::words(ev);
      w.insert(w.end(), ww.begin(), ww.end());
      expected.push_back(gasp_test::tarquen(ev));
    }
    blocks.push_back(w);
  }
  // 200 bytes are 100 words, room for a few events; 16384 bytes take many at once. The result must
  // not depend on the size.
  for (int bytes : {200, 1000, 16384}) {
    SCOPED_TRACE(bytes);
    const Translated t = translate(d->translate, blocks, bytes);
    EXPECT_EQ(t.events, expected);
    EXPECT_EQ(t.bad, 0);
    // Makes sure that the small size was really in force: 1000 events in more than 300 buffers are
    // fewer than 3.4 in each.
    if (bytes == 200) {
      EXPECT_GT(t.buffers, 300);
    }
  }
}

// The disc and tape plug-ins are both checked, since each is a library of its own with its own
// exported symbols.
TEST_F(Gasp, PlugInsExportOnlyTheContract) {
  for (const char* name : {"ZQsortInputGaspDisc", "ZQsortInputGaspTape"})
    plugin_test::expect_input_plugin_contract(plugin_path(name));
}

// The file of records; the event data the disc handler delivers, as blocks.
std::vector<Words> read_disc(const Entries& e, const std::string& path, std::string* out = nullptr) {
  // Must be set before open, which is given only the stream number.
  input_host::disc_path = path;
  std::vector<Words> blocks;
  // Only one capture of stdout can be active at a time, so a caller that passes out must not be
  // capturing already.
  if (out != nullptr) testing::internal::CaptureStdout();
  EXPECT_EQ(e.open(1), 0);
  std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
  // The bound keeps a handler that does not report the end from hanging the test.
  for (int i = 0; i < 1000; ++i) {
    // An offset that read leaves untouched stays -1 and fails the check against 32.
    int offset = -1;
    const int n = e.read(1, buf.data(), &offset);
    // Zero is the end of the file. A negative result ends the loop as well, but is reported as a
    // failure.
    if (n <= 0) {
      EXPECT_EQ(n, 0);
      break;
    }
    // The record header stays in front of the data in the buffer, and n counts only the bytes
    // after it: a record of 32768 bytes gives n = 32736, or 16368 words.
    EXPECT_EQ(offset, 32);
    Words w(static_cast<std::size_t>(n) / 2);
    std::memcpy(w.data(), buf.data() + offset, static_cast<std::size_t>(n));
    blocks.push_back(w);
  }
  e.close(1, 0);
  if (out != nullptr) *out = testing::internal::GetCapturedStdout();
  return blocks;
}

// A run of records: a header, a trailer before any data (passed over), data
// records of generated events, a trailer after the data (taken as data),
// and a record of a kind no GASP file has.
std::vector<std::vector<uint8_t>> run_records(Order order, std::vector<Words>* expected, std::size_t bytes = 32768) {
  // expected may be null when only the records are wanted; otherwise the events are appended to it
  // in file order.
  std::vector<std::vector<uint8_t>> r;
  r.push_back(gasp_test::record("HG", 1, {}, bytes, order));
  r.push_back(gasp_test::record("TG", 2, {}, bytes, order));
  for (int b = 0; b < 4; ++b) {
    Words data;
    for (int e = 0; e < 300; ++e) {
      // b * 1000 + e differs for every event, at most 3299, so a swapped or misplaced event cannot
      // pass as another.
      const Event ev = make_event(1 + e % 4, {{static_cast<uint16_t>(e % 30), static_cast<uint16_t>(b * 1000 + e), 3}},
                                  {{static_cast<uint16_t>(e % 7), 9, 9}}, static_cast<uint16_t>(e));
      const Words w = gasp_test::words(ev);
      // The 32 bytes of the record header count towards the length. The event that no longer fits
      // is in neither the record nor expected.
      if (2 * (data.size() + w.size()) + 32 > bytes) break;
      data.insert(data.end(), w.begin(), w.end());
      if (expected != nullptr) expected->push_back(gasp_test::tarquen(ev));
    }
    r.push_back(gasp_test::record("DG", static_cast<uint16_t>(3 + b), data, bytes, order));
  }
  // Comes out as a fifth block after the four data records. It carries no event words, so it must
  // add neither an event nor a bad one.
  r.push_back(gasp_test::record("TG", 9, {}, bytes, order));
  return r;
}

TEST_F(Gasp, DiscRecordKindsAndTheTrailerAfterData) {
  // init reports success with 1, while open and setpos report it with 0.
  ASSERT_EQ(d->init(), 1);
  EXPECT_EQ(input_handler_type, DISC_HANDLER);
  EXPECT_TRUE(logged("Starting Gasp Disc input handler ..."));
  const std::string path = ::testing::TempDir() + "/gasp-kinds";
  auto dg = gasp_test::record("DG", 3, {0xF000 | 9, 1, 2, 3, 4, 5, 1, 7, 8, 9});
  // The first three records are only reported on stdout. The same kind TG appears before and after
  // the data record, because what is done with it depends on whether data have been seen.
  plosk::test::write_file(
      path, plugin_bench::joined({gasp_test::record("HG", 1, {}), gasp_test::record("XG", 2, {}),
                                  gasp_test::record("TG", 2, {}), dg, gasp_test::record("TG", 4, {0x1111})}));
  std::string out;
  const std::vector<Words> blocks = read_disc(*d, path, &out);
  EXPECT_NE(out.find("Gasp Header: recnum 1 runnum 7 tapenum 3 byte_order ff00f00f ..."), std::string::npos) << out;
  EXPECT_NE(out.find("Gasp Record: Unexpected XG ..."), std::string::npos) << out;
  EXPECT_NE(out.find("Gasp Trailer: recnum 2 runnum 7 tapenum 3 ..."), std::string::npos) << out;
  // Stops the test before blocks[0] and blocks[1] are read if the handler delivered fewer.
  ASSERT_EQ(blocks.size(), 2u);  // the data record, then the trailer after it as data
  // The whole data part is delivered, 16368 words, not just the ten written into the record.
  EXPECT_EQ(blocks[0].size(), (32768u - 32) / 2);
  EXPECT_EQ(blocks[0][0], 0xF009);
  EXPECT_EQ(blocks[1][0], 0x1111);
  EXPECT_TRUE(logged("Gasp stream 1: Closed"));
  std::remove(path.c_str());
}

TEST_F(Gasp, DiscFilesInEveryOrderGiveTheSameEvents) {
  ASSERT_EQ(d->init(), 1);
  std::vector<Words> expected;
  std::vector<Words> native_events;
  // The native order has to come first, since its events become the reference for the two others.
  for (Order order : {Order::native, Order::swapped16, Order::big_endian}) {
    SCOPED_TRACE(static_cast<int>(order));
    std::vector<Words> want;
    const std::string path = ::testing::TempDir() + "/gasp-order";
    plosk::test::write_file(path, plugin_bench::joined(run_records(order, &want)));
    const std::vector<Words> blocks = read_disc(*d, path);
    // Six data and trailer records follow the header in the file; the trailer before the data is
    // passed over, which leaves five.
    ASSERT_EQ(blocks.size(), 5u);  // four data records and the trailer after them
    const Translated t = translate(d->translate, blocks);
    // want is built anew for each order, so this checks the values themselves; the comparison with
    // native_events below ties the orders to each other.
    EXPECT_EQ(t.events, want);
    EXPECT_EQ(t.bad, 0);
    if (order == Order::native) native_events = t.events;
    EXPECT_EQ(t.events, native_events);
    std::remove(path.c_str());
  }
}

TEST_F(Gasp, DiscRecordLengthCommandAndPositioning) {
  ASSERT_EQ(d->init(), 1);
  testing::internal::CaptureStdout();
  // Writable arrays, because string literals cannot be passed as char*.
  char zero[] = "0", big[] = "40000", ok[] = "1024";
  // The command returns 1 for a refused length as well as for an accepted one, so a refusal shows
  // only in the printed message.
  EXPECT_EQ(d->command(1, zero), 1);
  EXPECT_EQ(d->command(1, big), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Input handler command: Invalid block length"), std::string::npos);
  EXPECT_EQ(d->command(1, ok), 1);
  // Records of 1024 bytes; the third record read first after positioning.
  const std::string path = ::testing::TempDir() + "/gasp-short";
  std::vector<std::vector<uint8_t>> recs;
  // The first data word is 0x100 + k and so tells which record was read.
  for (uint16_t k = 0; k < 5; ++k) recs.push_back(gasp_test::record("DG", k, {static_cast<uint16_t>(0x100 + k)}, 1024));
  plosk::test::write_file(path, plugin_bench::joined(recs));
  input_host::disc_path = path;
  ASSERT_EQ(d->open(1), 0);
  // Positions count from 1: block 3 is the record with k = 2, whose first word is 0x102. With the
  // wrong record length the handler would land elsewhere in the file.
  ASSERT_EQ(d->setpos(1, 3), 0);
  std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
  int offset = 0;
  // 1024 bytes less the 32 of the header are 992 bytes of data.
  ASSERT_EQ(d->read(1, buf.data(), &offset), 1024 - 32);
  uint16_t w;
  std::memcpy(&w, buf.data() + 32, 2);
  EXPECT_EQ(w, 0x102);
  d->close(1, 0);
  // Goes back to the 32768-byte records that the other disc tests write.
  char back[] = "32768";
  EXPECT_EQ(d->command(1, back), 1);
  std::remove(path.c_str());
}

// The tape plug-in over the dts-raw build: a tape of records in the other
// byte order gives the events of one in this machine's order.
TEST_F(Gasp, TapesInEveryOrderGiveTheSameEvents) {
  // Declared before the plug-in, so it is destroyed after it and the simulated tape outlives its
  // user.
  tapetest::SimFolder sim;
  tapetest::Plugin tape(plugin_path("ZQsortInputGaspTape"));
  ASSERT_TRUE(tape.ok());
  Entries t(tape);
  ASSERT_EQ(t.init(), 1);
  EXPECT_EQ(input_handler_type, TAPE_HANDLER);
  EXPECT_TRUE(logged("Input: Starting Gasp Tape handler ..."));
  std::vector<Words> native_events;
  int nth = 0;
  for (Order order : {Order::native, Order::swapped16, Order::big_endian}) {
    SCOPED_TRACE(static_cast<int>(order));
    std::vector<Words> want;
    std::vector<tapesim::Item> items;
    // Each record becomes one tape block, so here the block's own length separates the records.
    for (const auto& r : run_records(order, &want)) items.push_back(tapetest::block(r));
    // Two tape marks in a row are the usual sign for the end of the data on a tape.
    items.push_back(tapesim::Item::tape_mark());
    items.push_back(tapesim::Item::tape_mark());
    sim.load(items);
    char volume[8];
    // Each order gets a volume name of its own, GASP01 to GASP03; with the closing null these take
    // 7 of the 8 bytes.
    std::snprintf(volume, sizeof volume, "GASP%02d", ++nth);
    input_record(volume, "run1");
    ASSERT_EQ(t.open(1), 0);
    std::vector<Words> blocks;
    std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) {
      int offset = -1;
      const int n = t.read(1, buf.data(), &offset);
      if (n <= 0) break;
      EXPECT_EQ(offset, 32);
      Words w(static_cast<std::size_t>(n) / 2);
      std::memcpy(w.data(), buf.data() + offset, static_cast<std::size_t>(n));
      blocks.push_back(w);
    }
    // Both captures end before the next ASSERT, which would leave the function at once and keep
    // the output captured. The text on stderr is fetched only to end its capture.
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Gasp Header: recnum"), std::string::npos) << out;
    EXPECT_NE(out.find("Gasp Trailer: recnum"), std::string::npos) << out;
    ASSERT_EQ(blocks.size(), 5u);
    // Uses the translator of the tape plug-in, not the one of the disc plug-in that the fixture
    // provides.
    const Translated tr = translate(t.translate, blocks);
    EXPECT_EQ(tr.events, want);
    if (order == Order::native) native_events = tr.events;
    EXPECT_EQ(tr.events, native_events);
    t.close(1, 0);
    EXPECT_TRUE(logged("Gasp stream 1: Closed"));
    // The stream is closed and flushed before the next round loads another tape into the same
    // simulated drive.
    t.flush(1, 1);
    // This file must not be left for the next order, which uses the same folder and drive.
    std::filesystem::remove(sim.path() + "/nst0.unloaded");
  }
}

}  // namespace
