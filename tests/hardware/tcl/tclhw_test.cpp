// The shared conventions' rules for argument words, option pairs and the
// choice of a back end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tclhw.h"

namespace {

TEST(Words, IntegerPrefixRule) {
  // The longest valid start of the word counts, in the base its prefix gives: "017" is octal 15,
  // and "08" stops at the 8 and gives 0. Values wider than 32 bits keep their low half, so
  // 0x100000001 becomes 1 and 0xdeadbeef turns negative.
  const std::pair<const char*, int32_t> cases[] = {
      {"10", 10},     {"0x1A5", 0x1a5}, {"0X1a5", 0x1a5}, {"017", 15},  {"08", 0},
      {"-1", -1},     {"12abc", 12},    {"abc", 0},       {"0x", 0},    {"", 0},
      {" 7", 7},      {"0xdeadbeef", static_cast<int32_t>(0xdeadbeefu)},
      {"0x1ff", 0x1ff}, {"-0x10", -16}, {"0x100000001", 1},
  };
  for (const auto& [word, value] : cases) EXPECT_EQ(tclhw::to_integer(word), value) << word;
}

TEST(Words, DecimalRule) {
  // The base is ten whatever the prefix: "0x10" ends at the x and gives 0, "010" is 10.
  const std::pair<const char*, int32_t> cases[] = {
      {"42", 42}, {"  42x", 42}, {"0x10", 0}, {"010", 10}, {"-5", -5}, {"", 0}, {"abc", 0}, {"+3", 3},
  };
  for (const auto& [word, value] : cases) EXPECT_EQ(tclhw::to_decimal(word), value) << word;
}

TEST(Options, PairsByTheSecondCharacter) {
  struct Case {
    std::vector<const char*> words;  // after the command name
    tclhw::Options status;
    std::string taken;  // letter=value ...
  };
  const Case cases[] = {
      {{}, tclhw::Options::ok, ""},
      {{"-c", "1", "/D", "2", "-Cx", "3"}, tclhw::Options::ok, "c=1 d=2 c=3 "},
      {{"-address", "0x10"}, tclhw::Options::ok, "a=0x10 "},
      {{"c", "1"}, tclhw::Options::bad_parameter, ""},
      {{"-c", "1", "d", "2"}, tclhw::Options::bad_parameter, "c=1 "},
      {{"-z", "1"}, tclhw::Options::bad_parameter, ""},
      {{"-", "1"}, tclhw::Options::bad_parameter, ""},
      {{"-c"}, tclhw::Options::no_value, ""},
      {{"-c", "1", "-d"}, tclhw::Options::no_value, "c=1 "},
      {{"-c", "-1"}, tclhw::Options::ok, "c=-1 "},
  };
  for (const Case& c : cases) {
    // Parsing starts at index 1, after the command name.
    std::vector<const char*> argv{"Cmd"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    std::string taken;
    const tclhw::Options status =
        tclhw::parse_options(static_cast<int>(argv.size()), argv.data(), 1, [&](char letter, const char* value) {
          // Refusing a letter here is what makes "-z" a bad parameter. Letters arrive in lower
          // case, and characters after the letter do not matter: "/D" comes as d, "-Cx" as c.
          if (letter != 'a' && letter != 'c' && letter != 'd') return false;
          taken += std::string(1, letter) + "=" + value + " ";
          return true;
        });
    EXPECT_EQ(status, c.status) << c.words.size();
    // Checked on failure as well: pairs before the faulty word have already been handed over, as
    // "c=1 " shows.
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(Backends, ChosenBySetting) {
  unsetenv("TCLHW_TEST_BACKEND");
  EXPECT_EQ(tclhw::choose_backend("TCLHW_TEST_BACKEND", {"device", "simulated"}), 0);
  // An empty setting counts like none and gives the first entry.
  setenv("TCLHW_TEST_BACKEND", "", 1);
  EXPECT_EQ(tclhw::choose_backend("TCLHW_TEST_BACKEND", {"device", "simulated"}), 0);
  setenv("TCLHW_TEST_BACKEND", "simulated", 1);
  EXPECT_EQ(tclhw::choose_backend("TCLHW_TEST_BACKEND", {"device", "simulated"}), 1);
  setenv("TCLHW_TEST_BACKEND", "Simulated", 1);
  // Names are compared with their case, so this one matches nothing and gives -1.
  EXPECT_EQ(tclhw::choose_backend("TCLHW_TEST_BACKEND", {"device", "simulated"}), -1);
  testing::internal::CaptureStderr();
  // This variant turns the -1 into index 0 and reports the unknown name on standard error.
  EXPECT_EQ(tclhw::choose_backend_or_first("TCLHW_TEST_BACKEND", {"device", "simulated"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TCLHW_TEST_BACKEND: no back end \"Simulated\", \"device\" is used\n");
  setenv("TCLHW_TEST_BACKEND", "simulated", 1);
  EXPECT_EQ(tclhw::choose_backend_or_first("TCLHW_TEST_BACKEND", {"device", "simulated"}), 1);
  // Leaves the environment as other tests in this process expect it, without the setting.
  unsetenv("TCLHW_TEST_BACKEND");
}

}  // namespace
