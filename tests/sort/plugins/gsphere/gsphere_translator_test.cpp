// The Gammasphere translators on the plug-in bench: blocks of event data
// (16-bit words in this machine's order, as the handlers deliver them)
// queued on the stand-in host, Tarquen buffers checked word for word.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsphere/gsphere_gen.h"
#include "gsphere_shared.h"
#include "gsphere_translator.h"
#include "input_host.h"
#include "tarquen/tarquen_events.h"

namespace {

using gsphere::Form;
using gsphere_test::Event;
using gsphere_test::Words;

// What one run leaves for the checks. The end value starts at 99, and since run stores a return
// value there only when it is zero or negative, a 99 afterwards means that the translator was
// still delivering buffers after 1000 calls.
struct Result {
  std::vector<Words> buffers;  // each buffer's words up to and including the end marker
  int end = 99;                // the host's end value the last call gave
  int good = 0, bad = 0;
};

// Copies the words into 64-bit units, rounding up and filling with zeros: 5 words take two units
// and leave three zero words at the end. The host's inend lies behind this filling, so a
// translator can see up to three zero words that the test did not write.
std::vector<uint64_t> block_of(const Words& w) {
  std::vector<uint64_t> b((w.size() + 3) / 4, 0);
  std::memcpy(b.data(), w.data(), 2 * w.size());
  return b;
}

// Translates the blocks with the form, in buffers of `room` bytes.
Result run(Form form, const std::vector<Words>& blocks, int flags = 0, size_t room = 32768) {
  // Static, because sort_cntl goes on pointing to it after run has returned.
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  // The translator's mode flags and the host's globals outlive a run, so they are set again before
  // the first call. Blocks that an earlier run left in the queue would otherwise be translated as
  // part of this one.
  gsphere::forget_blocks();
  gsphere::modeflags.store(flags);
  gsphere::translator_init(form);
  input_host::queued.clear();
  for (const Words& b : blocks) input_host::queued.push_back(block_of(b));
  // With inbuf null the host has no block to take back when the first one is asked for.
  inbuf = inptr = inend = nullptr;
  goodevents = badevents = 0;
  Result r;
  // The vector is 16 words longer than the room the translator is told about, and filled with
  // 0x5555. A word written at outend therefore lands in memory the test owns and shows up in the
  // check of out[room / 2] below.
  std::vector<short> out(room / 2 + 16, 0x5555);
  // The bound keeps a translator that never reports an end from hanging the test.
  for (int calls = 0; calls < 1000; ++calls) {
    const int n = gsphere::translate(form, 1, out.data(), out.data() + room / 2);
    if (n <= 0) {
      r.end = n;
      break;
    }
    EXPECT_LE(static_cast<size_t>(n), room);
    const auto* w = reinterpret_cast<const uint16_t*>(out.data());
    // n is a length in bytes. The reader must find a well-formed buffer that takes up exactly
    // these bytes, end marker included; half of n is the number of words kept in the result.
    const tarquen_test::Buffer b = tarquen_test::read_buffer(w, static_cast<size_t>(n));
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(b.bytes, static_cast<size_t>(n));
    EXPECT_EQ(out[room / 2], 0x5555) << "written at outend";
    r.buffers.emplace_back(w, w + n / 2);
  }
  r.good = goodevents;
  r.bad = badevents;
  return r;
}

// The events of all buffers, end markers left out.
std::vector<Words> events_of(const Result& r) {
  // The second word of an event is its length in bytes, counted from its 0xFFFF, so a length of 12
  // moves on by 6 words. The end marker is 0xFFFF with length 0, which stops the walk through a
  // buffer.
  std::vector<Words> ev;
  for (const Words& b : r.buffers) {
    size_t i = 0;
    while (i + 1 < b.size() && b[i + 1] != 0) {
      const size_t n = b[i + 1] / 2;
      ev.emplace_back(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + n));
      i += n;
    }
  }
  return ev;
}

// The words of an event behind its 9-word trigger group.
Words after_trigger(const Words& ev) { return Words(ev.begin() + 12, ev.end()); }

// A case of an event followed by a good one: the first event's words
// behind 0xFFFF and its length, or, when `expected` is empty, the first
// event counted bad and only the second written.
void expect_first(const Result& r, const Words& expected, const char* what) {
  const std::vector<Words> ev = events_of(r);
  if (expected.empty()) {
    EXPECT_EQ(r.bad, 1) << what;
    EXPECT_EQ(ev.size(), 1u) << what;
    return;
  }
  EXPECT_EQ(r.bad, 0) << what;
  // The assertion leaves this function alone when an event is missing, so ev[0] is not read and
  // the caller goes on with its next case. The two words cut off in the comparison are 0xFFFF and
  // the length.
  ASSERT_EQ(ev.size(), 2u) << what;
  EXPECT_EQ(Words(ev[0].begin() + 2, ev[0].end()), expected) << what;
}

Words cat(std::initializer_list<Words> parts) {
  Words w;
  for (const Words& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}

// FERA module words.
uint16_t module(int vsn, int count) { return static_cast<uint16_t>((count << 11) | vsn); }
// The count sits at bit 8 here and at bit 11 in module(): module_sa(25, 1) is 0x0119, while
// module(97, 1) is 0x0861. The station number must stay below the count's lowest bit, or the two
// run into each other.
uint16_t module_sa(int vsn, int count) { return static_cast<uint16_t>((count << 8) | vsn); }
// The channel lies above an 11-bit value, so chan(3, 0x111) is 0x1911. A value of 2048 or more
// would change the channel.
uint16_t chan(int ch, int v) { return static_cast<uint16_t>((ch << 11) | v); }
// The sub-address takes the top four bits above a 12-bit value: sa(5, 0x505) is 0x5505.
uint16_t sa(int s, int v) { return static_cast<uint16_t>((s << 12) | v); }
// Puts 0xFF00 and the word count in front; the count leaves out these two words.
Words fera_block(const Words& modules) {
  return cat({{0xFF00, static_cast<uint16_t>(modules.size())}, modules});
}

// Two events of one record must come out in a single buffer, in order and both counted good, with
// the marker 0xFFFF, 0 as its last two words. The marker is part of the length that translate
// returns.
TEST(GsphereFera, TheTranslatorContractHolds) {
  const Event a = gsphere_test::fera_event({5, 9}, 0, 100);
  const Event b = gsphere_test::fera_event({1}, 0, 200);
  const Result r = run(Form::kFera2006, {gsphere_test::record_data({a, b})});
  ASSERT_EQ(r.buffers.size(), 1u);
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(r.good, 2);
  const std::vector<Words> ev = events_of(r);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], gsphere_test::tarquen_of_fera(a));
  EXPECT_EQ(ev[1], gsphere_test::tarquen_of_fera(b));
  EXPECT_EQ(Words(r.buffers[0].end() - 2, r.buffers[0].end()), (Words{0xFFFF, 0}));
  // Nothing at all: the host's end value, no marker.
  const Result none = run(Form::kFera2006, {});
  EXPECT_TRUE(none.buffers.empty());
  EXPECT_EQ(none.end, 0);
}

// The cases of one event each: its mode flags, its words, and the Tarquen
// words behind the trigger group (empty: the event is dropped as bad).
struct Case {
  const char* what;
  Form form;
  // Goes into the translator's mode flags for the whole run, so it holds for the following event
  // as well.
  int flags;
  Event event;
  Words expected;
};

// The tail is the second argument and the BGO groups the third, so a case with BGO groups alone
// passes two empty lists first.
Event with_clean(std::vector<Words> groups, Words tail = {}, std::vector<Words> bgo = {}) {
  Event e;
  e.clean = std::move(groups);
  e.tail = std::move(tail);
  e.bgo = std::move(bgo);
  return e;
}

TEST(GsphereFera, EventCases) {
  // The expected words are groups. A short header is 0x4000 plus the word count in bits 8 to 11
  // and the group number in the low byte: 0x4305 is group 5 with three words. Numbers above 255
  // take the long form, 0x8000 plus the count and then the number, as in 0x8002, 256. A zero is
  // added where header and words would make an odd total, so the eight words behind 0x4805 are
  // followed by one. In the station 49 case the 5 has bits 0 and 2 set, matching groups 256 and
  // 258.
  const Case cases[] = {
      {"mode flags 0: three words, no padding", Form::kFera2006, 0, with_clean({{0x0105, 11, 12}}),
       {0x4305, 0x0105, 11, 12}},
      {"mode flags 0x70: eight words and a pad", Form::kFera2006, 0x70, with_clean({{0x0105, 11, 12, 13, 14, 15, 16, 17}}),
       {0x4805, 0x0105, 11, 12, 13, 14, 15, 16, 17, 0}},
      {"mode flag 0x40 alone: its words keep their places", Form::kFera2006, 0x40, with_clean({{0x0105, 11, 12, 16, 17}}),
       {0x4805, 0x0105, 11, 12, 0, 0, 0, 16, 17, 0}},
      {"a BGO-only group", Form::kFera2006, 0x100, with_clean({}, {}, {{0x0007, 0xA, 0xB}}),
       {0x4807, 0x0007, 0, 0, 0, 0, 0, 0xA, 0xB, 0}},
      {"BGO-only groups without the flag are not read", Form::kFera2006, 0, with_clean({{0x0003, 1, 2}}), {0x4303, 3, 1, 2}},
      {"detector 5 twice", Form::kFera2006, 0, with_clean({{0x0105, 1, 2}, {0x0205, 3, 4}}), {}},
      {"station 49 energy and time pairs", Form::kFera2006, 0,
       with_clean({}, fera_block({module(49, 0), 0, 0, 0x0005, 0xE0, 0xE2, 0x0000, 0x0001, 0x70, 0x0000})),
       {0x8002, 256, 0xE0, 0x70, 0x8002, 258, 0xE2, 0}},
      {"Microball stations 97 and 113, channel 3", Form::kFera2006, 0,
       with_clean({}, fera_block({module(97, 1), chan(3, 0x111), module(113, 1), chan(3, 0x222)})),
       {0x4300 | 124, 0x111, 0x222, 0}},
      {"an unlisted station is passed over", Form::kFera2006, 0,
       with_clean({}, fera_block({module(77, 3), chan(0, 1), chan(1, 2), chan(2, 3), module(21, 1), chan(1, 0x55)})),
       {0x4200 | 114, 0, 0x55, 0}},
      {"neutron stations 50 and 52 share a detector group", Form::kFera2006, 0,
       with_clean({}, fera_block({module(52, 1), chan(4, 0x44), module(50, 1), chan(4, 0x33)})),
       {static_cast<uint16_t>(0x4500 | (221 + 4 + 16)), 0x44, 0, 0, 0, 0, static_cast<uint16_t>(0x4500 | (221 + 4)), 0, 0x33, 0, 0,
        0}},
      {"2003: word 5 of the ion chamber from station 24 after it", Form::kFera2003, 0,
       with_clean({}, fera_block({module_sa(25, 1), 0, sa(1, 0x101), module_sa(24, 1), 0, sa(5, 0x505)})),
       {0x4900 | 113, 0x101, 0, 0, 0, 0x505, 0, 0, 0, 0}},
      {"2003: word 5 of the ion chamber from station 24 before it", Form::kFera2003, 0,
       with_clean({}, fera_block({module_sa(24, 1), 0, sa(5, 0x505), module_sa(25, 1), 0, sa(1, 0x101)})),
       {0x4900 | 113, 0x101, 0, 0, 0, 0x505, 0, 0, 0, 0}},
      {"2006: sub-address 5 is an ordinary value", Form::kFera2006, 0,
       with_clean({}, fera_block({module_sa(24, 1), 0, sa(5, 0x505), module_sa(25, 1), 0, sa(1, 0x101)})),
       {0x4400 | 115, 0, 0, 0, 0, 0, 0x4900 | 113, 0, 0x101, 0, 0, 0, 0, 0, 0, 0}},
      {"the three-word FERA form", Form::kFera2006, 0x200, with_clean({}, {0xFF00, 6, 0x0142, 7, 8, 0x0143, 9, 10}),
       {0x4342, 0x0142, 7, 8, 0x4343, 0x0143, 9, 10}},
      {"counts reaching past the event", Form::kFera2006, 0, with_clean({}, fera_block({module(21, 9), chan(0, 1)})), {}},
  };
  for (const Case& c : cases) {
    // The second event shares the record and its flags with the first, so its germanium groups
    // must be built for the same 0x70 bits. It shows that the translator finds the next event
    // again after good and bad ones alike.
    const Event next = gsphere_test::fera_event({2}, c.flags & 0x70, 7);
    const Result r = run(c.form, {gsphere_test::record_data({c.event, next})}, c.flags);
    const std::vector<Words> ev = events_of(r);
    if (c.expected.empty()) {
      EXPECT_EQ(r.bad, 1) << c.what;
      ASSERT_EQ(ev.size(), 1u) << c.what;
      EXPECT_EQ(ev[0], gsphere_test::tarquen_of_fera(next)) << c.what << ": the next event is translated";
      continue;
    }
    EXPECT_EQ(r.bad, 0) << c.what;
    ASSERT_EQ(ev.size(), 2u) << c.what;
    // Twelve words are skipped: 0xFFFF, the length, the trigger group's header and its nine words.
    EXPECT_EQ(after_trigger(ev[0]), c.expected) << c.what;
  }
}

TEST(GsphereFera, RecordEndsAndBlockEnds) {
  const Event a = gsphere_test::fera_event({3}, 0, 1), b = gsphere_test::fera_event({4}, 0, 2);
  // 0xFFFF 0x0000 ends the record's events: the word behind is not read.
  Words first = gsphere_test::record_data({a});
  // A header announcing 12 words with none behind it, so reading past the end marker would run
  // into an event that is not there.
  first.push_back(0x8000 | 12);
  const Words second = gsphere_test::record_data({b});
  Result r = run(Form::kFera2006, {first, second});
  EXPECT_EQ(events_of(r), (std::vector<Words>{gsphere_test::tarquen_of_fera(a), gsphere_test::tarquen_of_fera(b)}));
  // An event whose last word lies beyond the block's end: dropped, counted
  // bad and told in the sort log.
  Words cut = b.words();
  // The header still gives the full length. Five words are more than the three zero words that
  // block_of can add, so the filling cannot complete the event.
  cut.resize(cut.size() - 5);
  // The host appends its messages to this string and run does not empty it, so an old message
  // could satisfy the search below.
  input_host::sortlog.clear();
  r = run(Form::kFera2006, {cat({a.words(), cut}), second});
  EXPECT_EQ(events_of(r).size(), 2u);
  EXPECT_EQ(r.bad, 1);
  EXPECT_NE(input_host::sortlog.find("Gsphere-format: events cut off by the end of their record are dropped"),
            std::string::npos)
      << input_host::sortlog;
}

TEST(GsphereFera, AFullBufferResumesWithTheNextEvent) {
  std::mt19937 rng(5);
  const std::vector<Event> events = gsphere_test::random_fera_events(rng, 800, 0x70);
  const std::vector<Words> records = gsphere_test::pack_records(events);
  ASSERT_GT(records.size(), 3u);
  // The room of 1000 bytes is far less than a record needs, so buffers fill up in the middle of
  // blocks. An event lost or written twice at such a point changes the number of events or shifts
  // those behind it against the input.
  const Result r = run(Form::kFera2006, records, 0x70, 1000);
  ASSERT_GT(r.buffers.size(), 20u);
  const std::vector<Words> ev = events_of(r);
  ASSERT_EQ(ev.size(), events.size());
  for (size_t i = 0; i < ev.size(); ++i) ASSERT_EQ(ev[i], gsphere_test::tarquen_of_fera(events[i])) << i;
  EXPECT_EQ(r.good, 800);
}

TEST(GsphereOlderForms, Cases) {
  struct Older {
    const char* what;
    Form form;
    int flags;
    Event event;
    Words expected;  // the whole event behind 0xFFFF and its length; empty: bad
  };
  Event base8 = with_clean({{0x0106, 21}});
  base8.header_words = 8;
  Event even8 = with_clean({{0x0106, 21, 22}});  // gsphere-format with 0x30: an even count
  even8.header_words = 8;
  Event uball = with_clean({{0x0105, 1, 2}}, {0xFF00, 1, 0x0003, 7, 8, 9, 0xFF11, 1, 0x0004, 1, 2, 3, 4});
  Event uball_dup = with_clean({{0x0172, 1, 2}}, {0xFF00, 1, 0x0001, 7, 8, 9});  // 0x72 = 114 = 3 + 111
  // Group 3 of the tail gets number 3 + 111 = 114, which the clean group 0x0172 already holds
  // through its low byte, so the event is bad. The clean group 3 added here does not clash, as
  // clean groups keep their numbers without the 111. The tail set next replaces the one given
  // above.
  uball_dup.clean.push_back({0x0003, 1, 2});
  uball_dup.tail = {0xFF00, 1, 0x0003, 7, 8, 9};
  // Channels 9 and 13 of station 23 come out as the first and third words of group 113, and
  // channel 5 of station 25 as the sixth word of group 114. The places between them are zero.
  Event old = with_clean({{0x0105, 1, 2}}, {0xFF00, 2, module(23, 2), chan(9, 0x90), chan(13, 0x91), module(25, 1), chan(5, 0x55)});
  Event bad_clean = with_clean({});
  // The 21 groups have different detector numbers, so the event fails by their count and not as a
  // duplicate.
  for (int d = 1; d <= 21; ++d) bad_clean.clean.push_back({static_cast<uint16_t>(d), 1, 2});
  const Older cases[] = {
      {"gsphere-format: 5-word trigger, two-word group and a pad", Form::kFormat, 0, base8,
       {0x45FF, 0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x4206, 0x0106, 21, 0}},
      {"gsphere-format with 0x30: three words", Form::kFormat, 0x10, even8,
       {0x45FF, 0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x4306, 0x0106, 21, 22}},
      {"gsphere-format10", Form::kFormat10, 0, with_clean({{0x0106, 21}}),
       {0x45FF, 0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x4206, 0x0106, 21, 0}},
      {"uball: Microball and neutron blocks", Form::kUball, 0, uball,
       cat({{0x49FF, 1, 0, 0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606, 0x0707},
            {0x4305, 0x0105, 1, 2},
            {0x4400 | 114, 0x0003, 7, 8, 9, 0},
            {0x4500 | 214, 0x0004, 1, 2, 3, 4}})},
      {"uball: a Microball group repeating a germanium number", Form::kUball, 0, uball_dup, {}},
      {"feraold: ion chamber and station 25", Form::kFeraOld, 0, old,
       cat({{0x49FF, 1, 0, 0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606, 0x0707},
            {0x4305, 0x0105, 1, 2},
            {0x4500 | 113, 0x90, 0, 0x91, 0, 0},
            {0x4600 | 114, 0, 0, 0, 0, 0, 0x55, 0}})},
      {"more than 20 clean groups", Form::kUball, 0, bad_clean, {}},
      {"uball: group numbers above 255 in the long form", Form::kUball, 0,
       with_clean({{0x0105, 1, 2}}, {0xFF00, 1, 0x00C8, 7, 8, 9}),
       cat({{0x49FF, 1, 0, 0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606, 0x0707},
            {0x4305, 0x0105, 1, 2},
            {0x8004, 200 + 111, 0x00C8, 7, 8, 9}})},
  };
  for (const Older& c : cases) {
    Event next = gsphere_test::fera_event({2}, 0, 7);
    // The form reads a fixed header length, so the following event must have the same one as the
    // case before it.
    next.header_words = c.event.header_words;
    // Words between events that are no header are passed over by these forms.
    const Words data = cat({{0x1234}, c.event.words(), {0x4321}, next.words(), {0}});
    expect_first(run(c.form, {data}, c.flags), c.expected, c.what);
  }
}

// ---- prescan and skim -------------------------------------------------------------

struct PrescanCase {
  const char* what;
  Form form;
  Words event;
  Words expected;  // behind 0xFFFF and the length; empty: the event is bad
};

TEST(GspherePrescan, Cases) {
  gsphere_test::FmaPrescanEvent fma;
  fma.ge = {{0x0005, 500, 0}, {0x1106, 600, 66}};
  fma.neutrons = {{3, 30}, {4, 40}};
  fma.alphas = {{9, 90}};
  fma.fma = true;
  fma.mq = 0x77;
  fma.ppac_tof = 0x88;
  gsphere_test::UballPrescanEvent ub;
  ub.ge = {{2, 37, 0x100, 0x200}};
  // Detector and value share a word, with the value in the low 9 bits: (12 << 9) + 300 is detector
  // 12 with value 300, written as group 110 + 12 = 122.
  ub.protons = {{(12 << 9) + 300, 0x55}};
  ub.disc_ids = 0xABCD;
  gsphere_test::UballPrescanEvent ub_dup = ub;
  // Detector 12 again, now as an alpha. Protons and alphas share the group numbers, so the event
  // becomes bad although the values differ.
  ub_dup.alphas = {{(12 << 9) + 5, 0x66}};
  gsphere_test::FmaPrescanEvent far = fma;
  far.ge = {{0x0005, 500, 0}};
  // Neutron 40 gets group number 221 + 40 = 261, which no longer fits a byte and so needs the long
  // form. Neutrons 3 and 4 above stay short with 224 and 225.
  far.neutrons = {{40, 4}};
  far.alphas = {};
  far.fma = false;
  // The low byte of the second word is the detector and the high byte a sign bit with a magnitude,
  // written around 128: 0x83 is minus 3 and gives 125, 0x03 is plus 3 and gives 131.
  gsphere_test::SkimEvent skim{{{1000, 0x8305}, {2000, 0x0306}}};
  // 0x0305 and 0x0105 have the same low byte, so both entries name detector 5.
  gsphere_test::SkimEvent skim_dup{{{1000, 0x0305}, {2000, 0x0105}}};
  const PrescanCase cases[] = {
      {"FMA prescan with the FMA, two neutrons and an alpha", Form::kFmaPrescan, fma.words(),
       cat({{0x48FF, 2, 2, 4, 3, 1, 2, 0, 1, 0},
            {0x4205, 0, 500, 0},
            {0x4306, 1, 600, 66},
            {0x4100 | 224, 30, 0x4100 | 225, 40},
            {0x8001, 256 + 9, 90, 0},
            {0x4200 | 254, 0x77, 0x88, 0}})},
      {"FMA prescan: neutron group numbers above 255 in the long form", Form::kFmaPrescan, far.words(),
       cat({{0x48FF, 1, 1, 4, 3, 0, 1, 0, 0, 0}, {0x4205, 0, 500, 0}, {0x8001, 221 + 40, 4, 0}})},
      {"Microball prescan: ring and detector, a proton", Form::kUballPrescan, ub.words(),
       cat({{0x4BFF, 1, 1, 1, 2, 0x11, 0x12, 1, 0, 0, 0, 0xABCD},
            {0x4325, 2, 0x100, 0x200},
            {0x4300 | 122, 0, 300, 0x55}})},
      {"Microball prescan: an alpha on the proton's detector", Form::kUballPrescan, ub_dup.words(), {}},
      {"skim: sign bits", Form::kSkim, skim.words(), {0x4205, 1000, 125, 0, 0x4206, 2000, 131, 0}},
      {"skim: one detector twice", Form::kSkim, skim_dup.words(), {}},
  };
  for (const PrescanCase& c : cases) {
    // The good event behind the case must have the layout of the form under test; in another
    // layout it would upset the counts that expect_first checks.
    Words next = c.form == Form::kSkim ? gsphere_test::SkimEvent{{{7, 0x0009}}}.words() : [&] {
      gsphere_test::FmaPrescanEvent n;
      n.ge = {{0x0009, 7, 0}};
      if (c.form == Form::kFmaPrescan) return n.words();
      gsphere_test::UballPrescanEvent u;
      u.ge = {{1, 9, 7, 8}};
      return u.words();
    }();
    expect_first(run(c.form, {cat({c.event, next, {0, 0}})}), c.expected, c.what);
  }
}

TEST(GspherePrescan, RecordEnds) {
  gsphere_test::SkimEvent a{{{5, 0x0001}}}, b{{{6, 0x0002}}};
  // A count of 21 ends the record; the next block starts with a count word.
  Result r = run(Form::kSkim, {cat({a.words(), {21, 1, 2}}), b.words()});
  EXPECT_EQ(events_of(r).size(), 2u);
  // A prescan header with nwords 0 ends the record.
  gsphere_test::FmaPrescanEvent f;
  f.ge = {{0x0003, 1, 0}};
  // Three events are queued and two expected: the one behind the zero-length header is skipped,
  // while the next block is read from its start.
  r = run(Form::kFmaPrescan, {cat({f.words(), {0xFFFF, 0x0000, 0, 0, 0}, f.words()}), f.words()});
  EXPECT_EQ(events_of(r).size(), 2u);
  // Entries cut by the block's end: dropped without being counted.
  gsphere_test::FmaPrescanEvent g;
  g.ge = {{0x0103, 1, 2}};
  Words cut = g.words();  // eight words, and a second germanium entry announced
  // Changing the counts to 0x0202 announces an entry that the block lacks. Eight words fill two
  // 64-bit units exactly, so no zero filling can pass for it.
  cut[2] = (2 << 8) | 2;
  r = run(Form::kFmaPrescan, {cut, f.words()});
  EXPECT_EQ(events_of(r).size(), 1u);
  EXPECT_EQ(r.bad, 0);
}

TEST(GspherePrescan, AFullBufferResumesWithTheNextEvent) {
  std::vector<gsphere_test::SkimEvent> events;
  // Detector numbers repeat after 50 events, which is allowed, as a duplicate counts within one
  // event. The value k makes each event recognizable.
  for (int k = 0; k < 300; ++k) events.push_back({{{static_cast<uint16_t>(k), static_cast<uint16_t>(k % 50)}}});
  // Each event takes 12 bytes, so a buffer of 200 bytes holds at most 16 of them beside the end
  // marker, and the 300 events need many calls.
  const Result r = run(Form::kSkim, {gsphere_test::raw_record(events)}, 0, 200);
  const std::vector<Words> ev = events_of(r);
  ASSERT_EQ(ev.size(), 300u);
  // Word 3 is the entry's value, behind 0xFFFF, the length and the group header.
  for (size_t k = 0; k < ev.size(); ++k) ASSERT_EQ(ev[k][3], k) << k;
}

}  // namespace
