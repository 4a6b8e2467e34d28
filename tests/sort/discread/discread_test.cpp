/*
 * Runs the disc reader's open, read and close on files written to a temporary directory, and
 * checks the data, the return codes, the printed lines and the state left behind. Typically a test
 * puts a name in the data record of input stream 1, opens that stream, reads through the handle it
 * gets and compares the blocks with those the file was built from. The reader keeps its state in
 * globals, so the fixture resets them before a test and looks for leftovers after it. File name
 * patterns go the same way, with one more global that picks a file from the sorted list.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "byteorder.h"
#include "czblock.h"
#include "discfile.h"
#include "discread_fixture.h"
#include "fuzz_support.h"
#include "sort_input_plugin.h"
#include "testsupport.h"
#include "vkngen.h"
#include "zqcommon.h"

using namespace discread_test;
using plosk::test::capture_stdout;
using plosk::test::TempDir;

// Host global of ZQsortInput that the reader reports blocks by.
int input_blocks_read = 0;

namespace {

constexpr int kBuffer = 66560;  // an input buffer of the sort

// Gives each test a control table of its own and checks afterwards that the reader closed what it
// opened. This covers failed opens and reads too, so a test that opens a file has to see it closed
// before it ends.
class DiscRead : public ::testing::Test {
 protected:
  void SetUp() override {
    cntl_ = std::make_unique<sort_cntl_struct>();
    sort_cntl = cntl_.get();
    sortlog_OK = 0;
    wildcard_filename = 0;
    nwildcard_files = 0;
    input_blocks_read = 0;
    // Taken last, so that whatever the set-up itself opened is part of the number TearDown
    // compares with.
    fds_ = open_descriptors();
  }
  void TearDown() override {
    EXPECT_EQ(gz_compressed + bz_compressed + cz_compressed, 0) << "a kind flag outlived its file";
    EXPECT_EQ(open_descriptors(), fds_) << "a descriptor was left open";
    // The table is freed with the fixture, so the global must not go on pointing to it.
    sort_cntl = nullptr;
  }

  datarec& record() { return sort_cntl->input[0].data_record; }
  // Clears the whole record first, so that nothing an earlier open in the same test left there,
  // such as filename_pointer, remains. A name too long for its field is cut by snprintf.
  void set_record(const std::string& name, int start_block = 1) {
    datarec& r = record();
    r = datarec{};
    std::snprintf(r.vol_name, sizeof r.vol_name, "DISC");
    std::snprintf(r.file_name, sizeof r.file_name, "%s", name.c_str());
    r.start_block = start_block;
    r.end_block = RUNFILE_END_BLOCK_ALL;
  }
  // Opens, reads every block and closes; the output is kept in `out`.
  ReadBack read_file(const std::string& path, std::string* out = nullptr) {
    set_record(path);
    ReadBack r;
    std::string text = capture_stdout([&] {
      const intptr_t h = discfileopen(1);
      if (h < 0) {
        // A failed open is reported as kError with no blocks, the same as a failure in the first
        // read.
        r.end = End::kError;
        return;
      }
      r = read_blocks(h, buffer_, kBuffer);
      // Called after a failed read as well, when the reader has already closed the file; the close
      // then has nothing to do.
      discfileclose(h);
    });
    if (out != nullptr) *out = text;
    return r;
  }

  TempDir dir_;
  plosk::fuzz::GuardedBuffer guarded_;
  // Its initialiser calls guarded_, so it has to stay declared after it.
  unsigned char* const buffer_ = guarded_.get(kBuffer);

 private:
  std::unique_ptr<sort_cntl_struct> cntl_;
  int fds_ = 0;
};

// A ".cz" file prints the same line as a plain one, since it too is not bzip2, so only the flag
// tells the two apart. The variant with small bzip2 blocks makes the reader cross from one
// compressed block to the next within a file.
TEST_F(DiscRead, EveryKindReadsBackTheSameBlocks) {
  const std::vector<Bytes> blocks = make_blocks(14, 7);
  const Bytes plain = plain_file(blocks);
  struct Kind {
    const char* file;
    Bytes content;
    const char* detected;  // the open's line
    // Null for the plain file, which must leave all three flags at 0.
    int* flag;
  } kinds[] = {
      {"run1", plain, "BZ2 file reading", nullptr},
      {"run1.gz", gzip_of(plain), "Gzip file detected", &gz_compressed},
      {"run1.bz2", bzip2_of(plain), "BZ2 file detected", &bz_compressed},
      {"run1.bz2multi", bzip2_of(plain, 1), "BZ2 file detected", &bz_compressed},
      {"run1.cz", cz_file(blocks), "BZ2 file reading", &cz_compressed},
  };
  // The same file compressed by the gzip and bzip2 programs.
  write_bytes(dir_.file("tool"), plain);
  // -k keeps the input, which the bzip2 run still needs; without it gzip would remove the file.
  ASSERT_EQ(plosk::test::run({"/usr/bin/gzip", "-k", "-f", dir_.file("tool")}).status, 0);
  ASSERT_EQ(plosk::test::run({"/usr/bin/bzip2", "-k", "-f", dir_.file("tool")}).status, 0);
  std::vector<Kind> all(std::begin(kinds), std::end(kinds));
  auto bytes_of = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  all.push_back({"tool.gz", bytes_of(plosk::test::read_file(dir_.file("tool.gz"))), "Gzip file detected", &gz_compressed});
  all.push_back({"tool.bz2", bytes_of(plosk::test::read_file(dir_.file("tool.bz2"))), "BZ2 file detected", &bz_compressed});
  for (Kind& k : all) {
    SCOPED_TRACE(k.file);
    write_bytes(dir_.file(k.file), k.content);
    set_record(dir_.file(k.file));
    ReadBack r;
    // Starts at -1 so that a failed open cannot pass for a flag that was set.
    int flag_while_open = -1;
    std::string out = capture_stdout([&] {
      const intptr_t h = discfileopen(1);
      // An ASSERT inside the lambda leaves only the lambda. The test goes on after a failed open
      // and stops at the block count below, since r is still empty.
      ASSERT_GE(h, 0);
      // Read while the file is open, as the flags are back at 0 after the close.
      if (k.flag != nullptr) flag_while_open = *k.flag;
      EXPECT_EQ(gz_compressed + bz_compressed + cz_compressed, k.flag != nullptr ? 1 : 0);
      r = read_blocks(h, buffer_, kBuffer);
      discfileclose(h);
    });
    EXPECT_NE(out.find(std::string(k.detected) + " " + dir_.file(k.file)), std::string::npos) << out;
    if (k.flag != nullptr) {
      EXPECT_EQ(flag_while_open, 1);
    }
    EXPECT_EQ(std::string(discfname), dir_.file(k.file));
    EXPECT_EQ(r.end, End::kEnd) << end_name(r.end);
    ASSERT_EQ(r.blocks.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(r.blocks[i] == blocks[i]) << "block " << i + 1;
  }
}

// Foreign, native and foreign blocks follow each other in one file, so the byte order has to be
// taken from each block's own header. The three reads return 20024, 9024 and 40024 bytes: header
// and data, without padding.
TEST_F(DiscRead, CzReadReturnsTheDecodedLengthInEitherByteOrder) {
  const std::vector<Bytes> blocks = make_blocks(3, 11);
  Bytes file = cz_block(blocks[0], true);
  const Bytes native = cz_block(blocks[1]);
  file.insert(file.end(), native.begin(), native.end());
  const Bytes foreign = cz_block(blocks[2], true);
  file.insert(file.end(), foreign.begin(), foreign.end());
  write_bytes(dir_.file("mixed.cz"), file);
  set_record(dir_.file("mixed.cz"));
  capture_stdout([&] {
    const intptr_t h = discfileopen(1);
    ASSERT_GE(h, 0);
    for (const Bytes& b : blocks) {
      const int n = discfileread(h, buffer_, kBuffer);
      ASSERT_EQ(n, static_cast<int>(b.size()));
      EXPECT_EQ(0, std::memcmp(buffer_, b.data(), b.size()));
    }
    // The end of the file after a whole block is a plain 0, not an error.
    EXPECT_EQ(discfileread(h, buffer_, kBuffer), 0);
    discfileclose(h);
  });
}

// Content that the detection does not recognise must come back whole, with no byte lost to the
// trial reads made at the open. A file of 0 or 1 byte is refused at the open; from 2 bytes on it
// opens as a plain file.
TEST_F(DiscRead, FilesThatAreNoneOfTheCompressedKindsReadFromByteZero) {
  struct Case {
    const char* what;
    Bytes content;
    bool opens;
  } cases[] = {
      {"empty file", {}, false},
      {"one byte", {0x1f}, false},
      {"two bytes", {'a', 'b'}, true},
      {"seven bytes of WUXACOM", {'W', 'U', 'X', 'A', 'C', 'O', 'M'}, true},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, true},
      // A bzip2 file of fewer than 128 bytes fails the trial read.
      {"short bzip2", bzip2_of(Bytes(100, 'z')), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir_.file("f"), c.content);
    set_record(dir_.file("f"));
    std::string out = capture_stdout([&] {
      const intptr_t h = discfileopen(1);
      ASSERT_EQ(h >= 0, c.opens);
      if (h < 0) return;
      EXPECT_EQ(gz_compressed + bz_compressed + cz_compressed, 0);
      // Larger than each of the contents, so one read must return the whole file and the next one
      // 0.
      std::vector<unsigned char> got(1000);
      EXPECT_EQ(discfileread(h, got.data(), 1000), static_cast<int>(c.content.size()));
      got.resize(c.content.size());
      EXPECT_TRUE(got == c.content);
      EXPECT_EQ(discfileread(h, got.data(), 10), 0);
      discfileclose(h);
    });
    if (c.content.size() >= 2) {
      EXPECT_NE(out.find("BZ2 file reading"), std::string::npos) << out;
    }
  }
  // A name that is not there, and one longer than a name may be.
  set_record(dir_.file("missing"));
  capture_stdout([&] { EXPECT_EQ(discfileopen(1), -1); });
  // The slash and 140 letters make 141 characters, over the 127 that the message names.
  set_record("/" + std::string(140, 'n'));
  const std::string out = capture_stdout([&] { EXPECT_EQ(discfileopen(1), -1); });
  EXPECT_NE(out.find("file name longer than 127 characters"), std::string::npos) << out;
}

// The refusal hangs on the start block together with the kind: each compressed file is refused at
// block 3 and opens at block 1, while the plain file opens at block 3 too.
TEST_F(DiscRead, CompressedFilesCannotStartPartWay) {
  const std::vector<Bytes> blocks = make_blocks(4, 3);
  const Bytes plain = plain_file(blocks);
  write_bytes(dir_.file("r"), plain);
  write_bytes(dir_.file("r.gz"), gzip_of(plain));
  write_bytes(dir_.file("r.bz2"), bzip2_of(plain));
  write_bytes(dir_.file("r.cz"), cz_file(blocks));
  for (const char* name : {"r.gz", "r.bz2", "r.cz"}) {
    SCOPED_TRACE(name);
    set_record(dir_.file(name), 3);
    const std::string out = capture_stdout([&] { EXPECT_EQ(discfileopen(1), -1); });
    EXPECT_NE(out.find("Input: Requesting start block part way through Compressed file"), std::string::npos) << out;
    // From the first block on it opens.
    set_record(dir_.file(name), 1);
    capture_stdout([&] {
      const intptr_t h = discfileopen(1);
      EXPECT_GE(h, 0);
      discfileclose(h);
    });
  }
  set_record(dir_.file("r"), 3);
  capture_stdout([&] {
    const intptr_t h = discfileopen(1);
    EXPECT_GE(h, 0);
    discfileclose(h);
  });
}

// A read through a wrong handle gives -1 and a close through one does nothing. Handle 3 is tried
// before the first open, when the reader has no file at all.
TEST_F(DiscRead, HandlesOtherThanTheOpenFilesAreRefused) {
  write_bytes(dir_.file("a"), plain_file(make_blocks(1, 1)));
  write_bytes(dir_.file("b.gz"), gzip_of(plain_file(make_blocks(1, 1))));
  unsigned char buf[64];
  EXPECT_EQ(discfileread(3, buf, sizeof buf), -1);  // nothing open
  discfileclose(3);
  set_record(dir_.file("a"));
  capture_stdout([&] {
    const intptr_t a = discfileopen(1);
    ASSERT_GE(a, 0);
    EXPECT_EQ(discfileread(a + 1000, buf, sizeof buf), -1);
    discfileclose(a + 1000);  // not the open file: left alone
    // Succeeds only if the refused close before it left the file open.
    EXPECT_EQ(discfileread(a, buf, sizeof buf), static_cast<int>(sizeof buf));
    // Opening again while a file is open closes the first.
    set_record(dir_.file("b.gz"));
    const intptr_t b = discfileopen(1);
    ASSERT_GE(b, 0);
    EXPECT_EQ(gz_compressed, 1);
    // The second open may return the same number as the first, as the system hands out a freed
    // descriptor again. A read through a is then a read of b.gz and succeeds; otherwise a is a
    // closed handle and gives -1.
    EXPECT_EQ(discfileread(a, buf, sizeof buf), a == b ? static_cast<int>(sizeof buf) : -1);
    discfileclose(b);
    // The second close finds nothing open and must do nothing.
    discfileclose(b);
  });
}

// Truncated, corrupt and hostile files: each ends its reading with the
// reader's line and -1 (or, where the Part says so, a plain end), the file
// closed, no byte written past the caller's buffer.
TEST_F(DiscRead, DamagedFilesEndWithTheirMessage) {
  const std::vector<Bytes> blocks = make_blocks(14, 21);
  const Bytes plain = plain_file(blocks);
  const Bytes gz = gzip_of(plain);
  const Bytes bz_multi = bzip2_of(plain, 1);
  const Bytes cz = cz_file(blocks);
  // One whole block to put before the damaged part: exactly this block must come back, and the
  // messages then name block 1.
  const Bytes cz1 = cz_block(blocks[0]);
  // n must not be larger than the content, since the iterator range is not checked.
  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The exclusive or with 0x5a changes each byte it touches, and the loop stops at the end of the
  // content.
  auto flip = [](Bytes b, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n && i < b.size(); ++i) b[i] ^= 0x5a;
    return b;
  };
  // The first two plain blocks take 32768 and 16384 bytes, so a cut 1000 bytes further falls in
  // the data of the third and one 10 bytes further in its 24-byte header. The gzip trailer is 8
  // bytes, checksum then length; 2 bytes changed from 6 before the end hit the checksum, which is
  // compared after all data has been inflated. Length 0xf0ffffff with order word 256 is read as
  // 0xfffffff0, or 4294967280, which must be refused as too large and not pass as a negative
  // number.
  struct Case {
    const char* what;
    Bytes content;
    End end;
    // SIZE_MAX means that the number is not checked, because it depends on how far the compressed
    // data can be read.
    std::size_t blocks;  // good blocks before the end
    const char* message;
  } cases[] = {
      {"plain cut inside a block", cut(plain, 16384 + 32768 + 1000), End::kShort, 2, ""},
      {"plain cut inside a header", cut(plain, 16384 + 32768 + 10), End::kShort, 2, ""},
      {"gzip cut", cut(gz, gz.size() / 2), End::kError, SIZE_MAX, "Input discfileread: gzip file"},
      {"gzip header only", cut(gz, 10), End::kError, 0, "Input discfileread: gzip file"},
      // Damaged deflate data that still inflates: the block check of the
      // plug-in meets the wrong bytes first.
      {"gzip damaged", flip(gz, gz.size() / 2, 64), End::kBadBlock, SIZE_MAX, "Gzip file detected"},
      {"gzip trailer damaged", flip(gz, gz.size() - 6, 2), End::kError, SIZE_MAX, "Input discfileread: gzip file"},
      {"bzip2 cut", cut(bz_multi, bz_multi.size() * 3 / 4), End::kError, SIZE_MAX, "Input discfileread: bzip2 file"},
      {"bzip2 damaged", flip(bz_multi, bz_multi.size() * 3 / 4, 64), End::kError, SIZE_MAX,
       "Input discfileread: bzip2 file"},
      {"bzip2 ending inside a block", bzip2_of(cut(plain, 32768 + 5000)), End::kError, 1,
       "Input discfileread: bzip2 file"},
      // Only the first of two bzip2 streams is read, and the rest is named.
      {"bzip2 of two streams", cat(bzip2_of(cut(plain, 32768 + 16384)), bzip2_of(plain)), End::kEnd, 2,
       "holds data after its first stream, not read"},
      // A bzip2 file damaged in its first block fails the trial and is read
      // as what it is then, a plain file that holds no block.
      {"bzip2 damaged at its start", flip(bzip2_of(plain), 100, 16), End::kBadBlock, 0, "BZ2 file reading"},
      {"cz byte order 7", cat(cz1, cat(cz_header(7, 100), Bytes(100, 0))), End::kError, 1,
       "***error: bad cz compressed header format: block 1"},
      {"cz block not compressed", cat(cz1, plain), End::kError, 1, "***error: bad cz compressed header format: block 1"},
      {"cz payload length 0", cat(cz1, cz_header(1, 0)), End::kError, 1, "***error: bad cz payload length 0"},
      {"cz payload over the buffer", cat(cz1, cat(cz_header(1, DISC_CZ_MAX_PAYLOAD + 1), Bytes(DISC_CZ_MAX_PAYLOAD + 1, 0))),
       End::kError, 1, "***error: bad cz payload length 99329 (at most 99328): block 1"},
      {"cz payload length huge", cat(cz1, cz_header(1, 0xfffffff0u)), End::kError, 1, "***error: bad cz payload length"},
      {"cz payload length swapped huge", cat(cz1, cz_header(256, 0xf0ffffffu)), End::kError, 1,
       "***error: bad cz payload length 4294967280 "},
      {"cz longest payload, file short", cat(cz1, cz_header(1, DISC_CZ_MAX_PAYLOAD)), End::kError, 1,
       "***error: cz block cut short (0 of 99328 payload bytes): block 1"},
      {"cz payload cut", cut(cz, cz1.size() + 300), End::kError, 1, "***error: cz block cut short"},
      {"cz header cut", cat(cz1, cut(cz_header(1, 10), 10)), End::kEnd, 1, "ends inside a cz block header (10 bytes)"},
      {"cz payload of zeros", cat(cz1, cat(cz_header(1, 4000), Bytes(4000, 0))), End::kError, 1,
       "***error: cz block does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir_.file("bad"), c.content);
    std::string out;
    // The messages number the block by this count, so it has to start at 0 for each file.
    input_blocks_read = 0;
    const ReadBack r = read_file(dir_.file("bad"), &out);
    EXPECT_EQ(r.end, c.end) << end_name(r.end) << "\n" << out;
    if (c.blocks != SIZE_MAX) {
      EXPECT_EQ(r.blocks.size(), c.blocks);
    }
    // Blocks delivered are whole and right (damage that inflates to wrong
    // bytes ends at the plug-in's block check instead).
    for (std::size_t i = 0; r.end != End::kBadBlock && i < r.blocks.size() && i < blocks.size(); ++i)
      EXPECT_TRUE(r.blocks[i] == blocks[i]) << "block " << i + 1;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // Checked for each file here, since TearDown sees only the state after the last one.
    EXPECT_EQ(gz_compressed + bz_compressed + cz_compressed, 0);
  }
}

// A block that decodes to more than the caller's buffer holds fails; the
// bytes past the buffer stay untouched.
TEST_F(DiscRead, CzBlockLongerThanTheBufferFails) {
  const std::vector<Bytes> blocks = make_blocks(1, 5);  // 24 + 20000 bytes
  write_bytes(dir_.file("big.cz"), cz_file(blocks));
  set_record(dir_.file("big.cz"));
  plosk::fuzz::GuardedBuffer guard;
  unsigned char* const small = guard.get(1000);
  const std::string out = capture_stdout([&] {
    const intptr_t h = discfileopen(1);
    ASSERT_GE(h, 0);
    EXPECT_EQ(discfileread(h, small, 1000), -1);
    // The failed read has closed the file by itself: the flag is 0, the next read is refused, and
    // the close after it has nothing left to do.
    EXPECT_EQ(cz_compressed, 0);
    EXPECT_EQ(discfileread(h, small, 1000), -1);  // closed
    discfileclose(h);
  });
  // No block was delivered before the failure, hence block 0.
  EXPECT_NE(out.find("***error: cz block does not decode (longer than the buffer): block 0"), std::string::npos)
      << out;
}

// Random payloads decode to wrong bytes or fail, never past the buffers.
TEST_F(DiscRead, RandomCzPayloadsStayInsideTheBuffers) {
  // The seeds are fixed, so a failure can be repeated. The payload lengths lie between 16 and 6015
  // bytes: seed 1 gives 16 + 997 = 1013, and seed 7 gives 16 + 6979 % 6000 = 995.
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const std::size_t n = 16 + static_cast<std::size_t>(seed * 997 % 6000);
    Bytes file = cz_header(1, static_cast<uint32_t>(n));
    const Bytes body = vkngen::random_bytes(n, seed);
    file.insert(file.end(), body.begin(), body.end());
    write_bytes(dir_.file("rnd.cz"), file);
    const ReadBack r = read_file(dir_.file("rnd.cz"));
    // kEnd is allowed because random bytes may happen to decode; the file then ends after its one
    // block.
    EXPECT_TRUE(r.end == End::kError || r.end == End::kEnd) << end_name(r.end);
    for (const Bytes& b : r.blocks) EXPECT_LE(b.size(), static_cast<std::size_t>(kBuffer));
  }
}

// Opens files through a pattern in the record in place of a name. Opening number 1 reads the
// directory and makes the list, so a test opens 1 before the later numbers, and again after it has
// changed the record. A result of -2 means that the number is past the end of the list, -1 that
// the open failed.
class Wildcard : public DiscRead {
 protected:
  void make(const std::vector<std::string>& names) {
    // The seed is the length of the name, so run1 and run2 hold the same data; the tests tell the
    // files apart by name only.
    for (const std::string& n : names) write_bytes(dir_.file(n), plain_file(make_blocks(1, n.size())));
  }
  // Opens list file n (1-based) of the record's pattern; the handle (closed
  // again) and the output.
  intptr_t open_nth(int n, std::string* out = nullptr) {
    // The open takes its place in the list from this global; the tests with plain names leave it
    // at 0.
    wildcard_filename = n;
    intptr_t h = -1;
    const std::string text = capture_stdout([&] {
      h = discfileopen(1);
      if (h >= 0) discfileclose(h);
    });
    if (out != nullptr) *out = text;
    return h;
  }
};

// The question mark stands for exactly one character, which leaves out run10, and the names
// beginning with a dot do not match. The files are made out of order so that the sorting shows.
TEST_F(Wildcard, ListsTheSelectedFilesSortedAndEndsAfterTheLast) {
  make({"run3", "run1", "run2", ".run4", ".hidden", "other", "run10"});
  set_record(dir_.file("run?"));
  std::string out;
  ASSERT_GE(open_nth(1, &out), 0);
  EXPECT_NE(out.find("Input Disc: 3 wildcard files located ... \n"), std::string::npos) << out;
  EXPECT_NE(out.find("Input stream 1: Selected run2 ret 1"), std::string::npos) << out;
  EXPECT_EQ(out.find(".run4"), std::string::npos) << out;
  // The index at which the file name begins, behind the directory and its slash: a directory of 8
  // characters gives 9.
  EXPECT_EQ(record().filename_pointer, static_cast<int>(dir_.path().size()) + 1);
  EXPECT_EQ(std::string(wildcard_directory), dir_.path());
  EXPECT_EQ(std::string(wildcard_filepattern), "run?");
  EXPECT_EQ(std::string(discfname), dir_.file("run1"));
  ASSERT_GE(open_nth(2), 0);
  EXPECT_EQ(std::string(discfname), dir_.file("run2"));
  ASSERT_GE(open_nth(3), 0);
  EXPECT_EQ(std::string(discfname), dir_.file("run3"));
  // Number 4 is one past the list of three. The far larger 4000 must give the same answer and not
  // use an entry beyond the names found.
  EXPECT_EQ(open_nth(4), -2);
  EXPECT_EQ(open_nth(4000), -2);
  // A pattern that selects nothing: the first open finds the list used up.
  set_record(dir_.file("nothing*"));
  EXPECT_EQ(open_nth(1, &out), -2);
  EXPECT_NE(out.find("Input Disc: 0 wildcard files located"), std::string::npos) << out;
}

// Of the pattern b*,a1 only the part before the comma selects, so a1 stays out though it is named.
TEST_F(Wildcard, SelectsByTheFirstItemOfAList) {
  make({"a1", "a2", "b1", "b2"});
  set_record(dir_.file("b*,a1"));
  std::string out;
  ASSERT_GE(open_nth(1, &out), 0);
  EXPECT_EQ(nwildcard_files, 2);
  EXPECT_EQ(std::string(wildcard_files[0]), "b1");
  EXPECT_EQ(std::string(wildcard_files[1]), "b2");
  // With the trace on, opening number 1 again goes through the directory anew and also prints the
  // names it passes over.
  sort_cntl->input_trace = 2;
  ASSERT_GE(open_nth(1, &out), 0);
  EXPECT_NE(out.find("Input stream 1 NoSelect: a1 ret 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Split_Wildcard: directory " + dir_.path() + " pattern b*,a1"), std::string::npos) << out;
}

TEST_F(Wildcard, ListHoldsAtMost4096Names) {
  std::set<std::string> all;
  for (int i = 0; i < 5000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    all.insert(name);
    // Two bytes are the least with which a file opens; one of a single byte would be refused.
    write_bytes(dir_.file(name), {'x', 'y'});
  }
  set_record(dir_.file("f*"));
  std::string out;
  ASSERT_GE(open_nth(1, &out), 0);
  EXPECT_NE(out.find("Wildcard file limit (4096) reached ... \n"), std::string::npos);
  EXPECT_NE(out.find("Input Disc: 4096 wildcard files located"), std::string::npos);
  ASSERT_EQ(nwildcard_files, WILDCARD_MAX_FILES);
  for (int i = 0; i < nwildcard_files; ++i) {
    // Which 4096 of the 5000 names are kept depends on the order in which the directory returns
    // them, so the test asks only that each is one of the names made. The strictly rising order
    // below shows that they are sorted and that none is there twice.
    EXPECT_EQ(all.count(wildcard_files[i]), 1u);
    if (i > 0) {
      EXPECT_LT(std::strcmp(wildcard_files[i - 1], wildcard_files[i]), 0);
    }
  }
  // The last place of the list still opens and the next one is past the end, though 904 more files
  // match the pattern.
  EXPECT_GE(open_nth(4096), 0);
  EXPECT_EQ(open_nth(4097), -2);
}

// A file name that is too long is left out and the rest of the list stands, whereas a pattern that
// cannot be listed at all makes the open fail with -1.
TEST_F(Wildcard, UnreadableOrOverlongListsFail) {
  make({"run1"});
  const std::string long_name(40, 'r');
  write_bytes(dir_.file(long_name), {'a', 'b'});
  set_record(dir_.file("r*"));
  std::string out;
  ASSERT_GE(open_nth(1, &out), 0);
  EXPECT_EQ(nwildcard_files, 1);
  EXPECT_NE(out.find("wildcard file name longer than 31 characters left out: " + long_name), std::string::npos)
      << out;
  struct Case {
    const char* what;
    std::string name;
  } cases[] = {
      {"wildcard in the directory", dir_.path() + "*/run*"},
      {"missing directory", dir_.file("none/run*")},
      {"no directory", "run*"},
      {"pattern over 31 characters", dir_.file(std::string(32, 'r') + "*")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_record(c.name.substr(0, sizeof(datarec::file_name) - 1));
    EXPECT_EQ(open_nth(1), -1);
    EXPECT_EQ(open_nth(2), -2);  // no list is left of an earlier record
  }
}

}  // namespace
