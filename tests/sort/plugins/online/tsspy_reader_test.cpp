// The TSspy ring reader over rings made here and by the stand-in writer
// tsspy_fill: only buffers written after the open, the default buffer
// length, a reader that falls behind, headers that do not fit their
// segment, and a writer that rewrites buffers while they are copied (no
// torn copy is ever handed on).  The fixed key: the test runs isolated.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "glint_transport.h"
#include "testsupport.h"
#include "tsspy_ring_writer.h"

namespace {

using tsspy_test::Ring;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::vector<uint32_t> pattern(uint32_t seed, int length) {
  std::vector<uint32_t> w(static_cast<size_t>(length) / 4);
  for (size_t i = 0; i < w.size(); ++i) w[i] = seed * 2654435761u + static_cast<uint32_t>(i);
  return w;
}

int open_ring(std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int r = glintOpen(1);
  const std::string o = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  if (out != nullptr) *out = o;
  return r;
}

TEST(TsspyReader, OnlyBuffersWrittenAfterTheOpenInOrder) {
  std::string out;
  Ring::remove();
  EXPECT_EQ(open_ring(&out), -1);
  EXPECT_TRUE(contains(out, "shmget")) << out;

  Ring ring(4, 1024);
  ring.write(pattern(1, 1024).data(), 1024);
  ring.write(pattern(2, 1024).data(), 1024);
  ASSERT_EQ(open_ring(&out), 0);
  EXPECT_TRUE(contains(out, "TSspy Shared buffer area (shmid ")) << out;
  EXPECT_TRUE(contains(out, "TSspy Current age 2 index 2\n")) << out;
  std::vector<uint32_t> buf(16384);
  EXPECT_EQ(glintRead(1, buf.data(), 65536), 0);
  for (uint32_t k = 3; k <= 9; ++k) {
    ring.write(pattern(k, 1024).data(), 1024);
    ASSERT_EQ(glintRead(1, buf.data(), 65536), 1024);
    EXPECT_EQ(std::vector<uint32_t>(buf.begin(), buf.begin() + 256), pattern(k, 1024)) << k;
    EXPECT_EQ(glintRead(1, buf.data(), 65536), 0);
  }
  // Cut to the caller's size, rounded down to whole words.
  ring.write(pattern(10, 1024).data(), 1024);
  EXPECT_EQ(glintRead(1, buf.data(), 1023), 1020);
  EXPECT_EQ(glintClose(1), 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(glintRead(2, buf.data(), 100), -1);
  EXPECT_EQ(glintOpen(2), -1);
  EXPECT_EQ(glintClose(0), -1);
  out = testing::internal::GetCapturedStderr();
  for (const char* m : {"glintRead - stream number out of range", "glintOpen - stream number out of range",
                        "glintClose - stream number out of range"})
    EXPECT_TRUE(contains(out, m)) << m;
}

TEST(TsspyReader, ALengthOfZeroMeans65536AndALateReaderSkipsWhatWasOverwritten) {
  {
    Ring ring(2, 65536, 0);
    ASSERT_EQ(open_ring(), 0);
    ring.write(pattern(1, 65536).data(), 65536);
    std::vector<uint32_t> buf(16384 + 16);
    EXPECT_EQ(glintRead(1, buf.data(), 70000), 65536);
    ring.write(pattern(2, 65536).data(), 65536);
    EXPECT_EQ(glintRead(1, buf.data(), 32768), 32768);
  }
  Ring ring(4, 256);
  ASSERT_EQ(open_ring(), 0);
  for (uint32_t k = 1; k <= 10; ++k) ring.write(pattern(k, 256).data(), 256);
  // Ten written into four buffers: the reader goes on at its next index
  // (buffer 0, now holding block 9) and never hands on an older one.
  std::vector<uint32_t> buf(64);
  std::vector<uint32_t> seen;
  for (int r; (r = glintRead(1, buf.data(), 256)) > 0;) {
    ASSERT_EQ(r, 256);
    for (uint32_t k = 1; k <= 10; ++k)
      if (buf == pattern(k, 256)) seen.push_back(k);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{9, 10}));
}

TEST(TsspyReader, HeadersThatDoNotFitTheirSegmentAreRefused) {
  const std::string fill = plosk::test::bin_path("tsspy_fill");
  const std::vector<std::vector<std::string>> table = {
      {"--number", "3"},
      {"--number", "0"},
      {"--number", "4", "--length", "1024", "--size", "2000"},
      {"--offset", "100000", "--size", "8192"},
      {"--next", "4"},
      {"--size", "16"},
      {"--number", "1048576", "--size", "4096"},
  };
  for (const auto& args : table) {
    std::vector<std::string> argv{fill};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(plosk::test::run(argv).status, 0) << args[0];
    std::string out;
    EXPECT_EQ(open_ring(&out), -1) << args[0] << " " << args[1];
    EXPECT_TRUE(contains(out, "TSspy ring refused: ")) << out;
  }
  ASSERT_EQ(plosk::test::run({fill, "--write", "3"}).status, 0);
  ASSERT_EQ(open_ring(), 0);
  ASSERT_EQ(plosk::test::run({fill, "--remove"}).status, 0);
}

TEST(TsspyReader, ABufferRewrittenDuringTheCopyIsNeverHandedOnTorn) {
  Ring ring(4, 16384);
  ASSERT_EQ(open_ring(), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<uint32_t> w(4096);
    for (uint32_t k = 1; !stop; ++k) {
      for (size_t i = 0; i < w.size(); ++i) w[i] = k;  // every word of a buffer the same
      ring.write(w.data(), 16384);
    }
  });
  std::vector<uint32_t> buf(4096);
  int delivered = 0, torn = 0;
  uint32_t last = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (delivered < 2000 && std::chrono::steady_clock::now() < until) {
    const int r = glintRead(1, buf.data(), 16384);
    if (r <= 0) continue;
    ++delivered;
    for (uint32_t v : buf)
      if (v != buf[0]) {
        ++torn;
        break;
      }
    EXPECT_GT(buf[0], last) << "an older buffer after a newer one";
    last = buf[0];
  }
  stop = true;
  writer.join();
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(torn, 0);
}

}  // namespace
