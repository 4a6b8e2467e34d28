// EBformcheck: a table of descriptions with the messages, the sort-format
// and configuration files and the exit status each must give (the check run
// in-process), then the program's usage and its file errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formcheck.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

// Builds small detector descriptions as strings, runs the check on them inside the test process
// and compares what comes back with a table row. The builders below make the text, cases() pairs
// it with the expected results, and one parameterised test feeds each row through check() in a
// fresh directory. The last test starts the real program instead, because default file names, the
// usage text and exit status 255 belong to it. This header opens the configuration file even for
// an empty description, so the rows hold just the lines after it.
const std::string kHeader = "0      Header          0    0    0    0    0\n";

// The return value and the full text of both streams and both output files, kept as copies so that
// a row can be compared after the streams are closed.
struct Result {
  int status;
  std::string out, err, sort, config;
};

// The output files are named sf and cf inside dir, so a second call with the same dir would write
// to the same paths. The table test makes a new TempDir per row for that reason.
Result check(const TempDir& dir, const std::string& description) {
  write_file(dir.file("desc"), description);
  char *ob = nullptr, *eb = nullptr;
  size_t on = 0, en = 0;
  FILE* out = open_memstream(&ob, &on);
  FILE* err = open_memstream(&eb, &en);
  Result r;
  r.status = ebformcheck::check(dir.file("desc"), dir.file("sf"), dir.file("cf"), out, err);
  // A memory stream sets its buffer pointer and length only on a flush or close, so both closes
  // must come before the assign calls. The buffers come from malloc and stay the caller's, hence
  // the two frees after the copies.
  fclose(out);
  fclose(err);
  r.out.assign(ob, on);
  r.err.assign(eb, en);
  free(ob);
  free(eb);
  r.sort = read_file(dir.file("sf"));
  r.config = read_file(dir.file("cf"));
  return r;
}

// Takes statements without a line end and indents them by two blanks. The semicolons must be in
// the strings already, which lets a row leave one out on purpose.
std::string subdet(const std::string& name, const std::vector<std::string>& lines) {
  std::string s = "subdetector(" + name + ")\n";
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s + "end_subdetector\n";
}

// An element of lines may itself hold several lines, as items(7) does; then just its first line is
// indented and an empty line follows the last.
std::string format(const std::string& name, const std::vector<std::string>& lines) {
  std::string s = "format(" + name + ")\n";
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s + "end_format\n";
}

// Names run from i0 to i(n-1), so items(3) gives i0, i1 and i2. Another kind, such as an unknown
// word, makes n bad lines at once.
std::string items(int n, const char* kind = "item") {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(kind) + " i" + std::to_string(i) + ";\n";
  return s;
}

// Four items here and three in kBgo are the sizes the clover check asks for; rows that need a
// wrong size build their own subdetector.
const std::string kGe = subdet("Ge", {"item e;", "item t;", "item x;", "item y;"});
const std::string kBgo = subdet("BGO", {"item b1;", "item b2;", "item b3;"});

// One row of the table. The status is the number of errors counted, with 254 as its ceiling, and
// compatible chooses the closing verdict; it defaults to false, so a row that expects success must
// end with true.
struct Case {
  const char* what;
  std::string description;
  int status;
  std::string sort;                // the whole sort-format file
  std::string config;              // the configuration lines after the header
  std::vector<std::string> shown;  // in this order on standard output
  bool compatible = false;
};

// googletest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct instead of the row's description.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// New rows are best put at the end: the test names come from the position in this vector, so a row
// put in the middle renames those after it.
std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"empty", "", 0, "", "", {}, true});
  // Text after a closed comment on the same line is ignored too: "rest" causes no error. The pair
  // of stars inside the second comment does not disturb the lines after it.
  c.push_back(
      {"only comments", "// one\n  /* two */ rest\n/* three\n four ** five\n x*/\n\n\t\n", 0, "", "", {}, true});
  // The Detector line has no format and would count as an error if it were read; status 0 proves
  // that it was skipped.
  c.push_back({"an unclosed comment skips every line", "/* open\nDetector <G, TAPERED>\n", 0, "", "", {}, true});
  // Here the comment has ended before the Detector line, so that line is read and its missing
  // format is the single error.
  c.push_back({"a comment closes at the first * of a later line only",
               "/* open\n a */ b */\n c / * d */\nDetector <G, TAPERED>\n",
               1,
               "",
               "",
               {"Detector G found for detector type TAPERED ...\n", "   no format found for G\n"}});
  // Each Ge item is repeated for the prefixes A to D after a tag word, giving Atag,Ae,At,Ax,Ay and
  // so on. The two ranges are 26 wide and adjoin: 30 to 55, then 56 to 81. The configuration line
  // carries the item counts, 4 for Ge and 3 for BGO.
  c.push_back({"clover",
               kGe + kBgo + format("CL", {"Ge ge;", "BGO bgo;"}) + "Detector <CL, CLOVER>\n",
               0,
               "Ge[30:55] (Atag,Ae,At,Ax,Ay,\n"
               "           Btag,Be,Bt,Bx,By,\n"
               "           Ctag,Ce,Ct,Cx,Cy,\n"
               "           Dtag,De,Dt,Dx,Dy)\n"
               "BGO[56:81] ( b1, b2, b3)\n",
               "2      Clover         26   36    4  116    3\n",
               {"Subdetector Ge ...\n   found  <e> <e> 7...\n", "   found 4 adc words ...\n", "Format CL  ...\n",
                "   found subdet <Ge> <ge> 5...\n", "   found 2 subdets/adcs ...\n",
                "Detector CL found for detector type CLOVER ...\n", "Checking detector CL: type CLOVER ...\n",
                "   0 items, plus 0 dummied and 2 subdetectors defined ...\n", "Put: 0 nsubitems 4 type 1 <e>\n"},
               true});
  // Without BGO the Ge range starts at 36 and ends at 36 + 26 - 1 = 61. The dummy and the skipped
  // item count towards the required four but are not written, so the configuration says 2. A
  // quality item e splits into eq:3 and edat:13, 16 bits together.
  c.push_back({"clover with a Ge subdetector only, quality bits",
               subdet("Ge", {"item_q e;", "dummy_item d;", "item t;", "skip_item s;"}) + format("C1", {"Ge g;"}) +
                   "Detector <C1, CLOVER>\n",
               0,
               "Ge[36:61] (Atag,Aeq:3,Aedat:13,At,\n           Btag,Beq:3,Bedat:13,Bt,\n"
               "           Ctag,Ceq:3,Cedat:13,Ct,\n           Dtag,Deq:3,Dedat:13,Dt)\n",
               "2      Clover         26   36    2  116    0\n",
               {"Put: 1 nsubitems 2 type 0 <d>\n"},
               true});
  // One item where three are needed. The two messages together count as one error, and the good Ge
  // part is not written either.
  c.push_back({"clover whose BGO subdetector is wrong",
               kGe + subdet("BGO", {"item b;"}) + format("CL", {"Ge ge;", "BGO bgo;"}) + "Detector <CL, CLOVER>\n",
               1,
               "",
               "",
               {"   subdetector BGO must have 3 items (including dummies)\n   bad Clover format\n"}});
  // Here the subdetector is right and the plain item beside it is what spoils the format.
  c.push_back({"clover with a plain item",
               kGe + format("CL", {"Ge ge;", "item x;"}) + "Detector <CL, CLOVER>\n",
               1,
               "",
               "",
               {"   bad Clover format\n"}});
  // DESC stands for the path of the description, which is known only once the test has its
  // directory. The verdict is listed here as well, to show that it follows the error.
  c.push_back({"a detector without a format",
               "Detector <X, TAPERED>\n",
               1,
               "",
               "",
               {"Checking detector X: type TAPERED ...\n   no format found for X\n",
                "\nFile DESC\nis not compatible with Euroball event format (QDOC312)\n"}});
  // Seven is the largest direct list that passes; the next row shows that eight is refused. A
  // direct list is written under the name of the format, here T.
  c.push_back({"tapered direct list of 7",
               format("T", {items(7)}) + "Detector <T, TAPERED>\n",
               0,
               "T[0:35] (i0,i1,i2,i3,i4,i5,i6)\n",
               "3      Taper          36    0    7    0    0\n",
               {},
               true});
  c.push_back({"tapered with 8 items",
               format("T", {items(8)}) + "Detector <T, TAPERED>\n",
               1,
               "",
               "",
               {"   8 items, plus 0 dummied and 0 subdetectors defined ...\n   bad Taper format\n"}});
  // In a format item_q a gives plain a, whereas in a subdetector it would give aq:3,adat:13. Four
  // entries less two dummies leave the 2 in the configuration line.
  c.push_back({"item_q is a plain item in a format; dummies are not written",
               format("T", {"item_q a;", "dummy_item b;", "skip_item c;", "item d;"}) + "Detector <T, TAPERED>\n",
               0,
               "T[0:35] (a,d)\n",
               "3      Taper          36    0    2    0    0\n",
               {"   2 items, plus 2 dummied and 0 subdetectors defined ...\n"},
               true});
  // Once a subdetector is used, the list is written under the fixed name Taper and not under T.
  // The four entries of G meet the size rule although two of them are dummies.
  c.push_back({"tapered Ge only",
               subdet("G", {"item_q e;", "dummy_item d;", "item t;", "skip_item s;"}) + format("T", {"G g;"}) +
                   "Detector <T, TAPERED>\n",
               0,
               "Taper[0:35] (eq:3,edat:13,t)\n",
               "3      Taper          36    0    2    0    0\n",
               {"   1 subdetector found (assume GE only)\n"},
               true});
  // The first subdetector in the format is taken as Ge and the second as BGO. In the second,
  // item_q a stays a plain a and the dummy c is dropped, which leaves the counts 4 and 2.
  c.push_back({"tapered Ge and BGO: the second part plain",
               subdet("G", {"item e;", "item t;", "item u;", "item v;"}) +
                   subdet("B", {"item_q a;", "item b;", "dummy_item c;"}) + format("T", {"G g;", "B b;"}) +
                   "Detector <T, TAPERED>\n",
               0,
               "Taper[0:35] (e,t,u,v,a,b)\n",
               "3      Taper          36    0    4    0    2\n",
               {"   2 subdetectors found (assume GE+BGO)\n"},
               true});
  // The size rule for the first subdetector holds here too: one entry where four are needed is a
  // single error, and neither file gets a line.
  c.push_back({"tapered Ge of the wrong size",
               subdet("G", {"item e;"}) + format("T", {"G g;"}) + "Detector <T, TAPERED>\n",
               1,
               "",
               "",
               {"   subdetector G must have 4 items (including dummies)\n   bad Taper format\n"}});
  // The three items are repeated for the prefixes A to G. Both detectors use subdetector C, and
  // its block is written once per Detector line, in input order. The last configuration column is
  // 0 without the sum and 1 with it.
  c.push_back({"cluster, with and without BGO sum",
               subdet("C", {"item e;", "item_q t;", "item p;"}) + subdet("S", {"item s;"}) + format("K1", {"C c;"}) +
                   format("K2", {"C c;", "S s;"}) + "Detector <K1, CLUSTER>\nDetector <K2, CLUSTER>\n",
               0,
               "C[62:76] (Atag,Ae,Atq:3,Atdat:13,Ap,\n          Btag,Be,Btq:3,Btdat:13,Bp,\n"
               "          Ctag,Ce,Ctq:3,Ctdat:13,Cp,\n          Dtag,De,Dtq:3,Dtdat:13,Dp,\n"
               "          Etag,Ee,Etq:3,Etdat:13,Ep,\n          Ftag,Fe,Ftq:3,Ftdat:13,Fp,\n"
               "          Gtag,Ge,Gtq:3,Gtdat:13,Gp)\n"
               "C[62:76] (Atag,Ae,Atq:3,Atdat:13,Ap,\n          Btag,Be,Btq:3,Btdat:13,Bp,\n"
               "          Ctag,Ce,Ctq:3,Ctdat:13,Cp,\n          Dtag,De,Dtq:3,Dtdat:13,Dp,\n"
               "          Etag,Ee,Etq:3,Etdat:13,Ep,\n          Ftag,Fe,Ftq:3,Ftdat:13,Fp,\n"
               "          Gtag,Ge,Gtq:3,Gtdat:13,Gp)\n"
               "S[97:111] ( s)\n",
               "1      Cluster        15   62    3  142    0\n1      Cluster        15   62    3  142    1\n",
               {},
               true});
  // The subdetector C is of the right size, so the item x in front of it is the sole cause of the
  // error.
  c.push_back(
      {"cluster with an item",
       subdet("C", {"item e;", "item t;", "item p;"}) + format("K", {"item x;", "C c;"}) + "Detector <K, CLUSTER>\n",
       1,
       "",
       "",
       {"   bad Cluster format\n"}});
  // An empty format is good for this type: it gets its configuration line but nothing in the
  // sort-format file. Compare the empty ANCILLARY_FERA format below, which is an error.
  c.push_back({"cluster_full",
               format("F", {}) + "Detector <F, CLUSTER_FULL>\n",
               0,
               "",
               "4      Cluster        15   62    3  142    2\n",
               {},
               true});
  // One format may serve several detectors: R is used seven times and V twice. Output follows the
  // order of the Detector lines. A direct list with a single number is written as R[255], not as a
  // range, while a list from a subdetector is named Taper and splits its quality items.
  c.push_back({"the family of types",
               subdet("A", {"item a1;", "item_q a2;"}) + format("V", {"A a;"}) + format("R", {"item r1;", "item r2;"}) +
                   "Detector <V, ANCILLARY_VXI>\nDetector <R, ANCILLARY_FERA>\nDetector <R, MASTER_TRIGGER>\n"
                   "Detector <R, BGOBALL_RAW>\nDetector <R, BGOBALL>\nDetector <R, VXI_DIAGNOSTIC>\n"
                   "Detector <R, USER_DEFINED>\nDetector <R, TOTAL_GE>\nDetector <V, ANCILLARY_SEGM>\n",
               0,
               "Taper[171:174] (a1,a2q:3,a2dat:13)\nR[171:249] (r1,r2)\nR[255] (r1,r2)\nR[157:168] (r1,r2)\n"
               "R[169] (r1,r2)\nR[256] (r1,r2)\nR[256] (r1,r2)\nR[170] (r1,r2)\nTaper[180:219] (a1,a2q:3,a2dat:13)\n",
               "5      AncillaryVXI    5  171    2    0    0\n6      AncillaryFERA  80  171    2    0    0\n"
               "7      AncillaryVXI    1  255    1    0    0\n9      BallRaw       157  168    12    0    0\n"
               "10     BallSum       169  169     1    0    0\n10     BallSum         1  256     1    0    0\n"
               "10     UserDef         1  300     1    0    0\n13     TotalGe       170  170     1    0    0\n"
               "10     UserDef        40  180     4    0    0\n",
               {"   1 subdetectors found \n"},
               true});
  // For this type the configuration line is written in spite of the error, with 0 as the item
  // count. A bad tapered, clover or cluster format leaves no such line.
  c.push_back({"a bad family format still has its configuration line",
               format("E", {}) + "Detector <E, ANCILLARY_FERA>\n",
               1,
               "",
               "6      AncillaryFERA  80  171    0    0    0\n",
               {"   bad AncillaryFERA format\n"}});
  // The unknown line frob still counts as one of the 2 adc words but is not written, so the list
  // is just (a). With the unknown reference Q that makes two errors, yet the detector gets its
  // lines in both files. A subdetector's list keeps the range form even for one number, 300:300.
  c.push_back(
      {"unknown lines and references",
       subdet("S", {"frob x;", "item a;"}) + format("S", {"S s;", "Q q;"}) + "Detector <S, USER_DEFINED>\n",
       2,
       "Taper[300:300] (a)\n",
       "10     UserDef         1  300     1    0    0\n",
       {"   unknown type <frob> ...\n", "   found 2 adc words ...\n", "   found invalid item specifier <Q>\n"}});
  // The refused line is quoted with its line end, hence the break before the closing bracket. Four
  // statements are reported while the status is 3, so do not work out a status by counting
  // messages.
  c.push_back({"invalid statements",
               "Detector V, TAPERED\nDetector <\nformat\nsubdetector stray\n",
               3,
               "",
               "",
               {"Invalid Detector statement: <Detector V, TAPERED\n>\n", "Invalid Detector statement: <Detector <\n>\n",
                "Invalid Format statement: <format\n>\n", "Invalid Subdetector statement: <subdetector stray\n>\n"}});
  // V has no format either, but the unknown type is reported in its place and only one error is
  // counted.
  c.push_back({"a type that does not exist",
               "Detector <V, NOSUCH>\n",
               1,
               "",
               "",
               {"Detector V found for detector type NOSUCH ...\n   unknown detector type <NOSUCH>\n"}});
  // A name runs up to its semicolon; without one it takes in the line end, which then reaches the
  // sort-format file unchanged. This is not counted as an error.
  c.push_back({"a name without its semicolon keeps its line end",
               format("T", {"item a", "item b;"}) + "Detector <T, TAPERED>\n",
               0,
               "T[0:35] (a\n,b)\n",
               "3      Taper          36    0    2    0    0\n",
               {},
               true});
  // The detector U has no format and would raise an error if it were read, so status 0 shows that
  // reading stopped at eb_main.
  c.push_back({"eb_main ends the description",
               format("T", {"item a;"}) + "Detector <T, TAPERED>\neb_main\n"
                                          "Detector <U, TAPERED>\n",
               0,
               "T[0:35] (a)\n",
               "3      Taper          36    0    1    0    0\n",
               {},
               true});
  // Three errors: the 17th entry, a name of 26 + 7 = 33 characters, and the tapered format, whose
  // 16 kept entries are more than the seven allowed.
  c.push_back(
      {"too many entries and too long names",
       format("T", {items(17)}) + format("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", {}) + "Detector <T, TAPERED>\n",
       3,
       "",
       "",
       {"   too many entries in T (at most 16)\n", "   found 16 subdets/adcs ...\n",
        "   name too long (at most 31 characters) <ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456>\n", "   bad Taper format\n"}});
  // Names run from S0 to S16, so the refused one is the 17th. The lambda is there because the text
  // needs a loop inside an initialiser.
  c.push_back({"too many subdetectors",
               [] {
                 std::string s;
                 for (int i = 0; i < 17; ++i) s += subdet("S" + std::to_string(i), {"item a;"});
                 return s;
               }(),
               1,
               "",
               "",
               {"   too many subdetectors (at most 16): S16\n"}});
  // Twenty blocks of 15 unknown lines give 300 bad lines. An exit status keeps just eight bits, so
  // 300 would come out as 44, and 255 is what the program returns for file errors; the ceiling of
  // 254 keeps clear of both.
  c.push_back({"an error count beyond 254 stays below 255",
               [] {
                 std::string s;
                 for (int i = 0; i < 20; ++i) s += subdet("S", {items(15, "frob")});
                 return s;
               }(),
               254,
               "",
               "",
               {}});
  return c;
}

// Holds no state of its own; it exists to tie the Case parameter to the test below.
class FormcheckTable : public ::testing::TestWithParam<Case> {};

TEST_P(FormcheckTable, OutputsAndStatus) {
  const Case& c = GetParam();
  TempDir dir;
  const Result r = check(dir, c.description);
  EXPECT_EQ(r.status, c.status) << r.out;
  EXPECT_EQ(r.sort, c.sort) << r.out;
  EXPECT_EQ(r.config, kHeader + c.config) << r.out;
  // The search for a text starts where the one before it ended, which is what makes the order in
  // shown count.
  size_t at = 0;
  for (std::string s : c.shown) {
    if (const size_t d = s.find("DESC"); d != std::string::npos) s.replace(d, 4, dir.file("desc"));
    const size_t found = r.out.find(s, at);
    // Must be an ASSERT: with npos the sum on the next line would wrap round and the later
    // searches would start at a false place.
    ASSERT_NE(found, std::string::npos) << "missing (in order): " << s << "\nin:\n" << r.out;
    at = found + s.size();
  }
  // The good verdict has a blank before its first line end and the bad one has not, so the two
  // texts cannot share a format.
  const std::string verdict =
      c.compatible ? "\nFile " + dir.file("desc") + " \nis compatible with Euroball event format (QDOC312)\n"
                   : "\nFile " + dir.file("desc") + "\nis not compatible with Euroball event format (QDOC312)\n";
  // The min keeps the unsigned subtraction from wrapping when the output is shorter than the
  // verdict. Such an output is then compared whole and fails instead of throwing.
  EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), verdict.size())), verdict);
  // Errors in a description are reported on standard output, so this stream stays empty for bad
  // rows too.
  EXPECT_EQ(r.err, "");
}

// Test names may hold only letters, digits and underscores, so the free text in what cannot serve
// and the index is used: the first row is case0.
INSTANTIATE_TEST_SUITE_P(Cases, FormcheckTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

TEST(EBformcheck, UsageDefaultsAndFileErrors) {
  TempDir dir;
  // Without arguments the program explains itself on standard output and ends with 0, not with an
  // error.
  RunResult r = run({bin_path("EBformcheck")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Usage: arg1=filename arg2=sort-format-file arg3=config-file\n");

  write_file(dir.file("desc"), kGe + kBgo + format("CL", {"Ge ge;", "BGO bgo;"}) + "Detector <CL, CLOVER>\n");
  // Only the description is named, so the output files take their default names in the working
  // directory. env -C moves the program into the temporary directory, which keeps them out of the
  // directory the tests run in.
  r = run({"/usr/bin/env", "-C", dir.path(), bin_path("EBformcheck"), "desc"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("is compatible with Euroball event format (QDOC312)\n"), std::string::npos);
  EXPECT_EQ(read_file(dir.file("euroball.cf")), kHeader + "2      Clover         26   36    4  116    3\n");
  EXPECT_EQ(read_file(dir.file("sort-format")).substr(0, 11), "Ge[30:55] (");

  // Status 255 is set apart for files that cannot be opened, since the error count stops at 254.
  r = run({bin_path("EBformcheck"), dir.file("missing")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Description file opening: No such file or directory\n");

  // An unwritable sort-format path: nothing else is changed either.
  write_file(dir.file("old.cf"), "old\n");
  // The configuration file exists beforehand with known content, so any early truncation of it
  // would show.
  r = run({bin_path("EBformcheck"), dir.file("desc"), dir.file("nodir/sf"), dir.file("old.cf")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Sort format file opening: No such file or directory\n");
  EXPECT_EQ(read_file(dir.file("old.cf")), "old\n");
  // Now the sort-format path is good and the configuration path is not. No earlier run used the
  // name sf, so finding it afterwards could only mean that this run left it.
  r = run({bin_path("EBformcheck"), dir.file("desc"), dir.file("sf"), dir.file("nodir/cf")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Euroball config file opening: No such file or directory\n");
  struct stat st;
  EXPECT_NE(stat(dir.file("sf").c_str(), &st), 0) << "no half-made outputs";
}

}  // namespace
