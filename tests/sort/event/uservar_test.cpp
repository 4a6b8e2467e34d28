// User commands 1 and 2 of the event process on a localdata segment: what
// each type reads and writes, and every refusal, within the segment.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "uservar.h"

namespace {

struct Case {
  const char* message;
  bool write;
  int answer;
  const char* message_after;  // null: not looked at
};

TEST(UserVariable, ReadsWritesAndRefusals) {
  alignas(8) unsigned char segment[64] = {};
  const int32_t word = 0x00070003;  // bytes 8-11
  std::memcpy(segment + 8, &word, 4);
  const float f = 2.5f;
  std::memcpy(segment + 20, &f, 4);
  const std::string long_name(35, 'n');
  const std::vector<Case> cases = {
      // Type 1 is the second half of the word at the offset: bytes 10-11.
      {"g 1 8", false, 1, "7"},
      {"g 2 8", false, 1, "458755"},
      {"  g   3  20 ", false, 1, "2.500000"},
      {"g 2 60", false, 1, "0"},
      {"g 1 16 -2", true, 1, nullptr},
      {"g 2 16", false, 1, "-131072"},
      {"g 2 60 -5", true, 1, nullptr},
      {"g 2 60", false, 1, "-5"},
      {"g 3 20 -0.25", true, 1, nullptr},
      {"g 3 20", false, 1, "-0.250000"},
      {"g 1 16 65535", true, 1, nullptr},
      {"g 1 16", false, 1, "-1"},
      // refusals
      {"g 2 61", false, -1, nullptr},
      {"g 2 4096", false, -1, nullptr},
      {"g 2 -4", false, -1, nullptr},
      {"g 4 8", false, -1, nullptr},
      {"g 0 8", false, -1, nullptr},
      {"g 2", false, -1, nullptr},
      {"g 2 8x", false, -1, nullptr},
      {"g 2 8", true, -1, nullptr},
      {"g 2 8 x", true, -1, nullptr},
      {"g 1 8 65536", true, -1, nullptr},
      {"g 2 8 2147483648", true, -1, nullptr},
      {"g 3 8 1e39", true, -1, nullptr},
      {"", false, -1, nullptr},
  };
  for (const Case& c : cases) {
    char message[256];
    std::snprintf(message, sizeof message, "%s", c.message);
    EXPECT_EQ(zqevent::user_variable(message, sizeof message, c.write, segment, sizeof segment, false), c.answer)
        << c.message;
    if (c.message_after != nullptr) {
      EXPECT_STREQ(message, c.message_after) << c.message;
    }
  }
  char message[256];
  std::snprintf(message, sizeof message, "%s 2 8", long_name.c_str());
  EXPECT_EQ(zqevent::user_variable(message, sizeof message, false, segment, sizeof segment, false), -1);
  std::snprintf(message, sizeof message, "g 2 0");
  EXPECT_EQ(zqevent::user_variable(message, sizeof message, false, nullptr, 0, false), -1);
  // A message without its terminator is cut at its end, not read beyond.
  char full[8];
  std::memset(full, 'g', sizeof full);
  EXPECT_EQ(zqevent::user_variable(full, sizeof full, false, segment, sizeof segment, false), -1);
}

}  // namespace
