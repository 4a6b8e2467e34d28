// The sort's data path as a whole, with the real scheduler and handler
// processes: block files of generated VKN data named in "rundata" are read
// by the test disc plug-in through the disc reader, translated into event
// buffers, walked by a counting user sort, and the end of each file and of
// the sort passes through to the run file and the sort log.  Conservation:
// every item written into the block files is seen exactly once by the user
// code, for plain, gzip, bzip2 and ".cz" files, and for a sort stopped and
// resumed half-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockfile.h"
#include "digitiser/digitiser_gen.h"
#include "tarquen/recorded_events.h"
#include "as_user.h"
#include "testsupport.h"
#include "zqcommon.h"
#include "zqsort_fixture.h"
#include "zqsort_items.h"

using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::lib_path;
using plosk::test::read_file;
using plosk::test::run;
using plosk::test::write_file;
using zqtest::counts_of_file;
using zqtest::counts_of_sort;
using zqtest::exists;
using zqtest::zq;

namespace {

class DataPath : public zqtest::DiscSortTest {
 protected:
  ~DataPath() override {
    if (sort_cntl != nullptr) disconnect_control_table();
  }

  // Stops handler process `pid` (SIGSTOP) at a point where it holds none of
  // the sort's locks, so that only its answers wait (the control table is
  // connected).
  static bool stopped(int pid) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const std::string stat = read_file(task.path() / "stat");
      const size_t state = stat.rfind(')');
      if (state == std::string::npos || state + 2 >= stat.size() || stat[state + 2] != 'T') return false;
    }
    return !ec;
  }
  // The input stream's state in the control table (connected).
  static int input_state() { return __atomic_load_n(&sort_cntl->input[0].stream_state, __ATOMIC_ACQUIRE); }
  bool hold_still(int pid) {
    for (int i = 0; i < 200; ++i) {
      if (kill(pid, SIGSTOP) != 0) return false;
      if (!eventually([&] { return stopped(pid); })) return false;
      if (sema_val(sort_cntl->zqsort_syssemkey, SYSSEM_LOG_LOCK) == 1 &&
          sema_val(sort_cntl->zqsort_iosemkey, BUFSEM_RING_LOCK) == 1)
        return true;
      kill(pid, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// ---- conservation over the file kinds -----------------------------------------------------

TEST_F(DataPath, EveryItemIsSeenOnceFromEveryKindOfFile) {
  const std::string plain = make_run("run1", 30);
  std::string error;
  const zqtest::SortCounts truth = counts_of_file(plain, &error);
  ASSERT_EQ(error, "");
  ASSERT_GT(truth.items, 10000u);
  // The same blocks as gzip, bzip2 and ".cz" files.
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz'"}).status, 0);
  ASSERT_EQ(run({"/bin/sh", "-c", "bzip2 -c '" + plain + "' > '" + plain + ".bz2'"}).status, 0);
  std::filesystem::copy_file(plain, base.file("runc"));
  ASSERT_EQ(run({bin_path("ZQsortCompressFile"), base.file("runc")}).status, 0);
  ASSERT_TRUE(exists(base.file("runc.cz")));
  // One record per kind: the sort reads them in turn.
  const std::vector<std::string> files = {plain, plain + ".gz", plain + ".bz2", base.file("runc.cz")};
  std::string records;
  for (const std::string& f : files) records += "DISC " + f + " 0 0\n";
  ASSERT_NO_FATAL_FAILURE(rundata(records));
  ASSERT_NO_FATAL_FAILURE(ready());
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(finished()) << sortlog();
  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_EQ(seen.items, 4 * truth.items);
  EXPECT_EQ(seen.sum, 4 * truth.sum);
  EXPECT_EQ(seen.squares, 4 * truth.squares);
  for (const auto& [label, n] : truth.per_label) EXPECT_EQ(seen.per_label.at(label), 4 * n) << label;
  EXPECT_EQ(seen.per_label.size(), truth.per_label.size());
  const std::string log = sortlog();
  for (int r = 1; r <= 4; ++r) {
    const std::string f = files[static_cast<size_t>(r - 1)];
    EXPECT_TRUE(contains(log, "Input stream 1: record " + std::to_string(r) + " file (DISC) " + f +
                                  " opened, start block 1"))
        << f;
    EXPECT_TRUE(contains(log, "Input stream 1: file (DISC) " + f + " completed, upto block " +
                                  std::to_string(truth.blocks) + " retcode 0"))
        << f;
  }
  // Every record is finished in the run file: its start block above its end.
  const std::string dump = rundata_dump();
  EXPECT_FALSE(contains(dump, "2147483647")) << dump;
  EXPECT_TRUE(contains(out(), "Input handler: Event block length set to 32768bytes ..."));
  EXPECT_TRUE(contains(out(), "Event handler: Output block length set to 32768bytes ..."));
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(zqtest::no_sort_objects(zqtest::kPort));
}

// With pass-through on, every event block reaches the output plug-in
// unchanged, in order, as "WUXADATA" blocks whose nbytes counts the data
// and the four bytes after it.
TEST_F(DataPath, PassThroughHandsEveryEventBlockToTheOutput) {
  const std::string plain = make_run("run6", 20);
  const zqtest::SortCounts truth = counts_of_file(plain);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + plain + " 0 0\n"));
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  ASSERT_NO_FATAL_FAILURE(start({"ZQSORT_WAIT_DIVISOR=10"}));
  ASSERT_EQ(zq("s specdir sp"), "OK");
  ASSERT_NO_FATAL_FAILURE(ready_handlers("OK"));
  const std::string out_file = base.file("passed");
  const std::vector<std::pair<std::string, std::string>> table = {
      {"s libpath " + lib_path("zqtest"), "OK"},
      {"i handler testdisc", "OK"},
      {"o handler 1 testout", "OK"},
      {"o runinfo 1 1 DISC " + out_file + " 0 0", "OK"},
      {"s run", "OK"},
      {"e setpass 1", "OK"},
      {"s go", "OK"},
  };
  for (const auto& [command, reply] : table) ASSERT_EQ(zq(command), reply) << command;
  ASSERT_TRUE(finished()) << sortlog();
  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(seen == truth);
  // The output file (named after the input by the default naming style):
  // blocks of header and nbytes written by the test plug-in.
  ASSERT_TRUE(eventually([&] { return contains(sortlog(), "Output stream 1 file (DISC) " + out_file); })) << sortlog();
  const std::string log = sortlog();
  const size_t named = log.find("Output stream 1 file (DISC) " + out_file) + 28;
  const std::string name = log.substr(named, log.find(' ', named) - named);
  EXPECT_TRUE(contains(log, "Output stream 1 file (DISC) " + name + " completed: upto block 20")) << log;
  const std::string bytes = read_file(name);
  zqtest::SortCounts passed;
  uint64_t blocks = 0;
  for (size_t at = 0; at + 24 <= bytes.size();) {
    ts_block_header h;
    std::memcpy(&h, bytes.data() + at, sizeof h);
    ASSERT_EQ(std::string(h.name, 8), "WUXADATA") << at;
    ASSERT_GE(h.nbytes, 4);
    ++blocks;
    EXPECT_EQ(h.blockno, static_cast<int32_t>(blocks));
    // The events of the block, as the user code walks them.
    const auto* w = reinterpret_cast<const uint16_t*>(bytes.data() + at + 24);
    const size_t words = static_cast<size_t>(h.nbytes - 4) / 2;
    for (size_t i = 0; i + 2 <= words && w[i] == 0xFFFF && w[i + 1] != 0; i += w[i + 1] / 2) {
      for (size_t q = i + 2; q + 2 <= i + w[i + 1] / 2; q += 2) {
        const uint64_t key = (uint64_t{w[q]} << 16) | w[q + 1];
        ++passed.items;
        passed.sum += key;
        passed.squares += key * key;
        ++passed.per_label[w[q]];
      }
    }
    at += 24 + static_cast<size_t>(h.nbytes);
  }
  EXPECT_EQ(blocks, seen.blocks);
  EXPECT_TRUE(passed == truth) << "items " << passed.items << " of " << truth.items;
  EXPECT_EQ(exit_sort(), 0);
}

// The VKN disc plug-in through the same path: every block of a plain and a
// ".cz" file is read and translated into events the user code walks.
TEST_F(DataPath, TheVKNDiscPlugInRunsThroughTheDataPath) {
  const std::string plain = make_run("run7", 12);
  std::filesystem::copy_file(plain, base.file("run7c"));
  ASSERT_EQ(run({bin_path("ZQsortCompressFile"), base.file("run7c")}).status, 0);
  std::string map;
  for (int label = 0; label < 300; ++label)
    map += "c" + std::to_string(label) + " " + std::to_string(label) + " 0 " + std::to_string(label / 50) + " " +
           std::to_string(label % 50) + "\n";
  map += "#by_timestamp 500\n";
  write_file(base.file(".zqsort.cf"), map);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + plain + " 0 0\nDISC " + base.file("run7c.cz") + " 0 0\n"));
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  ASSERT_NO_FATAL_FAILURE(start({"ZQSORT_WAIT_DIVISOR=10"}));
  ASSERT_EQ(zq("s specdir sp"), "OK");
  ASSERT_NO_FATAL_FAILURE(ready_handlers("OK"));
  ASSERT_EQ(zq("i handler " + lib_path("ZQsortInputVKNDisc")), "OK");
  ASSERT_EQ(zq("o handler 1 " + lib_path("ZQsortOutputNull")), "OK");
  ASSERT_EQ(zq("s run"), "OK");
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(finished()) << sortlog() << out();
  const std::string stats = zq("e stats");
  EXPECT_TRUE(contains(stats, "InBlks 24 ")) << stats;
  const std::string log = sortlog();
  for (const std::string& f : {plain, base.file("run7c.cz")})
    EXPECT_TRUE(contains(log, "file (DISC) " + f + " completed, upto block 12 retcode 0")) << log;
  std::ifstream counts(base.file("countsort.out"));
  std::string word;
  uint64_t blocks = 0, events = 0;
  counts >> word >> blocks >> word >> events;
  EXPECT_GE(blocks, 24u);
  EXPECT_GT(events, 1000u);
  EXPECT_EQ(exit_sort(), 0);
}

// ---- stop and go -------------------------------------------------------------------------

TEST_F(DataPath, ASortStoppedHalfWayGoesOnWhereItStopped) {
  const std::string plain = make_run("run2", 60);
  const zqtest::SortCounts truth = counts_of_file(plain);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + plain + " 0 0\n"));
  // The user code takes 20 ms a block, so that the stop comes half-way.
  ASSERT_NO_FATAL_FAILURE(ready({"countsort.delay", "20000"}));
  key_template = zqtest::kPort;
  ASSERT_EQ(connect_control_table(), 0);
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(eventually([&] { return sort_cntl->event_statistics.blocks_read1 >= 10; }));
  ASSERT_EQ(zq("s stop"), "OK");
  // The progress in the run file is the next block to read: past what the
  // user code has seen (the rest waits in the rings), before the end.
  const std::string dump = rundata_dump();
  const int seen_at_stop = static_cast<int>(sort_cntl->event_statistics.blocks_read1);
  EXPECT_LT(seen_at_stop, 40);
  int start = 0;
  const size_t at = dump.find("DISC " + plain + " ");
  ASSERT_NE(at, std::string::npos) << dump;
  std::istringstream(dump.substr(at + 6 + plain.size())) >> start;
  EXPECT_GT(start, seen_at_stop) << dump;
  EXPECT_LT(start, 61) << dump;
  ASSERT_EQ(zq("s go"), "OK") << dump << sortlog() << out();
  ASSERT_TRUE(finished()) << sortlog();
  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(seen == truth) << "items " << seen.items << " of " << truth.items << "\n" << sortlog() << out();
  EXPECT_EQ(seen.blocks, sort_cntl->event_statistics.blocks_input1) << "event buffers: one a block";
  EXPECT_EQ(exit_sort(), 0);
}

// A stop at once after the go (a pause of the user code between them): the
// input's word that it opened its file may come while the stop waits for a
// process.  After the stop every process is Stopped, whatever the order,
// and the next go reads the three records of the one file to their end,
// every item counted once.
TEST_F(DataPath, AStopJustAfterTheGoLeavesEveryProcessStopped) {
  const std::string big = make_run("runbig", 90, 32, 61);
  const zqtest::SortCounts truth = counts_of_file(big);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + big + " 1 30\nDISC " + big + " 31 60\nDISC " + big + " 61 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready({"countsort.delay", "5000"}));
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_EQ(zq("e pause"), "OK");
  ASSERT_EQ(zq("s stop"), "OK");
  for (const char* state : {"s state", "i state", "e state", "o state"})
    EXPECT_EQ(zq(state), "OK Stopped") << state << "\n" << out();
  ASSERT_EQ(zq("s go"), "OK") << sortlog() << out();
  ASSERT_TRUE(finished()) << sortlog() << out();
  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(seen == truth) << "items " << seen.items << " of " << truth.items << "\n" << sortlog() << out();
  EXPECT_EQ(exit_sort(), 0);
}

// A rewind of the input (as the gain matching asks for it) throws away what
// was read and starts again at the first record: the user code, which
// forgot its counts, then sees every item once.
TEST_F(DataPath, ARewindStartsTheInputAgainFromTheFirstRecord) {
  const std::string a = make_run("runa", 30, 32, 21), b = make_run("runb", 10, 32, 22);
  zqtest::SortCounts truth = counts_of_file(a);
  truth += counts_of_file(b);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + a + " 0 0\nDISC " + b + " 0 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready({"countsort.rewind", "12", "countsort.delay", "2000"}));
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(finished()) << sortlog();
  EXPECT_TRUE(contains(out(), "Event: Restarting files"));
  EXPECT_TRUE(contains(out(), "Resetting input/event buffer semaphores"));
  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(seen == truth) << "items " << seen.items << " of " << truth.items << "\n" << sortlog();
  EXPECT_EQ(exit_sort(), 0);
}

// A stop while the input is in the middle of a read is answered at once;
// the block being read is not counted while the sort is stopped (the run
// file's progress is that block), and the next go passes it on in the open
// file: every item is seen once.
TEST_F(DataPath, AStopDuringAReadIsAnsweredAtOnceAndTheBlockWaitsForTheGo) {
  const std::string plain = make_run("run9", 20);
  const zqtest::SortCounts truth = counts_of_file(plain);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + plain + " 0 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready({"testdisc.hold", "5"}));
  key_template = zqtest::kPort;
  ASSERT_EQ(connect_control_table(), 0);
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(eventually([&] { return exists(base.file("testdisc.holding")); }));
  ASSERT_EQ(zq("s stop"), "OK");
  EXPECT_FALSE(contains(out(), "Send_ih timeout")) << out();
  EXPECT_EQ(progress_of(plain), 5);
  // The read ends while the sort is stopped: the block waits.
  std::filesystem::remove(base.file("testdisc.hold"));
  ASSERT_TRUE(eventually([&] { return !exists(base.file("testdisc.holding")); }));
  EXPECT_EQ(sort_cntl->input[0].data_record.start_block, 5);
  EXPECT_EQ(sort_cntl->event_statistics.blocks_input1, 4);
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(finished()) << sortlog();
  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(seen == truth) << "items " << seen.items << " of " << truth.items << "\n" << sortlog() << out();
  const std::string log = sortlog();
  EXPECT_EQ(log.find(" opened, start block"), log.rfind(" opened, start block")) << "opened once\n" << log;
  EXPECT_EQ(exit_sort(), 0);
}

// The input's last file ends while the sort is stopped (the read that finds
// the end comes after the stop): the next go takes the sort to its end,
// every item seen once.
TEST_F(DataPath, AnInputThatEndsWhileStoppedEndsTheSortAtTheNextGo) {
  const std::string plain = make_run("run10", 2);
  const zqtest::SortCounts truth = counts_of_file(plain);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + plain + " 0 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready({"testdisc.hold", "3"}));
  key_template = zqtest::kPort;
  ASSERT_EQ(connect_control_table(), 0);
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(eventually([&] { return exists(base.file("testdisc.holding")); }));
  ASSERT_TRUE(eventually([&] { return sort_cntl->event_statistics.blocks_read1 >= 2; }));
  ASSERT_EQ(zq("s stop"), "OK");
  std::filesystem::remove(base.file("testdisc.hold"));
  ASSERT_TRUE(eventually([&] { return contains(out(), "input_handler_eof_reached: stream 1 code 1"); })) << out();
  EXPECT_FALSE(contains(sortlog(), "Sort finished"));
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(finished()) << sortlog() << out();
  EXPECT_TRUE(counts_of_sort(base.file("countsort.out")) == truth);
  EXPECT_EQ(exit_sort(), 0);
}

// A sort stopped just after the last block of a file was counted (the read
// that finds its end is under way) and gone again: the record given again
// at the stop point carries on in the open file.  Its end is told while the
// scheduler waits for the output process (held still during a pause), so
// the scheduler takes the message at once and decodes it after the pause.
// Meanwhile the input must not open the ended record again: its second end
// would mark the next record finished, unread.  Every record is opened and
// ends once, and every item is counted.
TEST_F(DataPath, AFileCarriedOnAtItsEndEndsOnceWhileTheSchedulerWaits) {
  const std::string a = make_run("rune", 2, 32, 41), b = make_run("runf", 2, 32, 42), c = make_run("rung", 2, 32, 43);
  zqtest::SortCounts truth = counts_of_file(a);
  truth += counts_of_file(b);
  truth += counts_of_file(c);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + a + " 0 0\nDISC " + b + " 0 0\nDISC " + c + " 0 0\n"));
  // The read after the first file's last block (the one that finds its
  // end) is held.
  ASSERT_NO_FATAL_FAILURE(ready({"testdisc.hold", "3"}));
  ASSERT_EQ(zq("s log 1"), "OK");
  key_template = zqtest::kPort;
  ASSERT_EQ(connect_control_table(), 0);
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(eventually([&] { return exists(base.file("testdisc.holding")); }));
  ASSERT_EQ(zq("s stop"), "OK");
  EXPECT_EQ(progress_of(a), 3);
  ASSERT_EQ(zq("s go"), "OK");
  auto ends_told = [&] {
    const std::string log = read_file(base.file("ZQlog"));
    int n = 0;
    for (size_t at = log.find("  i eof 1 1"); at != std::string::npos; at = log.find("  i eof 1 1", at + 1)) ++n;
    return n;
  };
  // The scheduler waits for the output process's answer to a pause.
  const int output = pid_of("ZQsortOutput");
  ASSERT_GT(output, 1);
  ASSERT_TRUE(hold_still(output));
  std::string paused;
  std::thread pause([&] { paused = zq("o pause"); });
  EXPECT_TRUE(eventually([&] { return sort_cntl->output_command == HC_PAUSE; }));
  std::filesystem::remove(base.file("testdisc.hold"));
  EXPECT_TRUE(eventually([&] { return ends_told() >= 1; })) << out();
  kill(output, SIGCONT);
  pause.join();
  EXPECT_EQ(paused, "OK");
  // The sort may have ended meanwhile (its flush ends the pause).
  const std::string resumed = zq("o resume");
  EXPECT_TRUE(resumed == "OK" || resumed == "Command invalid when not paused!") << resumed;
  ASSERT_TRUE(finished()) << sortlog() << out();
  const std::string log = sortlog();
  for (const std::string& f : {a, b, c}) {
    const std::string opened = "file (DISC) " + f + " opened";
    EXPECT_NE(log.find(opened), std::string::npos) << f << "\n" << log;
    EXPECT_EQ(log.find(opened), log.rfind(opened)) << f << " opened once\n" << log;
  }
  EXPECT_EQ(ends_told(), 3) << read_file(base.file("ZQlog"));
  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(seen == truth) << "items " << seen.items << " of " << truth.items << "\n" << log << out();
  disconnect_control_table();
  EXPECT_EQ(exit_sort(), 0);
}

// A stop after the input has read a file to its end, while its last blocks
// still wait in the rings (the user code is held with the first block, so
// the translator cannot reach the file's end): the go carries on in the
// open file.  It is not opened again (a compressed file cannot be
// positioned past its start, and a wildcard list would start again from its
// first file), its end is told once as the translator reaches it, and the
// sort goes on with what follows.  Every item is counted once.
struct EndCase {
  const char* name;
  bool gzip;      // the files are gzip files
  bool wildcard;  // one wildcard record for both files
};

class StoppedAtTheEnd : public DataPath, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StoppedAtTheEnd, TheGoCarriesOnAndTheFileEndsOnce) {
  const EndCase& c = GetParam();
  // 25 blocks: more than the event ring takes beside the block the user
  // code holds, fewer than the two rings hold together.
  const std::string prefix = std::string("end") + c.name;
  std::vector<std::string> files = {make_run(prefix + "1", 25, 32, 51), make_run(prefix + "2", 3, 32, 52)};
  zqtest::SortCounts truth = counts_of_file(files[0]);
  truth += counts_of_file(files[1]);
  if (c.gzip)
    for (std::string& f : files) {
      ASSERT_EQ(run({"/bin/sh", "-c", "gzip '" + f + "'"}).status, 0);
      f += ".gz";
    }
  const std::string wildcard = base.file(prefix + "*");
  ASSERT_NO_FATAL_FAILURE(rundata(c.wildcard ? "DISC " + wildcard + " 0 0\n"
                                             : "DISC " + files[0] + " 0 0\nDISC " + files[1] + " 0 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready({"countsort.hold", "1"}));
  key_template = zqtest::kPort;
  ASSERT_EQ(connect_control_table(), 0);
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(eventually([&] { return exists(base.file("countsort.holding")); })) << sortlog() << out();
  // The first file read to its end (stream state 3), its end not reached
  // by the translator.
  ASSERT_TRUE(eventually([&] { return input_state() == 3; })) << out();
  ASSERT_EQ(zq("s stop"), "OK");
  EXPECT_FALSE(contains(out(), "input_handler_eof_reached")) << out();
  EXPECT_EQ(progress_of(c.wildcard ? wildcard : files[0]), 26) << rundata_dump();
  std::filesystem::remove(base.file("countsort.hold"));
  ASSERT_EQ(zq("s go"), "OK") << sortlog() << out();
  ASSERT_TRUE(finished()) << sortlog() << out();
  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(seen == truth) << "items " << seen.items << " of " << truth.items << "\n" << sortlog() << out();
  const std::string log = sortlog();
  for (const std::string& f : files) {
    for (const std::string& line : {"file (DISC) " + f + " opened", "file (DISC) " + f + " completed"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
      EXPECT_EQ(log.find(line), log.rfind(line)) << line << ": once\n" << log;
    }
  }
  EXPECT_FALSE(contains(rundata_dump(), "2147483647")) << rundata_dump();
  disconnect_control_table();
  EXPECT_EQ(exit_sort(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, StoppedAtTheEnd,
                         ::testing::Values(EndCase{"p", false, false}, EndCase{"z", true, false},
                                           EndCase{"w", false, true}),
                         [](const ::testing::TestParamInfo<EndCase>& i) {
                           return std::string(i.param.gzip ? "Gzip" : "Plain") + (i.param.wildcard ? "Wildcard" : "Records");
                         });

// Two records of one file, the second starting where the first ends: a
// stop once every block of the first is read, while its end is still to
// reach the translator (the user code is held with the first block), puts
// its progress past its last block.  The go gives it again, so that the
// input carries on to its end and then opens the second record: given the
// second at once, the input would take it for the first carried on (same
// file, same block) and the first's end would finish it unread.
TEST_F(DataPath, ARecordReadToItsLastBlockAtAStopEndsBeforeTheNextOfItsFile) {
  const std::string f = make_run("endl", 28, 32, 55);
  const zqtest::SortCounts truth = counts_of_file(f);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + f + " 1 25\nDISC " + f + " 26 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready({"countsort.hold", "1"}));
  key_template = zqtest::kPort;
  ASSERT_EQ(connect_control_table(), 0);
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(eventually([&] { return exists(base.file("countsort.holding")); })) << sortlog() << out();
  ASSERT_TRUE(eventually([&] {
    return __atomic_load_n(&sort_cntl->input[0].data_record.start_block, __ATOMIC_ACQUIRE) == 26;
  })) << out();
  ASSERT_EQ(zq("s stop"), "OK");
  EXPECT_EQ(progress_of(f), 26) << rundata_dump();
  std::filesystem::remove(base.file("countsort.hold"));
  ASSERT_EQ(zq("s go"), "OK") << sortlog() << out();
  ASSERT_TRUE(finished()) << sortlog() << out();
  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(seen == truth) << "items " << seen.items << " of " << truth.items << "\n" << sortlog() << out();
  const std::string log = sortlog(), second = "record 2 file (DISC) " + f + " opened, start block 26";
  EXPECT_NE(log.find(second), std::string::npos) << log;
  EXPECT_EQ(log.find(second), log.rfind(second)) << log;
  disconnect_control_table();
  EXPECT_EQ(exit_sort(), 0);
}

// A rewind after the first file has ended (its record finished in the run
// file) reads it again: the records go back to where the sort found them.
TEST_F(DataPath, ARewindAfterAFileEndedReadsItAgain) {
  const std::string a = make_run("runc", 4, 32, 31), b = make_run("rund", 12, 32, 32);
  zqtest::SortCounts truth = counts_of_file(a);
  truth += counts_of_file(b);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + a + " 0 0\nDISC " + b + " 0 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready({"countsort.delay", "30000"}));
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(eventually([&] { return contains(out(), "input_handler_eof_reached: stream 1 code 1"); })) << out();
  write_file(base.file("countsort.rewindnow"), "");
  ASSERT_TRUE(finished()) << sortlog() << out();
  EXPECT_TRUE(contains(out(), "Event: Restarting files"));
  EXPECT_FALSE(exists(base.file("countsort.rewindnow")));
  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(seen == truth) << "items " << seen.items << " of " << truth.items << "\n" << sortlog();
  EXPECT_EQ(exit_sort(), 0);
}

// A sort stopped half-way and then ended: what was read but never reached
// the user code is read again by the next sort, which goes on from there.
// The input process is slow to close down (held still until the scheduler
// has given up waiting for its answer): the scheduler waits for it to end
// before it kills it, so that the progress it writes back is its.
TEST_F(DataPath, ASortStoppedAndEndedGoesOnInTheNextSort) {
  const std::string plain = make_run("run8", 60);
  const zqtest::SortCounts truth = counts_of_file(plain);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + plain + " 0 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready({"countsort.delay", "20000"}));
  key_template = zqtest::kPort;
  ASSERT_EQ(connect_control_table(), 0);
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(eventually([&] { return sort_cntl->event_statistics.blocks_read1 >= 10; }));
  ASSERT_EQ(zq("s stop"), "OK");
  disconnect_control_table();
  const int input = pid_of("ZQsortInput");
  ASSERT_GT(input, 1);
  ASSERT_EQ(kill(input, SIGSTOP), 0);
  ASSERT_EQ(zq("s exit"), "OK");
  EXPECT_TRUE(eventually([&] { return contains(out(), "Closing input handler: timeout, not waiting"); })) << out();
  kill(input, SIGCONT);
  EXPECT_TRUE(eventually([&] { return !sched->running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(sched->stop(), 0);
  // The close-down ran the user code's end-of-sort hook: its counts so far.
  const zqtest::SortCounts first = counts_of_sort(base.file("countsort.out"));
  ASSERT_GT(first.blocks, 0u);
  ASSERT_LT(first.blocks, 60u);
  const int start = progress_of(plain);
  EXPECT_EQ(start, static_cast<int>(first.blocks) + 1) << rundata_dump() << out();
  std::filesystem::remove(base.file("countsort.out"));
  std::filesystem::remove(base.file("countsort.delay"));
  std::filesystem::remove(base.file("sortlog"));
  // The next sort of the same directory.
  ASSERT_NO_FATAL_FAILURE(ready());
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(finished()) << sortlog();
  EXPECT_TRUE(contains(sortlog(), "file (DISC) " + plain + " opened, start block " + std::to_string(start)));
  zqtest::SortCounts both = first;
  both += counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(both == truth) << "items " << both.items << " of " << truth.items;
  EXPECT_EQ(exit_sort(), 0);
}

// A file name of 200 characters fills its run-record field, without a zero
// byte after it: set with "i runinfo", it is kept and handed on whole (the
// disc reader, whose names end at 127 characters, refuses it by name).
TEST_F(DataPath, AFileNameThatFillsItsRecordFieldIsKeptWhole) {
  const std::string dir = base.path() + "/";
  ASSERT_LT(dir.size(), 200u - 8u);
  const std::string name = dir + std::string(200 - dir.size(), 'r');
  ASSERT_EQ(name.size(), 200u);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + base.file("none") + " 0 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready());
  ASSERT_EQ(zq("i runinfo 1 DISC " + name + " 0 0"), "OK");
  EXPECT_EQ(zq("i runinfo 1 ?"), "OK DISC " + name + " 1 2147483647");
  EXPECT_EQ(zq("i runinfo 1 DISC " + name + "x 0 0"), "Invalid input runinfo record length!");
  // No output name made from the input's (it would be too long).
  ASSERT_EQ(zq("o style 1 0"), "OK");
  ASSERT_EQ(zq("s go"), "OK");
  EXPECT_TRUE(eventually([&] { return contains(out(), "Input stream 1: New runfile allocated " + name + "\n"); }))
      << out();
  EXPECT_TRUE(eventually([&] {
    return contains(out(), "Input Disc: file name longer than 127 characters: " + name + "\n");
  })) << out();
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(contains(rundata_dump(), name)) << rundata_dump();
}

// ---- wildcard lists, positions, damaged files ----------------------------------------------

TEST_F(DataPath, AWildcardRecordReadsItsFilesInNameOrder) {
  std::filesystem::create_directory(base.file("w"));
  zqtest::SortCounts truth;
  for (const char* name : {"run3", "run1", "run2", ".hidden"}) {
    const std::string f = make_run(std::string("w/") + name, 4, 16, name[3] == '1' ? 1 : name[3] == '2' ? 2 : 3);
    if (name[0] != '.') truth += counts_of_file(f);
  }
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + base.file("w/run*") + " 0 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready());
  ASSERT_EQ(zq("s log 1"), "OK");
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(finished()) << sortlog();
  EXPECT_TRUE(counts_of_sort(base.file("countsort.out")) == truth);
  EXPECT_TRUE(contains(out(), "Input Disc: 3 wildcard files located"));
  // The files in name order, each opened and completed.
  const std::string log = sortlog();
  size_t at = 0;
  for (const char* name : {"run1", "run2", "run3"}) {
    at = log.find("file (DISC) " + base.file(std::string("w/") + name) + " opened", at);
    ASSERT_NE(at, std::string::npos) << name << "\n" << log;
  }
  EXPECT_FALSE(contains(log, ".hidden"));
  // The input process's messages in order: open, then twice the end of one
  // file with the next open, then the end of the list.
  const std::string zqlog = read_file(base.file("ZQlog"));
  std::vector<std::string> messages;
  std::istringstream in(zqlog);
  for (std::string line; std::getline(in, line);) {
    const size_t m = line.find("  i ");
    if (m != std::string::npos) messages.push_back(line.substr(m + 2));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"i open 1 0", "i eof 1 0", "i open 1 0", "i eof 1 0", "i open 1 0",
                                                "i eof 1 1"}))
      << zqlog;
  EXPECT_EQ(exit_sort(), 0);
}

// A record positioned at block 5, then damaged files of every kind: each
// ends its record with a read error after the blocks before the damage,
// and the sort goes on with the next record.
TEST_F(DataPath, DamagedFilesEndTheirRecordAndTheSortGoesOn) {
  const std::string plain = make_run("run4", 12);
  std::string bytes = read_file(plain);
  // Cut in the middle of block 7.
  write_file(base.file("cut"), bytes.substr(0, 6 * 32768 + 1000));
  // gzip and bzip2 of the whole file, cut in two.
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' | head -c 20000 > '" + base.file("cut.gz") + "'"}).status,
            0);
  ASSERT_EQ(run({"/bin/sh", "-c", "bzip2 -c '" + plain + "' | head -c 30000 > '" + base.file("cut.bz2") + "'"}).status,
            0);
  // A ".cz" file whose third block header has 7 for its byte-order word.
  std::filesystem::copy_file(plain, base.file("bad"));
  ASSERT_EQ(run({bin_path("ZQsortCompressFile"), base.file("bad")}).status, 0);
  std::string cz = read_file(base.file("bad.cz"));
  size_t at = 0;
  for (int b = 0; b < 2; ++b) {
    int32_t n;
    std::memcpy(&n, cz.data() + at + 20, 4);
    at += 24 + static_cast<size_t>(n);
  }
  cz[at + 16] = 7;
  cz[at + 17] = 0;
  write_file(base.file("bad.cz"), cz);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + plain + " 5 0\nDISC " + base.file("cut") + " 0 0\nDISC " +
                                  base.file("cut.gz") + " 0 0\nDISC " + base.file("cut.bz2") + " 0 0\nDISC " +
                                  base.file("bad.cz") + " 0 0\nDISC " + plain + " 0 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready());
  ASSERT_EQ(zq("s go"), "OK");
  ASSERT_TRUE(finished()) << sortlog();
  const std::string log = sortlog();
  EXPECT_TRUE(contains(log, "file (DISC) " + plain + " opened, start block 5")) << log;
  EXPECT_TRUE(contains(log, "file (DISC) " + base.file("cut") + " completed, upto block 6 retcode -1")) << log;
  EXPECT_TRUE(contains(log, "file (DISC) " + base.file("bad.cz") + " completed, upto block 2 retcode -1")) << log;
  EXPECT_TRUE(contains(log, "***error: bad cz compressed header format: block")) << log;
  // What each record gave: blocks 5-12, the whole blocks before each cut,
  // and the last record whole.
  zqtest::SortCounts truth = counts_of_file(plain, nullptr, 5);
  truth += counts_of_file(plain, nullptr, 1, 6);
  for (const char* f : {"cut.gz", "cut.bz2"}) {
    const std::string name = base.file(f);
    const size_t p = log.find("file (DISC) " + name + " completed, upto block ");
    ASSERT_NE(p, std::string::npos) << f << "\n" << log;
    int blocks = -1;
    std::istringstream(log.substr(p + name.size() + 37)) >> blocks;
    EXPECT_GE(blocks, 0) << f;
    EXPECT_LT(blocks, 12) << f;
    if (blocks > 0) truth += counts_of_file(plain, nullptr, 1, static_cast<uint64_t>(blocks));
  }
  truth += counts_of_file(plain, nullptr, 1, 2);
  truth += counts_of_file(plain);
  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(seen == truth) << "items " << seen.items << " of " << truth.items;
  EXPECT_EQ(exit_sort(), 0);
}

TEST_F(DataPath, ACompressedFileCannotStartPartWay) {
  const std::string plain = make_run("run5", 4);
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz'"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(rundata("DISC " + plain + ".gz 3 0\n"));
  ASSERT_NO_FATAL_FAILURE(ready());
  ASSERT_EQ(zq("s go"), "OK");
  EXPECT_TRUE(eventually([&] { return contains(out(), "Input stream 1 file error -1: Correct run-info and restart"); }))
      << out();
  EXPECT_TRUE(contains(out(), "Input: Requesting start block part way through Compressed file"));
  EXPECT_EQ(exit_sort(), 0);
}

}  // namespace

// The VKN disc plug-in through the real processes with a pass-through sort:
// the same run written as a plain, a gzip, a bzip2, a ".cz" file and as a
// machine of the other byte order writes it gives byte-identical event
// blocks at the output, and the disc reader says which kind it found.
TEST_F(DataPath, TheVKNDiscPlugInGivesTheSameEventsFromEveryKindOfFile) {
  const std::string plain = make_run("same", 10, 32, 21);
  const std::string foreign = base.file("same-foreign");
  ASSERT_EQ(run({bin_path("vknblk"), "gen", "-o", foreign, "-s", "32", "-n", "10", "--seed", "21", "--pad-every", "9",
                 "--foreign"})
                .status,
            0);
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz' && bzip2 -c '" + plain + "' > '" +
                                       plain + ".bz2' && cp '" + plain + "' '" + plain + "c'"})
                .status,
            0);
  ASSERT_EQ(run({bin_path("ZQsortCompressFile"), plain + "c"}).status, 0);
  std::string map = "#by_timestamp 500\n";
  for (int label = 0; label < 300; ++label)
    map += "c" + std::to_string(label) + " " + std::to_string(label) + " 0 " + std::to_string(1 + label / 50) + " " +
           std::to_string(label % 50) + "\n";
  write_file(base.file(".zqsort.cf"), map);
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {plain, ""}, {plain + ".gz", "Gzip file detected"}, {plain + ".bz2", "BZ2 file detected"},
      {plain + "c.cz", ""}, {foreign, ""}};
  const std::vector<std::string> outputs = pass_through_outputs("ZQsortInputVKNDisc", kinds);
  ASSERT_EQ(outputs.size(), kinds.size());
  ASSERT_GT(outputs[0].size(), 10000u);
  for (size_t i = 1; i < outputs.size(); ++i)
    EXPECT_TRUE(outputs[i] == outputs[0]) << kinds[i].first << ": " << outputs[i].size() << " bytes against "
                                          << outputs[0].size();
}

// At another user's word a root sort writes only where that user could,
// and what it writes for them is theirs: an output name of a root-only
// file leaves the file as it was; base and sort directories they may not
// write in are refused; their own are written as them.  Root keeps every
// right it had.
TEST_F(DataPath, TheSortWritesOnlyWhereTheCommandingUserCould) {
  const uid_t other = plosk::test::kOtherUid;
  settings = {"ZQSORT_ALLOWED_USERS=root,sasother"};
  auto as_other = [&](const std::string& command) {
    return plosk::test::AsUser(other, [&] { return zq(command); }).result();
  };
  // A folder all may enter, holding a directory only root may enter (and a
  // root file in it) and a directory of the other user's.
  plosk::test::TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  const std::string secret = top.file("secret"), theirs = top.file("theirs"), victim = secret + "/victim";
  std::filesystem::create_directory(secret);
  ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
  write_file(victim, "precious");
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(chown(theirs.c_str(), other, other), 0);
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);

  const std::string run_file = make_run("run1", 3, 16);
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"),
                             std::filesystem::copy_options::overwrite_existing);
  auto finishes = [&] {
    const std::string log = sortlog();
    size_t n = 0;
    for (size_t at = log.find("Sort finished"); at != std::string::npos; at = log.find("Sort finished", at + 1)) ++n;
    return n;
  };
  // One sort of the run into `file` (stream 1, the test output plug-in),
  // its output record named by `uid`: whether the file was opened.
  auto sort_into = [&](uid_t uid, const std::string& file) {
    rundata("DISC " + run_file + " 0 0\n");
    const size_t before = finishes();
    start({"ZQSORT_WAIT_DIVISOR=10"});
    EXPECT_EQ(zq("s specdir sp"), "OK");
    ready_handlers("OK");
    for (const auto& [command, reply] : std::vector<std::pair<std::string, std::string>>{
             {"s libpath " + lib_path("zqtest"), "OK"},
             {"i handler testdisc", "OK"},
             {"o handler 1 testout", "OK"},
             {"o style 1 0", "OK"}})  // the name as given
      EXPECT_EQ(zq(command), reply) << command;
    const std::string runinfo = "o runinfo 1 1 DISC " + file + " 0 0";
    EXPECT_EQ(uid == 0 ? zq(runinfo) : as_other(runinfo), "OK");
    for (const char* command : {"s run", "e setpass 1", "s go"}) EXPECT_EQ(zq(command), "OK") << command;
    const bool opened = eventually(
        [&] {
          return contains(sortlog(), "Output stream 1: file (DISC) " + file + " opened") ||
                 contains(sched->err(), "OutputHandler Open for stream 1 returned -1");
        },
        std::chrono::seconds(30)) &&
                        contains(sortlog(), "Output stream 1: file (DISC) " + file + " opened");
    if (opened) {
      EXPECT_TRUE(eventually([&] { return finishes() > before; }, std::chrono::seconds(60))) << sortlog();
    }
    EXPECT_EQ(exit_sort(), 0);
    return opened;
  };
  struct stat st {};
  // Their name of a root-only file: never opened, the file untouched.
  EXPECT_FALSE(sort_into(other, victim));
  EXPECT_EQ(read_file(victim), "precious");
  // A file of their own folder: written, and theirs.
  EXPECT_TRUE(sort_into(other, theirs + "/out"));
  ASSERT_EQ(stat((theirs + "/out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other);
  EXPECT_GT(st.st_size, 0);
  // Root's name of a file in the root-only directory: written, as before.
  EXPECT_TRUE(sort_into(0, secret + "/rootout"));
  ASSERT_EQ(stat((secret + "/rootout").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Base and sort directories: refused where they may not write, theirs
  // written as them; the sort's own stay root's.
  start({"ZQSORT_WAIT_DIVISOR=10"});
  EXPECT_EQ(as_other("s basedir " + secret), "Invalid basedir! (uid 2002 may not write in " + secret + ")");
  EXPECT_FALSE(exists(secret + "/sort-pid"));
  EXPECT_EQ(zq("s basedir ?"), "OK " + base.path());
  EXPECT_EQ(as_other("s dir " + secret), "Error opening input runfile " + secret + "/rundata");
  EXPECT_EQ(as_other("s basedir " + theirs), "OK");
  EXPECT_EQ(as_other("s log 1"), "OK");
  EXPECT_EQ(zq("s state"), "OK Uninitialised");
  for (const char* name : {"sort-pid", "ZQlog"}) {
    ASSERT_EQ(stat((theirs + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, other) << name;
  }
  EXPECT_NE(read_file(theirs + "/ZQlog").find("  s state\n"), std::string::npos);
  EXPECT_EQ(zq("s basedir " + secret), "OK");  // root may
  ASSERT_EQ(stat((secret + "/sort-pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(exit_sort(), 0);
  ASSERT_EQ(stat((secret + "/ZQdump").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// The native Tarquen disc plug-in with a user sort that records every
// event block it is given: the events of a block file of Tarquen events
// (plain and gzip) arrive once each, in order, with their values.
TEST_F(DataPath, TheTarquenDiscPlugInHandsOnEveryEventOnce) {
  std::mt19937 rng(107);
  std::vector<tarquen_test::EventWords> want;
  const std::string plain = base.file("tarquen");
  {
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    blockfile::Writer out(fd, 32768, blockfile::kSameOrder, 2);
    for (int32_t b = 1; b <= 5; ++b) {
      std::vector<uint16_t> w;
      for (;;) {
        tarquen_test::EventWords e = {0xFFFF, 0};
        for (unsigned n = 1 + rng() % 8; n > 0; --n) e.insert(e.end(), {static_cast<uint16_t>(rng() % 4096), static_cast<uint16_t>(rng())});
        e[1] = static_cast<uint16_t>(2 * e.size());
        if (2 * (w.size() + e.size() + 2) > 32768 - 24) break;
        w.insert(w.end(), e.begin(), e.end());
        want.push_back(e);
      }
      w.insert(w.end(), {0xFFFF, 0x0000});
      ASSERT_TRUE(out.write_block({reinterpret_cast<const unsigned char*>(w.data()), 2 * w.size()}, b)) << out.error();
    }
    ::close(fd);
  }
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz'"}).status, 0);
  const auto sorts =
      recorded_sorts("ZQsortInputTarquenDisc", {"DISC " + plain + " 0 0\n", "DISC " + plain + ".gz 0 0\n"});
  ASSERT_EQ(sorts.size(), 2u);
  for (const auto& blocks : sorts) {
    const std::vector<tarquen_test::EventWords> got = tarquen_test::recorded_events(blocks);
    EXPECT_TRUE(got == want) << tarquen_test::first_difference(got, want);
  }
}

// The CAEN digitiser disc plug-in the same way: CAEN hits written as a
// plain and a gzip block file, and in the other byte order, give
// byte-identical output event blocks.
TEST_F(DataPath, TheCaenDiscPlugInGivesTheSameEventsFromEveryKindOfFile) {
  std::vector<std::vector<uint64_t>> blocks;
  uint32_t ts = 1000;
  for (int b = 0; b < 6; ++b) {
    digitiser_test::Words w;
    for (int e = 0; e < 300; ++e) {
      std::vector<digitiser_test::CaenHit> hits;
      for (int c = 0; c < 1 + e % 4; ++c)
        hits.push_back({(e * 7 + c) % 26, ts + static_cast<uint32_t>(c * 10), static_cast<uint16_t>(100 + e + c)});
      w.event(hits);
      ts += 1000;
    }
    blocks.push_back(w.block());
  }
  auto write = [&](const std::string& path, int16_t order, bool foreign) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    blockfile::Writer out(fd, 32768, order, 2);
    out.set_foreign(foreign);
    int32_t n = 0;
    for (const auto& b : blocks)
      ASSERT_TRUE(out.write_block({reinterpret_cast<const unsigned char*>(b.data()), b.size() * 8}, ++n)) << out.error();
    ::close(fd);
  };
  const std::string plain = base.file("caen"), foreign = base.file("caen-foreign");
  ASSERT_NO_FATAL_FAILURE(write(plain, blockfile::kSameOrder, false));
  ASSERT_NO_FATAL_FAILURE(write(foreign, blockfile::kOtherOrder, true));
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz'"}).status, 0);
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {plain, ""}, {plain + ".gz", "Gzip file detected"}, {foreign, ""}};
  const std::vector<std::string> outputs = pass_through_outputs("ZQsortInputCaenDigitiserDisc", kinds);
  ASSERT_EQ(outputs.size(), kinds.size());
  ASSERT_GT(outputs[0].size(), 10000u);
  for (size_t i = 1; i < outputs.size(); ++i)
    EXPECT_TRUE(outputs[i] == outputs[0]) << kinds[i].first << ": " << outputs[i].size() << " bytes against "
                                          << outputs[0].size();
}
