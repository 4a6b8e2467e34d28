#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filematch.h"

namespace {

TEST(PatternMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    int match;
  } cases[] = {
      {"run*.dat", "run12.dat", 1},
      {"run*.dat", "run12.da", 0},
      {"run*.dat", "run.dat", 1},
      {"*", "", 1},
      {"**", "", 1},
      {"", "", 1},
      {"", "a", 0},
      {"a", "", 0},
      {"a?c", "abc", 1},
      {"a?c", "ac", 0},
      {"?", "", 0},
      {"Run1", "run1", 0},  // case matters
      {"run*", "run", 1},
      {"*7", "run17", 1},
      {"*.d*t", "x.dat", 1},
      {"*a*b", "aaab", 1},
      {"*a*b", "aaba", 0},
      // sets of alternatives
      {"run[1,3].dat", "run3.dat", 1},
      {"run[1,3].dat", "run1.dat", 1},
      {"run[1,3].dat", "run2.dat", 0},
      {"run[ab,c]x", "runabx", 1},
      {"run[ab,c]x", "runax", 0},
      {"x[]", "x", 0},
      {"x[]y", "xy", 0},
      {"x[a,b", "xa", 0},  // no closing "]"
      {"[a,b]*[1,2]", "a-long-name2", 1},
      {"[a*,b]z", "aqqz", 1},  // an alternative may hold a pattern
      // character ranges
      {"r[a-c]x", "rbx", 1},
      {"r[a-c]x", "rdx", 0},
      {"r[a-c]x", "rcx", 1},
      {"r[c-a]x", "rbx", 0},
      // numeric ranges: decimal, no leading zeros
      {"run[8-11]", "run10", 1},
      {"run[8-11]", "run8", 1},
      {"run[8-11]", "run11", 1},
      {"run[8-11]", "run12", 0},
      {"run[8-11]", "run7", 0},
      {"run[8-11]", "run010", 0},
      {"run[01-03]", "run02", 0},
      {"run[01-03]", "run2", 1},
      {"run[0-10]", "run0", 1},
      {"run[0-10]", "run00", 0},
      {"run[10-20]5", "run125", 1},  // 12 then "5"
      {"run[10-20]", "run1", 0},
      {"run[ab-cd]", "runb", 0},     // not numbers: the range yields nothing
      {"run[1-x2]", "run1", 0},
      {"run[-5]", "run-5", 0},
      {"run[5-3]", "run4", 0},
      // huge ranges are not expanded number by number
      {"run[0-2147483647].dat", "run2147483647.dat", 1},
      {"run[0-2147483647].dat", "run2147483648.dat", 0},
      {"run[1-99999999999]", "run5", 0},  // beyond the numbers a range holds
      {"r[1,2][a-b][5-15]*", "r2b12.dat", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(patternMatch(c.pattern, c.name), c.match) << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
  EXPECT_EQ(patternMatch(nullptr, "a"), 0);
  EXPECT_EQ(patternMatch("a", nullptr), 0);
}

TEST(PatternMatch, ExpansionsLongerThanTheirLimitNeverMatch) {
  // "[x,y]" followed by a rest that makes the expansion 256 characters.
  const std::string rest(FILEMATCH_MAX_EXPANSION, 'a');
  EXPECT_EQ(patternMatch(("[x]" + rest.substr(1)).c_str(), ("x" + rest.substr(1)).c_str()), 1);
  EXPECT_EQ(patternMatch(("[x]" + rest).c_str(), ("x" + rest).c_str()), 0);
  EXPECT_EQ(patternMatch(("[1-9]" + rest).c_str(), ("5" + rest).c_str()), 0);
  // Names and patterns of any length are compared without harm.
  const std::string long_name(100000, 'b');
  EXPECT_EQ(patternMatch("*b", long_name.c_str()), 1);
  EXPECT_EQ(patternMatch("*c", long_name.c_str()), 0);
}

// Patterns whose naive search takes exponential time end at once (a
// regression shows as a test that does not end).
TEST(PatternMatch, PathologicalPatternsStayFast) {
  const std::string name(60, 'a');
  std::string stars;
  for (int i = 0; i < 20; ++i) stars += "*a";
  stars += "b";
  std::string sets;
  for (int i = 0; i < 40; ++i) sets += "[a,a]";
  sets += "b";
  std::string ranges;
  for (int i = 0; i < 20; ++i) ranges += "[0-1000000]";
  const std::string digits(60, '1');
  EXPECT_EQ(patternMatch(stars.c_str(), name.c_str()), 0);
  EXPECT_EQ(patternMatch(sets.c_str(), (std::string(40, 'a') + "c").c_str()), 0);
  EXPECT_EQ(patternMatch((ranges + "x").c_str(), digits.c_str()), 0);
  EXPECT_EQ(patternMatch(ranges.c_str(), digits.substr(0, 20).c_str()), 1);
}

datarec record_of(const char* list, const char* last = "") {
  datarec r{};
  std::snprintf(r.file_name, sizeof r.file_name, "%s", list);
  std::snprintf(r.last_file_name, sizeof r.last_file_name, "%s", last);
  return r;
}

// Each step: the file last taken (written before the call when not null),
// the name asked about, the answer and the cursor afterwards.
struct Step {
  const char* taken;
  const char* name;
  int answer;
  int cursor;
};

void walk(const char* list, std::initializer_list<Step> steps) {
  datarec r = record_of(list);
  int i = 0;
  for (const Step& s : steps) {
    if (s.taken != nullptr) std::snprintf(r.last_file_name, sizeof r.last_file_name, "%s", s.taken);
    EXPECT_EQ(is_fileok("ignored", s.name, &r), s.answer) << list << " step " << i << " name " << s.name;
    EXPECT_EQ(r.filename_pointer, s.cursor) << list << " step " << i;
    ++i;
  }
}

TEST(IsFileok, Lists) {
  // A single item is compared by name, whatever was taken.
  walk("a*", {{nullptr, "abc", 1, 0}, {nullptr, "xbc", 0, 0}, {"abc", "xyz", 0, 0}, {"abc", "ab", 1, 0}});
  // A range: its first file, every file inside it, then the next item.
  walk("r1-r3,r5", {{nullptr, "r1", 1, 0},
                    {nullptr, "r2", 0, 0},
                    {"r1", "r2", 1, 0},
                    {"r2", "anything", 1, 0},
                    {"r3", "r4", 0, 6},
                    {nullptr, "r5", 1, 6},
                    {"r5", "r6", 0, 6},
                    {"r5", "r5", 1, 6}});
  // A plain item is done once it was taken; the next item is in force.
  walk("a,b,c", {{nullptr, "a", 1, 0},
                 {nullptr, "b", 0, 0},
                 {"x", "b", 0, 0},
                 {"a", "b", 1, 2},
                 {"b", "c", 1, 4},
                 {"c", "d", 0, 4}});
  // A pattern item holds until the next item was taken.
  walk("run1*,run2,run3", {{nullptr, "run11", 1, 0},
                           {"run11", "run12", 1, 0},
                           {"run12", "run2", 0, 0},
                           {"run2", "run3", 1, 11}});
  // An empty item ends the list.
  walk("a,,b", {{nullptr, "a", 1, 0}, {"a", "b", -1, 2}, {nullptr, "b", -1, 2}});
  // A range that is the list's end: once its last file was taken, nothing.
  walk("r1-r3", {{"r3", "r4", -1, 5}});
  // "-" always separates: run-1* is the range from run to 1*.
  walk("run-1*", {{nullptr, "run", 1, 0}, {nullptr, "run-1x", 0, 0}, {"run", "zzz", 1, 0}, {"1x", "a", -1, 6}});
}

TEST(IsFileok, ExhaustedAndOverlongLists) {
  datarec empty = record_of("");
  EXPECT_EQ(is_fileok(nullptr, "a", &empty), -1);
  datarec past = record_of("abc");
  past.filename_pointer = 3;
  EXPECT_EQ(is_fileok(nullptr, "a", &past), -1);
  past.filename_pointer = 250;
  EXPECT_EQ(is_fileok(nullptr, "a", &past), -1);
  past.filename_pointer = -4;
  EXPECT_EQ(is_fileok(nullptr, "a", &past), -1);
  EXPECT_EQ(is_fileok(nullptr, nullptr, &past), -1);
  EXPECT_EQ(is_fileok(nullptr, "a", nullptr), -1);
  // An item of 32 characters is not supported.
  const std::string item32(FILEMATCH_MAX_ITEM + 1, 'x');
  datarec big = record_of(item32.c_str());
  EXPECT_EQ(is_fileok(nullptr, item32.c_str(), &big), -1);
  datarec fits = record_of(item32.substr(1).c_str());
  EXPECT_EQ(is_fileok(nullptr, item32.substr(1).c_str(), &fits), 1);
  // A list filling all 200 characters without a terminator, and a last
  // file name of all 20 characters, stay inside the record.
  datarec full{};
  std::memset(full.file_name, 'q', sizeof full.file_name);
  full.file_name[10] = full.file_name[21] = ',';
  std::memset(full.last_file_name, 'q', sizeof full.last_file_name);
  EXPECT_EQ(is_fileok(nullptr, "qqqqqqqqqq", &full), 0);
  EXPECT_EQ(full.filename_pointer, 0);
  std::memcpy(full.last_file_name, "qqqqqqqqqq", 11);
  EXPECT_EQ(is_fileok(nullptr, "qqqqqqqqqq", &full), 1);
  EXPECT_EQ(full.filename_pointer, 11);
  // The item after it is cut (longer than an item may be): -1.
  std::memcpy(full.last_file_name, "qqqqqqqqqq", 11);
  EXPECT_EQ(is_fileok(nullptr, "q", &full), -1);
  EXPECT_EQ(full.filename_pointer, 11);
}

}  // namespace
