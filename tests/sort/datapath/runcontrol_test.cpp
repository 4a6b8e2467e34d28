// The sort's run control under a random sequence of commands (fixed seed):
// go and stop of the sort, pause and resume of the input, event and output
// processes, rewinds of the input as the gain matching asks for them, and
// the ends of many short files met on the way.  Every command is answered
// within its bound (no hand-shake runs out), and once the sort has ended
// every item of the input was counted exactly once by the user code (a
// rewind makes it forget what it counted and read the input again).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"
#include "zqcommon.h"
#include "zqsort_fixture.h"
#include "zqsort_items.h"

using plosk::test::write_file;
using zqtest::counts_of_file;
using zqtest::counts_of_sort;
using zqtest::exists;
using zqtest::zq;

namespace {

class RunControl : public zqtest::DiscSortTest {
 protected:
  ~RunControl() override {
    if (sort_cntl != nullptr) disconnect_control_table();
  }
};

// The replies a command of the sequence may get: done, or refused in the
// state it met.
const std::set<std::string> kReplies = {"OK", "Command invalid when going!", "Command invalid when stopped!",
                                        "Command invalid when not paused!",
                                        "Input stream 1: No more runfiles to process!"};

TEST_F(RunControl, EveryItemIsCountedOnceThroughARandomSequenceOfCommands) {
  // Files of 2 to 20 blocks, three rounds of them: ends of files come
  // often, also right after a go, and the sort lasts for the sequence.
  const int sizes[] = {2, 2, 5, 9, 2, 14, 3, 2, 20, 2, 7, 2, 11, 2, 4, 16};
  zqtest::SortCounts truth;
  std::string records;
  int k = 0;
  for (int round = 0; round < 3; ++round)
    for (int n : sizes) {
      ++k;
      const std::string f = make_run("run" + std::to_string(k), n, 16, k);
      truth += counts_of_file(f);
      records += "DISC " + f + " 0 0\n";
    }
  ASSERT_NO_FATAL_FAILURE(rundata(records));
  // The user code takes 4 ms a block, so that the commands meet the data
  // path at every stage.
  ASSERT_NO_FATAL_FAILURE(ready({"countsort.delay", "4000"}));

  std::mt19937 rng(60);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const std::vector<std::pair<const char*, unsigned>> commands = {
      {"s go", 6},     {"s stop", 5},   {"i pause", 2}, {"i resume", 2}, {"e pause", 2},
      {"e resume", 2}, {"o pause", 1},  {"o resume", 1}, {"rewind", 1},  {"wait", 4},
  };
  unsigned total = 0;
  for (const auto& c : commands) total += c.second;
  int steps = 0, rewinds = 0, refused = 0;
  for (; steps < 300 && !contains(sortlog(), "Sort finished"); ++steps) {
    unsigned w = pick(total);
    size_t c = 0;
    while (w >= commands[c].second) w -= commands[c++].second;
    const std::string command = commands[c].first;
    if (command == "wait") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + pick(40)));
      continue;
    }
    if (command == "rewind") {
      // Taken by the user code after its next block.
      write_file(base.file("countsort.rewindnow"), "");
      ++rewinds;
      continue;
    }
    const std::string reply = zq(command);
    ASSERT_EQ(kReplies.count(reply), 1u) << "step " << steps << ": " << command << " -> " << reply << "\n" << out();
    if (reply != "OK") ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(10)));
  }
  // The sort is let run to its end.
  for (const char* c : {"s go", "i resume", "e resume", "o resume"}) EXPECT_EQ(kReplies.count(zq(c)), 1u) << c;
  ASSERT_TRUE(finished()) << sortlog() << out();
  std::printf("%d steps, %d rewinds asked, %d commands refused in their state\n", steps, rewinds, refused);
  EXPECT_GE(steps, 100) << "the sort ended early: the sequence met too little of it";

  const zqtest::SortCounts seen = counts_of_sort(base.file("countsort.out"));
  EXPECT_TRUE(seen == truth) << "items " << seen.items << " of " << truth.items << "\n" << sortlog();
  // Every hand-shake was answered in time.
  const std::string o = out();
  for (const char* late : {"Send_ih timeout", "Send_eh timeout", "Send_oh timeout", "Input handler command timeout"})
    EXPECT_FALSE(contains(o, late)) << late << "\n" << o;
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(zqtest::no_sort_objects(zqtest::kPort));
}

}  // namespace

