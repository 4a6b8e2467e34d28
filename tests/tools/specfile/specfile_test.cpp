// The spectrum-file tool: making, dumping, editing, both byte orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "korbast.h"
#include "testsupport.h"

using namespace plosk::test;
using plosk::spectrum::kUnset;

namespace {

RunResult specfile(std::vector<std::string> args) {
  args.insert(args.begin(), bin_path("specfile"));
  return run(args);
}

HEADER header_of(const std::string& path) {
  HEADER h;
  const std::string bytes = read_file(path);
  memcpy(&h, bytes.data(), sizeof h);
  return h;
}

TEST(Specfile, CreateOptionsReachTheHeader) {
  TempDir dir;
  const std::string path = dir.file("h");
  ASSERT_EQ(specfile({"create", path, "--name", std::string(40, 'n'), "--version", "2", "--dim", "2", "--base",
                      "5,6", "--range", "100", "--type", "5", "--layout", "1", "--type2", "0", "--layout2", "0"})
                .status,
            0);
  HEADER h = header_of(path);
  EXPECT_EQ(h.version, 2u);
  EXPECT_EQ(std::string(h.name, 32), std::string(32, 'n'));
  EXPECT_EQ(h.range[0], 100u);
  EXPECT_EQ(h.range[1], 100u) << "the last range given serves the rest";
  EXPECT_EQ(h.base[1], 6u);
  EXPECT_EQ(h.array[0].layout, 1u);
  // Half matrix: 100 x 101 / 2 cells of 4 bytes, then array 2.
  EXPECT_EQ(h.array[1].pointer, 20200u);
  EXPECT_EQ(h.count.free, 20200u + 10000u);
  EXPECT_EQ(h.count.base, 512u);
  EXPECT_EQ((h.count.top + 1) % 256, 0u);
  EXPECT_EQ(read_file(path).size(), 512u + h.count.top + 1);
  EXPECT_EQ(std::string(h.creation, 20), std::string(h.modification, 20));

  ASSERT_EQ(specfile({"create", path, "--no-counts"}).status, 0);
  h = header_of(path);
  EXPECT_EQ(h.count.base, kUnset);
  EXPECT_EQ(h.array[0].pointer, kUnset);
  EXPECT_EQ(read_file(path).size(), 512u);
}

TEST(Specfile, CountsBySeedAndValuesInBothByteOrders) {
  TempDir dir;
  for (const char* type : {"0", "1", "2", "3", "4", "5", "6"}) {
    const std::string a = dir.file(std::string("a") + type), b = dir.file(std::string("b") + type);
    ASSERT_EQ(specfile({"create", a, "--range", "40", "--type", type, "--seed", "77"}).status, 0);
    ASSERT_EQ(specfile({"create", b, "--range", "40", "--type", type, "--seed", "77", "--foreign"}).status, 0);
    const std::string counts = specfile({"counts", a, "1"}).out;
    EXPECT_EQ(std::count(counts.begin(), counts.end(), '\n'), 40);
    EXPECT_EQ(specfile({"counts", b, "1"}).out, counts) << "type " << type;
    ASSERT_EQ(specfile({"create", a, "--range", "40", "--type", type, "--seed", "78"}).status, 0);
    EXPECT_NE(specfile({"counts", a, "1"}).out, counts);
    // Reversing twice gives the same bytes back.
    const std::string bytes = read_file(b);
    ASSERT_EQ(specfile({"reverse", b}).status, 0);
    EXPECT_NE(read_file(b), bytes);
    ASSERT_EQ(specfile({"reverse", b}).status, 0);
    EXPECT_EQ(read_file(b), bytes);
  }
  const std::string f = dir.file("values");
  ASSERT_EQ(specfile({"create", f, "--range", "4", "--type", "3", "--foreign"}).status, 0);
  ASSERT_EQ(specfile({"set-counts", f, "1", "values", "1", "-2", "300"}).status, 0);
  EXPECT_EQ(specfile({"counts", f, "1"}).out, "1\n-2\n300\n0\n");
  // Big-endian 16-bit words in the file.
  EXPECT_EQ(read_file(f).substr(512, 6), std::string("\x00\x01\xff\xfe\x01\x2c", 6));
  ASSERT_EQ(specfile({"set-counts", f, "1", "zero"}).status, 0);
  EXPECT_EQ(specfile({"counts", f, "1"}).out, "0\n0\n0\n0\n");
  EXPECT_NE(specfile({"set-counts", f, "1", "values", "1", "2", "3", "4", "5"}).status, 0);
  EXPECT_NE(specfile({"counts", f, "2"}).status, 0) << "array 2 has no counts";
}

TEST(Specfile, DumpOfNativeForeignAndShortFiles) {
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  ASSERT_EQ(specfile({"create", a, "--dim", "1", "--base", "100", "--range", "50", "--type", "4"}).status, 0);
  RunResult r = specfile({"dump", a});
  ASSERT_EQ(r.status, 0);
  for (const char* line : {"Magic number:\t412900921\n", "Dimension:\t1\n", "Base 1:\t100\n", "Range 1:\t50\n",
                           "String space: \n\tbase:\tUNUSED\n\tfree:\tUNUSED\n\ttop:\tUNUSED\n",
                           "Count space: \n\tbase:\t512\n\tfree:\t200\n\ttop:\t255\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  write_file(b, read_file(a));
  ASSERT_EQ(specfile({"reverse", b}).status, 0);
  RunResult f = specfile({"dump", b});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, "Byte order:\treversed\n" + r.out);
  write_file(b, std::string(511, '\0'));
  r = specfile({"dump", b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Not a spectrum (file shorter than 512 bytes)\n");
  write_file(b, std::string(600, '\0'));
  r = specfile({"dump", b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Not a spectrum (magic number incorrect)\n");
}

TEST(Specfile, TextsSetReadAndRemoved) {
  TempDir dir;
  const std::string a = dir.file("t");
  ASSERT_EQ(specfile({"create", a, "--dim", "2", "--text", "calibration:2=E = 0.5 * ch"}).status, 0);
  EXPECT_EQ(specfile({"text", a, "calibration", "2"}).out, "E = 0.5 * ch\n");
  ASSERT_EQ(specfile({"set-text", a, "info", "7", "run 12"}).status, 0);
  EXPECT_EQ(specfile({"text", a, "0", "7"}).out, "run 12\n");
  ASSERT_EQ(specfile({"set-text", a, "info", "7", ""}).status, 0);
  EXPECT_EQ(specfile({"text", a, "info", "7"}).out, "\n");
  RunResult r = specfile({"set-text", a, "annotation", "3", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("String number out of range"), std::string::npos) << r.err;
}

TEST(Specfile, BadCommandLines) {
  TempDir dir;
  EXPECT_EQ(specfile({}).status, 2);
  EXPECT_EQ(specfile({"create", dir.file("x"), "--bogus"}).status, 2);
  EXPECT_EQ(specfile({"create", dir.file("x"), "--dim", "9"}).status, 1);
  EXPECT_EQ(specfile({"create", dir.file("x"), "--range", "abc"}).status, 1);
  EXPECT_EQ(specfile({"create", dir.file("x"), "--dim", "2", "--range", "65536"}).status, 1);
  EXPECT_EQ(specfile({"dump", dir.file("missing")}).status, 1);
  EXPECT_EQ(specfile({"create", dir.file("x"), "--text", "info1=x"}).status, 1);
}

}  // namespace
