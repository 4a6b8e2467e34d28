/*
 * Checks the block-file reader and writer against each other and against bytes laid out by hand.
 * Files made by a Writer are compared for size or header bytes, or read back through read_all,
 * which runs a Reader until it returns something other than a block. Other files are put together
 * from raw_block, cut and append, so that a header can disagree with the space it stands in. The
 * byte-level expectations assume a little-endian host. Tests share no state, and random data come
 * from fixed seeds, so a failure repeats.
 */
#include "blockfile.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "byteorder.h"
#include "testsupport.h"
#include "vkndata.h"
#include "vkngen.h"

using namespace blockfile;
using plosk::test::TempDir;

namespace {

// Keeps the words in host byte order, the form in which the writer takes data and the reader
// delivers them, whatever order the file uses.
std::vector<unsigned char> words_bytes(const std::vector<uint64_t>& w) {
  std::vector<unsigned char> b(w.size() * 8);
  std::memcpy(b.data(), w.data(), b.size());
  return b;
}

// Different seeds keep neighbouring blocks distinct, so a lost or exchanged block shows in the
// comparison.
std::vector<unsigned char> random_words(std::size_t n, uint64_t seed) {
  std::mt19937_64 r(seed);
  std::vector<uint64_t> w(n);
  for (auto& x : w) x = r();
  return words_bytes(w);
}

// Result of one pass over a file. The data are copies and outlive the reader and its descriptor;
// last is the first status that was not kBlock.
struct ReadBack {
  std::vector<std::vector<unsigned char>> data;
  std::vector<int> lengths;
  Status last = Status::kEnd;
  std::string message;
  int paddings = 0;
};

ReadBack read_all(const std::string& path, int item = 8) {
  ReadBack rb;
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  Reader r(fd, item);
  Block b;
  while ((rb.last = r.next(b)) == Status::kBlock) {
    rb.data.emplace_back(b.data.begin(), b.data.end());
    rb.lengths.push_back(b.length);
  }
  rb.message = r.message();
  rb.paddings = r.paddings();
  ::close(fd);
  return rb;
}

// Raw block bytes: a header (fields as given, written natively) and data.
std::vector<unsigned char> raw_block(const char* name, int16_t ts_endian, int16_t data_endian,
                                     int32_t nbytes, int length, unsigned char fill = 0x5A) {
  // The length is independent of nbytes, so a header may claim more or less than the block holds.
  // The fill covers the whole block first and the header then overwrites its first 24 bytes. The
  // name must have at least eight characters, as exactly eight are copied.
  std::vector<unsigned char> b(static_cast<std::size_t>(length), fill);
  ts_block_header h = data_header(nbytes, 1, data_endian);
  std::memcpy(h.name, name, 8);
  h.TSEndian = ts_endian;
  store_header(b.data(), h);
  return b;
}

std::vector<unsigned char> cut(std::vector<unsigned char> b, std::size_t n) {
  b.resize(n);
  return b;
}

// The size is passed explicitly because blocks hold zero bytes, at which appending a C string
// would stop.
void append(std::string& file, const std::vector<unsigned char>& b) {
  file.append(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

TEST(BlockFile, RoundTripEveryBlockSizeAndDataOrder) {
  TempDir dir;
  for (int size : {16384, 32768, 65536}) {
    for (int16_t order : {kSameOrder, kOtherOrder}) {
      SCOPED_TRACE(std::to_string(size) + " order " + std::to_string(order));
      std::string path = dir.file("f" + std::to_string(size) + "_" + std::to_string(order));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      Writer w(fd, size, order);
      // Room left after the 24-byte header, rounded down to whole words: 16384 gives 16360 bytes,
      // or 2045 words.
      int full = (size - 24) & ~7;
      // Full blocks, then one just above half the block (same length) and a
      // last short one (a shorter block by the length rule).
      std::vector<std::vector<unsigned char>> blocks = {
          random_words(full / 8, 1), random_words(full / 8, 2),
          random_words((size / 2) / 8 + 1, 3), random_words(7, 4)};
      for (std::size_t i = 0; i < blocks.size(); ++i)
        ASSERT_TRUE(w.write_block(blocks[i], static_cast<int32_t>(i + 1))) << w.error();
      ::close(fd);

      // Every block occupies the length its nbytes gives.
      std::string bytes = plosk::test::read_file(path);
      // For size 65536 the blocks carry 65512, 65512, 32776 and 56 bytes, so they take 65536 three
      // times and 16384 once.
      int64_t expect_len = 0;
      for (auto& b : blocks) expect_len += ts_block_length(static_cast<int32_t>(b.size()));
      EXPECT_EQ(static_cast<int64_t>(bytes.size()), expect_len);
      EXPECT_EQ(bytes.substr(0, 8), "WUXADATA");
      // The first pair of bytes is the header's own order and stays 1; only the second pair
      // follows the data order. The length 4 is needed because the literals contain zero bytes.
      EXPECT_EQ(bytes.substr(16, 4), std::string(order == kSameOrder ? "\x01\x00\x01\x00" : "\x01\x00\x00\x01", 4));
      EXPECT_EQ(plosk::load_le32(bytes.data() + 20), static_cast<uint32_t>(blocks[0].size()));
      if (order == kOtherOrder) {  // data on the file are reversed in 8-byte items
        EXPECT_EQ(static_cast<unsigned char>(bytes[24]), blocks[0][7]);
      }

      ReadBack rb = read_all(path);
      EXPECT_EQ(rb.last, Status::kEnd) << rb.message;
      ASSERT_EQ(rb.data.size(), blocks.size());
      for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(rb.data[i], blocks[i]) << i;
    }
  }
}

TEST(BlockFile, PaddingBlocksAreSkippedAsLongAsTheLastDataBlock) {
  TempDir dir;
  std::string path = dir.file("pad");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Writer w(fd, 65536);
  EXPECT_FALSE(w.write_padding());  // nothing to take the length from
  // These are 800, 40000 and 64000 bytes. The 65536 given to the writer is an upper limit, so the
  // first still takes only 16384.
  auto a = random_words(100, 1), b = random_words(5000, 2), c = random_words(8000, 3);
  ASSERT_TRUE(w.write_block(a, 1));  // 16384-byte block
  ASSERT_TRUE(w.write_padding());    // 16384
  ASSERT_TRUE(w.write_block(b, 2));  // 65536
  ASSERT_TRUE(w.write_padding());    // 65536
  ASSERT_TRUE(w.write_padding());
  ASSERT_TRUE(w.write_block(c, 3));
  ::close(fd);
  EXPECT_EQ(plosk::test::read_file(path).size(), 16384u * 2 + 65536u * 4);
  ReadBack rb = read_all(path);
  EXPECT_EQ(rb.last, Status::kEnd);
  ASSERT_EQ(rb.data.size(), 3u);
  EXPECT_EQ(rb.data[0], a);
  EXPECT_EQ(rb.data[1], b);
  EXPECT_EQ(rb.data[2], c);
  EXPECT_EQ(rb.paddings, 3);

  // A padding block after a 16384-byte block is skipped as 16384 bytes
  // whatever its own nbytes says or what its data area holds.
  std::string file;
  append(file, raw_block("WUXADATA", 1, 1, 800, 16384));
  auto pad = raw_block("^^^^^^^^", 1, 1, 60000, 16384);
  // A reader that went by the padding's nbytes of 60000 would run past the third block, and one
  // that searched for a name would stop here.
  std::memcpy(pad.data() + 1000, "WUXADATA", 8);  // a decoy inside the padding
  append(file, pad);
  append(file, raw_block("WUXADATA", 1, 1, 16, 16384, 0x11));
  plosk::test::write_file(dir.file("pad2"), file);
  rb = read_all(dir.file("pad2"));
  ASSERT_EQ(rb.data.size(), 2u);
  EXPECT_EQ(rb.data[1], std::vector<unsigned char>(16, 0x11));
}

TEST(BlockFile, BadBlocksEndTheFileWithAClearMessage) {
  struct Case {
    const char* what;
    std::vector<unsigned char> second;
    std::string message;
  };
  // The limits count the header: 16361 + 24 is 16385, one byte over 16384, and 65513 + 24 is one
  // byte over the largest block.
  const Case cases[] = {
      {"header of the other byte order", raw_block("WUXADATA", 256, 1, 8, 16384),
       "***error: bad header format"},
      {"TSEndian 7", raw_block("WUXADATA", 7, 1, 8, 16384), "***error: bad header format"},
      {"name not WUXA", raw_block("QXEVENTD", 1, 1, 8, 16384), "***error: bad block name"},
      {"DataEndian 2", raw_block("WUXADATA", 1, 2, 8, 16384), "***error: bad data byte order 2"},
      {"nbytes 16361 does not fit 16384", raw_block("WUXADATA", 1, 1, 16361, 16384),
       "***error: block length 16361 does not fit its block"},
      {"nbytes 65513", raw_block("WUXADATA", 1, 1, 65513, 65536),
       "***error: block length 65513 does not fit its block"},
      {"nbytes negative", raw_block("WUXADATA", 1, 1, -8, 16384),
       "***error: block length -8 does not fit its block"},
      {"block cut short", cut(raw_block("WUXADATA", 1, 1, 20000, 32768), 30000),
       "***error: block cut short"},
      {"header cut short", std::vector<unsigned char>(10, 'W'), "***error: block header cut short"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string file;
    append(file, raw_block("WUXADATA", 1, 1, 64, 16384, 0x22));
    append(file, c.second);
    // A cut block has to be the last thing in the file. Of 32768 bytes only 30000 are there, and a
    // following block would supply the missing 2768, so the reader would see a whole block.
    if (c.message.find("cut short") == std::string::npos)
      append(file, raw_block("WUXADATA", 1, 1, 64, 16384, 0x33));  // never reached
    plosk::test::write_file(dir.file("bad"), file);
    ReadBack rb = read_all(dir.file("bad"));
    EXPECT_EQ(rb.last, Status::kBad) << c.what;
    EXPECT_EQ(rb.data.size(), 1u) << c.what;
    // rfind from position 0 tests for a prefix, so the reader may add details after the expected
    // text.
    EXPECT_EQ(rb.message.rfind(c.message, 0), 0u) << c.what << ": " << rb.message;
  }
}

TEST(BlockFile, ShortBlockInAFileOfLongerBlocksEndsReadingAfterIt) {
  // Blocks written at a fixed 65536 bytes: the second carries 32768 bytes,
  // so it is read as a 32768-byte block; the next header is looked for in
  // the rest of it and the file ends there as a bad block.
  std::string file;
  append(file, raw_block("WUXADATA", 1, 1, 40000, 65536, 0));
  // 32744 + 24 is exactly 32768. The other half of the 65536 bytes is zero fill, where the next
  // header would have a TSEndian of 0, which is refused.
  append(file, raw_block("WUXADATA", 1, 1, 32744, 65536, 0));
  append(file, raw_block("WUXADATA", 1, 1, 40000, 65536, 0));
  TempDir dir;
  plosk::test::write_file(dir.file("f"), file);
  ReadBack rb = read_all(dir.file("f"));
  EXPECT_EQ(rb.last, Status::kBad);
  ASSERT_EQ(rb.data.size(), 2u);
  EXPECT_EQ(rb.lengths[0], 65536);
  EXPECT_EQ(rb.lengths[1], 32768);
}

TEST(BlockFile, DeliveredLengthAndSwapFollowTheItemSize) {
  // nbytes 20 delivers 16 bytes of 8-byte items; 16-bit formats keep 20 and
  // swap in 2-byte items.
  std::string file;
  auto b = raw_block("WUXADATA", 1, 256, 20, 16384);
  // Sets 24 distinct bytes, four more than nbytes, so rounding 20 up to 24 instead of down to 16
  // would show in the result.
  for (int i = 0; i < 24; ++i) b[24 + i] = static_cast<unsigned char>(i);
  append(file, b);
  TempDir dir;
  plosk::test::write_file(dir.file("f"), file);
  ReadBack r8 = read_all(dir.file("f"), 8);
  ASSERT_EQ(r8.data.size(), 1u);
  EXPECT_EQ(r8.data[0], (std::vector<unsigned char>{7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8}));
  ReadBack r2 = read_all(dir.file("f"), 2);
  ASSERT_EQ(r2.data.size(), 1u);
  EXPECT_EQ(r2.data[0], (std::vector<unsigned char>{1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12,
                                                    15, 14, 17, 16, 19, 18}));
}

TEST(BlockFile, WriterRefusesDataThatDoNotFit) {
  TempDir dir;
  int fd = ::open(dir.file("w").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Writer w(fd, 16384);
  // 16360 bytes and the header fill the block exactly; the next whole number of words, 16368, is
  // eight bytes too many.
  EXPECT_TRUE(w.write_block(std::vector<unsigned char>(16360), 1));
  EXPECT_FALSE(w.write_block(std::vector<unsigned char>(16368), 2));
  EXPECT_NE(w.error().find("exceed"), std::string::npos);
  Writer other(fd, 16384, kOtherOrder);
  EXPECT_FALSE(other.write_block(std::vector<unsigned char>(12), 1));  // not whole words
  ::close(fd);
  // Both writers share the descriptor, so this also shows that the refused writes left nothing in
  // the file, not even a header.
  EXPECT_EQ(plosk::test::read_file(dir.file("w")).size(), 16384u);
  // A failed write is reported.
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Writer wf(full, 16384);
  EXPECT_FALSE(wf.write_block(std::vector<unsigned char>(8), 1));
  EXPECT_NE(wf.error().find("No space"), std::string::npos);
  ::close(full);
}

TEST(BlockFile, GeneratedDataReadBackGiveTheirTrueTimes) {
  // The generator's words, written in the other data order and read back,
  // assemble to the times it generated them at, across blocks and wraps.
  vkngen::Options o;
  o.seed = 7;
  o.mean_gap = 200000;  // cross many 2^28 periods
  o.trace = 0.05;
  vkngen::Generator g(o);
  // Switched on before the first block is generated, so that the list of true times covers the
  // whole run.
  g.keep_true_times(true);
  TempDir dir;
  int fd = ::open(dir.file("g").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Writer w(fd, 16384, kOtherOrder);
  for (int i = 0; i < 40; ++i) {
    auto words = g.block((16384 - 24) / 8);
    ASSERT_TRUE(w.write_block(words_bytes(words), i + 1));
  }
  ::close(fd);
  ReadBack rb = read_all(dir.file("g"));
  ASSERT_EQ(rb.data.size(), 40u);
  // One assembler serves all blocks, because the high part of the time has to carry over from one
  // block to the next.
  vkn::TimeAssembler ta;
  std::vector<uint64_t> times;
  int traces = 0, pileups = 0, syncs = 0;
  uint64_t first_high = 0, last_high = 0;
  for (auto& d : rb.data) {
    std::vector<uint64_t> words(d.size() / 8);
    std::memcpy(words.data(), d.data(), d.size());
    // Only the first word of each item is examined; item_words then steps over the rest, such as
    // the samples of a trace.
    for (std::size_t i = 0; i < words.size();) {
      uint64_t x = words[i];
      EXPECT_FALSE(vkn::ends_scan(x));
      auto obs = ta.observe(x);
      if (obs.what == vkn::Seen::kTimed) times.push_back(obs.time);
      if (vkn::word_type(x) == vkn::kTrace) ++traces;
      if (vkn::is_info(x) && vkn::info_code(x) == vkn::kPileup) ++pileups;
      if (vkn::is_info(x) && vkn::info_code(x) == vkn::kSyncPulse) {
        if (!syncs++) first_high = ta.high();
        last_high = ta.high();
      }
      i += vkn::item_words(words, i);  // a trace block never crosses a block
    }
  }
  ASSERT_EQ(times.size(), g.true_times().size());
  EXPECT_EQ(times, g.true_times());
  // These floors make sure the data held traces and pileups and crossed more than ten periods of
  // 2^28; without them the comparison of times could pass on data that never wrapped.
  EXPECT_GT(traces, 10);
  EXPECT_GT(pileups, 10);
  EXPECT_GT((last_high - first_high) >> 28, 10u);
}

TEST(BlockFile, DamagedHeadersNeverDeliverMoreThanTheBlockHolds) {
  // Valid files with one header field replaced by a random value: the
  // reader either delivers blocks whose data fit them or ends the file.
  std::mt19937_64 r(17);
  TempDir dir;
  for (int iter = 0; iter < 200; ++iter) {
    std::string file;
    for (int b = 0; b < 4; ++b) {
      int32_t nbytes = static_cast<int32_t>(r() % 65513) & ~7;
      // A padding block is laid out here by its own nbytes, while the reader skips it by the
      // length of the last data block. The two may differ, so reading can get out of step even
      // where no field is damaged.
      auto blk = raw_block(b == 2 && iter % 4 == 0 ? "^^^^^^^^" : "WUXADATA", 1, 1, nbytes,
                           ts_block_length(nbytes));
      // Picks the field to damage: 0 is nbytes at offset 20, 1 is TSEndian at 16, 2 is DataEndian
      // at 18, and 3 is one byte of the name.
      std::size_t field = r() % 4;
      uint32_t v = static_cast<uint32_t>(r());
      if (field == 0) std::memcpy(blk.data() + 20, &v, 4);
      if (field == 1) std::memcpy(blk.data() + 16, &v, 2);
      if (field == 2) std::memcpy(blk.data() + 18, &v, 2);
      if (field == 3) std::memcpy(blk.data() + r() % 8, &v, 1);
      append(file, blk);
    }
    // About half of the files stay whole and the rest lose up to 19999 bytes. Four blocks take at
    // least 65536 bytes, so the subtraction cannot wrap.
    file.resize(file.size() - r() % 2 * (r() % 20000));
    plosk::test::write_file(dir.file("d"), file);
    int fd = ::open(dir.file("d").c_str(), O_RDONLY);
    Reader rd(fd);
    Block b;
    int n = 0;
    Status s;
    while ((s = rd.next(b)) == Status::kBlock) {
      ASSERT_LE(b.data.size() + 24, static_cast<std::size_t>(b.length));
      ASSERT_LE(b.data.size(), static_cast<std::size_t>(b.header.nbytes));
      // Only four blocks were written. One read too short leads into the 0x5A fill, which is no
      // valid header, so it must not yield extra blocks.
      ASSERT_LE(++n, 4);
    }
    EXPECT_TRUE(s == Status::kEnd || !rd.message().empty());
    ::close(fd);
  }
}

TEST(BlockFile, ForeignWriterWritesAsTheOtherByteOrder) {
  TempDir dir;
  int fd = ::open(dir.file("x").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Writer w(fd, 32768);
  w.set_foreign(true);
  // Every byte of the first word differs, so any wrong order within an item shows.
  std::vector<uint64_t> words = {0x0102030405060708ull, vkn::make_adc(5, 6, 7)};
  ASSERT_TRUE(w.write_block(words_bytes(words), 0x01020304));
  ASSERT_TRUE(w.write_padding());
  ::close(fd);
  std::string f = plosk::test::read_file(dir.file("x"));
  ASSERT_EQ(f.size(), 2u * 16384);
  // Every header field is big-endian: the block number, four 16-bit fields of 1, and nbytes 16 for
  // the two words.
  EXPECT_EQ(f.substr(8, 16), std::string("\x01\x02\x03\x04\x00\x01\x00\x01\x00\x01\x00\x01\x00\x00\x00\x10", 16));
  EXPECT_EQ(plosk::load_be64(f.data() + 24), words[0]);  // items in the other order
  EXPECT_EQ(f.substr(16384, 8), "^^^^^^^^");
  // The padding header gives the whole data area, 16384 - 24, in the other byte order too.
  EXPECT_EQ(plosk::load_be32(f.data() + 16384 + 20), 16360u);
  ReadBack rb = read_all(dir.file("x"));
  EXPECT_EQ(rb.last, Status::kBad);
  // Read natively, the TSEndian of 1 comes out as 256, so the file is refused at its first header.
  EXPECT_EQ(rb.message, kBadHeaderFormat);
}
