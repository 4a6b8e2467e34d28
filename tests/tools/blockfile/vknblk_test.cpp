/*
 * Runs the vknblk program on files in a temporary directory and judges it by exit status, printed
 * text and the exact bytes it writes. Word lists go through make into block files and come back
 * through dump, while gen fills files from a seed. The byte checks rest on one layout: a 24-byte
 * header with two byte-order fields at 16 and 18 and the data length at 20, then words of 8 bytes.
 * Each test has its own directory, so none depends on another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport.h"

using plosk::test::bin_path;
using plosk::test::read_file;
using plosk::test::run;
using plosk::test::TempDir;
using plosk::test::write_file;

namespace {
plosk::test::RunResult vknblk(std::vector<std::string> args) {
  args.insert(args.begin(), bin_path("vknblk"));
  return run(args);
}
// Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
// higher ones. Bytes 40 00 00 00 give 64 on any host; at + 3 must lie inside s.
uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
// The lines before pad make eight words, since the trace line counts for three; the last adc line
// lands in a second data block. It carries the largest label, data and timestamp that 12, 16 and
// 28 bits hold.
const char* kList =
    "# a sync, two ADC words, a trace block and a pileup word\n"
    "info 4 3 5 100\n"
    "adc 17 1234 200 fail\n"
    "adc 0 1 26\n"
    "trace 9 2 300   # header and two sample words\n"
    "info 1 3 5 400\n"
    "0xC00100020000002A\n"
    "pad\n"
    "adc 4095 65535 0x0FFFFFFF veto\n";
}  // namespace

TEST(Vknblk, MakeWritesBlocksAndDumpShowsTheWords) {
  TempDir dir;
  write_file(dir.file("words.txt"), kList);
  for (const char* order : {"1", "256"}) {
    SCOPED_TRACE(order);
    std::string f = dir.file(std::string("f") + order);
    auto m = vknblk({"make", dir.file("words.txt"), "-o", f, "-s", "16", "-e", order});
    ASSERT_EQ(m.status, 0) << m.err;
    std::string bytes = read_file(f);
    ASSERT_EQ(bytes.size(), 3u * 16384);  // data, padding, data
    EXPECT_EQ(bytes.substr(0, 8), "WUXADATA");
    // Only the second field follows -e: bytes 18 and 19 are 01 00 for 1 and 00 01 for 256. The
    // explicit length 4 is needed because the literals hold zero bytes.
    EXPECT_EQ(bytes.substr(16, 4), std::string(std::string(order) == "1" ? "\x01\x00\x01\x00" : "\x01\x00\x00\x01", 4));
    // The length stays little-endian in both files, whatever order the data words have.
    EXPECT_EQ(le32(bytes, 20), 8u * 8);
    EXPECT_EQ(bytes.substr(16384, 8), "^^^^^^^^");

    auto d = vknblk({"dump", f, "-w", "20", "-t"});
    EXPECT_EQ(d.status, 0) << d.out;
    // Each word in the host's order, whichever order the file holds.
    EXPECT_NE(d.out.find("  8340000500000064  INFO  code  4 Sync Pulse                   module  3 info       5 ts       100\n"), std::string::npos) << d.out;
    // T puts the sync word's info field above the 28-bit timestamp: 5 * 2^28 + 200 = 1342177480.
    EXPECT_NE(d.out.find("ADC   label   17 data  1234 ts       200 fail  T 1342177480\n"), std::string::npos) << d.out;
    // A timestamp below the sync's own 100 belongs to the next turn of the 28-bit clock, so 26
    // becomes 6 * 2^28 + 26 = 1610612762, while the later 300 still counts from 5.
    EXPECT_NE(d.out.find("ADC   label    0 data     1 ts        26  T 1610612762\n"), std::string::npos);
    // Each trace word packs four 16-bit samples, so n 2 goes with 8 in the data column.
    EXPECT_NE(d.out.find("TRACE label    9 data     8 ts       300 n 2  T 1342177580\n"
                         "  0200020002000200    trace word\n"
                         "  0200020002000201    trace word\n"),
              std::string::npos);
    EXPECT_NE(d.out.find("INFO  code  1 Pileup"), std::string::npos);
    EXPECT_NE(d.out.find("c00100020000002a  ADC   label    1 data     2 ts        42"), std::string::npos);
    EXPECT_NE(d.out.find("ADC   label 4095 data 65535 ts 268435455 veto"), std::string::npos);
    EXPECT_NE(d.out.find("2 blocks, 1 padding blocks, 9 words\n"), std::string::npos) << d.out;
  }
  // The word list's data on the file in the other order are reversed per word.
  std::string native = read_file(dir.file("f1")), other = read_file(dir.file("f256"));
  // The reverse iterators from size - 32 to size - 24 walk bytes 31 down to 24, which is the first
  // data word back to front.
  EXPECT_EQ(native.substr(24, 8), std::string(other.rbegin() + (other.size() - 32), other.rbegin() + (other.size() - 24)));
}

TEST(Vknblk, DumpStopsAtABadHeader) {
  TempDir dir;
  // Each block line ends the current block early, so three words fill three blocks and the damaged
  // header below is the second one's. The totals then count just the block before it.
  write_file(dir.file("words.txt"), "adc 1 2 100\nblock\nadc 3 4 200\nblock\nadc 5 6 300\n");
  ASSERT_EQ(vknblk({"make", dir.file("words.txt"), "-o", dir.file("f")}).status, 0);
  std::string f = read_file(dir.file("f"));
  ASSERT_EQ(f.size(), 3u * 16384);
  f[16384 + 16] = 0;  // TSEndian bytes 00 01: written on the other order
  f[16384 + 17] = 1;
  write_file(dir.file("f"), f);
  auto d = vknblk({"dump", dir.file("f")});
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.out.find("***error: bad header format\n1 blocks, 0 padding blocks, 1 words\n"), std::string::npos) << d.out;
}

TEST(Vknblk, GeneratorIsSeededAndFillsBlocks) {
  TempDir dir;
  for (const char* size : {"16", "32", "64"}) {
    std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    ASSERT_EQ(vknblk({"gen", "-o", a, "-s", size, "-n", "5", "--seed", "9"}).status, 0);
    ASSERT_EQ(vknblk({"gen", "-o", b, "-s", size, "-n", "5", "--seed", "9"}).status, 0);
    ASSERT_EQ(vknblk({"gen", "-o", c, "-s", size, "-n", "5", "--seed", "10", "--pad-every", "2"}).status, 0);
    std::string fa = read_file(a);
    EXPECT_EQ(fa.size(), 5u * 1024 * std::stoul(size));
    EXPECT_TRUE(fa == read_file(b));
    // The padding blocks make c longer, so it is cut to the length of a before the two are
    // compared.
    EXPECT_FALSE(fa == read_file(c).substr(0, fa.size()));
    // Full blocks: within one trace block of the data area.
    for (std::size_t at = 0; at < fa.size(); at += 1024 * std::stoul(size))
      EXPECT_GT(le32(fa, at + 20), 1024 * std::stoul(size) - 24 - 8 * 40);
    auto d = vknblk({"dump", c, "-b", "0"});
    EXPECT_EQ(d.status, 0);
    EXPECT_NE(d.out.find("5 blocks, 2 padding blocks"), std::string::npos) << d.out;
  }
}

TEST(Vknblk, BadInputsAreRefused) {
  TempDir dir;
  write_file(dir.file("w.txt"), "adc 1 2\n");
  auto m = vknblk({"make", dir.file("w.txt"), "-o", dir.file("f")});
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("w.txt:1: cannot read \"adc 1 2\""), std::string::npos) << m.err;
  write_file(dir.file("w.txt"), "adc 1 x 3\n");
  EXPECT_EQ(vknblk({"make", dir.file("w.txt"), "-o", dir.file("f")}).status, 1);
  write_file(dir.file("w.txt"), "pad\n");
  EXPECT_EQ(vknblk({"make", dir.file("w.txt"), "-o", dir.file("f")}).status, 1);
  // A list that makes nothing, or has a fault after good lines, leaves no
  // file, and an existing file of the name as it was.
  struct Case {
    const char *list, *message;
  } nothing[] = {
      {"", "holds no word and no block: nothing to make"},
      {"# only a comment\nblock\n", "holds no word and no block: nothing to make"},
      {"adc 1 2 3\nadc 1 2 3\nnonsense\n", "w.txt:3: cannot read \"nonsense\""},
      {"pad\nadc 1 2 3\n", "w.txt: a padding block needs a data block before it"},
  };
  for (const Case& c : nothing) {
    write_file(dir.file("w.txt"), c.list);
    auto r = vknblk({"make", dir.file("w.txt"), "-o", dir.file("none")});
    EXPECT_EQ(r.status, 1) << c.list;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.list << "\n" << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("none"))) << c.list;
    write_file(dir.file("kept"), "keep");
    EXPECT_EQ(vknblk({"make", dir.file("w.txt"), "-o", dir.file("kept")}).status, 1);
    EXPECT_EQ(read_file(dir.file("kept")), "keep") << c.list;
  }
  // A faulty command line, such as a size of 8 or no command, exits with 2; a file that cannot be
  // opened exits with 1.
  EXPECT_EQ(vknblk({"gen", "-s", "8", "-o", dir.file("f")}).status, 2);
  EXPECT_EQ(vknblk({"dump", dir.file("nosuch")}).status, 1);
  EXPECT_EQ(vknblk({}).status, 2);
}

TEST(Vknblk, ForeignFilesCompressAndExpandToTheSameBytes) {
  TempDir dir;
  std::string f = dir.file("other");
  ASSERT_EQ(vknblk({"gen", "-o", f, "-s", "64", "-n", "3", "--foreign", "--pad-every", "2"}).status, 0);
  std::string original = read_file(f);
  // Both order fields are foreign here, whereas -e 256 turns only the data's. That is why dump
  // stops at the first header below, though it reads the -e 256 file.
  EXPECT_EQ(original.substr(16, 4), std::string("\x00\x01\x00\x01", 4));
  auto d = vknblk({"dump", f});
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.out.find("***error: bad header format"), std::string::npos);
  ASSERT_EQ(run({bin_path("ZQsortCompressFile"), f}).status, 0);
  auto x = run({bin_path("ZQsortDeCompressFile"), f + ".cz"});
  EXPECT_EQ(x.status, 0);
  // Padding is counted too: three data blocks and the one after the second make 4.
  EXPECT_NE(x.out.find("Compression finished after 4 blocks"), std::string::npos) << x.out;
  EXPECT_TRUE(read_file(f) == original);
}
