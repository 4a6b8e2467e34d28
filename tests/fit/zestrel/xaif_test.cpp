// The peak fitter's unit-based spectrum adapter over libpendro, on spectrum
// files: made and read back by the specfile tool, read and written through
// the units across their 256-channel buffers, every status code, and the
// xaif2 entries; and the program holds the adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "pendro.h"
#include "testsupport.h"
#include "xaif.h"

namespace {

using plosk::test::TempDir;

// Fills a name with blanks up to the fixed field length that the adapter's entries are given. s
// must not be longer than n: the unsigned difference would wrap round to a huge count and
// std::string would throw.
std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Runs the tool as a process of its own and returns what it printed. The check is an EXPECT
// because an ASSERT can only stand in a function that returns void, so after a failure the caller
// still goes on with whatever output there was.
std::string specfile(const std::vector<std::string>& args) {
  std::vector<std::string> argv{plosk::test::bin_path("specfile")};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = plosk::test::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The counts of array 1 as specfile prints them.
std::vector<int> counts_of(const std::string& path) {
  std::istringstream in(specfile({"counts", path, "1"}));
  std::vector<int> v;
  for (long long x; in >> x;) v.push_back(static_cast<int>(x));
  return v;
}

std::string text_of(const std::string& path, int number) {
  std::string t = specfile({"text", path, "information", std::to_string(number)});
  // Drops the one newline that ends the printout, so that callers can compare the bare text.
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// The identifier halves of a spectrum file.
struct Id {
  // -1 marks a half that has not been filled in.
  int lo = -1, hi = -1;
};
// Looks up the identifier for a path through getid, with the path as a field of 200 characters. If
// that fails the test is marked as failed and both halves stay -1.
Id id_of(const std::string& path) {
  Id id;
  const std::string name = padded(path, 200);
  const int zero = 0;
  EXPECT_EQ(getid(&id.lo, &id.hi, name.data(), &zero, 200), 0);
  return id;
}

// The unit table xaif1c is global and outlives a single test. TearDown closes what a test left
// open, including one that an ASSERT ended early; otherwise the next test would find its unit
// already open.
class Xaif : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int u = 1; u <= XAIF_UNITS; ++u) {
      // The capture keeps messages from this clean-up out of the test log. It has to be ended
      // within the same turn of the loop, since googletest allows just one capture of standard
      // error at a time.
      testing::internal::CaptureStderr();
      if (xaif1c.unit[u - 1].status != 0) clsspr(&u);
      testing::internal::GetCapturedStderr();
    }
  }
  TempDir dir_;
};

TEST_F(Xaif, ReadsAOneDimensionalSpectrumAcrossItsBuffers) {
  const std::string path = dir_.file("s1d");
  specfile({"create", path, "--dim", "1", "--base", "100", "--range", "700", "--type", "5", "--seed", "7"});
  // The reference values come from the tool and not from the adapter, so an error in the adapter
  // cannot hide by appearing on both sides.
  const std::vector<int> expected = counts_of(path);
  ASSERT_EQ(expected.size(), 700u);
  const Id id = id_of(path);
  const int unit = 2;
  ASSERT_EQ(opnspr(&unit, &id.lo, &id.hi), 0);
  EXPECT_EQ(xaif1c.unit[1].status, 1);
  // Units count from 1 and the table from 0, so unit 2 is entry 1. Its identifier joins the two
  // halves, with hi in the upper 16 bits.
  EXPECT_EQ(xaif1c.unit[1].id, (id.hi << 16) | id.lo);
  int xf = -1, xl = -1, lo = -1, hi = -1, yf = -1, yl = -1;
  ASSERT_EQ(infsp(&unit, &xf, &xl, &lo, &hi, &yf, &yl), 0);
  EXPECT_EQ(xf, 100);
  // The second value is the number of channels and not the last channel, which is 799 here.
  EXPECT_EQ(xl, 700);
  EXPECT_EQ(lo, *std::min_element(expected.begin(), expected.end()));
  EXPECT_EQ(hi, *std::max_element(expected.begin(), expected.end()));
  EXPECT_EQ(yf, 0);
  EXPECT_EQ(yl, 0);
  float real = -1;
  ASSERT_EQ(presp(&unit, &real), 0);
  EXPECT_EQ(real, 0.0f);
  // Every channel, in order and then backwards, through three buffers.
  for (int pass = 0; pass < 2; ++pass) {
    // 700 channels need buffers of 256, 256 and 188. The backward pass starts at 799 and makes the
    // unit fetch earlier parts again, which reading upwards alone would not do.
    for (int k = 0; k < 700; ++k) {
      const int ch = pass == 0 ? 100 + k : 799 - k;
      int v = 0;
      ASSERT_EQ(igtchn(&unit, &ch, &v), 0) << ch;
      ASSERT_EQ(v, expected[static_cast<size_t>(ch - 100)]) << ch;
    }
  }
  // The unit's status has moved from 1 after opening to 2 after reading; closing sets it back to
  // 0.
  EXPECT_EQ(xaif1c.unit[1].status, 2);
  ASSERT_EQ(clsspr(&unit), 0);
  EXPECT_EQ(xaif1c.unit[1].status, 0);
}

TEST_F(Xaif, ReadsATwoDimensionalSpectrumARowAtATime) {
  const std::string path = dir_.file("s2d");
  specfile({"create", path, "--dim", "2", "--base", "10,20", "--range", "300,3", "--type", "5", "--seed", "9"});
  const std::vector<int> expected = counts_of(path);  // y fastest
  ASSERT_EQ(expected.size(), 900u);
  const Id id = id_of(path);
  // This unit is not closed at the end of the test; TearDown does that.
  const int unit = 1;
  ASSERT_EQ(opnspr(&unit, &id.lo, &id.hi), 0);
  int xf, xl, lo, hi, yf = -1, yl = -1;
  ASSERT_EQ(infsp(&unit, &xf, &xl, &lo, &hi, &yf, &yl), 0);
  EXPECT_EQ(yf, 20);
  EXPECT_EQ(yl, 3);
  for (int y = 20; y < 23; ++y) {
    // A row has 300 points, more than one buffer of 256, so each row crosses a buffer boundary.
    for (int x = 10; x < 310; ++x) {
      int v = 0;
      ASSERT_EQ(igtpnt(&unit, &x, &y, &v), 0);
      // The file's order has y running fastest with 3 rows: the point x = 11, y = 22 is at 1 * 3 +
      // 2 = 5.
      ASSERT_EQ(v, expected[static_cast<size_t>((x - 10) * 3 + (y - 20))]) << x << "," << y;
    }
  }
}

TEST_F(Xaif, WritesSpectraThatSpecfileReadsBack) {
  // One dimension: written across three buffers, the first buffer's
  // channels out of order (a channel written earlier keeps its value when
  // the buffer comes back).
  const std::string path = dir_.file("w1d");
  const std::string name = padded(path, 120);
  Id id;
  const int first = 0, length = 600;
  const float real = 1.5f;
  ASSERT_EQ(newsp(&id.lo, &id.hi, &first, &length, &real, name.data(), 120), 0);
  const int unit = 3;
  ASSERT_EQ(opnspw(&unit, &id.lo, &id.hi), 0);
  // Each channel gets a different value, so a count stored in the wrong place is noticed. The
  // values run from -400 at channel 0 to 1397 at channel 599 and so include negative ones.
  auto value = [](int ch) { return 3 * ch - 400; };
  std::vector<int> order;
  // Channels 300 to 599 go first, then 299 down to 0. The jump back from 599 to 299 lands beside
  // channels already written, whose counts must survive.
  for (int ch = 300; ch < 600; ++ch) order.push_back(ch);
  for (int ch = 299; ch >= 0; --ch) order.push_back(ch);
  for (int ch : order) {
    const int v = value(ch);
    ASSERT_EQ(iptchn(&unit, &ch, &v), 0) << ch;
  }
  // The unit must be closed before the tool reads the file, as the counts written last may still
  // be in the unit's buffer.
  ASSERT_EQ(clsspw(&unit), 0);
  std::vector<int> expected(600);
  for (int ch = 0; ch < 600; ++ch) expected[static_cast<size_t>(ch)] = value(ch);
  EXPECT_EQ(counts_of(path), expected);
  EXPECT_EQ(text_of(path, 3), "-400 1397");  // the extremes written, recorded
  // Read back through a unit: the recorded extremes and the real value.
  ASSERT_EQ(opnspr(&unit, &id.lo, &id.hi), 0);
  int xf, xl, lo, hi, yf, yl;
  ASSERT_EQ(infsp(&unit, &xf, &xl, &lo, &hi, &yf, &yl), 0);
  EXPECT_EQ(lo, -400);
  EXPECT_EQ(hi, 1397);
  float r = 0;
  ASSERT_EQ(presp(&unit, &r), 0);
  EXPECT_EQ(r, 1.5f);
  ASSERT_EQ(clsspr(&unit), 0);

  // Two dimensions: every point, a row at a time.
  const std::string path2 = dir_.file("w2d");
  const std::string name2 = padded(path2, 120);
  const int xfirst = 5, xlength = 260, yfirst = 1, ylength = 2;
  // The identifier variables are used again and now stand for the second spectrum; unit 3 can be
  // opened again because it was closed above.
  ASSERT_EQ(newsp2(&id.lo, &id.hi, &xfirst, &xlength, &yfirst, &ylength, &real, name2.data(), 120), 0);
  ASSERT_EQ(opnspw(&unit, &id.lo, &id.hi), 0);
  for (int y = 1; y <= 2; ++y)
    for (int x = 5; x < 265; ++x) {
      // The value spells out its own place: 2007 can only be row 2, x = 7. With 260 points to a
      // row, the last four fall beyond a buffer of 256.
      const int v = 1000 * y + x;
      ASSERT_EQ(iptpnt(&unit, &x, &y, &v), 0);
    }
  ASSERT_EQ(clsspw(&unit), 0);
  const std::vector<int> got = counts_of(path2);  // y fastest
  ASSERT_EQ(got.size(), 520u);
  for (int y = 1; y <= 2; ++y)
    for (int x = 5; x < 265; ++x) EXPECT_EQ(got[static_cast<size_t>((x - 5) * 2 + (y - 1))], 1000 * y + x);
}

TEST_F(Xaif, EveryStatusCode) {
  const std::string path = dir_.file("st");
  specfile({"create", path, "--dim", "1", "--base", "0", "--range", "10", "--type", "5"});
  const Id id = id_of(path);
  int value = 0, out = 0;
  float real = 0;
  // The entries take their arguments by address, so each number needs a variable to point to.
  const int zero = 0, four = 4, one = 1, ten = 10, minus = -1;
  // Units outside 1 .. 3, for every entry that takes one.
  for (const int* u : {&zero, &four}) {
    EXPECT_EQ(opnspr(u, &id.lo, &id.hi), XAIF_BAD_UNIT);
    EXPECT_EQ(opnspw(u, &id.lo, &id.hi), XAIF_BAD_UNIT);
    EXPECT_EQ(clsspr(u), XAIF_BAD_UNIT);
    EXPECT_EQ(clsspw(u), XAIF_BAD_UNIT);
    EXPECT_EQ(igtchn(u, &one, &out), XAIF_BAD_UNIT);
    EXPECT_EQ(igtpnt(u, &one, &one, &out), XAIF_BAD_UNIT);
    EXPECT_EQ(iptchn(u, &one, &value), XAIF_BAD_UNIT);
    EXPECT_EQ(iptpnt(u, &one, &one, &value), XAIF_BAD_UNIT);
    EXPECT_EQ(infsp(u, &out, &out, &out, &out, &out, &out), XAIF_BAD_UNIT);
    EXPECT_EQ(presp(u, &real), XAIF_BAD_UNIT);
  }
  // A closed unit.
  EXPECT_EQ(clsspr(&one), XAIF_NOT_OPEN);
  EXPECT_EQ(clsspw(&one), XAIF_NOT_OPEN);
  EXPECT_EQ(igtchn(&one, &one, &out), XAIF_NOT_OPEN);
  EXPECT_EQ(iptchn(&one, &one, &value), XAIF_NOT_OPEN);
  EXPECT_EQ(infsp(&one, &out, &out, &out, &out, &out, &out), XAIF_NOT_OPEN);
  EXPECT_EQ(presp(&one, &real), XAIF_NOT_OPEN);
  // An open unit opened again, and channels outside its spectrum.
  ASSERT_EQ(opnspr(&one, &id.lo, &id.hi), 0);
  // A refused second opening must not disturb the first one: the close further down still returns
  // 0.
  EXPECT_EQ(opnspr(&one, &id.lo, &id.hi), XAIF_UNIT_OPEN);
  EXPECT_EQ(opnspw(&one, &id.lo, &id.hi), XAIF_UNIT_OPEN);
  // The spectrum has channels 0 to 9, so 10 and -1 are the nearest ones outside. They give the
  // same code as a unit that is not open.
  EXPECT_EQ(igtchn(&one, &ten, &out), XAIF_NOT_OPEN);
  EXPECT_EQ(igtchn(&one, &minus, &out), XAIF_NOT_OPEN);
  EXPECT_EQ(iptchn(&one, &ten, &value), XAIF_NOT_OPEN);
  EXPECT_EQ(igtpnt(&one, &one, &zero, &out), XAIF_NOT_OPEN) << "a one-dimensional spectrum has no rows";
  EXPECT_EQ(clsspr(&one), 0);
  // Every failure of xaif1 goes to exstop_ first.
  testing::internal::CaptureStderr();
  EXPECT_EQ(clsspr(&four), XAIF_BAD_UNIT);
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "exstop: status 112300"));
  // A failure of the spectrum calls is returned as they give it.
  const Id none{77, 0};
  testing::internal::CaptureStderr();
  const int status = opnspr(&one, &none.lo, &none.hi);
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "exstop: status"));
  EXPECT_EQ(status, 0x30005);
  // After a failed opening the unit is still free, so it can be tried again.
  EXPECT_EQ(xaif1c.unit[0].status, 0);
}

TEST_F(Xaif, NamesTitlesLabelsAndCalibrations) {
  EXPECT_EQ(xaif1(), 0);
  EXPECT_EQ(xaif11(), 0);
  EXPECT_EQ(xaif2(), 0);
  EXPECT_EQ(xaif22(), 0);
  const std::string path = dir_.file("named");
  specfile({"create", path, "--dim", "1", "--base", "0", "--range", "16", "--type", "5", "--text",
            "information:2=a label of the spectrum"});
  const std::string name = padded(path, 200);
  const int zero = 0;
  // An identifier of the caller's choice, and a name that is not there.
  const int lo = 500, hi = 1;
  // From here on the file is addressed by this identifier alone; the later calls take lo and hi
  // and no path.
  EXPECT_EQ(putid(&lo, &hi, name.data(), &zero, 200), 0);
  Id missing{-7, -7};
  const std::string nothing = padded(dir_.file("nothing"), 200);
  EXPECT_NE(getid(&missing.lo, &missing.hi, nothing.data(), &zero, 200), 0);
  EXPECT_EQ(missing.lo, -7) << "the identifier is given only on success";
  EXPECT_NE(putid(&lo, &hi, nothing.data(), &zero, 200), 0);
  // Title.
  const int tlen = 12;
  // The length argument decides and not the length of the field: 12 of the 16 characters are
  // stored and the XXXX is dropped.
  EXPECT_EQ(puttit(&lo, &hi, "a fine titleXXXX", &tlen, 16), 0);
  EXPECT_EQ(text_of(path, 1), "a fine title");
  char title[40];
  int got = 40;
  EXPECT_EQ(gettit(&lo, &hi, title, &got, 40), 0);
  // The title comes back filled with blanks and without a terminating zero, so it is compared over
  // an explicit length of 40.
  EXPECT_EQ(std::string(title, 40), padded("a fine title", 40));
  // Label: blank-padded to 80 characters; a header without a name cannot
  // be defined.
  char label[100];
  // Filled with a character that the label does not contain, so that any position the call failed
  // to write would show.
  std::memset(label, '#', sizeof label);
  EXPECT_EQ(gethdr(&lo, &hi, label, 100), 0);
  EXPECT_EQ(std::string(label, 100), padded("a label of the spectrum", 100));
  int hlo = -3, hhi = -3;
  EXPECT_EQ(puthdr(&hlo, &hhi, label, 80), 0x30005);
  EXPECT_EQ(hlo, -3);
  // Calibrations: the first, and numbered ones, through the spectrum's texts.
  const int terms = 3;
  const float c[3] = {0.5f, 0.25f, -1e-6f};
  EXPECT_EQ(putcal(&lo, &hi, &terms, c), 0);
  // Calibration 1 is kept in text 17, number 2 in text 18 and number 3 in text 19. The
  // coefficients are written with up to nine significant digits, enough to get the same float
  // back, which is why the comparisons below can be exact.
  EXPECT_EQ(text_of(path, 17), "CAL 3 0.5 0.25 -9.99999997e-07");
  const int two = 2, seventeen = 17, nine = 9, one = 1;
  const float d[1] = {42.0f};
  EXPECT_EQ(putcaln(&lo, &hi, &two, &one, d), 0);
  EXPECT_EQ(text_of(path, 18), "CAL 1 42");
  int n = -1;
  float back[8] = {};
  EXPECT_EQ(getcal(&lo, &hi, &n, back), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(back[1], 0.25f);
  EXPECT_EQ(back[2], -1e-6f);
  EXPECT_EQ(getcaln(&lo, &hi, &two, &n, back), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(back[0], 42.0f);
  const int three = 3;
  EXPECT_EQ(getcaln(&lo, &hi, &three, &n, back), 0);
  EXPECT_EQ(n, 0) << "a calibration never written has no terms";
  EXPECT_NE(getcaln(&lo, &hi, &seventeen, &n, back), 0);
  EXPECT_NE(putcal(&lo, &hi, &nine, back), 0);
  // Spoils the text of calibration 3 from outside: it announces two terms and holds one, which
  // must be reported as status 1 and not read as a shorter calibration.
  specfile({"set-text", path, "information", "19", "CAL 2 1.0"});  // a coefficient short
  EXPECT_EQ(getcaln(&lo, &hi, &three, &n, back), 1);
  // xaif2's failures are returned, not handed to exstop_.
  testing::internal::CaptureStderr();
  EXPECT_NE(getcaln(&lo, &hi, &seventeen, &n, back), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(XaifProgram, ZestrelHoldsTheAdapter) {
  const auto r = plosk::test::run({"/usr/bin/nm", "--defined-only", plosk::test::bin_path("Zestrel")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each name is matched with the blank before it and the newline after it, so xaif1 is not found
  // merely because xaif11 or xaif1c is there. A C++ mangled name would not match either, so the
  // entries must have C linkage.
  for (const char* name : {"xaif1", "xaif11", "opnspr", "clsspr", "igtchn", "igtpnt", "infsp", "presp", "newsp",
                           "newsp2", "opnspw", "iptchn", "iptpnt", "clsspw", "xaif2", "xaif22", "getid", "putid",
                           "gettit", "puttit", "gethdr", "puthdr", "getcal", "putcal", "getcaln", "putcaln",
                           "xaif1c"})
    EXPECT_TRUE(contains(r.out, std::string(" ") + name + "\n")) << name;
}

}  // namespace
