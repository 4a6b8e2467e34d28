// The dump tools on segment images the tests make ("ZQdump" files and SysV
// segments), on damaged images, and the names file.  The live POSIX segment
// of a running scheduler is covered with the scheduler's own tests.  Runs in
// private namespaces (SysV keys, /dev/shm).
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "shmdump.h"
#include "testsupport.h"

using plosk::test::bin_path;
using plosk::test::read_file;
using plosk::test::run;
using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

// Each test prepares a segment, runs a dump tool as a separate process and checks its exit status
// and its output. Most go through Image: a test edits the table `t` and puts words into numbered
// buffers, then finished() joins the two and write() stores the result as "ZQdump" in a temporary
// directory whose path is the tool's last argument. One test copies an image into a live SysV
// segment instead, and the names test calls zqdump::Names directly. The expected texts contain
// addresses and offsets worked out from the segment layout, so a change of that layout changes
// them too.
constexpr uint32_t kBase = SORT_CONTROL_ADDRESS;

// Buffers lie back to back after the table area. With the layout the expected texts show (base
// 0x62000000, start 0x2000, size 0x10400), buffer 16 is at 0x62000000 + 0x2000 + 16 * 0x10400 =
// 0x62106000.
uint32_t buffer_address(int n) { return kBase + SORT_BUFFERS_START + static_cast<uint32_t>(n) * SORT_BUFFER_SIZE; }

// A segment image with the table as the scheduler fills it.
struct Image {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(SORT_CONTROL_SIZE, 0);
  // The table is kept apart from `bytes` and reaches them only in finished(), so a test may change
  // it at any time before finished() or write(), but a change made afterwards needs another call.
  sort_cntl_struct t{};

  Image() {
    t.version = SORT_VERSION;
    t.buffers_start = SORT_BUFFERS_START;
    t.output_style = 7;
    t.scheduler_pid = 4321;
    t.input_maxstreams = t.input_streams_inuse = 1;
    t.output_maxstreams = 4;
    // One numbering covers all 48 buffers: 0-15 input, 16-31 event, 32-47 output. So input offset
    // 1 is 0x2000 + 0x10400 = 0x12400, and output offset 15 is that of buffer 47, 0x2fdc00.
    for (int i = 0; i < 16; ++i) {
      t.input_buffer_offset[i] = SORT_BUFFERS_START + i * SORT_BUFFER_SIZE;
      t.event_buffer_offset[i] = SORT_BUFFERS_START + (16 + i) * SORT_BUFFER_SIZE;
      t.output_buffer_offset[i] = SORT_BUFFERS_START + (32 + i) * SORT_BUFFER_SIZE;
    }
    std::snprintf(t.output[0].device, sizeof t.output[0].device, "/dev/rmt/1mbn");
    std::snprintf(t.input[0].data_record.file_name, 200, "/d/run1");
    // Larger than 32 bits can hold, so a listing that narrowed the counter would print another
    // number.
    t.event_statistics.blocks_read1 = 12345678901LL;
    t.agptr = {1, 0};
  }
  // `words` as the data of buffer n (after its 24-byte header).
  void put_words(int n, const std::vector<uint16_t>& words) {
    // There is no bounds check: n must be 0 to 47 and the words must fit behind the header. They
    // go straight into `bytes`, beyond the part that finished() overwrites with the table.
    std::memcpy(bytes.data() + (buffer_address(n) - kBase) + 24, words.data(), 2 * words.size());
  }
  std::vector<uint8_t> finished() {
    std::memcpy(bytes.data(), &t, sizeof t);
    return bytes;
  }
  void write(const std::string& dir) {
    std::vector<uint8_t> b = finished();
    write_file(dir + "/ZQdump", std::string(b.begin(), b.end()));
  }
};

// The listing without the work-area address of the copy line.
std::string listing(const std::string& out) {
  std::istringstream in(out);
  std::string kept;
  // Each kept line gets a newline back, so the result ends in one even if the output did not.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Copy from ", 0) != 0) kept += line + "\n";
  return kept;
}

TEST(ShmDump, PrintsTheTableOfAnImage) {
  TempDir dir;
  Image img;
  // The read position is 400 bytes, or 200 words, into the data. Each word holds its own index, so
  // the dump itself shows where it began.
  img.t.event[0].eventstart = buffer_address(16) + 24;
  img.t.event[0].eventptr = img.t.event[0].eventstart + 400;
  std::vector<uint16_t> words(300);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i);
  img.put_words(16, words);
  img.write(dir.path());
  auto r = run({bin_path("ZQsortShmDump"), "-e", dir.path()});
  EXPECT_EQ(r.status, 0);
  for (const char* line : {"Control segment connection error ... trying disc file ...\n",
                           "Version               = 262151\n\nBuffers_start         = 8192\n",
                           " Output_style = 7\n Sched_pid    = 4321\n",
                           "    input_buffer_offset[1] = 0x12400\n", "    output_buffer_offset[15] = 0x2fdc00\n",
                           "  input[0].data_record.file_name   </d/run1>\n", "Stream 1 Output device </dev/rmt/1mbn>\n",
                           "Event stream 1 statistics ... blocks_input 12345678901 output 0\n",
                           "    agptr.autogain_requested 1 initflag 0\n\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_NE(r.out.find("Control file read from " + dir.file("ZQdump") + " ...\n"), std::string::npos);
  // The 512 bytes from 64 words before the read position (word 200).
  const size_t hex = r.out.find("Event stream 1: eventstart 0x62"), first = r.out.find("\n+0110 ", hex);
  // This one check covers both searches: if the heading is missing, the second search starts at
  // npos and finds nothing either.
  ASSERT_NE(first, std::string::npos) << r.out;
  // The dump begins at word 200 - 64 = 136, which is 0x88, at byte offset 272 = 0x110. The 46
  // characters are the offset and the first nine words.
  EXPECT_EQ(r.out.substr(first + 1, 46), "+0110 00880089 008a008b 008c008d 008e008f 0090");
  // Each line starts with "+" and covers 32 bytes, so 512 bytes take 16 lines.
  EXPECT_EQ(std::count(r.out.begin() + static_cast<long>(hex), r.out.end(), '+'), 16);
  // -d: the table's 8120 bytes into the file named, or "shmdump".
  r = run({bin_path("ZQsortShmDump"), "-d", dir.file("tbl"), dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Version"), std::string::npos);
  // finished() yields the same bytes again because the table was not touched since write(), so
  // they can stand for what the tool read.
  std::vector<uint8_t> b = img.finished();
  EXPECT_EQ(read_file(dir.file("tbl")), std::string(b.begin(), b.begin() + 8120));
}

// The dump may start no earlier than the event start and end no later than the segment. In the
// third case 64 bytes are left, hence 2 lines of 32 bytes. In the last case the start is the first
// address behind the segment, which must be refused just as a distant one is.
TEST(ShmDump, TheHexDumpStaysInsideTheSegment) {
  TempDir dir;
  struct Case {
    uint32_t start, ptr;
    const char* first;  // the first line's offset, or the refusal
    int lines;
  } cases[] = {
      {buffer_address(16) + 24, buffer_address(16) + 24 + 100, "\n+0000 ", 16},  // closer than 64 words
      {buffer_address(16) + 24, 0x7fffffff, "\n+0000 ", 16},                      // read position nowhere
      {kBase + SORT_CONTROL_SIZE - 64, kBase + SORT_CONTROL_SIZE - 2, "\n+0000 ", 2},
      {0x12345678, 0x12345678, "Event start outside the control segment: no dump\n", 0},
      {kBase + SORT_CONTROL_SIZE, kBase + SORT_CONTROL_SIZE, "Event start outside the control segment: no dump\n", 0},
  };
  for (const Case& c : cases) {
    Image img;
    img.t.event[0].eventstart = c.start;
    img.t.event[0].eventptr = c.ptr;
    img.write(dir.path());
    auto r = run({bin_path("ZQsortShmDump"), "-e", dir.path()});
    EXPECT_EQ(r.status, 0);
    const size_t hex = r.out.find("Event stream 1: eventstart");
    // The search result is used below for a substring and as an iterator offset, and npos would be
    // invalid for both, so the test stops here when the heading is missing.
    ASSERT_NE(hex, std::string::npos);
    EXPECT_NE(r.out.find(c.first, hex), std::string::npos) << std::hex << c.start << " " << r.out.substr(hex);
    EXPECT_EQ(std::count(r.out.begin() + static_cast<long>(hex), r.out.end(), '+'), c.lines) << std::hex << c.start;
  }
}

TEST(ShmEventDump, DecodesTheLastEventBufferWithNames) {
  TempDir dir;
  Image img;
  // An empty ready ring with start index 0: the buffer in slot 16.
  img.t.event_buffer_ready[16] = buffer_address(20);
  // The two top bits of a header word select its kind. 01 is a group with the length in the next
  // six bits and the number in the low byte: 0x4203 is length 2, group 3. 11 is an extended group
  // with its number in the header and the length in the next word; 10 has these two the other way
  // round, so 0x8003, 12 is length 3, group 12. Padding fills a group up to an even number of
  // words: group 3 takes 1 + 2 words and needs it, group 5 takes 1 + 1 and does not.
  std::vector<uint16_t> w = {0x0001, 0xFFFF, 30,                      // junk, an event of 30 words
                             0x0005, 123,                             // word 5
                             0x4203, 7, 8, 0,                         // group 3: 2 items, padding
                             0x4105, 9,                               // group 5: 1 item
                             0xC00A, 100};                            // extended group 10, 100 items
  for (int i = 0; i < 100; ++i) w.push_back(static_cast<uint16_t>(0x0100 + i));
  for (uint16_t v : {0x8003, 12, 21, 22, 23, 0}) w.push_back(v);     // extended group 12: 3 items, padding
  for (uint16_t v : {0x0007, 1, 0xFFFF, 0}) w.push_back(v);          // an unnamed word; the end
  img.put_words(20, w);
  img.t.event_data_length[16] = static_cast<int32_t>(2 * w.size());
  img.write(dir.path());
  // Names are given in mixed case and expected in lower case, and a group's own name is the part
  // before "[". Item 1 of extended group 12 is left out on purpose, to be listed as "unknown
  // item". The "remark" line is of no known kind and "word 9" has no name; neither may disturb the
  // rest.
  write_file(dir.file("adcwords"),
             "word 5 Energy\ngroup 5 0 Ge[0]\ngroup 3 0 Si[0]\ngroup 3 1 Si[1]\nextgroup 12 0 EX[0]\n"
             "extgroup 12 2 ex[2]\nremark 1 2 x\nword 9\n");
  auto r = run({bin_path("ZQsortShmEventDump"), dir.path()});
  EXPECT_EQ(r.status, 0);
  char head[160];
  std::snprintf(head, sizeof head, "Input Buffer 16 len %zu (event start=0x%x end=0x%x ptr=0x%x) ...\n", 2 * w.size(),
                buffer_address(20), buffer_address(20) + 24 + static_cast<uint32_t>(2 * w.size()),
                buffer_address(20) + 24);
  EXPECT_NE(r.out.find(head), std::string::npos) << r.out;
  // Offsets count bytes from the start of the data. The 100 items of group 10 begin at 0x1a and
  // take 200 bytes, so the next header is at 0xe2. That group has no name and is expected as a
  // single line with its first eight words, low byte first: 0x0102 appears as 0201.
  const std::string expected =
      "+0000:  0001\n"
      "\n+0002:  ffff  Event start token\n"
      "+0004:  001e  Event length 30\n"
      "+0006:  0005  Word      5\n"
      "+0008:  007b  Data    123    energy\n"
      "+000a:  4203  Group   3 Length   2   si\n"
      "+000c:  0007  Data      7            si[0]\n"
      "+000e:  0008  Data      8            si[1]\n"
      "+0010:  0000  padding word\n"
      "+0012:  4105  Group   5 Length   1   ge\n"
      "+0014:  0009  Data      9            ge[0]\n"
      "+0016:  c00a  Extended Group   10 Length  100   unknown group\n"
      "+001a:        Data 0001 0101 0201 0301 0401 0501 0601 0701 ...\n"
      "+00e2:  8003  Extended Group   12 Length    3   ex\n"
      "+00e6:  0015  Data     21                 ex[0]\n"
      "+00e8:  0016  Data     22                 unknown item\n"
      "+00ea:  0017  Data     23                 ex[2]\n"
      "+00ec:  0000  padding word\n"
      "+00ee:  0007  Word      7\n"
      "+00f0:  0001  Data      1    unknown word\n"
      "\n+00f2:  ffff  Event start token\n"
      "+00f4:  0000  Event length 0\n";
  const size_t at = r.out.find("+0000:  0001\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  // An exact comparison up to the end of the output, so anything listed after the closing event of
  // length 0 fails as well.
  EXPECT_EQ(listing(r.out.substr(at)), expected);
  // -d: the listing goes to the file.
  r = run({bin_path("ZQsortShmEventDump"), "-d", dir.file("listing"), dir.path()});
  EXPECT_EQ(r.out.find("Event start token"), std::string::npos);
  EXPECT_NE(listing(read_file(dir.file("listing"))).find(expected), std::string::npos);
}

TEST(ShmEventDump, OutputStreamsAndBuffersThatCannotBeDecoded) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    void (*set)(Image&);
    const char* want;
  } cases[] = {
      {"output stream 2, slot before the empty start",
       {"-o2"},
       [](Image& i) {
         // Stream 2 has index 1 in the table. Its ring has slots 0 to 4, so the slot before start
         // 0 is 4. The address expected is that of the data: buffer 37 is at 0x6225b400, plus the
         // 24-byte header gives 0x6225b418.
         i.t.output_buffer_ready_start[1] = i.t.output_buffer_ready_end[1] = 0;
         i.t.output_buffer_ready[1][4] = buffer_address(37);
         i.put_words(37, {0xFFFF, 2, 0x0001, 5});
       },
       "Output Stream 2: Buffer 4 addr 0x6225b418 len 65536 ..."},
      {"no buffer in the slot", {"-o3"}, [](Image&) {}, "No buffer for stream 3\n"},
      {"no event buffer", {}, [](Image&) {}, "No event buffer!\n"},
      {"empty buffer",
       {},
       [](Image& i) {
         // Here start and end differ, so the ring is not empty and the slot at the start index
         // itself is the one read, not the slot before it. Buffer 17 holds only zeros.
         i.t.event_buffer_ready_start = 3;
         i.t.event_buffer_ready_end = 5;
         i.t.event_buffer_ready[3] = buffer_address(17);
       },
       "No data in buffer\n"},
      {"ring index garbage", {}, [](Image& i) { i.t.event_buffer_ready_start = 1000; },
       "Event ring index 1000 outside the ring\n"},
      {"output ring index garbage", {"-o4"}, [](Image& i) { i.t.output_buffer_ready_start[3] = -7; },
       "Output ring index -7 of stream 4 outside the ring\n"},
      {"address outside",
       {},
       [](Image& i) {
         i.t.event_buffer_ready_start = i.t.event_buffer_ready_end = 1;  // empty: slot 0
         i.t.event_buffer_ready[0] = 0x7ffffff0;
       },
       "Buffer address 0x7ffffff0 is not inside the control segment's buffers\n"},
      {"address of the table",
       {},
       [](Image& i) {
         i.t.event_buffer_ready_start = i.t.event_buffer_ready_end = 1;  // empty: slot 0
         i.t.event_buffer_ready[0] = kBase + 64;
       },
       "Buffer address 0x62000040 is not inside the control segment's buffers\n"},
      {"the last buffer's end",
       {},
       [](Image& i) {
         i.t.event_buffer_ready_start = i.t.event_buffer_ready_end = 1;  // empty: slot 0
         // The address lies inside the segment, but only 1000 bytes follow it, too few for a whole
         // buffer. A check of the start address alone would let it pass.
         i.t.event_buffer_ready[0] = kBase + SORT_CONTROL_SIZE - 1000;
       },
       "is not inside the control segment's buffers\n"},
      {"a group longer than the buffer",
       {},
       [](Image& i) {
         i.t.event_buffer_ready_start = i.t.event_buffer_ready_end = 1;  // empty: slot 0
         i.t.event_buffer_ready[0] = buffer_address(47);
         // Each 0x7f00 is a group header with length 63 and number 0, so groups follow each other
         // every 64 words from word 2. The last begins at word 32706 and would need items up to
         // word 32769, while the data ends at word 32767. The table's data length for slot 0 stays
         // 0, and a listing is still expected.
         std::vector<uint16_t> w(32768, 0x4000 | 0x3f00);
         w[0] = 0xFFFF;
         w[1] = 9;
         w[32767] = 0xC000;
         i.put_words(47, w);
       },
       "Group   0 Length  63   unknown group\n"},
  };
  for (const Case& c : cases) {
    // A new image for each case, so no setting of an earlier case remains.
    Image img;
    c.set(img);
    img.write(dir.path());
    std::vector<std::string> argv = {bin_path("ZQsortShmEventDump")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(dir.path());
    auto r = run(argv);
    // A buffer that cannot be decoded is reported in the listing and does not count as a failure
    // of the tool.
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.what << "\n" << r.out.substr(0, 2000);
  }
}

TEST(DumpTools, ImagesThatCannotBeReadAndOptions) {
  TempDir dir;
  struct Case {
    const char* what;
    size_t size;  // of ZQdump; 0: none
    int status;
    const char* want;
  } cases[] = {
      {"no image", 0, 8, "Control table not read from "},
      {"truncated", 8120, 8, "Control table not read from "},
      {"one byte short", SORT_CONTROL_SIZE - 1, 8, "Control table not read from "},
      {"oversized", SORT_CONTROL_SIZE + 1, 8, "Control table not read from "},
      {"garbage", SORT_CONTROL_SIZE, 0, "Control file read from "},
  };
  for (const Case& c : cases) {
    // The image of the case before must go, or the "no image" case would depend on its place in
    // the table. The result is ignored because at first there is nothing to remove.
    unlink(dir.file("ZQdump").c_str());
    if (c.size > 0) {
      std::string junk(c.size, '\0');
      // A fixed start value gives the same bytes in every run. It must not be 0, since shifts and
      // exclusive ors would then yield nothing but zeros.
      uint32_t x = 2463534242u;
      for (char& ch : junk) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
      }
      write_file(dir.file("ZQdump"), junk);
    }
    for (const std::vector<std::string>& tool :
         {std::vector<std::string>{bin_path("ZQsortShmDump"), "-e"}, {bin_path("ZQsortShmEventDump")},
          {bin_path("ZQsortShmEventDump"), "-o1"}, {bin_path("ZQsortShmEventDump"), "-o4"}}) {
      std::vector<std::string> argv = tool;
      argv.push_back(dir.path());
      auto r = run(argv);
      EXPECT_EQ(r.status, c.status) << c.what << " " << tool[0];
      EXPECT_NE(r.out.find(c.want), std::string::npos) << c.what << r.out.substr(0, 500);
      // The message on standard output is checked for every case; a failure must also be explained
      // on standard error.
      if (c.status == 8) {
        EXPECT_NE(r.err.find("Control table save: "), std::string::npos) << c.what;
      }
    }
  }
  // -v: the usage on standard output, status 8; -h: the same with status
  // 0; a wrong command line: what is wrong, then the usage, on standard
  // error, status 8.
  struct Option {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } options[] = {
      {{bin_path("ZQsortShmDump")}, 8, "", "ZQsortShmDump: no sort directory\nZQsortShmDump  [ -v | -h ] [ -d [dumpfile] ] [ -e ] path\n"},
      {{bin_path("ZQsortShmDump"), "-v"}, 8, "   where e   = 512 byte hex dump around current event\n", ""},
      {{bin_path("ZQsortShmDump"), "-q", dir.path()}, 8, "", "Unknown argument -q specified\nZQsortShmDump  [ -v"},
      {{bin_path("ZQsortShmEventDump"), "-h"}, 0, "ZQsortShmEventDump  [ -v | -h ] [ -d [dumpfile] ] path\n", ""},
      {{bin_path("ZQsortShmEventDump")}, 8, "", "   where d   = Event dump file\n"},
      {{bin_path("ZQsortShmEventDump"), "-z", dir.path()}, 8, "", "Unknown argument -z specified\n"},
      {{bin_path("ZQsortShmEventDump"), "-o7", dir.path()}, 8, "", "Output stream must be 0 to 4: -o7\n"},
      {{bin_path("ZQsortShmEventDump"), "-d", "/nonexistent/dir/x", dir.path()}, 8, "", ""},
  };
  // The last image written above, garbage of the right size, is still in the directory and is
  // readable. Status 8 for the dump file in a missing directory therefore comes from that file and
  // not from the image.
  for (const Option& o : options) {
    auto r = run(o.args);
    EXPECT_EQ(r.status, o.status) << o.args.back();
    // An empty string is found in any text, so an empty `out` or `err` in the table means that
    // this stream is not checked, not that it must be empty.
    EXPECT_NE(r.out.find(o.out), std::string::npos) << o.args.back() << r.out;
    EXPECT_NE(r.err.find(o.err), std::string::npos) << o.args.back() << r.err;
  }
}

TEST(DumpTools, ALiveSysVSegmentIsReadAndNothingIsCreated) {
  TempDir dir;
  const int key = 0x2b67;
  // The key file holds the key in hexadecimal, while the name under /dev/shm uses decimal: 0x2b67
  // gives "control11111".
  write_file(dir.file(".key"), "2b67\n");
  // IPC_EXCL makes the call fail if a segment with this key exists, so the test never writes into
  // one it did not create.
  int id = shmget(SORT_CONTROL_SHM_KEY(key), SORT_CONTROL_SIZE, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(id, 0);
  void* m = shmat(id, nullptr, 0);
  ASSERT_NE(m, reinterpret_cast<void*>(-1));
  Image img;
  // Differs from the 4321 that Image sets. No "ZQdump" has been written yet either, so 777 in the
  // output can only come from the live segment.
  img.t.scheduler_pid = 777;
  std::vector<uint8_t> b = img.finished();
  std::memcpy(m, b.data(), b.size());
  auto r = run({bin_path("ZQsortShmDump"), dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("trying disc file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Sched_pid    = 777\n"), std::string::npos);
  struct stat st{};
  // The tool must not leave a shared memory object behind merely by looking for one, so stat() has
  // to fail.
  EXPECT_NE(stat(("/dev/shm/control" + std::to_string(key)).c_str(), &st), 0);
  shmdt(m);
  // With the SysV segment removed, the second half has only the object of the wrong size and the
  // image to choose from.
  shmctl(id, IPC_RMID, nullptr);
  // An object of another size under the sort's name is not the segment: it
  // is left as it is and the image is read.
  write_file("/dev/shm/control" + std::to_string(key), std::string(4096, 'x'));
  img.write(dir.path());
  r = run({bin_path("ZQsortShmDump"), dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Control file read from"), std::string::npos);
  ASSERT_EQ(stat(("/dev/shm/control" + std::to_string(key)).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  // The object lies outside the temporary directory, so it has to be removed here.
  unlink(("/dev/shm/control" + std::to_string(key)).c_str());
}

TEST(Names, TheNamesFileRules) {
  zqdump::Names n;
  EXPECT_TRUE(n.add_line("group 5 0 Ge[0]"));
  EXPECT_TRUE(n.add_line("group 5 1 GE[1] trailing words"));
  // The name has 60 characters, of which 47 are kept, in lower case. The whole line has 67, so the
  // line limit plays no part.
  EXPECT_TRUE(n.add_line("word 3 " + std::string(60, 'W')));
  EXPECT_FALSE(n.add_line("group 6 Ge"));
  EXPECT_FALSE(n.add_line("words 3 x"));
  EXPECT_FALSE(n.add_line(""));
  // Only the first 79 characters of a line count.
  EXPECT_FALSE(n.add_line(std::string(76, ' ') + "word 4 x"));
  EXPECT_EQ(n.group(zqdump::Names::GROUP, 5), "ge");
  EXPECT_EQ(n.item(zqdump::Names::GROUP, 5, 1), "ge[1]");
  // Groups and extended groups are looked up separately, even under the same number.
  EXPECT_EQ(n.item(zqdump::Names::EXTGROUP, 5, 1), "unknown item");
  EXPECT_EQ(n.word(3), std::string(47, 'w'));
  EXPECT_EQ(n.word(4), "unknown word");
  EXPECT_EQ(n.group(zqdump::Names::GROUP, 9), "unknown group");
  while (n.size() < zqdump::Names::kMostEntries) ASSERT_TRUE(n.add_line("word 1 x"));
  // The loop before this repeats one line, and each repetition takes an entry of its own. Once the
  // limit is reached a line is refused and leaves no trace.
  EXPECT_FALSE(n.add_line("word 2 y"));
  EXPECT_EQ(n.word(2), "unknown word");
}

// The dump files go where they are told, often a shared directory: a
// link planted there is never written through, another user's file or link
// there is neither written nor replaced, and the tool says so.
TEST(DumpTools, DumpFilesNeverGoThroughALinkOrIntoAnotherUsersFile) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  Image img;
  img.write(dir.path());
  const std::string shared = dir.file("shared"), out = shared + "/out", victim = dir.file("victim");
  mkdir(shared.c_str(), 01777);
  // mkdir() applies the umask to its mode, so the mode is set again to make sure that everyone may
  // write here.
  chmod(shared.c_str(), 01777);
  const uid_t other = plosk::test::kOtherUid;
  struct Case {
    const char* what;
    bool link;
    uid_t owner;
    int status;
    std::string err;
  } cases[] = {
      {"their link", true, other, 8, "Dump file: " + out + ": owned by uid 2002\n"},
      {"their file", false, other, 8, "Dump file: " + out + ": owned by uid 2002\n"},
      {"a link of ours", true, 0, 0, ""},  // replaced, not followed
      {"a file of ours", false, 0, 0, ""},  // replaced whole
  };
  // "Ours" is uid 0 in these cases, and giving files to another user needs that privilege, so the
  // test has to run as root.
  for (const char* tool : {"ZQsortShmDump", "ZQsortShmEventDump"}) {
    for (const Case& c : cases) {
      // Written anew for each case, so damage done in one case is not reported again in the next.
      write_file(victim, "precious\n");
      if (c.link)
        ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
      else
        write_file(out, std::string(20000, '\x7f'));
      // lchown() changes the owner of the link itself; chown() would follow it and change the
      // victim's.
      ASSERT_EQ(lchown(out.c_str(), c.owner, c.owner), 0);
      auto r = run({bin_path(tool), "-d", out, dir.path()});
      EXPECT_EQ(r.status, c.status) << tool << " " << c.what;
      // Compared as a whole, so a successful run must print nothing on standard error.
      EXPECT_EQ(r.err, c.err) << tool << " " << c.what;
      EXPECT_TRUE(read_file(victim) == "precious\n") << tool << " " << c.what << ": the link was written through";
      struct stat st {};
      // lstat() looks at the entry itself, which is how a link that was kept can be told from a
      // file that replaced it.
      ASSERT_EQ(lstat(out.c_str(), &st), 0);
      if (c.status == 0) {
        EXPECT_TRUE(S_ISREG(st.st_mode)) << tool << " " << c.what;
        // The old file held 20000 bytes of this one character. Any left would mean that the dump
        // was written over the old contents instead of replacing them.
        EXPECT_EQ(read_file(out).find('\x7f'), std::string::npos) << tool << " " << c.what;
      } else {
        EXPECT_EQ(st.st_uid, other) << tool << " " << c.what;
        EXPECT_TRUE(c.link ? S_ISLNK(st.st_mode) : read_file(out) == std::string(20000, '\x7f')) << tool << " " << c.what;
      }
      // symlink() fails on an existing name, so the next case needs the name free.
      unlink(out.c_str());
    }
  }
}

}  // namespace
