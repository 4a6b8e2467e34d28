/*
 * Runs ZQsegdump on System V shared-memory segments with known contents and compares its messages
 * and the file it writes. A Segment object fills a segment with a pattern computed from the byte's
 * index, so the expected bytes can be worked out again without keeping a copy. The expected status
 * is 8 after a complete dump as well as after a refused command line, so success and failure are
 * told apart by the output and the file alone.
 */
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "testsupport.h"

using namespace plosk::test;

namespace {

// A segment filled with a byte pattern, removed when the object goes.
struct Segment {
  // Takes over the id: the destructor removes the segment even when attaching failed here.
  // Detaching after the fill is fine, as a segment lives on without attachments until it is
  // removed.
  explicit Segment(int id_, size_t size) : id(id_) {
    void* p = shmat(id, nullptr, 0);
    EXPECT_NE(p, reinterpret_cast<void*>(-1));
    if (p == reinterpret_cast<void*>(-1)) return;
    for (size_t i = 0; i < size; ++i) static_cast<unsigned char*>(p)[i] = pattern(i);
    shmdt(p);
  }
  ~Segment() { shmctl(id, IPC_RMID, nullptr); }
  // Starts 3, 10, 17 and wraps from 255 at index 36 to 6 at index 37. As 7 is odd, the values
  // repeat only after 256 bytes, so a dump shifted by less than that shows.
  static unsigned char pattern(size_t i) { return static_cast<unsigned char>(i * 7 + 3); }
  std::string bytes(size_t n) const {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(pattern(i)));
    return s;
  }
  int id;
};

// A segment made by ipcmk, the standard tool.
int ipcmk_segment(int size) {
  auto r = run({"/usr/bin/ipcmk", "-M", std::to_string(size)});
  EXPECT_EQ(r.status, 0) << r.err;
  // The id is the last word ipcmk prints; stoi stops at the newline behind it. With no blank in
  // the output the result is -1, which the attach in Segment then reports.
  auto pos = r.out.find_last_of(' ');
  return pos == std::string::npos ? -1 : std::stoi(r.out.substr(pos + 1));
}

// Takes the length as asked for, not the bytes written: a request for 100000 from a segment of
// 3000 still shows 100000.
std::string progress(int id, int length, const std::string& file) {
  return "Dumping segment " + std::to_string(id) + " length " + std::to_string(length) +
         " to file " + file + " ...\n";
}

}  // namespace

TEST(ZQsegdump, DumpsTheStartOfAnIpcmkSegment) {
  Segment seg(ipcmk_segment(4096), 4096);
  TempDir dir;
  std::string out = dir.file("out");
  auto r = run({bin_path("ZQsegdump"), std::to_string(seg.id), "100", out});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, progress(seg.id, 100, out));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(out), seg.bytes(100));
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~0022u);
}

// The first 100 of the 1000 old bytes are replaced and the other 900 x's must survive.
TEST(ZQsegdump, OverwritesAnExistingFileWithoutTruncating) {
  Segment seg(shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600), 4096);
  TempDir dir;
  std::string out = dir.file("out");
  std::string old(1000, 'x');
  write_file(out, old);
  auto r = run({bin_path("ZQsegdump"), std::to_string(seg.id), "100", out});
  EXPECT_EQ(r.status, 8);
  std::string now = read_file(out);
  ASSERT_EQ(now.size(), 1000u);
  EXPECT_EQ(now.substr(0, 100), seg.bytes(100));
  EXPECT_EQ(now.substr(100), old.substr(100));
}

TEST(ZQsegdump, NeverWritesPastTheSegment) {
  // 3000 is not a multiple of the page size, so memory past the segment's end can still be
  // readable; the dump has to stop at the segment's own size.
  Segment seg(shmget(IPC_PRIVATE, 3000, IPC_CREAT | 0600), 3000);
  TempDir dir;
  std::string out = dir.file("out");
  auto r = run({bin_path("ZQsegdump"), std::to_string(seg.id), "100000", out});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, progress(seg.id, 100000, out));
  EXPECT_EQ(read_file(out), seg.bytes(3000));

  // A negative length writes nothing.
  std::string out2 = dir.file("out2");
  r = run({bin_path("ZQsegdump"), std::to_string(seg.id), "-5", out2});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, progress(seg.id, -5, out2));
  EXPECT_EQ(read_file(out2), "");
}

TEST(ZQsegdump, MissingOrUnreadableArgumentsAreNamedAndNothingIsWritten) {
  TempDir dir;
  std::string out = dir.file("out");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "three arguments wanted"},
      {{"1"}, "three arguments wanted"},
      {{"1", "100"}, "three arguments wanted"},
      {{"x", "100", out}, "bad value 'x' for the segment id: not a number"},
      {{"1", "", out}, "bad value '' for the length: not a number"},
      {{"1", "len", out}, "bad value 'len' for the length: not a number"},
      {{"1", "100", out, "more"}, "one argument too many: more"}};
  for (const auto& [args, why] : cases) {
    std::vector<std::string> argv = {bin_path("ZQsegdump")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 8) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("ZQsegdump: " + why + "\nusage: ZQsegdump <segment id>", 0), 0u) << r.err;
    // Arguments are checked before the output file is opened. This matters for the cases that pass
    // the file name; the first three do not.
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "file made for case of " << args.size();
  }
}

TEST(ZQsegdump, UnknownSegmentReportsTheAttachAndMakesAnEmptyFile) {
  // A removed segment's id is certainly unknown in this private namespace.
  int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  shmctl(id, IPC_RMID, nullptr);
  TempDir dir;
  std::string out = dir.file("out");
  auto r = run({bin_path("ZQsegdump"), std::to_string(id), "100", out});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, progress(id, 100, out));
  char hex[16];
  // The cast makes a negative id print as its stored bits: -1 becomes ffffffff.
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(id));
  EXPECT_EQ(r.err, std::string("Base shared memory segment attach: sysShmid ") + hex +
                       " errno [22]: Invalid argument\n");
  EXPECT_EQ(read_file(out), "");

  // A negative id is shown in hexadecimal as it is stored.
  r = run({bin_path("ZQsegdump"), "-1", "100", out});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, progress(-1, 100, out));
  EXPECT_EQ(r.err, "Base shared memory segment attach: sysShmid ffffffff errno [22]: Invalid argument\n");

  // An existing file is left as it was.
  write_file(out, "keep");
  // The file is opened before the attach is tried, which is why a new one ends up empty; an old
  // one keeps its contents because opening does not truncate.
  r = run({bin_path("ZQsegdump"), std::to_string(id), "100", out});
  EXPECT_EQ(read_file(out), "keep");
}
