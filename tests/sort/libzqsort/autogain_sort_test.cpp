// Gain matching inside a whole sort, with the real scheduler and handler
// processes: a generated run read by the test disc plug-in, and a user
// code (lib/zqagsort) whose one detector "g1" has drifted by 1 %, gain
// matched every 10 event blocks.  Drift correction logs the table and
// writes the coefficients to "auto_gains"; initial determination restarts
// the input from its first record and clears the run file's flag.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testsupport.h"
#include "zqsort_fixture.h"

using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::lib_path;
using plosk::test::read_file;
using plosk::test::run;
using zqtest::exists;
using zqtest::zq;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AutogainSort : public zqtest::SortTest {
 protected:
  AutogainSort() { handlers = bin_path(""); }

  // A generated run of 30 blocks named in "rundata" with the gain-matching
  // flags, and the sort made ready to go.
  void ready(int init) {
    run_ = base.file("run1");
    ASSERT_EQ(run({bin_path("vknblk"), "gen", "-o", run_, "-s", "32", "-n", "30", "--seed", "7"}).status, 0);
    ASSERT_EQ(run({bin_path("zqrundata"), "make", base.file("rundata"), "--autogain", "1", "--init",
                   std::to_string(init)},
                  "DISC " + run_ + " 0 0\n")
                  .status,
              0);
    ASSERT_NO_FATAL_FAILURE(ready_disc_sort(lib_path("zqagsort") + "/ZQsortEvent.so"));
    ASSERT_EQ(zq("s go"), "OK");
  }

  std::string sortlog() { return read_file(base.file("sortlog")); }

  bool finished() {
    return eventually([&] { return contains(sortlog(), "Sort finished") && exists(base.file("agsort.out")); },
                      std::chrono::seconds(60));
  }

  // The run file header's init_autogain_flag (offset 4, big-endian).
  int init_flag() {
    const std::string bytes = read_file(base.file("rundata"));
    if (bytes.size() < 8) return -1;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    return static_cast<int>((uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7]);
  }

  std::string run_;
};

TEST_F(AutogainSort, DriftCorrectionMatchesTheGainAndLogsTheTable) {
  ASSERT_NO_FATAL_FAILURE(ready(0));
  ASSERT_TRUE(finished()) << sortlog() << out();
  const std::string log = sortlog();
  // The first pass: the header (the input's block count: it reads ahead of
  // the user code by at most its ring), the table and the footer.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Gain drifts after ([0-9]+) blocks \\(([0-9]+) events\\):")))
      << log;
  EXPECT_GE(std::stol(m[1].str()), 10);
  EXPECT_LE(std::stol(m[1].str()), 30);
  EXPECT_TRUE(contains(log, "  Spectrum   |    a    |   b   |     c    | peak 1 (shift 1)| peak 2 (shift 2)")) << log;
  EXPECT_TRUE(contains(log, "          g1 |   0.0000| 0.9901| 0.0000000|1010.000( 10.000)|2020.000( 20.000)")) << log;
  EXPECT_TRUE(contains(log, "1 gain shifted, 0 spectra with insufficient peak resolution")) << log;
  // Three passes (blocks 10, 20, 30); the later ones find the lines on the
  // control peaks and shift nothing.
  EXPECT_EQ(count_of(log, "Gain drifts after "), 3u) << log;
  EXPECT_EQ(count_of(log, "0 gains shifted, 0 spectra with insufficient peak resolution"), 2u) << log;
  EXPECT_EQ(count_of(log, "|1010.000("), 1u) << log;
  // The coefficients of the last pass, and the user code's own.
  EXPECT_EQ(read_file(base.file("auto_gains")), "0 (0.000000 0.990099 0.000000)                    !! g1\n");
  EXPECT_EQ(read_file(base.file("agsort.out")), "blocks 30\ngains 0.000000 0.990099 0.000000\n");
  EXPECT_FALSE(contains(out(), "Restarting files"));
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_EQ(init_flag(), 0);
  EXPECT_TRUE(zqtest::no_sort_objects(zqtest::kPort));
}

TEST_F(AutogainSort, InitialDeterminationRestartsTheInputAndClearsTheFlag) {
  ASSERT_NO_FATAL_FAILURE(ready(1));
  ASSERT_EQ(init_flag(), 1);
  ASSERT_TRUE(finished()) << sortlog() << out();
  const std::string log = sortlog();
  EXPECT_TRUE(contains(out(), "Event: Restarting files ...")) << out();
  EXPECT_TRUE(contains(log, "Attempt to calculate initial gain coefficients after 10 blocks:")) << log;
  EXPECT_TRUE(contains(log, "          g1 |   0.0000| 0.9901| 0.0000000|1010.000(  0.000)|2020.000(  0.000)")) << log;
  EXPECT_EQ(count_of(log, "Attempt to calculate initial gain coefficients"), 1u) << log;
  // The input went back to its first record, from block 1, and read the
  // whole file after the restart.
  const std::string opened = "Input stream 1: record 1 file (DISC) " + run_ + " opened, start block 1";
  EXPECT_EQ(count_of(log, opened), 2u) << log;
  EXPECT_TRUE(contains(log, "file (DISC) " + run_ + " completed, upto block 30 retcode 0")) << log;
  // Drift correction after the restart: the matched gain holds.
  EXPECT_GE(count_of(log, "0 gains shifted, 0 spectra with insufficient peak resolution"), 1u) << log;
  EXPECT_FALSE(contains(log, "1 gain shifted")) << log;
  const std::string result = read_file(base.file("agsort.out"));
  EXPECT_TRUE(contains(result, "gains 0.000000 0.990099 0.000000")) << result;
  long blocks = 0;
  std::sscanf(result.c_str(), "blocks %ld", &blocks);
  // 9 before the restart (the pass runs as the 10th is fetched, which the
  // restart drops), then the whole file again.
  EXPECT_EQ(blocks, 39);
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_EQ(init_flag(), 0);
  EXPECT_TRUE(zqtest::no_sort_objects(zqtest::kPort));
}

}  // namespace
