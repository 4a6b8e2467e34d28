// Report number fields against the output of a Fortran compiler's formatted
// WRITE (gfortran 12) for the same values and descriptors, but for values
// wider than their field: Fortran hides them under asterisks, the report
// prints them in full after one blank.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "format.h"

using namespace plosk::fit;

TEST(Format, FixedPointAsFortranWritesIt) {
  struct Case {
    double v;
    const char *f92, *f42, *f52, *f32;
  };
  const Case cases[] = {
      {0.005, "     0.01", "0.01", " 0.01", ".01"},  // 0.005 lies just above .005 in binary
      {0.015, "     0.01", "0.01", " 0.01", ".01"},  // and 0.015 just below .015
      {0.125, "     0.12", "0.12", " 0.12", ".12"},  // exact ties go to the even digit
      {0.375, "     0.38", "0.38", " 0.38", ".38"},
      {-0.001, "    -0.00", "-.00", "-0.00", " -0.00"},
      {-0.005, "    -0.01", "-.01", "-0.01", " -0.01"},
      {1e9, " 1000000000.00", " 1000000000.00", " 1000000000.00", " 1000000000.00"},
      {-99999.99, "-99999.99", " -99999.99", " -99999.99", " -99999.99"},
      {0.0, "     0.00", "0.00", " 0.00", ".00"},
      {2.675, "     2.67", "2.67", " 2.67", " 2.67"},
      {123456.785, "123456.79", " 123456.79", " 123456.79", " 123456.79"},
      {-0.5, "    -0.50", "-.50", "-0.50", " -0.50"},
      {999999.995, "999999.99", " 999999.99", " 999999.99", " 999999.99"},
      {1e6, " 1000000.00", " 1000000.00", " 1000000.00", " 1000000.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt_f(c.v, 9, 2), c.f92) << c.v;
    EXPECT_EQ(fmt_f(c.v, 4, 2), c.f42) << c.v;
    EXPECT_EQ(fmt_f(c.v, 5, 2), c.f52) << c.v;
    EXPECT_EQ(fmt_f(c.v, 3, 2), c.f32) << c.v;
  }
  EXPECT_EQ(fmt_f(-100.0, 7, 2), "-100.00");
  EXPECT_EQ(fmt_f(5.05, 5, 1), "  5.0");
  EXPECT_EQ(fmt_f(1e20, 12, 2), " 1" + std::string(20, '0') + ".00");
  EXPECT_EQ(fmt_f(1e300, 12, 2).size(), 305u);
  EXPECT_EQ(fmt_f(-1234.6, 5, 0), " -1235.");
}

TEST(Format, ScientificAndIntegerAsFortranWritesThem) {
  struct Case {
    double v;
    const char *e102, *e82;
  };
  const Case cases[] = {
      {static_cast<double>(0.001f), "  1.00E-03", "1.00E-03"},
      {1e5, "  1.00E+05", "1.00E+05"},
      {1e100, "  1.00+100", "1.00+100"},
      {0.0, "  0.00E+00", "0.00E+00"},
      {-1.5e-7, " -1.50E-07", " -1.50E-07"},
      {9.995, "  9.99E+00", "9.99E+00"},
      {9.9951, "  1.00E+01", "1.00E+01"},
      {1e-100, "  1.00-100", "1.00-100"},
      {5e99, "  5.00E+99", "5.00E+99"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt_e(c.v, 10, 2), c.e102) << c.v;
    EXPECT_EQ(fmt_e(c.v, 8, 2), c.e82) << c.v;
  }
  EXPECT_EQ(fmt_i(12345, 4), " 12345");
  EXPECT_EQ(fmt_i(-12, 3), "-12");
  EXPECT_EQ(fmt_i(-1234, 5), "-1234");
  EXPECT_EQ(fmt_i(-2147483648LL, 11), "-2147483648");
}

TEST(Format, ValuesThatAreNotFiniteFillTheirField) {
  for (double v : {NAN, INFINITY, -INFINITY}) {
    EXPECT_EQ(fmt_f(v, 9, 2), "*********");
    EXPECT_EQ(fmt_e(v, 10, 2), "**********");
  }
}
