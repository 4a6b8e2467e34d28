// The Euroball plug-ins on the stand-in input host: the configuration
// reader, the translator's fragment formats, resuming in a block, the disc
// handlers (Euroball blocks, GASP-style records), the tape handlers over
// the labelled, GASP and unlabelled dts builds.  (The earlier mixed-tape
// build belongs to the older contract: tests/sort/plugins/older.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "euroball/euroball_gen.h"
#include "input_host.h"
#include "plugin_symbols.h"
#include "sort_input_plugin.h"
#include "input_entries.h"
#include "tape_fixture.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"

namespace {

using eb_gen::Words;
using plosk::test::capture_stdout;
using tapesim::Item;
using tapetest::Plugin;
using tapetest::SimFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

using Entries = tapetest::InputEntries;


// Fixture that plays the sort's side of the plug-in contract: the control structure, base
// directory, block queue, log and event counters are globals which outlive a test, so each test
// gets them reset here. A test loads a plug-in, calls its init, and for translation also tinit,
// which reads the configuration file written below.
class Euroball : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZQSORT_WAIT_DIVISOR", "1000", 1);
    cntl_ = std::make_unique<sort_cntl_struct>();
    // Zero bytes throughout, so the trace level starts at 0 and a test that wants trace lines has
    // to raise it.
    std::memset(cntl_.get(), 0, sizeof *cntl_);
    sort_cntl = cntl_.get();
    std::snprintf(basedir, sizeof basedir, "%s", dir_.path().c_str());
    input_host::queued.clear();
    input_host::sortlog.clear();
    // No block is in hand: the translator must take its first data from the queue, not through
    // pointers left by an earlier test.
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = 0;
    input_run_state = HS_GOING;
    config(eb_gen::sample_config());
  }
  // The structure is freed with the fixture, so the global pointer must not outlive it.
  void TearDown() override { sort_cntl = nullptr; }

  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // text is on disc on return. A plug-in sees it only at the next tinit.
  void config(const std::string& text) { std::ofstream(dir_.file(".zqsort.cf")) << text; }
  // Describes what stream 1 is to open: the entries count streams from 1, the control structure's
  // array from 0. The old record is cleared first, and a name too long for its field is cut.
  void record(const char* volume, const char* file) {
    datarec& r = sort_cntl->input[0].data_record;
    r = datarec{};
    std::snprintf(r.vol_name, sizeof r.vol_name, "%s", volume);
    std::snprintf(r.file_name, sizeof r.file_name, "%s", file);
    std::snprintf(sort_cntl->input[0].device, sizeof sort_cntl->input[0].device, "st0");
  }
  static std::string lib(const char* name) { return plosk::test::lib_path(std::string(name) + ".so"); }

  // Queues words as one host block (8-byte units, the tail filled with 0
  // words, which no event begins with).
  static void queue(const Words& w) {
    // Rounds up to whole units of four words: 5 words take 2 units, which leaves 3 zero words at
    // the end. No words give a block of length 0, for which the copy is left out.
    std::vector<uint64_t> block((w.size() + 3) / 4, 0);
    if (!w.empty()) std::memcpy(block.data(), w.data(), 2 * w.size());
    input_host::queued.push_back(std::move(block));
  }

  // Every event buffer the translator fills from the queued blocks, with
  // room for `room` bytes each.
  static std::vector<std::vector<uint16_t>> translate_all(tarquen_translator_fn translate, std::size_t room = 65536 - 2048) {
    std::vector<std::vector<uint16_t>> buffers;
    // The limit on calls ends the loop even if a translator keeps reporting data.
    for (int calls = 0; calls < 10000; ++calls) {
      // Eight words more than the room offered, all filled with a pattern. With room 1000 the
      // translator may use words 0 to 499, and word 500, where outend points, must still hold the
      // pattern afterwards.
      std::vector<uint16_t> out(room / 2 + 8, 0x5A5A);
      const int r = translate(1, reinterpret_cast<short*>(out.data()), reinterpret_cast<short*>(out.data() + room / 2));
      if (r <= 0) break;
      EXPECT_LE(static_cast<std::size_t>(r), room);
      EXPECT_EQ(out[room / 2], 0x5A5A) << "written at outend";
      // The result counts bytes and the vector words; what was not filled is cut off so that the
      // reader below sees exactly one buffer.
      out.resize(static_cast<std::size_t>(r) / 2);
      buffers.push_back(std::move(out));
    }
    return buffers;
  }
  // Parses each buffer by itself, so an event split between two buffers shows up as an error, then
  // joins the events so that callers need not know where the buffers ended.
  static std::vector<tarquen_test::Event> events_of(const std::vector<std::vector<uint16_t>>& buffers) {
    std::vector<tarquen_test::Event> all;
    for (const auto& b : buffers) {
      const tarquen_test::Buffer parsed = tarquen_test::read_buffer(b.data(), 2 * b.size());
      EXPECT_EQ(parsed.error, "");
      all.insert(all.end(), parsed.events.begin(), parsed.events.end());
    }
    return all;
  }

  plosk::test::TempDir dir_;
  std::unique_ptr<sort_cntl_struct> cntl_;
};

// The sets are compared for equality: a helper function that becomes visible by accident fails the
// test just as a missing entry does.
TEST_F(Euroball, PlugInsExportOnlyTheContract) {
  for (const char* name : {"ZQsortInputEuroballDisc", "ZQsortInputGaspDiscEuroball", "ZQsortInputEuroballTape",
                           "ZQsortInputGaspTapeEuroball", "ZQsortInputEuroballTapeMixed", "ZQsortInputEuroballOnline"}) {
    SCOPED_TRACE(name);
    const std::set<std::string> expected{"input_handler_init", "input_handler_open", "input_handler_read",
                                         "input_handler_close", "input_handler_flush", "input_handler_setpos",
                                         "input_handler_command", "tarquen_translator_init", "tarquen_translator"};
    EXPECT_EQ(plugin_test::symbols(lib(name), true), expected);
  }
}

// The same loaded plug-in reads one configuration after another, so the reader has to start afresh
// at each call: the case with families first must fail although earlier cases had set a machine.
TEST_F(Euroball, ConfigurationLinesAsATable) {
  struct Case {
    const char* text;
    int result;
    // Part of the output, not the whole of it. The first two cases have the same machine and
    // family lines but look for different output lines.
    const char* line;
  };
  // The first line that is not a comment must name the machine or a port. That is why a family
  // line in that place is reported as a wrong stream, 3, and not as a wrong family. A stream
  // number before "port" may be 2 but not 4. After that line, family 40, missing or negative
  // numbers and an empty line are each refused.
  const Case cases[] = {
      {"machine farm1 farm2\n3 tapered 30 10 2 40 1\n", 0, "Euroball init: port 0 machine farm1 farm2 \n"},
      {"# comment\nmachine farm1 farm2\n3 tapered 30 10 2 40 1\n", 0, "Euroball init: Family 3 Dets 30 Adcs 2\n"},
      {"2 port 16100 via farmhost\n", 0, "Euroball init: port 16100 machine farmhost \n"},
      {"# families first\n3 tapered 30 10 2 40 1\n", -1, "Euroball init: Invalid cf;stream = 3\n"},
      {"4 port 16100 via farmhost\n", -1, "Euroball init: Invalid cf;stream = 4\n"},
      {"1 port 16100\n", -1, "Euroball init: Invalid config record <1 port 16100>\n"},
      {"hosts farm1\n", -1, "Euroball init: Invalid config record <hosts farm1>\n"},
      {"machine farm1\n40 big 1 2 3 4 5\n", -1, "Euroball init: Invalid cf;family number = 40\n"},
      {"machine farm1\n3 tapered 30 10\n", -1, "Euroball init: Invalid config record <3 tapered 30 10>\n"},
      {"machine farm1\n3 tapered 30 10 -2 40 1\n", -1, "Euroball init: Invalid config record <3 tapered 30 10 -2 40 1>\n"},
      {"machine farm1\n\n", -1, "Euroball init: Invalid config record <>\n"},
  };
  Plugin p(lib("ZQsortInputEuroballDisc"));
  ASSERT_TRUE(p.ok());
  Entries e(p);
  ASSERT_EQ(e.init(), 1);
  sort_cntl->input_trace = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    config(c.text);
    // Neither of the two valid answers, so a result that was not set cannot pass.
    int r = 99;
    const std::string out = capture_stdout([&] { r = e.tinit(); });
    EXPECT_EQ(r, c.result);
    EXPECT_TRUE(contains(out, c.line)) << out;
  }
  // Last case: no file at all. The message must carry the full path, which shows that the base
  // directory was used.
  std::remove(dir_.file(".zqsort.cf").c_str());
  int r = 99;
  const std::string out = capture_stdout([&] { r = e.tinit(); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(contains(out, "Euroball init: File open error <" + dir_.file(".zqsort.cf") + "> ... \n ")) << out;
}

TEST_F(Euroball, FragmentsAsATable) {
  using eb_gen::event;
  using eb_gen::frag0;
  using eb_gen::frag1;
  using eb_gen::frag2;
  using eb_gen::frag3;
  // One group of an event as read back. Its number is the family's base group plus the detector:
  // detector 1 of family 5, base 100, gives 101.
  struct Group {
    unsigned number;
    Words words;
  };
  struct Case {
    const char* name;
    Words input;
    // An empty outer list means that no event comes out; a list holding one empty list means one
    // event without groups.
    std::vector<std::vector<Group>> events;  // the events written, their groups
    // The two counts are independent: an event written without its faulty fragment adds one to
    // both.
    int good, bad;
    uint16_t first_item = 0;                 // the first item's word when not 0
  };
  // A plain event put behind a faulty one. If it comes out whole, the translator found its way
  // back to the start of an event.
  const Words next = event(0, {frag0(5, 1, {7, 8})});
  const std::vector<Group> next_groups{{101, {7, 8}}};
  auto with_next = [&](Words w) {
    eb_gen::append(w, next);
    return w;
  };
  // In the format-3 case of family 3, bit 0 takes words 1 and 2 for the main group, 10 + 2 = 12.
  // Five words are left for bits 8, 9 and 11: bit 8 takes one, and the other four are split evenly
  // between the two segments. Group 42 so holds index 0 with 3, index 0 with 4 and 5, index 2 with
  // 6 and 7. For this family the segment index counts from bit 9.
  const Case cases[] = {
      {"family 3 format 2 pattern 3: the second part's word joins the main group",
       event(0, {frag2(3, 5, 0x0003, {11, 12, 13})}), {{{15, {11, 12, 13}}}}, 1, 0, 0x430F},
      {"pattern 1: a 0 word stands for the missing second part", event(0, {frag2(3, 5, 0x0001, {11, 12})}),
       {{{15, {11, 12, 0}}}}, 1, 0},
      {"pattern 1 with the second part's word: one segment", event(0, {frag2(3, 5, 0x0001, {11, 12, 13})}),
       {{{15, {11, 12, 13}}}}, 1, 0},
      {"a short format-1 fragment is padded to the family's size", event(0, {frag1(5, 7, {21})}), {{{107, {21, 0}}}}, 1,
       0},
      {"a long format-1 fragment is cut to the family's size", event(0, {frag1(5, 7, {21, 22, 23})}),
       {{{107, {21, 22}}}}, 1, 0},
      {"a type-3 event begins its fragments after five words", event(3, {frag0(5, 1, {31, 32})}, {0x0F0F, 0xFFF0, 0xFFF1}),
       {{{101, {31, 32}}}}, 1, 0},
      {"a type-1 event after four", event(1, {frag0(5, 2, {31, 32})}, {0xFFF3, 0xFFF4}), {{{102, {31, 32}}}}, 1, 0},
      {"an undefined family in format 0 drops the whole event",
       with_next(event(0, {frag0(5, 1, {1, 2}), frag0(9, 1, {3, 4})})), {next_groups}, 1, 1},
      {"an undefined family in format 2 drops only its fragment",
       event(0, {frag2(9, 1, 0x0001, {1}), frag0(5, 3, {5, 6})}), {{{103, {5, 6}}}}, 1, 1},
      {"an undefined family in format 3 is passed over silently",
       event(0, {frag3(9, 1, 0x1, {1}), frag0(5, 3, {5, 6})}), {{{103, {5, 6}}}}, 1, 0},
      {"format 2 of another family: index words, and the second part in its own group",
       event(0, {frag2(7, 4, 0x0105, {1, 2, 3, 4, 9})}), {{{54, {0, 1, 2, 2, 3, 4}}, {84, {9}}}}, 1, 0},
      {"format 3: index words in both parts", event(0, {frag3(7, 4, 0x00000201, {1, 2, 9})}),
       {{{54, {0, 1, 2}}, {84, {1, 9}}}}, 1, 0},
      {"format 3 of family 3: bit 8 and two segments share the words left",
       event(0, {frag3(3, 2, 0x00000101 | (1u << 9) | (1u << 11), {1, 2, 3, 4, 5, 6, 7})}),
       {{{12, {0, 1, 2}}, {42, {0, 3, 0, 4, 5, 2, 6, 7}}}}, 1, 0},
      {"base group below 256 with a detector above it: a long group", event(0, {frag0(5, 200, {1, 2})}),
       {{{300, {1, 2}}}}, 1, 0},
      {"a fragment running past its event: the event keeps what it holds",
       [] {
         Words w = event(0, {frag0(5, 1, {1, 2}), frag1(5, 2, {3, 4})});
         // Far beyond the end of the event, so the second fragment is given up while the group
         // already made from the first is kept.
         w[6] = 200;  // the format-1 fragment's length
         return w;
       }(),
       {{{101, {1, 2}}}}, 1, 1},
      {"an event longer than 1024 bytes is passed over",
       with_next([] {
         Words w = event(0, {frag0(5, 1, {1, 2})});
         // One word over the limit. The false length cannot be used to step over the event, as it
         // would lead out of this short block, yet the event behind it must still be found.
         w[1] = 1026;
         return w;
       }()),
       {next_groups}, 1, 1},
      {"an event that runs past the block is counted bad",
       [] {
         Words w = event(0, {frag0(5, 1, {1, 2})});
         // Below the 1024-byte limit but more than the block holds, so this is caught by the
         // block's end and not by the limit.
         w[1] = 40;
         return w;
       }(),
       {}, 0, 1},
      {"a group too long for the short form drops the event",
       with_next(event(0, {frag1(8, 1, Words(70, 1))})), {next_groups}, 1, 1},
      {"an event without groups is written", event(2, {}), {{}}, 1, 0},
  };
  // Must be written before tinit. Family 7 has 10 detectors, two words from group 50 and one from
  // group 80. Detector 4 with pattern 0x0105 therefore gives group 54 with segments 0 and 2 (bits
  // 0 and 2), each an index and two words, and group 84 with the word of bit 8. Family 8 has 70
  // words per detector, more than a short group can hold.
  config(eb_gen::sample_config() + "7 other 10 50 2 80 1\n8 wide 10 20 70 0 0\n");
  Plugin p(lib("ZQsortInputEuroballDisc"));
  ASSERT_TRUE(p.ok());
  Entries e(p);
  ASSERT_EQ(e.init(), 1);
  // ASSERT inside a lambda leaves only the lambda, so the test itself goes on to the cases.
  std::string out = capture_stdout([&] { ASSERT_EQ(e.tinit(), 0); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The translator adds to these globals, so they are cleared to count this case alone.
    goodevents = badevents = 0;
    queue(c.input);
    std::vector<std::vector<uint16_t>> buffers;
    out = capture_stdout([&] { buffers = translate_all(e.translate); });
    const auto events = events_of(buffers);
    EXPECT_EQ(goodevents, c.good);
    EXPECT_EQ(badevents, c.bad);
    // The counts must agree before the loops below index both lists.
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t k = 0; k < events.size(); ++k) {
      ASSERT_EQ(events[k].items.size(), c.events[k].size()) << "event " << k;
      for (std::size_t g = 0; g < c.events[k].size(); ++g) {
        EXPECT_EQ(events[k].items[g].number, c.events[k][g].number);
        EXPECT_EQ(events[k].items[g].words, c.events[k][g].words);
      }
    }
    if (c.first_item != 0) {
      ASSERT_FALSE(buffers.empty());
      // Words 0 and 1 are the event's mark and length, so word 2 opens the first group. 0x430F is
      // 0x4000 + 3 * 0x100 + 15: three words for group 15.
      EXPECT_EQ(buffers[0][2], c.first_item);
    }
  }
}

TEST_F(Euroball, AFullBufferResumesAtTheNextEventOfTheBlock) {
  Plugin p(lib("ZQsortInputEuroballDisc"));
  ASSERT_TRUE(p.ok());
  Entries e(p);
  ASSERT_EQ(e.init(), 1);
  ASSERT_EQ(e.tinit(), 0);
  // An odd number on purpose: half of 501 events is 250.5, so the cut falls within an event. With
  // an even number it would fall between two events and nothing would be lost.
  constexpr int kEvents = 501;
  const Words w = eb_gen::sample_events(kEvents, 100);
  const std::size_t half = w.size() / 2;  // inside event 250
  queue(Words(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(half)));
  queue(Words(w.begin() + static_cast<std::ptrdiff_t>(half), w.end()));
  // The event cut by the blocks' boundary is lost; every other one comes
  // once, in order, across many small buffers.
  const auto events = events_of(translate_all(e.translate, 1000));
  std::vector<uint16_t> expected, got;
  // The first data word identifies an event: 100 for event 0, 107 for event 1, up to 3600 for
  // event 500. Comparing the lists thus shows loss, repetition and wrong order alike.
  for (int k = 0; k < kEvents; ++k)
    if (k != 250) expected.push_back(static_cast<uint16_t>(100 + 7 * k));
  for (const auto& ev : events) {
    ASSERT_EQ(ev.items.size(), 3u);
    got.push_back(ev.items[0].words[0]);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(goodevents, kEvents - 1);
  // The lost event counts once, although its pieces lie in two blocks.
  EXPECT_EQ(badevents, 1);
}

TEST_F(Euroball, DiscBlocksWithAndWithoutTheirName) {
  const Words ev = eb_gen::sample_events(3);
  // The third block announces 40000 data bytes, more than its 32768 bytes can hold; the last has
  // its name but no data.
  std::vector<eb_gen::Bytes> blocks{eb_gen::eb_block(1, ev), eb_gen::Bytes(32768, 0x11),
                                    eb_gen::eb_block(2, ev, 32768, 40000), eb_gen::eb_block(3, {}, 32768)};
  input_host::disc_path = dir_.file("run1.eb");
  {
    // The stream lives in a scope of its own, so the file is complete before the plug-in opens it.
    std::ofstream f(input_host::disc_path, std::ios::binary);
    for (const auto& b : blocks) f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Plugin p(lib("ZQsortInputEuroballDisc"));
  ASSERT_TRUE(p.ok());
  Entries e(p);
  ASSERT_EQ(e.init(), 1);
  EXPECT_EQ(input_handler_type, DISC_HANDLER);
  EXPECT_TRUE(contains(input_host::sortlog, "Starting Euroball Disc input handler ...\n"));
  record("DISC", input_host::disc_path.c_str());
  ASSERT_EQ(e.open(1), 0);
  std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
  int offset = -1;
  // The result is the number of data bytes and the offset says where they begin in the buffer,
  // here behind the 32-byte block header. The filling after the events is not counted.
  EXPECT_EQ(e.read(1, buf.data(), &offset), static_cast<int>(2 * ev.size()));
  EXPECT_EQ(offset, 32);
  EXPECT_EQ(e.read(1, buf.data(), &offset), 32768);  // no name: handed over whole
  EXPECT_EQ(offset, 0);
  // The announced length is cut to what is really there, 32768 - 32 = 32736; passing on 40000
  // would send the translator beyond the data.
  EXPECT_EQ(e.read(1, buf.data(), &offset), 32768 - 32);  // more announced than read
  EXPECT_EQ(offset, 32);
  EXPECT_EQ(e.read(1, buf.data(), &offset), 0);  // an empty block, then the file's end
  e.close(1, 0);
  EXPECT_TRUE(contains(input_host::sortlog, "Euroball stream 1: Closed\n"));
}

// The handler has to recognise the writer's byte order from the file and turn both the header
// numbers and the data, so both passes expect the same numbers and words.
TEST_F(Euroball, GaspDiscRecordsOfBothByteOrders) {
  const Words ev = eb_gen::sample_events(2);
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "writer of the other byte order" : "writer of this byte order");
    input_host::disc_path = dir_.file(other ? "gasp2.dat" : "gasp1.dat");
    {
      std::ofstream f(input_host::disc_path, std::ios::binary);
      for (const auto& b : {eb_gen::gasp_record("HG", 1, 7, 3, {}, other), eb_gen::gasp_record("TD", 2, 7, 3, ev, other),
                            eb_gen::gasp_record("XY", 3, 7, 3, {}, other), eb_gen::gasp_record("TG", 4, 7, 3, {}, other)})
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    Plugin p(lib("ZQsortInputGaspDiscEuroball"));
    ASSERT_TRUE(p.ok());
    Entries e(p);
    ASSERT_EQ(e.init(), 1);
    EXPECT_TRUE(contains(input_host::sortlog, "Starting Gasp Disc input handler ...\n"));
    record("DISC", input_host::disc_path.c_str());
    ASSERT_EQ(e.open(1), 0);
    std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
    int offset = -1, r = 0;
    std::string out = capture_stdout([&] { r = e.read(1, buf.data(), &offset); });
    // One read passes over the header record, printing it, and gives the data record behind it.
    // The length is that of the whole record body, not of the two events, so the comparison below
    // covers only the words written.
    EXPECT_EQ(r, 32768 - 32);
    EXPECT_EQ(offset, 32);
    EXPECT_TRUE(contains(out, "Gasp Header: recnum 1 runnum 7 tapenum 3 byte_order ")) << out;
    EXPECT_EQ(std::memcmp(buf.data() + 32, ev.data(), 2 * ev.size()), 0) << "data in this machine's order";
    out = capture_stdout([&] { r = e.read(1, buf.data(), &offset); });
    // This read reports the unknown record, goes on past it and ends the file at the trailer;
    // neither record is handed over as data.
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(contains(out, "Gasp Record: Unexpected XY ...\n")) << out;
    EXPECT_TRUE(contains(out, "Gasp Trailer: recnum 4 runnum 7 tapenum 3 ...\n")) << out;
    e.close(1, 0);
    EXPECT_TRUE(contains(input_host::sortlog, "Gasp stream 1: Closed\n"));
  }
}

// The events of `blocks` translated by a tape plug-in: every block read,
// then the translator over the data the reads gave.
struct TapeRun {
  std::vector<int> lengths;
  std::vector<tarquen_test::Event> events;
  std::string out;
};

TEST_F(Euroball, TapePlugInsPassOverBlocksWithoutTheirName) {
  const Words ev = eb_gen::sample_events(4, 9);
  SimFolder sim;
  struct Case {
    const char* plugin;
    bool labelled;
    const char* file;
  };
  // The first plug-in finds its file by the name in the tape's labels. The second gets a tape
  // without labels, just blocks and tape marks.
  for (const Case& c : {Case{"ZQsortInputEuroballTape", true, "RUN1"}, Case{"ZQsortInputEuroballTapeMixed", false, "runx"}}) {
    SCOPED_TRACE(c.plugin);
    std::vector<Item> tape;
    const std::vector<tapetest::Bytes> blocks{eb_gen::eb_block(1, ev), tapetest::Bytes(32768, 0x22), eb_gen::eb_block(2, ev)};
    if (c.labelled) {
      tape.push_back(tapetest::label(tapetest::vol1_text("EB0001")));
      tapetest::add_file(tape, "RUN1", "EB0001", blocks);
    } else {
      for (const auto& b : blocks) tape.push_back(tapetest::block(b));
      tape.push_back(Item::tape_mark());
    }
    // Two tape marks in a row are the usual end of a recorded tape.
    tape.push_back(Item::tape_mark());
    sim.load(tape);
    // Both plug-ins log the same starting line, so the first one's line would otherwise satisfy
    // the check for the second.
    input_host::sortlog.clear();
    Plugin p(lib(c.plugin));
    ASSERT_TRUE(p.ok());
    Entries e(p);
    ASSERT_EQ(e.init(), 1);
    EXPECT_EQ(input_handler_type, TAPE_HANDLER);
    EXPECT_TRUE(contains(input_host::sortlog, "Input: Starting Euroball Tape handler ...\n"));
    record("EB0001", c.file);
    std::string out = capture_stdout([&] {
      ASSERT_EQ(e.tinit(), 0);
      ASSERT_EQ(e.open(1), 0);
    });
    std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
    int offset = -1;
    // Two reads cover three blocks: the block without the name is left out here, whereas the disc
    // handler hands such a block over whole.
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(e.read(1, buf.data(), &offset), static_cast<int>(2 * ev.size()));
      EXPECT_EQ(offset, 32);
      EXPECT_EQ(std::memcmp(buf.data() + 32, ev.data(), 2 * ev.size()), 0);
    }
    out = capture_stdout([&] { EXPECT_EQ(e.read(1, buf.data(), &offset), 0); });
    // From block 3: blocks 1 and 2 skipped.
    sort_cntl->input_trace = 1;
    // Positioning works even after the file's end was read. The first call goes back to block 1,
    // the second forward to block 3. Tracing is on only around these calls, for the messages
    // checked below.
    out = capture_stdout([&] { EXPECT_EQ(e.setpos(1, 1), 0); EXPECT_EQ(e.setpos(1, 3), 0); });
    sort_cntl->input_trace = 0;
    EXPECT_TRUE(contains(out, "Input stream 1: skip_to_block 3 ...\n")) << out;
    EXPECT_TRUE(contains(out, std::string("[Input stream 1: file ") + c.file + " positioned at block 3 on tape EB0001]\n"))
        << out;
    int r = 0;
    out = capture_stdout([&] { r = e.read(1, buf.data(), &offset); });
    EXPECT_EQ(r, static_cast<int>(2 * ev.size()));
    uint32_t blockno = 0;
    std::memcpy(&blockno, buf.data() + 8, 4);
    // The header is in the buffer too, with the block's own number at byte 8. It is 2 in the third
    // block on tape, so setpos counts blocks on the tape, including the one without a name, and
    // not these numbers.
    EXPECT_EQ(blockno, 2u);
    e.close(1, 0);
    EXPECT_TRUE(contains(input_host::sortlog, "Euroball stream 1: Closed\n"));
    e.flush(1, 1);
  }
}

TEST_F(Euroball, GaspTapeRecordsAfterTheFileHeader) {
  const Words ev = eb_gen::sample_events(2, 3);
  SimFolder sim;
  // The header record is written in this machine's order in both passes, and its letters alone
  // tell the order. Its run number is therefore turned by hand: 0x0500 with its bytes exchanged is
  // 5.
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "other byte order" : "this byte order");
    // The library reads the file's header record (mark 0xF00FFF00 with
    // "GH" for this order, "HG" for the other) and names the file by its run.
    std::vector<Item> tape{tapetest::block(eb_gen::gasp_record(other ? "HG" : "GH", 1, other ? 0x0500 : 5, 2, {}, false)),
                           tapetest::block(eb_gen::gasp_record("TD", 2, 5, 2, ev, other)),
                           tapetest::block(eb_gen::gasp_record("QQ", 3, 5, 2, {}, other)),
                           tapetest::block(eb_gen::gasp_record("TG", 4, 5, 2, {}, other)), Item::tape_mark(),
                           Item::tape_mark()};
    sim.load(tape);
    input_host::sortlog.clear();
    Plugin p(lib("ZQsortInputGaspTapeEuroball"));
    ASSERT_TRUE(p.ok());
    Entries e(p);
    ASSERT_EQ(e.init(), 1);
    EXPECT_TRUE(contains(input_host::sortlog, "Input: Starting Gasp-Euroball Tape handler ...\n"));
    // The name follows from run number 5 in the header, the same for both byte orders.
    record("GASP01", "run5");
    std::string out = capture_stdout([&] { ASSERT_EQ(e.open(1), 0); });
    // The header is printed by open, which needs it to find the file; the disc handler prints it
    // at the first read. The check stops before the run number's value.
    EXPECT_TRUE(contains(out, "Gasp-Euroball Header: recnum 1 runnum ")) << out;
    std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
    int offset = -1, r = 0;
    out = capture_stdout([&] { r = e.read(1, buf.data(), &offset); });
    ASSERT_EQ(r, 32768 - 32);
    EXPECT_EQ(offset, 32);
    EXPECT_EQ(std::memcmp(buf.data() + 32, ev.data(), 2 * ev.size()), 0) << "data in this machine's order";
    out = capture_stdout([&] { r = e.read(1, buf.data(), &offset); });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(contains(out, "Gasp-Euroball Record: Unexpected QQ ...\n")) << out;
    // The trailer's numbers are checked in full, so they must have been turned to this machine's
    // order in the second pass.
    EXPECT_TRUE(contains(out, "Gasp-Euroball Trailer: recnum 4 runnum 5 tapenum 2 ...\n")) << out;
    e.close(1, 0);
    EXPECT_TRUE(contains(input_host::sortlog, "Gasp-Euroball stream 1: Closed\n"));
    e.flush(1, 1);
  }
}

}  // namespace
