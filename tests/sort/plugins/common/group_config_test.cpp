// The group configuration reader with the two syntaxes that use it (EXOGAM
// addresses, TIGRESS channels): a table of files, each with its result,
// the tables it fills and what it prints.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "group_config.h"
#include "testsupport.h"

namespace {

using group_config::GroupConfigSyntax;

// The two numbers are the largest value accepted and the most items a group may hold. A value out
// of range is reported under the second string (INIT), the other errors under the first one
// followed by "init", so one reader prints two different prefixes here.
const GroupConfigSyntax kExogam{"Exogam", "INIT", "ADC address", 16383, 63, false, false};
// An empty line is treated the other way round from Exogam: outside a group it is passed over,
// like other lines of fewer than three characters, but after a group line it is refused instead of
// adding nothing.
const GroupConfigSyntax kTigress{"Tigress", "Tigress init", "Tig channel", 189, 32, true, true};

// Records what the reader hands over: per group its values, by item, and
// the count given at its end ("begun" for a group not yet ended).
struct Recorder : group_config::GroupConfigTables {
  std::map<int, std::vector<int>> values;
  std::map<int, int> counts;
  // The maps keep one entry per group number, so a group given twice shows both times only in this
  // list.
  std::vector<std::string> calls;
  void group_begin(int g) override {
    // Makes the entry even when no value follows, which is how "group 9" yields an empty list, and
    // drops the values of an earlier group with the same number.
    values[g].clear();
    calls.push_back("begin " + std::to_string(g));
  }
  void item(int g, int k, int v) override {
    // Item numbers must run from 0 without gaps: the size before the push is the number the next
    // item has to carry.
    EXPECT_EQ(static_cast<int>(values[g].size()), k);
    values[g].push_back(v);
  }
  void group_end(int g, int n) override {
    counts[g] = n;
    calls.push_back("end " + std::to_string(g) + " " + std::to_string(n));
  }
};

struct Case {
  const char* name;
  const GroupConfigSyntax* syntax;
  std::string text;
  int result;
  // Left empty, the values are not compared even for a result of 0; the 63-item case is then
  // checked by its result, its silence and the counts.
  std::map<int, std::vector<int>> values;  // for a result of 0
  std::string printed;                     // a part of what is printed ("" : nothing)
};

// n values from `first`, over continuation lines of 16.
std::string many(int n, int first) {
  std::string s;
  // Each value brings its own separator, so the text can follow "group 7" directly. The line break
  // comes before items 15, 31, 47 and so on: 63 values make lines of 15, 16, 16 and 16, and the
  // 64th stands alone on a fifth line.
  for (int i = 0; i < n; ++i) s += (i % 16 == 15 ? "\n" : " ") + std::to_string(first + i);
  return s;
}

// A small x as second character makes a token hexadecimal, so zx10 is 16, while 0X10 is read as
// decimal, stops at the X and gives 0. Numbers too large for an int must be refused as out of
// range and not wrap into it. A token that is no number is reported as an invalid record instead,
// with just that token between the brackets.
const std::vector<Case> kCases = {
    {"hex and decimal give one address", &kExogam, "group 10 0x1f 31 0X10\n", 0, {{10, {31, 31, 0}}}, ""},
    {"hex from the third character whatever the first", &kExogam, "group 1 zx10 Ax0a\n", 0, {{1, {16, 10}}}, ""},
    {"continuation lines until a comment", &kExogam, "group 3 1 2\n 3\n4 5\n# end\ngroup 4 6\n", 0,
     {{3, {1, 2, 3, 4, 5}}, {4, {6}}}, ""},
    {"a group line ends the group", &kExogam, "group 3 1\ngroup 4 2\n\tgroup 5 3\n", 0,
     {{3, {1}}, {4, {2}}, {5, {3}}}, ""},
    {"empty continuation adds nothing", &kExogam, "group 2 7\n\n8", 0, {{2, {7, 8}}}, ""},
    {"a group without values", &kExogam, "group 9\n", 0, {{9, {}}}, ""},
    {"comments and an empty file", &kExogam, "# only\n#comments\n", 0, {}, ""},
    {"tabs and CR separate tokens", &kExogam, "group\t6\t1\t2\r\n", 0, {{6, {1, 2}}}, ""},
    {"largest address and group", &kExogam, "group 255 16383\n", 0, {{255, {16383}}}, ""},
    {"address 16384", &kExogam, "group 1 2 16384\n", -1, {},
     "INIT: Invalid ADC address value in config file  16384 value 16384 ...\n"},
    {"negative address", &kExogam, "group 1 -3\n", -1, {}, "INIT: Invalid ADC address value in config file  -3 value -3"},
    {"hex address beyond 32 bits", &kExogam, "group 1 0x1ffffffff\n", -1, {}, "INIT: Invalid ADC address value"},
    {"huge decimal address", &kExogam, "group 1 99999999999999999999\n", -1, {}, "INIT: Invalid ADC address value"},
    {"non-group line", &kExogam, "module 1 2\n", -1, {}, "Exogam init: Invalid config record <module 1 2>\n"},
    {"blank line outside a group", &kExogam, "# c\n\ngroup 1 2\n", -1, {}, "Exogam init: Invalid config record <>\n"},
    {"group number missing", &kExogam, "group\n", -1, {}, "Exogam init: Invalid config record <group>\n"},
    {"group number not a number", &kExogam, "group x1 2\n", -1, {}, "Exogam init: Invalid config record <group x1 2>\n"},
    {"group 256", &kExogam, "group 256 1\n", -1, {}, "Exogam init: Invalid config record <group 256 1>\n"},
    {"group -1", &kExogam, "group -1 1\n", -1, {}, "Exogam init: Invalid config record <group -1 1>\n"},
    {"address not a number", &kExogam, "group 1 2 abc\n", -1, {}, "Exogam init: Invalid config record <abc>\n"},
    {"hex without digits", &kExogam, "group 1 0x\n", -1, {}, "Exogam init: Invalid config record <0x>\n"},
    {"63 items fit a short group", &kExogam, "group 7" + many(63, 100) + "\n", 0, {}, ""},
    {"64 items do not", &kExogam, "group 7" + many(64, 100) + "\n", -1, {}, "Exogam init: Group 7 has more than 63 items\n"},
    {"a line longer than the buffer", &kExogam, "group 1" + std::string(300, ' ') + "5\n", -1, {},
     "Exogam init: Invalid config record <group 1"},
    {"no newline at the end", &kExogam, "group 1 5", 0, {{1, {5}}}, ""},
    {"tigress channels", &kTigress, "group 1 0 189 0xa\n 3\n", 0, {{1, {0, 189, 10, 3}}}, ""},
    {"tigress short lines passed over", &kTigress, "\nab\n#c\ngroup 2 4\n#\n x\n", 0, {{2, {4}}}, ""},
    {"tigress three-character line", &kTigress, "abc\n", -1, {}, "Tigress init: Invalid config record <abc>\n"},
    {"tigress channel 190", &kTigress, "group 1 190\n", -1, {},
     "Tigress init: Invalid Tig channel value in config file  190 value 190 ...\n"},
    {"tigress 32 channels", &kTigress, "group 3" + many(32, 0) + "\n", 0, {}, ""},
    {"tigress 33 channels", &kTigress, "group 3" + many(33, 0) + "\n", -1, {},
     "Tigress init: Group 3 has more than 32 items\n"},
    {"tigress empty continuation line", &kTigress, "group 1 2\n\ngroup 2 3\n", -1, {},
     "Tigress init: Invalid config record <>\n"},
    {"tigress blank continuation line", &kTigress, "group 1 2\n   \n", -1, {}, "Tigress init: Invalid config record <   >\n"},
};

TEST(GroupConfig, TableOfFiles) {
  plosk::test::TempDir dir;
  const std::string path = dir.file(".zqsort.cf");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    plosk::test::write_file(path, c.text);
    // A new recorder for each case, since groups left from the one before would spoil the
    // comparison of the whole map.
    Recorder rec;
    int r = 0;
    // Trace level 0 keeps a good file silent, so an empty expected text can demand that nothing at
    // all is printed.
    const std::string out =
        plosk::test::capture_stdout([&] { r = group_config::read_group_config(path.c_str(), *c.syntax, rec, 0); });
    EXPECT_EQ(r, c.result);
    if (c.printed.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    }
    if (c.result == 0 && !c.values.empty()) {
      EXPECT_EQ(rec.values, c.values);
    }
    // Every group begun is ended, with its item count.
    for (const auto& [g, v] : rec.values) {
      // This holds for refused files too: a group still open when the reader gives up has to be
      // closed before it returns -1. The look-up must come first, because counts[g] would insert a
      // 0 and let an unended empty group pass.
      ASSERT_TRUE(rec.counts.count(g)) << g;
      EXPECT_EQ(rec.counts[g], static_cast<int>(v.size()));
    }
  }
}

// Groups are ended in three ways here: by the next group line, by a comment and by the end of the
// file. Group 5 comes twice and is handed over as two separate groups, with 3 items and then 1,
// not merged.
TEST(GroupConfig, ItemCountsAndOrderOfCalls) {
  plosk::test::TempDir dir;
  const std::string path = dir.file("cf");
  plosk::test::write_file(path, "group 5 1 2\n3\ngroup 6\n# x\ngroup 5 9\n");
  Recorder rec;
  ASSERT_EQ(group_config::read_group_config(path.c_str(), kExogam, rec, 0), 0);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"begin 5", "end 5 3", "begin 6", "end 6 0", "begin 5", "end 5 1"}));
}

// Both failures return -1 and are compared as whole output, so the spacing around the colon and
// the blank after the line break count as well.
TEST(GroupConfig, MissingFileAndName) {
  Recorder rec;
  int r = 0;
  std::string out = plosk::test::capture_stdout([&] { r = group_config::read_group_config("", kExogam, rec, 0); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(out, "Exogam init:Config file not specified ... \n ");
  out = plosk::test::capture_stdout(
      [&] { r = group_config::read_group_config("/nonexistent/.zqsort.cf", kTigress, rec, 0); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(out, "Tigress init: File open error </nonexistent/.zqsort.cf> ... \n ");
}

// At trace level 2 the reader prints a line for the group and one for each token, the latter under
// the prefix of the value errors.
TEST(GroupConfig, TraceListsGroupsAndTokens) {
  plosk::test::TempDir dir;
  const std::string path = dir.file("cf");
  plosk::test::write_file(path, "group 10 0x1f\n");
  Recorder rec;
  int r = 0;
  std::string out =
      plosk::test::capture_stdout([&] { r = group_config::read_group_config(path.c_str(), kExogam, rec, 2); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "Exogam init: New group 10\nINIT: token 0x1f value 31 group 10 item 0 ...\n");
  // The same recorder can be used again because group_begin empties group 10, so item 0 meets an
  // empty list; 31 lies within the range of both syntaxes.
  out = plosk::test::capture_stdout([&] { r = group_config::read_group_config(path.c_str(), kTigress, rec, 2); });
  EXPECT_EQ(out, "Tigress init: New group 10\nTigress init: token 0x1f value 31 group 10 item 0 ...\n");
}

}  // namespace
