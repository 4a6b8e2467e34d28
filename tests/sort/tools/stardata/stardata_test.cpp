// ZQstardata: a table of sort files with the messages and exit status each
// must give (the check run in-process), then the program itself for its
// streams and polygon files, and the polygon files' replacement rules.
#include "stardata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport.h"

using namespace plosk::test;

namespace {

struct Result {
  int status;
  std::string out;
};

// Runs one input inside the test process and catches its messages in a memory stream. 2-D gate
// maps leave their polygon files in `dir`, which a test may pass to several runs.
Result check(const std::string& input, const std::string& dir) {
  char* buffer = nullptr;
  size_t size = 0;
  // The stream sets `buffer` and `size` when it is flushed or closed, so `fclose` has to come
  // before the string is built. The buffer is allocated with malloc for the caller, hence the
  // `free`.
  FILE* out = open_memstream(&buffer, &size);
  stardata::Options options;
  options.polygon_dir = dir;
  options.out = out;
  const int status = stardata::check(input, options);
  fclose(out);
  std::string text(buffer, size);
  free(buffer);
  return {status, text};
}

// The message line of `text` that starts with `start`.
std::string line_starting(const std::string& text, const std::string& start) {
  // Takes the last line that begins with `start`, but a match at the very beginning of the text,
  // which has no newline before it, wins. With the lines a, b1, b2 and the start b, the newline
  // before b2 is at 4, `at` becomes 5 and the result is b2. No match gives an empty string.
  size_t at = text.rfind("\n" + start);
  at = text.compare(0, start.size(), start) == 0 ? 0 : at == std::string::npos ? at : at + 1;
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// A row without `absent` and `exact` asks for the `shown` strings in order, with other text
// allowed around them. One empty string in `shown` together with `exact` means that the run must
// print nothing.
struct Case {
  const char* what;
  std::string input;
  int status;
  std::vector<std::string> shown;        // in this order in the output
  std::vector<std::string> absent = {};  // nowhere in the output
  bool exact = false;                    // `shown` is the whole output
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"no data section", "anything\n", 0, {""}, {}, true});
  c.push_back(
      {"two polygons", "*DATA\nGATES 2D P [10, 10]\n(1 1 5 1 5 5)\n(2 2 3 3 4 2)\n\n*SPECTRA\n", 0, {""}, {}, true});
  c.push_back({"duplicate 1-D map draws D4 on the previous line, its gates still checked",
               "*DATA\nGATES 1D G [100]\n(10 20)\nGATES 1D G [100]\n(30 20)\n",
               8,
               {"[line 4] \"GATES 1D G [100]\"\n"
                "***errorD4 : gatemap/array/gain name already defined        -- G\n\n",
                "[line 5] \"(30 20)...\"\n"
                "***errorD3 : gatemap 1D: gate values wrong way round (need lowest first) -- \n\n"}});
  // The size [100] leaves out 100 itself, so the upper gate value is one too high; in the range
  // [5:50] the value 4 is one too low.
  c.push_back({"gate outside the map",
               "*DATA\nGATES 1D G [100]\n(10 100)\nGATEMAP 1D H [5:50]\n(4 6)\n",
               8,
               {"[line 3] \"(10 100)...\"\n***errorD7 ", "[line 5] \"(4 6)...\"\n***errorD7 "}});
  c.push_back({"value array without data",
               "*DATA\nVALUEARRAY X [10]\n",
               4,
               {"[line 2] \"VALUEARRAY X [10]\"\n"
                "***warningD10: VALUEARRAY: too few data items supplied      -- X\n\n"},
               {},
               true});
  // The status adds up by kind: 4 for warnings and 8 for errors, so one of each gives 12.
  c.push_back({"warning and error", "*DATA\nVALUEARRAY X [10]\nGATES 1D G [10]\n(5 1)\n", 12, {"D10", "D3 "}});
  // X has 2 x 2 = 4 places and gets 3 values, Y has 2 places and gets 3. Whole numbers may follow
  // a real in Y; a real in an integer array is a syntax error, as a later row shows.
  c.push_back({"only D10 and D11",
               "*DATA\nVALUEARRAY X [2, 2] 1 2 3\nVALUEARRAY Y [1:2] 1.5\n2 3\n",
               4,
               {"***warningD10", "-- X", "***warningD11", "-- Y"}});
  // @ starts a hexadecimal number and % a binary one, in which | stands for 0. @400 is 4 * 256 and
  // both binary forms are a 1 with ten zeros, so the first four elements are refused as group
  // 1024. Repeating the string in `shown` makes the test look for each message.
  c.push_back({"group numbers in every notation",
               "*DATA\nGATEARRAY G\n1024 (1 2)\n@400 (1 2)\n%10000000000 (1 2)\n"
               "%1|||||||||| (1 2)\n-1 (1 2)\n",
               8,
               {"[line 3] \"1024 (1 2)...\"\n***errorD13: group number out of range                      -- 1024\n",
                "-- 1024\n", "-- 1024\n", "[line 6] \"%1|||||||||| (1 2)...\"\n***errorD13", "-- 1024\n", "-- -1\n"}});
  c.push_back({"literals: %1|1, @FF, -7",
               "*DATA\nGATEARRAY G\n5 (1 2)\n%1|1 (1 2)\n255 (1 2)\n@FF (1 2)\n-7 (1 2)\n",
               8,
               {"***errorD14: gate array element already defined for this group number -- 5\n",
                "D14: gate array element already defined for this group number -- 255\n", "D13", "-- -7\n"}});
  // NUL bytes are bytes like others, a megabyte of them too: skipped before
  // the section, between tokens, and in a comment up to the line's end.
  const std::string nuls(1 << 20, '\0');
  c.push_back({"NUL bytes before the section, between tokens and in a comment",
               nuls + "*DATA\n" + nuls + "GATES 1D G [10]\n! note" + nuls + " GATES\n(5 1)\n",
               8,
               {"[line 4] \"(5 1)...\"\n***errorD3 "}});
  c.push_back({"a point alone is a real", "*DATA\nGAINWORD W . . .\n", 0, {""}, {}, true});
  c.push_back({"1.5E+05 is one real, 1.5E5 a real and a name",
               "*DATA\nGAINWORD W 1.5E+05 1.0 2.\nGAINWORD V 1.5E5 1. 2.\n",
               1,
               {"***[line 3   ] \"GAINWORD V 1.5E5...\"\n***near \"E5\": parse error, expecting `REAL'\n\n"}});
  c.push_back({"GATES 3D gives up",
               "line\nmore\n*DATA\nGATES 3D X [10]\nGATES 1D Y [10]\n(5 1)\n",
               1,
               {"***[line 2   ] \"GATES 3D...\"\n***near \"3D\": parse error, expecting `ONED' or `TWOD'\n\n"},
               {"D3"},
               true});
  // The parser recovers here, so the status is not 1. The D3 for the last gate proves that
  // statements after the bad list are still checked.
  c.push_back({"a WORD list resumes at the next name",
               "*DATA\nWORD A B\nWORD C\nGATES 1D G [10]\n(5 1)\n",
               8,
               {"***[line 2   ] \"WORD A B...\"\n***near \"B\": parse error, expecting `NEWLINE' or `','", "D3 "}});
  c.push_back({"an array list resumes at the next name",
               "*DATA\nGAINWORD A 1. 2. 3.\nARRAYLIST L A 5 A\n",
               8,
               {"***near \"5\": parse error"}});
  c.push_back({"a real in an integer array", "*DATA\nVALUEARRAY X [2]\n1 2.5\n", 1, {"***near \"2.5\": parse error"}});
  c.push_back({"the section ends at *SPECTRA",
               "*DATA\nGATES 1D G [10]\n(1 2)\n*SPECTRA\nGATES 1D G [10]\n(5 1)\n",
               0,
               {""},
               {},
               true});
  // X gets 2 of its 4 values before the blank line closes it. The loose 3 4 cannot start a
  // statement and ends the section without a message, so GATES 3D is not parsed.
  c.push_back({"a blank line ends a value list, the rest ends the section",
               "*DATA\nVALUEARRAY X [4]\n1 2\n\n3 4\nGATES 3D\n",
               4,
               {"D10", "-- X"},
               {"parse error"}});
  c.push_back({"reserved words and directives in any case",
               "*data\n*trace level 2\ngates 1d g [10]\n(5 1)\n",
               8,
               {"tracing on, level 2\n", "[declare_1dgatemap_name: G]\n", "D3 "}});
  c.push_back(
      {"trace level above 2 is 3; level 0 prints nothing",
       "*DATA\n*TRACE LEVEL 0\n*TRACE LEVEL 7\n! note\n",
       0,
       {"tracing on, level 3\n", "comment found\n", "[stardatasection completed...]\n", "[parser returning...]\n"},
       {"level 0"}});
  // GATES 3D is the probe: inside the section it would give a parse error and status 1. Silence
  // and status 0 show that the line before it ended the section.
  c.push_back({"*DEBUG with two blanks is no directive", "*DATA\n*DEBUG  ON\nGATES 3D\n", 0, {""}, {}, true});
  c.push_back({"*DEBUG ON traces the parser", "*DATA\n*DEBUG ON\nWORD A\n", 0, {"yydebug on\n", "Reading a token"}});
  // The first name has 31 characters and loses its final 4. The second is the remaining 30 in
  // capitals, so its D4 shows that the cut name is the one stored and that case does not matter in
  // comparing names. The P1 message still quotes the full name.
  c.push_back({"an over-long name is cut to 30 characters",
               "*DATA\nGATES 1D abcdefghijklmnopqrstuvwxyz01234 [10]\n(1 2)\n"
               "GATES 1D ABCDEFGHIJKLMNOPQRSTUVWXYZ0123 [10]\n(1 2)\n",
               8,
               {"***errorP1 : maximum name length exceeded", "-- abcdefghijklmnopqrstuvwxyz01234\n",
                "***errorD4 : gatemap/array/gain name already defined        -- ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\n"}});
  c.push_back({"a value array named like a gate map",
               "*DATA\nGATES 1D G [10]\n(1 2)\nVALUEARRAY G [1] 5\n",
               8,
               {"***errorP4 : program variable/spectrum/array name already defined -- G\n"}});
  c.push_back({"a gain array named like an array",
               "*DATA\nVALUEARRAY V [1] 5\nGAINARRAY V\n1 (1. 2. 3.)\n",
               8,
               {"[line 3] \"GAINARRAY V...\"\n***errorD4 ", "-- V\n"}});
  // M mixes a gain with an integer array, and U stops at its first unknown member, so ALSO is not
  // reported. Neither enters the table, whose index 0 is L1. L1 also shows that a list may run on
  // over a newline.
  c.push_back(
      {"array lists: mixed, unknown member, types 6 and 2",
       "*DATA\n*TRACE LEVEL 2\nGAINWORD A 1. 2. 3.\nVALUEARRAY V [1] 5\nVALUEARRAY R [1] 1.5\nGATES 1D G [10]\n(1 2)\n"
       "GATES 1D H [10]\n(1 2)\nARRAYLIST M A V\nARRAYLIST U A NOPE ALSO\nARRAYLIST L1 G\n H\nARRAYLIST L2 R\n\n",
       8,
       {"***errorD18: ARRAYLIST: list members must all be of the same type -- M\n",
        "***errorD17: ARRAYLIST: list member not a known gain or value array -- NOPE\n",
        "arraylist table:\n[0] L1 (2 members) (type 6)\n (G) (H)\n[1] L2 (1 members) (type 2)\n (R)\n"},
       {"-- ALSO"}});
  c.push_back({"too many list members",
               "*DATA\nGAINWORD A 1. 2. 3.\nARRAYLIST L" + repeat(" A", 128) + "\n",
               8,
               {"***errorD19: ARRAYLIST: number of list members exceeded", "-- L\n"}});
  c.push_back({"repeated group", "*DATA\nGATEARRAY G 3 (1 2) 3 (2 3)\n", 8, {"D14", "-- 3\n"}});
  // Each array lacks its data and draws a D10. Counting from X0, X50 is the 51st warning and the
  // run quits there, before X51. The status is 8, although warnings alone give 4.
  c.push_back({"51 warnings end the run",
               "*DATA\n" +
                   [] {
                     std::string s;
                     for (int i = 0; i < 52; ++i) s += "VALUEARRAY X" + std::to_string(i) + " [10]\n";
                     return s;
                   }(),
               8,
               {"-- X50\n\nToo many semantic errors... quitting parser\n"},
               {"-- X51"}});
  c.push_back({"a hex number of 9 digits", "*DATA\nWORD A = @123456789\n", 0, {"hex number declared out of range"}});
  c.push_back(
      {"a decimal number beyond 32 bits",
       "*DATA\nGATES 1D G [99999999999]\n(1 2)\n",
       8,
       {"[line 2] \"GATES 1D G [99999999999...\"\n***errornumber does not fit in 32 bits", "-- 99999999999\n"}});
  c.push_back({"a 2-D gate of 33 points",
               "*DATA\nGATES 2D P [100, 100]\n(" +
                   [] {
                     std::string s;
                     for (int i = 1; i <= 33; ++i) s += " " + std::to_string(i) + " " + std::to_string(i);
                     return s;
                   }() +
                   ")\n\n",
               8,
               {"***error2D gate: more than 32 points, the rest ignored", "-- P\n"}});
  c.push_back({"2-D points outside the map",
               "*DATA\nGATES 2D P [10, 5]\n(1 1 10 1 5 5)\n\n",
               8,
               {"***errorD15", "***errorD16"}});
  c.push_back({"a file that ends inside a statement",
               "*DATA\nGATES 1D G [10]\n(1 2",
               1,
               {"***[line 2   ] \"(1 2...\"\nparse error, expecting `')''\n\n"}});
  // The declared size is 10 to the power 15, far beyond 32 bits, so the trace must stop at 64
  // entries instead of following it.
  c.push_back({"a huge value array is traced briefly",
               "*DATA\n*TRACE LEVEL 1\nVALUEARRAY H [100000, 100000, 100000]\n1 2\n",
               4,
               {"[write_idata (64)]\n", "D10"}});
  // H is a gate map, so the gain array H is refused, but its element line is still parsed. The
  // values 7 8 9 must not land in G, the last gain stored, which keeps its one element.
  c.push_back({"a refused gain array keeps off the previous gain",
               "*DATA\n*TRACE LEVEL 2\nGAINARRAY G\n1 (1. 2. 3.)\n"
               "GATES 1D H [10]\n(1 2)\nGAINARRAY H\n1 (7. 8. 9.)\n\n",
               8,
               {"D4 ", "start of gain table:\nG (1)\n",
                "    [1] (      1.000000000000       2.000000000000       3.000000000000)\n"},
               {"7.000000000000"}});
  // With no gain stored before it, the refused array leaves no index to write to: the message
  // gives -1 and begins with a bell character.
  c.push_back({"the first gain array refused",
               "*DATA\nGATES 1D H [10]\n(1 2)\nGAINARRAY H\n1 (7. 8. 9.)\n",
               8,
               {"D4 ", "\a***Sort bug: def_gain_array_element [-1]\n\n"}});
  return c;
}

// GoogleTest finds this overload through the namespace of `Case`; without it a failed row would be
// printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class StardataTable : public ::testing::TestWithParam<Case> {};

TEST_P(StardataTable, MessagesAndStatus) {
  const Case& c = GetParam();
  TempDir dir;
  const Result r = check(c.input, dir.path());
  EXPECT_EQ(r.status, c.status) << r.out;
  if (c.exact) {
    std::string whole;
    for (const std::string& s : c.shown) whole += s;
    EXPECT_EQ(r.out, whole);
  } else {
    // Moving `at` past each match enforces order and repetition: a string listed three times must
    // occur three times. The ASSERT ends the test because a missing string leaves no place to
    // search on from.
    size_t at = 0;
    for (const std::string& s : c.shown) {
      const size_t found = r.out.find(s, at);
      ASSERT_NE(found, std::string::npos) << "missing (in order): " << s << "\nin:\n" << r.out;
      at = found + s.size();
    }
  }
  for (const std::string& s : c.absent) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\nin:\n" << r.out;
}

// Test names may not hold the blanks and signs found in `what`, so the index is used. A row put in
// the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Cases, StardataTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

TEST(Stardata, MessageColumns) {
  TempDir dir;
  const Result r = check("*DATA\nGATES 1D G [100]\n(1 2)\nGATES 1D G [100]\n(1 2)\nVALUEARRAY V [2]\n", dir.path());
  EXPECT_EQ(line_starting(r.out, "***errorD4").find("--"), 60u) << r.out;
  EXPECT_EQ(line_starting(r.out, "***warningD10").find("--"), 60u) << r.out;
}

// The runs share one directory on purpose: later parts look at files that earlier runs left there,
// so their order matters.
TEST(Stardata, PolygonFiles) {
  TempDir dir;
  Result r =
      check("*DATA\nGATES 2D P [10, 10]\n(1 1 5 1 5 5)\n(2 2\n 3 3 4 2\n)\n\nGATES 2D Q [10,10]\n(1 2)\n", dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dir.file("P")), "{{1 1} {5 1} {5 5}}\n{{2 2} {3 3} {4 2}}\n");
  EXPECT_EQ(read_file(dir.file("Q")), "{{1 2}}\n");

  // At most 32 points are kept.
  std::string big = "*DATA\nGATES 2D BIG [100, 100]\n(";
  for (int i = 1; i <= 33; ++i) big += " " + std::to_string(i) + " 1";
  r = check(big + ")\n\n", dir.path());
  const std::string poly = read_file(dir.file("BIG"));
  EXPECT_NE(poly.find(" {32 1}}\n"), std::string::npos) << poly;
  EXPECT_EQ(poly.find("{33 1}"), std::string::npos) << poly;

  // A map that a syntax error interrupts leaves the earlier file alone, and
  // no temporary file behind.
  r = check("*DATA\nGATES 2D P [10, 10]\n(1 1 2 2)\n(3", dir.path());
  EXPECT_EQ(r.status, 1);
  // The polygon (1 1 2 2) was complete before the error, yet none of it may appear: the file is
  // replaced after the whole map has been read.
  EXPECT_EQ(read_file(dir.file("P")), "{{1 1} {5 1} {5 5}}\n{{2 2} {3 3} {4 2}}\n");
  // A link in the polygon file's place is replaced, not followed.
  write_file(dir.file("target"), "keep\n");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("L").c_str()), 0);
  r = check("*DATA\nGATES 2D L [10, 10]\n(3 3)\n\n", dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir.file("target")), "keep\n");
  EXPECT_EQ(read_file(dir.file("L")), "{{3 3}}\n");
  // `-A` lists hidden names too, so a leftover temporary file from a run above would show up. Each
  // newline becomes a blank, hence the one at the end.
  EXPECT_EQ(run({"/bin/sh", "-c", "ls -A " + dir.path() + " | sort | tr '\\n' ' '"}).out, "BIG L P Q target ");

  // A directory that cannot take the file: the map is still known.
  r = check("*DATA\nGATES 2D P [10, 10]\n(1 1)\n\nGATES 2D P [10, 10]\n(1 1)\n\n", dir.file("nodir"));
  // The second P can draw a D4 just because the first was entered in spite of the file that could
  // not be opened.
  EXPECT_EQ(r.status, 8) << r.out;
  EXPECT_NE(r.out.find("***Cannot open 'P'\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("***errorD4 "), std::string::npos) << r.out;
}

TEST(Stardata, FullNameTableKeepsChecking) {
  // 4096 distinct names fill the scanner's table; later names are still
  // checked by their text.
  std::string input = "*DATA\n";
  // Each WORD takes one place in the table. NEWMAP comes after it is full, so its second
  // declaration has to be caught without an entry there.
  for (int i = 0; i < 4096; ++i) input += "WORD W" + std::to_string(i) + "\n";
  input += "GATES 1D NEWMAP [10]\n(1 2)\nGATES 1D NEWMAP [10]\n(1 2)\n";
  TempDir dir;
  const Result r = check(input, dir.path());
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.out.find("***error: lexical name list full: namelist\n"), std::string::npos);
  EXPECT_NE(r.out.find("***errorD4 : gatemap/array/gain name already defined        -- NEWMAP\n"), std::string::npos)
      << r.out;
}

// The program: standard input in, messages on standard error only, polygon
// files in the current directory.
TEST(ZQstardata, Program) {
  TempDir dir;
  // The program puts polygon files in its working directory; `env -C` changes that for the child
  // alone, and the test process stays where it is.
  RunResult r = run({"/usr/bin/env", "-C", dir.path(), bin_path("ZQstardata")}, "anything\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  r = run({"/usr/bin/env", "-C", dir.path(), bin_path("ZQstardata")},
          "*DATA\nGATES 2D P [10, 10]\n(1 1 5 1 5 5)\n(2 2 3 3 4 2)\n\n*SPECTRA\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("P")), "{{1 1} {5 1} {5 5}}\n{{2 2} {3 3} {4 2}}\n");
  r = run({"/usr/bin/env", "-C", dir.path(), bin_path("ZQstardata")}, "*DATA\nGATES 1D G [100]\n(30 20)\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[line 3] \"(30 20)...\"\n"
            "***errorD3 : gatemap 1D: gate values wrong way round (need lowest first) -- \n\n");
}

}  // namespace
