// The plug-ins of the older contract in whole sorts: the real scheduler,
// ZQsortInput, ZQsortEvent and ZQsortOutput, with the recording user sort
// (lib/zqrecord: the event blocks the user code was given) and the null
// output.
// ZQsortInputTarquenLEOnline and ZQsortInputTarquenOnlineLE read Tarquen
// blocks of a machine of the other byte order from an older stream file
// that the test writes as the snooper does; ZQsortInputEuroballMixedTape
// reads a simulated Euroball tape without labels, stopped and gone again
// half-way, to the end of the tape.  Every event reaches the user code
// once with the values written.  Also: the entry table that makes ZQsortInput
// take them for the older contract, the stamp of its input buffers, and how
// the host reads the older read's result (a test plug-in of the contract).
// Fixed port, /dev/shm, SysV keys, and private /var/tmp and /usr/tmp: the
// test runs isolated.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "byteorder.h"
#include "euroball/euroball_gen.h"
#include "glintfile/stream_file.h"
#include "plugin_symbols.h"
#include "tape_fixture.h"
#include "tarquen/recorded_events.h"
#include "tarquen/tarquen_gen.h"
#include "testsupport.h"
#include "zqcommon.h"
#include "zqsort_fixture.h"

namespace {

using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::lib_path;
using plosk::test::read_file;
using plosk::test::write_file;
using tarquen_test::EventWords;
using tarquen_test::first_difference;
using zqtest::zq;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
int count_of(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// The bytes of 16-bit words, as a block the user code is given.
std::string bytes_of(const std::vector<uint16_t>& w) {
  return std::string(reinterpret_cast<const char*>(w.data()), 2 * w.size());
}

const char* const kOnline[] = {"ZQsortInputTarquenLEOnline", "ZQsortInputTarquenOnlineLE"};
constexpr const char* kMixed = "ZQsortInputEuroballMixedTape";

TEST(OlderPlugIns, ExportTheOlderEntryTableAndNeedOnlyWhatZQsortInputExports) {
  const std::set<std::string> medium{"input_handler_init",  "input_handler_open",  "input_handler_read",
                                     "input_handler_close", "input_handler_flush", "input_handler_setpos",
                                     "input_handler_command"};
  std::set<std::string> mixed = medium;
  mixed.insert({"euroball_to_tarquen_init", "euroball_to_tarquen"});
  const std::set<std::string> host = plugin_test::symbols(bin_path("ZQsortInput"), true);
  for (const char* name : {kOnline[0], kOnline[1], kMixed}) {
    SCOPED_TRACE(name);
    const std::string so = lib_path(std::string(name) + ".so");
    // No translator entries: ZQsortInput takes them for the older contract.
    EXPECT_EQ(plugin_test::symbols(so, true), std::strcmp(name, kMixed) == 0 ? mixed : medium);
    for (const std::string& need : plugin_test::symbols(so, false)) {
      if (need.rfind("__", 0) == 0) continue;
      EXPECT_EQ(host.count(need), 1u) << need << " is not exported by ZQsortInput";
    }
  }
}

// A sort with the real handlers, the recording user sort, the null output,
// and an older plug-in as its input.
class OlderSort : public zqtest::SortTest {
 protected:
  OlderSort() { handlers = bin_path(""); }
  static void SetUpTestSuite() { ASSERT_TRUE(glinttest::private_stream_dirs()) << "run isolated"; }
  ~OlderSort() override {
    if (sort_cntl != nullptr) disconnect_control_table();
  }

  std::string sortlog() { return read_file(base.file("sortlog")); }

  // Made ready with the run file `records`, input trace 2 while the
  // plug-in loads, and `commands` before the run; the control table is
  // connected.
  void ready(const std::string& plugin, const std::string& records, const std::vector<std::string>& commands = {}) {
    ASSERT_EQ(plosk::test::run({bin_path("zqrundata"), "make", base.file("rundata")}, records).status, 0);
    write_file(base.file(".zqsort.cf"), eb_gen::sample_config());
    write_file(base.file(".port.cf"), "20305\n");
    std::filesystem::copy_file(lib_path("zqrecord") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
    ASSERT_NO_FATAL_FAILURE(start({"ZQSORT_WAIT_DIVISOR=10", "SORTSLEEPTIME=5"}));
    ASSERT_EQ(zq("s specdir sp"), "OK");
    ASSERT_NO_FATAL_FAILURE(ready_handlers("OK"));
    std::vector<std::pair<std::string, std::string>> table = {
        {"s libpath " + lib_path("zqtest"), "OK"},
        {"i handler " + lib_path(plugin), "OK"},
        {"i trace 2", "OK"},
        {"o handler 1 " + lib_path("ZQsortOutputNull"), "OK"}};
    for (const std::string& c : commands) table.emplace_back(c, "OK");
    table.insert(table.end(), {{"s run", "OK"}, {"i trace 0", "OK"}});
    for (const auto& [command, reply] : table) ASSERT_EQ(zq(command), reply) << command << "\n" << out();
    key_template = zqtest::kPort;
    ASSERT_EQ(connect_control_table(), 0);
  }

  // The plug-in was loaded for the older contract, and its initialisation
  // stamped each of the four input buffers the host handed it (and said so
  // at trace level 2, `traced`).
  void expect_older_load(const std::string& plugin, bool traced = true) {
    EXPECT_TRUE(contains(out(), "Load_handler: " + lib_path(plugin) + ".so follows the older plug-in contract"))
        << out();
    EXPECT_EQ(sort_cntl->input_handler_loaded, 1);
    EXPECT_EQ(count_of(out(), "Input_handler_init() "), traced ? 4 : 0) << out();
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      const char* b = input_buffer_address[k];
      ASSERT_NE(b, nullptr);
      char line[64];
      std::snprintf(line, sizeof line, "Input_handler_init() %x ... OK\n",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(b)));
      EXPECT_EQ(contains(out(), line), traced) << line;
      EXPECT_EQ(std::string(b, 8), "QXEVENTD");
      int16_t v[2];
      std::memcpy(v, b + 12, 4);
      EXPECT_EQ(v[0], 1);
      EXPECT_EQ(v[1], 1);
    }
  }

  // The sort has ended by itself, and the user code has written its record.
  bool finished() {
    return eventually(
        [&] { return contains(sortlog(), "Sort finished") && zqtest::exists(base.file("recordsort.out")); },
        std::chrono::seconds(60));
  }

  // The event blocks the user code was given, and their events.
  std::vector<std::string> blocks() { return zqtest::recorded_blocks(read_file(base.file("recordsort.out"))); }
  std::vector<EventWords> events() { return tarquen_test::recorded_events(blocks()); }

  // The start block the run file gives its first record now.
  int progress() {
    const std::string dump = plosk::test::run({bin_path("zqrundata"), "dump", base.file("rundata")}).out;
    const size_t at = dump.find(" run* ");
    int start = -1;
    if (at != std::string::npos) std::istringstream(dump.substr(at + 6)) >> start;
    return start;
  }
};

// ---- the host's reading of the older read's result ---------------------------------------

struct ReadCase {
  const char* results;  // the test plug-in's answers, one a read
  const char* ended;    // the end of the file, as the sort log gives it
  const char* printed;  // a line of the input process ("" none)
};

class OlderReadResults : public OlderSort, public ::testing::WithParamInterface<ReadCase> {};

// Each answer above 24 is one block of header and data; a block whose data
// fill an event buffer passes whole.  An answer of less than a header, or
// one whose data would not fit an event buffer, ends the file as a read
// error; 24 (a header alone) and 0 end it as the end of the data.
TEST_P(OlderReadResults, EndTheFileOrPassTheBlockWhole) {
  const ReadCase& c = GetParam();
  // The events of the blocks read before the file ends (testolder.c).
  std::vector<std::string> want;
  std::istringstream results(c.results);
  for (int n, block = 1; results >> n && n > 24 && n <= 24 + 65536; ++block) {
    std::vector<uint16_t> w;
    for (int k = 0; k < (n - 28) / 8; ++k)
      w.insert(w.end(), {0xFFFF, 8, static_cast<uint16_t>(k % 16), static_cast<uint16_t>(100 * block + k)});
    w.insert(w.end(), {0xFFFF, 0});
    want.push_back(bytes_of(w));
  }
  write_file(base.file("testolder.results"), c.results);
  ASSERT_NO_FATAL_FAILURE(ready("zqtest/testolder", "NULL x 0 0\n"));
  expect_older_load("zqtest/testolder", false);
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(finished()) << sortlog() << out();
  EXPECT_TRUE(blocks() == want) << blocks().size() << " blocks against " << want.size();
  EXPECT_TRUE(contains(sortlog(), std::string("Input stream 1: file (NULL) x completed, ") + c.ended)) << sortlog();
  if (*c.printed != '\0') {
    EXPECT_TRUE(contains(out(), c.printed)) << out();
  }
  EXPECT_EQ(exit_sort(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OlderReadResults,
    ::testing::Values(ReadCase{"1052 65556 1052", "upto block 3 retcode 0", ""},
                      ReadCase{"1052 24 1052", "upto block 1 retcode 0", ""},
                      ReadCase{"1052 65564 1052", "upto block 1 retcode -1",
                               "Input stream 1: older plug-in read gave 65564 bytes, not a block of header and data"},
                      ReadCase{"1052 10 1052", "upto block 1 retcode -1",
                               "Input stream 1: older plug-in read gave 10 bytes, not a block of header and data"}));

// ---- the two on-line plug-ins ----------------------------------------------------------------

class OlderOnlineSort : public OlderSort, public ::testing::WithParamInterface<const char*> {};

// Blocks waiting before the open are thrown away; every block published
// after it reaches the user code once, its words in this machine's order
// again, a full slot among them.  The stop ends the idle read, and so the
// file: the next go ends the sort.
TEST_P(OlderOnlineSort, EveryEventPublishedAfterTheOpenReachesTheUserCodeOnce) {
  const std::string plugin = GetParam();
  glinttest::StreamFile f(1, GLINT_OLD_STREAM_PREFIX, 16384);
  ASSERT_TRUE(f.ok());
  f.publish(100, 1);
  f.publish(200, 2);
  ASSERT_NO_FATAL_FAILURE(ready(plugin, "NET x 0 0\n"));
  expect_older_load(plugin);
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(eventually([&] { return contains(out(), "Input: Opening online connection, flushed 2 buffers\n"); }))
      << out();

  tarquen_test::Generator gen(61);
  const std::vector<size_t> sizes = {16384, 1000, 16384, 4000, 12000, 16384, 600, 9000};
  std::vector<std::string> sent;
  for (size_t bytes : sizes) {
    std::vector<unsigned char> b = gen.block(bytes);
    sent.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    plosk::swap16_words(b.data(), b.size() / 2);  // as the other machine wrote them
    f.publish(b);
  }
  ASSERT_TRUE(eventually([&] { return sort_cntl->event_statistics.blocks_read1 >= static_cast<int64_t>(sizes.size()); }))
      << sortlog() << out();
  ASSERT_EQ(zq("s stop"), "OK");
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(finished()) << sortlog() << out();

  // One event buffer a block, each as it was sent.
  EXPECT_TRUE(blocks() == sent) << blocks().size() << " blocks against " << sent.size();
  const std::vector<EventWords> got = events(), want = tarquen_test::recorded_events(sent);
  EXPECT_EQ(want.size(), static_cast<size_t>(gen.events()));
  EXPECT_TRUE(got == want) << first_difference(got, want);
  EXPECT_EQ(sort_cntl->event_statistics.blocks_input1, static_cast<int64_t>(sizes.size()));
  EXPECT_EQ(exit_sort(), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, OlderOnlineSort, ::testing::ValuesIn(kOnline));

// ---- the Euroball mixed tape -------------------------------------------------------------------

// The tape of the tests below: `blocks` Euroball blocks of `per_block`
// events (a single tape mark behind block 4, a block of another name behind
// block 13, one event of an undefined family in block 8), and the Tarquen
// events the user code is to be given, with the end marker.
std::vector<tapesim::Item> mixed_tape(int blocks, int per_block, std::vector<uint16_t>* expected) {
  std::vector<tapesim::Item> tape;
  for (int b = 0; b < blocks; ++b) {
    const auto seed = static_cast<uint16_t>(1 + 1000 * b);
    eb_gen::Words data;
    if (b == 7) data = eb_gen::event(0, {eb_gen::frag0(9, 1, {1, 2})});  // family 9 is undefined: dropped
    eb_gen::append(data, eb_gen::sample_events(per_block, seed));
    tape.push_back(tapetest::block(eb_gen::eb_block(static_cast<uint32_t>(b + 1), data)));
    eb_gen::append(*expected, eb_gen::sample_tarquen(per_block, seed));
    if (b == 3) tape.push_back(tapesim::Item::tape_mark());
    if (b == 12) tape.push_back(tapetest::block(tapetest::Bytes(32768, 1)));
  }
  tape.push_back(tapesim::Item::tape_mark());
  tape.push_back(tapesim::Item::tape_mark());
  expected->insert(expected->end(), {0xFFFF, 0});
  return tape;
}

class MixedTapeSort : public OlderSort {
 protected:
  tapetest::SimFolder sim_;
};

// A tape of Euroball blocks (a block of another name and a single tape mark
// among them, an event of an undefined family in one), sorted with a stop
// half-way: the wildcard record names the file the tape library found, the
// progress at the stop lies between what the user code saw and the end,
// the go carries on in the open file, and the end of the tape ends the
// sort.  The user code is given every translated event once, in order.
TEST_F(MixedTapeSort, AStoppedTapeGoesOnWhereItStoppedAndEveryEventIsSortedOnce) {
  constexpr int kBlocks = 60, kPerBlock = 900;
  std::vector<uint16_t> expected;
  sim_.load(mixed_tape(kBlocks, kPerBlock, &expected));
  write_file(base.file("recordsort.delay"), "20000");  // 20 ms a block: the stop comes half-way
  ASSERT_NO_FATAL_FAILURE(ready(kMixed, "EB0002 run* 0 0\n", {"i device st0"}));
  expect_older_load(kMixed);
  EXPECT_TRUE(contains(sortlog(), "Input: Starting Euroball Tape handler ...\n"));

  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(eventually([&] { return sort_cntl->event_statistics.blocks_read1 >= 5; })) << sortlog() << out();
  ASSERT_EQ(zq("s stop"), "OK");
  const int seen_at_stop = static_cast<int>(sort_cntl->event_statistics.blocks_read1);
  const int at_stop = progress();
  EXPECT_GT(at_stop, seen_at_stop);
  EXPECT_LT(at_stop, kBlocks + 1);
  // The older run record: the file the wildcard found, in actual_file_name.
  EXPECT_STREQ(sort_cntl->input[0].data_record.actual_file_name, "runx");
  EXPECT_TRUE(contains(sortlog(), "Input stream 1: record 1 file (EB0002) runx opened, start block 1\n")) << sortlog();
  ASSERT_EQ(zq("s go"), "OK") << sortlog() << out();
  ASSERT_TRUE(finished()) << sortlog() << out();

  const std::string log = sortlog();
  EXPECT_EQ(count_of(log, " opened, start block"), 1) << "opened once, carried on after the go\n" << log;
  EXPECT_EQ(count_of(log, "file (EB0002) runx completed"), 1) << log;
  // The plug-in's own counts, as it prints them when a block is done: every
  // tape block, the event of the undefined family dropped.
  const std::string counts = "Euroball stream 1: blocks " + std::to_string(kBlocks + 1) + " goodevents " +
                             std::to_string(kBlocks * kPerBlock) + " badevents 1\n";
  EXPECT_TRUE(contains(out(), counts)) << out();
  // Its closing line, at the end of the file (the host does not close a
  // tape file that ends), in the sort log once.
  EXPECT_EQ(count_of(log, counts), 1) << log;
  const std::vector<EventWords> got = events(), want = tarquen_test::recorded_events({bytes_of(expected)});
  EXPECT_EQ(want.size(), static_cast<size_t>(kBlocks * kPerBlock));
  EXPECT_TRUE(got == want) << first_difference(got, want);
  EXPECT_EQ(exit_sort(), 0);
}

// Both plug-ins of Euroball tapes without labels: the older one and the
// current one (ZQsortInputEuroballTapeMixed, whose read passes over the
// block of another name, so that its block count lags the tape's).
class MixedTapeStops : public MixedTapeSort, public ::testing::WithParamInterface<const char*> {};

// A stop after the input has read the whole tape while its last blocks
// still wait in the rings (the user code is held with its first block, so
// the translator has not reached the end): the go carries on in the open
// file.  The record is not opened again (the wildcard list over the tape
// would find nothing more, and a positioned open would land by a block
// count that is not the tape's), its end is told once as the translator
// reaches it, and every event is given once, in order.
TEST_P(MixedTapeStops, AStopAfterTheTapeWasReadToItsEndCarriesOn) {
  // 30 blocks: more than the event ring takes beside the block the user
  // code holds, fewer than the two rings hold together.
  std::vector<uint16_t> expected;
  sim_.load(mixed_tape(30, 900, &expected));
  write_file(base.file("recordsort.hold"), "1");
  ASSERT_NO_FATAL_FAILURE(ready(GetParam(), "EB0002 run* 0 0\n", {"i device st0"}));
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(eventually([&] { return zqtest::exists(base.file("recordsort.holding")); })) << sortlog() << out();
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&sort_cntl->input[0].stream_state, __ATOMIC_ACQUIRE) == 3; }))
      << out();
  ASSERT_EQ(zq("s stop"), "OK");
  EXPECT_FALSE(contains(out(), "input_handler_eof_reached")) << out();
  std::filesystem::remove(base.file("recordsort.hold"));
  ASSERT_EQ(zq("s go"), "OK") << sortlog() << out();
  ASSERT_TRUE(finished()) << sortlog() << out();
  const std::string log = sortlog();
  EXPECT_EQ(count_of(log, " opened, start block"), 1) << "opened once\n" << log;
  EXPECT_EQ(count_of(log, "file (EB0002) runx completed"), 1) << log;
  const std::vector<EventWords> got = events(), want = tarquen_test::recorded_events({bytes_of(expected)});
  EXPECT_EQ(want.size(), 30u * 900u);
  EXPECT_TRUE(got == want) << first_difference(got, want);
  EXPECT_EQ(exit_sort(), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, MixedTapeStops, ::testing::Values(kMixed, "ZQsortInputEuroballTapeMixed"));

}  // namespace
