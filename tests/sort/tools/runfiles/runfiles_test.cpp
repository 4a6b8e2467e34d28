// ZQrunfiles: descriptions read into records (in-process, a table of cases),
// then the program: the bytes of "rundata" as the sort reads them
// (big-endian, od), its messages and exit statuses, the trace listing, and
// failures that leave an earlier "rundata" as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runfile.h"
#include "runlist.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

// ---- the description, in-process -------------------------------------------------

TEST(RunList, RecordsFlagsAndBlockDefaults) {
  // Each case gives a description, the two flags and the records expected from it as volume, file,
  // start block and end block. A missing end block and an end block of 0 both stand for
  // 0x7fffffff, so "V f 5" and "V f 5 0" expect the same record.
  struct Case {
    const char* text;
    int autogain, init;
    std::vector<std::tuple<std::string, std::string, int32_t, int32_t>> records;
  } cases[] = {
      {"AUTOGAIN T INIT F\nVOL001 run12\n", 1, 0, {{"VOL001", "run12", 0, 0x7fffffff}}},
      {"AUTOGAIN F INIT T extra words\n", 0, 1, {}},
      {"AUTOGAIN t INIT TRUE\n", 0, 0, {}},  // only "T" sets a flag
      {"", 0, 0, {}},
      {"AUTOGAIN T INIT T\nV f 5\nV f 5 0\nV f 5 9\nV f +3 +7 more words\n",
       1,
       1,
       {{"V", "f", 5, 0x7fffffff}, {"V", "f", 5, 0x7fffffff}, {"V", "f", 5, 9}, {"V", "f", 3, 7}}},
      // Lines of fewer than two words are skipped; blanks, tabs and a last
      // line without its newline are fine.
      {"AUTOGAIN F INIT F\nonlyone\n\n  \t\nDISC\t/d/run*.gz  2147483647 0\r\nNULL x", 0, 0,
       {{"DISC", "/d/run*.gz", 2147483647, 0x7fffffff}, {"NULL", "x", 0, 0x7fffffff}}},
      {"AUTOGAIN F INIT F\nVOLUME12345 f\n", 0, 0, {{"VOLUME12345", "f", 0, 0x7fffffff}}},
  };
  for (const Case& c : cases) {
    runfiles::RunList list;
    std::string error;
    // ASSERT, since the checks below have no meaning for a refused description; the first refusal
    // ends the test.
    ASSERT_TRUE(runfiles::read_run_list(c.text, &list, &error)) << c.text << error;
    EXPECT_EQ(list.flags.autogain_requested, c.autogain) << c.text;
    EXPECT_EQ(list.flags.init_autogain_flag, c.init) << c.text;
    // The counts must agree before the loop indexes both lists, or it would read beyond the end of
    // the shorter one.
    ASSERT_EQ(list.records.size(), c.records.size()) << c.text;
    for (size_t i = 0; i < c.records.size(); ++i) {
      const datarec& r = list.records[i];
      // The comparison stops at the terminating zero of the name, so it says nothing of the bytes
      // behind it.
      EXPECT_EQ(r.vol_name, std::get<0>(c.records[i])) << c.text;
      EXPECT_EQ(r.file_name, std::get<1>(c.records[i])) << c.text;
      EXPECT_EQ(r.start_block, std::get<2>(c.records[i])) << c.text;
      EXPECT_EQ(r.end_block, std::get<3>(c.records[i])) << c.text;
      // Every other byte of the record is zero.
      datarec zero{};
      // Only the fields already compared are copied into the zeroed record, the name arrays whole.
      // The memcmp then fails on a nonzero byte in the remaining fields, actual_file_name among
      // them.
      std::memcpy(zero.vol_name, r.vol_name, sizeof r.vol_name);
      std::memcpy(zero.file_name, r.file_name, sizeof r.file_name);
      zero.start_block = r.start_block;
      zero.end_block = r.end_block;
      EXPECT_EQ(std::memcmp(&zero, &r, sizeof r), 0) << c.text;
    }
  }
}

TEST(RunList, BadDescriptionsAreRefusedWithTheirLine) {
  // "V " and 198 letters make 200 characters, one more than a line may have; the end of the test
  // cuts the same line to 199 and expects it to be read.
  const std::string long_line = "V " + std::string(198, 'f');  // 200 characters
  struct Case {
    // The text is a std::string, not a C string, because one case holds a zero byte. Its length is
    // given as 24: 18 characters for the first line with its newline, then "V f", the zero byte,
    // "g" and a newline.
    std::string text, error;
  } cases[] = {
      {"AUTOGAIN T\n", "***runfiles error: invalid file format for autogain\n"},
      {"\nV f\n", "***runfiles error: invalid file format for autogain\n"},
      {"GAIN T INIT F\n", "***runfiles error: invalid file format for autogain\n"},
      {"AUTOGAIN T RUN F\n", "***runfiles error: invalid file format for autogain INIT\n"},
      {"AUTOGAIN T INIT F\nV f x\n", "***runfiles error: invalid start block 'x' on line 2\n"},
      {"AUTOGAIN T INIT F\nV f 1O\n", "***runfiles error: invalid start block '1O' on line 2\n"},
      {"AUTOGAIN T INIT F\nV f 1 2147483648\n", "***runfiles error: invalid end block '2147483648' on line 2\n"},
      {"AUTOGAIN T INIT F\nV f 1 +\n", "***runfiles error: invalid end block '+' on line 2\n"},
      {"AUTOGAIN T INIT F\nV f -3\n", "***runfiles error: invalid start block '-3' on line 2\n"},
      {"AUTOGAIN T INIT F\nW g\nVOLUME123456 f\n",
       "***runfiles error: volume name longer than 11 characters on line 3\n"},
      {"AUTOGAIN T INIT F\n" + long_line + "\n", "***runfiles error: line longer than 199 characters on line 2\n"},
      {std::string("AUTOGAIN T INIT F\nV f\0g\n", 24), "***runfiles error: zero byte on line 2\n"},
  };
  for (const Case& c : cases) {
    runfiles::RunList list;
    std::string error;
    EXPECT_FALSE(runfiles::read_run_list(c.text, &list, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // 199 characters is the longest line.
  runfiles::RunList list;
  std::string error;
  // The newline is not counted: the line has 199 characters without it and is accepted.
  EXPECT_TRUE(runfiles::read_run_list("AUTOGAIN T INIT F\n" + long_line.substr(0, 199) + "\n", &list, &error)) << error;
  EXPECT_EQ(list.records.size(), 1u);
}

// ---- the program --------------------------------------------------------------------

RunResult zqrunfiles(const std::string& dir, const std::string& input, const std::vector<std::string>& env = {}) {
  // The program writes "rundata" into its working directory, so env changes to `dir` first. TRACE
  // is removed so that a value set in the tester's shell adds no output; the entries of `env`
  // follow the options, where env expects assignments, and can set it again.
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "TRACE", "-C", dir};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(bin_path("ZQrunfiles"));
  return run(argv, input);
}

// The bytes of a file from `offset` as od prints them.
std::string od(const std::string& path, long offset, int count, const char* type = "-tx1") {
  // --endian=big makes the four-byte words of -tx4 come out the same on a host of either byte
  // order, and -An drops the offset column.
  std::istringstream in(run({"/usr/bin/od", "--endian=big", "-An", type, "-j", std::to_string(offset), "-N",
                             std::to_string(count), path})
                            .out);
  // Joining the words with single blanks hides od's padding and line breaks, so the expected
  // strings need not follow its layout.
  std::string out, word;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// -1 tells a missing file from an empty one.
off_t size_of(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// -A lists names with a leading dot too, so a temporary file left behind would show. Newlines
// become blanks: a directory with only the run file gives "rundata " with the blank at the end.
std::string listing(const std::string& dir) {
  return run({"/bin/sh", "-c", "ls -A " + dir + " | tr '\\n' ' '"}).out;
}

TEST(ZQrunfiles, WritesTheBigEndianRunFile) {
  TempDir dir;
  const std::string rundata = dir.file("rundata");
  RunResult r = zqrunfiles(dir.path(), "AUTOGAIN T INIT F\nVOL001 run12\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // A header of 24 bytes and one record of 456.
  EXPECT_EQ(size_of(rundata), 480);
  // Six big-endian 32-bit words: the AUTOGAIN flag 1, the INIT flag 0, the record count 1 and
  // three zeros.
  EXPECT_EQ(od(rundata, 0, 24), "00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00");
  const std::string bytes = read_file(rundata);
  // The record starts at byte 24 with 12 bytes of volume name and two file names of 200 bytes
  // each. The blocks follow at 436 and 36 zero bytes at 444, which ends the record at 480.
  EXPECT_EQ(bytes.substr(24, 12), std::string("VOL001\0\0\0\0\0\0", 12));
  EXPECT_EQ(bytes.substr(36, 200), "run12" + std::string(195, '\0'));
  EXPECT_EQ(bytes.substr(236, 200), std::string(200, '\0'));  // actual_file_name
  EXPECT_EQ(od(rundata, 436, 8), "00 00 00 00 7f ff ff ff");
  EXPECT_EQ(bytes.substr(444, 36), std::string(36, '\0'));
  EXPECT_EQ(listing(dir.path()), "rundata ");

  // Blocks as given, big-endian; the run file library reads back what was
  // written; a file of the first line only has no records.
  r = zqrunfiles(dir.path(), "AUTOGAIN F INIT T\nA f1 5\nB f2 5 0\nC f3 5 9\nD f4 305419896 2\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(od(rundata, 0, 12, "-tx4"), "00000000 00000001 00000004");
  // The fourth record starts after the header and three records, and its blocks lie 412 bytes into
  // it (12 + 200 + 200). The start block 305419896 is 0x12345678, whose four bytes differ, so a
  // wrong byte order would show.
  EXPECT_EQ(od(rundata, 24 + 3 * 456 + 412, 8), "12 34 56 78 00 00 00 02");
  const std::string file = read_file(rundata);
  headerrec1 flags{};
  headerrec2 header{};
  std::vector<datarec> records;
  std::string error;
  ASSERT_TRUE(zqrun::decode_runfile({reinterpret_cast<const uint8_t*>(file.data()), file.size()}, &flags, &header,
                                    &records, &error))
      << error;
  ASSERT_EQ(records.size(), 4u);
  // Missing and 0 become the default, while 9 and 2 are kept. The last end block lies below its
  // start block, and the program takes it as given.
  const int32_t ends[] = {0x7fffffff, 0x7fffffff, 9, 2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].start_block, i < 3 ? 5 : 305419896);
    EXPECT_EQ(records[i].end_block, ends[i]);
  }
  EXPECT_EQ(header.nthfile, 0);
  EXPECT_EQ(header.assigned_flag, 0);
  r = zqrunfiles(dir.path(), "AUTOGAIN T INIT T\n");
  EXPECT_EQ(r.status, 0);
  // The file before this run held four records (1848 bytes); nothing of them may remain behind the
  // new header.
  EXPECT_EQ(size_of(rundata), 24);
  EXPECT_EQ(od(rundata, 0, 24, "-tx4"), "00000001 00000001 00000000 00000000 00000000 00000000");
  r = zqrunfiles(dir.path(), "");
  EXPECT_EQ(r.status, 0);
  // An empty description is no error: it gives a header with both flags 0 and no records.
  EXPECT_EQ(read_file(rundata), std::string(24, '\0'));
}

// The line "x" has fewer than two words, so it makes no record and no trace line. Names are
// right-aligned in eight columns.
TEST(ZQrunfiles, TraceListsEachRecord) {
  TempDir dir;
  const RunResult r = zqrunfiles(dir.path(), "AUTOGAIN T INIT F\nVOL001 run12\nx\nDISC /data/r7 3 4\n", {"TRACE=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "volume '  VOL001'/ file '   run12'/ start block:        0/ end block: 2147483647\n"
            "volume '    DISC'/ file '/data/r7'/ start block:        3/ end block:        4\n");
}

TEST(ZQrunfiles, ErrorsLeaveTheEarlierRunFileAsItWas) {
  TempDir dir;
  const std::string rundata = dir.file("rundata");
  // A good run file comes first, so that each failure below has something it could damage.
  ASSERT_EQ(zqrunfiles(dir.path(), "AUTOGAIN T INIT F\nVOL001 run12\n").status, 0);
  const std::string before = read_file(rundata);
  struct Case {
    std::string input, err;
  } cases[] = {
      {"AUTOGAIN T\nV f\n", "***runfiles error: invalid file format for autogain\n"},
      {"AUTOGAIN T RUN F\nV f\n", "***runfiles error: invalid file format for autogain INIT\n"},
      {"AUTOGAIN T INIT F\nV f 1 2\nV g 1 z\n", "***runfiles error: invalid end block 'z' on line 3\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = zqrunfiles(dir.path(), c.input);
    EXPECT_EQ(r.status, 8) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    EXPECT_EQ(read_file(rundata), before) << c.input;
  }

  // Writing fails: the file size limit (SIGXFSZ ignored, as the shell
  // leaves it to the program).
  RunResult r = run({"/bin/bash", "-c",
                     "cd " + dir.path() + " && ulimit -f 0 && trap '' XFSZ && exec " + bin_path("ZQrunfiles")},
                    "AUTOGAIN F INIT F\nV f\n", std::chrono::seconds(30), {"TRACE=0"});
  // With a limit of zero blocks the first write already fails. The ignored signal lets it return
  // an error (EFBIG), which the program can report, instead of ending the process.
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "***runfiles error:\nwriting runfiles info line: File too large\n");
  EXPECT_EQ(read_file(rundata), before);
  EXPECT_EQ(listing(dir.path()), "rundata ");  // no half-written file left behind

  // "rundata" cannot be made: a directory in its place, a directory that is
  // gone.
  TempDir other;
  // A directory cannot be replaced by a file, so the program must fail and leave it in place.
  ASSERT_EQ(mkdir(other.file("rundata").c_str(), 0755), 0);
  r = zqrunfiles(other.path(), "AUTOGAIN F INIT F\nV f\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "***runfiles error:\nfopen: Is a directory\n");
  EXPECT_EQ(listing(other.path()), "rundata ");
  // The shell removes the directory it stands in before it starts the program. A name can no
  // longer be created there, which gives "No such file or directory".
  r = run({"/bin/sh", "-c", "mkdir " + other.file("gone") + " && cd " + other.file("gone") + " && rmdir ../gone && exec " +
                                bin_path("ZQrunfiles")},
          "AUTOGAIN F INIT F\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "***runfiles error:\nfopen: No such file or directory\n");
}

}  // namespace
