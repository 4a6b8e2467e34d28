// ZQspeccopy against a real Pellorin: a sort's spectra are made on the
// server "sort" as the sort set-up does, their counts put into the store,
// saved to the disc files, restored and zeroed, byte for byte; missing and
// mismatched spectra make the status non-zero.  Runs as the test account
// sasuser (effective ids), as the sort scheduler would.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mount.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "qx.h"
#include "shm_records.h"
#include "spectrum_header.h"
#include "sort_server.h"
#include "specinfo_fixture.h"
#include "store_fixture.h"
#include "testsupport.h"

using namespace plosk::test;
namespace sf = specinfo_fixture;

namespace {

const std::string kWork = "/tmp/scwork";
const std::string kSpec = kWork + "/spec";
const std::string kExp = kWork + "/exp";
const std::string kApp = kWork + "/app";

SortServer server;

std::string srv(const std::string& name) { return "/sort" + kSpec + "/" + name; }

// The sort's spectra: name, list line, libqx type.
const sf::Spectrum kA = sf::one_d("a", 1024, 4);
const sf::Spectrum kB = sf::two_d("b", 16, 32, 2);
const sf::Spectrum kC = sf::one_d("c", 5000, 4);      // 20000 bytes: three chunks
const sf::Spectrum kOdd = sf::one_d("odd", 7, 1);     // 7 bytes
const sf::Spectrum kKeep = sf::one_d("keep", 100, 4, 1);  // kept on disc only
const sf::Spectrum kGone = sf::one_d("gone", 16, 4);  // its disc file is removed

using store_fixture::disc_at;
using store_fixture::Store;
Store store;

std::string disc(const std::string& name, uint32_t size) { return disc_at(kSpec + "/" + name, size); }

RunResult speccopy(const std::vector<std::string>& args, const std::string& list,
                   const std::vector<std::string>& env = {"TRACE=0"}) {
  return store_fixture::speccopy(kExp, args, list, env);
}

class Speccopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(server.start(kWork, kExp, kApp, {kWork, kSpec, kExp, kApp}));
    // What the sort set-up does: the spectra, then the layout.
    ASSERT_NO_FATAL_FAILURE(store_fixture::make_spectra("/sort" + kSpec, {kA, kB, kC, kOdd, kKeep, kGone}));
    ASSERT_EQ(unlink((kSpec + "/gone").c_str()), 0);
    store.attach(srv("a"));
    for (const sf::Spectrum& s : {kA, kB, kC, kOdd, kKeep}) ASSERT_EQ(store.areas.at(s.name).second, s.space()) << s.name;
  }
  static void TearDownTestSuite() { server.stop(); }
  static std::string pattern(const sf::Spectrum& s, int seed) { return Store::pattern(s.space(), seed, s.name); }
};

// The list in another order than the store's records.
const std::string kList = sf::specinfo({kC, kOdd, kKeep, kB, kA});
const std::vector<std::string> kPath = {"-p" + kSpec, "-ssort"};

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<const char*> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST_F(Speccopy, SavesRestoresAndZeroesByteForByte) {
  for (const sf::Spectrum& s : {kA, kB, kC, kOdd, kKeep}) store.fill(s.name, 1);
  const std::string keep_file = disc("keep", kKeep.space());
  RunResult r = speccopy(with(kPath, {"-w"}), kList);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const sf::Spectrum& s : {kA, kB, kC, kOdd}) EXPECT_EQ(disc(s.name, s.space()), pattern(s, 1)) << s.name;
  EXPECT_EQ(disc("keep", kKeep.space()), keep_file) << "disc-only spectra are left alone";

  // Restore over other counts.
  for (const sf::Spectrum& s : {kA, kB, kC, kOdd, kKeep}) store.fill(s.name, 2);
  r = speccopy(with(kPath, {"-r"}), kList);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const sf::Spectrum& s : {kA, kB, kC, kOdd}) EXPECT_EQ(store.counts(s.name), pattern(s, 1)) << s.name;
  EXPECT_EQ(store.counts("keep"), pattern(kKeep, 2));
  const std::string c = "Spectrum " + kSpec + "/c: Disc read: ";
  EXPECT_NE(r.out.find(c + "space 20000 len 8192 toaddr "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(c + "space 11808 len 8192 toaddr "), std::string::npos);
  EXPECT_NE(r.out.find(c + "space 3616 len 3616 toaddr "), std::string::npos);
  EXPECT_NE(r.out.find("Spectrum " + kSpec + "/odd: Disc read: space 7 len 7 toaddr "), std::string::npos);

  // Zero: every byte, the odd-sized spectrum's included; the files stay.
  r = speccopy(with(kPath, {"-r", "-n"}), kList);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Disc read"), std::string::npos);
  for (const sf::Spectrum& s : {kA, kB, kC, kOdd}) {
    EXPECT_EQ(store.counts(s.name), std::string(s.space(), '\0')) << s.name;
    EXPECT_EQ(disc(s.name, s.space()), pattern(s, 1)) << s.name;
  }
  EXPECT_EQ(store.counts("keep"), pattern(kKeep, 2));
  // -a takes the disc-only spectra too.
  r = speccopy(with(kPath, {"-a", "-r", "-n"}), kList);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(store.counts("keep"), std::string(kKeep.space(), '\0'));
}

TEST_F(Speccopy, PathsTraceAndDirectoryFromPwd) {
  store.fill("a", 4);
  // TRACE that is not a number traces everything.
  RunResult r = speccopy({"-w", "-ssort"}, sf::line(kA), {"TRACE=verbose", "PWD=" + kSpec});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(disc("a", kA.space()), pattern(kA, 4));
  for (const std::string& line : std::vector<std::string>{
        "ZQspeccopy: Setting trace=5\n", "ZQsort speccopy version 3.0 ...\n",
        std::string("ZQspeccopy: Setting experiment path to ") + kExp + "\n",
        std::string("ZQspeccopy: $a$ 0 4 4096 0 0 1024 0 0 0 0\n"),
        "ZQspeccopy: Setting shared-memory spectrum path to $/sort/" + kSpec + "$:\n",
        std::string("ZQspeccopy: inquire address for a\n"), std::string("ZQspeccopy: sysShmid = @0\n"),
        "ZQspeccopy: Setting spectrum path to $" + kSpec + "$:\n",
        "ZQspeccopy: QXinquireDirectory(" + kSpec + "):\n", std::string("ZQspeccopy: ... inquire a = type 1\n"),
        std::string("ZQspeccopy: [spectrum_requested: a]\n"), std::string("ZQspeccopy: Copy spectra ...\n"),
        std::string("ZQspeccopy: ... disc offset of a  = @200\n"), std::string("Connect User shm segment /shmuser.0 key 0 length 180264\n")})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  r = speccopy(with(kPath, {"-w"}), sf::line(kA));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("ZQspeccopy: Setting"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Connect Spectrum shm segment /shmspectra.0 key 0 length "), std::string::npos) << r.out;
}

TEST_F(Speccopy, MissingOrMismatchedSpectraFail) {
  for (const sf::Spectrum& s : {kA, kB, kC}) store.fill(s.name, 5);
  const std::string b_file = disc("b", kB.space());
  // Not in the store; in the store but not on disc; a size the store does
  // not have.  The others are still saved.
  const std::string list = sf::line(sf::one_d("nosuch", 10)) + sf::line(kA) + sf::line(kGone) +
                           sf::line(kB, kB.space() * 2) + sf::line(kC);
  RunResult r = speccopy(with(kPath, {"-w"}), list);
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  EXPECT_NE(r.err.find("Spectrum nosuch does not exist ...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Spectrum gone does not exist ...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(">>>error: spectrum b: 2048 bytes in the list, 1024 in the store; 1024 copied\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(disc("a", kA.space()), pattern(kA, 5));
  EXPECT_EQ(disc("b", kB.space()), pattern(kB, 5)) << "at most the store's size is copied";
  EXPECT_EQ(disc("c", kC.space()), pattern(kC, 5));
  EXPECT_EQ(read_file(kSpec + "/b").size(), read_file(kSpec + "/a").size() - 4096 + 1024) << "the file did not grow";

  // Reading a too-large space leaves the neighbouring areas alone.
  store.fill("c", 6);
  r = speccopy(with(kPath, {"-r"}), sf::line(kB, 4096));
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  EXPECT_EQ(store.counts("b"), pattern(kB, 5));
  EXPECT_EQ(store.counts("c"), pattern(kC, 6));
  (void)b_file;
}

TEST_F(Speccopy, NothingToCopy) {
  for (const std::string& list : {sf::line(kKeep), std::string()}) {
    RunResult r = speccopy(with(kPath, {"-w"}), list);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ZQspeccopy: Reading specinfo ...\nZQspeccopy: No shm spectrum defined ...\n");
  }
  // A directory the server has no claim for.
  RunResult r = speccopy({"-p" + kSpec, "-snosuch", "-w"}, sf::line(kA));
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.err.find("\a>>>error @"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": unable to set spectrum path /nosuch/" + kSpec + "\n"), std::string::npos) << r.err;
}

// A disc that fills during a save: the status says so, and every chunk that
// is written lands at its own place.
TEST_F(Speccopy, FullDiscFailsTheSave) {
  const std::string small = kWork + "/small";
  ASSERT_EQ(seteuid(0), 0);
  mkdir(small.c_str(), 0755);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
  ASSERT_EQ(chown(small.c_str(), 2001, 2001), 0);
  ASSERT_EQ(seteuid(2001), 0);
  const sf::Spectrum big = sf::one_d("big", 16384, 4);  // 65536 bytes: eight chunks
  ASSERT_EQ(QXcreate1dSpectrum(("/sort" + small + "/big").c_str(), 0, 16384, 0, TYPE_32_BIT_UNSIGNED), 0)
      << std::hex << QXerrno;
  ASSERT_EQ(QXcreateSpectrum(("/sort" + small + "/CreateAll").c_str(), 0, nullptr, nullptr, 0, 0), 0);
  Store second;
  ASSERT_NO_FATAL_FAILURE(second.attach("/sort" + small + "/big"));
  second.fill("big", 7);
  // The file keeps the blocks of its first chunk only; a filler takes the rest.
  const std::string file = small + "/big";
  int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 512 + 8192, 65536 - 8192), 0);
  close(fd);
  const std::string filler = small + "/filler";
  fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);

  const std::vector<std::string> args = {"-p" + small, "-ssort", "-w"};
  RunResult r = speccopy(args, sf::line(big));
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  EXPECT_NE(r.err.find("Spectrum " + file + ": Disc write:: No space left on device\n"), std::string::npos) << r.err;
  const std::string part = read_file(file);
  ASSERT_GE(part.size(), 512u + 65536u);
  EXPECT_EQ(part.substr(512, 8192), pattern(big, 7).substr(0, 8192));
  // What did get written is in its place; the rest of the hole reads zero.
  const std::string want = pattern(big, 7);
  size_t misplaced = 0;
  for (size_t i = 8192; i < 65536; ++i)
    if (part[512 + i] != want[i] && part[512 + i] != '\0') ++misplaced;
  EXPECT_EQ(misplaced, 0u);

  ASSERT_EQ(unlink(filler.c_str()), 0);
  r = speccopy(args, sf::line(big));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(disc_at(file, 65536), pattern(big, 7));
}

// A spectra object cut shorter than the areas it should hold is not used
// (kept last: the store loses the counts beyond the cut).
TEST_F(Speccopy, StoreObjectShorterThanItsAreas) {
  const int fd = shm_open("/shmspectra.0", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  RunResult r = speccopy(with(kPath, {"-r", "-n"}), sf::specinfo({kA, kC}));
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.out.find("Unable to connect to memory /shmspectra.0 (object too small)\n"
                       "Connect: Couldn't find shared memory for /shmspectra.0\n"
                       "Connect Spectrum shm segment addr (nil)\n"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(store.length)), 0);
  close(fd);
}

}  // namespace
