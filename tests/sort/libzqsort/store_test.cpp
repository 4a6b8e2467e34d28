// libzqsort's spectrum side against store objects the test makes and a
// spectrum service of the test's own (the QX calls the library makes,
// answered from a table): the paths qx_init sets, the experiment
// connection's failures, spectra found by name in stores of both
// versions, with free records, with the server's 512-byte lead, and
// damaged ones; then the data files of the map family and the gate lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "byteorder.h"
#include "qx.h"
#include "shm_records.h"
#include "spectrum_header.h"
#include "testsupport.h"
#include "zqsort_host.h"
#include "zqsort_internal.h"

using plosk::test::read_file;
using plosk::test::write_file;
using zqsorttest::CloseDown;

// ---- the spectrum service of the test --------------------------------------------------

namespace {

struct Known {
  int dim, base, range0, range1, type;
};
std::map<std::string, Known> known;  // by path
int address_word = 0;
std::string experiment_path, capability_file;
int connect_result = 0, connect_errno = 0;
std::vector<std::string> inquired;

}  // namespace

extern "C" {

int QXerrno = 0;
const char* QXerrorMessage(int) { return "test service error"; }
int QXsetExperimentPath(const char* d) {
  experiment_path = d;
  return 0;
}
int QXconnectExperiment(const char* f) {
  capability_file = f;
  if (connect_result != 0) QXerrno = connect_errno;
  return connect_result;
}
int QXsetSpectrumDebug(int) { return 0; }
int QXinquireSpectrum(const char* name, int* dim, int* bases, int* ranges, int* layout, int* type) {
  inquired.push_back(name);
  auto k = known.find(name);
  if (k == known.end()) {
    QXerrno = 0x30004;
    return -1;
  }
  *dim = k->second.dim;
  bases[0] = k->second.base;
  ranges[0] = k->second.range0;
  ranges[1] = k->second.range1;
  *layout = 0;
  *type = k->second.type;
  return 0;
}
int QXinquireAddress(const char*, int* word) {
  *word = address_word;
  return 0;
}

}  // extern "C"

namespace {

const std::string kDir = "/tmp/zqstore";

// A store object made by the test, mapped.
struct Object {
  std::string name;
  char* p = nullptr;
  size_t size = 0;
  Object(const std::string& n, size_t s) : name(n), size(s) {
    const int fd = shm_open(n.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(s)), 0);
    p = static_cast<char*>(mmap(nullptr, s, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
  }
  ~Object() {
    munmap(p, size);
    shm_unlink(name.c_str());
  }
};

struct Record {
  const char* name;  // "" with index -1: a free record
  int32_t index;
  uint32_t offset, size;
};

// The user object of `key` (version `version`) with `records`, and its
// counts object of key `key` + 1 with `counts` bytes.
struct Store {
  Object user, counts;
  Store(int key, int32_t version, const std::vector<Record>& records, size_t counts_bytes)
      : user("/shmuser." + std::to_string(key), plosk::shm::kUserSize),
        counts("/shmspectra." + std::to_string(key + 1), counts_bytes) {
    SHM_HDR_DESC h{};
    h.maxShmSpec = plosk::shm::kRecords;
    h.version = version;
    std::memcpy(user.p, &h, sizeof h);
    const int32_t shmkey = key + 1;
    std::memcpy(user.p + 24, &shmkey, 4);
    const int at = plosk::shm::records_offset(version) < 0 ? 40 : plosk::shm::records_offset(version);
    for (size_t i = 0; i < records.size(); ++i) {
      SHM_SPEC_DESC r{};
      r.chars = static_cast<uint8_t>(std::strlen(records[i].name));
      std::memcpy(r.name, records[i].name, r.chars);
      r.shmdesc_index = records[i].index;
      r.shmdesc_offset = records[i].offset;
      r.size = records[i].size;
      std::memcpy(user.p + at + i * sizeof r, &r, sizeof r);
    }
    address_word = static_cast<int>((static_cast<uint32_t>(key) << 24) | plosk::shm::kUserSize);
  }
};

class Library : public ::testing::Test {
 protected:
  sort_cntl_struct* table = nullptr;
  statistics_record record{};
  static constexpr int kSemKey = 0x4000abcd;

  void SetUp() override {
    plosk::test::run({"/bin/rm", "-rf", kDir});
    mkdir(kDir.c_str(), 0755);
    mkdir((kDir + "/sort").c_str(), 0755);
    table = static_cast<sort_cntl_struct*>(std::calloc(1, sizeof *table));
    sort_cntl = table;
    ASSERT_EQ(sema_init(kSemKey, 18), 0);
    ASSERT_EQ(sema_setval(kSemKey, SYSSEM_LOG_LOCK, 1), 0);
    table->zqsort_syssemkey = kSemKey;
    std::snprintf(table->sortlog_file, sizeof table->sortlog_file, "%s/sortlog", kDir.c_str());
    std::snprintf(table->sortdir, sizeof table->sortdir, "%s/sort", kDir.c_str());
    std::snprintf(table->specdir, sizeof table->specdir, "run12");
    setenv("EXPERIMENTDIR", (kDir + "/exp").c_str(), 1);
    unsetenv("CAPABILITIES");
    sortlog_OK = 1;
    trace = 0;
    connect_result = 0;
    known.clear();
    inquired.clear();
    zqsorttest::reset_areas(&record);
  }
  void TearDown() override {
    sema_delete(kSemKey);
    sort_cntl = nullptr;
    std::free(table);
  }

  void know(const std::string& name, int range0, int type, int dim = 1, int range1 = 0) {
    known["/sort/run12/" + name] = {dim, 0, range0, range1, type};
  }
};

// ---- paths and the experiment -----------------------------------------------------------

TEST_F(Library, PathsFollowTheDirectories) {
  ASSERT_EQ(qx_init(), 0);
  EXPECT_STREQ(spec_path, "/sort/run12/");
  EXPECT_EQ(std::string(get_map_path()), "/" + kDir + "/sort/") << "two slashes, as the directories are joined";
  EXPECT_EQ(experiment_path, kDir + "/exp");
  EXPECT_EQ(capability_file, "capabilities");
  // The file .mapfiles in the sort directory moves the maps below the
  // spectrum directory; CAPABILITIES names another capability file.
  write_file(kDir + "/sort/.mapfiles", "");
  setenv("CAPABILITIES", "caps2", 1);
  ASSERT_EQ(qx_init(), 0);
  EXPECT_STREQ(get_map_path(), "/run12/maps/");
  EXPECT_EQ(capability_file, "caps2");
  // An empty spectrum directory has no trailing slash.
  table->specdir[0] = '\0';
  ASSERT_EQ(qx_init(), 0);
  EXPECT_STREQ(spec_path, "/sort/");
}

TEST_F(Library, ExperimentFailures) {
  unsetenv("EXPERIMENTDIR");
  testing::internal::CaptureStderr();
  EXPECT_EQ(qx_init(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\a>>>error @1001A: can't access experiment directory\n");
  EXPECT_EQ(QXerrno, 0x1001A);
  setenv("EXPERIMENTDIR", (kDir + "/exp").c_str(), 1);
  // Already connected is accepted; any other failure is not.
  connect_result = -1;
  connect_errno = 0x10005;
  EXPECT_EQ(qx_init(), 0);
  connect_errno = 0x10003;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qx_init(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\a>>>error @10003: can't connect to experiment\n");
}

// ---- spectra in the store -------------------------------------------------------------------

TEST_F(Library, SpectraAreFoundByName) {
  Store s(7, 0x403, {{"e1", 0, 0, 16384}, {"e2", 0, 16384, 16384}}, 32768);
  know("e1", 4096, TYPE_32_BIT_SIGNED);
  know("e2", 4096, TYPE_32_BIT_SIGNED);
  ASSERT_EQ(qx_init(), 0);
  // Asked for in the other order than the store's, the first in capitals.
  char* e2 = static_cast<char*>(spectrum_base("E2"));
  char* e1 = static_cast<char*>(spectrum_base("e1"));
  EXPECT_EQ(inquired, (std::vector<std::string>{"/sort/run12/e2", "/sort/run12/e1"}));
  ASSERT_NE(e1, reinterpret_cast<char*>(-1));
  ASSERT_NE(e2, reinterpret_cast<char*>(-1));
  EXPECT_EQ(e2 - e1, 16384);
  EXPECT_EQ(nspectra, 2);
  EXPECT_STREQ(spectable[0].name, "E2");
  EXPECT_EQ(spectable[0].ranges[0], 4096);
  // Increments in place land in the store's counts object.
  for (int i = 0; i < 25; ++i) ++reinterpret_cast<int32_t*>(e1)[300];
  reinterpret_cast<int32_t*>(e2)[7] += 3;
  int32_t c;
  std::memcpy(&c, s.counts.p + 4 * 300, 4);
  EXPECT_EQ(c, 25);
  std::memcpy(&c, s.counts.p + 16384 + 4 * 7, 4);
  EXPECT_EQ(c, 3);
}

TEST_F(Library, StoreLayouts) {
  struct Case {
    const char* what;
    int32_t version;
    std::vector<Record> records;
    const char* name;
    int type;
    long offset;  // expected from the counts object's start; -1: none
    const char* printed;
  } cases[] = {
      {"store older than 4.2", 0x401, {{"a", 0, 0, 1024}, {"b", 0, 1024, 1024}}, "b", TYPE_16_BIT_SIGNED, 1024,
       "Adjusting Pellorin pointer for pre4.2 version\n"},
      {"a free record between", 0x403, {{"a", 0, 0, 1024}, {"", -1, 0, 0}, {"c", 0, 1024, 1024}}, "c",
       TYPE_16_BIT_SIGNED, 1024, ""},
      {"a record not placed yet", 0x403, {{"c", -1, 0, 1024}, {"c", 0, 2048, 1024}}, "c", TYPE_16_BIT_SIGNED, 2048,
       ""},
      {"the server's lead", 0x403, {{"a", 0, 0, 1024 + 512}, {"b", 0, 1536, 1024 + 512}}, "b", TYPE_16_BIT_SIGNED,
       1536 + 512, ""},
      {"bytes", 0x403, {{"a", 0, 0, 512}}, "a", TYPE_8_BIT_SIGNED, 0, ""},
      {"not in the store", 0x403, {{"a", 0, 0, 1024}}, "zz", TYPE_16_BIT_SIGNED, -1,
       "Event: spectrum zz: no record in the spectrum store\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store s(9, c.version, c.records, 8192);
    know(c.name, 512, c.type);
    ASSERT_EQ(qx_init(), 0);
    testing::internal::CaptureStdout();
    char* at = static_cast<char*>(spectrum_base(c.name));
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.offset < 0) {
      EXPECT_EQ(at, reinterpret_cast<char*>(-1));
    } else {
      ASSERT_NE(at, reinterpret_cast<char*>(-1));
      // The offset in the counts object: find it through the mapping.
      *at = 0x5a;
      EXPECT_EQ(s.counts.p[c.offset], 0x5a);
    }
    if (*c.printed != '\0') {
      EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    }
  }
}

TEST_F(Library, StoreKeyIsUnsignedAndDamageIsRefused) {
  // A key of 200 in the address word's top byte.
  {
    Store s(200, 0x403, {{"a", 0, 0, 64}}, 64);
    know("a", 16, TYPE_32_BIT_SIGNED);
    ASSERT_EQ(qx_init(), 0);
    testing::internal::CaptureStdout();
    EXPECT_NE(spectrum_base("a"), reinterpret_cast<void*>(-1));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Connect User shm segment /shmuser.200 addr"),
              std::string::npos);
  }
  // A record reaching past the counts object: the mapping is refused, not
  // made past the object's end.
  {
    Store s(11, 0x403, {{"a", 0, 0, 64}, {"b", 0, 1 << 20, 64}}, 4096);
    know("a", 16, TYPE_32_BIT_SIGNED);
    ASSERT_EQ(qx_init(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spectrum_base("a"), reinterpret_cast<void*>(-1));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Connect: Unable to mmap memory /shmspectra.12"), std::string::npos) << out;
  }
  // No store object at all; a version the library cannot read.
  {
    address_word = static_cast<int>((33u << 24) | plosk::shm::kUserSize);
    know("a", 16, TYPE_32_BIT_SIGNED);
    ASSERT_EQ(qx_init(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spectrum_base("a"), reinterpret_cast<void*>(-1));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Unable to connect to memory /shmuser.33"),
              std::string::npos);
    Store s(13, 0x999, {{"a", 0, 0, 64}}, 64);
    ASSERT_EQ(qx_init(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spectrum_base("a"), reinterpret_cast<void*>(-1));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("version 999 is not known"), std::string::npos);
  }
}

TEST_F(Library, UnknownSpectrumClosesTheProcessDown) {
  Store s(7, 0x403, {{"e1", 0, 0, 64}}, 64);
  ASSERT_EQ(qx_init(), 0);
  testing::internal::CaptureStderr();
  EXPECT_THROW(spectrum_base("nosuch"), CloseDown);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "nosuch: >>>test service error (30004)\n");
}

TEST_F(Library, SpectraPlacedLaterAreReached) {
  Store s(7, 0x403, {{"e1", 0, 0, 64}}, 4096);
  know("e1", 16, TYPE_32_BIT_SIGNED);
  know("e2", 16, TYPE_32_BIT_SIGNED);
  ASSERT_EQ(qx_init(), 0);
  char* e1 = static_cast<char*>(spectrum_base("e1"));
  ASSERT_NE(e1, reinterpret_cast<char*>(-1));
  // The server places another spectrum beyond what was mapped.
  SHM_SPEC_DESC r{};
  r.chars = 2;
  std::memcpy(r.name, "e2", 2);
  r.shmdesc_offset = 2048;
  r.size = 64;
  std::memcpy(s.user.p + 40 + sizeof r, &r, sizeof r);
  char* e2 = static_cast<char*>(spectrum_base("e2"));
  ASSERT_NE(e2, reinterpret_cast<char*>(-1));
  *e2 = 9;
  EXPECT_EQ(s.counts.p[2048], 9);
  EXPECT_EQ(*e1, 0);
}

// ---- data files --------------------------------------------------------------------------------

// A data file: the 512-byte header (in this host's order, or the other
// one) with the count space at `base`, `length` bytes, then `data`.
void make_data_file(const std::string& path, uint32_t range0, uint32_t length, const std::string& data,
                    bool foreign = false, uint32_t magic = plosk::spectrum::kSpectrumMagic) {
  HEADER h{};
  auto put = [&](uint32_t v) { return foreign ? plosk::bswap32(v) : v; };
  h.magic = put(magic);
  h.dimension = put(1);
  h.range[0] = put(range0);
  h.count.base = put(512);
  h.count.free = put(length);
  std::string file(reinterpret_cast<const char*>(&h), sizeof h);
  write_file(path, file + data);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 1);
  return s;
}

// The maps ZQmapmake makes are the ones the sort reads: cells by channel
// number, a 2-D map row by row.
TEST_F(Library, MapsMadeByZQmapmake) {
  ASSERT_EQ(qx_init(), 0);
  const plosk::test::RunResult r = plosk::test::run(
      {"/usr/bin/env", "-u", "TRACE", plosk::test::bin_path("ZQmapmake"), "-d" + kDir + "/sort"},
      "MAP1D MyGate 0 4 0 0 36 0 0 0\n10 20\n15 30\n-1\n"
      "MAP2D Box 0 0 0 0 8 6 0 0\n4 1 1 5 1 5 3 1 3\n0\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<char> cells(40, '\x77');
  ASSERT_EQ(readgatemap1d("MyGate", cells.data()), 0);
  for (int x = 0; x < 40; ++x) EXPECT_EQ(cells[x], x >= 10 && x <= 20 ? 1 : x >= 21 && x <= 30 ? 2 : 0) << x;
  std::vector<char> plane(48, '\x77');
  ASSERT_EQ(readgatemap2d("BOX", plane.data()), 0);
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 6; ++y) EXPECT_EQ(plane[x * 6 + y], x >= 1 && x <= 5 && y >= 1 && y <= 3 ? 1 : 0) << x << "," << y;
}

TEST_F(Library, MapFilesAreReadAndWritten) {
  ASSERT_EQ(qx_init(), 0);
  const std::string sort = kDir + "/sort/";
  make_data_file(sort + "map1", 2500, 2500, pattern(2500));
  std::vector<char> buffer(4096, '\x77');
  // The name in capitals is opened in lower case, in pieces of 1024.
  ASSERT_EQ(readgatemap1d("MAP1", buffer.data()), 0);
  EXPECT_EQ(std::string(buffer.data(), 2500), pattern(2500));
  EXPECT_EQ(buffer[2500], '\x77') << "nothing past the data";
  // Every plain reader and writer moves the same bytes.
  int (*readers[])(const char*, void*) = {readgatemap2d, readgatearray, readintarray, readfloatarray};
  for (auto* r : readers) {
    std::vector<char> b(2500);
    ASSERT_EQ(r("map1", b.data()), 0);
    EXPECT_EQ(std::string(b.data(), 2500), pattern(2500));
  }
  std::string changed = pattern(2500);
  changed[0] = 'Z';
  changed[2499] = 'Y';
  int (*writers[])(const char*, void*) = {writegatemap1d, writegatemap2d, writegatearray, writeintarray,
                                          writefloatarray};
  for (auto* w : writers) {
    ASSERT_EQ(w("map1", changed.data()), 0);
    EXPECT_EQ(read_file(sort + "map1").substr(512), changed);
    ASSERT_EQ(writegatemap1d("map1", pattern(2500).data()), 0);
  }
  // A file written on a host of the other byte order gives its length too.
  make_data_file(sort + "foreign", 100, 100, pattern(100), true);
  std::vector<char> f(200, '\x77');
  ASSERT_EQ(readgatemap1d("foreign", f.data()), 0);
  EXPECT_EQ(std::string(f.data(), 100), pattern(100));
  EXPECT_EQ(f[100], '\x77');
}

TEST_F(Library, MapFileFailures) {
  ASSERT_EQ(qx_init(), 0);
  const std::string sort = kDir + "/sort/";
  std::vector<char> buffer(8192, '\x77');
  // Writing needs an existing file; the failure names routine, file and
  // the system's error in the sort log.
  EXPECT_EQ(writegatemap1d("nomap", buffer.data()), -1);
  EXPECT_NE(read_file(kDir + "/sortlog").find("  Event handler: writegatemap1d: nomap No such file or directory\n"),
            std::string::npos)
      << read_file(kDir + "/sortlog");
  make_data_file(sort + "empty", 10, 0, "");
  EXPECT_EQ(readgatemap1d("empty", buffer.data()), -1);
  EXPECT_STREQ(errmsg, " Map_length invalid 0");
  // A header that promises more than the file holds, or is no spectrum
  // header: nothing is moved.
  make_data_file(sort + "short", 10, 5000, pattern(100));
  EXPECT_EQ(readgatemap1d("short", buffer.data()), -1);
  make_data_file(sort + "junk", 10, 100, pattern(100), false, 0x12345678);
  EXPECT_EQ(readgatemap1d("junk", buffer.data()), -1);
  EXPECT_EQ(buffer[0], '\x77');
  write_file(sort + "tiny", "abc");
  EXPECT_EQ(readgatemap1d("tiny", buffer.data()), -1);
  const std::string log = read_file(kDir + "/sortlog");
  EXPECT_NE(log.find("Event handler: readgatemap1d: short data beyond the end of the file\n"), std::string::npos);
  EXPECT_NE(log.find("Event handler: readgatemap1d: junk not a spectrum file\n"), std::string::npos);
  EXPECT_NE(log.find("Event handler: readgatemap1d: tiny cannot read the header\n"), std::string::npos);
}

TEST_F(Library, MasksAndGainArrays) {
  write_file(kDir + "/sort/.mapfiles", "");
  std::snprintf(table->specdir, sizeof table->specdir, "%s/spec", kDir.c_str());
  mkdir((kDir + "/spec").c_str(), 0755);
  mkdir((kDir + "/spec/maps").c_str(), 0755);
  ASSERT_EQ(qx_init(), 0);
  EXPECT_EQ(std::string(get_map_path()), "/" + kDir + "/spec/maps/");
  const std::string maps = kDir + "/spec/maps/";
  // The mask: the channel count, then the data.
  make_data_file(maps + "mask", 1000, 125, pattern(125));
  std::vector<char> m(200, '\x77');
  ASSERT_EQ(readgatemapmask("Mask", m.data()), 0);
  uint16_t channels;
  std::memcpy(&channels, m.data(), 2);
  EXPECT_EQ(channels, 1000);
  EXPECT_EQ(std::string(m.data() + 2, 125), pattern(125));
  m[2] = 'Q';
  ASSERT_EQ(writegatemapmask("mask", m.data()), 0);
  EXPECT_EQ(read_file(maps + "mask").substr(512, 1), "Q");
  // Gain arrays and control peaks are also found in the sort directory;
  // a gain array is left read-only once written.
  make_data_file(kDir + "/sort/gains", 8, 32, pattern(32));
  std::vector<char> g(32);
  ASSERT_EQ(readgainarray("gains", g.data()), 0);
  EXPECT_EQ(std::string(g.data(), 32), pattern(32));
  g[0] = 'G';
  ASSERT_EQ(writegainarray("gains", g.data()), 0);
  EXPECT_EQ(read_file(kDir + "/sort/gains").substr(512, 1), "G");
  struct stat st;
  ASSERT_EQ(stat((kDir + "/sort/gains").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  ASSERT_EQ(writegainarray("gains", g.data()), 0) << "written again through its mode";
  make_data_file(kDir + "/sort/peaks", 8, 16, pattern(16));
  ASSERT_EQ(autogain_readpeaks("peaks", g.data()), 0);
  ASSERT_EQ(autogain_writepeaks("peaks", g.data()), 0);
  EXPECT_EQ(readgatemap1d("gains", g.data()), -1) << "other maps only under the maps path";
}

TEST_F(Library, SphericalGateLists) {
  ASSERT_EQ(qx_init(), 0);
  write_file(kDir + "/sort/g2", "10 20 3 4\n 5 6 7 8\n1 2 3\n9 9 9 9\n");
  write_file(kDir + "/sort/g3", "1 2 3 4 5 6\n7 8 9 10 11 12\n\n13 14 15 16 17 18\n");
  std::vector<int> a(16, -1);
  ASSERT_EQ(readgates2dsp("G2", a.data()), 0);
  EXPECT_EQ(std::vector<int>(a.begin(), a.begin() + 9), (std::vector<int>{10, 20, 3, 4, 5, 6, 7, 8, -1}));
  std::fill(a.begin(), a.end(), -1);
  ASSERT_EQ(readgates3dsp("g3", a.data()), 0);
  EXPECT_EQ(std::vector<int>(a.begin(), a.begin() + 13),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -1}))
      << "a blank line ends the list";
  EXPECT_EQ(readgates2dsp("nolist", a.data()), -1);
  EXPECT_NE(read_file(kDir + "/sortlog").find("Event handler: readgates2dsp: nolist No such file or directory\n"),
            std::string::npos);
}

TEST(Names, CaseRoutines) {
  char out[16];
  downstring("AbC-9Z", out, 4);
  EXPECT_STREQ(out, "abc-");
  upstring("abc", out, 10);
  EXPECT_STREQ(out, "ABC") << "stops at the text's end";
  char text[] = "MiXeD";
  lower_case(text, 3);
  EXPECT_STREQ(text, "mixeD");
  upper_case(text, 99);
  EXPECT_STREQ(text, "MIXED");
}

}  // namespace
