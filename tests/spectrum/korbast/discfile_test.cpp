// Disc spectrum files: made by specfile, read back through the library;
// malformed files refused with their status texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <string>
#include <vector>

#include "korbast.h"
#include "testsupport.h"

using namespace plosk::test;
using plosk::spectrum::kSpectrumMagic;
using plosk::spectrum::kUnset;

namespace {

void specfile(const std::vector<std::string>& args) {
  std::vector<std::string> argv{bin_path("specfile")};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The exit status is not looked at: a failed command shows as empty or wrong output. Comparing two
// outputs therefore proves something just when one is known not to be empty.
std::string specfile_out(const std::vector<std::string>& args) {
  std::vector<std::string> argv{bin_path("specfile")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).out;
}

HEADER header_of(const std::string& path) {
  HEADER h;
  std::string bytes = read_file(path);
  EXPECT_GE(bytes.size(), sizeof h);
  memcpy(&h, bytes.data(), sizeof h);
  return h;
}

// Gives each test its own descriptor and makes it the current one, which `sasParsePathname` then
// fills and returns. TearDown frees it before the temporary directory goes.
class DiscFile : public ::testing::Test {
 protected:
  void SetUp() override {
    desc_ = sasAllocDesc();
    sasSetDesc(desc_);
    sasClearStatus();
  }
  void TearDown() override { sasFreeDesc(desc_); }

  // Parsing the path selects the file, and `sasGetSpectrum` maps and checks it. The result points
  // into the mapping, so it is good until another path is parsed or the file is mapped again.
  HEADER* lookup(const std::string& path) {
    SAS_DESC* d = sasParsePathname(path.c_str());
    return d ? sasGetSpectrum(d) : nullptr;
  }
  // Status and text are read straight after the lookup, since both are globals that a later
  // library call may overwrite. `ismapped` must be 0: a refused file may not leave a mapping
  // behind.
  void expect_refused(const std::string& path, int32_t status, const char* text) {
    EXPECT_EQ(lookup(path), nullptr) << path;
    EXPECT_EQ(SASerrno, plosk::spectrum::sas_status_word(status)) << path;
    EXPECT_STREQ(errmsg, text) << path;
    EXPECT_EQ(desc_->ismapped, 0);
  }

  TempDir dir_;
  SAS_DESC* desc_ = nullptr;
};

TEST_F(DiscFile, MadeFileReadsBackWithEveryFieldTextAndCount) {
  const std::string path = dir_.file("g2");
  specfile({"create", path, "--name", "gamma-gamma", "--dim", "2", "--base", "10,20", "--range", "64,32",
            "--type", "5", "--type2", "2", "--seed", "11", "--text", "info:1=first", "--text",
            "info:32=last information", "--text", "annotation:2=energy (keV)", "--text",
            "efficiency:1=" + std::string(300, 'e')});
  const std::string counts1 = specfile_out({"counts", path, "1"});
  const std::string counts2 = specfile_out({"counts", path, "2"});

  HEADER* h = lookup(path);
  ASSERT_NE(h, nullptr) << errmsg;
  EXPECT_EQ(h->magic, kSpectrumMagic);
  EXPECT_EQ(h->version, 1u);
  EXPECT_EQ(std::string(h->name, strnlen(h->name, 32)), "gamma-gamma");
  EXPECT_EQ(h->dimension, 2u);
  EXPECT_EQ(h->base[0], 10u);
  EXPECT_EQ(h->base[1], 20u);
  EXPECT_EQ(h->range[0], 64u);
  EXPECT_EQ(h->range[1], 32u);
  for (int i = 2; i < 8; ++i) {
    EXPECT_EQ(h->base[i], kUnset);
    EXPECT_EQ(h->range[i], kUnset);
  }
  EXPECT_EQ(h->array[0].type, 5u);
  EXPECT_EQ(h->array[0].layout, 0u);
  EXPECT_EQ(h->array[0].pointer, 0u);
  EXPECT_EQ(h->array[1].type, 2u);
  // The second array starts where the first ends: 64 x 32 counts of 4 bytes put it at 8192. Type 2
  // has 2-byte counts, so its own length is 4096.
  EXPECT_EQ(h->array[1].pointer, 64u * 32 * 4);
  EXPECT_EQ(sasGetCountLength(h, 1), 64 * 32 * 4);
  EXPECT_EQ(sasGetCountLength(h, 2), 64 * 32 * 2);

  struct Text {
    int type, number;
    std::string text;
  } texts[] = {{TYPE_INFORMATION, 1, "first"},
               {TYPE_INFORMATION, 32, "last information"},
               {TYPE_ANNOTATION, 2, "energy (keV)"},
               {TYPE_EFFICIENCY, 1, std::string(300, 'e')},
               {TYPE_INFORMATION, 2, ""},
               {TYPE_CALIBRATION, 1, ""}};
  // The last two entries were not given to specfile: an absent text reads as success with length
  // 0, not as an error.
  for (const Text& t : texts) {
    int len = -1;
    char* text = nullptr;
    ASSERT_EQ(sasReadString(path.c_str(), t.type, t.number, &len, &text), 0) << errmsg;
    EXPECT_EQ(std::string(text, static_cast<size_t>(len)), t.text);
  }
  // The counts are where the header says and survive growth of the strings.
  ASSERT_EQ(sasWriteString(path.c_str(), TYPE_INFORMATION, 5, 2000, std::string(2000, 'x').c_str()), 0);
  EXPECT_EQ(specfile_out({"counts", path, "1"}), counts1);
  EXPECT_EQ(specfile_out({"counts", path, "2"}), counts2);
  // Keeps the two comparisons above from passing on empty output.
  EXPECT_NE(counts1.find('\n'), std::string::npos);
}

TEST_F(DiscFile, ForeignFileIsRefusedButReadableAfterReversal) {
  const std::string path = dir_.file("foreign");
  specfile({"create", path, "--range", "100", "--type", "3", "--seed", "5", "--text", "info:3=swapped text",
            "--foreign"});
  std::string bytes = read_file(path);
  // Stops here if `--foreign` had no effect; the steps below would then prove nothing about byte
  // order.
  ASSERT_EQ(bytes.substr(0, 4), std::string("\x18\x9c\x5e\x39", 4));
  expect_refused(path, SAS_NOT_A_SPECTRUM, "File exists but is not a spectrum");

  // The tool reads it in either order; reversed, the library reads it too.
  EXPECT_EQ(specfile_out({"text", path, "info", "3"}), "swapped text\n");
  const std::string counts = specfile_out({"counts", path, "1"});
  specfile({"reverse", path});
  // The same path was refused before the reversal, and that must not be remembered: the file is
  // opened and checked afresh.
  HEADER* h = lookup(path);
  ASSERT_NE(h, nullptr) << errmsg;
  EXPECT_EQ(h->range[0], 100u);
  EXPECT_EQ(specfile_out({"counts", path, "1"}), counts);
  int len = 0;
  char* text = nullptr;
  ASSERT_EQ(sasReadString(path.c_str(), TYPE_INFORMATION, 3, &len, &text), 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "swapped text");
}

TEST_F(DiscFile, ForeignTextEditKeepsByteOrder) {
  const std::string path = dir_.file("foreign2");
  specfile({"create", path, "--foreign"});
  specfile({"set-text", path, "calibration", "1", "a*x+b"});
  EXPECT_EQ(read_file(path).substr(0, 4), std::string("\x18\x9c\x5e\x39", 4));
  EXPECT_EQ(specfile_out({"text", path, "calibration", "1"}), "a*x+b\n");
}

TEST_F(DiscFile, ShortMissingAndDirectoryPaths) {
  // One byte less than the 512 of the junk file below. The texts tell two stages apart: "File is
  // not a spectrum" for something too short or of the wrong kind, "File exists but is not a
  // spectrum" for a file whose contents fail the check.
  write_file(dir_.file("short"), std::string(511, '\0'));
  expect_refused(dir_.file("short"), SAS_NOT_A_SPECTRUM, "File is not a spectrum");
  // A file that cannot be mapped cannot take a text either.
  EXPECT_EQ(sasWriteString(dir_.file("short").c_str(), TYPE_INFORMATION, 1, 1, "x"), -1);
  EXPECT_STREQ(errmsg, "No write Access");
  EXPECT_EQ(SASerrno, 0x01010008);
  expect_refused(dir_.path(), SAS_NOT_A_SPECTRUM, "File is not a spectrum");
  expect_refused(dir_.file("absent"), SAS_PATHNAME_INVALID, "Errno: ENOENT - No such file or directory");
  write_file(dir_.file("plain"), "x");
  expect_refused(dir_.file("plain") + "/below", SAS_NOT_A_DIRECTORY, "Errno: ENOTDIR - Not a directory");
  // 512 bytes of anything but a spectrum.
  write_file(dir_.file("junk"), std::string(512, 'j'));
  expect_refused(dir_.file("junk"), SAS_NOT_A_SPECTRUM, "File exists but is not a spectrum");
}

// Header fields of a made file overwritten so that they point past the file.
struct Corruption {
  const char* what;
  size_t offset;  // of the 32-bit word in the header
  uint32_t value;
};

class CorruptFile : public DiscFile, public ::testing::WithParamInterface<Corruption> {};

// Each row changes one header word of a good file, so that word alone must cause the refusal. The
// text calls are tried as well because they take a path and could reach the bad offsets on their
// own.
TEST_P(CorruptFile, IsRefusedWithoutTouchingOutsideTheMapping) {
  const std::string path = dir_.file("bad");
  specfile({"create", path, "--range", "64", "--seed", "1", "--text", "info:1=text one", "--text",
            "annotation:1=axis"});
  std::string bytes = read_file(path);
  const Corruption& c = GetParam();
  memcpy(&bytes[c.offset], &c.value, 4);
  write_file(path, bytes);
  expect_refused(path, SAS_NOT_A_SPECTRUM, "File exists but is not a spectrum");
  int len = 0;
  char* text = nullptr;
  EXPECT_EQ(sasReadString(path.c_str(), TYPE_INFORMATION, 1, &len, &text), -1);
  EXPECT_EQ(sasWriteString(path.c_str(), TYPE_INFORMATION, 1, 3, "new"), -1);
  EXPECT_EQ(read_file(path), bytes) << "a refused file is left as it was";
  // The tool refuses to reverse it as well.
  EXPECT_NE(run({bin_path("specfile"), "reverse", path}).status, 0);
}

const uint32_t kBig = 0x7FFFFF00u;
// `kBig` stays positive as a signed 32-bit number, while 0xFFFFFFFE is there for sums: adding 2 or
// more wraps to a small value that would pass a plain comparison with the file size. Dimension 9
// would index past the 8 entries of `base` and `range`.
INSTANTIATE_TEST_SUITE_P(
    Fields, CorruptFile,
    ::testing::Values(Corruption{"slot past file", offsetof(HEADER, information), kBig},
                      Corruption{"slot at space end", offsetof(HEADER, information), 1022},
                      Corruption{"annotation past file", offsetof(HEADER, annotation), 100000},
                      Corruption{"unused slot above dimension", offsetof(HEADER, efficiency) + 7 * 4, 4096},
                      Corruption{"string base past file", offsetof(HEADER, string) + 0, 0xFFFFF000u},
                      Corruption{"string top past file", offsetof(HEADER, string) + 8, 0xFFFFFFF0u},
                      Corruption{"string base inside header", offsetof(HEADER, string) + 0, 16},
                      Corruption{"count base past file", offsetof(HEADER, count) + 0, kBig},
                      Corruption{"count top wraps", offsetof(HEADER, count) + 8, 0xFFFFFFFEu},
                      Corruption{"array pointer past space", offsetof(HEADER, array) + 16, 1 << 20},
                      Corruption{"dimension above 8", offsetof(HEADER, dimension), 9}),
    [](const ::testing::TestParamInfo<Corruption>& info) {
      // Test names allow no blanks, so "slot past file" becomes slot_past_file. The cast matters
      // because `isalnum` is undefined for negative char values.
      std::string name = info.param.what;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(DiscFile, TextLengthWordPastTheSpaceIsRefused) {
  const std::string path = dir_.file("longword");
  specfile({"create", path, "--text", "info:1=abc"});
  std::string bytes = read_file(path);
  HEADER h = header_of(path);
  const uint32_t huge = 0x10000000u;
  // A slot holds an offset from `string.base` to a 32-bit length word. That word lies outside the
  // header, so its place has to be worked out from the header's fields; a length of 2^28 runs far
  // past the file.
  memcpy(&bytes[h.string.base + h.information[0]], &huge, 4);
  write_file(path, bytes);
  expect_refused(path, SAS_NOT_A_SPECTRUM, "File exists but is not a spectrum");
}

TEST_F(DiscFile, RandomHeaderWordsNeverLeadOutsideTheFile) {
  const std::string path = dir_.file("random");
  specfile({"create", path, "--dim", "2", "--range", "8", "--seed", "3", "--text", "info:1=alpha", "--text",
            "info:2=" + std::string(400, 'b'), "--text", "annotation:1=gamma"});
  const std::string good = read_file(path);
  // A xorshift generator with a fixed start, so a failing round comes back on the next run. The
  // start may not be 0, which the shifts would keep at 0.
  uint32_t state = 12345;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  const uint32_t edges[] = {0, 1, 3, 4, 255, 256, 511, 512, 1020, 1023, 1024, 2047, 2048, 0x7FFFFFFF, 0xFFFFFFFE,
                            0xFFFFFFFF};
  int accepted = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = good;
    for (int k = 0; k < 1 + round % 3; ++k) {
      // Leaves the first ten words, 40 bytes, as they were made and reaches up to the word just
      // before `unused`. Two picks in a round may hit the same word.
      const size_t word = 10 + next() % ((offsetof(HEADER, unused) - 40) / 4);
      // About half the values are edge cases, the rest small offsets below 4096. The 16 is the
      // length of `edges` and has to follow it.
      const uint32_t value = next() % 2 ? edges[next() % 16] : next() % 4096;
      memcpy(&bytes[word * 4], &value, 4);
    }
    write_file(path, bytes);
    sasParsePathname(dir_.file("other").c_str());  // drop the old mapping
    HEADER* h = lookup(path);
    // Numbers 0 and 33 lie just outside the 1 to 32 of the information texts. The reads are tried
    // even when the header was refused.
    for (int type = 0; type < 4; ++type)
      for (int n = 0; n <= 33; ++n) {
        int len = 0;
        char* text = nullptr;
        if (sasReadString(path.c_str(), type, n, &len, &text) == 0 && len > 0) {
          // `volatile` keeps the compiler from dropping the loop, so each byte of the text is
          // really read and one outside the mapping can crash the test.
          volatile char sum = 0;
          for (int i = 0; i < len; ++i) sum = static_cast<char>(sum + text[i]);
        }
      }
    if (h) {
      ++accepted;
      // Grows one text to 300 bytes and empties another, so odd but accepted offsets go through
      // the writing code too. `h` may be stale afterwards, hence the new lookup.
      sasWriteString(path.c_str(), TYPE_INFORMATION, 1 + round % 32, 300, std::string(300, 'w').c_str());
      sasWriteString(path.c_str(), TYPE_INFORMATION, 2, 0, "");
      EXPECT_NE(lookup(path), nullptr) << "a file accepted once stays a spectrum after text writes";
    }
  }
  // Both kinds of header occur: refused ones and odd ones that are accepted.
  EXPECT_GT(accepted, 40);
  EXPECT_LT(accepted, 360);
}

TEST_F(DiscFile, FileShrunkWhileMappedIsMappedAgainAndRechecked) {
  const std::string path = dir_.file("shrink");
  specfile({"create", path, "--range", "64", "--text", "info:1=" + std::string(1000, 's')});
  ASSERT_NE(lookup(path), nullptr);
  // The mapping must be live before the file is cut, or the test shows nothing: touching a mapped
  // page that lies wholly past the new end raises SIGBUS.
  ASSERT_EQ(desc_->ismapped, 1);
  ASSERT_EQ(truncate(path.c_str(), 1024), 0);
  // The text lay beyond the new end: the file is refused, nothing is read
  // from the pages that went.
  int len = 0;
  char* text = nullptr;
  EXPECT_EQ(sasReadString(path.c_str(), TYPE_INFORMATION, 1, &len, &text), -1);
  EXPECT_STREQ(errmsg, "File exists but is not a spectrum");
}

TEST(DiscPath, NamesAndMappingFollowThePath) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(run({bin_path("specfile"), "create", dir.file("a/one")}).status, 0);
  ASSERT_EQ(run({bin_path("specfile"), "create", dir.file("two")}).status, 0);
  SAS_DESC* desc = sasAllocDesc();
  sasSetDesc(desc);
  SAS_DESC* d = sasParsePathname(dir.file("a/one").c_str());
  ASSERT_EQ(d, desc);
  EXPECT_STREQ(d->name, "one");
  HEADER* h = sasGetSpectrum(d);
  ASSERT_NE(h, nullptr);
  // The same path again keeps the mapping and its address; a different one drops it, after which
  // `h` may no longer be used.
  sasParsePathname(dir.file("a/one").c_str());
  EXPECT_EQ(d->ismapped, 1);
  EXPECT_EQ(d->mapping, static_cast<void*>(h));
  sasParsePathname(dir.file("two").c_str());
  EXPECT_EQ(d->ismapped, 0);
  EXPECT_EQ(d->header, nullptr);
  EXPECT_STREQ(sasParsePathname("plain")->name, "plain");
  EXPECT_STREQ(sasParsePathname("dir/")->name, "");
  sasFreeDesc(desc);
}

TEST(DiscFileModes, ReadOnlyFileCannotBeMapped) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens the file read-write whatever its mode";
  TempDir dir;
  ASSERT_EQ(run({bin_path("specfile"), "create", dir.file("ro")}).status, 0);
  chmod(dir.file("ro").c_str(), 0444);
  SAS_DESC* desc = sasAllocDesc();
  sasSetDesc(desc);
  EXPECT_EQ(sasGetSpectrum(sasParsePathname(dir.file("ro").c_str())), nullptr);
  EXPECT_STREQ(errmsg, "Cannot mmap file");
  EXPECT_EQ(sasWriteString(dir.file("ro").c_str(), TYPE_INFORMATION, 1, 1, "x"), -1);
  EXPECT_STREQ(errmsg, "No write Access");
  sasFreeDesc(desc);
}

// Runs `check` in a child process that acts as a user other than root (as
// the server does for a request) and may not write `path`; the child's exit
// status, or -1 when it did not end by itself within five seconds.
template <class Check>
int as_plain_user(Check check) {
  const pid_t child = fork();
  if (child < 0) return -2;
  if (child == 0) {
    // The group goes first, because after `setuid` the process may no longer change it. Status 3
    // stays apart from the 1 and 2 that the checks return.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    // A blocked child is killed by SIGALRM, which is not a normal exit and so becomes -1 in the
    // parent.
    alarm(5);
    sasSetDesc(sasAllocDesc());
    // `_exit` leaves without running destructors or exit handlers copied from the parent; a normal
    // end could remove the temporary directory still in use there and write buffered output twice.
    _exit(check());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(DiscFileModes, FileTheUserMayOnlyReadCannotBeMapped) {
  TempDir dir;
  // The plain user has to get through the directory, or the refusal would come from there and not
  // from the file's own mode.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.file("ro");
  ASSERT_EQ(run({bin_path("specfile"), "create", path}).status, 0);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // A failed EXPECT in the child would not reach the parent's results, so the lambda reports by
  // number: 1 for the lookup, 2 for the text write. `fd` must be -1, so that no open file is left
  // after the refusal.
  EXPECT_EQ(as_plain_user([&] {
              SAS_DESC* d = sasParsePathname(path.c_str());
              if (sasGetSpectrum(d) != nullptr || strcmp(errmsg, "Cannot mmap file") != 0 ||
                  SASerrno != plosk::spectrum::sas_status_word(SAS_DATA_ACCESS_ERROR) || d->ismapped ||
                  d->fd != -1)
                return 1;
              if (sasWriteString(path.c_str(), TYPE_INFORMATION, 1, 1, "x") != -1 ||
                  strcmp(errmsg, "No write Access") != 0)
                return 2;
              return 0;
            }),
            0);
}

TEST(DiscFileModes, FifoThatCannotBeOpenedForWritingIsRefusedAtOnce) {
  // A read-only open of a FIFO would wait for a writer and stall the server.
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0444), 0);
  EXPECT_EQ(as_plain_user([&] {
              SAS_DESC* d = sasParsePathname(fifo.c_str());
              const bool refused = sasGetSpectrum(d) == nullptr && strcmp(errmsg, "File is not a spectrum") == 0 &&
                                   SASerrno == plosk::spectrum::sas_status_word(SAS_NOT_A_SPECTRUM) && d->fd == -1;
              return refused ? 0 : 1;
            }),
            0)
      << "-1: the open blocked";
}

TEST(ErrnoTable, EveryTextAndStatus) {
  // EPERM stands for an error without a text of its own: it gives a general message with the
  // number, here 1, and counts as a data access error.
  struct Case {
    int err;
    const char* text;
    int32_t status;
  } cases[] = {
      {ENOENT, "Errno: ENOENT - No such file or directory", SAS_PATHNAME_INVALID},
      {EIO, "Errno: EIO - I/O Error", SAS_DATA_ACCESS_ERROR},
      {EBADF, "Errno: EBADF - File not open", SAS_DATA_ACCESS_ERROR},
      {EACCES, "Errno: EACCES - Access to file denied", SAS_PATHNAME_INVALID},
      {EEXIST, "Errno: EEXIST - File exists", SAS_PATHNAME_INVALID},
      {ENOTDIR, "Errno: ENOTDIR - Not a directory", SAS_NOT_A_DIRECTORY},
      {EISDIR, "Errno: EISDIR - Is a directory", SAS_PATHNAME_INVALID},
      {ENOSPC, "Errno: ENOSPC - No space left on device", SAS_PATHNAME_INVALID},
      {EROFS, "Errno: EROFS - Read-only file system", SAS_PATHNAME_INVALID},
      {ENAMETOOLONG, "Errno: ENAMETOOLONG - File name too long", SAS_PATHNAME_INVALID},
      {ELOOP, "Errno: ELOOP - Too many symbolic links", SAS_PATHNAME_INVALID},
      {EPERM, "Unix file access error 1", SAS_DATA_ACCESS_ERROR},
  };
  for (const Case& c : cases) {
    // Set right before the call, because another library call in between could change `errno`.
    errno = c.err;
    sasSetErrno("name", "caller");
    EXPECT_STREQ(errmsg, c.text);
    EXPECT_EQ(SASerrno, 0x01010000 + c.status) << c.text;
  }
}

}  // namespace
