// The string-space allocator on disc spectrum files.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "string_cases.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {
// Runs the shared string-space cases on spectrum files made by the specfile tool and adds cases
// that look at the file itself. The files share one temporary directory, created on first use and
// kept until the program ends. Library calls go through a descriptor that make() installs, so a
// case calls make() first. The added cases compare header offsets with the file's size and bytes,
// force a growth to fail, patch a file by hand and capture debug output.
TempDir& dir() {
  static TempDir d;
  return d;
}
int made = 0;
}  // namespace

std::string StringSpace::make(uint32_t dimension) {
  static SAS_DESC* desc = sasAllocDesc();
  sasSetDesc(desc);
  const std::string path = dir().file("s" + std::to_string(++made));
  RunResult r = run({bin_path("specfile"), "create", path, "--dim", std::to_string(dimension), "--range", "4",
                     "--seed", "9"});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

namespace {

class DiscStrings : public StringSpace {};

TEST_F(DiscStrings, SpaceGrowsAtTheEndOfTheFileAndCountsStay) {
  const std::string path = make(1);
  const std::string before = read_file(path);
  // A 512-byte header and 256 bytes of counts, with no string space yet, so the first one starts
  // at 768.
  ASSERT_EQ(before.size(), 512u + 256u);
  ASSERT_EQ(write(path, TYPE_INFORMATION, 1, "hello"), 0);
  HEADER* h = header(path);
  EXPECT_EQ(h->string.base, 768u);
  EXPECT_EQ(h->string.top, 1023u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 768 + 1024);
  const std::string after = read_file(path);
  EXPECT_EQ(after.substr(512, 256), before.substr(512, 256)) << "counts unchanged";
  // Length word in the file's byte order, then the text.
  EXPECT_EQ(after.substr(768, 9), std::string("\x05\0\0\0hello", 9));
  // 3000 + 4 bytes need 12 blocks and only 768 bytes are left, so the file grows again and must
  // still end with the last byte of the space.
  ASSERT_EQ(write(path, TYPE_INFORMATION, 2, std::string(3000, 'z')), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), uint64_t{header(path)->string.base} + header(path)->string.top + 1);
}

TEST_F(DiscStrings, FailedGrowthKeepsTheOldText) {
  // A longer text that needs the file to grow, while the file may not grow:
  // the write fails and the text it was to replace stays.
  const std::string path = make(1);
  ASSERT_EQ(write(path, TYPE_INFORMATION, 1, "old text"), 0);
  ASSERT_EQ(write(path, TYPE_INFORMATION, 2, std::string(700, 'b')), 0);  // fills the space
  const uint32_t free_before = header(path)->string.free;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a write passes the limit; ignored, it lets the
  // call fail with EFBIG.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  limit.rlim_cur = static_cast<rlim_t>(st.st_size);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // 600 + 4 bytes need three blocks and no gap is left, so the file would have to grow.
  const int rc = write(path, TYPE_INFORMATION, 1, std::string(600, 'n'));
  // Put back before the checks, as the limit holds for every file this process writes.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(errmsg, "Unix file access error 27");  // EFBIG
  EXPECT_EQ(read(path, TYPE_INFORMATION, 1), "old text");
  EXPECT_EQ(slot(path, 1), 0u);
  EXPECT_EQ(header(path)->string.free, free_before);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), uint64_t{header(path)->string.base} + header(path)->string.top + 1);
}

TEST_F(DiscStrings, TextThatWouldRunPastTheSpaceMovesInsteadOfOverrunning) {
  // A tool-made file whose text sits near the end of a short string space:
  // a same-block replacement must not write past the space.
  const std::string path = make(1);
  ASSERT_EQ(write(path, TYPE_INFORMATION, 1, "x"), 0);
  std::string bytes = read_file(path);
  HEADER h;
  memcpy(&h, bytes.data(), sizeof h);
  const uint32_t old_top = h.string.top;
  // With a top of 1023 this is offset 1012: 4 bytes of length and 8 of text end exactly at the
  // last byte.
  h.information[1] = old_top + 1 - 12;  // chunk of 8 bytes ending at the space's end
  h.string.free = old_top + 1;
  memcpy(&bytes[0], &h, sizeof h);
  const uint32_t eight = 8;
  memcpy(&bytes[h.string.base + h.information[1]], &eight, 4);
  memcpy(&bytes[h.string.base + h.information[1] + 4], "ABCDEFGH", 8);
  write_file(path, bytes);
  ASSERT_EQ(read(path, TYPE_INFORMATION, 2), "ABCDEFGH");
  // Old and new text each need one block, which would normally keep the place, but 1012 + 104 =
  // 1116 passes the end at 1024.
  ASSERT_EQ(write(path, TYPE_INFORMATION, 2, std::string(100, 'n')), 0) << errmsg;
  EXPECT_EQ(read(path, TYPE_INFORMATION, 2), std::string(100, 'n'));
  EXPECT_EQ(read(path, TYPE_INFORMATION, 1), "x");
  EXPECT_LE(uint64_t{header(path)->information[1]} + 104, uint64_t{header(path)->string.top} + 1);
}

}  // namespace

namespace {

// Kept at namespace scope because the sink is a plain function and has no state of its own.
std::vector<std::string> traced;
void trace(const char* text) { traced.emplace_back(text); }

TEST_F(DiscStrings, DebugBitTracesTextsCutAt36Characters) {
  const std::string path = make(1);
  sasSetDebugSink(trace);
  sasDebug = 0x10;
  write(path, TYPE_CALIBRATION, 1, std::string(40, 'c'));
  read(path, TYPE_CALIBRATION, 1);
  write(path, TYPE_INFORMATION, 4, "short");
  // The debug bits and the sink outlive the test, so both are reset before an assertion can leave
  // it early.
  sasDebug = 0;
  sasSetDebugSink(nullptr);
  ASSERT_EQ(traced.size(), 3u);
  EXPECT_EQ(traced[0], "Writing Calibration string 1 (\"" + std::string(36, 'c') + "...\")\n");
  EXPECT_EQ(traced[1], "Reading Calibration string 1 (\"" + std::string(36, 'c') + "...\")\n");
  EXPECT_EQ(traced[2], "Writing Information string 4 (\"short\")\n");
}

}  // namespace
