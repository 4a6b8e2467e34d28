// The stream-file reader (libglint) over stream files made here the way the
// snooper makes them: the ring rules, a block cut to the caller's size,
// a second reader taking the stream over, and files that lie (wrong size,
// a link, indices and lengths outside the ring).  The files live in
// /var/tmp: the test runs isolated, with a private /var/tmp of its own.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "glint_stream.h"
#include "glintfile/stream_file.h"
#include "glint_transport.h"
#include "testsupport.h"

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

using glinttest::StreamFile;

std::string err_of(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

class GlintReader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(plosk::test::on_tmpfs("/var/tmp")) << "run isolated (a private /var/tmp)";
  }
};

TEST_F(GlintReader, TheRingRules) {
  std::string e = err_of([] { EXPECT_EQ(glintOpen(1), -1); });
  EXPECT_TRUE(contains(e, "glintOpen - failed to open shared file")) << e;

  StreamFile f(1);
  ASSERT_EQ(glintOpen(1), 0);
  EXPECT_EQ(f.h()->reader_pid, getpid());
  std::vector<unsigned char> buf(GLINT_SLOT_BYTES);
  EXPECT_EQ(glintRead(1, buf.data(), 32768), 0) << "no snooper: nothing to read";

  // Nothing new with equal indices, whatever the slots hold.
  f.h()->read_index = f.h()->write_index = 5;
  f.h()->length[5] = 100;
  EXPECT_EQ(glintRead(1, buf.data(), 32768), 0);
  EXPECT_EQ(f.h()->read_index, 5);

  // maxsize 0 takes nothing even while blocks wait.
  f.publish(100, 1);
  EXPECT_EQ(glintRead(1, buf.data(), 0), 0);
  EXPECT_EQ(f.h()->read_index, 5);
  EXPECT_EQ(glintRead(1, buf.data(), 32768), 100);
  EXPECT_EQ(buf[99], static_cast<unsigned char>(100));

  // Slot 63 wraps to 0.
  f.h()->read_index = f.h()->write_index = 63;
  f.publish(64, 2);
  EXPECT_EQ(glintRead(1, buf.data(), 32768), 64);
  EXPECT_EQ(f.h()->read_index, 0);

  // A block longer than the caller's size is cut; the next call gives the next block.
  f.publish(20000, 3);
  f.publish(10, 4);
  EXPECT_EQ(glintRead(1, buf.data(), 16384), 16384);
  EXPECT_EQ(buf[16383], static_cast<unsigned char>(3 + 16383));
  EXPECT_EQ(glintRead(1, buf.data(), 16384), 10);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(glintClose(1), 0);
  EXPECT_EQ(f.h()->reader_pid, 0);

  e = err_of([&] {
    EXPECT_EQ(glintOpen(0), -1);
    EXPECT_EQ(glintRead(5, buf.data(), 10), -1);
    EXPECT_EQ(glintClose(5), -1);
  });
  for (const char* m : {"glintOpen - stream number out of range", "glintRead - stream number out of range",
                        "glintClose - stream number out of range"})
    EXPECT_TRUE(contains(e, m)) << m;
}

TEST_F(GlintReader, ASecondReaderTakesTheStreamOver) {
  StreamFile f(2);
  ASSERT_EQ(glintOpen(2), 0);
  const pid_t child = fork();
  if (child == 0) _exit(glintOpen(2) == 0 ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(f.h()->reader_pid, child);
  f.publish(10, 0);
  std::vector<unsigned char> buf(100);
  const std::string e = err_of([&] {
    EXPECT_EQ(glintRead(2, buf.data(), 100), -1);
    EXPECT_EQ(glintClose(2), -1);
  });
  EXPECT_TRUE(contains(e, "glintRead - stream not open")) << e;
  EXPECT_TRUE(contains(e, "glintClose - stream not open")) << e;
  EXPECT_EQ(f.h()->reader_pid, child);
}

TEST_F(GlintReader, FilesThatLieAreRefusedOrSkipped) {
  {
    StreamFile f(3, GLINT_STREAM_PREFIX, GLINT_SLOT_BYTES, GLINT_FILE_BYTES(65536));  // another build's slot size
    const std::string e = err_of([] { EXPECT_EQ(glintOpen(3), -1); });
    EXPECT_TRUE(contains(e, "is not a stream file of 2097424 bytes")) << e;
  }
  {
    StreamFile target(4);
    const std::string link = std::string(GLINT_STREAM_PREFIX) + "3";
    ASSERT_EQ(symlink(target.path().c_str(), link.c_str()), 0);
    const std::string e = err_of([] { EXPECT_EQ(glintOpen(3), -1); });
    EXPECT_TRUE(contains(e, "glintOpen - failed to open shared file")) << e;
    unlink(link.c_str());
  }
  StreamFile f(3);
  ASSERT_EQ(glintOpen(3), 0);
  std::vector<unsigned char> buf(GLINT_SLOT_BYTES + 100);
  // Slot lengths outside the slot: skipped, never copied.
  for (int bad : {-1, GLINT_SLOT_BYTES + 1}) {
    f.publish(10, 0);
    f.h()->length[(f.h()->write_index + GLINT_SLOTS - 1) % GLINT_SLOTS] = bad;
    std::string e = err_of([&] { EXPECT_EQ(glintRead(3, buf.data(), static_cast<int>(buf.size())), 0); });
    EXPECT_TRUE(contains(e, "out of range, block skipped")) << e;
  }
  f.publish(GLINT_SLOT_BYTES, 9);
  EXPECT_EQ(glintRead(3, buf.data(), static_cast<int>(buf.size())), GLINT_SLOT_BYTES);
  // Indices outside the ring.
  f.h()->write_index = 64;
  std::string e = err_of([&] { EXPECT_EQ(glintRead(3, buf.data(), 100), -1); });
  EXPECT_TRUE(contains(e, "ring indices")) << e;
  f.h()->write_index = f.h()->read_index;
  EXPECT_EQ(glintClose(3), 0);
}

}  // namespace
