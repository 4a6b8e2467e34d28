// The log line layout, the daily file name and the file writing.
#include "log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "testsupport.h"

using namespace plosk::logserver;
using plosk::test::read_file;
using plosk::test::TempDir;

namespace {

// Takes calendar numbers and converts them to tm's own: 2009 and 3 become tm_year 109 and tm_mon
// 2. The weekday and day of the year stay zero.
std::tm at(int year, int mon, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return tm;
}

// Local times in UTC with the C locale, so the month names are fixed.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // tzset makes the C library take up the new TZ. The times expected from append_log_line hold
    // only in UTC.
    tzset();
    setenv("LC_ALL", "C", 1);
  }
};

}  // namespace

TEST_F(LogFile, LineLayout) {
  struct Case {
    unsigned cls, sev;
    std::string source, text, line;
  };
  // The class is right-aligned in two columns and the source padded to sixteen, plus one space.
  // Padding counts the escaped text: "a\nb" becomes four characters and gets twelve more.
  const Case cases[] = {
      {9, 3, "VKNmain", "hello", "14:03:07  9 3 VKNmain          hello\n"},
      {11, 5, "0123456789abcdef", "x", "14:03:07 11 5 0123456789abcdef x\n"},
      {4, 2, "", "", "14:03:07  4 2                  \n"},
      // Control characters cannot start a line of their own.
      {9, 5, "src", "one\n14:00:00  9 3 forged           two",
       "14:03:07  9 5 src              one\\n14:00:00  9 3 forged           two\n"},
      {9, 5, "a\nb", "c\r\td\x01", "14:03:07  9 5 a\\nb             c\\r\\td\\x01\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line(at(2009, 3, 5, 14, 3, 7), c.cls, c.sev, c.source, c.text), c.line)
        << c.text;
  // A text of 256 characters must come through uncut.
  std::string long_text(256, 'x');
  EXPECT_EQ(format_log_line(at(2009, 3, 5, 14, 3, 7), 9, 3, "s", long_text),
            "14:03:07  9 3 s                " + long_text + "\n");
}

TEST_F(LogFile, PathPerDay) {
  // One second apart, these two times fall on different days and so give different files.
  EXPECT_EQ(log_file_path("/var/log/velmo", at(2009, 3, 5, 23, 59, 59)), "/var/log/velmo/05Mar09");
  EXPECT_EQ(log_file_path("/var/log/velmo", at(2009, 3, 6, 0, 0, 0)), "/var/log/velmo/06Mar09");
  // The directory goes through strftime too.
  EXPECT_EQ(log_file_path("/logs/%Y", at(2009, 3, 5, 1, 0, 0)), "/logs/2009/05Mar09");
  // A long directory is kept whole; one beyond any path length is refused.
  std::string longdir = "/" + std::string(300, 'd');
  EXPECT_EQ(log_file_path(longdir, at(2009, 3, 5, 1, 0, 0)), longdir + "/05Mar09");
  // An empty path is the sign of refusal; append_log_line answers 3 for the same directory below.
  EXPECT_EQ(log_file_path("/" + std::string(5000, 'd'), at(2009, 3, 5, 1, 0, 0)), "");
}

TEST_F(LogFile, AppendsAcrossMidnightToTwoFilesMode0644) {
  TempDir dir;
  const std::time_t before = 1236297599;  // 2009-03-05 23:59:59 UTC
  ASSERT_EQ(append_log_line(dir.path(), before, 9, 3, "src", "first"), 0);
  ASSERT_EQ(append_log_line(dir.path(), before, 9, 4, "src", "second"), 0);
  // One second later it is midnight, so the file is chosen from the time passed with each line,
  // not from an earlier call.
  ASSERT_EQ(append_log_line(dir.path(), before + 1, 9, 5, "src", "third"), 0);
  EXPECT_EQ(read_file(dir.file("05Mar09")),
            "23:59:59  9 3 src              first\n23:59:59  9 4 src              second\n");
  EXPECT_EQ(read_file(dir.file("06Mar09")), "00:00:00  9 5 src              third\n");
  struct stat st;
  ASSERT_EQ(stat(dir.file("05Mar09").c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(LogFile, StatusWhenNothingCanBeWritten) {
  TempDir dir;
  // A missing directory is reported, not created.
  EXPECT_EQ(append_log_line(dir.file("missing"), 1236297599, 9, 3, "s", "t"), 3);
  EXPECT_EQ(append_log_line("/" + std::string(5000, 'd'), 1236297599, 9, 3, "s", "t"), 3);
  // The directory is usable here, so status 4 comes from the time alone; -1 is what time() returns
  // on failure.
  EXPECT_EQ(append_log_line(dir.path(), static_cast<std::time_t>(-1), 9, 3, "s", "t"), 4);
}
