// The four VENLA and Mini-VENLA input plug-ins loaded into the stand-in
// input host: the translators' event layouts and their refusals as tables,
// a translator resuming inside a block after a full buffer, records of
// each medium's byte order coming out in this machine's order (the same
// values a reader of the other byte order gets), the disc and tape
// handlers' records, positioning and messages.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_host.h"
#include "plugin_symbols.h"
#include "sort_input_plugin.h"
#include "input_entries.h"
#include "tape_fixture.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"
#include "venla/venla_gen.h"

// The host's block counters, beside the stand-in host's globals.
extern "C" {
int goodblocks = 0, badblocks = 0;
}

namespace {

using tapesim::Item;
using tapetest::Plugin;
using Entries = tapetest::InputEntries;
using venla_test::Bytes;
using venla_test::Words;

std::string plugin_path(const char* name) { return plosk::test::lib_path(std::string(name) + ".so"); }

// Every buffer a translator filled from `blocks` (words in this machine's
// order, each block zero-filled to whole 8-byte units), its last result,
// and the events it counted.
struct Translated {
  std::vector<Words> buffers;
  std::vector<Words> events;  // of every buffer, in order
  int last = 0;
  int good = 0, bad = 0;
  std::string error;  // what the strict reader found wrong
  Words all() const {
    Words w;
    for (const Words& b : buffers) w.insert(w.end(), b.begin(), b.end());
    return w;
  }
};

std::vector<uint64_t> as_block(const Words& w) {
  std::vector<uint64_t> b((w.size() + 3) / 4, 0);
  if (!w.empty()) std::memcpy(b.data(), w.data(), 2 * w.size());
  return b;
}

Translated translate(tarquen_translator_fn t, const std::vector<Words>& blocks, std::size_t out_bytes = 65536) {
  input_host::queued.clear();
  for (const Words& b : blocks) input_host::queued.push_back(as_block(b));
  inbuf = inptr = inend = nullptr;
  goodevents = badevents = 0;
  Translated r;
  std::vector<uint16_t> out(out_bytes / 2 + 64, 0xBEEF);
  for (int calls = 0; calls < 100000; ++calls) {
    const int n = t(1, reinterpret_cast<short*>(out.data()), reinterpret_cast<short*>(out.data() + out_bytes / 2));
    r.last = n;
    if (n <= 0) break;
    EXPECT_LE(static_cast<std::size_t>(n), out_bytes);
    EXPECT_EQ(out[out_bytes / 2], 0xBEEF) << "written past outend";
    r.buffers.emplace_back(out.begin(), out.begin() + n / 2);
    const auto parsed = tarquen_test::read_buffer(out.data(), static_cast<std::size_t>(n));
    if (!parsed.error.empty() && r.error.empty()) r.error = parsed.error;
    // The events as words, from the lengths the strict reader accepted.
    for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(n / 2) && out[i + 1] != 0; i += out[i + 1] / 2)
      r.events.emplace_back(out.begin() + i, out.begin() + i + out[i + 1] / 2);
  }
  r.good = goodevents;
  r.bad = badevents;
  input_return_block(1);
  return r;
}

Words marked(Words events) {
  events.push_back(0xFFFF);
  events.push_back(0);
  return events;
}

Words cat(std::initializer_list<Words> parts) {
  Words w;
  for (const Words& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}

// Pads a block with zeros to whole 8-byte units.
Words whole(Words w) {
  while (w.size() % 4 != 0) w.push_back(0);
  return w;
}

class VenlaPlugins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("ZQSORT_WAIT_DIVISOR", "1000", 1);  // the waits for a tape
    venla_disc = std::make_unique<Plugin>(plugin_path("ZQsortInputVenlaDisc"));
    mini_disc = std::make_unique<Plugin>(plugin_path("ZQsortInputVenlaDiscMini"));
    venla_tape = std::make_unique<Plugin>(plugin_path("ZQsortInputVenlaTape"));
    mini_tape = std::make_unique<Plugin>(plugin_path("ZQsortInputVenlaTapeMini"));
  }
  static void TearDownTestSuite() {
    venla_disc.reset();
    mini_disc.reset();
    venla_tape.reset();
    mini_tape.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(venla_disc->ok() && mini_disc->ok() && venla_tape->ok() && mini_tape->ok());
    cntl_ = std::make_unique<sort_cntl_struct>();
    sort_cntl = cntl_.get();
    input_host::sortlog.clear();
    input_run_state = 5;
    badblocks = 0;
  }
  void TearDown() override { sort_cntl = nullptr; }
  void record(const char* volume, const std::string& file, const char* device = "st0") {
    input_stream_struct& i = sort_cntl->input[0];
    i.data_record = datarec{};
    std::snprintf(i.data_record.vol_name, sizeof i.data_record.vol_name, "%s", volume);
    std::snprintf(i.data_record.file_name, sizeof i.data_record.file_name, "%s", file.c_str());
    std::snprintf(i.device, sizeof i.device, "%s", device);
  }
  static bool logged(const std::string& text) { return input_host::sortlog.find(text) != std::string::npos; }

  // Reads every block of the open file: each block's words in this
  // machine's order (whole 8-byte units of them), and the read's end code.
  static std::vector<Words> read_all(const Entries& e, int* end = nullptr) {
    std::vector<Words> blocks;
    std::vector<char> buffer(SORT_INPUT_BLOCK_BYTES);
    for (;;) {
      int offset = -1;
      const int n = e.read(1, buffer.data(), &offset);
      if (end != nullptr) *end = n;
      if (n <= 0) break;
      EXPECT_EQ(offset, 0);
      Words w(static_cast<std::size_t>(n) / 2);
      std::memcpy(w.data(), buffer.data(), 2 * w.size());
      blocks.push_back(w);
    }
    return blocks;
  }

  static std::unique_ptr<Plugin> venla_disc, mini_disc, venla_tape, mini_tape;
  std::unique_ptr<sort_cntl_struct> cntl_;
};

std::unique_ptr<Plugin> VenlaPlugins::venla_disc, VenlaPlugins::mini_disc, VenlaPlugins::venla_tape,
    VenlaPlugins::mini_tape;

// ---- the VENLA translator ----

struct VenlaCase {
  const char* what;
  std::vector<Words> blocks;
  Words out;  // the buffers' words, end markers included
  int good, bad;
};

TEST_F(VenlaPlugins, VenlaEventsAsATable) {
  using venla_test::venla_event;
  const uint16_t a = 0x0123, b = 0x0456;
  const std::vector<VenlaCase> cases = {
      {"count 2, mask 0x5", {whole(venla_event(2, 0x5, {a, b}))}, marked({0xFFFF, 12, 0x4101, a, 0x4103, b}), 1, 0},
      {"count 1, mask 3: fewer words than set bits",
       {whole(venla_event(1, 0x3, {a}))}, marked({0xFFFF, 8, 0x4101, a}), 1, 1},
      {"count 3, mask 3: more words than set bits",
       {whole(venla_event(3, 0x3, {a, b, 0}))}, marked({0xFFFF, 12, 0x4101, a, 0x4102, b}), 1, 1},
      {"bit 31: group 32 and none above",
       {whole(venla_event(2, 0x80000001u, {a, b}))}, marked({0xFFFF, 12, 0x4101, a, 0x4120, b}), 1, 0},
      {"count 33: nothing, the next event found",
       {whole(cat({{1, 33, 0, 0, 7}, venla_event(1, 0x10, {b})}))}, marked({0xFFFF, 8, 0x4105, b}), 1, 1},
      {"count 0, mask 0: an event of no item is not written",
       {whole(cat({venla_event(0, 0, {}), venla_event(1, 1, {a})}))}, marked({0xFFFF, 8, 0x4101, a}), 1, 1},
      {"words before the start word are passed over",
       {whole(cat({{0, 0x7777, 2}, venla_event(1, 4, {a})}))}, marked({0xFFFF, 8, 0x4103, a}), 1, 0},
      {"an event cut by the block's end is dropped; the next block goes on",
       {{0, 0, 0, 0, 1, 2, 0, 5}, whole(venla_event(1, 2, {b}))}, marked({0xFFFF, 8, 0x4102, b}), 1, 1},
      {"a data word cut by the block's end", {{0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 5, a}, whole(venla_event(1, 1, {a}))},
       marked({0xFFFF, 8, 0x4101, a}), 1, 1},
      {"no event at all", {{0, 0, 0, 0}, {}}, {}, 0, 0},
  };
  Entries e(*venla_disc);
  ASSERT_EQ(e.tinit(), 0);
  for (const VenlaCase& c : cases) {
    const Translated r = translate(e.translate, c.blocks);
    EXPECT_EQ(r.all(), c.out) << c.what;
    EXPECT_EQ(r.error, "") << c.what;
    EXPECT_EQ(r.good, c.good) << c.what;
    EXPECT_EQ(r.bad, c.bad) << c.what;
    EXPECT_EQ(r.last, 0) << c.what;  // the host's end value once the input ends
  }
}

// ---- the Mini-VENLA translator ----

struct MiniCase {
  const char* what;
  std::vector<Words> blocks;
  Words out;
  int good, bad;
  const char* printed = nullptr;  // on standard output at trace level 0
};

TEST_F(VenlaPlugins, MiniVenlaEventsAsATable) {
  const Words head{0xFFFF, 0x1111, 0x2222};
  const Words head_groups{0x41C0, 0x1111, 0x41C1, 0x2222};
  auto event = [&](std::initializer_list<Words> groups) {
    Words t{0xFFFF, 0};
    t.insert(t.end(), head_groups.begin(), head_groups.end());
    for (const Words& g : groups) t.insert(t.end(), g.begin(), g.end());
    t[1] = static_cast<uint16_t>(2 * t.size());
    return t;
  };
  Words lecroy_full{0x8003};  // vsn 3, word count 0
  Words lecroy_items(16);
  for (unsigned i = 0; i < 16; ++i) {
    lecroy_full.push_back(static_cast<uint16_t>(i << 11 | (100 + i)));
    lecroy_items[i] = static_cast<uint16_t>(100 + i);
  }
  const Words lecroy_group = cat({{0x5003}, lecroy_items, {0}});
  const Words next = cat({head, {0x880B, 0x2005}});  // a well-formed event after the case's
  const Words next_out = event({{0x440B, 0, 5, 0, 0, 0}});
  const std::vector<MiniCase> cases = {
      {"Ortec 0x880B, data 0x2005", {whole(cat({head, {0x880B, 0x2005}}))}, marked(event({{0x440B, 0, 5, 0, 0, 0}})), 1, 0},
      {"an Ortec value keeps its low 12 bits", {whole(cat({head, {0x880B, 0x1005}}))},
       marked(event({{0x440B, 0x005, 0, 0, 0, 0}})), 1, 0},
      {"LeCroy with word count 0 takes 16 words", {whole(cat({head, lecroy_full}))}, marked(event({lecroy_group})), 1, 0},
      {"a third header word with bit 15 clear is group 194",
       {whole(cat({head, {0x0333, 0x880B, 0x2005}}))},
       marked([&] {
         Words t = event({{0x41C2, 0x0333}, {0x440B, 0, 5, 0, 0, 0}});
         return t;
       }()),
       1, 0},
      {"Silena: the pattern word is passed over; Gannelec", {whole(cat({head, {0x8215, 0x00FF, 0x3007, 0x5009, 0x8821, 0x7ABC}}))},
       marked(event({{0x4815, 0, 0, 0, 7, 0, 9, 0, 0, 0}, {0x4821, 0, 0, 0, 0, 0, 0, 0, 0xABC, 0}})), 1, 0},
      {"the last word naming a slot wins", {whole(cat({head, {0x900C, 0x2001, 0x2002}}))},
       marked(event({{0x440C, 0, 2, 0, 0, 0}})), 1, 0},
      {"two events; the block's end closes the last", {cat({{0, 0}, head, {0x880B, 0x2005}, next})},
       marked(cat({next_out, next_out})), 2, 0},
      {"a zero word after a module ends the event", {whole(cat({head, {0x880B, 0x2005, 0, 0x9999}, next}))},
       marked(cat({next_out, next_out})), 2, 0},
      {"a vsn above 40: the event is dropped", {whole(cat({head, {0x8029, 0x0001}, next}))}, marked(next_out), 1, 1,
       "UNKNOWN -> word = 8029 ... hdr = 1 .. vsn = 41\n"},
      {"vsn 0 belongs to no kind", {whole(cat({head, {0x8000, 0x0001}, next}))}, marked(next_out), 1, 1,
       "UNKNOWN FORMAT !!\n"},
      {"no module after the header words", {whole(cat({head, next}))}, marked(next_out), 1, 1},
      {"a module header with bit 15 clear before any module", {whole(cat({head, {0x0333, 0x0444}, next}))},
       marked(next_out), 1, 1},
      {"a module cut by the block's end", {cat({head, {0x980B}}), whole(next)}, marked(next_out), 1, 1},
      {"header words cut by the block's end", {{0, 0, 0, 0xFFFF}, whole(next)}, marked(next_out), 1, 1},
      {"a Silena pattern word cut by the block's end", {{0xFFFF, 1, 2, 0x8115}, whole(next)},
       marked(next_out), 1, 1},
  };
  Entries e(*mini_disc);
  ASSERT_EQ(e.tinit(), 0);
  for (const MiniCase& c : cases) {
    testing::internal::CaptureStdout();
    const Translated r = translate(e.translate, c.blocks);
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.all(), c.out) << c.what;
    EXPECT_EQ(r.error, "") << c.what;
    EXPECT_EQ(r.good, c.good) << c.what;
    EXPECT_EQ(r.bad, c.bad) << c.what;
    if (c.printed != nullptr) {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << c.what << ": " << printed;
    }
  }
}

// A full buffer leaves the rest of the block for the next call: every
// event comes out once, in order, whatever the buffer size.
TEST_F(VenlaPlugins, TranslatorsResumeInsideABlock) {
  struct Format {
    const Plugin* plugin;
    venla_test::Run run;
  };
  const std::vector<Format> formats = {{venla_disc.get(), venla_test::venla_run(12, 4096, 3)},
                                       {mini_disc.get(), venla_test::mini_run(12, 4096, 4)}};
  for (const Format& f : formats) {
    Entries e(*f.plugin);
    std::vector<Words> blocks;
    for (const Words& rec : f.run.records) blocks.push_back(whole(rec));
    for (std::size_t bytes : {std::size_t{200}, std::size_t{1000}, std::size_t{65536}}) {
      const Translated r = translate(e.translate, blocks, bytes);
      EXPECT_EQ(r.error, "") << bytes;
      EXPECT_EQ(r.events, f.run.events) << bytes;
      EXPECT_EQ(r.good, static_cast<int>(f.run.events.size()));
      EXPECT_EQ(r.bad, 0);
      if (bytes < 65536) {
        EXPECT_GT(r.buffers.size(), 10u);
      }
    }
  }
}

// ---- disc handlers and byte order ----

void write_records(const std::string& path, const std::vector<Bytes>& records) {
  std::ofstream out(path, std::ios::binary);
  for (const Bytes& r : records) out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
}

// A VENLA file written most significant byte first and a Mini-VENLA file
// written least significant byte first: the handlers give the words a
// reader in either byte order sees, and the translators the same events.
TEST_F(VenlaPlugins, DiscRecordsOfEachOrderGiveTheWrittenWords) {
  plosk::test::TempDir dir;
  struct Format {
    const Plugin* plugin;
    venla_test::Run run;
    bool big_endian;
    const char* name;
  };
  const std::vector<Format> formats = {{venla_disc.get(), venla_test::venla_run(5, 1024, 8), true, "Venla"},
                                       {mini_disc.get(), venla_test::mini_run(5, 1024, 9), false, "Mini-Venla"}};
  for (const Format& f : formats) {
    std::vector<Bytes> records;
    for (const Words& r : f.run.records) records.push_back(venla_test::record(r, 1024, f.big_endian));
    // A VENLA record without an event start at its head never reaches the
    // translator (a Mini-VENLA one is only words to pass over).
    records.insert(records.begin() + 2, venla_test::record({0, 1, 2, 0, 7}, 1024, f.big_endian));
    // Bytes as a reader of the medium's order reads them.
    const uint8_t first[2] = {records[0][0], records[0][1]};
    EXPECT_EQ(f.big_endian ? (first[0] << 8 | first[1]) : (first[1] << 8 | first[0]), f.run.records[0][0]);
    input_host::disc_path = dir.file(f.name);
    write_records(input_host::disc_path, records);
    badblocks = 0;
    Entries e(*f.plugin);
    ASSERT_EQ(e.init(), 1);
    EXPECT_EQ(input_handler_type, DISC_HANDLER);
    EXPECT_TRUE(logged(std::string("Starting ") + f.name + " Disc input handler ...\n"));
    record("DISC", input_host::disc_path);
    ASSERT_EQ(e.open(1), 0);
    int end = 99;
    const std::vector<Words> blocks = read_all(e, &end);
    EXPECT_EQ(end, 0);
    std::vector<Words> expected;
    for (const Words& r : f.run.records) {
      Words w = r;
      w.resize(512, 0);
      expected.push_back(w);
    }
    if (!f.big_endian) {
      Words bad{0, 1, 2, 0, 7};
      bad.resize(512, 0);
      expected.insert(expected.begin() + 2, bad);
    }
    EXPECT_EQ(blocks, expected) << f.name;
    EXPECT_EQ(badblocks, f.big_endian ? 1 : 0) << f.name;
    const Translated r = translate(e.translate, blocks);
    EXPECT_EQ(r.events, f.run.events) << f.name;
    EXPECT_EQ(r.bad, 0) << f.name;
    // Positioning to record 2 with the default length of 1024 bytes.
    ASSERT_EQ(e.setpos(1, 2), 0);
    std::vector<char> buffer(SORT_INPUT_BLOCK_BYTES);
    int offset = -1;
    ASSERT_EQ(e.read(1, buffer.data(), &offset), 1024);
    EXPECT_EQ(std::memcmp(buffer.data(), blocks[1].data(), 1024), 0);
    e.close(1, 0);
    EXPECT_TRUE(logged(std::string(f.name) + " stream 1: Closed\n"));
  }
}

TEST_F(VenlaPlugins, DiscRecordLengthCommand) {
  plosk::test::TempDir dir;
  const venla_test::Run run = venla_test::venla_run(4, 512, 11);
  std::vector<Bytes> records;
  for (const Words& r : run.records) records.push_back(venla_test::record(r, 512, true));
  input_host::disc_path = dir.file("short");
  write_records(input_host::disc_path, records);
  Entries e(*venla_disc);
  ASSERT_EQ(e.init(), 1);
  char bad1[] = "0", bad2[] = "16385", bad3[] = "12x", good[] = "512\n", deflt[] = "1024";
  for (char* text : {bad1, bad2, bad3}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(e.command(1, text), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Input handler command: Invalid block length\n") << text;
  }
  EXPECT_EQ(e.command(1, good), 1);
  record("DISC", input_host::disc_path);
  ASSERT_EQ(e.open(1), 0);
  const std::vector<Words> blocks = read_all(e);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].size(), 256u);
  // The last record, cut short, is given as far as it goes.
  ASSERT_EQ(e.setpos(1, 4), 0);
  ASSERT_EQ(::truncate(input_host::disc_path.c_str(), 3 * 512 + 101), 0);  // an odd byte at the end is no word
  std::vector<char> buffer(SORT_INPUT_BLOCK_BYTES);
  int offset = -1;
  EXPECT_EQ(e.read(1, buffer.data(), &offset), 100);
  EXPECT_EQ(e.read(1, buffer.data(), &offset), 0);
  e.flush(1, 1);
  EXPECT_EQ(e.command(1, deflt), 1);
  // A file that does not open.
  input_host::disc_path = dir.file("absent");
  record("DISC", input_host::disc_path);
  EXPECT_EQ(e.open(1), -1);
}

// ---- tape handlers ----

tapesim::Item tape_block(const Bytes& b) { return tapesim::Item::block(b.data(), b.size()); }

// VENLA runs by their place on a tape, two tape files each; blocks most
// significant byte first.
TEST_F(VenlaPlugins, VenlaTapeFindsRunsByPlaceAndPassesOverBlocksWithoutAStart) {
  tapetest::SimFolder sim;
  std::vector<venla_test::Run> runs;
  std::vector<Item> tape;
  for (int n = 1; n <= 3; ++n) {
    runs.push_back(venla_test::venla_run(3, 32768, 20 + n));
    for (std::size_t i = 0; i < runs.back().records.size(); ++i) {
      tape.push_back(tape_block(venla_test::record(runs.back().records[i], 32768, true)));
      if (i == 0) tape.push_back(tape_block(venla_test::record({0, 1, 5, 0, 3, 9}, 4096, true)));
    }
    tape.push_back(Item::tape_mark());
    tape.push_back(tape_block(Bytes(100, 0x55)));  // the run's trailer file: a short record, dropped
    tape.push_back(Item::tape_mark());
  }
  sim.load(tape);
  Entries e(*venla_tape);
  ASSERT_EQ(e.init(), 1);
  EXPECT_EQ(input_handler_type, TAPE_HANDLER);
  EXPECT_TRUE(logged("Input: Starting Venla Tape handler ...\n"));
  record("VEN01", "run3");
  sim.clear_journal();
  ASSERT_EQ(e.open(1), 0);
  EXPECT_TRUE(logged("Input stream 1: Tape mounted successfully"));
  EXPECT_EQ(tapetest::count(sim.journal(), "fsf 1"), 4);  // runs 1 and 2 passed over
  int end = 99;
  const std::vector<Words> blocks = read_all(e, &end);
  EXPECT_EQ(end, 0);
  ASSERT_EQ(blocks.size(), 3u);
  const Translated r = translate(e.translate, blocks);
  EXPECT_EQ(r.events, runs[2].events);
  EXPECT_EQ(r.bad, 0);
  e.close(1, 0);
  EXPECT_TRUE(logged("Venla stream 1: Closed\n"));
  // An open with rewinding counts from run1 again.
  record("VEN01", "run1");
  ASSERT_EQ(e.open(1), 0);
  ASSERT_EQ(e.setpos(1, 1), 0);
  EXPECT_EQ(translate(e.translate, read_all(e)).events, runs[0].events);
  e.flush(1, 1);
}

// Mini-VENLA blocks on ANSI-labelled tapes, least significant byte first.
TEST_F(VenlaPlugins, MiniVenlaTapeGivesItsBlocksInThisMachinesOrder) {
  tapetest::SimFolder sim;
  const venla_test::Run run = venla_test::mini_run(4, 16384, 31);
  std::vector<tapetest::Bytes> blocks;
  for (const Words& r : run.records) blocks.push_back(venla_test::record(r, 16384, false));
  std::vector<Item> tape{tapetest::label(tapetest::vol1_text("MV0001"))};
  tapetest::add_file(tape, "RUN7", "MV0001", blocks, 16384, 16384);
  tape.push_back(Item::tape_mark());
  Entries e(*mini_tape);
  ASSERT_EQ(e.init(), 1);
  EXPECT_TRUE(logged("Input: Starting MiniVenla Tape handler ...\n"));
  // No tape: the wait (a minute between tries) ends when the run stops.
  record("MV0001", "RUN7");
  input_run_state = 1;
  EXPECT_EQ(e.open(1), 1);
  input_run_state = 5;
  sim.load(tape);
  ASSERT_EQ(e.open(1), 0);
  const std::vector<Words> read = read_all(e);
  ASSERT_EQ(read.size(), 4u);
  for (std::size_t i = 0; i < read.size(); ++i) {
    Words w = run.records[i];
    w.resize(8192, 0);
    EXPECT_EQ(read[i], w) << i;
  }
  EXPECT_EQ(translate(e.translate, read).events, run.events);
  e.close(1, 0);
  EXPECT_TRUE(logged("MiniVenla stream 1: Closed\n"));
  e.flush(1, 1);
}

TEST_F(VenlaPlugins, ExportOnlyTheContract) {
  for (const char* name : {"ZQsortInputVenlaTape", "ZQsortInputVenlaDisc", "ZQsortInputVenlaTapeMini",
                           "ZQsortInputVenlaDiscMini"})
    plugin_test::expect_input_plugin_contract(plugin_path(name));
}

}  // namespace
