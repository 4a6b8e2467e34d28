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

// Copies the header as it lies in the file, without turning bytes, so fields of a foreign file
// come out reversed and the caller must swap them. The file must hold at least sizeof(HEADER)
// bytes.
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
  // The 40 letters are cut to the field's 32, which leaves no room for a terminator; hence the
  // explicit length.
  EXPECT_EQ(std::string(h.name, 32), std::string(32, 'n'));
  EXPECT_EQ(h.range[0], 100u);
  EXPECT_EQ(h.range[1], 100u) << "the last range given serves the rest";
  EXPECT_EQ(h.base[1], 6u);
  EXPECT_EQ(h.array[0].layout, 1u);
  // Half matrix: 100 x 101 / 2 cells of 4 bytes, then array 2.
  EXPECT_EQ(h.array[1].pointer, 20200u);
  // Array 2 is a full matrix of 1-byte cells, 100 * 100 = 10000 bytes, placed straight after array
  // 1. Offsets in the count space are relative to its base.
  EXPECT_EQ(h.count.free, 20200u + 10000u);
  EXPECT_EQ(h.count.base, 512u);
  // top is the offset of the last byte, not one past it, and the space grows in steps of 256
  // bytes. The file length therefore needs the + 1: 512 + top + 1.
  EXPECT_EQ((h.count.top + 1) % 256, 0u);
  EXPECT_EQ(read_file(path).size(), 512u + h.count.top + 1);
  EXPECT_EQ(std::string(h.creation, 20), std::string(h.modification, 20));

  // Creating over the existing file replaces it, so the earlier counts must be gone and just the
  // 512 header bytes remain.
  ASSERT_EQ(specfile({"create", path, "--no-counts"}).status, 0);
  h = header_of(path);
  EXPECT_EQ(h.count.base, kUnset);
  EXPECT_EQ(h.array[0].pointer, kUnset);
  EXPECT_EQ(read_file(path).size(), 512u);
}

// The same seed must give the same counts in either byte order for each of the seven types, so
// that a native and a foreign file can stand for one another in other tests.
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
    // This holds even for types with 1-byte cells, because the header's words are turned as well.
    EXPECT_NE(read_file(b), bytes);
    ASSERT_EQ(specfile({"reverse", b}).status, 0);
    EXPECT_EQ(read_file(b), bytes);
  }
  const std::string f = dir.file("values");
  ASSERT_EQ(specfile({"create", f, "--range", "4", "--type", "3", "--foreign"}).status, 0);
  // Three values for four cells are accepted, and the last cell reads as 0; five values are
  // refused further down.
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
  // Fifty cells of 4 bytes use 200 bytes, so free is 200, and rounding up to 256 puts the last
  // offset, top, at 255. No text was given, so the string space has no offsets.
  for (const char* line : {"Magic number:\t412900921\n", "Dimension:\t1\n", "Base 1:\t100\n", "Range 1:\t50\n",
                           "String space: \n\tbase:\tUNUSED\n\tfree:\tUNUSED\n\ttop:\tUNUSED\n",
                           "Count space: \n\tbase:\t512\n\tfree:\t200\n\ttop:\t255\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  write_file(b, read_file(a));
  ASSERT_EQ(specfile({"reverse", b}).status, 0);
  RunResult f = specfile({"dump", b});
  EXPECT_EQ(f.status, 0);
  // Apart from the extra first line, a reversed file must dump exactly like its native twin, so
  // values are turned before printing.
  EXPECT_EQ(f.out, "Byte order:\treversed\n" + r.out);
  // One byte less than a header gives the length message; the 600 zero bytes below pass that check
  // and fail on the magic number instead.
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
  // Only the first = separates slot from text, so the text may hold further ones.
  ASSERT_EQ(specfile({"create", a, "--dim", "2", "--text", "calibration:2=E = 0.5 * ch"}).status, 0);
  EXPECT_EQ(specfile({"text", a, "calibration", "2"}).out, "E = 0.5 * ch\n");
  ASSERT_EQ(specfile({"set-text", a, "info", "7", "run 12"}).status, 0);
  // The kind of text can be given by number as well as by name; 0 reads what was set as info.
  EXPECT_EQ(specfile({"text", a, "0", "7"}).out, "run 12\n");
  ASSERT_EQ(specfile({"set-text", a, "info", "7", ""}).status, 0);
  EXPECT_EQ(specfile({"text", a, "info", "7"}).out, "\n");
  RunResult r = specfile({"set-text", a, "annotation", "3", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("String number out of range"), std::string::npos) << r.err;
}

// Slots of a file from the other byte order may share one chunk: its length
// word is turned once, and texts read and reversed files stay whole.  A
// chunk reaching into another cannot be turned soundly and is refused.
TEST(Specfile, ForeignFileWhoseTextSlotsShareAChunk) {
  TempDir dir;
  const std::string f = dir.file("shared");
  ASSERT_EQ(specfile({"create", f, "--text", "info:1=abcdefg", "--foreign"}).status, 0);
  std::string bytes = read_file(f);
  const size_t info = offsetof(HEADER, information);
  // The raw bytes can be copied without swapping, since both slots are stored in the file's own
  // order.
  bytes.replace(info + 4, 4, bytes.substr(info, 4));  // information 2 = information 1
  write_file(f, bytes);
  for (const char* n : {"1", "2"}) {
    RunResult r = specfile({"text", f, "info", n});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "abcdefg\n") << n;
  }
  RunResult rev = specfile({"reverse", f});
  ASSERT_EQ(rev.status, 0) << rev.err;
  EXPECT_EQ(specfile({"dump", f}).out.rfind("Magic number:\t412900921\n", 0), 0u) << "native now";
  // Read through the library, which takes native files only.
  EXPECT_EQ(specfile({"text", f, "info", "2"}).out, "abcdefg\n");
  // Both slots are read again after the reversal: a length word turned once for each slot would be
  // back in foreign order, and neither text would read.
  EXPECT_EQ(specfile({"text", f, "info", "1"}).out, "abcdefg\n");

  const std::string o = dir.file("overlap");
  ASSERT_EQ(specfile({"create", o, "--text", "info:1=abcdefg"}).status, 0);
  bytes = read_file(o);
  uint32_t slot;
  // This file is native, so the offset can be taken and changed as a host integer.
  memcpy(&slot, bytes.data() + info, 4);
  slot += 4;  // the second chunk's length word lies in the first text
  bytes.replace(info + 4, 4, std::string(reinterpret_cast<const char*>(&slot), 4));
  write_file(o, bytes);
  RunResult bad = specfile({"reverse", o});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("not a spectrum, or its header does not fit the file"), std::string::npos) << bad.err;
  EXPECT_EQ(read_file(o), bytes) << "a refused file is left as it was";
}

// A foreign file whose count space reaches into its string space: the word
// both hold would be turned twice (as a length and as 2-byte counts), the
// text left with another length (256 read as 1).  Refused.
TEST(Specfile, ForeignFileWhoseCountSpaceReachesIntoItsStringsIsNotTurned) {
  TempDir dir;
  const std::string f = dir.file("overlap");
  ASSERT_EQ(specfile({"create", f, "--type", "2", "--text", "info:1=" + std::string(256, 't'), "--foreign"}).status,
            0);
  std::string bytes = read_file(f);
  const HEADER h = header_of(f);
  // The count space ends behind the first text's length word.
  const uint32_t top = __builtin_bswap32(__builtin_bswap32(h.string.base) + 4 - __builtin_bswap32(h.count.base) - 1);
  bytes.replace(offsetof(HEADER, count) + offsetof(SPACE, top), 4, std::string(reinterpret_cast<const char*>(&top), 4));
  write_file(f, bytes);
  RunResult r = specfile({"reverse", f});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a spectrum, or its header does not fit the file"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(f) == bytes) << "a refused file is left as it was";
}

// Windows written and read through the library's window engine: cells land
// where the window says, reads convert and down-sample, in both byte orders.
TEST(Specfile, WindowsWrittenAndReadBackConvertedAndDownSampled) {
  // The same expected output serves both passes, so the file's byte order must not show in any
  // result.
  for (bool foreign : {false, true}) {
    TempDir dir;
    const std::string path = dir.file("w");
    std::vector<std::string> create = {"create", path, "--dim", "2", "--base", "0,0", "--range", "8,8",
                                       "--type", "4"};
    if (foreign) create.push_back("--foreign");
    ASSERT_EQ(specfile(create).status, 0);
    // The four values fill the window row by row: 7 and -1 go to row 2, 70000 and 9 to row 3, at
    // columns 4 and 5.
    auto w = specfile({"set-window", path, "1", "--base", "2,4", "--range", "2,2", "--type", "5", "7", "-1",
                       "70000", "9"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "cells 4 flag 0xffffffff\n") << "-1 does not fit the unsigned array";

    auto r = specfile({"window", path, "1", "--base", "2,4", "--range", "2,2", "--type", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 70000 - 65536 = 4464. The stored 0xFFFFFFFF cuts to 0xFFFF, which is -1 again as a signed
    // 16-bit value.
    EXPECT_EQ(r.out, "cells 4 flag 0xfffffffe\n7 -1 4464 9\n") << "70000 keeps its low 16 bits";

    // The whole 8x8 array down-sampled by 4: one cell per 4x4 block, its
    // largest count (the block holding row 2..3, column 4..7 has 0xFFFFFFFF).
    auto d = specfile({"window", path, "1", "--base", "0,0", "--range", "8,8", "--size", "4,4"});
    ASSERT_EQ(d.status, 0) << d.err;
    // The filled block covers rows 0 to 3 and columns 4 to 7, hence the second cell. The largest
    // count is picked by unsigned comparison; as a signed value 0xFFFFFFFF would lose to 70000.
    EXPECT_EQ(d.out, "cells 4 flag 0x00000000\n0 4294967295 0 0\n");

    // 6 + 4 = 10 runs past the range of 8, and such a window is refused rather than clipped.
    EXPECT_NE(specfile({"window", path, "1", "--base", "6,6", "--range", "4,4"}).status, 0);
  }
}

// Status 2 stands for a command line that cannot be understood, 1 for a well-formed one whose work
// fails.
TEST(Specfile, BadCommandLines) {
  TempDir dir;
  EXPECT_EQ(specfile({}).status, 2);
  EXPECT_EQ(specfile({"create", dir.file("x"), "--bogus"}).status, 2);
  EXPECT_EQ(specfile({"create", dir.file("x"), "--dim", "9"}).status, 2);
  EXPECT_EQ(specfile({"create", dir.file("x"), "--range", "abc"}).status, 2);
  // The number itself is readable, but 65536 * 65536 is 2^32 cells, more than the header's 32-bit
  // offsets can span, so this fails with 1 and not 2.
  EXPECT_EQ(specfile({"create", dir.file("x"), "--dim", "2", "--range", "65536"}).status, 1);
  EXPECT_EQ(specfile({"dump", dir.file("missing")}).status, 1);
  // The surplus argument wins over the missing file, which alone would give 1.
  EXPECT_EQ(specfile({"dump", dir.file("missing"), "extra"}).status, 2);
  // The colon between the kind of text and its number is required.
  EXPECT_EQ(specfile({"create", dir.file("x"), "--text", "info1=x"}).status, 2);
}

}  // namespace
