// The sort's data path as a whole, with the real scheduler and handler
// processes: block files of generated VKN data named in "rundata" are read
// by the test disc plug-in through the disc reader, translated into event
// buffers, walked by a counting user sort, and the end of each file and of
// the sort passes through to the run file and the sort log.  Conservation:
// every item written into the block files is seen exactly once by the user
// code, for plain, gzip, bzip2 and ".cz" files, and for a sort stopped and
// resumed half-way.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DataPath : public zqtest::SortTest {
 protected:
  DataPath() { handlers = bin_path(""); }
  ~DataPath() override {
    if (sort_cntl != nullptr) disconnect_control_table();
  }

  // A generated run of `blocks` blocks of `kib` KiB.
  std::string make_run(const std::string& name, int blocks, int kib = 32, int seed = 7) {
    const std::string path = base.file(name);
    EXPECT_EQ(run({bin_path("vknblk"), "gen", "-o", path, "-s", std::to_string(kib), "-n", std::to_string(blocks),
                   "--seed", std::to_string(seed), "--pad-every", "9"})
                  .status,
              0);
    return path;
  }

  // The run file: one record a line ("DISC <file> <start> <end>").
  void rundata(const std::string& records) {
    ASSERT_EQ(run({bin_path("zqrundata"), "make", base.file("rundata")}, records).status, 0);
  }

  // The sort with the test disc plug-in, the counting user sort and the
  // null output, made ready to go.
  void ready(const std::vector<std::string>& settings = {}) {
    std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
    for (size_t i = 0; i + 1 < settings.size(); i += 2) write_file(base.file(settings[i]), settings[i + 1]);
    ASSERT_NO_FATAL_FAILURE(start({"ZQSORT_WAIT_DIVISOR=10"}));
    ASSERT_EQ(zq("s specdir sp"), "OK");
    ASSERT_NO_FATAL_FAILURE(ready_handlers("OK"));
    const std::vector<std::pair<std::string, std::string>> table = {
        {"s libpath " + lib_path("zqtest"), "OK"},
        {"i handler testdisc", "OK"},
        {"o handler 1 " + lib_path("ZQsortOutputNull"), "OK"},
        {"s run", "OK"},
    };
    for (const auto& [command, reply] : table) ASSERT_EQ(zq(command), reply) << command;
  }

  std::string sortlog() { return read_file(base.file("sortlog")); }

  // The sort has ended by itself: its input ran out and it was flushed.
  bool finished() {
    return eventually([&] { return contains(sortlog(), "Sort finished") && exists(base.file("countsort.out")); },
                      std::chrono::seconds(60));
  }

  std::string rundata_dump() { return run({bin_path("zqrundata"), "dump", base.file("rundata")}).out; }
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
  EXPECT_TRUE(seen == truth) << "items " << seen.items << " of " << truth.items;
  EXPECT_EQ(seen.blocks, sort_cntl->event_statistics.blocks_input1) << "event buffers: one a block";
  EXPECT_EQ(exit_sort(), 0);
}

}  // namespace
