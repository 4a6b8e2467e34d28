// The EXOGAM translator and disc handler on the stand-in host: the
// configuration as the translator's init reads it, events to groups and
// items (flags, unconfigured addresses, zero values, duplicates, items
// beyond 15), the block trailer, events passed over or refused, output
// buffers too small for a block's events, and the disc handler's blocks
// (either byte order, other names, length words beyond the block).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "exogam/exogam_gen.h"
#include "exogam_translator.h"
#include "input_host.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"
#include "translator_fixture.h"

namespace {

using exogam_gen::Pair;
using exogam_gen::Words;
using tarquen_test::Event;

sort_cntl_struct cntl;

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class Exogam : public ::testing::Test {
 protected:
  void SetUp() override {
    sort_cntl = &cntl;
    cntl.input_trace = 0;
    exogam_translator::reset();
    input_host::queued.clear();
    input_host::sortlog.clear();
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = 0;
  }
  // Init with `config` as the file: its result, and what it printed.
  int init(const std::string& config, std::string* out = nullptr) {
    return translator_fixture::init_with(exogam_translator::cf_file, sizeof exogam_translator::cf_file,
                                         dir_.file(".zqsort.cf"), config, out);
  }
  static void queue(const Words& words) { translator_fixture::queue_words(words); }
  // The data words of a block (what the handlers hand the translator).
  static Words data_of(const std::vector<Words>& events, bool trailer = true) {
    Words d;
    for (const Words& e : events) d.insert(d.end(), e.begin(), e.end());
    if (trailer) d.insert(d.end(), {0xFF00, 0x0000});
    return d;
  }
  static std::vector<Event> events(std::size_t bytes = 65536, int* calls_made = nullptr) {
    return translator_fixture::translate_queued(bytes, calls_made);
  }
  plosk::test::TempDir dir_;
};

TEST_F(Exogam, ConfigurationAsTheInitReadsIt) {
  std::string out;
  ASSERT_EQ(init("# EXOGAM clovers\ngroup 10 0x1f 31 5\ngroup 11 0x20\n  33 34\n", &out), 0);
  EXPECT_TRUE(has(out, "Exogam format translator init completed ...")) << out;
  // The later of two tokens for one address holds it.
  EXPECT_EQ(exogam_translator::group_of(31), 10);
  EXPECT_EQ(exogam_translator::item_of(31), 1);
  EXPECT_EQ(exogam_translator::group_length(10), 3);
  EXPECT_EQ(exogam_translator::group_of(34), 11);
  EXPECT_EQ(exogam_translator::item_of(34), 2);
  EXPECT_EQ(exogam_translator::group_of(30), -1);

  struct Bad {
    std::string text, message;
  };
  const std::vector<Bad> bad = {
      {"group 1 16384\n", "INIT: Invalid ADC address value in config file  16384 value 16384 ...\n"},
      {"groups 1 2\n", "Exogam init: Invalid config record <groups 1 2>\n"},
      {"group 300 2\n", "Exogam init: Invalid config record <group 300 2>\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_EQ(init(b.text, &out), -1);
    EXPECT_TRUE(has(out, b.message)) << out;
    EXPECT_FALSE(has(out, "init completed"));
  }
  exogam_translator::cf_file[0] = '\0';
  out = plosk::test::capture_stdout([&] { EXPECT_EQ(tarquen_translator_init(), -1); });
  EXPECT_EQ(out, "Exogam init:Config file not specified ... \n ");
  // The tables are read again at each init: a failed read leaves nothing.
  EXPECT_EQ(exogam_translator::group_of(31), -1);
}

TEST_F(Exogam, EventsToGroupsInOrderOfFirstAppearance) {
  ASSERT_EQ(init("group 7 100 101 102\ngroup 3 200 201\ngroup 9 300\n"), 0);
  queue(data_of({
      // Group 3 first, then 7; flags on top of the 14-bit value; 999 in no group.
      exogam_gen::simple_event({{201, 0x0005}, {999, 0x1234}, {0x8000 | 100, 0xC123}, {102, 0x3FFF}}),
      // A group met only with zero values is written with zero items.
      exogam_gen::simple_event({{300, 0}}),
      // Nothing configured: no event.
      exogam_gen::simple_event({{999, 1}}),
  }));
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_EQ(ev[0].items.size(), 2u);
  EXPECT_EQ(ev[0].items[0].number, 3u);
  EXPECT_EQ(ev[0].items[0].words, (std::vector<uint16_t>{0, 5}));
  EXPECT_EQ(ev[0].items[1].number, 7u);
  EXPECT_EQ(ev[0].items[1].words, (std::vector<uint16_t>{0x8123, 0, 0x3FFF}));
  ASSERT_EQ(ev[1].items.size(), 1u);
  EXPECT_EQ(ev[1].items[0].words, (std::vector<uint16_t>{0}));
  EXPECT_EQ(goodevents, 2);
  EXPECT_EQ(badevents, 0);
}

TEST_F(Exogam, SkippedWordsAndSeveralSubevents) {
  ASSERT_EQ(init("group 1 1 2 3 4\n"), 0);
  exogam_gen::Event e;
  e.status = 2;
  e.evnum = 1;
  exogam_gen::Subevent a{{{1, 11}, {2, 22}}};
  a.clock = 3;
  a.status = 1;
  a.evnum = 2;
  exogam_gen::Subevent b{{{3, 33}, {4, 44}}};
  b.detsys = 1;
  e.subs = {a, b};
  queue(data_of({exogam_gen::event_words(e)}));
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].items[0].words, (std::vector<uint16_t>{11, 22, 33, 44}));
}

// A subevent's length counts it from its header word, the next subevent
// straight after (A) or one word behind each (C, perhaps not the last), or
// counts the words after its header word (B).  Each event decodes whole in
// the framing its subevents fill; one that none fills, or a subevent that
// would leave half a pair, is bad and told.
TEST_F(Exogam, EverySubeventFramingDecodesWhole) {
  struct Case {
    const char* name;
    Words event;
    std::vector<uint16_t> items;  // of group 1; empty: nothing written
    int bad;
  };
  const std::vector<Case> cases = {
      {"A, one subevent", {0xFF00, 8, 0x0001, 6, 999, 1, 10, 7}, {1, 7, 0, 0}, 0},
      {"A, as the merge writes it", {0xFF60, 11, 0, 0, 0, 0x0001, 6, 999, 3, 20, 4}, {3, 0, 4, 0}, 0},
      {"A, two", {0xFF00, 14, 0x0001, 6, 999, 1, 10, 2, 0x0401, 6, 20, 3, 30, 4}, {1, 2, 3, 4}, 0},
      {"B, one subevent", {0xFF00, 8, 0x0001, 5, 999, 1, 10, 7}, {1, 7, 0, 0}, 0},
      {"B, two", {0xFF00, 14, 0x0001, 5, 999, 1, 10, 2, 0x0401, 5, 20, 3, 30, 4}, {1, 2, 3, 4}, 0},
      {"B, a clock word", {0xFF00, 9, 0x0101, 6, 0x2000, 999, 1, 10, 7}, {1, 7, 0, 0}, 0},
      {"B, an empty subevent first", {0xFF00, 10, 0x0001, 1, 0x0001, 5, 999, 1, 10, 7}, {1, 7, 0, 0}, 0},
      {"C, two", {0xFF00, 16, 0x0001, 6, 999, 1, 10, 2, 0, 0x0401, 6, 20, 3, 30, 4, 0}, {1, 2, 3, 4}, 0},
      {"C, none behind the last", {0xFF00, 15, 0x0001, 6, 999, 1, 10, 2, 0, 0x0401, 6, 20, 3, 30, 4}, {1, 2, 3, 4}, 0},
      {"C, one subevent", {0xFF00, 9, 0x0001, 6, 999, 5, 10, 6, 0}, {5, 6, 0, 0}, 0},
      // Both A and the walk fill it, the walk taking the address 4 for a
      // length and the A subevent's length for a header: A's headers read.
      {"A and the walk fill it", {0xFF00, 14, 0x0001, 6, 999, 1, 10, 2, 0x0401, 6, 4, 3, 30, 4}, {1, 2, 0, 4}, 0},
      {"a subevent past its event", {0xFF00, 8, 0x0001, 8, 999, 1, 10, 7}, {}, 1},
      {"half a pair", {0xFF00, 9, 0x0001, 7, 999, 1, 10, 7, 20}, {}, 1},
      {"words left over", {0xFF00, 11, 0x0001, 6, 999, 1, 10, 7, 0, 0, 0}, {}, 1},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_EQ(init("group 1 999 10 20 30\n"), 0);
    queue(data_of({c.event}));
    std::vector<Event> ev;
    const std::string out = plosk::test::capture_stdout([&] { ev = events(); });
    if (c.items.empty()) {
      EXPECT_TRUE(ev.empty()) << c.name;
    } else {
      ASSERT_EQ(ev.size(), 1u) << c.name;
      EXPECT_EQ(ev[0].items[0].words, c.items) << c.name;
    }
    EXPECT_EQ(badevents, c.bad) << c.name;
    EXPECT_EQ(has(out, "no subevent framing fills it"), c.bad != 0) << c.name << "\n" << out;
  }
  // An address given twice in a B event is found: the event is bad, and
  // told at trace level 2.
  SetUp();
  cntl.input_trace = 2;
  ASSERT_EQ(init("group 1 999 10 20 30\n"), 0);
  queue(data_of({{0xFF00, 10, 0x0001, 7, 999, 1, 10, 7, 10, 8}, {0xFF00, 8, 0x0001, 5, 999, 2, 20, 9}}));
  std::vector<Event> ev;
  const std::string out = plosk::test::capture_stdout([&] { ev = events(); });
  EXPECT_TRUE(has(out, "Duplicate group 1 Item 1 Data 8 Addr a ...")) << out;
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].items[0].words, (std::vector<uint16_t>{2, 0, 9, 0}));
  EXPECT_EQ(badevents, 1);
  // 300 events of the first kind: 300 written, none bad.
  SetUp();
  ASSERT_EQ(init("group 1 999 10 20 30\n"), 0);
  std::vector<Words> many;
  for (uint16_t v = 1; v <= 300; ++v) many.push_back({0xFF00, 8, 0x0001, 6, 999, 1, 10, v});
  queue(data_of(many));
  EXPECT_EQ(events().size(), 300u);
  EXPECT_EQ(goodevents, 300);
  EXPECT_EQ(badevents, 0);
}

TEST_F(Exogam, RefusedAndPassedOverEvents) {
  // 18 items: the 17th and 18th count in the group's length but are never stored.
  std::string cf = "group 2";
  for (int a = 0; a < 18; ++a) cf += " " + std::to_string(500 + a);
  ASSERT_EQ(init(cf + "\ngroup 4 40 41\n"), 0);
  exogam_gen::Event other_format;
  other_format.format = 2;
  other_format.subs.push_back({{{40, 1}}});
  exogam_gen::Event other_detsys;
  other_detsys.subs.push_back({{{40, 2}}});
  other_detsys.subs[0].detsys = 2;
  exogam_gen::Event other_subformat;
  other_subformat.subs.push_back({{{40, 3}}});
  other_subformat.subs[0].format = 0;
  queue(data_of({
      exogam_gen::simple_event({{40, 7}, {41, 8}, {40, 9}}),   // the same address twice, non-zero: bad
      exogam_gen::simple_event({{40, 0}, {41, 8}, {40, 0}}),   // twice, but zero: kept
      exogam_gen::event_words(other_format),
      exogam_gen::event_words(other_detsys),
      exogam_gen::event_words(other_subformat),
      exogam_gen::simple_event({{516, 5}, {517, 6}, {500, 1}}),  // items 16 and 17
  }));
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].items[0].number, 4u);
  EXPECT_EQ(ev[0].items[0].words, (std::vector<uint16_t>{0, 8}));
  ASSERT_EQ(ev[1].items[0].words.size(), 18u);
  EXPECT_EQ(ev[1].items[0].words[0], 1);
  EXPECT_EQ(ev[1].items[0].words[16], 0);
  EXPECT_EQ(ev[1].items[0].words[17], 0);
  EXPECT_EQ(badevents, 1);
  EXPECT_EQ(goodevents, 2);
}

TEST_F(Exogam, TrailerEndsTheBlockAndDamagedEventsAreCounted) {
  ASSERT_EQ(init("group 1 1\n"), 0);
  Words first = data_of({exogam_gen::simple_event({{1, 1}})});
  const Words after = exogam_gen::simple_event({{1, 99}});
  first.insert(first.end(), after.begin(), after.end());  // behind the trailer: not read
  queue(first);
  // An event whose length runs past its block, then a subevent past its event.
  Words cut = exogam_gen::simple_event({{1, 2}});
  cut[1] = 200;
  queue(cut);
  Words sub = exogam_gen::simple_event({{1, 3}});
  sub[5] = 60;  // the subevent length word
  queue(data_of({sub, exogam_gen::simple_event({{1, 4}})}));
  // Words before an event header are passed over.
  Words lead = {0x1234, 0x0001};
  const Words good = data_of({exogam_gen::simple_event({{1, 5}})});
  lead.insert(lead.end(), good.begin(), good.end());
  queue(lead);
  const auto ev = events();
  std::vector<uint16_t> values;
  for (const auto& e : ev) values.push_back(e.items[0].words[0]);
  EXPECT_EQ(values, (std::vector<uint16_t>{1, 4, 5}));
  EXPECT_EQ(badevents, 2);
}

TEST_F(Exogam, SmallBuffersCarryEveryEventOverCalls) {
  ASSERT_EQ(init("group 1 1 2 3 4 5 6 7 8\n"), 0);
  std::vector<Words> evs;
  for (uint16_t k = 1; k <= 300; ++k) evs.push_back(exogam_gen::simple_event({{1, k}, {8, k}}));
  queue(data_of(evs));
  int calls = 0;
  const auto ev = events(100, &calls);  // four events of 24 bytes a buffer
  ASSERT_EQ(ev.size(), 300u);
  for (std::size_t k = 0; k < ev.size(); ++k) EXPECT_EQ(ev[k].items[0].words[0], k + 1);
  EXPECT_GE(calls, 75);
  EXPECT_EQ(goodevents, 300);
}

TEST_F(Exogam, TooManyAddressesInOneEventIsBad) {
  ASSERT_EQ(init("group 1 1\n"), 0);
  std::vector<Pair> pairs(16390, Pair{1, 0});
  exogam_gen::Event e;
  // Spread over subevents whose lengths fit 16 bits.
  for (std::size_t at = 0; at < pairs.size(); at += 8000)
    e.subs.push_back({std::vector<Pair>(pairs.begin() + at, pairs.begin() + std::min(pairs.size(), at + 8000))});
  Words w = exogam_gen::event_words(e);
  ASSERT_LT(w.size(), 65536u);
  std::string out = plosk::test::capture_stdout([&] {
    queue(data_of({w, exogam_gen::simple_event({{1, 6}})}));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].items[0].words[0], 6);
  });
  EXPECT_TRUE(has(out, "Trying to re-sync events at ptr")) << out;
  EXPECT_EQ(badevents, 1);
}

// ---- the disc handler ------------------------------------------------------------

class ExogamDisc : public Exogam {
 protected:
  void write(const std::vector<exogam_gen::Bytes>& blocks) {
    input_host::disc_path = dir_.file("run.exo");
    std::ofstream f(input_host::disc_path, std::ios::binary);
    for (const auto& b : blocks) f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  struct Read {
    int result, offset;
    Words data;
  };
  Read read() {
    std::vector<uint64_t> buf(SORT_INPUT_BLOCK_BYTES / 8);
    Read r{};
    r.result = input_handler_read(1, buf.data(), &r.offset);
    if (r.result > 0) {
      r.data.resize(static_cast<std::size_t>(r.result) / 2);
      std::memcpy(r.data.data(), reinterpret_cast<char*>(buf.data()) + r.offset, 2 * r.data.size());
    }
    return r;
  }
};

TEST_F(ExogamDisc, BlocksOfEitherOrderOtherNamesAndLongLengths) {
  ASSERT_EQ(input_handler_init(), 1);
  EXPECT_EQ(input_handler_type, DISC_HANDLER);
  EXPECT_TRUE(has(input_host::sortlog, "Starting Exogam Disc input handler ...\n"));
  const std::vector<Words> evs = {exogam_gen::simple_event({{1, 0x0102}, {2, 0x0304}})};
  exogam_gen::Bytes other(16384, 'x');
  std::memcpy(other.data(), " SCALER  ", 8);
  exogam_gen::Bytes too_long = exogam_gen::block(evs, 16384);
  const uint32_t huge = 9000;  // 18000 bytes in a 16384-byte block
  std::memcpy(too_long.data() + 28, &huge, 4);
  write({exogam_gen::block(evs, 16384), other, exogam_gen::block(evs, 16384, true), too_long});
  ASSERT_EQ(input_handler_open(1), 0);
  const Words expect = data_of(evs);
  Read r = read();
  EXPECT_EQ(r.offset, 32);
  EXPECT_EQ(r.data, expect);
  std::string out = plosk::test::capture_stdout([&] { r = read(); });
  EXPECT_TRUE(has(out, "In2p3 tape read record type  SCALER \n")) << out;
  EXPECT_EQ(r.data, expect);  // the other-order block, put into this machine's order
  out = plosk::test::capture_stdout([&] { r = read(); });
  EXPECT_TRUE(has(out, "Exogam read: Data length in header too large 18000\n")) << out;
  EXPECT_EQ(r.result, 16384 - 32);
  EXPECT_EQ(read().result, 0);
  input_handler_close(1, 0);
  EXPECT_TRUE(has(input_host::sortlog, "Exogam stream 1: Closed\n"));
}

TEST_F(ExogamDisc, BlockLengthCommandAndPositioning) {
  ASSERT_EQ(input_handler_init(), 1);
  std::string out = plosk::test::capture_stdout([&] { input_handler_command(1, const_cast<char*>("16385")); });
  EXPECT_EQ(out, "Input handler command: Invalid block length\n");
  std::vector<exogam_gen::Bytes> blocks;
  for (uint16_t k = 1; k <= 3; ++k) blocks.push_back(exogam_gen::block({exogam_gen::simple_event({{1, k}})}, 8192));
  write(blocks);
  char len[] = "8192";
  input_handler_command(1, len);
  ASSERT_EQ(input_handler_open(1), 0);
  ASSERT_EQ(input_handler_setpos(1, 3), 0);
  const Read r = read();
  ASSERT_GT(r.result, 0);
  EXPECT_EQ(r.data[7], 3);  // the value of the third block's event
  EXPECT_EQ(read().result, 0);
  input_handler_close(1, 0);
}

}  // namespace
