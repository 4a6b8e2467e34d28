// The memory spectrum store: count objects, the sorted directory, the owner
// check, the guarded zeroing, release; libbraskel reading it from another
// process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "braskel.h"
#include "memstore.h"
#include "testsupport.h"
#include "trelm.h"
#include "trelm_store.h"
#include "vastreldir.h"

namespace vd = plosk::vastrel;
namespace tr = plosk::trelm;
using plosk::test::Background;
using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::run;

namespace {

bool shm_exists(const std::string& object) { return std::filesystem::exists("/dev/shm" + object); }

// A result of -1 stands for no such object, so comparing it with an expected size also fails when
// the object is absent.
off_t shm_size(const std::string& object) {
  struct stat st {};
  return stat(("/dev/shm" + object).c_str(), &st) == 0 ? st.st_size : -1;
}

// Every /dev/shm entry whose name ends in "." + port.
std::set<std::string> entries_of_port(int port) {
  // The dot belongs to the compared tail, so port 234 does not pick up "spec.10234". The strict
  // size test leaves out a name that is nothing but the tail.
  std::set<std::string> out;
  const std::string tail = "." + std::to_string(port);
  for (auto& e : std::filesystem::directory_iterator("/dev/shm")) {
    std::string n = e.path().filename();
    if (n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) out.insert(n);
  }
  return out;
}

// A copy of the directory at one moment. last is the number of the highest block, so a directory
// with a single block has last 0 and one element in blocks.
struct Directory {
  int32_t last = -2;  // -2: no block index
  std::vector<std::vector<NameLengthEntry>> blocks;
};

// The directory as a reader sees it, without creating anything.
Directory read_directory(int port) {
  Directory d;
  auto index = tr::attach(vd::block_index_name(port), plosk::NetVarType::Int, 1, false, false);
  if (!index) return d;
  d.last = *reinterpret_cast<int32_t*>(index->data);
  // A missing block records a failure and ends the walk, so blocks can then hold fewer than last +
  // 1 elements.
  for (int b = 0; b <= d.last; ++b) {
    auto v = tr::attach(vd::block_array_name(b, port), plosk::NetVarType::Block, vd::kBlockBytes, false, false);
    if (!v) {
      ADD_FAILURE() << "block " << b << " missing";
      break;
    }
    auto* e = reinterpret_cast<NameLengthEntry*>(v->data);
    // The records are copied out of the attachment, so the result stays comparable after v is gone
    // and the store has changed.
    d.blocks.emplace_back(e, e + vd::kEntriesPerBlock);
  }
  return d;
}

// Free records first, then names strictly ascending; gives the used records.
std::map<std::string, int32_t> check_block(const std::vector<NameLengthEntry>& block, int b) {
  std::map<std::string, int32_t> used;
  bool seen_used = false;
  std::string prev;
  for (int i = 0; i < vd::kEntriesPerBlock; ++i) {
    const auto& e = block[i];
    // An empty first byte is what marks a record free. Its length must be 0 as well.
    const bool free_record = e.name[0] == '\0';
    if (free_record) {
      EXPECT_FALSE(seen_used) << "free record after a used one in block " << b << " at " << i;
      EXPECT_EQ(e.length, 0);
      continue;
    }
    // The bound keeps the read inside the field when a name fills it without a terminator.
    std::string name(e.name, strnlen(e.name, sizeof e.name));
    if (seen_used) {
      // The strict comparison rejects a name repeated within the block, not just one out of order.
      EXPECT_LT(prev, name) << "block " << b << " out of order at " << i;
    }
    seen_used = true;
    prev = name;
    used[name] = e.length;
  }
  return used;
}

// The store's state belongs to the process, so each test has to hand it back. live_ maps the
// spectra made to their mappings, which lets TearDown free whatever a test leaves; a test that
// releases a mapping in another way must remove it from live_ itself.
class Store : public ::testing::Test {
 protected:
  void own(int kind, int port) {
    port_ = port;
    ASSERT_EQ(memSetStoreOwner(kind, port), 0);
  }
  void TearDown() override {
    // Spectra are freed while the directory is still open, because a name the directory does not
    // hold is refused. The owner is reset last, since it cannot be changed while a directory is
    // attached.
    for (auto& [name, p] : live_) memFreeMem(name.c_str(), p);
    live_.clear();
    closeVastrel();
    memSetStoreOwner(MEM_STORE_PACKAGE, 0);
    sasLogging = 0;
  }
  void* make(const std::string& name, int32_t length) {
    void* p = memAllocMem(name.c_str(), length);
    // A refused create leaves no entry, so TearDown never frees a null pointer.
    if (p) live_[name] = p;
    return p;
  }
  int drop(const std::string& name) {
    // at() throws for a name that make() did not record, and the entry is erased whatever
    // memFreeMem answers.
    int r = memFreeMem(name.c_str(), live_.at(name));
    live_.erase(name);
    return r;
  }
  int port_ = 0;
  std::map<std::string, void*> live_;
};

TEST(ObjectName, OneMappingForEveryUser) {
  struct Case {
    std::string spectrum;
    int port;
    std::string object;
  } cases[] = {
      {"spec", 10230, "/spec.10230"},
      {"dir/sub/spec", 0, "/dir%2Fsub%2Fspec.0"},
      {"/abs", 5, "/%2Fabs.5"},
      {"50%", 1, "/50%25.1"},
      {"a%2Fb", 1, "/a%252Fb.1"},  // distinct from "a/b"
      {std::string(51, 'x'), 7, "/" + std::string(51, 'x') + ".7"},
      {std::string(52, 'x'), 7, ""},
      {"", 7, ""},
  };
  // Both "/" and "%" are escaped, which keeps the mapping one to one: "a/b" gives a%2Fb while
  // "a%2Fb" gives a%252Fb. An empty result means the name is refused, as for 52 characters where
  // 51 still pass.
  for (const auto& c : cases) EXPECT_EQ(vd::object_name(c.spectrum, c.port), c.object) << c.spectrum;
  // These are variable names without a leading slash; tr::object_name turns such a name into that
  // of a shared memory object.
  EXPECT_EQ(vd::block_index_name(10231), "VastrelBlock.10231");
  EXPECT_EQ(vd::block_array_name(1110, 10231), "VastrelLengths1110.10231");
}

TEST_F(Store, CountObjectsExistExactlyWhileSpectraDo) {
  own(MEM_STORE_SERVER, 10230);
  // The names cover a plain one, one whose slash is escaped in the object name, and one of the
  // greatest accepted length.
  const std::string names[] = {"alpha", "dir/beta", std::string(51, 'n')};
  for (const auto& n : names) {
    auto* p = static_cast<uint8_t*>(make(n, 1024));
    ASSERT_NE(p, nullptr) << n;
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(p[i], 0);
    const std::string obj = vd::object_name(n, 10230);
    EXPECT_TRUE(shm_exists(obj)) << obj;
    EXPECT_EQ(shm_size(obj), 1024);
    EXPECT_EQ(vd::lookup_length(n, 10230), 1024);
  }
  // One character over the limit. The entry count on the next line shows that the refusal left
  // nothing behind.
  EXPECT_EQ(make(std::string(52, 'n'), 1024), nullptr);
  EXPECT_EQ(entries_of_port(10230).size(), 3u + 2u) << "three objects, index and one block";

  for (const auto& n : names) {
    EXPECT_EQ(drop(n), 0);
    EXPECT_FALSE(shm_exists(vd::object_name(n, 10230)));
    EXPECT_EQ(vd::lookup_length(n, 10230), std::nullopt);
  }
  // Names the directory does not hold are refused and touch nothing.
  int dummy = 0;
  EXPECT_EQ(memFreeMem("alpha", &dummy), -1);
  EXPECT_EQ(memFreeMem(nullptr, &dummy), -1);
  EXPECT_EQ(memFreeMem("alpha", nullptr), -1);
}

TEST_F(Store, LeftoverObjectIsReusedResizedAndZeroed) {
  own(MEM_STORE_PACKAGE, 0);
  const std::string obj = vd::object_name("old", 0);
  int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The leftover is larger than the 512 bytes asked for and starts with other data, so the create
  // has to shrink it and clear it to pass.
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  ASSERT_EQ(pwrite(fd, "junk", 4, 0), 4);
  close(fd);
  auto* p = static_cast<uint8_t*>(make("old", 512));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(shm_size(obj), 512);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(p[i], 0);

  // An object of another user is not taken over.
  const std::string foreign = vd::object_name("planted", 0);
  fd = shm_open(foreign.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  // Giving the object to another user needs root, so this test has to run with that privilege.
  ASSERT_EQ(fchown(fd, 1, 1), 0);
  close(fd);
  sasLogging = 1;
  EXPECT_EQ(make("planted", 512), nullptr);
  EXPECT_STREQ(errmsg, "Couldn't open shared memory object");
  EXPECT_EQ(vd::lookup_length("planted", 0), std::nullopt);
  // The refused object never entered live_, so the fixture would leave it in /dev/shm.
  shm_unlink(foreign.c_str());
}

TEST_F(Store, DirectoryStaysSortedWithFreeRecordsFirst) {
  own(MEM_STORE_SERVER, 10231);
  // Block 0 first; the 60th spectrum opens block 1.
  for (int i = 0; i < 59; ++i) ASSERT_NE(make("s" + std::to_string(1000 + i), 256), nullptr);
  // A block holds 59 records, so s1000 to s1058 fill block 0 exactly.
  EXPECT_EQ(read_directory(10231).last, 0);
  ASSERT_NE(make("s1059", 256), nullptr);
  EXPECT_EQ(read_directory(10231).last, 1);
  // A record freed in block 0 moves to its front, and the next spectrum
  // takes it.
  ASSERT_EQ(drop("s1030"), 0);
  Directory d = read_directory(10231);
  // Freeing s1030 moves the records before it up by one: index 0 becomes free and s1000 lands at
  // index 1.
  EXPECT_EQ(d.blocks[0][0].name[0], '\0');
  EXPECT_EQ(d.blocks[0][1].name[0], 's');
  ASSERT_NE(make("zz-last", 512), nullptr);
  d = read_directory(10231);
  auto used0 = check_block(d.blocks[0], 0);
  EXPECT_EQ(used0.size(), 59u);
  EXPECT_EQ(used0.count("zz-last"), 1u);
  // Index 58 is the last of the 59 records. Order holds within a block and not across blocks,
  // since zz-last sits in block 0 while s1059 is in block 1.
  EXPECT_EQ(d.blocks[0][58].length, 512) << "highest name last";

  // Random creates and deletes across three and more blocks: after every
  // step each block is in order and the directory lists exactly the live
  // spectra with their lengths.
  std::mt19937 rng(5);
  // The model the directory is compared with, name to length. It starts with the 60 spectra now
  // live; random names begin with "r/" and so cannot clash with them.
  std::map<std::string, int32_t> want;
  for (auto& [n, p] : live_) want[n] = n == "zz-last" ? 512 : 256;
  for (int step = 0; step < 600; ++step) {
    // About two steps in three create and one deletes, a net gain near 200 over 600 steps. That
    // takes the 60 spectra to about 260, well past the 177 that three blocks hold. Below 20 live
    // spectra it always creates.
    const bool create = want.size() < 20 || rng() % 3 != 0;
    if (create) {
      std::string n = "r/" + std::to_string(rng() % 100000);
      // Creating a live name again could replace its mapping in live_, so a repeated draw is
      // skipped.
      if (want.count(n)) continue;
      const int32_t len = 256 * (1 + rng() % 4);
      ASSERT_NE(make(n, len), nullptr) << n;
      want[n] = len;
    } else {
      auto it = want.begin();
      std::advance(it, rng() % want.size());
      ASSERT_EQ(drop(it->first), 0);
      // Erased last, because drop() reads the name through the iterator.
      want.erase(it);
    }
    // The whole directory is compared on steps divisible by 25.
    if (step % 25 != 0) continue;
    d = read_directory(10231);
    std::map<std::string, int32_t> listed;
    for (size_t b = 0; b < d.blocks.size(); ++b)
      for (auto& [n, l] : check_block(d.blocks[b], static_cast<int>(b))) {
        EXPECT_EQ(listed.count(n), 0u) << n << " listed twice";
        listed[n] = l;
      }
    // Comparing the whole maps catches a missing name, an extra one and a wrong length alike.
    ASSERT_EQ(listed, want) << "step " << step;
  }
  EXPECT_GE(read_directory(10231).last, 3);
  for (auto& [n, l] : want) EXPECT_EQ(vd::lookup_length(n, 10231), l) << n;
}

TEST_F(Store, FullDirectoryRefusesAndLeavesNoObject) {
  own(MEM_STORE_PACKAGE, 7);
  sasLogging = 1;
  const int capacity = vd::kPackageBlocks * vd::kEntriesPerBlock;
  for (int i = 0; i < capacity; ++i) ASSERT_NE(make("f" + std::to_string(i), 256), nullptr) << i;
  testing::internal::CaptureStdout();
  EXPECT_EQ(make("one-more", 256), nullptr);
  // The printed line carries the spectrum's name, while errmsg holds the reason alone.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't record spectrum one-more\n");
  EXPECT_STREQ(errmsg, "Couldn't record spectrum");
  // An object left here would have no directory record through which it could be freed.
  EXPECT_FALSE(shm_exists(vd::object_name("one-more", 7)));
  EXPECT_EQ(read_directory(7).last, vd::kPackageBlocks - 1);
  // A freed record in the last block is reused.
  ASSERT_EQ(drop("f5000"), 0);
  // All other records are still taken, so this create can succeed only through the record just
  // freed.
  EXPECT_NE(make("one-more", 256), nullptr);
}

TEST_F(Store, BraskelReadsAndWritesCountsFromAnotherProcess) {
  own(MEM_STORE_SERVER, 10232);
  auto* p = static_cast<uint32_t*>(make("adc/17", 4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 1024; ++i) p[i] = 7 * i + 3;
  auto r = run({bin_path("memstore_peer"), "read", "10232", "adc/17", "0xabcd"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // 4096 bytes are 1024 counts. Count 0 is the stored 0xabcd, 43981 in decimal, and the last is 7
  // * 1023 + 3 = 7164 as the owner wrote it.
  EXPECT_EQ(r.out, "length 4096\ncounts 43981 " + std::to_string(7 * 1023 + 3) + "\nrelease 0\n");
  EXPECT_EQ(p[0], 0xabcdu) << "the reader's count reached the owner";

  // Names not listed, and ports with no directory, give nothing and create
  // nothing.
  r = run({bin_path("memstore_peer"), "read", "10232", "adc/18"});
  EXPECT_EQ(r.status, 1);
  r = run({bin_path("memstore_peer"), "read", "10299", "adc/17"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(entries_of_port(10299).empty());
}

TEST_F(Store, BraskelInThisProcess) {
  own(MEM_STORE_PACKAGE, 0);
  auto* p = static_cast<uint32_t*>(make("merge/Stat", 1024));
  ASSERT_NE(p, nullptr);
  p[5] = 99;
  sasBraskelPort(0);
  auto* q = static_cast<uint32_t*>(sasBraskel("merge/Stat"));
  ASSERT_NE(q, nullptr);
  // The object is mapped a second time at another address, so the value found in q[5] arrived
  // through shared memory and not through p.
  EXPECT_NE(q, p);
  EXPECT_EQ(q[5], 99u);
  EXPECT_EQ(sasGetSpecLen("merge/Stat"), 1024);
  EXPECT_EQ(sasGetSpecLen("missing"), 0);
  EXPECT_EQ(sasBraskel("missing"), nullptr);
  // A release needs the name and the address to belong together. The refused call leaves q mapped,
  // so the correct one after it succeeds.
  EXPECT_EQ(sasReleaseSpecMem("other", q), -1);
  EXPECT_EQ(sasReleaseSpecMem("merge/Stat", q), 0);
  EXPECT_EQ(sasReleaseSpecMem("merge/Stat", q), -1) << "released once";

  // A count object shorter than the directory says is not mapped.
  const std::string obj = vd::object_name("merge/Stat", 0);
  int fd = shm_open(obj.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // The directory still says 1024 bytes, so the object and its record now disagree.
  ASSERT_EQ(ftruncate(fd, 512), 0);
  close(fd);
  EXPECT_EQ(sasBraskel("merge/Stat"), nullptr);
  // The recorded size is put back before TearDown frees the spectrum through p.
  ASSERT_EQ(ftruncate(fd = shm_open(obj.c_str(), O_RDWR, 0), 1024), 0);
  close(fd);
  sasBraskelPort(-1);
}

TEST_F(Store, SecondOwnerOfALivePortIsRefused) {
  Background peer({bin_path("memstore_peer"), "own", "10233", "held:1024"}, "/tmp");
  // The peer starts on its own time. Once its spectrum is listed, it holds the directory.
  ASSERT_TRUE(eventually([&] { return vd::lookup_length("held", 10233).has_value(); }));
  // The owner's lock does not hold up others' use of the variable.
  int words[2] = {0, 0};
  EXPECT_EQ(readNetInt("VastrelBlock.10233", 0, 2, words), 0);
  EXPECT_EQ(words[0], 0);
  // Naming the owner succeeds even for a port in use; the refusal comes with the first create,
  // which needs the directory.
  own(MEM_STORE_SERVER, 10233);
  sasLogging = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(make("held", 256), nullptr);
  // A name the live owner does not hold is refused too, so the reason is the port and not a clash
  // of names.
  EXPECT_EQ(make("other", 256), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Spectrum directory of port 10233 is owned by another live process"), std::string::npos) << err;
  EXPECT_STREQ(errmsg, "Spectrum directory of port 10233 is owned by another live process");
  int dummy = 0;
  EXPECT_EQ(memFreeMem("held", &dummy), -1);
  // The live owner's directory and counts are untouched.
  EXPECT_EQ(vd::lookup_length("held", 10233), 1024);
  EXPECT_EQ(shm_size(vd::object_name("held", 10233)), 1024);
  auto r = run({bin_path("memstore_peer"), "read", "10233", "held"});
  // The peer filled 256 counts with i + 1, so the ends are 1 and 256. Called without a value, the
  // reader changes nothing.
  EXPECT_EQ(r.out, "length 1024\ncounts 1 256\nrelease 0\n");

  // Once the owner has gone, the port can be owned again.
  EXPECT_EQ(peer.stop(SIGTERM), 0);
  EXPECT_NE(peer.out().find("first held 1"), std::string::npos) << peer.out();
  EXPECT_TRUE(entries_of_port(10233).empty()) << "the owner released everything at exit";
  // The earlier refusal does not stick: the same process gets the port without naming its owner
  // again.
  EXPECT_NE(make("held", 256), nullptr) << errmsg;
}

TEST_F(Store, UnusableDirectoryVariableFailsWithItsReason) {
  const std::string planted = tr::object_name("VastrelBlock.10239");
  int fd = shm_open(planted.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  ASSERT_EQ(pwrite(fd, "not a variable", 14, 0), 14);
  close(fd);
  own(MEM_STORE_SERVER, 10239);
  sasLogging = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(make("x", 256), nullptr);
  testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 tests for a prefix; the reason after the colon is left
  // open.
  EXPECT_EQ(std::string(errmsg).rfind("Cannot attach spectrum directory of port 10239: ", 0), 0u) << errmsg;
  EXPECT_FALSE(shm_exists(vd::object_name("x", 10239)));
  shm_unlink(planted.c_str());
}

TEST_F(Store, DeadOwnersPortIsTakenOverAndStartsEmpty) {
  {
    Background peer({bin_path("memstore_peer"), "own", "10234", "a:256", "b:256"}, "/tmp");
    ASSERT_TRUE(eventually([&] { return vd::lookup_length("b", 10234).has_value(); }));
    // SIGKILL cannot be caught, so the peer's own freeing and closing never run and its directory
    // still lists a and b.
    peer.stop(SIGKILL);
  }
  own(MEM_STORE_SERVER, 10234);
  ASSERT_NE(make("c", 256), nullptr) << errmsg;
  Directory d = read_directory(10234);
  EXPECT_EQ(d.last, 0);
  auto used = check_block(d.blocks[0], 0);
  EXPECT_EQ(used, (std::map<std::string, int32_t>{{"c", 256}}));
}

TEST_F(Store, CloseReleasesEverything) {
  own(MEM_STORE_SERVER, 10235);
  for (int i = 0; i < 130; ++i) ASSERT_NE(make("c" + std::to_string(i), 256), nullptr);
  // 130 spectra fill two blocks of 59 and put 12 in a third, whose number is 2.
  EXPECT_EQ(read_directory(10235).last, 2);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(drop("c" + std::to_string(i)), 0);
  // Two spectra still held: their names go with the directory, their
  // mappings stay usable.
  auto* held = static_cast<uint8_t*>(live_.at("c128"));
  closeVastrel();
  EXPECT_TRUE(entries_of_port(10235).empty());
  held[0] = 1;
  EXPECT_EQ(read_directory(10235).last, -2);
  // The directory that listed these names is gone, so memFreeMem would refuse them. They are
  // unmapped by hand and taken out of live_ before TearDown.
  for (auto& [n, p] : live_) munmap(p, 256);
  live_.clear();
  closeVastrel();  // a second close does nothing
  // The process can own the port again, from an empty directory.
  ASSERT_EQ(memSetStoreOwner(MEM_STORE_SERVER, 10235), 0);
  ASSERT_NE(make("again", 256), nullptr);
  EXPECT_EQ(read_directory(10235).last, 0);
  // The create above attached the directory of port 10235, and the owner cannot change until it is
  // closed.
  EXPECT_EQ(memSetStoreOwner(MEM_STORE_SERVER, 10236), -1) << "not while attached";
}

TEST_F(Store, HeapBlocksByKindAndOwner) {
  own(MEM_STORE_SERVER, 10237);
  auto* h = static_cast<uint8_t*>(sasAllocMem(4, MHEADER, nullptr));
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(h[i], 0);
  auto* s = static_cast<uint8_t*>(sasAllocMem(1, MSTRINGS, nullptr));
  ASSERT_NE(s, nullptr);
  memset(s, 'x', 256);
  // Sizes count units of 256 bytes. Growing from 1 to 3 keeps the first 256 bytes and clears the
  // 512 added; the old pointer is replaced by the result.
  s = static_cast<uint8_t*>(sasAllocMem(3, MSTRINGS, s));
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(s[i], 'x');
  for (int i = 256; i < 768; ++i) ASSERT_EQ(s[i], 0);
  EXPECT_EQ(sasFreeMem(s, 3, MSTRINGS), 0);
  EXPECT_EQ(sasFreeMem(h, 4, MHEADER), 0);
  for (int kind : {static_cast<int>(MCOUNTS), 9}) {
    // Cleared in each round so that the code left by the first kind cannot satisfy the check for
    // the second.
    SASerrno = 0;
    EXPECT_EQ(sasAllocMem(1, kind, nullptr), nullptr);
    EXPECT_EQ(SASerrno, 0x01010008);
    EXPECT_STREQ(errmsg, "No memory for spectrum");
  }
  EXPECT_EQ(sasAllocMem(0, MHEADER, nullptr), nullptr);
  closeVastrel();
  // The package serves counts from the heap too.
  ASSERT_EQ(memSetStoreOwner(MEM_STORE_PACKAGE, 0), 0);
  void* c = sasAllocMem(2, MCOUNTS, nullptr);
  EXPECT_NE(c, nullptr);
  sasFreeMem(c, 2, MCOUNTS);
}

// The server's fault handler, as the guard expects it.
void guard_handler(int) {
  // A non-zero sasLocation means guarded zeroing is under way. It is cleared before the jump, so a
  // later fault outside the guard ends the process with 99 instead of jumping to a stale
  // environment. Returning normally would repeat the faulting write.
  if (sasLocation) {
    sasLocation = 0;
    siglongjmp(sasJmpEnv, 1);
  }
  _exit(99);
}

// Last: it mounts a small file system over /dev/shm.
TEST_F(Store, ZeroingFaultOnAFullFileSystemFailsCleanly) {
  // Setting the size of a 1 MiB object succeeds on tmpfs because pages are taken when first
  // written. With 64k in all, the zeroing runs out of pages and raises SIGBUS. Mounting needs
  // root.
  ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k,mode=1777"), 0) << strerror(errno);
  struct sigaction sa {}, old_bus {};
  sa.sa_handler = guard_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &old_bus);
  own(MEM_STORE_SERVER, 10238);
  sasLogging = 1;
  // The second round shows that the first left the guard armed again, SIGBUS unblocked and the
  // pages given back.
  for (int round = 0; round < 2; ++round) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(make("big", 1 << 20), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SIGBUS: couldn't write to spectrum big\n");
    EXPECT_STREQ(errmsg, "SIGBUS: couldn't write to spectrum");
    EXPECT_FALSE(shm_exists(vd::object_name("big", 10238)));
    EXPECT_EQ(vd::lookup_length("big", 10238), std::nullopt);
  }
  EXPECT_NE(make("small", 1024), nullptr) << "the next create is served";
  // Called by hand because umount fails while mappings into the file system remain. The
  // framework's own call later finds live_ empty and the directory closed.
  TearDown();
  sigaction(SIGBUS, &old_bus, nullptr);
  EXPECT_EQ(umount("/dev/shm"), 0);
}

}  // namespace
