// ZQmapmake and the polygon test it shares with the event search's gate
// maps: inpoly over a table of points, map spectra made by the program and
// read back from their files, the calls each record makes, and the
// refusals of records that do not fit the work buffer or polygon store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "inpoly.h"
#include "mapmake.h"
#include "qx.h"
#include "testsupport.h"

using namespace plosk::test;
using plosk::gates::window;

namespace {

// Angles run from 0 up to a full turn and are built from the rounded constant 3.141593, not from
// pi: a quarter turn is 1.5707965, three quarters 4.7123895, the full turn 6.283186. The axis
// cases are compared exactly, so a more precise constant in arctan would fail them.
TEST(Inpoly, ArctanQuadrantsAndAxes) {
  EXPECT_EQ(plosk::gates::arctan(0, 0), 0);
  EXPECT_EQ(plosk::gates::arctan(0, 5), 1.5707965);
  EXPECT_EQ(plosk::gates::arctan(0, -5), 4.7123895);
  EXPECT_EQ(plosk::gates::arctan(3, 0), 0);
  EXPECT_EQ(plosk::gates::arctan(-3, 0), 3.141593);
  // The same slope of one half is tried in all four quadrants; the signs of x and y decide whether
  // the angle is a, half a turn minus a, half a turn plus a, or a full turn minus a.
  const double a = std::atan(0.5);
  EXPECT_DOUBLE_EQ(plosk::gates::arctan(2, 1), a);
  EXPECT_DOUBLE_EQ(plosk::gates::arctan(-2, 1), 3.141593 - a);
  EXPECT_DOUBLE_EQ(plosk::gates::arctan(-2, -1), a + 3.141593);
  EXPECT_DOUBLE_EQ(plosk::gates::arctan(2, -1), 6.283186 - a);
}

TEST(Inpoly, TableOfPoints) {
  // A square 2..10, a triangle with sloping edges, a concave L.
  const std::vector<window> square = {{2, 2}, {10, 2}, {10, 10}, {2, 10}};
  const std::vector<window> closed = {{2, 2}, {10, 2}, {10, 10}, {2, 10}, {2, 2}};
  const std::vector<window> triangle = {{0, 0}, {20, 0}, {0, 20}};
  const std::vector<window> ell = {{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}};
  // The wanted value is 1 inside or on a horizontal or sloping edge, 0 on a vertical edge and -1
  // outside. Vertices differ: the square gives 1 at (2,2) but 0 at (10,10). Callers that count the
  // border as part of the polygon must therefore test for >= 0. The points (15,15) in the triangle
  // and (7,7) in the L lie within the bounding box but outside the shape, so a box test alone
  // would get them wrong.
  struct Case {
    const std::vector<window>* polygon;
    int x, y, want;
  } cases[] = {
      {&square, 5, 5, 1},    {&square, 2, 5, 0},     {&square, 10, 7, 0},  {&square, 5, 2, 1},
      {&square, 6, 10, 1},   {&square, 2, 2, 1},     {&square, 10, 10, 0}, {&square, 1, 5, -1},
      {&square, 5, 11, -1},  {&square, 11, 11, -1},  {&triangle, 5, 5, 1}, {&triangle, 10, 10, 1},
      {&triangle, 15, 15, -1}, {&triangle, 0, 7, 0}, {&triangle, 12, 3, 1}, {&ell, 2, 2, 1},
      {&ell, 7, 7, -1},      {&ell, 7, 2, 1},        {&ell, 2, 7, 1},      {&ell, 4, 7, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plosk::gates::inpoly(static_cast<int>(c.polygon->size()), c.polygon->data(), c.x, c.y), c.want)
        << c.x << "," << c.y;
  }
  // The closing point repeating the first changes nothing.
  for (int x = 0; x <= 12; ++x)
    for (int y = 0; y <= 12; ++y)
      EXPECT_EQ(plosk::gates::inpoly(5, closed.data(), x, y), plosk::gates::inpoly(4, square.data(), x, y));
  // Only the count matters here, as the table still holds four points. A single point encloses
  // nothing, not even itself.
  EXPECT_EQ(plosk::gates::inpoly(0, square.data(), 5, 5), -1);
  EXPECT_EQ(plosk::gates::inpoly(1, square.data(), 2, 2), -1);
}

TEST(Inpoly, ReportsWhatItFound) {
  const std::vector<window> triangle = {{0, 0}, {20, 0}, {0, 20}};
  std::vector<plosk::gates::InpolyEvent> seen;
  // The lambda captures nothing; the list reaches it through the void pointer given to inpoly as
  // its last argument.
  auto note = [](plosk::gates::InpolyEvent e, int, int, void* c) {
    static_cast<std::vector<plosk::gates::InpolyEvent>*>(c)->push_back(e);
  };
  using E = plosk::gates::InpolyEvent;
  // 10 + 10 = 20 puts the point on the hypotenuse. Such a point yields two events, first the line
  // and then the verdict, while the four calls below yield one each.
  plosk::gates::inpoly(3, triangle.data(), 10, 10, note, &seen);
  EXPECT_EQ(seen, (std::vector<E>{E::OnSlopingLine, E::Inside}));
  seen.clear();
  // The four calls, in order: x = 30 is beyond 20, y = 30 is beyond 20, (0,5) is on the left side,
  // and (15,15) is within both ranges but past the hypotenuse since 30 > 20.
  plosk::gates::inpoly(3, triangle.data(), 30, 1, note, &seen);
  plosk::gates::inpoly(3, triangle.data(), 1, 30, note, &seen);
  plosk::gates::inpoly(3, triangle.data(), 0, 5, note, &seen);
  plosk::gates::inpoly(3, triangle.data(), 15, 15, note, &seen);
  EXPECT_EQ(seen, (std::vector<E>{E::XOutOfRange, E::YOutOfRange, E::OnVerticalLine, E::Outside}));
}

// The calls a run makes, kept as text; creates and writes succeed.
class Recorder : public zqmapmake::Spectra {
 public:
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> rows;  // bytes of each write2d of type 0
  int setSpectrumDebug(int) override { return 0; }
  int setSpectrumPath(const char* p) override { return note("path " + std::string(p)); }
  int deleteSpectrum(const char* n) override { return note("delete " + std::string(n)); }
  int create1d(const char* n, int b, int r, int, int t) override {
    return note("create1d " + std::string(n) + " " + nums({b, r, t}));
  }
  int create2d(const char* n, int xb, int xr, int yb, int yr, int, int t) override {
    return note("create2d " + std::string(n) + " " + nums({xb, xr, yb, yr, t}));
  }
  int create(const char* n, int d, const int* b, const int* r, int, int t) override {
    // Reads three bases and three ranges whatever d says, so it fits three-dimensional records
    // only.
    return note("create " + std::string(n) + " " + nums({d, b[0], b[1], b[2], r[0], r[1], r[2], t}));
  }
  int write1d(const char* n, int b, int r, const void* data, int t) override {
    // Copies the bytes during the call, since the buffer belongs to the caller and may be refilled
    // for the next row. Each write replaces the previous content of last.
    last.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + r * size(t));
    return note("write1d " + std::string(n) + " " + nums({b, r, t}));
  }
  int write2d(const char* n, int xb, int xr, int yb, int yr, const void* data, int t) override {
    last.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + xr * yr * size(t));
    if (t == 0) rows.push_back(last);
    return note("write2d " + std::string(n) + " " + nums({xb, xr, yb, yr, t}));
  }
  int write(const char* n, int d, const int* b, const int* r, const void* data, int t) override {
    // The length comes from the third range alone, which holds while a write covers a single row,
    // with its first two ranges equal to 1.
    last.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + r[2] * size(t));
    return note("write " + std::string(n) + " " + nums({d, b[0], b[1], b[2], r[0], r[1], r[2], t}));
  }
  std::vector<uint8_t> last;

 private:
  // Bytes per cell: types 0 and 1 take one, 2 and 3 take two, and those from 4 up take four.
  static int size(int t) { return t <= 1 ? 1 : t <= 3 ? 2 : 4; }
  static std::string nums(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s += (s.empty() ? "" : " ") + std::to_string(x);
    return s;
  }
  int note(const std::string& s) {
    calls.push_back(s);
    return 0;
  }
};

struct InProcess {
  int status;
  std::string err;
};

// Calls the program's run function inside the test process, with rec in place of real spectra. The
// stream reads straight from the string without copying it. The status is taken before the
// captured text is fetched, and the fetch also ends the capture, which must happen before the next
// call because only one capture of stderr can be active.
InProcess make_maps(const std::string& input, Recorder& rec) {
  FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  char a0[] = "ZQmapmake", a1[] = "-d/maps";
  char* argv[] = {a0, a1, nullptr};
  testing::internal::CaptureStderr();
  const int status = zqmapmake::run(2, argv, in, 0, rec);
  InProcess r{status, testing::internal::GetCapturedStderr()};
  fclose(in);
  return r;
}

template <class T>
std::vector<T> as(const std::vector<uint8_t>& bytes) {
  // Keeps whole elements only, and copies with memcpy because the bytes need not be aligned for T.
  std::vector<T> v(bytes.size() / sizeof(T));
  memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

TEST(ZQmapmakeCalls, EveryKindOfRecord) {
  // Names arrive in lower case and cut to 31 characters. The type in the header is not always the
  // one used: the mask is made with type 2 and the limits with type 3 although both headers say 0.
  // The two-dimensional array starts at 0 and extends to base plus range (1 + 2 = 3 for x), then
  // is written row by row from its base, whereas the cube and the limits keep their bases.
  struct Case {
    const char* input;
    std::vector<std::string> calls;
  } cases[] = {
      {"MAPBITMASK Mask 0 0 0 0 4 0 0 0\n3 1 65535 7\n",
       {"path /maps", "delete /maps/mask", "create1d /maps/mask 0 4 2", "write1d /maps/mask 0 4 2"}},
      {"ARRAY2D Plane 6 1 0 0 2 3 0 0\n1 2 3\n4 5 6\n",
       {"path /maps", "delete /maps/plane", "create2d /maps/plane 0 3 0 3 6", "write2d /maps/plane 1 1 0 3 6",
        "write2d /maps/plane 2 1 0 3 6"}},
      {"ARRAY3D Cube 5 0 0 4 2 1 2 0\n1 2 3 4\n",
       {"path /maps", "delete /maps/cube", "create /maps/cube 3 0 0 4 2 1 2 5", "write /maps/cube 3 0 0 4 1 1 2 5",
        "write /maps/cube 3 1 0 4 1 1 2 5"}},
      {"GATEARRAY Limits 0 2 3 0 2 2 0 0\n-5 5 10 20\n",
       {"path /maps", "delete /maps/limits", "create2d /maps/limits 2 2 3 2 3", "write2d /maps/limits 2 2 3 2 3"}},
      {"ARRAY1D AVeryLongArrayNameOfMoreThan31Chars 5 0 0 0 1 0 0 0\n9\n",
       {"path /maps", "delete /maps/averylongarraynameofmorethan31c", "create1d /maps/averylongarraynameofmorethan31c 0 1 5",
        "write1d /maps/averylongarraynameofmorethan31c 0 1 5"}},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, because calls only ever grows.
    Recorder rec;
    const InProcess r = make_maps(c.input, rec);
    EXPECT_EQ(r.status, 0) << c.input << r.err;
    EXPECT_EQ(rec.calls, c.calls) << c.input;
  }
  // The values as written.
  Recorder rec;
  make_maps("MAPBITMASK Mask 0 0 0 0 4 0 0 0\n3 1 65535 7\n", rec);
  // The leading 3 is the count of values. The map has four cells, so the one without a value is
  // written as 0.
  EXPECT_EQ(as<uint16_t>(rec.last), (std::vector<uint16_t>{1, 65535, 7, 0}));
  make_maps("GATEARRAY Limits 0 0 0 0 2 2 0 0\n-5 5 10 20\n", rec);
  // Limits are signed 16-bit values, so -5 survives.
  EXPECT_EQ(as<int16_t>(rec.last), (std::vector<int16_t>{-5, 5, 10, 20}));
  make_maps("ARRAY3D Cube 6 0 0 0 1 1 3 0\n1.5 -2 3e2\n", rec);
  EXPECT_EQ(as<float>(rec.last), (std::vector<float>{1.5f, -2.0f, 300.0f}));
}

TEST(ZQmapmakeCalls, Map2dOverlapsAndEdges) {
  // Squares 2..6 and 4..8 on a 10 x 10 map: the second wins the overlap.
  const std::string input =
      "MAP2D Two 0 0 0 0 10 10 0 0\n"
      "4 2 2 6 2 6 6 2 6\n"
      "5 4 4 8 4 8 8 4 8 4 4\n"
      "0\n";
  Recorder rec;
  const InProcess r = make_maps(input, rec);
  ASSERT_EQ(r.status, 0) << r.err;
  // The map is written one x at a time, so rows is indexed by x first and then by y.
  ASSERT_EQ(rec.rows.size(), 10u);
  const std::vector<window> one = {{2, 2}, {6, 2}, {6, 6}, {2, 6}};
  const std::vector<window> two = {{4, 4}, {8, 4}, {8, 8}, {4, 8}, {4, 4}};
  std::string warnings;
  for (int x = 0; x < 10; ++x) {
    bool overlap = false;
    for (int y = 0; y < 10; ++y) {
      // The test is >= 0 because 0 means a point on a vertical edge, which belongs to the polygon.
      const bool in1 = plosk::gates::inpoly(4, one.data(), x, y) >= 0;
      const bool in2 = plosk::gates::inpoly(5, two.data(), x, y) >= 0;
      overlap |= in1 && in2;
      EXPECT_EQ(rec.rows[x][y], in2 ? 2 : in1 ? 1 : 0) << x << "," << y;
    }
    // One warning is expected for each x with an overlap, however many cells are shared in that
    // column.
    if (overlap) warnings += "***Warning: Gate 2 overlaps gate 1 for X=" + std::to_string(x) + " in window /maps/two\n";
  }
  EXPECT_EQ(rec.rows[2][2], 1);  // a vertex belongs to its polygon
  EXPECT_EQ(rec.rows[4][6], 2);  // a point on an edge too
  EXPECT_EQ(rec.rows[9][9], 0);
  EXPECT_EQ(r.err, warnings);
  // Pins the number independently of the loop above, which uses the same inpoly as the program.
  // Edges count, so x = 4 and x = 6 are included.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);  // columns 4, 5 and 6
}

TEST(ZQmapmakeCalls, RecordsThatDoNotFit) {
  // The limits apply to derived sizes as well as to numbers read: 10 + 262140 gives 262150
  // channels, and 1000 * 1000 gives 1000000 limits. The mask claims 200000 values but supplies
  // three, and it is the count that gets reported, not the missing values.
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"MAP2D big 0 0 0 0 4 4 0 0\n33 0 0 1 1 2 2 3 3\n", "point count 33 outside 0..32"},
      {"MAPBITMASK m 0 0 0 0 4 0 0 0\n200000 1 2 3\n", "value count 200000 outside 0..131072"},
      {"MAP1D w 0 10 0 0 262140 0 0 0\n1 2\n-1\n", "channel count 262150 outside 0..262144"},
      {"ARRAY2D a 5 0 0 0 2 70000 0 0\n", "row length 70000 outside 0..65536"},
      {"GATEARRAY g 0 0 0 0 1000 1000 0 0\n", "limit count 1000000 outside 0..131072"},
      {"MAP1D w 0 -4 0 0 8 0 0 0\n", "base -4 outside"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    const InProcess r = make_maps(c.input, rec);
    EXPECT_EQ(r.status, 8) << c.input;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  std::string many = "MAP2D many 0 0 0 0 4 4 0 0\n";
  // 129 triangles, one more than a map can hold.
  for (int i = 0; i < 129; ++i) many += "3 0 0 1 0 1 1\n";
  Recorder rec;
  const InProcess r = make_maps(many + "0\n", rec);
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.err.find("polygon count 129 outside 0..128"), std::string::npos) << r.err;
}

// The program itself, writing spectrum files in a directory.
RunResult zqmapmake(const std::vector<std::string>& args, const std::string& input,
                    const std::vector<std::string>& env = {}) {
  // TRACE is removed first and env is applied afterwards, so a test can switch tracing on without
  // inheriting it.
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "TRACE"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(bin_path("ZQmapmake"));
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

TEST(ZQmapmake, Map1dWindowsReadBack) {
  TempDir dir;
  const RunResult r = zqmapmake({"-d" + dir.path()}, "MAP1D MyGate 0 0 0 0 40 0 0 0\n10 20\n15 30\n-1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ZQsort map creation version 3.2 ...\n");
  EXPECT_EQ(r.err, "\a***Warning: gate 1 overlaps gate 2 in window " + dir.path() + "/mygate\n");
  uint8_t cells[40];
  ASSERT_EQ(QXread1dSpectrum((dir.path() + "/mygate").c_str(), 0, 40, cells, 0), 0) << std::hex << QXerrno;
  // Windows include both ends. Channels 15 to 20 lie in both and stay with gate 1, so 20 holds 1,
  // 21 holds 2 and 31 holds 0. This is the reverse of MAP2D, where the later polygon wins.
  for (int x = 0; x < 40; ++x) EXPECT_EQ(cells[x], x >= 10 && x <= 20 ? 1 : x >= 21 && x <= 30 ? 2 : 0) << x;
}

TEST(ZQmapmake, Array1dInChunks) {
  TempDir dir;
  std::string input = "ARRAY1D Big 5 0 0 0 100000 0 0 0\n";
  // Ten values to a line, starting at -3000 and rising by 7, so each channel has its own value and
  // a shifted chunk cannot go unnoticed.
  for (int i = 0; i < 100000; ++i) input += std::to_string(i * 7 - 3000) + (i % 10 == 9 ? "\n" : " ");
  const RunResult r = zqmapmake({}, input, {"PWD=" + dir.path(), "TRACE=2"});
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  const std::string big = dir.path() + "/big";
  // The array goes out in pieces of at most 65536 values: 65536 + 34464 = 100000. The second piece
  // must start at channel 65536.
  EXPECT_NE(r.err.find(">>QXwrite1dSpectrum(\"" + big + "\",0,65536,data,5);\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(">>QXwrite1dSpectrum(\"" + big + "\",65536,34464,data,5);\n"), std::string::npos);
  EXPECT_NE(r.out.find("ARRAY1D/Big/ 5/    0/    0/    0/100000/    0/    0/         0/\n"), std::string::npos)
      << r.out;
  std::vector<int32_t> back(100000);
  ASSERT_EQ(QXread1dSpectrum(big.c_str(), 0, 100000, back.data(), 5), 0) << std::hex << QXerrno;
  // ASSERT stops at the first wrong channel instead of reporting up to 100000 of them.
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(back[i], i * 7 - 3000) << i;
}

TEST(ZQmapmake, Map2dFileAndTrace) {
  TempDir dir;
  const RunResult r = zqmapmake({"-d" + dir.path()},
                                "MAP2D Tri 0 0 0 0 6 6 0 0\n3 0 0 4 0 0 4\n0\n", {"TRACE=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // At this trace level points on an edge or inside are reported, and (0,2) lies on the left side
  // of the triangle.
  EXPECT_NE(r.err.find("inpoly [ 0]: point on vertical line (0,2)\n"), std::string::npos);
  EXPECT_NE(r.err.find("inpoly [ 1]: point inside polygon (1,1)\n"), std::string::npos);
  EXPECT_EQ(r.err.find("inpoly [-1]"), std::string::npos);  // level 3 and 4 only
  std::vector<uint8_t> cells(36);
  ASSERT_EQ(QXread2dSpectrum((dir.path() + "/tri").c_str(), 0, 6, 0, 6, cells.data(), 0), 0) << std::hex << QXerrno;
  const std::vector<window> tri = {{0, 0}, {4, 0}, {0, 4}};
  // Cells are stored with y running fastest, so (x,y) is at x * 6 + y.
  for (int x = 0; x < 6; ++x)
    for (int y = 0; y < 6; ++y)
      EXPECT_EQ(cells[x * 6 + y], plosk::gates::inpoly(3, tri.data(), x, y) >= 0 ? 1 : 0) << x << "," << y;
}

TEST(ZQmapmake, Failures) {
  TempDir dir;
  // A header cut short is an error when more input follows it, but not when the stream ends there,
  // as the check after the loop shows. In the last two cases nitems tells the ends apart: 1 means
  // half of an x,y pair was read, -1 that the input ended where the next point count or the
  // closing 0 was due.
  struct Case {
    std::string input;
    std::string err;
  } cases[] = {
      {"FOO x 0 0 0 0 1 0 0 0\n", "\a***sort bug[3]: incorrect keyword format\n"},
      {"MAP1D a 0 0 0 0 4 0 0 0\n1 2\n-1\nMAP1D b 0 0\nMAP1D c 0 0 0 0 4 0 0 0\n-1\n",
       "***error in input syntax on line 2\n"},
      {"MAP1D a 0 0 0 0 4 0 0 0\n1\n", "\a***sort bug[1]: incorrect no. of args\n"},
      {"ARRAY1D a 2 0 0 0 2 0 0 0\n1 2\n", "\a***sort bug[4]: valuearray: unknown precision\n"},
      {"ARRAY2D a 2 0 0 0 2 2 0 0\n1 2\n", "spectrum prec error\n"},
      {"MAP2D a 0 0 0 0 4 4 0 0\n3 0 0 1\n", ">>nitems = 1\n\a***sort bug[1]: incorrect no. of args\n"},
      {"MAP2D a 0 0 0 0 4 4 0 0\n3 0 0 1 0 1 1\n", ">nitems = -1\n\a***sort bug[1]: incorrect no. of args\n"},
  };
  // The cases share one directory and mostly the name a; this works because a run deletes a
  // spectrum before creating it.
  for (const Case& c : cases) {
    const RunResult r = zqmapmake({"-d" + dir.path()}, c.input);
    EXPECT_EQ(r.status, 8) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  // A clean end inside a header, an empty stream.
  EXPECT_EQ(zqmapmake({"-d" + dir.path()}, "MAP1D a 0 0 0 0 4 0 0 0\n-1\nMAP1D b 0").status, 0);
  EXPECT_EQ(zqmapmake({"-d" + dir.path()}, "").status, 0);

  RunResult r = run({"/usr/bin/env", "-u", "PWD", bin_path("ZQmapmake")}, "");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "\a>>>error: unable to set spectrum path\n");
  // Empty input succeeds in a directory that exists, so this failure comes from setting the path
  // and not from any record.
  r = zqmapmake({"-d" + dir.file("missing")}, "");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err.rfind(">>>fatal error @", 0), 0u) << r.err;
  // A failing create (a zero range).
  r = zqmapmake({"-d" + dir.path()}, "MAP1D z 0 0 0 0 0 0 0 0\n-1\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err.rfind(">>>fatal error @", 0), 0u) << r.err;
}

}  // namespace
