// The task framework: report masks and lines, buffer release, and the
// signal handling of both flavours in a probe task.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "merge_segment.h"
#include "taskfw.h"
#include "testsupport.h"

using namespace plosk::test;
namespace fw = plosk::taskfw;

namespace {

bool has(const std::string& t, const std::string& w) { return t.find(w) != std::string::npos; }

// format_report gives the prefixed text when the bit of the severity is set in either mask, and an
// empty string otherwise. The flavour, mypid and both masks are globals of the framework, so the
// test sets them all before its first check.
TEST(TaskFramework, ReportMasksAndPrefixes) {
  fw::set_flavour(fw::Flavour::Merge);
  fw::mypid = 42;
  fw::msg_reporting_level = fw::kStartReportingMask;
  fw::msg_logging_level = fw::kStartLoggingMask;
  EXPECT_EQ(fw::format_report(3, "x"), "MERGE Program (42): x");
  EXPECT_EQ(fw::format_report(35, "x"), "MERGE Program (42): x");  // severity modulo 32
  EXPECT_EQ(fw::format_report(0, "x"), "");                        // in neither mask
  // With the reporting mask cleared, severity 5 still passes through the start logging mask, while
  // severity 3, which passed above, now gives nothing.
  fw::msg_reporting_level = 0;
  EXPECT_EQ(fw::format_report(5, "x"), "MERGE Program (42): x");   // the logging mask alone
  EXPECT_EQ(fw::format_report(3, "x"), "");
  fw::set_flavour(fw::Flavour::TapeDriver);
  fw::msg_reporting_level = fw::kStartReportingMask;
  EXPECT_EQ(fw::format_report(4, "y"), "Velmo Tape Driver (42): y");
  EXPECT_EQ(fw::shmkey, 10205);
  // Texts are cut to the 199 characters of a line.
  EXPECT_EQ(fw::format_report(4, std::string(300, 'a').c_str()).size(), 199u);
  // The flavour outlives the test, so it goes back to Merge here.
  fw::set_flavour(fw::Flavour::Merge);
}

// A release clears the buffer's flag and adds one to the free count of its group of 512. Buffer
// 513 lies in group 513 / 512 = 1, so free_count[1] goes from 7 to 8.
TEST(TaskFramework, ReleaseDataBuffer) {
  auto bt = std::make_unique<plosk::mergeseg::buffer_table>();
  bt->flags[513] = 1;
  bt->free_count[1] = 7;
  fw::msg_reporting_level = 0;
  fw::msg_logging_level = 0;
  // The table is given as 1024 buffers, so 1023 is the last valid number and 1024 the first one
  // refused.
  fw::set_buffer_table(bt.get(), 2 * 512);
  EXPECT_EQ(fw::release_data_buffer(0, 513), 0);
  EXPECT_EQ(bt->flags[513], 0);
  EXPECT_EQ(bt->free_count[1], 8);
  EXPECT_EQ(fw::release_data_buffer(0, 513), -1);  // already free: the count stays
  EXPECT_EQ(bt->free_count[1], 8);
  EXPECT_EQ(fw::release_data_buffer(0, 1024), -1);  // no buffer of the table
  EXPECT_EQ(fw::release_data_buffer(0, -1), -1);
  // The framework holds a plain pointer to the table, which is freed when bt goes out of scope, so
  // the pointer is taken back first.
  fw::set_buffer_table(nullptr, 0);
}

// Starts the probe and returns once it has printed "probe ready". The tape driver flavour prints
// that after sig_init, so a signal sent from here on does not arrive before its handlers are set.
std::unique_ptr<Background> probe(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> argv = {bin_path("taskfw_probe")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = std::make_unique<Background>(argv, dir.path());
  EXPECT_TRUE(eventually([&] { return has(p->out(), "probe ready"); })) << p->out();
  return p;
}

TEST(TaskFramework, TapeDriverStartsWithItsDefaultsAndEndsAtTheTenthStraySignal) {
  TempDir dir;
  auto p = probe({}, dir);
  EXPECT_TRUE(has(p->out(), "Velmo Tape Driver (")) << p->out();
  EXPECT_TRUE(has(p->out(), "Configuration: driver=0, key=10205.")) << p->out();
  EXPECT_TRUE(has(p->out(), "Message logger not contacted.")) << p->out();
  // Each SIGHUP waits for the report of the one before. Pending signals of the same number do not
  // queue, so a quick burst could arrive as fewer than nine.
  for (int i = 1; i <= 9; ++i) {
    kill(p->pid(), SIGHUP);
    ASSERT_TRUE(eventually([&] {
      std::string o = p->out();
      size_t n = 0;
      for (size_t k = o.find("Received signal 1."); k != std::string::npos; k = o.find("Received signal 1.", k + 1)) ++n;
      return n == size_t(i);
    })) << p->out();
  }
  EXPECT_TRUE(p->running());
  // SIGUSR1 is number 10 and is reported with a small "received", a different text from the one
  // counted above.
  kill(p->pid(), SIGUSR1);
  EXPECT_TRUE(eventually([&] { return has(p->out(), "received signal 10."); })) << p->out();
  kill(p->pid(), SIGHUP);
  // No ending signal is passed here: status 0 has to come from the task leaving after the tenth
  // SIGHUP.
  EXPECT_EQ(p->stop(0, std::chrono::seconds(10)), 0);
  EXPECT_TRUE(has(p->out(), "Received too many signals; exiting.")) << p->out();
}

// Signals go out one at a time, each after the probe has printed the result of the last. SIGIO
// makes wait_for_io return 1 with Signal 29, SIGUSR2 returns 0 with Signal 12, and SIGALRM is
// reported but leaves Signal at 0.
TEST(TaskFramework, MergeWaitServesCountedSignalsInOrderOfPriority) {
  TempDir dir;
  auto p = probe({"merge", "11000"}, dir);
  EXPECT_TRUE(has(p->out(), "Started with args 11000")) << p->out();
  kill(p->pid(), SIGIO);
  EXPECT_TRUE(eventually([&] { return has(p->out(), "wait_for_io 1 Signal 29"); })) << p->out();
  kill(p->pid(), SIGUSR2);
  EXPECT_TRUE(eventually([&] { return has(p->out(), "wait_for_io 0 Signal 12"); })) << p->out();
  EXPECT_TRUE(has(p->out(), "Received USR2 signal")) << p->out();
  kill(p->pid(), SIGALRM);
  EXPECT_TRUE(eventually([&] { return has(p->out(), "wait_for_io 0 Signal 0"); })) << p->out();
  EXPECT_TRUE(has(p->out(), "Received signal 14.")) << p->out();
  EXPECT_EQ(p->stop(SIGINT), 0);
  EXPECT_TRUE(has(p->out(), "Received INT signal; exiting.")) << p->out();
}

}  // namespace
