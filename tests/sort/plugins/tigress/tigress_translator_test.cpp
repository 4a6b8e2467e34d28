// The TIGRESS translator and disc handler on the stand-in host: the
// configuration file, events reassembled across blocks of any size, the
// WFD1 and WFDW groups, banks passed over, the byte orders, the
// resynchronisation after an oversized bank area, malformed events, small
// event buffers, and the disc handler's begin-record skip.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "input_host.h"
#include "plugin_symbols.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"
#include "tigress/tigress_gen.h"
#include "tigress_translator.h"

// The stand-in host may or may not define this counter.
extern "C" {
// A weak definition gives way to a strong one elsewhere in the program, so the linker accepts both
// cases, and when no other definition exists this one supplies the storage.
[[gnu::weak]] int input_goodevents_translated = 0;
}

namespace {

using tigress_test::Bank;
using tigress_test::Bytes;
using tigress_test::Order;
using tigress_test::Trace;
using tigress_test::Wfd1;

// One object serves all tests in the program, so a trace level set by one test would last into the
// next; SetUp puts it back to 0 before it configures the translator.
sort_cntl_struct cntl;

// What one run() collects: the same output kept as raw buffers for checks of exact words, as
// parsed events for checks by group, and as one joined stream for comparing runs.
struct Output {
  std::vector<std::vector<uint16_t>> buffers;
  std::vector<tarquen_test::Event> events;
  // Runs with different block or buffer lengths can be compared on this, because the division into
  // buffers does not show in it.
  std::vector<uint16_t> stream;  // every event's words, in order, without end markers
  // The return value of the final call, by which a test can tell a plain end of input (0) from an
  // error.
  int last = 0;
  int calls = 0;
};

// Runs each test on a translator that has been reset, an empty input queue and zeroed counters,
// with the standard configuration loaded. All of these are globals, so a test that loops over
// several cases has to repeat the part of this it depends on.
class Tigress : public ::testing::Test {
 protected:
  plosk::test::TempDir dir;

  void SetUp() override {
    sort_cntl = &cntl;
    cntl.input_trace = 0;
    tigress_translator::reset();
    input_host::queued.clear();
    // With no current block the translator must fetch its first one itself from the queue. A
    // pointer left from an earlier test would be taken as unread input.
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = 0;
    ASSERT_EQ(configure(tigress_test::standard_config()), 0);
  }

  // Writes the configuration and initialises the translator.
  int configure(const std::string& text) {
    const std::string path = dir.file(".zqsort.cf");
    plosk::test::write_file(path, text);
    // The translator takes the path from this global and not as an argument, so it has to be in
    // place before the init call below.
    std::snprintf(tigress_translator::cf_file, sizeof tigress_translator::cf_file, "%s", path.c_str());
    return tarquen_translator_init();
  }

  // Translates the blocks into buffers of `bytes` until the input ends.
  Output run(const std::vector<std::vector<uint64_t>>& blocks, std::size_t bytes = 30720, int max_calls = 100000) {
    // Blocks are appended to whatever is still queued, and the translator is not reset here. Two
    // runs in a row therefore act as one continuing input, which the tests of consecutive files
    // use.
    for (const auto& b : blocks) input_host::queued.push_back(b);
    Output r;
    // The buffer has 64 words more than the translator is told of, so a small overrun lands in
    // filled memory where it can be seen. For 30720 bytes the end passed is word 15360 and the
    // guard starts there.
    std::vector<uint16_t> buf(bytes / 2 + 64, 0x5A5A);
    for (int calls = 0; calls < max_calls; ++calls) {
      // Refilled before each call, so that words from the previous buffer can neither pass for new
      // output nor hide an overrun.
      std::fill(buf.begin(), buf.end(), 0x5A5A);
      short* out = reinterpret_cast<short*>(buf.data());
      r.last = tarquen_translator(1, out, out + bytes / 2);
      ++r.calls;
      if (r.last <= 0) {
        // A return of 0 or less does not by itself mean the end: a bank of type 0 ends a call
        // while input remains. The loop stops only when the queue is empty and the current block
        // is used up; otherwise it calls again, with max_calls as the limit if no progress is
        // made.
        if (input_host::queued.empty() && (inptr == nullptr || inptr >= inend)) break;
        continue;
      }
      EXPECT_LE(static_cast<std::size_t>(r.last), bytes);
      EXPECT_EQ(buf[bytes / 2], 0x5A5A) << "written past outend";
      std::vector<uint16_t> w(buf.begin(), buf.begin() + r.last / 2);
      const auto parsed = tarquen_test::read_buffer(w.data(), static_cast<std::size_t>(r.last));
      EXPECT_EQ(parsed.error, "");
      // The return value must be the exact length of the buffer in bytes, end marker included,
      // with nothing uncounted behind the marker.
      EXPECT_EQ(parsed.bytes, static_cast<std::size_t>(r.last));
      for (const auto& e : parsed.events) r.events.push_back(e);
      // The last two words are the end marker, so they are cut off before the events are joined.
      r.stream.insert(r.stream.end(), w.begin(), w.end() - 2);
      r.buffers.push_back(std::move(w));
    }
    return r;
  }
  // Cuts a flat run of bytes into blocks first; `block` is the input block length and `bytes` the
  // size of the event buffer, and the two are independent.
  Output run_bytes(const Bytes& data, std::size_t block = 32768, std::size_t bytes = 30720) {
    return run(tigress_test::blocks_of(data, block), bytes);
  }
};

const tarquen_test::Item* group_of(const tarquen_test::Event& e, unsigned number) { return e.group(number); }

// Keeps the order in which the groups were written, and repeats if there are any, so a comparison
// with a list checks both.
std::vector<unsigned> groups_of(const tarquen_test::Event& e) {
  std::vector<unsigned> g;
  for (const auto& i : e.items) g.push_back(i.number);
  return g;
}

// ---- configuration --------------------------------------------------------------------

TEST_F(Tigress, ConfigurationFiles) {
  using tigress_translator::tables;
  // One configuration text with its expected outcome. The check runs only for texts that are
  // accepted, since a refused one gives no tables to look at.
  struct Case {
    const char* name;
    std::string text;
    int result;
    const char* message;  // in the output ("" none)
    std::function<void()> check;
  };
  // Group numbers map to table places as the checks show: group 3 is core[2][0], and group 64 is
  // core[15][3], since 63 = 3 * 16 + 15. Groups 66 and 82 share index 1 in suppress and
  // suppress_cfd, and groups 100 and 120 fill bamsegs and bamrings. Entries not given hold kNone.
  const std::vector<Case> cases = {
      {"channels continue on the next line", "group 3\n1 2 3\n", 0, "",
       [] {
         EXPECT_TRUE(tables().core_present[2]);
         EXPECT_EQ(tables().core[2][0][0], 1);
         EXPECT_EQ(tables().core[2][0][1], 2);
         EXPECT_EQ(tables().core[2][0][2], 3);
         EXPECT_EQ(tables().core[2][0][3], tigress_translator::kNone);
       }},
      {"an empty line inside a group", "group 3\n\n1 2 3\n", -1, "Tigress init: Invalid config record <>", nullptr},
      {"channel 190", "group 3 189 190\n", -1, "Tigress init: Invalid Tig channel value in config file  190 value 190 ...",
       nullptr},
      {"a negative channel", "group 3 -1\n", -1, "Tigress init: Invalid Tig channel value in config file  -1 value -1",
       nullptr},
      {"hexadecimal", "group 3 0x10 0xbd\n", 0, "",
       [] {
         EXPECT_EQ(tables().core[2][0][0], 16);
         EXPECT_EQ(tables().core[2][0][1], 189);
       }},
      {"a comment ends a group", "group 100 4 5\n# next\n\ngroup 120 6\n7 8\n", 0, "",
       [] {
         EXPECT_EQ(tables().bamsegs[0], 4);
         EXPECT_EQ(tables().bamsegs[1], 5);
         EXPECT_EQ(tables().bamsegs[2], tigress_translator::kNone);
         EXPECT_EQ(tables().bamrings[2], 8);
       }},
      {"after a comment only group lines", "group 100 4\n# next\n77 88\n", -1, "Tigress init: Invalid config record <77 88>",
       nullptr},
      {"three characters at the top level", "abc\n\ngroup 5 1\n", -1, "Tigress init: Invalid config record <abc>", nullptr},
      {"two characters are passed over", "ab\n\ngroup 5 1\n", 0, "", [] { EXPECT_TRUE(tables().core_present[4]); }},
      {"not a group line", "grup 3 1\n", -1, "Tigress init: Invalid config record <grup 3 1>", nullptr},
      {"group number missing", "group\n", -1, "Tigress init: Invalid config record <group>", nullptr},
      {"group 256", "group 256 1\n", -1, "Tigress init: Invalid config record <group 256 1>", nullptr},
      {"a channel not a number", "group 3 1 x2\n", -1, "Tigress init: Invalid config record <x2>", nullptr},
      {"33 channels", "group 3" + [] { std::string s; for (int i = 0; i < 33; ++i) s += " " + std::to_string(i); return s; }() + "\n",
       -1, "Tigress init: Group 3 has more than 32 items", nullptr},
      {"no newline at the end", "group 64 9 8", 0, "", [] { EXPECT_EQ(tables().core[15][3][1], 8); }},
      {"suppressors, the cfd list and rings", "group 66 1 2\ngroup 82 3\ngroup 120 1 2 3 4 5 6 7 8 9 10 11 12 13\n", 0, "",
       [] {
         EXPECT_FALSE(tables().core_present[1]);
         EXPECT_EQ(tables().suppress[1][1], 2);
         EXPECT_EQ(tables().suppress_cfd[1][0], 3);
         EXPECT_EQ(tables().bamrings[12], 13);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The messages go to standard output, so it is captured around the init alone; the text is
    // also shown when a check on it fails.
    testing::internal::CaptureStdout();
    const int r = configure(c.text);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.result) << out;
    if (c.message[0] != '\0') {
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    if (c.result == 0) {
      EXPECT_NE(out.find("Tigress format translator init completed ..."), std::string::npos);
      run({});  // the translator takes the new tables at its next call
      if (c.check) c.check();
    }
  }
}

TEST_F(Tigress, AMissingConfigurationFailsTheInit) {
  testing::internal::CaptureStdout();
  // Two different failures: first no path at all, then a path to a file that does not exist. Each
  // has its own message, and both must return -1 although SetUp had already loaded a good
  // configuration.
  tigress_translator::cf_file[0] = '\0';
  EXPECT_EQ(tarquen_translator_init(), -1);
  std::snprintf(tigress_translator::cf_file, sizeof tigress_translator::cf_file, "%s", dir.file("none").c_str());
  EXPECT_EQ(tarquen_translator_init(), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Tigress init:Config file not specified ... \n "), std::string::npos) << out;
  EXPECT_NE(out.find("Tigress init: File open error <" + dir.file("none") + "> ... \n "), std::string::npos) << out;
}

TEST_F(Tigress, TraceLevelsListTheConfiguration) {
  cntl.input_trace = 5;
  testing::internal::CaptureStdout();
  // The channels are out of order on purpose: 9 is the second one given, so it must be reported as
  // item 1, counted from 0, and the listing must keep the order of the file instead of sorting.
  ASSERT_EQ(configure("group 1 0 9 1 2 3 4 5 6 7 8\n"), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  cntl.input_trace = 0;
  EXPECT_NE(out.find("Tigress init: New group 1\n"), std::string::npos);
  EXPECT_NE(out.find("Tigress init: token 9 value 9 group 1 item 1 ...\n"), std::string::npos);
  EXPECT_NE(out.find("Tigress format init: group 1 items 0 9 1 2 3 4 5 6 7 8\n"), std::string::npos) << out;
  // Group 100 is not in this configuration, so its list prints the unset entries as -1.
  EXPECT_NE(out.find("Tigress format init: group 100 items -1 -1"), std::string::npos) << out;
}

// ---- events ------------------------------------------------------------------------------

// The WFD1 groups the standard configuration gives, from the bank's values.
std::vector<std::pair<unsigned, std::vector<uint16_t>>> wfd1_model(const Wfd1& w) {
  // Only the low 16 bits of a charge are kept. In sample_wfd1(3) channel 119 holds 0x20000 + 300 +
  // 119, which becomes 419.
  auto q = [&](int c) { return static_cast<uint16_t>(w.charge[c]); };
  int32_t base = 0;
  // The time base is the first nonzero core cfd, searched through the four crystals of position 1
  // and then those of position 2 (channels 0, 10, 20, 30, 40 and so on). If all eight are zero the
  // base stays 0.
  for (int p = 0; p < 2 && base == 0; ++p)
    for (int k = 0; k < 4 && base == 0; ++k) base = w.cfd[p * 40 + 10 * k];
  // Times are given relative to the base and moved up by 0x2000, so that slightly earlier ones
  // stay positive. With base 4000 a cfd of 4000 becomes 8192, and a missing cfd of 0 is not
  // treated specially: it becomes 0 - 4000 + 8192 = 4192.
  auto rel = [&](int c) { return static_cast<uint16_t>(w.cfd[c] - base + 0x2000); };
  std::vector<std::pair<unsigned, std::vector<uint16_t>>> g;
  for (int p = 1; p <= 2; ++p) {
    for (int k = 0; k < 4; ++k) {
      // The core channel of crystal k at position p; its eight segments follow it directly. For p
      // = 2 and k = 2 that is channel 60, with segments 61 to 68, written as group 2 + 32 = 34.
      const int c = (p - 1) * 40 + 10 * k;
      std::vector<uint16_t> v = {q(c), rel(c)};
      // A crystal's group has ten words: core charge, core time, then the eight segment charges.
      // Segment times are not part of it.
      for (int s = 1; s <= 8; ++s) v.push_back(q(c + s));
      g.push_back({static_cast<unsigned>(p + 16 * k), v});
    }
    std::vector<uint16_t> e, t;
    // The suppressor cfd values are taken as they are, without the base, unlike the times of the
    // cores, segments and rings.
    for (int i = 0; i < 20; ++i) {
      e.push_back(q(80 + 20 * (p - 1) + i));
      t.push_back(static_cast<uint16_t>(w.cfd[80 + 20 * (p - 1) + i]));
    }
    g.push_back({static_cast<unsigned>(p + 64), e});
    g.push_back({static_cast<unsigned>(p + 80), t});
  }
  std::vector<uint16_t> segs, rings, tsegs, trings;
  for (int i = 0; i < 16; ++i) {
    segs.push_back(q(120 + i));
    tsegs.push_back(rel(120 + i));
  }
  for (int i = 0; i < 24; ++i) {
    rings.push_back(q(136 + i));
    trings.push_back(rel(136 + i));
  }
  g.push_back({100, segs});
  g.push_back({120, rings});
  g.push_back({140, tsegs});
  g.push_back({160, trings});
  // Channel 119 appears twice: as the last suppressor of position 2, since 80 + 20 + 19 = 119, and
  // alone in group 255, which closes the event.
  g.push_back({255, {q(119)}});
  return g;
}

// The seed shifts each charge by 100, so events made with different seeds can be told apart by a
// single word: group 255 holds 219 for seed 1 and 319 for seed 2. Every third channel has no bits
// above the low 16, and every fourth has no cfd.
Wfd1 sample_wfd1(int seed) {
  Wfd1 w;
  for (int c = 0; c < tigress::kChannels; ++c) {
    w.charge[c] = 0x10000 * (c % 3) + 100 * seed + c;  // high bits dropped
    w.cfd[c] = c % 4 == 0 ? 0 : 5000 + 7 * c + seed;
  }
  w.cfd[0] = 0;   // position 1 crystal 0 core: no cfd, so the base is crystal 1's
  w.cfd[10] = 4000;
  return w;
}

TEST_F(Tigress, AWfd1BankGivesTheGroupsOfTheUsedPositions) {
  for (Order o : {Order{false}, Order{true}}) {
    SCOPED_TRACE(o.big ? "byte-swapped" : "host order");
    tigress_translator::reset();
    ASSERT_EQ(configure(tigress_test::standard_config()), 0);
    // The flag must agree with the order in which the event below is generated, because the event
    // bytes given to the translator here do not pass through the disc handler, which would
    // otherwise detect the order.
    tigress_translator::set_wrong_endian_data(o.big);
    goodevents = 0;
    input_goodevents_translated = 0;
    const Wfd1 w = sample_wfd1(3);
    const Output r = run_bytes(tigress_test::event(1, {tigress_test::wfd1_bank(w, o)}, o));
    ASSERT_EQ(r.events.size(), 1u);
    const auto model = wfd1_model(w);
    ASSERT_EQ(r.events[0].items.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
      const auto& it = r.events[0].items[i];
      EXPECT_EQ(it.kind, tarquen_test::Item::kShort);
      EXPECT_EQ(it.number, model[i].first);
      EXPECT_EQ(it.words, model[i].second) << "group " << it.number;
    }
    // 0x4A00 | group, 0x5400 | group, 0x5064, 0x5878, 0x508C, 0x58A0, 0x41FF.
    const std::vector<uint16_t>& b = r.buffers[0];
    // A short group's header is 0x4000, plus 256 times the number of data words, plus the group
    // number: ten words for group 1 give 0x4000 + 0x0A00 + 1. In the same way the single word of
    // group 255 has the header 0x41FF.
    EXPECT_EQ(b[2], 0x4A01);
    EXPECT_EQ(goodevents, 1);
    EXPECT_EQ(input_goodevents_translated, goodevents);
    bool found = false;
    for (std::size_t i = 0; i + 1 < b.size(); ++i) found |= b[i] == 0x41FF && b[i + 1] == static_cast<uint16_t>(w.charge[119]);
    EXPECT_TRUE(found);
  }
}

TEST_F(Tigress, NoUsedPositionStillWritesTheArrayGroups) {
  // Group 200 is none of the groups the translator writes, so no position is in use and the
  // segment and ring lists are left unset.
  ASSERT_EQ(configure("group 200 1\n"), 0);
  Wfd1 w = sample_wfd1(1);
  // An unset item must come out as 0. If it were read as channel 0 by mistake, this value would
  // show up in the groups below.
  w.charge[0] = 777;  // channel 0 is not given for any item
  const Output r = run_bytes(tigress_test::event(1, {tigress_test::wfd1_bank(w, {})}, {}));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(groups_of(r.events[0]), (std::vector<unsigned>{100, 120, 140, 160, 255}));
  EXPECT_EQ(group_of(r.events[0], 100)->words, std::vector<uint16_t>(16, 0));
  // Unset times are plain zeros as well; the offset of 0x2000 is not added to them.
  EXPECT_EQ(group_of(r.events[0], 160)->words, std::vector<uint16_t>(24, 0));
  // Group 255 takes channel 119 directly and so does not depend on the configuration.
  EXPECT_EQ(group_of(r.events[0], 255)->words, std::vector<uint16_t>{static_cast<uint16_t>(w.charge[119])});
}

TEST_F(Tigress, WaveformsOfMoreThan16SamplesBecomeLongGroups) {
  std::vector<uint16_t> s17(17), s16(16), s160(160);
  for (int i = 0; i < 17; ++i) s17[static_cast<std::size_t>(i)] = static_cast<uint16_t>(0x100 + i);
  for (int i = 0; i < 160; ++i) s160[static_cast<std::size_t>(i)] = static_cast<uint16_t>(0xC000 + i);
  // Position 1 crystal 0 core (channel 0), position 1 crystal 2 core
  // (channel 20, 16 samples), position 2 crystal 2 segment 3 (channel 63).
  const std::vector<Trace> traces = {{0, s17}, {20, s16}, {63, s160}, {60, {}}};
  for (Order o : {Order{false}, Order{true}}) {
    SCOPED_TRACE(o.big ? "byte-swapped" : "host order");
    tigress_translator::set_wrong_endian_data(o.big);
    goodevents = 0;
    const Output r = run_bytes(tigress_test::event(1, {tigress_test::wfdw_bank(64, traces, o)}, o));
    ASSERT_EQ(r.events.size(), 1u);
    const auto& items = r.events[0].items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, tarquen_test::Item::kLong);
    EXPECT_EQ(items[0].number, 256u);
    EXPECT_EQ(items[0].words, s17);
    // Trace groups count 36 to a position and 9 to a crystal, while channels count 40 and 10.
    // Channel 63 = 40 + 20 + 3 therefore becomes 256 + 36 + 18 + 3 = 313.
    EXPECT_EQ(items[1].number, 256u + 36u + 18u + 3u);
    EXPECT_EQ(items[1].words, s160);
    // 0x8011, the group number, 17 samples and a zero word.
    const std::vector<uint16_t>& b = r.buffers[0];
    EXPECT_EQ(b[2], 0x8011);
    EXPECT_EQ(b[3], 256);
    EXPECT_EQ(b[4], 0x100);
    EXPECT_EQ(b[20], 0x110);
    // Header, group number and 17 samples make 19 words, so one zero word fills the group up to an
    // even count. The next group's header then lies at word 22; with 160 samples no filler is
    // needed.
    EXPECT_EQ(b[21], 0);
    EXPECT_EQ(b[22], 0x8000 | 160);
  }
}

TEST_F(Tigress, OtherBanksWriteNothingAndTheNextBankFollows) {
  const Wfd1 w = sample_wfd1(2);
  // The five bytes of ABCD are not a whole number of 8-byte units, so the WFD1 bank is found only
  // if the step over the data allows for its padding. The last bank is empty and must not disturb
  // the end of the event.
  const std::vector<Bank> banks = {{"POSI", 1, Bytes(12, 0x44)}, {"ABCD", 3, Bytes(5, 0x55)},
                                   tigress_test::wfd1_bank(w, {}), {"POSI", 1, Bytes(0)}};
  testing::internal::CaptureStdout();
  const Output r = run_bytes(tigress_test::event(1, banks, {}));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].items.size(), wfd1_model(w).size());
  EXPECT_NE(out.find("Unknown bank name ABCD ..."), std::string::npos) << out;
}

TEST_F(Tigress, EventsOfOtherIdsArePassedOverUncounted) {
  // The 64-byte WFD1 bank is far too short for a real one. In an event of id 1 that would count as
  // a bad event, so badevents staying 0 shows that the banks of other ids are not examined.
  Bytes data = tigress_test::event(5, {{"WFD1", 1, Bytes(64, 1)}}, {});
  const Bytes good = tigress_test::event(1, {tigress_test::wfd1_bank(sample_wfd1(1), {})}, {});
  data.insert(data.end(), good.begin(), good.end());
  const Output r = run_bytes(data);
  EXPECT_EQ(r.events.size(), 1u);
  EXPECT_EQ(goodevents, 1);
  EXPECT_EQ(badevents, 0);
}

// Events split at every kind of place: the same events whatever the block
// length, from one whole block down to 8 bytes (headers split, banks over
// many blocks).
TEST_F(Tigress, EventsAreReassembledAcrossBlocks) {
  const Bytes data = tigress_test::run_events(60, {}, 5);
  const Output whole = run_bytes(data, data.size() + 8);
  // Every eleventh generated event has an id that is not translated: 60 / 11 gives 5 such events,
  // which leaves 55.
  ASSERT_EQ(whole.events.size(), 60u - 60u / 11u);
  const int good = goodevents;
  // The first event's length plus 8: the second event's 24 header bytes
  // lie 8 and 16 bytes either side of the first block's end.
  const std::size_t first = 24 + plosk::load_le32(&data[16]);
  // With blocks of 8 bytes a 24-byte event header is spread over three blocks, and a bank over
  // hundreds.
  for (std::size_t block : {first + 8, std::size_t{8}, std::size_t{2048}, std::size_t{4776}, std::size_t{32768}}) {
    SCOPED_TRACE(block);
    // Each block length starts from a fresh translator, so that nothing carried over from the
    // previous length can affect the comparison.
    tigress_translator::reset();
    ASSERT_EQ(configure(tigress_test::standard_config()), 0);
    goodevents = 0;
    const Output r = run_bytes(data, block);
    EXPECT_EQ(r.stream, whole.stream);
    EXPECT_EQ(goodevents, good);
    EXPECT_EQ(badevents, 0);
  }
}

// Small buffers: the event that does not fit waits for the next buffer;
// no event is lost or repeated, and one that fits no buffer is dropped.
TEST_F(Tigress, SmallBuffersLoseNoEvent) {
  const Bytes data = tigress_test::run_events(40, {}, 9);
  const Output whole = run_bytes(data);
  for (std::size_t bytes : {std::size_t{2200}, std::size_t{9000}}) {
    SCOPED_TRACE(bytes);
    tigress_translator::reset();
    ASSERT_EQ(configure(tigress_test::standard_config()), 0);
    goodevents = badevents = 0;
    const Output r = run_bytes(data, 32768, bytes);
    if (bytes >= 9000) {
      EXPECT_EQ(r.stream, whole.stream);
      EXPECT_EQ(badevents, 0);
    } else {
      // Events with long traces do not fit 2200 bytes: dropped and counted,
      // every other event arrives.
      EXPECT_GT(badevents, 0);
      // Equal counts show that size was the only reason for a drop; an event lost in any other way
      // would raise badevents alone.
      EXPECT_EQ(tigress_translator::losses().too_large, badevents);
      // Dropped and delivered events must add up to the full number, which rules out both silent
      // losses and repeats that would make the sum wrong.
      EXPECT_EQ(static_cast<int>(r.events.size()) + badevents, static_cast<int>(whole.events.size()));
    }
  }
}

TEST_F(Tigress, AnOversizedBankAreaIsFollowedByAResync) {
  const Bytes good1 = tigress_test::event(1, {tigress_test::wfd1_bank(sample_wfd1(1), {})}, {});
  const Bytes good2 = tigress_test::event(1, {tigress_test::wfd1_bank(sample_wfd1(2), {})}, {});
  // The oversized event's own bank may be a "WFD1": the resync finds the
  // same oversized header before it and must search on behind it.
  const tigress_test::Bank junk{"JUNK", 1, Bytes(40, 0x77)};
  const tigress_test::Bank wfd1 = tigress_test::wfd1_bank(sample_wfd1(3), {});
  // The cases cross the distance to the next good event, a bank area too large or negative, and
  // the kind of bank behind the bad header. The pointers refer to the two banks above, which
  // outlive the list.
  struct Case {
    std::size_t garbage;
    int32_t area;
    const tigress_test::Bank* bank;
  };
  std::vector<Case> cases;
  for (std::size_t garbage : {std::size_t{100}, std::size_t{70000}})
    for (int32_t area : {600000, -16})
      for (const auto* bank : {&junk, &wfd1}) cases.push_back({garbage, area, bank});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.garbage) + " bytes, area " + std::to_string(c.area) + ", bank " + c.bank->name);
    tigress_translator::reset();
    ASSERT_EQ(configure(tigress_test::standard_config()), 0);
    goodevents = 0;
    Bytes data = good1;
    // The last argument replaces the true length of the bank area in the header, so the header
    // lies about the data that follows it.
    const Bytes bad = tigress_test::event(1, {*c.bank}, {}, c.area);
    data.insert(data.end(), bad.begin(), bad.end());
    // The filler is one repeated byte and so cannot contain a bank name on which the search would
    // stop early.
    data.insert(data.end(), c.garbage, 0x21);
    data.insert(data.end(), good2.begin(), good2.end());
    testing::internal::CaptureStdout();
    const Output r = run_bytes(data, 32768);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.events.size(), 2u) << out;
    // The word is 319 for seed 2 and would be 219 for seed 1, so this proves that the second event
    // is the one behind the garbage and not the first one again.
    EXPECT_EQ(group_of(r.events[1], 255)->words[0], static_cast<uint16_t>(sample_wfd1(2).charge[119]));
    // With 100 bytes of garbage the good event still lies in the first block of 32768. With 70000
    // it starts beyond byte 65536, in the third block, so two blocks are passed.
    const std::string skipped = c.garbage > 32768 ? "skipped 2 blocks" : "skipped 0 blocks";
    EXPECT_NE(out.find("Tigress resync successful: " + skipped), std::string::npos) << out;
  }
}

TEST_F(Tigress, AResyncFindsAHeaderSplitOverTwoBlocks) {
  // The good event's "WFD1" name lies 8 bytes into the third block.
  const Bytes bad = tigress_test::event(1, {}, {}, 900000);
  const Bytes good = tigress_test::event(1, {tigress_test::wfd1_bank(sample_wfd1(4), {})}, {});
  Bytes data = bad;
  // Puts the start of the good event at byte 8176. The first 16 bytes of its 24-byte header then
  // end the second block and the other 8 begin the third, so the name is found in one block while
  // most of the header lies in the one before.
  data.insert(data.end(), 2 * 4096 + 8 - 24 - bad.size(), 0);
  data.insert(data.end(), good.begin(), good.end());
  testing::internal::CaptureStdout();
  const Output r = run_bytes(data, 4096);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.events.size(), 1u) << out;
  EXPECT_NE(out.find("Tigress resync successful: skipped 2 blocks"), std::string::npos) << out;
}

TEST_F(Tigress, AResyncThatFindsNothingEndsTheTranslation) {
  Bytes data = tigress_test::event(1, {}, {}, 900000);
  data.insert(data.end(), 1000, 0);
  testing::internal::CaptureStdout();
  const Output r = run_bytes(data, 512);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.events.empty());
  EXPECT_NE(out.find("Tigress resync: read block eof"), std::string::npos);
  // Until the next initialisation every call returns the end.
  EXPECT_EQ(tarquen_translator(1, nullptr, nullptr), 0);
}

// Malformed events are dropped and counted; the events after them arrive.
TEST_F(Tigress, MalformedEventsAreDropped) {
  const Bytes good = tigress_test::event(1, {tigress_test::wfd1_bank(sample_wfd1(1), {})}, {});
  struct Case {
    const char* name;
    Bytes event;
  };
  Bank past{"POSI", 1, Bytes(16, 0)};
  // The data stays 16 bytes long and only the size in the bank header changes, so following it
  // would lead out of the event into the next one.
  past.size = 400;  // beyond the bank area
  std::vector<Trace> no_traces;
  Bank wfdw = tigress_test::wfdw_bank(4, no_traces, {});
  // The first 16-bit word of the bank is its channel count; it is overwritten with a number that
  // is too high, while no trace data follows.
  tigress_test::Order{}.put16(wfdw.data, 0, 300);  // 300 channels
  const std::vector<Case> cases = {
      {"a bank past the area", tigress_test::event(1, {past}, {})},
      {"a short WFD1 bank", tigress_test::event(1, {tigress_test::wfd1_bank(sample_wfd1(1), {}, 4000)}, {})},
      {"too many waveform channels", tigress_test::event(1, {wfdw}, {})},
      {"an event without items", tigress_test::event(1, {{"POSI", 1, Bytes(8, 0)}}, {})},
  };
  for (const Case& c : cases) {
    // The translator is not reset between the cases, so each one also starts from the state that
    // the previous dropped event left behind.
    SCOPED_TRACE(c.name);
    goodevents = badevents = 0;
    Bytes data = c.event;
    data.insert(data.end(), good.begin(), good.end());
    const Output r = run_bytes(data);
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_EQ(goodevents, 1);
    EXPECT_EQ(badevents, 1);
  }
}

TEST_F(Tigress, ABankOfType0DropsTheEventAndEndsTheCall) {
  const Bytes good = tigress_test::event(1, {tigress_test::wfd1_bank(sample_wfd1(1), {})}, {});
  Bytes data = good;
  // The good WFD1 bank comes first, so its groups have already been produced when the bank of type
  // 0 is met; they must be taken back and not appear in the output.
  const Bytes stop = tigress_test::event(1, {tigress_test::wfd1_bank(sample_wfd1(2), {}), {"WFD1", 0, Bytes(8, 0)}}, {});
  data.insert(data.end(), stop.begin(), stop.end());
  data.insert(data.end(), good.begin(), good.end());
  // The calls are made directly and not through run(), because the test is about where one call
  // ends and the next begins.
  for (const auto& b : tigress_test::blocks_of(data, 32768)) input_host::queued.push_back(b);
  // The buffer has ample room for all three events, so the first call returning just one is due to
  // the bank of type 0 and not to lack of space.
  std::vector<uint16_t> buf(20000);
  short* out = reinterpret_cast<short*>(buf.data());
  testing::internal::CaptureStdout();
  const int first = tarquen_translator(1, out, out + buf.size());
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("extracting <WFD1> header type 0 Processing terminated"), std::string::npos) << said;
  // One event, then the marker.
  const auto a = tarquen_test::read_buffer(buf.data(), static_cast<std::size_t>(first));
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.events.size(), 1u);
  // The second call continues behind the stopped event without a new initialisation and delivers
  // the last one.
  const int second = tarquen_translator(1, out, out + buf.size());
  const auto b = tarquen_test::read_buffer(buf.data(), static_cast<std::size_t>(second));
  EXPECT_EQ(b.events.size(), 1u);
  EXPECT_EQ(goodevents, 2);
}

// A file that ends inside an event (in its header or in its banks): the
// cut event is dropped, counted and told in the sort log, and the next
// file is translated in the same run.
TEST_F(Tigress, AFileEndingInAnEventDropsItAndTheNextFileFollows) {
  const Bytes good = tigress_test::event(1, {tigress_test::wfd1_bank(sample_wfd1(1), {})}, {});
  // The first cut leaves 10 bytes, less than a 24-byte event header; the second ends within the
  // data of the bank.
  for (std::size_t cut : {std::size_t{10}, std::size_t{1000}}) {
    SCOPED_TRACE(cut);
    goodevents = badevents = 0;
    input_host::sortlog.clear();
    Bytes data = good;
    data.insert(data.end(), good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    const Output r = run_bytes(data, 512);
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.last, 0);
    EXPECT_EQ(badevents, 1);
    EXPECT_NE(input_host::sortlog.find("Tigress: the event cut off by the end of the input was dropped"),
              std::string::npos)
        << input_host::sortlog;
    // The next file of the run.
    EXPECT_EQ(run_bytes(good).events.size(), 1u);
    EXPECT_EQ(goodevents, 2);
  }
}

// ---- the disc handler --------------------------------------------------------------------

class TigressDisc : public Tigress {
 protected:
  void SetUp() override {
    Tigress::SetUp();
    // This has to come before input_handler_init, which builds the path of the configuration file
    // from basedir, as the last check of this method shows.
    std::snprintf(basedir, sizeof basedir, "%s", dir.path().c_str());
    input_host::sortlog.clear();
    ASSERT_EQ(input_handler_init(), 1);
    EXPECT_EQ(input_handler_type, DISC_HANDLER);
    EXPECT_EQ(std::string(tigress_translator::cf_file), dir.file(".zqsort.cf"));
  }
  // The block length set by a command outlasts the test, since it belongs to the handler and not
  // to the fixture. Without this the 4096 of the positioning test would reach later tests.
  void TearDown() override {
    char one[] = "32768";
    input_handler_command(1, one);
  }
  // The data of each block read from the file.
  std::vector<Bytes> read_file(const Bytes& file, int* last = nullptr) {
    const std::string path = dir.file("run.mid");
    plosk::test::write_file(path, std::string(file.begin(), file.end()));
    input_host::disc_path = path;
    std::vector<Bytes> blocks;
    EXPECT_EQ(input_handler_open(1), 0);
    std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
    for (;;) {
      // Starts at an invalid value, so a read that returns data without setting the offset is
      // noticed. The data begins at this offset in the buffer and not necessarily at its start.
      int offset = -1;
      const int r = input_handler_read(1, buf.data(), &offset);
      if (last != nullptr) *last = r;
      if (r <= 0) break;
      EXPECT_GE(offset, 0);
      blocks.emplace_back(buf.begin() + offset, buf.begin() + offset + r);
    }
    input_handler_close(1, 0);
    return blocks;
  }
};

TEST_F(TigressDisc, TheBeginRecordIsPassedOver) {
  const Bytes events = tigress_test::run_events(30, {}, 3);
  struct Case {
    int32_t begin_datalen;
    Order order;
  };
  // The record is a 16-byte header plus this length. 40000 passes the first block, 32768 - 16 ends
  // exactly with it, 100 and 0 end inside it, and 70000 reaches into the third. The last case
  // makes a record of 26 bytes, so the events start at an odd multiple of two.
  for (const Case c : {Case{40000, {}}, Case{32768 - 16, {}}, Case{100, {}}, Case{0, {}}, Case{70000, {true}},
                       Case{10, {true}}}) {
    SCOPED_TRACE(std::to_string(c.begin_datalen) + (c.order.big ? " swapped" : ""));
    const Bytes ev = c.order.big ? tigress_test::run_events(30, c.order, 3) : events;
    testing::internal::CaptureStdout();
    const std::vector<Bytes> blocks = read_file(tigress_test::file_of(ev, c.order, c.begin_datalen));
    const std::string out = testing::internal::GetCapturedStdout();
    Bytes all;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      // When the begin record takes up the whole first block or more, reading goes on directly
      // behind it, so each block but the last must be full. With a shorter record the first block
      // also holds the record, and its length is not checked.
      if (i + 1 < blocks.size() && c.begin_datalen + 16 >= 32768) {
        EXPECT_EQ(blocks[i].size(), 32768u);
      }
      all.insert(all.end(), blocks[i].begin(), blocks[i].end());
    }
    // Joined together the blocks must equal the events byte for byte, so neither the rest of the
    // begin record nor a gap at its end may slip in.
    EXPECT_EQ(all, ev);
    EXPECT_NE(out.find(c.order.big ? "Tigress: detected 1 endian header" : "Tigress: detected 0 endian header"),
              std::string::npos)
        << out;
    EXPECT_EQ(tigress_translator::wrong_endian_data(), c.order.big);
    EXPECT_NE(input_host::sortlog.find("Tigress stream 1: Closed\n"), std::string::npos);
  }
  EXPECT_NE(input_host::sortlog.find("Starting Tigress Disc input handler ...\n"), std::string::npos);
}

TEST_F(TigressDisc, ASwappedFileTranslatesAsTheNativeOne) {
  std::vector<Output> outs;
  for (Order o : {Order{false}, Order{true}}) {
    testing::internal::CaptureStdout();
    const std::vector<Bytes> blocks = read_file(tigress_test::file_of(tigress_test::run_events(50, o, 8), o));
    testing::internal::GetCapturedStdout();
    std::vector<std::vector<uint64_t>> queued;
    for (const Bytes& b : blocks) {
      // The host's queue holds 64-bit units, so the length is rounded up and the rest of the last
      // unit stays zero.
      std::vector<uint64_t> q((b.size() + 7) / 8, 0);
      std::memcpy(q.data(), b.data(), b.size());
      queued.push_back(std::move(q));
    }
    tigress_translator::reset();
    ASSERT_EQ(configure(tigress_test::standard_config()), 0);
    // Given again after the reset, so the translation does not depend on the value that reading
    // the file left behind.
    tigress_translator::set_wrong_endian_data(o.big);
    outs.push_back(run(queued));
  }
  // 50 events with every eleventh passed over should give 46. The lower bound keeps two empty
  // streams from passing as equal.
  EXPECT_GT(outs[0].events.size(), 40u);
  EXPECT_EQ(outs[0].stream, outs[1].stream);
}

TEST_F(TigressDisc, TheBlockLengthCommandAndPositioning) {
  // An event file whose bytes count up, so that a block shows where it began.
  Bytes file(100000);
  // i * 7 alone would repeat every 256 bytes, so i / 256 is added to tell the 4096-byte blocks
  // apart: they start with 0, 16, 32 and so on. The pattern repeats only after 65536 bytes, far
  // from the block that is read here.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + i / 256);
  plosk::test::write_file(dir.file("count.mid"), std::string(file.begin(), file.end()));
  input_host::disc_path = dir.file("count.mid");
  testing::internal::CaptureStdout();
  for (const char* bad : {"0", "32769", "abc"}) {
    std::vector<char> text(256, 0);
    std::strcpy(text.data(), bad);
    // A refused length returns 1 just as an accepted one does, so only the count of messages at
    // the end shows that all three were refused.
    EXPECT_EQ(input_handler_command(1, text.data()), 1);
  }
  char ok[256] = "4096";
  EXPECT_EQ(input_handler_command(1, ok), 1);
  ASSERT_EQ(input_handler_open(1), 0);
  // Blocks are counted from 1 in the current block length, so block 3 starts at (3 - 1) * 4096 =
  // 8192. The length must be set before this call for the position to come out right.
  EXPECT_EQ(input_handler_setpos(1, 3), 0);
  std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
  int offset = -1;
  EXPECT_EQ(input_handler_read(1, buf.data(), &offset), 4096);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(std::memcmp(buf.data(), &file[8192], 4096), 0);
  input_handler_close(1, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  std::size_t n = 0;
  // Each search starts one character behind the last hit, so every message is counted once and the
  // loop ends when none is left.
  for (std::size_t at = out.find("Input handler command: Invalid block length"); at != std::string::npos;
       at = out.find("Input handler command: Invalid block length", at + 1))
    ++n;
  EXPECT_EQ(n, 3u);
}

TEST_F(TigressDisc, AMissingFileFailsTheOpen) {
  input_host::disc_path = dir.file("absent");
  EXPECT_EQ(input_handler_open(1), -1);
  std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
  int offset = -1;
  // Reading after the failed open must report the end of the data and not an error or a hang.
  EXPECT_EQ(input_handler_read(1, buf.data(), &offset), 0);
}

// Looks at the symbol tables of the built plug-in and not at its behaviour: it must define the
// entry points the host calls, keep its other names to itself, and need nothing the host does not
// offer.
TEST(TigressDiscPlugIn, ExportsOnlyTheContract) {
  const std::string plugin = plosk::test::lib_path("ZQsortInputTigressDisc.so");
  const std::set<std::string> defined = plugin_test::symbols(plugin, true);
  for (const char* entry : {"input_handler_init", "tarquen_translator_init", "input_handler_open",
                            "input_handler_setpos", "input_handler_read", "input_handler_close", "input_handler_flush",
                            "input_handler_command", "tarquen_translator"})
    EXPECT_TRUE(defined.count(entry)) << entry;
  // Names with a leading underscore are let through because the toolchain adds such symbols to a
  // shared library by itself.
  for (const std::string& name : defined)
    EXPECT_TRUE(name.rfind("input_handler_", 0) == 0 || name.rfind("tarquen_translator", 0) == 0 || name[0] == '_')
        << "exports " << name;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // An undefined name in the plug-in has to be found in the host program when it is loaded, so
  // each is looked up among the host's exports. Names with two leading underscores belong to the
  // language runtime and are left out.
  const std::set<std::string> host = plugin_test::symbols(plosk::test::bin_path("ZQsortInput"), true);
  for (const std::string& name : plugin_test::symbols(plugin, false)) {
    if (name.rfind("__", 0) == 0) continue;
    EXPECT_TRUE(host.count(name)) << name << " is not exported by ZQsortInput";
  }
#endif
}

}  // namespace
