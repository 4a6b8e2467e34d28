// Option values and levels of the servers' command lines.
#include "sas_startup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks how a command-line option gets its value and how that text becomes a number. A text that
// is not a number from start to end, or that overflows, yields the caller's fallback, here 99.
TEST(ReadLevel, DecimalHexadecimalAndFallback) {
  struct Case {
    const char* text;
    long expected;
  } cases[] = {
      {"0", 0},       {"7", 7},         {"-3", -3},       {"0x1f", 31}, {"0X20", 32},
      {"0x", 99},     {"", 99},         {"12abc", 99},    {"0xg", 99},  {"abc", 99},
      {"99999999999999999999", 99},     {"2147483648", 2147483648L},
  };
  for (const Case& c : cases) EXPECT_EQ(sasproto::read_level(c.text, 99), c.expected) << '"' << c.text << '"';
}

TEST(OptionValue, AttachedNextArgumentOrDefault) {
  std::vector<std::string> words = {"prog", "-d5", "-d", "0x10", "-d", "-f", "-p"};
  // The pointers lead into the strings of `words`, which must not change while argv is in use.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  const int argc = static_cast<int>(argv.size());
  // The index is passed by reference and moves only when the value came from the next argument, so
  // the caller's loop skips that word.
  int i = 1;
  EXPECT_STREQ(sasproto::option_value(argc, argv.data(), i, "1"), "5");
  EXPECT_EQ(i, 1);
  i = 2;
  EXPECT_STREQ(sasproto::option_value(argc, argv.data(), i, "1"), "0x10");
  EXPECT_EQ(i, 3);  // the value was consumed
  i = 4;
  EXPECT_STREQ(sasproto::option_value(argc, argv.data(), i, "1"), "1");  // next is an option
  EXPECT_EQ(i, 4);
  i = 6;
  EXPECT_STREQ(sasproto::option_value(argc, argv.data(), i, "-1"), "-1");  // last argument
  EXPECT_EQ(i, 6);
}

}  // namespace
