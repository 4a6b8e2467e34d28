// The program's options, checks and output, run in-process on a spectrum
// held in memory; the option parser and the number conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "fake_input.h"
#include "pendro.h"
#include "program.h"

using namespace plosk::fit;
using plosk::fit::test::FakeInput;

namespace {

// The return value of zestrel and all the text it wrote to its output string. A refusal shows as
// status 8 with a single line in out.
struct ProgramRun {
  int status;
  std::string out;
};

// args is taken by value so that the program name can go in front as argv[0]. The pointers are
// collected only after that insert, because inserting can move the strings; args and argv then
// stay unchanged until zestrel has returned. The input is a reference, so a test can read the
// fake's call counters afterwards.
ProgramRun zestrel_with(std::vector<std::string> args, FakeInput& input) {
  args.insert(args.begin(), "Zestrel");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  setargs(static_cast<int>(argv.size()), argv.data());
  ProgramRun r;
  r.status = zestrel(input, r.out);
  return r;
}

// For cases that depend on the arguments alone: each run gets a fresh FakeInput with its default
// spectrum.
ProgramRun zestrel_args(std::vector<std::string> args) {
  FakeInput input;
  return zestrel_with(std::move(args), input);
}

// A complete argument list that the program accepts. The extra arguments go behind "-widths 4", so
// they should begin with an option name, or they would be read as further widths. They cannot
// replace an option already in the list, since the first occurrence counts; cases that need
// another -limit or -peaks spell out the whole list.
std::vector<std::string> base(std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"-spectrum", "s1", "-limit", "100", "200", "-peaks", "150", "-widths", "4"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// n values in steps of one, written with six decimals: numbers(3, 110) gives 110.000000,
// 111.000000 and 112.000000.
std::vector<std::string> numbers(int n, double from) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(std::to_string(from + i));
  return v;
}

}  // namespace

TEST(Program, RefusalsAreOneLineBeforeAnyOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The option under test comes last in this list and the two after it, so that the appended
  // numbers belong to it. The 31 peaks run from 110 to 140, inside the limits 100 to 200, which
  // leaves their count as the only thing wrong.
  std::vector<std::string> peaks31 = {"-spectrum", "s1", "-limit", "100", "200", "-widths", "4", "-peaks"};
  for (const std::string& v : numbers(31, 110)) peaks31.push_back(v);
  // 25 peaks pass the general maximum of 30 and are stopped by the lower one of 24.
  std::vector<std::string> peaks25 = {"-spectrum", "s1", "-limit", "100", "200", "-widths", "4", "-peaks"};
  for (const std::string& v : numbers(25, 110)) peaks25.push_back(v);
  std::vector<std::string> widths31 = {"-spectrum", "s1", "-limit", "100", "200", "-peaks", "150", "-widths"};
  for (const std::string& v : numbers(31, 3)) widths31.push_back(v);
  // Several rows break more than one rule and so pin the order of the checks: an empty command
  // line also lacks limits, peaks and widths, yet the spectrum is what gets reported, with the
  // missing name shown as 80 blanks.
  const Case cases[] = {
      {{}, "bad SPECTRUM argument:" + std::string(80, ' ')},
      {with(base(), {"-shape", "Gauss"}), "bad SHAPE argument (gauss|skew|skewtail|lorentz)Gauss"},
      {with(base(), {"-widthopt", "fixed"}), "bad WIDTHOPT argument (different|same|given)fixed"},
      {with(base(), {"-peakopt", "same"}), "bad PEAKOPT argument (different|given)same"},
      {with(base(), {"-order", "6"}), "invalid background polynomial order (0..5)"},
      {with(base(), {"-order", "-1"}), "invalid background polynomial order (0..5)"},
      {{"-spectrum", "s1", "-peaks", "150", "-widths", "4", "-limit", "100"}, "bad LIMIT argument"},
      {{"-spectrum", "s1", "-limit", "100", "x", "-peaks", "150", "-widths", "4"}, "bad LIMIT argument"},
      {peaks31, "too many PEAKS (max of 30)"},
      {{"-spectrum", "s1", "-limit", "100", "200", "-widths", "4"}, "no PEAKS argument(s) at all"},
      {{"-spectrum", "s1", "-limit", "100", "200", "-peaks", "nan", "-widths", "4"}, "no PEAKS argument(s) at all"},
      {widths31, "too many WIDTHS (max of 30)"},
      {{"-spectrum", "s1", "-limit", "100", "200", "-peaks", "150"}, "no WIDTHS argument(s) at all"},
      {with(base(), {"-shape", "skew"}), "no SKEWS argument(s) at all"},
      {with(base(), {"-shape", "skewtail"}), "SHAPE=skewtail requires WIDTHOPT=same|given or PEAKOPT=given"},
      {with(base(), {"-shape", "skewtail", "-widthopt", "given"}),
       "SHAPE=skewtail requires WIDTHOPT=same|given or PEAKOPT=given"},
      {with(base(), {"-shape", "skewtail", "-widthopt", "given", "-peakopt", "given"}), "no SKEWS argument(s) at all"},
      {with(base(), {"-shape", "skewtail", "-widthopt", "same"}),
       "no fit model for SHAPE=skewtail WIDTHOPT=same PEAKOPT=different"},
      {with(base(), {"-peakopt", "given"}), "no fit model for SHAPE=gauss WIDTHOPT=different PEAKOPT=given"},
      {peaks25, "too many PEAKS (max of 24)"},
      {{"-spectrum", "s1", "-limit", "100", "200", "-peaks", "150", "-widths", "0"},
       "invalid WIDTHS (must be greater than 0)"},
      {with(base(), {"-skews", "-2"}), "invalid SKEWS (must be greater than 0)"},
      {{"-spectrum", "nope", "-limit", "100", "200", "-peaks", "150", "-widths", "4"}, "spectrum not found: nope"},
      {{"-spectrum", "s1", "-limit", "-1", "200", "-peaks", "150", "-widths", "4"}, "first peak lies ouside spectrum: s1"},
      {{"-spectrum", "s1", "-limit", "0", "2000", "-peaks", "150", "-widths", "4"}, "last peak lies outside spectrum: s1"},
      {{"-spectrum", "s1", "-limit", "100", "200", "-peaks", "150", "99", "-widths", "4"},
       "some peaks lie outside fitting limits"},
      {{"-spectrum", "s1", "-limit", "100", "200", "-peaks", "150", "200.5", "-widths", "4"},
       "some peaks lie outside fitting limits"},
  };
  // Comparing the whole output, not just searching it, proves that nothing was printed ahead of
  // the message, such as the opening brace of the result list.
  for (const Case& c : cases) {
    const ProgramRun r = zestrel_args(c.args);
    EXPECT_EQ(r.status, 8) << c.message;
    EXPECT_EQ(r.out, c.message + "\n");
  }
  // From here the arguments are valid and the refusal comes from the state of the input, one
  // changed field for each fake.
  FakeInput off;
  off.connected = false;
  EXPECT_EQ(zestrel_with(base(), off).out, "can't connect to experiment\n");
  FakeInput m2;
  m2.ylength = 64;
  EXPECT_EQ(zestrel_with(base(), m2).out, "spectrum not 1d: s1\n");
  FakeInput big;
  // 65537 counts make channels 0 and 65536 both lie inside the spectrum, so the limit checks pass.
  // The range then holds 65536 - 0 + 1 = 65537 channels, one more than the maximum.
  big.counts.resize(65537);
  EXPECT_EQ(zestrel_with({"-spectrum", "s1", "-limit", "0", "65536", "-peaks", "150", "-widths", "4"}, big).out,
            "fitting over too many channels (65536 maximum)\n");
  // Failures of the library calls give the library's text.
  for (int which = 0; which < 3; ++which) {
    // The conditional below yields the field itself, not its value, so the assignment sets just
    // one of the three failures: 0 picks fail_srtit, 1 fail_sinq and 2 fail_sread.
    FakeInput f;
    (which == 0 ? f.fail_srtit : which == 1 ? f.fail_sinq : f.fail_sread) = 0x30005;
    const ProgramRun r = zestrel_with(base(), f);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "Channel outside the spectrum\n");
  }
}

TEST(Program, FirstContact) {
  // A misspelt or unknown option is named, with the usage for the terminal;
  // negative numbers are values, not options.
  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string>>{{"-peak", "150"}, {"-Spectrum", "s1"}, {"--bogus"}}) {
    FakeInput input;
    // The unknown option follows a complete valid list, so a program that overlooked it would go
    // on to fit and return 0 instead of 8.
    std::vector<std::string> a = base(extra);
    a.insert(a.begin(), "Zestrel");
    std::vector<const char*> argv;
    for (const std::string& w : a) argv.push_back(w.c_str());
    setargs(static_cast<int>(argv.size()), argv.data());
    // zestrel is called directly here because zestrel_with passes no error string. The refusal
    // must arrive in out and the usage in err, neither mixed with the other.
    std::string out, err;
    EXPECT_EQ(zestrel(input, out, &err), 8);
    EXPECT_EQ(out, "unknown option " + extra[0] + "\n");
    EXPECT_EQ(err, "usage: Zestrel -spectrum specname -limit lim1 lim2 ...\n");
  }
  // The message is about the value's range, which shows that -2 reached the check on SKEWS and was
  // not taken for an unknown option.
  EXPECT_EQ(zestrel_args(base({"-skews", "-2"})).out, "invalid SKEWS (must be greater than 0)\n");

  // A disc spectrum file needs no experiment; another name still does.
  FakeInput disc;
  disc.connected = false;
  disc.on_disc = true;
  EXPECT_EQ(zestrel_with(base(), disc).status, 0);
  disc.on_disc = false;
  EXPECT_EQ(zestrel_with(base(), disc).out, "can't connect to experiment\n");

  // A limit outside the spectrum: the message as it stands, and on standard
  // error which limit lies outside which channels.
  FakeInput input;
  // Only 3000 lies beyond the last channel, 1023, so the text on standard error names that limit
  // and not 270. The count given to setargs must match the ten entries of this array.
  const char* argv[] = {"Zestrel", "-spectrum", "s1", "-limit", "270", "3000", "-peaks", "300", "-widths", "4"};
  setargs(10, argv);
  std::string out, err;
  EXPECT_EQ(zestrel(input, out, &err), 8);
  EXPECT_EQ(out, "last peak lies outside spectrum: s1\n");
  EXPECT_EQ(err, "the fitting limit 3000 lies outside the spectrum's channels 0 .. 1023\n");
}

TEST(Program, OptionsAsTheyAreRead) {
  FakeInput in;
  // Trailing blanks of a value are not significant; -limit in either order;
  // a bad order is 2; a list stops at its first non-number.
  ProgramRun r = zestrel_with({"-spectrum", "s1", "-shape", "gauss  ", "-limit", "200", "100", "-order", "x", "-peaks",
                        "150.4", "-", "300", "-widths", "4"},
                       in);
  ASSERT_EQ(r.status, 0) << r.out;
  // The lone "-" ends the list after 150.4. Had 300 been read as well, there would be two peaks,
  // and the second would lie outside the limits 100 to 200.
  EXPECT_NE(r.out.find(" Number of peaks=    1\n"), std::string::npos);
  // A polynomial of order 2, taken because "x" is no number, has 2 + 1 = 3 coefficients.
  EXPECT_NE(r.out.find(" Number of background parameters=    3\n"), std::string::npos);
  EXPECT_NE(r.out.find(" Start channel=  100  End Channel=  200\n"), std::string::npos);
  EXPECT_EQ(in.sread_calls, 1);
  EXPECT_EQ(in.sread_first, 100);
  // Both limits are included: 200 - 100 + 1 = 101 channels, fetched in one call that starts at the
  // lower limit although it was given second.
  EXPECT_EQ(in.sread_count, 101);
  // The first occurrence of an option counts.
  r = zestrel_args({"-spectrum", "s1", "-limit", "100", "200", "-peaks", "150", "-widths", "4", "-order", "0",
                    "-order", "9"});
  // Order 0 leaves one background parameter. If the later 9 had counted, the run would have been
  // refused, as orders end at 5.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Number of background parameters=    1\n"), std::string::npos);
  // Widths given: the first width for every peak (held), in each row.
  r = zestrel_args({"-spectrum", "s1", "-limit", "100", "350", "-peaks", "150", "300", "-widths", "4", "9",
                    "-widthopt", "given"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The results are parsed back from the printed text, so these checks cover the output format
  // along with the fit. The second width, 9, must show up in neither row.
  const auto fitted = plosk::peakgen::read_fitted(r.out);
  ASSERT_EQ(fitted.size(), 2u) << r.out;
  EXPECT_EQ(fitted[0].fwhm, 4.0);
  EXPECT_EQ(fitted[1].fwhm, 4.0);
  EXPECT_EQ(fitted[1].dfwhm, 0.0);
}

TEST(Program, OutputIsTheBraceList) {
  const ProgramRun r = zestrel_args({"-spectrum", "s1", "-limit", "200", "100", "-peaks", "150", "-widths", "4"});
  ASSERT_EQ(r.status, 0) << r.out;
  // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
  EXPECT_EQ(r.out.rfind("{\n\n", 0), 0u);
  // The end of the brace list is four characters long, so end + 4 is the first character of the
  // two curve lines, background first and fit second.
  const size_t end = r.out.find("\n} \n");
  ASSERT_NE(end, std::string::npos);
  const std::string curves = r.out.substr(end + 4);
  const size_t nl = curves.find('\n');
  const std::string bg = curves.substr(0, nl);
  // The length leaves out the newline that ends the second line: of the characters after nl, all
  // but the last are kept.
  const std::string fit = curves.substr(nl + 1, curves.size() - nl - 2);
  EXPECT_EQ(curves.back(), '\n');
  // Each curve line is 31 characters of heading with the first channel and the channel count, then
  // 101 values of 12 characters, then 4 closing characters: 31 + 1212 + 4 = 1247.
  for (const std::string& line : {bg, fit}) {
    EXPECT_EQ(line.rfind(" {{         100         101 } {", 0), 0u) << line.substr(0, 60);
    EXPECT_EQ(line.size(), 31 + 101 * 12 + 4u);
    EXPECT_EQ(line.substr(line.size() - 4), " }} ");
  }
  const auto fitted = plosk::peakgen::read_fitted(r.out);
  ASSERT_EQ(fitted.size(), 1u);
  // The fit is checked against the planted values within four of its own stated errors, since an
  // exact match cannot be expected.
  EXPECT_NEAR(fitted[0].centroid, 150.0, 4 * fitted[0].dcentroid);
  EXPECT_NEAR(fitted[0].area, 20000.0, 4 * fitted[0].darea);
}

TEST(Fsarg, ValuesOneByOne) {
  const char* argv[] = {"Zestrel", "-peaks", "100.5", "200", "-widths", "4", "-limit", "-5", "100", "-e", "", "-Peaks",
                        "7", "-last"};
  setargs(14, argv);
  float v = 0;
  // Repeated calls with the same name walk through its values, so the order of these calls
  // matters: 100.5, then 200, then a failure at the next option. The second argument is the length
  // of the name.
  EXPECT_EQ(rlin("peaks", 5, &v), 0);
  EXPECT_EQ(v, 100.5f);
  EXPECT_EQ(rlin("peaks", 5, &v), 0);
  EXPECT_EQ(v, 200.0f);
  EXPECT_NE(rlin("peaks", 5, &v), 0) << "-widths is not a number";
  EXPECT_EQ(rlin("widths", 6, &v), 0);
  EXPECT_EQ(v, 4.0f);
  EXPECT_EQ(rlin("peaks", 5, &v), 0) << "another name in between starts afresh";
  EXPECT_EQ(v, 100.5f);
  int i = 0;
  EXPECT_EQ(intin("limit", 5, &i), 0);
  EXPECT_EQ(i, -5) << "values are never searched for";
  char text[kArgLength];
  // Starting values that the call has to change: an option with an empty value gives length 0 and
  // status 2, distinct from the -1 for an option with no value at all.
  int length = 99, status = 0;
  fsarg("e", 1, text, kArgLength, &length, &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(length, 0) << "an empty value";
  EXPECT_EQ(intin("Peaks", 5, &i), 0) << "names are case-sensitive";
  EXPECT_EQ(i, 7);
  // Set beforehand to show that a missing value leaves the length alone.
  length = 5;
  fsarg("last", 4, text, kArgLength, &length, &status);
  EXPECT_EQ(status, -1) << "an option given as the last argument";
  EXPECT_EQ(length, 5);
  EXPECT_EQ(txtin("nosuch", 6, text, 10, &length), -1);
  // For an absent option the text field is still filled with blanks over its whole length.
  EXPECT_EQ(std::string(text, 10), std::string(10, ' '));
  EXPECT_EQ(siglen("ab \t\n", 5), 2);
  EXPECT_EQ(siglen("   ", 3), 0);
  EXPECT_EQ(siglen("x", -3), -3);
  const std::string longer(40, '1');
  const char* argv2[] = {"Zestrel", "-order", longer.c_str()};
  setargs(3, argv2);
  EXPECT_NE(intin("order", 5, &i), 0) << "a value longer than 32 characters is not a number";
}

TEST(Conversions, NumbersAndNotNumbers) {
  struct Case {
    const char* text;
    bool integer, real;
    double value;
  };
  // The boundary rows: 2147483648 is one more than the largest 32-bit int but fits a float, 1e39
  // exceeds the largest float (about 3.4e38), and 1.5d2 has a Fortran exponent letter and means
  // 150.
  const Case cases[] = {
      {"42", true, true, 42},       {" -7 ", true, true, -7},   {"+3", true, true, 3},
      {"5.0", false, true, 5},      {"1.5d2", false, true, 150}, {"2E-1", false, true, 0.2},
      {".5", false, true, 0.5},     {"nan", false, false, 0},  {"inf", false, false, 0},
      {"1e39", false, false, 0},    {"0x10", false, false, 0}, {"", false, false, 0},
      {"-", false, false, 0},       {"1e", false, false, 0},   {"2147483648", false, true, 2147483648.0},
      {"12abc", false, false, 0},
  };
  for (const Case& c : cases) {
    // The text length is passed twice, by address and again by value at the end, the way Fortran
    // compilers pass the length of a character argument.
    const int one = 1, len = static_cast<int>(strlen(c.text));
    // -99 is the value of no case, so an untouched result can be told from a converted one, and
    // status starts non-zero so that success has to be set by the call.
    int iv = -99, status = -1;
    ctoi_(c.text, &one, &iv, &status, &len, len);
    EXPECT_EQ(status == 0, c.integer) << c.text;
    if (c.integer) {
      EXPECT_EQ(iv, static_cast<int>(c.value));
    } else {
      EXPECT_EQ(iv, -99) << "left as it was";
    }
    float fv = -99;
    ctor_(c.text, &one, &fv, &status, &len, len);
    EXPECT_EQ(status == 0, c.real) << c.text;
    if (c.real) {
      EXPECT_FLOAT_EQ(fv, static_cast<float>(c.value)) << c.text;
    }
  }
}
