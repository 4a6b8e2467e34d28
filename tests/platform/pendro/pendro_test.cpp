// The Fortran-style spectrum calls on a local spectrum file, as the peak
// fitter uses them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pendro.h"
#include "qx.h"
#include "testsupport.h"

using plosk::test::TempDir;

namespace {

// Blank-fills to a fixed width, as a Fortran CHARACTER argument has no terminator. The text must
// not be longer than n: the unsigned difference would wrap to a huge count.
std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

TEST(Pendro, ConnectNameInquireTitleRead) {
  TempDir dir;
  int status = -1;
  // Cleared so that a value from the caller's environment cannot make the first sexpt_ succeed.
  unsetenv("EXPERIMENTDIR");
  sexpt_(&status);
  EXPECT_EQ(status, 0x1001A);

  const std::string exp = dir.file("exp");
  ASSERT_EQ(mkdir(exp.c_str(), 0755), 0);
  ASSERT_EQ(QXsetExperimentPath(exp.c_str()), 0);
  ASSERT_EQ(QXcreateExperiment("capabilities"), 0);
  setenv("EXPERIMENTDIR", exp.c_str(), 1);
  sexpt_(&status);
  EXPECT_EQ(status, 0);
  sexpt_(&status);
  EXPECT_EQ(status, 0) << "an experiment connected already counts";

  const std::string path = dir.file("peaks");
  // Base 100 and range 50, so the channels are 100 to 149.
  ASSERT_EQ(QXcreate1dSpectrum(path.c_str(), 100, 50, 0, 5), 0);
  int values[50];
  for (int i = 0; i < 50; ++i) values[i] = i * i;
  ASSERT_EQ(QXwrite1dSpectrum(path.c_str(), 100, 50, values, 5), 0);
  ASSERT_EQ(QXwriteInformation(path.c_str(), 1, "a title"), 0);

  const std::string name = padded(path, 80);
  int id = 0, zero = 0;
  // The 80 at the end is the length of the name, whose trailing blanks must not count as part of
  // the path.
  sname_(&id, name.data(), &zero, &status, 80);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(id, 1);
  int again = 0;
  sname_(&again, name.data(), &zero, &status, 80);
  EXPECT_EQ(again, 1);

  char title[256];
  int tlen = 132;
  // tlen goes in as 132 and comes back as 7, the length of the title; the rest of the 256
  // characters is blanks.
  srtit_(&id, title, &tlen, &status, 256);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tlen, 7);
  EXPECT_EQ(std::string(title, 256), padded("a title", 256));

  int xf = -1, xl = -1, yf = -1, yl = -1;
  float real = -1;
  sinq_(&id, &xf, &xl, &yf, &yl, &real, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(xf, 100);
  // The range, not the last channel, which is 149.
  EXPECT_EQ(xl, 50);
  EXPECT_EQ(yl, 0);

  int counts[5] = {};
  const int first = 110, count = 5, four = 4;
  // Channel 110 is element 10 of the values written, so the five counts run from 100 to 196.
  sread_(&id, &first, &count, &zero, &zero, counts, &four, &status);
  EXPECT_EQ(status, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(counts[i], (10 + i) * (10 + i));

  // Failures give the status word and the text.
  const int last = 148, many = 5;
  // Channels 148 to 152 run past 149, so the whole read is refused.
  sread_(&id, &last, &many, &zero, &zero, counts, &four, &status);
  EXPECT_EQ(status, 0x30005);
  const std::string missing = padded(dir.file("nosuch"), 80);
  sname_(&id, missing.data(), &zero, &status, 80);
  EXPECT_EQ(status, 0x30004);
  char text[128];
  int len = 0;
  // Gives the text of the sname_ failure just before; another failing call in between could change
  // it.
  serror_(text, &len, 128);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(std::string(text, 128), padded("Pathname invalid", 128));
  // No sname_ call gave out this id.
  const int unknown = 9;
  sinq_(&unknown, &xf, &xl, &yf, &yl, &real, &status);
  EXPECT_EQ(status, 0x30005);
}

}  // namespace
