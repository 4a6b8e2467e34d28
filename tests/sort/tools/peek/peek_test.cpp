// peek on TSspy rings that tsspy_fill makes: a ring with a chosen header and
// words, a ring the fixture wrote as the writer does, one written to yet,
// and damaged or garbage rings (an error after what could be printed, never
// a crash); the segment is the same after peek as before it.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"
#include "tsspy_ring.h"

using namespace plosk::test;

namespace {

void fill(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {bin_path("tsspy_fill")};
  argv.insert(argv.end(), options.begin(), options.end());
  const RunResult r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The segment's bytes, read through an attachment of the test's own.
std::string segment_bytes() {
  const int id = shmget(TSSPY_KEY, 0, 0);
  if (id < 0) return "<none>";
  shmid_ds ds{};
  void* p = shmat(id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1) || shmctl(id, IPC_STAT, &ds) != 0) return "<unreadable>";
  std::string bytes(static_cast<const char*>(p), ds.shm_segsz);
  shmdt(p);
  return bytes;
}

RunResult peek() { return run({bin_path("peek")}); }

// The output with the addresses (the system chooses where the segment is
// attached) as "A".
std::string without_addresses(std::string s) {
  for (const char* before : {"located at ", "address "}) {
    for (size_t at = 0; (at = s.find(before, at)) != std::string::npos;) {
      at += std::strlen(before);
      size_t end = at + 2;
      while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
      s.replace(at, end - at, "A");
    }
  }
  return s;
}

class Peek : public ::testing::Test {
 protected:
  void TearDown() override { fill({"--remove"}); }
};

TEST_F(Peek, WithoutTheSegment) {
  const RunResult r = peek();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "shmget: No such file or directory\n");
}

TEST_F(Peek, PrintsTheHeaderTheAgesAndTheNewestBuffer) {
  fill({"--offset", "128", "--number", "4", "--length", "1024", "--next", "0", "--age", "7", "--ages", "1,0,0,7",
        "--words", "3:1234,8001,0,7fff,ffff"});
  const std::string before = segment_bytes();
  const RunResult r = peek();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The next index 0 names buffer n - 1 as the newest.
  std::string words = " 0x1234 0xffff8001 0x0 0x7fff 0xffffffff";
  for (int i = 5; i < 64; ++i) words += " 0x0";
  EXPECT_EQ(without_addresses(r.out),
            "Shared buffer area located at A\n"
            "current control information\n"
            "offset=128 number=4 length=1024 next=0 max=0 age=7\n"
            " 1 0 0 7\n"
            "buffer 3, age 7, address A\n" +
                words + "\n");
  // The buffer's address is the attach address + 128 + 3 * 1024.
  const size_t at = r.out.find("located at 0x"), buf = r.out.find("address 0x");
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(buf, std::string::npos);
  EXPECT_EQ(std::stoull(r.out.substr(buf + 8), nullptr, 16) - std::stoull(r.out.substr(at + 11), nullptr, 16),
            128u + 3 * 1024);
  EXPECT_EQ(segment_bytes(), before);
}

TEST_F(Peek, ARingAsTheWriterLeavesIt) {
  // Six buffers into a ring of four: the next index is 2, buffer 1 the newest.
  fill({"--number", "4", "--length", "256", "--max", "3", "--write", "6"});
  RunResult r = peek();
  EXPECT_EQ(r.status, 0) << r.err;
  std::string words = " 0x6";
  for (int i = 1; i < 64; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, " 0x%x", i);
    words += word;
  }
  EXPECT_EQ(without_addresses(r.out),
            "Shared buffer area located at A\n"
            "current control information\n"
            "offset=128 number=4 length=256 next=2 max=3 age=6\n"
            " 5 6 3 4\n"
            "buffer 1, age 6, address A\n" +
                words + "\n");

  // Nothing written yet: the header and the ages only.  An age above
  // 2^63 - 1 prints as a negative number.
  fill({"--number", "2", "--next", "0", "--age", "0xffffffffffffffff", "--ages", "0xfffffffffffffffe,0"});
  r = peek();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(without_addresses(r.out),
            "Shared buffer area located at A\n"
            "current control information\n"
            "offset=64 number=2 length=1024 next=0 max=0 age=-1\n"
            " -2 0\n");
}

TEST_F(Peek, DamagedRingsAreReportedAfterWhatCouldBePrinted) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    int status;
    const char* last_line;  // of standard output
    const char* err;
  } cases[] = {
      {"short segment", {"--size", "20"}, 1, "Shared buffer area located at A\n",
       "peek: the segment of 20 bytes is shorter than the 40-byte ring header\n"},
      {"no buffers", {"--number", "0", "--next", "5"}, 1, "\n", "peek: the header gives 0 buffers: the ring has none\n"},
      {"negative count", {"--number", "4", "--size", "4096", "--garbage", "1", "--number", "-4"}, 1, "\n",
       "peek: the header gives -4 buffers: the ring has none\n"},
      {"ages beyond the segment", {"--number", "4", "--size", "56", "--ages", "9,9"}, 1, " 9 9\n",
       "peek: the segment of 56 bytes holds the ages of 2 buffers, the header gives 4\n"},
      {"huge count", {"--number", "2147483647", "--offset", "64", "--length", "16", "--size", "64"}, 1, "\n",
       "peek: the segment of 64 bytes holds the ages of 3 buffers, the header gives 2147483647\n"},
      {"buffer beyond the segment", {"--number", "2", "--ages", "1,2", "--next", "2", "--length", "100000", "--size", "4096"}, 1,
       "buffer 1, age 2, address A\n", "peek: buffer 1 at byte 100064 lies outside the segment of 4096 bytes\n"},
      {"negative offset", {"--number", "2", "--ages", "5", "--next", "1", "--offset", "-64", "--size", "2112"}, 1,
       "buffer 0, age 5, address A\n", "peek: buffer 0 at byte -64 lies outside the segment of 2112 bytes\n"},
      {"buffer cut by the segment's end", {"--number", "2", "--ages", "0,3", "--length", "1000", "--offset", "64", "--size", "1100"}, 1,
       " 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0\n",
       "peek: buffer 1 leaves the segment after 18 of its first 64 words\n"},
      // A stored length of 0 is used as it stands: the newest buffer's
      // address falls on buffer 0.
      {"length 0", {"--number", "2", "--ages", "0,3", "--length", "0", "--offset", "64", "--size", "192",
                    "--words", "0:abcd"}, 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    fill(c.options);
    const std::string before = segment_bytes();
    const RunResult r = peek();
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    const std::string out = without_addresses(r.out);
    if (c.last_line != nullptr) {
      ASSERT_GE(out.size(), std::string(c.last_line).size()) << c.what;
      EXPECT_EQ(out.substr(out.size() - std::string(c.last_line).size()), c.last_line) << c.what << "\n" << out;
    } else {
      EXPECT_NE(out.find("buffer 1, age 3, address A\n 0xffffabcd 0x0"), std::string::npos) << out;
    }
    EXPECT_EQ(segment_bytes(), before) << c.what;
  }
  // Garbage of many sizes: an error or a printout, never a crash.
  for (int seed = 1; seed <= 40; ++seed) {
    fill({"--garbage", std::to_string(seed), "--size", std::to_string(seed * 97 % 5000 + 1)});
    const RunResult r = peek();
    EXPECT_TRUE(r.status == 0 || r.status == 1) << seed << " " << r.status;
    EXPECT_EQ(r.status == 1, r.err.rfind("peek: ", 0) == 0) << seed << r.err;
  }
}

}  // namespace
