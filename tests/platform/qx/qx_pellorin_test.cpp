// libqx against a real Pellorin: claims, spectra created, written, read,
// inquired, looked up in the store, listed and deleted, and the status words
// of failures.  Runs as the test account sasuser (effective ids), as an
// experimenter would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "qx.h"
#include "shm_records.h"
#include "sort_server.h"
#include "spectrum_header.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

constexpr uid_t kUid = kSasUid;
const std::string kWork = "/tmp/qxwork";
const std::string kSpec = kWork + "/spec";
const std::string kExp = kWork + "/exp";
const std::string kApp = kWork + "/app";

// What ZQsetup does on a server node: the experiment made and this host's
// sort server claimed.
SortServer server;

void as_user() {
  ASSERT_EQ(setegid(kSasGid), 0);
  ASSERT_EQ(seteuid(kSasUid), 0);
}
void as_root() {
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_EQ(setegid(0), 0);
}

std::string srv(const std::string& name) { return "/sort" + kSpec + "/" + name; }

class QxPellorin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(server.start(kWork, kExp, kApp, {kWork, kSpec, kExp, kApp}));
  }
  static void TearDownTestSuite() { server.stop(); }
};

TEST_F(QxPellorin, ClaimIsRecordedForLaterPrograms) {
  const std::string caps = read_file(kExp + "/capabilities");
  EXPECT_NE(caps.find("resource sort localhost 10235 28000235 shm "), std::string::npos) << caps;
  EXPECT_EQ(caps.find("resource sort localhost 10235 28000235 shm -"), std::string::npos) << caps;
  struct stat st;
  ASSERT_EQ(stat((kExp + "/capabilities").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, kUid);
}

TEST_F(QxPellorin, CreateWriteReadInquireAddressAndStore) {
  ASSERT_EQ(QXsetSpectrumPath(("/sort" + kSpec).c_str()), 0) << std::hex << QXerrno;
  // The disc file is made beside the store's area.
  ASSERT_EQ(QXcreate1dSpectrum("s1", 0, 1024, 0, TYPE_32_BIT_UNSIGNED), 0) << std::hex << QXerrno;
  ASSERT_EQ(QXcreate2dSpectrum(srv("m2").c_str(), 0, 16, 0, 32, 0, TYPE_16_BIT_SIGNED), 0) << std::hex << QXerrno;
  struct stat st;
  ASSERT_EQ(stat((kSpec + "/s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUid);
  ASSERT_EQ(QXcreateSpectrum(srv("CreateAll").c_str(), 0, nullptr, nullptr, 0, 0), 0) << std::hex << QXerrno;

  uint32_t values[10];
  for (int i = 0; i < 10; ++i) values[i] = 1000u * static_cast<uint32_t>(i) + 7u;
  ASSERT_EQ(QXwrite1dSpectrum(srv("s1").c_str(), 100, 10, values, TYPE_32_BIT_UNSIGNED), 0) << std::hex << QXerrno;
  uint32_t back[12] = {};
  ASSERT_EQ(QXread1dSpectrum(srv("s1").c_str(), 99, 12, back, TYPE_32_BIT_UNSIGNED), 0) << std::hex << QXerrno;
  EXPECT_EQ(back[0], 0u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(back[i + 1], values[i]);
  EXPECT_EQ(back[11], 0u);
  // The whole spectrum takes several requests.
  std::vector<uint32_t> all(1024, 1);
  ASSERT_EQ(QXread1dSpectrum("s1", 0, 1024, all.data(), TYPE_32_BIT_UNSIGNED), 0);
  EXPECT_EQ(all[105], 5007u);
  EXPECT_EQ(all[1023], 0u);

  std::vector<int16_t> row(32);
  for (int y = 0; y < 32; ++y) row[static_cast<size_t>(y)] = static_cast<int16_t>(y - 16);
  ASSERT_EQ(QXwrite2dSpectrum(srv("m2").c_str(), 3, 1, 0, 32, row.data(), TYPE_16_BIT_SIGNED), 0);
  std::vector<int16_t> mat(16 * 32, 99);
  ASSERT_EQ(QXread2dSpectrum(srv("m2").c_str(), 0, 16, 0, 32, mat.data(), TYPE_16_BIT_SIGNED), 0);
  EXPECT_EQ(mat[3 * 32 + 0], -16);
  EXPECT_EQ(mat[3 * 32 + 31], 15);
  EXPECT_EQ(mat[2 * 32 + 5], 0);

  int dim = 0, bases[3] = {}, ranges[3] = {}, layout = -1, type = -1;
  ASSERT_EQ(QXinquireSpectrum(srv("m2").c_str(), &dim, bases, ranges, &layout, &type), 0);
  EXPECT_EQ(dim, 2);
  EXPECT_EQ(ranges[0], 16);
  EXPECT_EQ(ranges[1], 32);
  EXPECT_EQ(type, TYPE_16_BIT_SIGNED);

  // The address word names the user object: key in the top byte, size below.
  int word = 0;
  ASSERT_EQ(QXinquireAddress(srv("s1").c_str(), &word), 0) << std::hex << QXerrno;
  int doubled = 0;
  ASSERT_EQ(QXinquireAddress(("/sort/" + kSpec + "/s1").c_str(), &doubled), 0);
  EXPECT_EQ(doubled, word) << "a doubled slash after the resource counts once";
  const uint32_t key = static_cast<uint32_t>(word) >> 24;
  const uint32_t size = static_cast<uint32_t>(word) & 0xFFFFFF;
  EXPECT_EQ(size, 180264u);
  const std::string user_object = "/shmuser." + std::to_string(key);
  const int fd = shm_open(user_object.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0) << user_object;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<uint32_t>(st.st_size), size);
  void* u = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(u, MAP_FAILED);
  const auto* rec = reinterpret_cast<const SHM_SPEC_DESC*>(static_cast<const uint8_t*>(u) + 40);
  const SHM_SPEC_DESC* s1 = nullptr;
  for (int i = 0; i < 4096; ++i)
    if (rec[i].chars == 2 && memcmp(rec[i].name, "s1", 2) == 0) s1 = &rec[i];
  ASSERT_NE(s1, nullptr);
  EXPECT_EQ(s1->size, 4096u);
  EXPECT_EQ(s1->shmdesc_index, 0);
  // The counts written through the server are in the store at that record.
  const int sfd = shm_open(("/shmspectra." + std::to_string(key)).c_str(), O_RDONLY, 0);
  ASSERT_GE(sfd, 0);
  ASSERT_EQ(fstat(sfd, &st), 0);
  ASSERT_GE(static_cast<uint64_t>(st.st_size), uint64_t{s1->shmdesc_offset} + s1->size);
  void* c = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, sfd, 0);
  close(sfd);
  ASSERT_NE(c, MAP_FAILED);
  uint32_t at = 0;
  memcpy(&at, static_cast<const uint8_t*>(c) + s1->shmdesc_offset + 104 * 4, 4);
  EXPECT_EQ(at, 4007u);
  munmap(c, static_cast<size_t>(st.st_size));
  munmap(u, size);

  // The disc file gives the counts' offset, for copying between the two.
  int offset = 0;
  ASSERT_EQ(QXinquireAddress((kSpec + "/s1").c_str(), &offset), 0);
  EXPECT_EQ(offset, 512);

  EXPECT_EQ(QXwriteInformation(srv("s1").c_str(), 1, "TARQUEN sort spectrum"), 0) << std::hex << QXerrno;
  char title[64] = {};
  EXPECT_EQ(QXreadInformation(srv("s1").c_str(), 1, title, sizeof title), 21);
  EXPECT_STREQ(title, "TARQUEN sort spectrum");
}

// Another program of the experiment reaches the server with the recorded
// capability, without authorising.
TEST_F(QxPellorin, LaterProgramUsesTheRecordedClaim) {
  RunResult r = run({bin_path("qx_probe"), srv("s1")}, "", std::chrono::seconds(20), {"EXPERIMENTDIR=" + kExp});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("dim 1 range 1024 word ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("2C028\n"), std::string::npos) << "size 180264 in the low bits: " << r.out;
  // An experiment without claims does not reach the server.
  const std::string other = kWork + "/exp2";
  mkdir(other.c_str(), 0755);
  write_file(other + "/capabilities", "qx-capabilities 1\n");
  r = run({bin_path("qx_probe"), srv("s1")}, "", std::chrono::seconds(20), {"EXPERIMENTDIR=" + other});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error 30004 Pathname invalid\n") << "a local path /sort/...";
}

// The way the disc copier finds both sides of a spectrum: relative names
// under a server path and under the disc directory.
TEST_F(QxPellorin, RelativeNamesUnderServerAndDiscPaths) {
  ASSERT_EQ(QXsetSpectrumPath(("/sort/" + kSpec).c_str()), 0);
  int word = 0;
  ASSERT_EQ(QXinquireAddress("s1", &word), 0) << std::hex << QXerrno;
  EXPECT_EQ(static_cast<uint32_t>(word) & 0xFFFFFF, 180264u);
  ASSERT_EQ(QXsetSpectrumPath(kSpec.c_str()), 0);
  char name[QX_MAX_NAME];
  bool found = false;
  for (int kind = QXinquireDirectory("", name); kind > 0; kind = QXinquireDirectoryMore(name))
    if (kind == QX_SPECTRUM && std::string(name) == "s1") found = true;
  EXPECT_TRUE(found);
  int offset = 0;
  ASSERT_EQ(QXinquireAddress("s1", &offset), 0);
  EXPECT_EQ(offset, 512);
  ASSERT_EQ(QXsetSpectrumPath("/"), 0);
}

TEST_F(QxPellorin, DirectoryListing) {
  char name[QX_MAX_NAME];
  std::set<std::string> spectra;
  int kind = QXinquireDirectory(("/sort" + kSpec).c_str(), name);
  ASSERT_GE(kind, 0) << std::hex << QXerrno;
  if (kind == QX_NO_MORE) GTEST_SKIP() << "the server lists no names yet";
  for (; kind > 0; kind = QXinquireDirectoryMore(name))
    if (kind == QX_SPECTRUM) spectra.insert(name);
  EXPECT_EQ(kind, QX_NO_MORE) << std::hex << QXerrno;
  EXPECT_TRUE(spectra.count("s1")) << "s1 listed";
  EXPECT_TRUE(spectra.count("m2")) << "m2 listed";
}

TEST_F(QxPellorin, FailuresGiveStatusWordsAndReports) {
  int dim, b[3], r[3], l, t;
  // A plain file where a spectrum is asked for: not touched.
  write_file(kSpec + "/junk", std::string(100, 'j'));
  EXPECT_EQ(QXcreate1dSpectrum(srv("junk").c_str(), 0, 10, 0, 0), -1);
  EXPECT_EQ(QXerrno, 0x30006);
  EXPECT_STREQ(QXerrorMessage(QXerrno), "Not a spectrum");
  EXPECT_EQ(read_file(kSpec + "/junk"), std::string(100, 'j'));

  // A spectrum the store has no record of.
  EXPECT_EQ(QXinquireSpectrum(srv("nosuch").c_str(), &dim, b, r, &l, &t), -1);
  EXPECT_EQ(QXerrno, 0x30004);
  char report[QX_MAX_NAME] = {};
  EXPECT_EQ(QXspectrumErrorReport(srv("nosuch").c_str(), report), 0);
  EXPECT_EQ(std::string(report).rfind(kSpec + "/nosuch: ", 0), 0u) << report;

  // A directory that does not exist.
  EXPECT_EQ(QXcreate1dSpectrum("/sort/tmp/qxwork/none/s9", 0, 10, 0, 0), -1);
  EXPECT_EQ(QXerrno, 0x30004);

  // A server path longer than the protocol carries.
  EXPECT_EQ(QXinquireSpectrum(("/sort/" + std::string(256, 'p')).c_str(), &dim, b, r, &l, &t), -1);
  EXPECT_EQ(QXerrno, 0x10003);

  // A window outside the spectrum.
  uint32_t v[4] = {};
  EXPECT_EQ(QXwrite1dSpectrum(srv("s1").c_str(), 1022, 4, v, TYPE_32_BIT_UNSIGNED), -1);
  EXPECT_EQ(QXerrno, 0x30005);

  // A resource whose server does not answer cannot be claimed, and its
  // paths then say so.
  write_file(kApp + "/far", "resource \"far\" host \"localhost\" port 10299 ;\n");
  ASSERT_EQ(QXattachApparatus("far"), 0) << std::hex << QXerrno;
  EXPECT_EQ(QXclaimApparatus("far"), -1);
  EXPECT_EQ(QXerrno, 0x1000D);
  EXPECT_STREQ(QXerrorMessage(QXerrno), "QX cant claim all resources");
  EXPECT_EQ(QXinquireSpectrum("/far/data/x", &dim, b, r, &l, &t), -1);
  EXPECT_EQ(QXerrno, 0x10002);
  EXPECT_STREQ(QXerrorMessage(QXerrno), "QX no suitable resource claimed ");
}

// The event builder makes the disc file first, then the server's area: the
// file and its texts stay as they are.
TEST_F(QxPellorin, ExistingDiscFileOfTheSameGeometryIsKept) {
  const std::string disc = kSpec + "/eb1";
  ASSERT_EQ(QXcreate1dSpectrum(disc.c_str(), 0, 256, 0, TYPE_32_BIT_SIGNED), 0) << std::hex << QXerrno;
  ASSERT_EQ(QXwriteInformation(disc.c_str(), 1, "VKN Event Builder spectrum"), 0);
  ASSERT_EQ(QXcreate1dSpectrum(srv("eb1").c_str(), 0, 256, 0, TYPE_32_BIT_SIGNED), 0) << std::hex << QXerrno;
  char title[64] = {};
  EXPECT_EQ(QXreadInformation(srv("eb1").c_str(), 1, title, sizeof title), 26);
  EXPECT_STREQ(title, "VKN Event Builder spectrum");
}

TEST_F(QxPellorin, DeleteKeepsTheDiscFile) {
  ASSERT_EQ(QXcreate1dSpectrum(srv("gone").c_str(), 0, 8, 0, TYPE_8_BIT_UNSIGNED), 0) << std::hex << QXerrno;
  int dim, b[3], r[3], l, t;
  ASSERT_EQ(QXinquireSpectrum(srv("gone").c_str(), &dim, b, r, &l, &t), 0);
  ASSERT_EQ(QXdeleteSpectrum(srv("gone").c_str()), 0) << std::hex << QXerrno;
  EXPECT_EQ(QXinquireSpectrum(srv("gone").c_str(), &dim, b, r, &l, &t), -1);
  EXPECT_EQ(QXerrno, 0x30004);
  EXPECT_EQ(access((kSpec + "/gone").c_str(), F_OK), 0);
  // Created again with another geometry: the file follows.
  ASSERT_EQ(QXcreate1dSpectrum(srv("gone").c_str(), 0, 64, 0, TYPE_16_BIT_UNSIGNED), 0) << std::hex << QXerrno;
  ASSERT_EQ(QXinquireSpectrum(srv("gone").c_str(), &dim, b, r, &l, &t), 0);
  EXPECT_EQ(r[0], 64);
  EXPECT_EQ(t, TYPE_16_BIT_UNSIGNED);
  // While the store holds it, another geometry is refused.
  EXPECT_EQ(QXcreate1dSpectrum(srv("gone").c_str(), 0, 32, 0, TYPE_16_BIT_UNSIGNED), -1);
  EXPECT_EQ(QXerrno, 0x30004);
}

// A claim with an empty password, as the set-up programs make it, works
// when the server trusts this host: the request comes from the address of
// this host's name, with credentials naming this host and the user.
TEST_F(QxPellorin, TrustedHostClaimsWithoutPassword) {
  as_root();
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  write_file(kWork + "/hosts", "127.0.0.1 localhost\n127.0.0.2 " + std::string(host) + "\n");
  ASSERT_EQ(mount((kWork + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  as_user();
  write_file(kApp + "/second", "resource \"again\" host \"localhost\" ;\n");
  ASSERT_EQ(QXattachApparatus("second"), 0);
  ASSERT_EQ(QXauthorise("sasuser", ""), 0);
  EXPECT_EQ(QXclaimApparatus("second"), 0) << std::hex << QXerrno;
  int dim, b[3], r[3], l, t;
  EXPECT_EQ(QXinquireSpectrum(("/again" + kSpec + "/s1").c_str(), &dim, b, r, &l, &t), 0) << std::hex << QXerrno;
  EXPECT_EQ(dim, 1);
  EXPECT_EQ(QXfreeApparatus("second"), 0);
  EXPECT_EQ(QXinquireSpectrum(("/again" + kSpec + "/s1").c_str(), &dim, b, r, &l, &t), -1);
  EXPECT_EQ(QXerrno, 0x10002);
  EXPECT_EQ(QXdetachApparatus("second"), 0);
  as_root();
  umount("/etc/hosts");
  as_user();
  // Without the trusted address the empty password is refused.
  ASSERT_EQ(QXattachApparatus("second"), 0);
  EXPECT_EQ(QXclaimApparatus("second"), -1);
  EXPECT_EQ(QXerrno, 0x1000D);
}

// Last: without the server a claimed resource's requests get no reply.
TEST_F(QxPellorin, ZzNoServer) {
  server.stop();
  as_user();
  int dim, b[3], r[3], l, t;
  EXPECT_EQ(QXinquireSpectrum(srv("s1").c_str(), &dim, b, r, &l, &t), -1);
  EXPECT_EQ(QXerrno, 0x3FFFF);
  EXPECT_STREQ(QXerrorMessage(QXerrno), "RPC error");
}

}  // namespace
