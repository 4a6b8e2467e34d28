/*
 * Runs the compressor and the expander as separate programs on files in a temporary directory, and
 * judges them by exit status, printed text and the files left behind. make_blocks writes the
 * input, zc and zd start the tools, and cz_blocks takes a compressed file apart. The compressor
 * turns run5 into run5.cz and removes its input once all of it is converted; the expander keeps
 * its input and drops ".cz" from the name or else appends ".dz". Status 255 is a failure and 8 a
 * usage error. Steps within a test depend on their order, since one run removes or creates the
 * file that the next one needs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "vkngen.h"
#include "blockfile.h"
#include "byteorder.h"
#include "testsupport.h"

using plosk::test::bin_path;
using vkngen::random_bytes;
using plosk::test::read_file;
using vkngen::block_data;
using plosk::test::run;
using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

using Bytes = std::vector<unsigned char>;

// lstat looks at the name itself and does not follow a link, so a symbolic link counts as existing
// even if its target does not.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Writes a block file of the given data blocks (and a padding block after
// block `pad_after`, 0 for none).
void make_blocks(const std::string& path, int size, const std::vector<Bytes>& blocks,
                 std::size_t pad_after = 0) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  blockfile::Writer w(fd, size);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(w.write_block(blocks[i], static_cast<int32_t>(i + 1))) << w.error();
    if (i + 1 == pad_after) {
      ASSERT_TRUE(w.write_padding());
    }
  }
  ::close(fd);
}

plosk::test::RunResult zc(const std::string& f) { return run({bin_path("ZQsortCompressFile"), f}); }
plosk::test::RunResult zd(const std::string& f) { return run({bin_path("ZQsortDeCompressFile"), f}); }

struct CzBlock {
  std::string header;
  uint32_t length;
  unsigned char first;
};

// Steps from header to header by the payload length at offset 20, read low byte first, so it suits
// only files with little-endian headers. A wrong length carries the walk off the block boundaries
// and shows in the final check that it ends exactly at the file's size.
std::vector<CzBlock> cz_blocks(const std::string& file) {
  std::vector<CzBlock> out;
  std::size_t at = 0;
  while (at + 24 <= file.size()) {
    CzBlock b{file.substr(at, 24), plosk::load_le32(file.data() + at + 20), 0};
    if (at + 24 < file.size()) b.first = static_cast<unsigned char>(file[at + 24]);
    out.push_back(b);
    at += 24 + b.length;
  }
  EXPECT_EQ(at, file.size()) << "compressed blocks do not tile the file";
  return out;
}

}  // namespace

TEST(CompressTools, CompressThenExpandRestoresTheFile) {
  TempDir dir;
  std::string run5 = dir.file("run5");
  make_blocks(run5, 16384, {random_bytes(16000, 1), Bytes(9000, 0), vkngen::block_data(16384, 3)});
  // Block 3 is only 100 bytes of data.
  {
    std::string f = read_file(run5);
    // The third block starts at 32768. Only the byte count in its header drops to 100; the longer
    // data stays behind it and is now filler, which the comparison below therefore leaves out.
    std::string third = f.substr(2 * 16384);
    plosk::store_le32(third.data() + 20, 100);
    write_file(run5, f.substr(0, 2 * 16384) + third);
  }
  const std::string original = read_file(run5);

  auto c = zc(run5);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "Compressing from " + run5 + " to " + run5 + ".cz ...\n"
                   "Compression finished after 3 blocks\n");
  EXPECT_FALSE(exists(run5));
  std::string czf = read_file(run5 + ".cz");
  auto blocks = cz_blocks(czf);
  ASSERT_EQ(blocks.size(), 3u);
  for (auto& b : blocks) {
    EXPECT_EQ(b.header.substr(0, 20), std::string("WUXACOMP\0\0\0\0\0\0\0\0\x01\x00\x00\x00", 20));
    EXPECT_EQ(b.length % 4, 0u);
    EXPECT_EQ(b.first, 0);
  }
  struct stat st;
  ASSERT_EQ(::stat((run5 + ".cz").c_str(), &st), 0);
  // umask returns the mask that was in force when the tool ran, and sets 022 for the rest of this
  // process. Under a mask of 077 the expected mode would be 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));

  auto d = zd(run5 + ".cz");
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "DeCompressing from " + run5 + ".cz to " + run5 + " ...\n"
                   "Compression finished after 3 blocks\n");
  std::string back = read_file(run5);
  ASSERT_EQ(back.size(), 3u * 16384);
  // Header and data of every block come back byte for byte (the rest of a
  // block is filler, not stored).
  for (int b = 0; b < 3; ++b) {
    int32_t nbytes = static_cast<int32_t>(plosk::load_le32(original.data() + b * 16384 + 20));
    EXPECT_EQ(back.substr(b * 16384, 24 + nbytes), original.substr(b * 16384, 24 + nbytes)) << b;
  }
  EXPECT_TRUE(exists(run5 + ".cz"));  // the expander keeps its input
}

TEST(CompressTools, EveryBlockSizeAndContentRoundTrips) {
  TempDir dir;
  for (int size : {16384, 32768, 65536}) {
    int full = size - 24;
    std::string f = dir.file("f" + std::to_string(size));
    // With its 24-byte header the last block takes size / 2 + 32 bytes, 16416 for size 32768, so
    // it does not fit a block of half the size. The padding block after the second makes six
    // blocks out of five.
    make_blocks(f, size,
                {vkngen::block_data(size, 1), Bytes(full, 0), random_bytes(full, 2), vkngen::block_data(size, 4),
                 random_bytes(size / 2 + 8, 5)},
                2);
    const std::string original = read_file(f);
    auto c = zc(f);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("Compression finished after 6 blocks"), std::string::npos) << c.out;
    auto d = zd(f + ".cz");
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_TRUE(read_file(f) == original) << size;
  }
}

TEST(CompressTools, FileOfTheOtherByteOrderRoundTrips) {
  // Headers written big-endian, as on a machine of the other order.
  TempDir dir;
  std::string f = dir.file("be");
  std::string file;
  for (int32_t nbytes : {40000, 16000, 30000}) {
    // Each block gets a length worked out from its own byte count: with the header, 40024, 16024
    // and 30024 bytes have to fit.
    std::string b(static_cast<std::size_t>(ts_block_length(nbytes)), '\0');
    std::memcpy(b.data(), "WUXADATA", 8);
    plosk::store_be32(b.data() + 8, 7);
    plosk::store_be16(b.data() + 12, 1);
    plosk::store_be16(b.data() + 14, 1);
    // The byte-order word: 1 written high byte first reads as 256 on a little-endian machine,
    // which tells the tools to swap the other fields.
    plosk::store_be16(b.data() + 16, 1);
    plosk::store_be16(b.data() + 18, 1);
    plosk::store_be32(b.data() + 20, static_cast<uint32_t>(nbytes));
    Bytes d = random_bytes(static_cast<std::size_t>(nbytes), static_cast<uint64_t>(nbytes));
    std::memcpy(b.data() + 24, d.data(), d.size());
    file += b;
  }
  write_file(f, file);
  ASSERT_EQ(zc(f).status, 0);
  auto d = zd(f + ".cz");
  EXPECT_EQ(d.status, 0);
  EXPECT_NE(d.out.find("finished after 3 blocks"), std::string::npos);
  EXPECT_TRUE(read_file(f) == file);
}

TEST(CompressTools, AlreadyCompressedOrNotCompressedInputs) {
  TempDir dir;
  std::string f = dir.file("run5");
  make_blocks(f, 16384, {random_bytes(800, 1)});
  const std::string original = read_file(f);
  ASSERT_EQ(zc(f).status, 0);
  const std::string czdata = read_file(f + ".cz");

  // Nothing converted: the run fails and writes no output.
  auto again = zc(f + ".cz");
  EXPECT_EQ(again.status, 255);
  EXPECT_NE(again.out.find("... File " + f + ".cz already compressed ...\n"), std::string::npos);
  EXPECT_NE(again.out.find("Compression finished after 0 blocks\n"), std::string::npos);
  EXPECT_TRUE(read_file(f + ".cz") == czdata);  // kept, unchanged
  EXPECT_FALSE(exists(f + ".cz.cz"));

  // A plain block file given to the expander.
  write_file(dir.file("run5.bin"), original);
  auto plain = zd(dir.file("run5.bin"));
  EXPECT_EQ(plain.status, 255);
  EXPECT_EQ(plain.out, "DeCompressing from " + dir.file("run5.bin") + " to " + dir.file("run5.bin.dz") +
                           " ...\n... File " + dir.file("run5.bin") +
                           " already decompressed ...\nCompression finished after 0 blocks\n"
                           "***error: no block converted, " + dir.file("run5.bin.dz") + " not written\n");
  EXPECT_FALSE(exists(dir.file("run5.bin.dz")));

  // A compressed file not named ".cz" expands to <name>.dz.
  write_file(dir.file("packed"), czdata);
  EXPECT_EQ(zd(dir.file("packed")).status, 0);
  EXPECT_TRUE(read_file(dir.file("packed.dz")) == original);
}

// Files that are no block file (or no ".cz" file) convert nothing: each
// tool fails, keeps its input and leaves no output; an existing file of the
// output's name stays as it was.
TEST(CompressTools, ARunThatConvertsNothingFailsAndWritesNothing) {
  TempDir dir;
  std::string text(40000, 'x');
  for (size_t i = 0; i < text.size(); i += 61) text[i] = '\n';
  struct Case {
    std::string name, content;
    bool compress;
    std::string line;
  } cases[] = {
      {"notes.txt", text, true, "***error: bad header format\n"},
      {"blank", "", true, "Compression finished after 0 blocks\n"},
      {"short", "WUXA", true, "cut short"},
      {"notes.cz", text, false, "already decompressed"},
      {"empty.cz", "", false, "Compression finished after 0 blocks\n"},
  };
  for (const Case& c : cases) {
    const std::string in = dir.file(c.name);
    write_file(in, c.content);
    const std::string out = c.compress ? in + ".cz" : in.substr(0, in.size() - 3);
    auto r = c.compress ? zc(in) : zd(in);
    EXPECT_EQ(r.status, 255) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("***error: no block converted, " + out + " not written\n"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(out)) << c.name;
    EXPECT_TRUE(read_file(in) == c.content) << c.name;
    // An existing file of the output's name is not emptied.
    write_file(out, "keep");
    r = c.compress ? zc(in) : zd(in);
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(read_file(out), "keep") << c.name;
    ::unlink(out.c_str());
  }
  // Only one file is taken: more arguments are named, then the usage line.
  for (const char* tool : {"ZQsortCompressFile", "ZQsortDeCompressFile"}) {
    auto r = run({bin_path(tool), dir.file("a"), dir.file("b")});
    EXPECT_EQ(r.status, 8) << tool;
    // Neither file exists, yet standard error holds no open message: the arguments are checked
    // before any file is opened.
    EXPECT_EQ(r.err, std::string(tool) + ": one file only: " + dir.file("b") + "\nusage: " + tool + " <file>\n");
  }
}

TEST(CompressTools, ACutShortFileKeepsItsInput) {
  TempDir dir;
  // 10 bytes are less than the 24-byte header; 5000 hold a header but not its whole block. Both
  // runs convert two blocks and report success, but the input stays because its tail is not in the
  // output. The second round also writes over the cut.cz of the first.
  for (std::size_t cut : {std::size_t{10}, std::size_t{5000}}) {
    std::string f = dir.file("cut");
    make_blocks(f, 32768, {vkngen::block_data(32768, 1), vkngen::block_data(32768, 2), vkngen::block_data(32768, 3)});
    std::string whole = read_file(f);
    std::string cut_file = whole.substr(0, 2 * 32768 + cut);
    write_file(f, cut_file);
    auto c = zc(f);
    EXPECT_EQ(c.status, 0);
    EXPECT_NE(c.out.find("Compression finished after 2 blocks"), std::string::npos) << c.out;
    EXPECT_TRUE(read_file(f) == cut_file);  // input kept
    ::unlink(f.c_str());
    ASSERT_EQ(zd(f + ".cz").status, 0);
    EXPECT_TRUE(read_file(f) == whole.substr(0, 2 * 32768));
  }
}

TEST(CompressTools, FailuresToOpenOrWriteKeepTheInput) {
  TempDir dir;
  EXPECT_EQ(run({bin_path("ZQsortCompressFile")}).status, 8);
  EXPECT_EQ(run({bin_path("ZQsortDeCompressFile")}).status, 8);

  auto missing = zc(dir.file("nosuch"));
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err, "Input File open " + dir.file("nosuch") + ": No such file or directory\n");
  auto missing_d = zd(dir.file("nosuch.cz"));
  EXPECT_EQ(missing_d.status, 255);
  EXPECT_EQ(missing_d.err, "Input File open " + dir.file("nosuch.cz") + ": No such file or directory\n");

  std::string f = dir.file("data");
  make_blocks(f, 16384, {random_bytes(1000, 1), random_bytes(1000, 2)});
  const std::string original = read_file(f);

  // The output name is taken by a directory.
  ASSERT_EQ(::mkdir((f + ".cz").c_str(), 0755), 0);
  auto noopen = zc(f);
  EXPECT_EQ(noopen.status, 255);
  EXPECT_EQ(noopen.err, "Output File open " + f + ".cz: Is a directory\n");
  EXPECT_TRUE(read_file(f) == original);
  ::rmdir((f + ".cz").c_str());

  // The output goes to a full device: the write fails, the input stays.
  ASSERT_EQ(::symlink("/dev/full", (f + ".cz").c_str()), 0);
  auto full = zc(f);
  EXPECT_EQ(full.status, 255);
  EXPECT_EQ(full.err, "Output File read: No space left on device\n");
  EXPECT_NE(full.out.find("Compression finished after 0 blocks"), std::string::npos);
  EXPECT_TRUE(read_file(f) == original);
  ::unlink((f + ".cz").c_str());

  // The expander's output on a full device.
  ASSERT_EQ(zc(f).status, 0);
  // The successful run removed its input, so the name is free for the link; otherwise symlink
  // would fail with EEXIST.
  ASSERT_EQ(::symlink("/dev/full", f.c_str()), 0);
  auto dfull = zd(f + ".cz");
  EXPECT_EQ(dfull.status, 255);
  EXPECT_EQ(dfull.err, "Output File read: No space left on device\n");
  EXPECT_TRUE(exists(f + ".cz"));
}

TEST(CompressTools, ExpanderChecksCompressedHeaders) {
  TempDir dir;
  std::string f = dir.file("h");
  make_blocks(f, 16384, {random_bytes(3000, 1), random_bytes(200, 2)});
  const std::string original = read_file(f);
  ASSERT_EQ(zc(f).status, 0);
  const std::string czdata = read_file(f + ".cz");
  const uint32_t len0 = plosk::load_le32(czdata.data() + 20);

  // Written on a machine of the other order: word 256, length swapped.
  std::string swapped = czdata;
  // Only the first block's header is changed and the second keeps its order, so the expander has
  // to find the order anew for each block.
  plosk::store_be16(swapped.data() + 16, 1);
  plosk::store_be32(swapped.data() + 20, len0);
  write_file(dir.file("s.cz"), swapped);
  EXPECT_EQ(zd(dir.file("s.cz")).status, 0);
  EXPECT_TRUE(read_file(dir.file("s")) == original);

  // Any other byte-order word ends the expander at once.
  std::string bad = czdata;
  bad[16] = 7;
  write_file(dir.file("b.cz"), bad);
  auto b = zd(dir.file("b.cz"));
  EXPECT_EQ(b.status, 255);
  EXPECT_NE(b.out.find("***error: bad header format\n"), std::string::npos);
  // The expander stops before its closing line, which it does print for a file that is not
  // compressed at all.
  EXPECT_EQ(b.out.find("Compression finished"), std::string::npos);

  // A payload length that cannot be a block's: refused, nothing decoded.
  for (uint32_t len : {0u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
    std::string huge = czdata;
    plosk::store_le32(huge.data() + 20, len);
    write_file(dir.file("l.cz"), huge);
    auto l = zd(dir.file("l.cz"));
    EXPECT_EQ(l.status, 255) << len;
    EXPECT_NE(l.out.find("***error: bad payload length " + std::to_string(len) + " in block 1\n"),
              std::string::npos) << l.out;
  }

  // Damaged payloads: whatever comes out is whole blocks; no crash.
  std::mt19937_64 r(3);
  for (int i = 0; i < 20; ++i) {
    std::string dmg = czdata;
    // The offset starts after the 24-byte header and stays below len0, so the flips hit only the
    // first payload. Two of them can cancel out on the same bit.
    for (int k = 0; k < 3; ++k) dmg[24 + r() % len0] ^= static_cast<char>(1 << (r() % 8));
    write_file(dir.file("d.cz"), dmg);
    auto d = zd(dir.file("d.cz"));
    // Damage may still decode, only to wrong bytes, so both statuses pass. 16384 also divides
    // 32768 and 65536, so the size check below holds even if a damaged header asks for a larger
    // block.
    EXPECT_TRUE(d.status == 0 || d.status == 255) << d.status;
    EXPECT_EQ(read_file(dir.file("d")).size() % 16384, 0u);
  }
}

TEST(CompressTools, BadDecodedHeaderIsReportedWithADump) {
  // A block whose own header has a bad byte-order word: the compressor
  // reports it and goes on; the expander reports it with a dump and writes
  // the block all the same.
  TempDir dir;
  std::string f = dir.file("x");
  std::string b(16384, '\0');
  std::memcpy(b.data(), "WUXADATA", 8);
  plosk::store_le16(b.data() + 16, 7);
  plosk::store_le16(b.data() + 18, 1);
  plosk::store_le32(b.data() + 20, 64);
  for (int i = 0; i < 64; ++i) b[24 + i] = static_cast<char>(i);
  write_file(f, b);
  auto c = zc(f);
  EXPECT_EQ(c.status, 0);
  EXPECT_NE(c.out.find("***error: bad header format\n"), std::string::npos);
  uint32_t len = plosk::load_le32(read_file(f + ".cz").data() + 20);
  auto d = zd(f + ".cz");
  EXPECT_EQ(d.status, 0);
  // Four lines of eight 4-byte words are 128 bytes. The address after 0x can change from run to
  // run, so it is matched by a pattern, and the final $ allows nothing after the closing line.
  std::regex dump(
      "\\*\\*\\*error: bad header format\n0 records processed len 64-" + std::to_string(len) +
      "\n(EB translate 0x[0-9a-f]+:( [0-9a-f]{8}){8}\n){4}Compression finished after 1 blocks\n$");
  EXPECT_TRUE(std::regex_search(d.out, dump)) << d.out;
  // The dump shows the compressed block with its own header, not the decoded one, which begins
  // with WUXADATA. The bytes WUXA print as 57555841; loaded low byte first they would print as
  // 41585557.
  EXPECT_NE(d.out.find(" 57555841 434f4d50 "), std::string::npos);  // "WUXACOMP" in file order
  EXPECT_TRUE(read_file(f) == b);
}
