// The VKN translator and the VKN disc handler on a small stand-in host:
// blocks handed out by input_get_next_block, files read by a plain disc
// reader.  Every buffer is read back with the strict Tarquen reader and a
// guard area behind the buffer's end must stay untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "blockfile.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"
#include "vkn_translator.h"
#include "vkndata.h"
#include "vkngen.h"

#include "input_host.h"
#include "plugin_symbols.h"

using input_host::queued;
using input_host::sortlog;
using input_host::disc_path;

namespace {

using tarquen_test::Event;
using tarquen_test::Item;
using vkn::make_adc;
using vkn::make_info;

// Runs the translator without the plug-in host. A test fills `queued` with blocks of 64-bit words,
// writes a channel map with map(), loads it with init(), and then draws buffers with translate()
// or translate_all(). init() has to follow map(), since it is the step that reads the file.
class Host : public ::testing::Test {
 protected:
  // The translator and the host keep their state in globals, so each test starts by putting all of
  // it back: control table, paths, queue, block pointers, counters, log and the translator's own
  // state. A global added to either and left out here would carry over between tests.
  void SetUp() override {
    cntl_ = std::make_unique<sort_cntl_struct>();
    std::memset(cntl_.get(), 0, sizeof *cntl_);
    sort_cntl = cntl_.get();
    tmp_ = std::make_unique<plosk::test::TempDir>();
    dir_ = tmp_->path();
    std::snprintf(basedir, sizeof basedir, "%s", dir_.c_str());
    // The precision 116 takes at most that many characters of basedir, so map() and init() agree
    // on one path even when the directory's name is longer than that.
    std::snprintf(vkn_translator::map_file, sizeof vkn_translator::map_file, "%.*s/.zqsort.cf", 116, basedir);
    queued.clear();
    // With no current block, the first translator call of a test starts on the queue and not
    // inside a block left from an earlier test.
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = 0;
    sortlog.clear();
    vkn_translator::reset();
  }
  // The stream is a temporary, destroyed at the end of the statement. The text is therefore
  // flushed and the file closed before init() opens it. Each call replaces the former map.
  void map(const std::string& text) { std::ofstream(vkn_translator::map_file) << text; }
  // Labels 0..n-1 into group g, items 0..n-1.
  static std::string group_map(int group, int first_label, int n) {
    // A record is name, label, flag, group, item. Items count from 0 whatever the first label is:
    // group_map(2, 10, 4) gives "c10 10 0 2 0" up to "c13 13 0 2 3", so label 13 lands in item 3
    // of group 2.
    std::string s;
    for (int k = 0; k < n; ++k)
      s += "c" + std::to_string(first_label + k) + " " + std::to_string(first_label + k) + " 0 " +
           std::to_string(group) + " " + std::to_string(k) + "\n";
    return s;
  }
  int init() {
    std::fflush(stdout);
    return tarquen_translator_init();
  }
  // One translator call into a buffer of `bytes` bytes, with a guard area
  // behind it that must stay untouched.
  tarquen_test::Buffer translate(int bytes, int* result = nullptr) {
    // The 512 extra words are the guard. The whole vector holds 0xA5A5, and the end pointer given
    // to the translator is the first guard word, so the guard begins exactly where writing has to
    // stop.
    std::vector<uint16_t> buf(bytes / 2 + 512, 0xA5A5);
    short* out = reinterpret_cast<short*>(buf.data());
    const int r = tarquen_translator(1, out, out + bytes / 2);
    if (result != nullptr) *result = r;
    // This check comes before the return for r <= 0, so a call that yields no buffer is tested for
    // stray writes too. One report is enough, hence the break at the first changed word.
    for (std::size_t k = bytes / 2; k < buf.size(); ++k) {
      EXPECT_EQ(buf[k], 0xA5A5) << "written past the buffer's end at word " << k;
      if (buf[k] != 0xA5A5) break;
    }
    if (r <= 0) return {};
    EXPECT_LE(r, bytes);
    tarquen_test::Buffer b = tarquen_test::read_buffer(buf.data(), static_cast<std::size_t>(r));
    // These are EXPECT and not ASSERT checks because the fatal kind can only stand in a function
    // returning void, and this one returns the parsed buffer.
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(b.bytes, static_cast<std::size_t>(r)) << "the length counts the end marker";
    return b;
  }
  // Every event of the whole input, buffer by buffer.
  std::vector<Event> translate_all(int bytes, int* calls = nullptr) {
    // Events of all buffers are joined in order. `calls` counts only the calls that gave a buffer,
    // not the last one that reported the end.
    std::vector<Event> all;
    int n = 0;
    for (;;) {
      int r = 0;
      tarquen_test::Buffer b = translate(bytes, &r);
      if (r <= 0) break;
      ++n;
      all.insert(all.end(), b.events.begin(), b.events.end());
      // Stops a translator that never reports the end of its input, which would otherwise hang the
      // test.
      if (n > 100000) break;
    }
    if (calls != nullptr) *calls = n;
    return all;
  }
  std::unique_ptr<sort_cntl_struct> cntl_;
  std::unique_ptr<plosk::test::TempDir> tmp_;
  std::string dir_;
};

// A group missing from the event gives an empty vector, so a comparison fails with a readable
// message instead of following a null pointer.
std::vector<uint16_t> group_words(const Event& e, unsigned g) {
  const Item* i = e.group(g);
  return i == nullptr ? std::vector<uint16_t>{} : i->words;
}
// Decodes the time of the k-th captured item. Each item takes four words: an identifier (group
// plus item shifted left by 11), then 48 bits of time, highest word first. Words 7, 0x3000, 0x0100
// after the identifier give (7 << 32) + 0x30000100.
uint64_t ts_of(const Item& tsgroup, std::size_t k) {
  return (uint64_t{tsgroup.words[4 * k + 1]} << 32) | (uint64_t{tsgroup.words[4 * k + 2]} << 16) |
         tsgroup.words[4 * k + 3];
}
// The information word that opens an event in separator mode. The time is split into its upper and
// lower 32 bits, and the items after it take their upper time bits from here.
uint64_t separator(uint64_t time) {
  return make_info(15, 3, static_cast<uint32_t>(time >> 32), static_cast<uint32_t>(time));
}

// ---- the map file ----------------------------------------------------------------

TEST_F(Host, MapFileLinesChooseTheEventMode) {
  // Each row is a map text with the expected result of init(), the mode and window it leaves, and
  // a piece of the printed output. Two rows show less obvious rules: a later "#" line without a
  // known keyword puts the mode back to 0, and an empty line between records is an error, while
  // blanks after the last line end are not.
  struct Case {
    const char* text;
    int result, mode, window;
    const char* message;
  } cases[] = {
      {"#by_timestamp 500\n", 0, 1, 500, "Event defined by timestamp jump of 500 ..."},
      {"# timestamp 3 200\n", 0, 3, 200, "Event defined by timestamp + lower label jump ..."},
      {"# labels 2 0\n", 0, 2, 0, "Event defined by jump to lower label ..."},
      {"# timestamp 3 200\n# a comment\n", 0, 0, 200, "Event defined by Event Builder grenerated separator..."},
      {"a 1 0 1 0\n\nb 2 0 1 1\n", -1, 0, 1000, "VKN init: Invalid config record <> n=-1"},
      {"a 1 0 1 0\n   \n", -1, 0, 1000, "VKN init: Invalid config record <   > n=-1"},
      {"a 1 0 1\n", -1, 0, 1000, "VKN init: Invalid config record <a 1 0 1> n=4"},
      {"a 1 0 1 0\n   ", 0, 0, 1000, ""},  // a last line of blanks without its line end
  };
  for (const Case& c : cases) {
    map(c.text);
    testing::internal::CaptureStdout();
    const int r = init();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.result) << c.text;
    // After a refused map only the result and the text are compared. The window is compared only
    // for modes other than 0, so the 200 in the "# a comment" row is not tested.
    if (c.result == 0) {
      EXPECT_EQ(vkn_translator::event_mode(), c.mode) << c.text;
      if (c.mode != 0) {
        EXPECT_EQ(vkn_translator::timestamp_window(), c.window) << c.text;
      }
    }
    // An empty expected message is found in any output, so the last row checks nothing here beyond
    // its result and mode.
    EXPECT_NE(out.find(c.message), std::string::npos) << c.text << " printed " << out;
    // The closing line with the return code is expected after a refusal as well as after success.
    EXPECT_NE(out.find("VKN format translator init completed ... retcode " + std::to_string(c.result)),
              std::string::npos);
  }
  // The last row's map still lies at this path, so it has to be removed before a missing file can
  // be tested.
  std::remove(vkn_translator::map_file);
  testing::internal::CaptureStdout();
  EXPECT_EQ(init(), -1);
  std::fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("VKN init: File open error <" +
                                                       std::string(vkn_translator::map_file) + "> ..."),
            std::string::npos);
}

TEST_F(Host, MapRecordsOutsideTheTablesAreNotEntered) {
  // One record for each limit: a has label 5000, b has group 3000, c has item 64 in group 300, d
  // has item 63 in group 10. Records e and f are within the limits. Such records are reported and
  // left out, but init() still returns 0.
  map("a 5000 0 1 0\nb 7 0 3000 0\nc 8 0 300 64\nd 9 0 10 63\ne 10 1 400 2\nf 11 7 12 1\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(init(), 0);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("VKN init: group number found 1"), std::string::npos);
  EXPECT_NE(out.find("VKN init: group number found 3000"), std::string::npos);
  EXPECT_NE(out.find("VKN init: item number found 64"), std::string::npos);
  EXPECT_NE(out.find("VKN init: item number found 63"), std::string::npos);  // short groups hold 63
  EXPECT_EQ(vkn_translator::group_of(8), -1);
  EXPECT_EQ(vkn_translator::group_of(9), -1);
  // Labels with flag 1 have their own half of the table, starting at 0x1000. Label 10 with flag 1
  // is therefore index 4106, apart from label 10 with flag 0.
  EXPECT_EQ(vkn_translator::group_of(0x1000 + 10), 400);  // flag 1: sample blocks
  EXPECT_EQ(vkn_translator::item_of(0x1000 + 10), 2);
  EXPECT_EQ(vkn_translator::group_of(11), 12);  // a flag other than 0 or 1 counts as 0
}

// ---- separator mode ----------------------------------------------------------------

TEST_F(Host, SeparatorModeEventsAndGroupLayout) {
  map(group_map(1, 0, 3) + group_map(2, 10, 4) + group_map(300, 20, 3));
  ASSERT_EQ(init(), 0);
  // The low 28 bits of this time are zero, so an item's own low time simply adds to it: 0x100
  // becomes (7 << 32) + 0x30000100.
  const uint64_t t = (uint64_t{7} << 32) + 0x30000000;
  queued.push_back({
      make_adc(0, 99, 5),                                     // before any separator: skipped
      separator(t), make_adc(0, 11, 0x100), make_adc(2, 13, 0x101), make_adc(11, 21, 0x102),
      make_adc(20, 31, 0x103), make_adc(4000, 1, 0x104),      // unmapped: skipped
      make_adc(0, 12, 0x105),                                 // the later value wins
      separator(t + 0x1000), make_adc(10, 5, 0x200),
      vkn::make_trace_header(12, 2, 0x201), 0x1111222233334444, 0x5555666677778888,
      make_adc(13, 6, 0x202),                                 // block end ends the event
  });
  // The block end has closed the second event, so the value 77 stands before any separator of its
  // block and belongs to no event. In this mode an event does not run on into the next block.
  queued.push_back({make_adc(1, 77, 3), separator(t + 0x2000), make_adc(1, 8, 0x300)});
  const std::vector<Event> ev = translate_all(65536);
  ASSERT_EQ(ev.size(), 3u);
  // Label 0 came twice, and 12 replaced 11. Label 1 never came, so its item reads 0, while label 2
  // holds 13.
  EXPECT_EQ(group_words(ev[0], 1), (std::vector<uint16_t>{12, 0, 13}));
  EXPECT_EQ(group_words(ev[0], 2), (std::vector<uint16_t>{0, 21, 0, 0}));
  EXPECT_EQ(ev[0].group(300)->kind, Item::kLong);
  EXPECT_EQ(group_words(ev[0], 300), (std::vector<uint16_t>{31, 0, 0}));
  const Item* ts = ev[0].group(TARQUEN_TIMESTAMP_GROUP);
  ASSERT_NE(ts, nullptr);
  // The items are labels 0, 2, 11, 20 and 0 again, at four words each. The unmapped label 4000
  // leaves no time stamp, but a repeated label leaves one for each time it came.
  ASSERT_EQ(ts->words.size(), 4u * 5);  // five items captured, the repeat included
  EXPECT_EQ(ts->words[0], 1u + (0u << 11));
  EXPECT_EQ(ts_of(*ts, 0), (uint64_t{7} << 32) + 0x30000000 + 0x100);
  // Word 8 is the identifier of the third item, 2 + (1 << 11) = 2050.
  EXPECT_EQ(ts->words[8], 2u + (1u << 11));  // label 11: group 2, item 1
  // Label 13 is read correctly although it follows an unmapped trace: the header's two sample
  // words were passed over together with it and not taken for data words.
  EXPECT_EQ(group_words(ev[1], 2), (std::vector<uint16_t>{5, 0, 0, 6}));
  EXPECT_EQ(group_words(ev[2], 1), (std::vector<uint16_t>{0, 8, 0}));
  EXPECT_EQ(goodevents, 3);
}

TEST_F(Host, GroupsOfThreeAndFourItemsTakeFourAndSixWords) {
  map(group_map(1, 0, 3) + group_map(2, 10, 4));
  ASSERT_EQ(init(), 0);
  queued.push_back({separator(1000), make_adc(0, 1, 1), make_adc(10, 2, 2)});
  // The translator is called directly here because the test looks at raw word positions, which the
  // parsed buffer of translate() no longer shows.
  std::vector<uint16_t> buf(1024, 0xA5A5);
  short* out = reinterpret_cast<short*>(buf.data());
  const int r = tarquen_translator(1, out, out + 1024);
  // FFFF len | 4301 v v v | 4402 v v v v 0 | 8008 270F (4 words x 2) | FFFF 0000
  ASSERT_EQ(r, 2 * (2 + 4 + 6 + 2 + 8 + 2));
  // A short group's head is 0x4000 plus the item count shifted left by 8 plus the group number:
  // three items in group 1 give 0x4301, four in group 2 give 0x4402. Head and values together fill
  // an even number of words, so only the group of four needs the zero at word 11.
  EXPECT_EQ(buf[2], 0x4301);
  EXPECT_EQ(buf[6], 0x4402);
  EXPECT_EQ(buf[11], 0x0000);
  // The time-stamp group has a two-word head: 0x8000 plus the number of data words, here 8 for two
  // items, and then the group number in a word of its own.
  EXPECT_EQ(buf[12], 0x8008);
  EXPECT_EQ(buf[13], 9999);
  EXPECT_EQ(buf[22], 0xFFFF);
  EXPECT_EQ(buf[23], 0x0000);
}

// An event is laid out in the buffer as it is read; a map may place an
// item past the words its group is written with (a group of two records
// at items 0 and 5): that item's value is left out, in both event modes,
// and the groups after it in the event stay whole.
TEST_F(Host, AnItemPastItsGroupsWordsIsLeftOutAndTheNextGroupStaysWhole) {
  for (const char* head : {"", "#by_timestamp 500\n"}) {
    SCOPED_TRACE(head);
    vkn_translator::reset();
    // Group 1 has two records, so it is written with two words, items 0 and 1. Label 1 is mapped
    // to item 5, beyond them, while group 2 comes right behind in the buffer and would be hit by a
    // stray write.
    map(std::string(head) + "a 0 0 1 0\nb 1 0 1 5\n" + group_map(2, 10, 4));
    ASSERT_EQ(init(), 0);
    queued.clear();
    // The first four items lie within three ticks of each other, so they form one event with the
    // 500-tick window too. The value 0x51 is the one that has no place.
    queued.push_back({separator(1000), make_adc(0, 0x50, 1001), make_adc(10, 0x52, 1002), make_adc(1, 0x51, 1003),
                      make_adc(13, 0x53, 1004), separator(900000), make_adc(12, 0x60, 900001)});
    const std::vector<Event> ev = translate_all(65536);
    // The number of events depends on the mode: the block end closes the second event in separator
    // mode, while in time-stamp mode it is still open when the input ends and is dropped.
    ASSERT_GE(ev.size(), 1u);
    EXPECT_EQ(group_words(ev[0], 1), (std::vector<uint16_t>{0x50, 0}));
    EXPECT_EQ(group_words(ev[0], 2), (std::vector<uint16_t>{0x52, 0, 0, 0x53}));
    const Item* ts = ev[0].group(TARQUEN_TIMESTAMP_GROUP);
    ASSERT_NE(ts, nullptr);
    ASSERT_EQ(ts->words.size(), 4u * 4);  // the item left out keeps its time stamp
    // The third stamp names group 1, item 5, that is 1 + (5 << 11) = 10241, although no value for
    // it was written.
    EXPECT_EQ(ts->words[8], 1u + (5u << 11));
  }
}

TEST_F(Host, NoEventMeansTheHostsEndValueAndNoMarker) {
  map(group_map(1, 0, 3));
  ASSERT_EQ(init(), 0);
  queued.push_back({make_adc(0, 1, 1), make_adc(1, 1, 1)});  // no separator at all
  // Starts at 1 so that the check for 0 cannot pass on a value that was never set.
  int r = 1;
  translate(4096, &r);
  EXPECT_EQ(r, 0);
  queued.push_back({separator(5)});  // a separator with nothing after it
  translate(4096, &r);
  EXPECT_EQ(r, 0);
  // The total of both inputs: the separator with no item behind it counts as one bad event, the
  // words without any separator as none.
  EXPECT_EQ(badevents, 1);
}

// ---- time-stamp modes ----------------------------------------------------------------

TEST_F(Host, TimestampJumpCutsEvents) {
  map("#by_timestamp 1000\n" + group_map(1, 0, 4));
  ASSERT_EQ(init(), 0);
  // The window is measured from the event's first item, not from the one before. 1099 is 999 after
  // 100 and stays in; 1101 is 1001 after 100 and starts a new event, although it is only 2 after
  // 1099. 2500 is 1399 after 1101 and closes the second event.
  queued.push_back({make_info(4, 0, 0, 0), make_adc(0, 1, 100), make_adc(1, 2, 600), make_adc(2, 3, 1099),
                    make_adc(3, 4, 1101), make_adc(0, 5, 2500)});
  int r = 0;
  tarquen_test::Buffer b = translate(65536, &r);
  ASSERT_EQ(b.events.size(), 2u);  // the event of 2500 is cut off by the end of the input
  EXPECT_EQ(group_words(b.events[0], 1), (std::vector<uint16_t>{1, 2, 3, 0}));
  const Item* ts = b.events[0].group(TARQUEN_TIMESTAMP_GROUP);
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->words.size(), 12u);  // count word 0x800C
  EXPECT_EQ(ts_of(*ts, 2), 1099u);
  EXPECT_EQ(group_words(b.events[1], 1), (std::vector<uint16_t>{0, 0, 0, 4}));
}

// The event a time-stamp mode is gathering when the input ends is cut off:
// it is dropped, counted bad and told in the sort log, and none of it
// joins the first event of the next file.
TEST_F(Host, AnEventCutOffByTheEndOfAFileIsCountedAndStaysOutOfTheNext) {
  map("#by_timestamp 1000\n" + group_map(1, 0, 4));
  ASSERT_EQ(init(), 0);
  // Both items lie inside one window and nothing follows to close it, so the event is still open
  // when the queue runs dry.
  queued.push_back({make_info(4, 0, 0, 0), make_adc(0, 1, 100), make_adc(1, 2, 600)});
  int r = 1;
  EXPECT_TRUE(translate(65536, &r).events.empty());
  EXPECT_EQ(r, 0);
  EXPECT_EQ(badevents, 1);
  EXPECT_NE(sortlog.find("the event cut off by the end of the input was dropped"), std::string::npos) << sortlog;
  // The next file.
  queued.push_back({make_info(4, 0, 0, 0), make_adc(2, 3, 700), make_adc(3, 4, 800), make_adc(0, 5, 9000)});
  // Times 700 and 800 lie within 1000 of the 100 left behind by the first file, so a leftover
  // event would have taken them in. The zeros at items 0 and 1 show that it did not.
  const tarquen_test::Buffer b = translate(65536, &r);
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(group_words(b.events[0], 1), (std::vector<uint16_t>{0, 0, 3, 4}));
  EXPECT_EQ(goodevents, 1);
  // One is the first file's open event, the other is the item at 9000, which closed the good event
  // and then was itself cut off by the end.
  EXPECT_EQ(badevents, 2);
}

TEST_F(Host, LabelDropCutsEventsAndDuplicatesEndThem) {
  map("# labels 2 0\n" + group_map(1, 0, 30));
  ASSERT_EQ(init(), 0);
  // In this mode the times play no part in the cuts. An event goes on while labels rise: 5 after
  // 20 starts a new one, the second 6 does so because it repeats a label, and 1 after 6 closes
  // that last one.
  queued.push_back({make_info(4, 0, 0, 0), make_adc(10, 1, 100), make_adc(20, 2, 101), make_adc(5, 3, 102),
                    make_adc(6, 4, 103), make_adc(6, 5, 104), make_adc(1, 6, 105)});
  tarquen_test::Buffer b = translate(65536);
  ASSERT_EQ(b.events.size(), 3u);  // {10, 20} {5, 6} {6}; the event of label 1 is cut off
  EXPECT_EQ(group_words(b.events[0], 1)[10], 1);
  EXPECT_EQ(group_words(b.events[0], 1)[20], 2);
  EXPECT_EQ(group_words(b.events[1], 1)[5], 3);
  EXPECT_EQ(group_words(b.events[1], 1)[6], 4);
  EXPECT_EQ(group_words(b.events[2], 1)[6], 5);
}

TEST_F(Host, LowTimeWrapMovesToTheNextEpoch) {
  map("#by_timestamp 100000000\n" + group_map(1, 0, 2));
  ASSERT_EQ(init(), 0);
  const uint32_t hi = 0x12345;
  // Data words carry the low 28 bits of the time and the information word the part above. The low
  // part falls from 0x0FFFFFF0 to 20, which is read as a wrap: the upper part goes up by one, and
  // the two items are 16 + 20 = 36 ticks apart, well inside the window.
  queued.push_back({make_info(4, 0, hi, 0), make_adc(0, 1, 0x0FFFFFF0), make_adc(1, 2, 20),
                    make_adc(0, 3, 0x10000100)});  // ends the event (label 0 again)
  tarquen_test::Buffer b = translate(65536);
  ASSERT_EQ(b.events.size(), 1u);
  const Item* ts = b.events[0].group(TARQUEN_TIMESTAMP_GROUP);
  ASSERT_NE(ts, nullptr);
  ASSERT_EQ(ts->words.size(), 8u);
  EXPECT_EQ(ts_of(*ts, 0), (uint64_t{hi} << 28) + 0x0FFFFFF0);
  EXPECT_EQ(ts_of(*ts, 1), (uint64_t{hi + 1} << 28) + 20);
}

TEST_F(Host, TimestampValuesCarryTheFlagBitsAndSamples) {
  map("#by_timestamp 1000\n" + group_map(1, 0, 3) + "tr 7 1 600 0\n");
  ASSERT_EQ(init(), 0);
  queued.push_back({make_info(4, 0, 0, 0), make_info(8, 0, (2u << 16) | 0x1234, 0),
                    make_adc(0, 0xFFFF, 100, true, false), make_adc(1, 0x0005, 101, false, true),
                    vkn::make_trace_header(7, 2, 102), 0x0004000300020001, 0x0008000700060005,
                    make_adc(2, 9, 5000)});
  tarquen_test::Buffer b = translate(65536);
  ASSERT_EQ(b.events.size(), 1u);
  const Event& e = b.events[0];
  // The last word, at 5000, lies beyond the window of 1000 and only closes the event, which is why
  // item 2 of group 1 stays 0 below.
  ASSERT_EQ(e.items.size(), 4u);  // samples, scanner, group 1, time stamps
  EXPECT_EQ(e.items[0].number, 600u);
  // Each 64-bit trace word holds four samples, lowest 16 bits first, so two words give eight
  // samples.
  EXPECT_EQ(e.items[0].words, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(e.items[1].number, 255u);
  // The upper half of the information word's 32-bit value chooses the position and the lower half
  // is the value: 2 and 0x1234 put 0x1234 into word 2 of group 255.
  EXPECT_EQ(e.items[1].words, (std::vector<uint16_t>{0, 0, 0x1234, 0, 0}));
  // The value keeps 14 bits, so 0xFFFF becomes 0x3FFF, and the two flags of the data word take the
  // bits above: the first sets 0x4000, the second 0x8000.
  EXPECT_EQ(group_words(e, 1), (std::vector<uint16_t>{0x3FFF | 0x4000, 0x0005 | 0x8000, 0}));
}

// ---- buffer ends -----------------------------------------------------------------------

// Items of known content in many blocks; small buffers end often, and the
// events read back across all buffers must hold every item exactly once.
struct Counted {
  // The input together with what was put into it, so a test can compare the counts after reading
  // everything back.
  std::vector<std::vector<uint64_t>> blocks;
  long items = 0;
  long events = 0;
};
// Builds blocks for separator mode with 1 to 40 events of 1 to 12 items each. Labels run from 0 up
// without repeats, so a map of 12 labels covers them all, and no event is empty, which would be
// counted bad. The fixed seed gives the same data in every run.
Counted separator_run(int nblocks, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Counted c;
  uint64_t t = 1000;
  for (int b = 0; b < nblocks; ++b) {
    std::vector<uint64_t> blk;
    const int nev = 1 + static_cast<int>(rng() % 40);
    for (int e = 0; e < nev; ++e) {
      blk.push_back(separator(t));
      const int nitems = 1 + static_cast<int>(rng() % 12);
      for (int k = 0; k < nitems; ++k)
        blk.push_back(make_adc(static_cast<unsigned>(k), static_cast<uint16_t>(rng()), static_cast<uint32_t>(k)));
      c.items += nitems;
      ++c.events;
      t += 5000;
    }
    c.blocks.push_back(std::move(blk));
  }
  return c;
}

TEST_F(Host, FullBuffersResumeInsideTheBlockWithNothingLostOrRepeated) {
  map(group_map(1, 0, 12));
  ASSERT_EQ(init(), 0);
  Counted c = separator_run(50, 3);
  for (auto& b : c.blocks) queued.push_back(b);
  int calls = 0;
  const std::vector<Event> ev = translate_all(1024, &calls);
  // Makes sure the small buffer really was filled many times; with few calls the test would say
  // nothing about resuming inside a block.
  EXPECT_GT(calls, 20);
  ASSERT_EQ(static_cast<long>(ev.size()), c.events);
  long items = 0;
  // Each item leaves exactly four words in the time-stamp group, so a quarter of its length is the
  // number of items captured in the event.
  for (const Event& e : ev) items += static_cast<long>(e.group(TARQUEN_TIMESTAMP_GROUP)->words.size() / 4);
  EXPECT_EQ(items, c.items);
}

TEST_F(Host, TimestampModeBuffersEndBetweenEvents) {
  map("#by_timestamp 50\n" + group_map(1, 0, 12));
  ASSERT_EQ(init(), 0);
  std::mt19937_64 rng(9);
  long items = 0;
  uint32_t t = 1000;
  queued.push_back({make_info(4, 0, 1, 0)});
  for (int b = 0; b < 40; ++b) {
    std::vector<uint64_t> blk;
    for (int k = 0; k < 300; ++k) {
      const unsigned label = static_cast<unsigned>(k % 12);
      // Items of one event span 11 ticks, inside the window of 50, and the next event starts 1000
      // ticks later. With 300 words to a block that makes 25 events per block and 1000 in all.
      if (label == 0) t += 1000;  // a new event every 12 words
      blk.push_back(make_adc(label, static_cast<uint16_t>(rng()), t + label));
      ++items;
    }
    queued.push_back(std::move(blk));
  }
  // Without this word the last of the 1000 events would be dropped as cut off. The word itself
  // meets that fate, so it is not counted in `items`.
  queued.push_back({make_adc(0, 1, t + 100000)});  // ends the last event
  // An event takes 66 words, or 132 bytes: 2 for its head, 14 for group 1 and 50 for the time
  // stamps. At most five fit into 700 bytes with the end marker, so buffers end often.
  const std::vector<Event> ev = translate_all(700);
  long seen = 0;
  for (const Event& e : ev) seen += static_cast<long>(e.group(TARQUEN_TIMESTAMP_GROUP)->words.size() / 4);
  EXPECT_EQ(seen, items);
  EXPECT_EQ(static_cast<long>(ev.size()), items / 12);
}

TEST_F(Host, AnEventLargerThanAnyBufferIsDroppedAndCounted) {
  map(group_map(1, 0, 63) + group_map(2, 100, 63));
  ASSERT_EQ(init(), 0);
  std::vector<uint64_t> blk{separator(10)};
  // Repeated labels do not end an event in separator mode. The values overwrite each other in 63
  // items, but every word adds a time stamp, and that is what makes the event grow.
  for (int k = 0; k < 8000; ++k) blk.push_back(make_adc(static_cast<unsigned>(k % 63), 1, 1));
  blk.push_back(separator(20));
  blk.push_back(make_adc(1, 2, 2));
  queued.push_back(blk);
  const std::vector<Event> ev = translate_all(65536);
  // The one event left is the small one behind the second separator: dropping the large event must
  // not take the rest of the block with it.
  ASSERT_EQ(ev.size(), 1u);  // 8000 time stamps do not fit one event's length word
  EXPECT_EQ(badevents, 1);
  EXPECT_EQ(vkn_translator::losses().events, 1);
  EXPECT_NE(sortlog.find("too large"), std::string::npos);
}

TEST_F(Host, HostileWordsNeverWritePastTheBuffer) {
  // The map offers every kind of target: a short group of 63, a long group of 64 and two sample
  // groups, one of them with a low number. The window of 3 ticks makes events end often.
  map("#by_timestamp 3\n" + group_map(1, 0, 63) + group_map(300, 100, 64) + "s 5 1 400 0\ns 6 1 9 0\n");
  ASSERT_EQ(init(), 0);
  std::mt19937_64 rng(17);
  std::vector<std::vector<uint64_t>> blocks;
  for (int round = 0; round < 200; ++round) {
    std::vector<uint64_t> blk(1 + rng() % 400);
    for (uint64_t& w : blk) {
      const uint64_t r = rng();
      // Labels up to 169 mix mapped and unmapped ones, trace headers may claim up to 19999 words
      // in blocks of at most 400, and two words in five are wholly random.
      switch (r % 5) {
        case 0: w = make_adc(static_cast<unsigned>(rng() % 170), static_cast<uint16_t>(r >> 8), static_cast<uint32_t>(rng() % 64)); break;
        case 1: w = vkn::make_trace_header(5 + static_cast<unsigned>(r & 1), static_cast<unsigned>(rng() % 20000), 3); break;
        case 2: w = make_info(static_cast<unsigned>(rng() % 16), 1, static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())); break;
        default: w = rng(); break;
      }
    }
    blocks.push_back(std::move(blk));
  }
  for (int size : {64, 520, 3000, 65536}) {
    queued.assign(blocks.begin(), blocks.end());
    // The returned events do not matter here. The checks are those inside translate(): guard
    // untouched, length within the buffer, and a buffer the strict reader accepts.
    translate_all(size);
  }
}

// ---- the disc handler --------------------------------------------------------------------

class Disc : public Host {
 protected:
  // Writes all blocks to one fixed path, replacing the former file, in records of 16384 bytes
  // numbered from 1. After the first block n is 2, so the padding, when asked for, follows block 1
  // only.
  std::string write_file(const std::vector<std::vector<uint64_t>>& blocks, int16_t order, bool foreign,
                         bool padding_after_first) {
    std::string path = dir_ + "/run.dat";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    blockfile::Writer w(fd, 16384, order, 8);
    w.set_foreign(foreign);
    int n = 1;
    for (const auto& b : blocks) {
      EXPECT_TRUE(w.write_block({reinterpret_cast<const unsigned char*>(b.data()), b.size() * 8}, n++)) << w.error();
      if (padding_after_first && n == 2) {
        EXPECT_TRUE(w.write_padding());
      }
    }
    close(fd);
    return path;
  }
  // Opens disc_path, reads to the end and closes. The handler returns the number of data bytes
  // without the 24-byte header, which stays at the front of the buffer; the offset it sets tells
  // where the data begin. `last` receives the final code: 0 at the end of the file, -1 after a bad
  // header.
  std::vector<std::vector<uint64_t>> read_all(int* last = nullptr) {
    std::vector<std::vector<uint64_t>> got;
    std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
    EXPECT_EQ(input_handler_open(1), 0);
    for (;;) {
      int offset = 0;
      const int r = input_handler_read(1, buf.data(), &offset);
      if (last != nullptr) *last = r;
      if (r <= 0) break;
      EXPECT_EQ(offset, 24);
      std::vector<uint64_t> w(static_cast<std::size_t>(r) / 8);
      std::memcpy(w.data(), buf.data() + 24, w.size() * 8);
      got.push_back(std::move(w));
    }
    input_handler_close(1, 0);
    return got;
  }
};

TEST_F(Disc, BothByteOrdersAndPaddingReadTheSameBlocks) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(input_handler_init(), 1);
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(input_handler_type, DISC_HANDLER);
  EXPECT_NE(sortlog.find("Starting VKN Disc input handler ..."), std::string::npos);
  vkngen::Options o;
  vkngen::Generator g(o);
  std::vector<std::vector<uint64_t>> blocks;
  for (int k = 0; k < 5; ++k) blocks.push_back(g.block(2000 - k * 100));
  for (bool foreign : {false, true})
    for (bool pad : {false, true}) {
      // All four files hold the same blocks, so byte order must not change a word and padding must
      // not show up as a block.
      disc_path = write_file(blocks, foreign ? blockfile::kOtherOrder : blockfile::kSameOrder, foreign, pad);
      EXPECT_EQ(read_all(), blocks) << "foreign " << foreign << " padding " << pad;
    }
  EXPECT_NE(sortlog.find("VKN stream 1:  Closed"), std::string::npos);
}

TEST_F(Disc, BadHeadersAndShortFilesEndTheRecord) {
  input_handler_init();
  std::vector<std::vector<uint64_t>> blocks{std::vector<uint64_t>(100, 7), std::vector<uint64_t>(100, 8)};
  disc_path = write_file(blocks, blockfile::kSameOrder, false, false);
  // Every case damages the second block only, whose header starts at byte 16384, so exactly one
  // block must still be read. `bytes` replaces the file's contents at `offset`. A damaged header
  // ends the reading with -1 and a log line, a file cut short with 0.
  struct Case {
    const char* what;
    long offset;
    std::vector<unsigned char> bytes;
    long cut;  // file length, -1 unchanged
    int blocks, last;
    const char* log;
  } cases[] = {
      {"TSEndian 2", 16384 + 16, {2, 0}, -1, 1, -1, "***error: bad header format: stream 1 block"},
      {"DataEndian 7", 16384 + 18, {7, 0}, -1, 1, -1, "***error: bad header format: stream 1 block"},
      {"nbytes past the block", 16384 + 20, {0x00, 0xFF, 0xFF, 0x00}, -1, 1, -1, "***error: bad header format"},
      {"negative nbytes", 16384 + 20, {0xFF, 0xFF, 0xFF, 0xFF}, -1, 1, -1, "***error: bad header format"},
      {"cut inside a block", 0, {}, 16384 + 1000, 1, 0, ""},
      {"cut inside a header", 0, {}, 16384 + 10, 1, 0, ""},
  };
  // Each case writes its damaged copy over the same path, so the good contents are kept here for
  // the next one.
  const std::string pristine = plosk::test::read_file(disc_path);
  for (const Case& c : cases) {
    std::string f = pristine;
    // The four-byte lengths read the same in either byte order: 00 FF FF 00 is 0x00FFFF00 both
    // ways, and four FF bytes are -1. The cases thus hold on any machine.
    for (std::size_t k = 0; k < c.bytes.size(); ++k) f[static_cast<std::size_t>(c.offset) + k] = static_cast<char>(c.bytes[k]);
    // The cut at 1000 bytes into the second record leaves its header and all 800 data bytes in
    // place. The block is still not delivered, because the record of 16384 bytes is incomplete.
    if (c.cut >= 0) f.resize(static_cast<std::size_t>(c.cut));
    plosk::test::write_file(disc_path, f);
    sortlog.clear();
    int last = 99;
    testing::internal::CaptureStdout();
    const auto got = read_all(&last);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(static_cast<int>(got.size()), c.blocks) << c.what;
    EXPECT_EQ(last, c.last) << c.what;
    EXPECT_NE(sortlog.find(c.log), std::string::npos) << c.what << ": " << sortlog;
  }
}

TEST_F(Disc, PositioningAndTheBlockLengthCommand) {
  input_handler_init();
  std::vector<std::vector<uint64_t>> blocks;
  // 2000 words are 16000 bytes and fit a record of 16384 with its header, so each block takes
  // exactly one record.
  for (int k = 0; k < 5; ++k) blocks.push_back(std::vector<uint64_t>(2000, static_cast<uint64_t>(k)));
  disc_path = write_file(blocks, blockfile::kSameOrder, false, false);
  char text[256];
  std::snprintf(text, sizeof text, "16384");
  EXPECT_EQ(input_handler_command(1, text), 1);
  ASSERT_EQ(input_handler_open(1), 0);
  // Positions count from 1: block 3 starts (3 - 1) * 16384 = 32768 bytes into the file. The number
  // in the header that is read next confirms the place.
  ASSERT_EQ(input_handler_setpos(1, 3), 0);
  std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
  int offset = 0;
  ASSERT_GT(input_handler_read(1, buf.data(), &offset), 0);
  ts_block_header h;
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.blockno, 3);
  input_handler_close(1, 0);
  for (const char* bad : {"0", "70000", "abc", ""}) {
    std::snprintf(text, sizeof text, "%s", bad);
    testing::internal::CaptureStdout();
    // The command returns 1 for a refused length as well, so only the printed message tells the
    // two apart.
    EXPECT_EQ(input_handler_command(1, text), 1);
    std::fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Input handler command: Invalid block length"),
              std::string::npos)
        << bad;
  }
  // The length stays 16384.
  ASSERT_EQ(input_handler_open(1), 0);
  // A refused length must leave the former one in force; with another length this seek would miss
  // the start of block 2 and the header would not show its number.
  ASSERT_EQ(input_handler_setpos(1, 2), 0);
  ASSERT_GT(input_handler_read(1, buf.data(), &offset), 0);
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.blockno, 2);
  input_handler_close(1, 0);
  // The handle of a gzip or bzip2 file is no descriptor: it is never seeked.
  for (int* kind : {&gz_compressed, &bz_compressed}) {
    // The file is opened as a plain one and marked compressed only afterwards, so discfd is a real
    // descriptor whose position can be watched while setpos refuses.
    ASSERT_EQ(input_handler_open(1), 0);
    *kind = 1;
    const off_t before = lseek(static_cast<int>(discfd), 0, SEEK_CUR);
    EXPECT_EQ(input_handler_setpos(1, 3), -1);
    EXPECT_EQ(lseek(static_cast<int>(discfd), 0, SEEK_CUR), before);
    *kind = 0;
    // The mark is cleared before this call, so the handler closes the file as the plain one it was
    // opened as.
    input_handler_close(1, 0);
  }
}

// The disc handler feeds the translator: the same events from both orders.
TEST_F(Disc, TranslatedEventsDoNotDependOnTheFilesByteOrder) {
  input_handler_init();
  map(group_map(1, 0, 12));
  ASSERT_EQ(init(), 0);
  Counted c = separator_run(6, 5);
  std::vector<std::vector<Event>> results;
  for (bool foreign : {false, true}) {
    disc_path = write_file(c.blocks, foreign ? blockfile::kOtherOrder : blockfile::kSameOrder, foreign, false);
    queued.clear();
    // The blocks are read completely before anything is translated, since the next round writes
    // its file over the same path.
    for (auto& b : read_all()) queued.push_back(b);
    const std::vector<Event> ev = translate_all(65536);
    EXPECT_EQ(static_cast<long>(ev.size()), c.events);
    results.push_back(ev);
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  for (std::size_t k = 0; k < results[0].size(); ++k)
    EXPECT_EQ(group_words(results[0][k], 1), group_words(results[1][k], 1));
}

}  // namespace

namespace {

using plugin_test::symbols;

// Looks at the plug-in's symbol table without loading it. Both directions matter: the host finds
// the entry points by name, and every name the plug-in leaves open has to be met by the host.
TEST(VknDiscPlugin, ExportsTheContractAndNeedsOnlyWhatTheHostExports) {
  const std::string plugin = plosk::test::lib_path("ZQsortInputVKNDisc.so");
  const std::set<std::string> defined = symbols(plugin, true);
  for (const char* entry : {"input_handler_init", "tarquen_translator_init", "input_handler_open", "input_handler_setpos",
                            "input_handler_read", "input_handler_close", "input_handler_flush", "input_handler_command",
                            "tarquen_translator"})
    EXPECT_TRUE(defined.count(entry)) << entry;
  // Anything else the plug-in defines must stay hidden, apart from names with a leading
  // underscore. rfind with position 0 tests whether the name begins with the prefix.
  for (const std::string& name : defined)
    EXPECT_TRUE(name.rfind("input_handler_", 0) == 0 || name.rfind("tarquen_translator", 0) == 0 || name[0] == '_')
        << "exports " << name;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's runtime gives the C library's names unversioned";
#endif
  // The host's exported names are the list against which the plug-in's undefined ones are checked;
  // one that is missing there would be left unresolved when the host loads the plug-in.
  const std::set<std::string> host = symbols(plosk::test::bin_path("ZQsortInput"), true);
  for (const std::string& name : symbols(plugin, false)) {
    if (name.rfind("__", 0) == 0) continue;  // the C library's and a sanitizer's own
    EXPECT_TRUE(host.count(name)) << name << " is not exported by ZQsortInput";
  }
}

}  // namespace
