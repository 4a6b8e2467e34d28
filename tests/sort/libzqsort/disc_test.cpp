// Disc-resident spectra against spectrum files the test makes: every update
// of a generated stream is found once in the files (against a model of the
// counts), the buffer sizing within the memory budget, the update words,
// the 16-file table, and files that are short or missing.  Isolated: the
// sort's system semaphore set has a fixed key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zqsort_host.h"

namespace {

constexpr int kKey = 0x2115;
constexpr int kBlock = 65536;

class Disc : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = static_cast<sort_cntl_struct*>(std::calloc(1, sizeof(sort_cntl_struct)));
    sort_cntl = table_;
    ASSERT_EQ(sema_init(SORT_SYSTEM_SEM_KEY(kKey), SORT_SYSTEM_SEMS), 0);
    table_->zqsort_syssemkey = SORT_SYSTEM_SEM_KEY(kKey);
    char dir[] = "/tmp/discspecXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::snprintf(table_->specdir, sizeof table_->specdir, "%s", dir);
    nspectra = 0;
    std::memset(exec_fptr, 0, sizeof exec_fptr);
    maxmemspace = 24 * 1024 * 1024;
  }
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
    sema_delete(SORT_SYSTEM_SEM_KEY(kKey));
    sort_cntl = nullptr;
    std::free(table_);
    specnames_ptr = nullptr;
    discspecbase_ptr = discspecblocks_ptr = nullptr;
  }
  // A spectrum file: the header and `bytes` of counts (a pattern when
  // `pattern` is set).
  void make_file(const std::string& name, size_t bytes, bool pattern = false) {
    std::vector<unsigned char> data(512 + bytes, 0);
    if (pattern)
      for (size_t i = 512; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    files_.push_back(path);
  }
  std::vector<unsigned char> read_file(const std::string& name) {
    FILE* f = std::fopen((dir_ + "/" + name).c_str(), "rb");
    std::vector<unsigned char> data;
    if (f == nullptr) return data;
    int c;
    while ((c = std::fgetc(f)) != EOF) data.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return data;
  }
  // Describes the disc spectra (names upper case: the files are lower case)
  // and enters them.
  void describe(const std::vector<std::pair<std::string, int>>& blocks, const std::vector<int>& widths) {
    names_.clear();
    base_.assign(blocks.size(), 0);
    nblk_.assign(blocks.size(), 0);
    int next = 0;
    for (size_t s = 0; s < blocks.size(); ++s) {
      names_.push_back(strdup(blocks[s].first.c_str()));
      base_[s] = next;
      nblk_[s] = blocks[s].second;
      next += blocks[s].second;
    }
    total_ = next;
    specnames_ptr = names_.data();
    discspecbase_ptr = base_.data();
    discspecblocks_ptr = nblk_.data();
    disc_sortinit(total_);
    for (size_t s = 0; s < blocks.size(); ++s) ASSERT_EQ(disc_specinit(static_cast<int>(s), 0, widths[s]), static_cast<int>(s));
  }
  sort_cntl_struct* table_ = nullptr;
  std::string dir_;
  std::vector<std::string> files_;
  std::vector<char*> names_;
  std::vector<int> base_, nblk_;
  int total_ = 0;
};

TEST_F(Disc, BuffersFitTheMemoryBudget) {
  struct Case {
    int nblocks, memspace;
    const char* line;
  };
  const Case cases[] = {
      {1000, 24 * 1024 * 1024, "Disc_sortinit: bufsize 256 entries 1066"},
      {1000, 100000, "Disc_sortinit: bufsize 92 entries 1066"},  // 93 rounded down to a multiple of 4
  };
  for (const Case& c : cases) {
    maxmemspace = c.memspace;
    testing::internal::CaptureStdout();
    disc_sortinit(c.nblocks);
    EXPECT_EQ(exec_fptr[0], disc_flush);
    disc_flush();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find("Disc_sortinit completed"), std::string::npos);
    EXPECT_NE(out.find("Disc updating completed with 0 blocks updated (0 opens 0 reads)"), std::string::npos);
  }
  // Too many blocks for the budget: the event process closes down.
  maxmemspace = 4096;
  testing::internal::CaptureStdout();
  EXPECT_THROW(disc_sortinit(1000), zqsorttest::CloseDown);
  testing::internal::GetCapturedStdout();
}

// A generated stream of increments, decrements and sets over three spectra
// of widths 1, 2 and 4, with a budget small enough that the producer waits
// for freed buffers: each file ends as the model of its counts.
TEST_F(Disc, EveryUpdateReachesItsFile) {
  const std::vector<int> widths = {1, 2, 4};
  const std::vector<std::pair<std::string, int>> blocks = {{"Bytes", 2}, {"MATRIX16", 3}, {"Wide32", 2}};
  std::vector<std::vector<unsigned char>> model;
  for (size_t s = 0; s < blocks.size(); ++s) {
    std::string lower = blocks[s].first;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    make_file(lower, static_cast<size_t>(blocks[s].second) * kBlock, true);
    model.push_back(read_file(lower));
  }
  maxmemspace = 23 * 64;  // 7 blocks + 16 spares, 64 bytes (15 words) a buffer
  testing::internal::CaptureStdout();
  describe(blocks, widths);
  std::mt19937 rng(7);
  auto apply = [&](int s, int offset, int mode, uint32_t value) {
    unsigned char* p = model[static_cast<size_t>(s)].data() + 512 + static_cast<size_t>(offset) * widths[s];
    switch (widths[static_cast<size_t>(s)]) {
      case 1: *p = static_cast<unsigned char>(mode == 1 ? value : *p + (mode == 0 ? 1 : -1)); break;
      case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        v = static_cast<uint16_t>(mode == 1 ? value : v + (mode == 0 ? 1 : -1));
        std::memcpy(p, &v, 2);
        break;
      }
      default: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        v = mode == 1 ? value : v + (mode == 0 ? 1u : ~0u);
        std::memcpy(p, &v, 4);
      }
    }
  };
  for (int i = 0; i < 30000; ++i) {
    const int s = static_cast<int>(rng() % 3);
    const int elements = blocks[static_cast<size_t>(s)].second * kBlock / widths[static_cast<size_t>(s)];
    // Hot elements (block edges, element 0) as well as spread ones.
    const int pick = static_cast<int>(rng() % 8);
    const int offset = pick == 0 ? 0 : pick == 1 ? elements - 1 : static_cast<int>(rng() % static_cast<uint32_t>(elements));
    const int r = static_cast<int>(rng() % 10);
    const int mode = r < 6 ? 0 : r < 8 ? -1 : 1;
    const uint32_t value = rng();
    ASSERT_EQ(disc_update(s, offset, mode, static_cast<int>(value)), 0);
    apply(s, offset, mode, value);
  }
  // Width 2: offset 40000 lies in block 1 at element 7232; 70000
  // increments there wrap the 16-bit count.
  ASSERT_EQ(disc_update(1, 40000, 1, 0), 0);
  for (int i = 0; i < 70000; ++i) ASSERT_EQ(disc_update(1, 40000, 0, 0), 0);
  apply(1, 40000, 1, 70000 % 65536);
  EXPECT_EQ(disc_update(1, 0, 7, 1), 0);    // an unknown mode does nothing
  EXPECT_EQ(disc_update(1, 3 * 32768, 0, 0), -1);  // beyond its three blocks
  disc_flush();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Disc_flush completed with "), std::string::npos) << out;
  EXPECT_NE(out.find("Disc_flush: 1 updates did not reach their files"), std::string::npos) << out;
  EXPECT_EQ(disc_updates_lost, 1);  // the one beyond its blocks
  for (size_t s = 0; s < blocks.size(); ++s) {
    std::string lower = blocks[s].first;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    const std::vector<unsigned char> got = read_file(lower);
    ASSERT_EQ(got.size(), model[s].size()) << lower;
    EXPECT_TRUE(got == model[s]) << lower;
    EXPECT_EQ(spectable[s].shmid, -1);
    EXPECT_STREQ(spectable[s].name, lower.c_str());
    EXPECT_EQ(spectable[s].disc_based, 1);
  }
  uint16_t v;
  const std::vector<unsigned char> m16 = read_file("matrix16");
  std::memcpy(&v, m16.data() + 512 + 65536 + 2 * 7232, 2);
  EXPECT_EQ(v, 70000 % 65536);
}

TEST_F(Disc, UpdateWordsOfOneBlock) {
  make_file("one", kBlock);
  names_ = {strdup("ONE")};
  base_ = {0};
  nblk_ = {1};
  specnames_ptr = names_.data();
  discspecbase_ptr = base_.data();
  discspecblocks_ptr = nblk_.data();
  testing::internal::CaptureStdout();
  disc_sortinit(1);
  ASSERT_EQ(disc_specinit(0, 0, 4), 0);
  // Two increments and a decrement of element 5, a set of element 6 to 9,
  // a decrement of element 0; the end word stops the list.
  int words[] = {5, 5, static_cast<int>(0x80000000u - 5), static_cast<int>(0x80000000u + 6), 9,
                 static_cast<int>(0x80000000u - 0x10000u), -1, 7};
  EXPECT_EQ(block_update(words, 0, 0, 8), 0);
  disc_flush();
  testing::internal::GetCapturedStdout();
  const std::vector<unsigned char> got = read_file("one");
  ASSERT_EQ(got.size(), 512u + kBlock);
  uint32_t e[8];
  std::memcpy(e, got.data() + 512, sizeof e);
  EXPECT_EQ(e[0], 0xffffffffu);  // decremented, not set
  EXPECT_EQ(e[5], 1u);
  EXPECT_EQ(e[6], 9u);
  EXPECT_EQ(e[7], 0u);
}

// 17 spectra, each given one full buffer in turn and then the first once
// more: the seventeenth closes the file opened longest ago, so the first
// is opened again.
TEST_F(Disc, SixteenFilesStayOpen) {
  std::vector<std::pair<std::string, int>> blocks;
  for (int s = 0; s < 17; ++s) {
    const std::string name = "s" + std::to_string(s);
    blocks.push_back({name, 1});
    make_file(name, kBlock);
  }
  auto open_fds = [] {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d) != nullptr) ++n;
      closedir(d);
    }
    return n;
  };
  testing::internal::CaptureStdout();
  describe(blocks, std::vector<int>(17, 4));
  const int before = open_fds();
  const int fillmax = 63;
  __atomic_store_n(&trace, 5, __ATOMIC_RELAXED);  // the update thread reads it
  int most = 0;
  for (int s : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0}) {
    for (int i = 0; i < fillmax; ++i) ASSERT_EQ(disc_update(s, i, 0, 0), 0);
    most = std::max(most, open_fds() - before);
  }
  disc_flush();
  __atomic_store_n(&trace, 0, __ATOMIC_RELAXED);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LE(most, 16);
  EXPECT_NE(out.find("Disc updating: Freed slot 0 closed fd"), std::string::npos);
  EXPECT_NE(out.find("Opened s0 fd"), out.rfind("Opened s0 fd"));  // opened twice
  EXPECT_NE(out.find("Disc updating completed with 18 blocks updated (18 opens 18 reads)"), std::string::npos) << out;
  uint32_t v;
  const std::vector<unsigned char> first = read_file("s0");
  std::memcpy(&v, first.data() + 512 + 4 * 62, 4);
  EXPECT_EQ(v, 2u);
  // No descriptor is left open.
  for (int s = 0; s < 17; ++s) EXPECT_EQ(spectable[s].shmid, -1);
}

// A file shorter than its spectrum: updates within the data, and of the
// element just behind it, are applied; later ones are counted as lost and
// reported, and the file does not grow by a block of zeros.  A missing
// file: its updates are counted as lost.
TEST_F(Disc, ShortAndMissingFilesAreReported) {
  make_file("short", 100);  // 25 elements of 4 bytes
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  describe({{"short", 1}, {"missing", 1}}, {4, 4});
  ASSERT_EQ(disc_update(0, 10, 0, 0), 0);
  ASSERT_EQ(disc_update(0, 25, 1, 77), 0);
  ASSERT_EQ(disc_update(0, 30, 0, 0), 0);
  ASSERT_EQ(disc_update(1, 3, 0, 0), 0);
  ASSERT_EQ(disc_update(1, 4, 0, 0), 0);
  disc_flush();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Disc_specinit: open failed for spectrum: missing"), std::string::npos) << err;
  EXPECT_NE(out.find("Disc update file lseek:"), std::string::npos) << out;
  EXPECT_NE(out.find("Disc_flush: 3 updates did not reach their files"), std::string::npos) << out;
  EXPECT_NE(out.find("Disc_flush completed with 1 blocks updated"), std::string::npos) << out;
  const std::vector<unsigned char> got = read_file("short");
  ASSERT_EQ(got.size(), 512u + 104u);
  uint32_t e[26];
  std::memcpy(e, got.data() + 512, sizeof e);
  EXPECT_EQ(e[10], 1u);
  EXPECT_EQ(e[25], 77u);
}

}  // namespace
