// ZQspeccopy's pieces: options and paths, the spectrum list reader, the
// pairing of list entries with store records, the chunked copies; and the
// program's messages and statuses for everything that ends before the store
// is reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "qx.h"
#include "shm_records.h"
#include "speccopy.h"
#include "specinfo_fixture.h"
#include "testsupport.h"

using namespace plosk::test;
using namespace speccopy;
namespace sf = specinfo_fixture;

namespace {

// Builds an argument vector like the one main gets. The program's name goes in before the pointers
// are taken, because an insertion moves the strings; args then stays untouched while argv points
// into it.
bool parse(std::vector<std::string> args, Options* opt, int* status) {
  args.insert(args.begin(), "ZQspeccopy");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(args.size()), argv.data(), opt, status);
}

int read_list(const std::string& text, std::vector<SpecEntry>* list, int trace = 0) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fmemopen(const_cast<char*>(text.data()), text.size(), "r"), fclose);
  // fmemopen may refuse a buffer of length zero, leaving f null, so an empty list is read from
  // /dev/null instead. The reader only sees a stream at its end either way.
  if (text.empty()) f.reset(fopen("/dev/null", "r"));
  return read_specinfo(f.get(), trace, list);
}

}  // namespace

TEST(SpeccopyOptions, TraceLevel) {
  EXPECT_EQ(trace_level(nullptr), 0);
  EXPECT_EQ(trace_level("0"), 0);
  EXPECT_EQ(trace_level("2"), 2);
  // A value that is not a number selects level 5 instead of being refused; an unset variable means
  // 0.
  EXPECT_EQ(trace_level("verbose"), 5);
}

TEST(SpeccopyOptions, PathsFromTheOptions) {
  // An option's value may follow a blank inside the same word, as in "-p /data/run1". The server
  // part is put ahead of a path that keeps its own slash, hence the double one in
  // /sort//data/run1. The disc path is the bare path unless -d names a server other than "direct".
  struct Case {
    std::vector<std::string> args;
    std::string shm, disc;
  } cases[] = {
      {{"-p/data/run1", "-ssort", "-w"}, "/sort//data/run1", "/data/run1"},
      {{"-p /data/run1", "-r"}, "/sort//data/run1", "/data/run1"},
      {{"-p/data/run1", "-ddirect", "-w"}, "/sort//data/run1", "/data/run1"},
      {{"-p/data/run1", "-d discs", "-smem1", "-w"}, "/mem1//data/run1", "/discs//data/run1"},
  };
  for (const Case& c : cases) {
    Options opt;
    int status = -1;
    ASSERT_TRUE(parse(c.args, &opt, &status)) << c.args[0];
    EXPECT_EQ(shm_path(opt, opt.path), c.shm);
    EXPECT_EQ(disc_path(opt, opt.path), c.disc);
  }
  Options opt;
  int status = -1;
  // The relative path stays as given until absolute_directory joins it to a directory; -a switches
  // off memonly, and direction 1 stands for writing to disc.
  ASSERT_TRUE(parse({"-p run1", "-w", "-a", "-z"}, &opt, &status));
  EXPECT_EQ(opt.path, "run1");
  EXPECT_FALSE(opt.memonly);
  EXPECT_EQ(opt.direction, 1);
  EXPECT_EQ(absolute_directory(opt.path, "/home/u"), "/home/u/run1");
  EXPECT_EQ(absolute_directory("/data/run1", "/home/u"), "/data/run1");
  // Starts from the defaults again, so that the path and the cleared memonly of the parse before
  // cannot carry over.
  opt = Options{};
  ASSERT_TRUE(parse({"-r", "-n"}, &opt, &status));
  EXPECT_EQ(opt.direction, 0);
  EXPECT_TRUE(opt.newsetup);
  EXPECT_TRUE(opt.memonly);
}

// Messages and statuses of the program for arguments and settings that end
// it before any spectrum is touched.  A refused command line: what is
// wrong, then the usage, on standard error.
TEST(SpeccopyProgram, ArgumentsAndSettings) {
  const std::string kUsage =
      "usage: ZQspeccopy <specfile -p specpath -d disc-server -s shm-server -r (read-disc) -w (write-disc) "
      "-n(ewsetup)\n"
      "Copies the counts of the sort's spectrum list (specinfo on standard input) between\n"
      "the shared-memory store and the disc files: -r from disc, -w to disc (one of them).\n";
  // The env words are handed to env(1), so an entry is either "-u", "NAME" to unset a variable or
  // "NAME=value" to set one.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, {}, 8, "", "ZQspeccopy: no options (-r or -w)\n" + kUsage},
      {{"-r", "-w"}, {}, 8, "", "Read/write option(s) invalid\n" + kUsage},
      {{"-w", "-w"}, {}, 8, "", "Read/write option(s) invalid\n" + kUsage},
      {{"-p/x", "-n"}, {}, 8, "", "Read/write option(s) invalid\n" + kUsage},
      {{"-w", "run1"}, {}, 8, "", "Invalid argument format found\n" + kUsage},
      {{"-w", "-q"}, {}, 8, "", "Unknown argument -q specified\n" + kUsage},
      {{"-W"}, {}, 8, "", "Unknown argument -W specified\n" + kUsage},
      {{"-v"}, {}, 8, "ZQsort speccopy version 3.0 ...\n" + kUsage, ""},
      {{"--help"}, {}, 0, kUsage, ""},
      {{"-w"}, {"-u", "PWD"}, 8, "", "\a>>>error: unable to set spectrum path\n"},
      {{"-w", "-p/data/run1"},
       {"-u", "EXPERIMENTDIR"},
       8,
       "",
       "\a>>>error @1001A: can't access experiment directory\n\a>>>experiment directory = \n"},
      {{"-w", "-p/data/run1"},
       {"EXPERIMENTDIR=/nonexistent/exp"},
       8,
       "",
       "\a>>>error @1001A: can't connect to experiment\n"},
      {{"-w", "-p/data/run1"},
       {"TRACE=1", "EXPERIMENTDIR=/nonexistent/exp"},
       8,
       "ZQspeccopy: Setting trace=1\nZQsort speccopy version 3.0 ...\n"
       "ZQspeccopy: Setting experiment path to /nonexistent/exp\n",
       "\a>>>error @1001A: can't connect to experiment\n"},
  };
  for (const Case& c : cases) {
    // TRACE is unset first because a value in the tester's environment would add lines to the
    // output; a case that wants tracing sets it again behind this.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "TRACE"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.push_back(bin_path("ZQspeccopy"));
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run(argv);
    const std::string what = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(SpeccopyList, CurrentFormatEntries) {
  const sf::Spectrum a = sf::one_d("gate_e1", 4096, 4);
  sf::Spectrum m = sf::two_d("matrix", 64, 128, 2);
  // A negative lower bound checks that the field is read as signed.
  m.base[0] = -32;
  sf::Spectrum cube = sf::two_d("cube", 8, 8, 1);
  // Type 3 with a third range is what should be read as three dimensions; the two-dimensional
  // entry before it has type 1.
  cube.type = 3;
  cube.range[2] = 8;
  const sf::Spectrum d = sf::one_d("disc_only", 10, 4, 1);
  std::vector<SpecEntry> list;
  // The empty line and the line of blanks between the entries are skipped, so the list has 4
  // entries and no error.
  ASSERT_EQ(read_list(sf::line(a) + "\n   \n" + sf::line(m) + sf::line(cube) + sf::line(d), &list), kDone);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_STREQ(list[0].name, "gate_e1");
  EXPECT_EQ(list[0].dimension, 1);
  // 4096 channels of 4 bytes make 16384 bytes.
  EXPECT_EQ(list[0].space, 16384u);
  EXPECT_EQ(list[0].precision, 4);
  EXPECT_EQ(list[1].dimension, 2);
  EXPECT_EQ(list[1].type, 1);
  EXPECT_EQ(list[1].base[0], -32);
  EXPECT_EQ(list[1].range[1], 128);
  EXPECT_EQ(list[1].space, 64u * 128u * 2u);
  EXPECT_EQ(list[2].dimension, 3);
  EXPECT_EQ(list[3].discbased, 1);
  // The second argument asks for memory-based spectra only: with true the disc-only entry is left
  // out, with false it takes part.
  EXPECT_TRUE(qualifies(list[0], true));
  EXPECT_FALSE(qualifies(list[3], true));
  EXPECT_TRUE(qualifies(list[3], false));
  // The result is the index in the list, or -1. Names must match in full, so the beginning "matri"
  // finds nothing.
  EXPECT_EQ(spectrum_requested(list, "matrix", 0), 1);
  EXPECT_EQ(spectrum_requested(list, "matri", 0), -1);

  // Exactly the limits: 4096 entries, names of 63 characters.
  std::string many;
  // 55 letters and an 8-digit number make 63 characters; counting from 10000000 keeps the number
  // at 8 digits for all entries and the names distinct.
  for (int i = 0; i < kMaxEntries; ++i) many += sf::line(sf::one_d(std::string(55, 'n') + std::to_string(10000000 + i), 8));
  list.clear();
  EXPECT_EQ(read_list(many, &list), kDone);
  EXPECT_EQ(list.size(), 4096u);
  EXPECT_EQ(strlen(list[0].name), 63u);
}

TEST(SpeccopyList, RefusedLists) {
  const sf::Spectrum a = sf::one_d("gate_e1", 4096);
  std::string many;
  // The <= is deliberate: it makes kMaxEntries + 1 = 4097 lines, one over the limit that the test
  // above just reaches.
  for (int i = 0; i <= kMaxEntries; ++i) many += sf::line(sf::one_d("s" + std::to_string(i), 8));
  // A good line has a name and ten numbers. The line of 256 characters is 22 characters of valid
  // fields and 234 blanks, so nothing but its length can be the reason for refusing it.
  struct Case {
    const char* what;
    std::string text;
    int status;
  } cases[] = {
      {"older format", sf::line(a) + sf::old_line(a), kOldFormat},
      {"ten fields", "gate_e1 0 4 16384 0 0 4096 0 0 0\n", kFailed},
      {"a field too many, not the older form", "gate_e1_long 0 4 16384 0 0 4096 0 0 0 0 7\n", kFailed},
      {"junk after the fields", "gate_e1 0 4 16384 0 0 4096 0 0 0 0 x\n", kFailed},
      {"not a number", "gate_e1 0 four 16384 0 0 4096 0 0 0 0\n", kFailed},
      {"name of 64 characters", sf::line(sf::one_d(std::string(64, 'n'), 8)), kFailed},
      {"line of 256 characters", "a 0 4 16 0 0 4 0 0 0 0" + std::string(234, ' ') + "\n", kFailed},
      {"4097 entries", many, kFailed},
  };
  for (const Case& c : cases) {
    std::vector<SpecEntry> list;
    EXPECT_EQ(read_list(c.text, &list), c.status) << c.what;
  }
  std::vector<SpecEntry> list;
  // An empty list is a valid one with nothing to copy, not a failure.
  EXPECT_EQ(read_list("", &list), kDone);
  EXPECT_TRUE(list.empty());
}

// The older list and a miscounted one give their messages and statuses
// from the program, after the experiment is connected.
TEST(SpeccopyProgram, OlderAndMiscountedLists) {
  // The experiment has to exist, or the program would end with its "can't connect" message before
  // reading the list.
  TempDir exp;
  ASSERT_EQ(QXsetExperimentPath(exp.path().c_str()), 0);
  ASSERT_EQ(QXcreateExperiment("capabilities"), 0) << std::hex << QXerrno;
  const sf::Spectrum a = sf::one_d("gate_e1", 4096);
  const std::vector<std::string> argv = {"/usr/bin/env", "-u", "TRACE", "EXPERIMENTDIR=" + exp.path(),
                                         bin_path("ZQspeccopy"), "-p/data/run1", "-w"};
  // One line in the current format followed by one in the older format is enough to refuse the
  // list, with status 1.
  RunResult r = run(argv, sf::line(a) + sf::old_line(a));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ZQspeccopy: Reading specinfo ...\n");
  EXPECT_EQ(r.err,
            ">>>error: cannot create spectra: old specinfo format\n"
            ">>>       ....recompile sortfile to recreate spectra\n");
  // Four fields match neither format, which gives the general status 8 instead.
  r = run(argv, "gate_e1 0 4 16384\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "***sort bug: incorrect number of parameters\n");
}

namespace {

// A user object as the store lays it out.
struct FakeStore {
  // Starts out all zero, so a record that is never written has an empty name and counts as free.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(plosk::shm::kUserSize);
  explicit FakeStore(int32_t version = plosk::shm::kVersion) {
    SHM_HDR_DESC h{};
    h.version = version;
    memcpy(bytes.data(), &h, sizeof h);
  }
  // Writes record n, free or not, without checking: n must lie inside the object and the name must
  // fit its field. The header is read back because the place of the first record depends on the
  // version stored in it. Structures are copied with memcpy since the byte buffer promises no
  // alignment for them.
  void record(int n, const char* name, int32_t index, uint32_t offset, uint32_t size) {
    SHM_HDR_DESC h;
    memcpy(&h, bytes.data(), sizeof h);
    SHM_SPEC_DESC r{};
    r.chars = static_cast<uint8_t>(strlen(name));
    memcpy(r.name, name, strlen(name));
    // A negative index marks a record whose spectrum has no area yet; the offset and size then
    // mean nothing.
    r.shmdesc_index = index;
    r.shmdesc_offset = offset;
    r.size = size;
    memcpy(bytes.data() + records_offset(h.version) + static_cast<size_t>(n) * sizeof r, &r, sizeof r);
  }
};

// Sets the name and space only; the other members keep their defaults, so the entries are not
// disc-based. The names have to fit the fixed array that strcpy fills.
std::vector<SpecEntry> entries(std::initializer_list<std::pair<const char*, uint32_t>> names) {
  std::vector<SpecEntry> out;
  for (auto [n, space] : names) {
    SpecEntry e;
    strcpy(e.name, n);
    e.space = space;
    out.push_back(e);
  }
  return out;
}

}  // namespace

// Entries find the record of their own name, whatever the order of list and
// records, free records and unplaced ones included.
TEST(SpeccopyPairing, ByNameNotByPosition) {
  // The two versions put the records at different offsets, and the pairing must come out the same
  // for both.
  for (int32_t version : {plosk::shm::kVersion, 0x401}) {
    FakeStore store(version);
    // The placed areas follow one another: c takes bytes 0 to 399, a 400 to 499, d 500 to 563 and
    // z 564 to 571.
    store.record(0, "c", 0, 0, 400);
    store.record(1, "a", 0, 400, 100);
    // record 2 free
    store.record(3, "b", -1, 0, 0);
    store.record(4, "d", 0, 500, 64);
    store.record(4095, "z", 0, 564, 8);
    std::vector<SpecEntry> list = entries({{"a", 100}, {"b", 50}, {"c", 800}, {"d", 32}, {"e", 8}, {"z", 8}});
    list[5].discbased = 1;
    const std::vector<StoreRecord> records = store_records(store.bytes.data(), plosk::shm::kUserSize);
    const size_t expected = 5u;  // the last record fits in both layouts
    // c, a, b, d and z: the free record is left out, the unplaced b is kept. So positions in this
    // vector are not record numbers of the store.
    ASSERT_EQ(records.size(), expected) << version;
    uint64_t extent = 0;
    // Gives for each list entry the position of its record or -1, and fills in the entry's length
    // and mismatch as well as the extent.
    std::vector<int> p = pair_entries(&list, true, records, &extent);
    EXPECT_EQ(records[static_cast<size_t>(p[0])].name, "a");
    EXPECT_EQ(list[0].length, 100u);
    EXPECT_FALSE(list[0].mismatch);
    EXPECT_EQ(p[1], -1) << "an unplaced record has no area";
    EXPECT_EQ(records[static_cast<size_t>(p[2])].name, "c");
    EXPECT_EQ(list[2].length, 400u) << "no more than the record's size";
    EXPECT_TRUE(list[2].mismatch);
    // The list asks for 32 bytes of a 64-byte area: the smaller number is copied, and the
    // difference is still flagged.
    EXPECT_EQ(list[3].length, 32u);
    EXPECT_TRUE(list[3].mismatch);
    EXPECT_EQ(p[4], -1);
    EXPECT_EQ(p[5], -1) << "disc-only entries take no part";
    // The extent is the furthest end of what will be copied: d starts at 500 and copies 32 bytes,
    // which gives 532. z would reach 572 but is disc-only.
    EXPECT_EQ(extent, 532u);
  }
  // Keys of 128 and above stay positive in the object names.
  EXPECT_EQ(plosk::shm::address_key(plosk::shm::address_word(200)), 200);
  // A user object cut short gives only the records inside it.
  FakeStore store;
  store.record(0, "a", 0, 0, 4);
  store.record(1, "b", 0, 4, 4);
  // A header of 40 bytes, one record of 44 and 43 bytes of the next: one byte short, so the second
  // record is not taken.
  EXPECT_EQ(store_records(store.bytes.data(), 40 + 44 + 43).size(), 1u);
  EXPECT_TRUE(store_records(store.bytes.data(), 10).empty());
}

// An area exactly one header larger than the list's space holds the header
// first: the counts behind it are the ones copied, with no complaint.  Any
// other size is a mismatch and copies from the area's start.
TEST(SpeccopyPairing, HeaderAreaAheadOfTheCounts) {
  // 4608 is 4096 + 512 and 519 is 7 + 512, so both get a lead of 512. An area of 512 bytes for a
  // space of 512 is all counts, although it is as large as a header.
  struct Case {
    uint32_t space, size;
    uint32_t lead, length;
    bool mismatch;
  } cases[] = {
      {4096, 4096, 0, 4096, false},  {4096, 4608, 512, 4096, false}, {7, 519, 512, 7, false},
      {4096, 4100, 0, 4096, true},   {4096, 5120, 0, 4096, true},    {512, 512, 0, 512, false},
      {600, 512, 0, 512, true},
  };
  for (const Case& c : cases) {
    FakeStore store;
    // The area does not start at 0, so an extent that forgot the offset would show.
    store.record(0, "x", 0, 1000, c.size);
    std::vector<SpecEntry> list = entries({{"x", c.space}});
    uint64_t extent = 0;
    pair_entries(&list, true, store_records(store.bytes.data(), plosk::shm::kUserSize), &extent);
    EXPECT_EQ(list[0].lead, c.lead) << c.space << " " << c.size;
    EXPECT_EQ(list[0].length, c.length) << c.space << " " << c.size;
    EXPECT_EQ(list[0].mismatch, c.mismatch) << c.space << " " << c.size;
    // The lead counts towards the extent: 4096 bytes in an area of 4608 end at 1000 + 512 + 4096 =
    // 5608.
    EXPECT_EQ(extent, 1000u + c.lead + c.length) << c.space << " " << c.size;
  }
}

TEST(SpeccopyCopy, ChunksLandAtTheirOffsets) {
  TempDir dir;
  const std::string file = dir.file("s");
  write_file(file, std::string(512 + 20000, '\xEE'));
  std::vector<uint8_t> counts(20000);
  // The i / 251 term makes the chunks differ. i * 13 alone repeats every 256 bytes, and with
  // chunks of 8192 bytes two swapped chunks would look the same.
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<uint8_t>(i * 13 + i / 251);
  int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(write_disc(fd, file, 512, counts.data(), 20000));
  close(fd);
  const std::string disc = read_file(file);
  // 512 + 20000: the file neither grew nor was cut.
  ASSERT_EQ(disc.size(), 20512u);
  EXPECT_EQ(disc.substr(0, 512), std::string(512, '\xEE'));
  EXPECT_EQ(memcmp(disc.data() + 512, counts.data(), 20000), 0);

  // One byte more than is read; its 0x55 must survive, which shows that the last, shorter chunk
  // does not run over.
  std::vector<uint8_t> back(20001, 0x55);
  // Also used for the failing read below: from offset 1024 only 20512 - 1024 = 19488 of the 20000
  // bytes asked for are left.
  fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(read_disc(fd, file, 512, back.data(), 20000));
  EXPECT_EQ(memcmp(back.data(), counts.data(), 20000), 0);
  EXPECT_EQ(back[20000], 0x55);
  // A file that ends before the counts do is a failed copy.
  EXPECT_FALSE(read_disc(fd, file, 1024, back.data(), 20000));
  close(fd);
}

TEST(SpeccopyCopy, FailedWritesAreFailures) {
  // Every write to this device fails with "No space left on device", so no disc has to be filled.
  const int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> counts(10000, 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(write_disc(fd, "/dev/full", 0, counts.data(), 10000));
  const std::string err = testing::internal::GetCapturedStderr();
  close(fd);
  // 10000 bytes go out as chunks of 8192 and 1808. The message comes twice because the copy goes
  // on with the next chunk after a failed one.
  EXPECT_EQ(err, "Spectrum /dev/full: Disc write:: No space left on device\n"
                 "Spectrum /dev/full: Disc write:: No space left on device\n");
}
