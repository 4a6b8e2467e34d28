// The IN2P3 translator on the stand-in host: its configuration (mode and
// fixed words, refusals), old and variable mode, events refused for their
// length, lengths that end a record, and output buffers too small for a
// record's events.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "exogam/exogam_gen.h"
#include "in2p3_translator.h"
#include "input_host.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"
#include "translator_fixture.h"

namespace {

using exogam_gen::Words;
using tarquen_test::Event;

// Namespace scope keeps this alive for the whole run, so the global sort_cntl pointer set in SetUp
// stays valid between tests and fixture objects.
sort_cntl_struct cntl;

class In2p3 : public ::testing::Test {
 protected:
  void SetUp() override {
    sort_cntl = &cntl;
    // The translator's settings, the queue, the input pointers and the two counters are globals,
    // so each test has to clear what the one before it left. Null input pointers mean that no
    // block is half read.
    in2p3_translator::reset();
    input_host::queued.clear();
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = 0;
  }
  // Returns the result of initialising from a file that holds config. When out is not null it
  // receives what was printed meanwhile.
  int init(const std::string& config, std::string* out = nullptr) {
    return translator_fixture::init_with(in2p3_translator::cf_file, sizeof in2p3_translator::cf_file,
                                         dir_.file(".zqsort.cf"), config, out);
  }
  // A record's data as the tape handler leaves it: 16372 bytes of words.
  static void queue(const std::vector<Words>& events) {
    // 16372 bytes are 8186 words. The events are laid back to back from word 0, the rest stays
    // zero, and words that would pass the end are dropped without a failure, so a test must queue
    // few enough events.
    Words w(16372 / 2, 0);
    std::size_t at = 0;
    for (const Words& e : events)
      for (uint16_t x : e)
        if (at < w.size()) w[at++] = x;
    translator_fixture::queue_words(w);
  }
  static std::vector<Event> events(std::size_t bytes = 65536) { return translator_fixture::translate_queued(bytes); }
  // The (label, value) items of an event.
  static std::vector<std::pair<unsigned, uint16_t>> items(const Event& e) {
    // Only the first word of each item is kept. at(0) throws for an item without words, which
    // fails the test instead of reading past the end.
    std::vector<std::pair<unsigned, uint16_t>> v;
    for (const auto& i : e.items) v.emplace_back(i.number, i.words.at(0));
    return v;
  }
  plosk::test::TempDir dir_;
};

TEST_F(In2p3, Configuration) {
  struct Case {
    std::string text;
    int result, format, nfixed;
    std::string printed;
  };
  // A keyword without its value is refused with -1 and the record is quoted, while an empty file
  // is accepted with format 0 and no fixed words. The loop does not call reset() between cases, so
  // the empty file also shows that the 1 and 3 of the second case do not linger.
  const std::vector<Case> cases = {
      {"mode old\n", 0, 0, 0, "In2p3 init: Mode= old\n"},
      {"# a comment\nmode var\nvariable 3\ngroup 1 2 3\n\n", 0, 1, 3, "In2p3 init: Mode= var\nIn2p3 init: No. fixed= 3\n"},
      {"variable\n", -1, 0, 0, "In2p3 init: Invalid config record <variable>\n"},
      {"mode\n", -1, 0, 0, "In2p3 init: Invalid config record <mode>\n"},
      {"", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(init(c.text, &out), c.result);
    EXPECT_EQ(out, c.printed);
    // After a refusal only the result and the message count; format and nfixed in those cases are
    // fillers.
    if (c.result == 0) {
      EXPECT_EQ(in2p3_translator::format_type(), c.format);
      EXPECT_EQ(in2p3_translator::nfixed(), c.nfixed);
    }
  }
  // From here on the init entry point is called directly, because init() would put a valid file
  // name into cf_file again. An empty name and a file that cannot be opened both give -1, each
  // with its own message.
  in2p3_translator::cf_file[0] = '\0';
  std::string out = plosk::test::capture_stdout([&] { EXPECT_EQ(tarquen_translator_init(), -1); });
  EXPECT_EQ(out, "In2p3 init:Config file not specified ... \n ");
  std::snprintf(in2p3_translator::cf_file, sizeof in2p3_translator::cf_file, "/nonexistent/cf");
  out = plosk::test::capture_stdout([&] { EXPECT_EQ(tarquen_translator_init(), -1); });
  EXPECT_EQ(out, "In2p3 init: File open error </nonexistent/cf> ... \n ");
}

TEST_F(In2p3, OldModeLabelsEveryNonZeroWordByItsPlace) {
  ASSERT_EQ(init("mode old\n"), 0);
  queue({exogam_gen::in2p3_event({10, 0, 30}), exogam_gen::in2p3_event({}), exogam_gen::in2p3_event({0, 7})});
  const auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  // Labels count from 1 and a zero word still uses up its place: {10, 0, 30} gives labels 1 and 3,
  // not 1 and 2.
  EXPECT_EQ(items(ev[0]), (std::vector<std::pair<unsigned, uint16_t>>{{1, 10}, {3, 30}}));
  EXPECT_TRUE(ev[1].items.empty());  // written, and counted, without items
  EXPECT_EQ(items(ev[2]), (std::vector<std::pair<unsigned, uint16_t>>{{2, 7}}));
  EXPECT_EQ(goodevents, 3);
}

TEST_F(In2p3, VariableModeFixedWordsThenPairs) {
  ASSERT_EQ(init("mode variable\nvariable 2\n"), 0);
  // With two fixed words, {5, 0, 100, 1, 200, 0} splits into the fixed words 5 and 0 and the pairs
  // (100, 1) and (200, 0).
  queue({exogam_gen::in2p3_event({5, 0, 100, 1, 200, 0}),
         exogam_gen::in2p3_event({1, 2, 0x4001, 9}),  // a label that would read as a group: refused
         exogam_gen::in2p3_event({3}),                 // fewer words than fixed
         exogam_gen::in2p3_event({1, 2, 50, 6, 77})}); // a last odd word is no pair
  const auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  // A zero is dropped among the fixed words, so label 2 is missing, but kept as the value of a
  // pair, so (200, 0) is there.
  EXPECT_EQ(items(ev[0]), (std::vector<std::pair<unsigned, uint16_t>>{{1, 5}, {100, 1}, {200, 0}}));
  EXPECT_EQ(items(ev[1]), (std::vector<std::pair<unsigned, uint16_t>>{{1, 3}}));
  EXPECT_EQ(items(ev[2]), (std::vector<std::pair<unsigned, uint16_t>>{{1, 1}, {2, 2}, {50, 6}}));
  // Only the event with the refused label is bad; the short one and the one with an odd last word
  // are translated as far as they go.
  EXPECT_EQ(badevents, 1);
}

TEST_F(In2p3, LengthsThatAreRefusedOrEndTheRecord) {
  ASSERT_EQ(init("mode old\n"), 0);
  Words big(300, 1);
  // The event of 300 words is refused, but its length is still used to step over it, so the event
  // with 2 comes out.
  queue({exogam_gen::in2p3_event({1}), exogam_gen::in2p3_event(big), exogam_gen::in2p3_event({2})});
  Words sublength = exogam_gen::in2p3_event({3});
  sublength[4] = 40;  // more data words than the event holds
  queue({sublength, exogam_gen::in2p3_event({4})});
  Words negative = exogam_gen::in2p3_event({9});
  // Word 0 is the event's length, and 0xFFF0 read as a signed 16-bit number is -16, which gives no
  // way to find the next event.
  negative[0] = 0xFFF0;  // a negative length ends the record's events
  queue({exogam_gen::in2p3_event({5}), negative, exogam_gen::in2p3_event({9})});
  queue({exogam_gen::in2p3_event({6})});
  const auto ev = events();
  std::vector<uint16_t> values;
  for (const auto& e : ev) values.push_back(e.items.at(0).words.at(0));
  // No 9 appears, neither from the negative event nor from the good one behind it, while 6 shows
  // that the next record is read afresh.
  EXPECT_EQ(values, (std::vector<uint16_t>{1, 2, 4, 5, 6}));
  // The two are the oversized event and the one with the wrong data count; the negative length is
  // not counted.
  EXPECT_EQ(badevents, 2);
}

TEST_F(In2p3, SmallBuffersCarryEveryEventOverCalls) {
  ASSERT_EQ(init("mode old\n"), 0);
  std::vector<Words> evs;
  // k starts at 1 because old mode drops zero words, and an event without items would make the
  // check below throw.
  for (uint16_t k = 1; k <= 200; ++k) evs.push_back(exogam_gen::in2p3_event({k, k, k}));
  queue(evs);
  // 64 bytes hold only a few of the 200 events, so the translator must stop before one that does
  // not fit and take it up again in the next call.
  const auto ev = events(64);
  ASSERT_EQ(ev.size(), 200u);
  for (std::size_t k = 0; k < ev.size(); ++k) EXPECT_EQ(ev[k].items.at(2).words.at(0), k + 1);
}

}  // namespace
