// The shared-memory spectrum store: entries, records, layouts and the
// objects in /dev/shm (run in a private /dev/shm).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "korbast.h"
#include "shm_store.h"
#include "testsupport.h"

namespace shm = plosk::shm;

namespace {

// Drives the shared-memory store through its process-wide state and checks the result both in the
// mapped records and in the objects under /dev/shm. The usual path is initShmSystem for the
// control table, checkShmUser to make one uid and directory current, claims that fill records,
// then shmCreateSegments, which gives each claimed area its offset. Addresses can be had only
// after that layout. Selecting another directory repoints userentry and the record pointers, so
// each check refers to the entry selected last. A missing object counts as size -1 here, which
// keeps it apart from an empty one.
off_t object_size(const std::string& name) {
  struct stat st;
  if (stat(("/dev/shm" + name).c_str(), &st) != 0) return -1;
  return st.st_size;
}

bool object_exists(const std::string& name) { return object_size(name) >= 0; }

class Store : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can rely on a mapped control
  // table.
  void SetUp() override {
    ASSERT_EQ(initShmSystem(), 0);
    user.uid = 1000;
    user.gid = 1000;
  }
  void TearDown() override {
    // Remove every directory this test made, then the table itself.
    for (int i = 0; i < shm::kEntries; ++i) {
      // A zero path length is what marks an entry as free. The uid cannot do so, because root's is
      // 0 as well.
      if (sysShmAddr[i].chars == 0) continue;
      USER u{};
      u.uid = sysShmAddr[i].uid;
      std::string dir(sysShmAddr[i].directory);
      // zapShmUser works on the current entry only, so each entry is first selected with its own
      // uid and directory.
      if (checkShmUser(&u, dir.c_str()) == 0) zapShmUser();
    }
    // Unlinking only takes the name away and leaves existing mappings alive, so the process lets
    // go of them too before the next test builds a new table.
    pellorin::shm_detach_all();
    shm_unlink("/shmcontrol");
  }
  // Claims areas in the current directory.
  void claim(const char* name, uint32_t size) { ASSERT_EQ(shmAllocateSpectrumSpace(name, size), 0) << name; }

  USER user{};
};

TEST_F(Store, FirstRequestClaimsLowestEntryAndMakesUserObject) {
  // 37888 bytes come to 148 for each of 256 entries.
  EXPECT_EQ(object_size("/shmcontrol"), 37888);
  struct stat st;
  ASSERT_EQ(stat("/dev/shm/shmcontrol", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  EXPECT_EQ(userentry, 0);
  EXPECT_EQ(sysShmAddr[0].uid, 1000);
  EXPECT_EQ(sysShmAddr[0].chars, 7);
  EXPECT_STREQ(sysShmAddr[0].directory, "/data/a");
  // 180264 is 40 bytes ahead of the first record plus 4096 records of 44 bytes. The object has its
  // full size from the start, whatever is claimed later.
  EXPECT_EQ(object_size("/shmuser.0"), 180264);
  // The counts get an object of their own only at the first layout, since their total size is not
  // known before.
  EXPECT_FALSE(object_exists("/shmspectra.0"));
  EXPECT_EQ(shmHdrDesc->version, 0x403);
  EXPECT_EQ(shmHdrDesc->maxShmSpec, 4096);
  EXPECT_EQ(shmHdrDesc->maxShmSegSize, 0x400000);
  EXPECT_NE(user.time, 0u);
  for (int i = 0; i < shm::kRecords; ++i) ASSERT_EQ(shmSpecDesc[i].chars, 0);

  // Another directory and another user each get the next entry; the first
  // directory keeps its entry.
  ASSERT_EQ(checkShmUser(&user, "/data/b"), 0);
  EXPECT_EQ(userentry, 1);
  USER other{};
  other.uid = 1001;
  ASSERT_EQ(checkShmUser(&other, "/data/a"), 0);
  EXPECT_EQ(userentry, 2);
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  EXPECT_EQ(userentry, 0);
}

TEST_F(Store, EntryOfRootIsNotTakenAsFree) {
  // The zeroed USER has uid 0, the same value a cleared entry holds, so a search for uid 0 would
  // hand this entry out twice.
  USER root{};
  ASSERT_EQ(checkShmUser(&root, "/root/spectra"), 0);
  EXPECT_EQ(userentry, 0);
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  EXPECT_EQ(userentry, 1) << "uid 0 must not mark an entry as free";
}

TEST_F(Store, LayoutPlacesAreasInRecordOrderAndCarriesCounts) {
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  claim("/data/a/s1", 4096);
  claim("/data/a/s2", 1024);
  claim("/data/a/s3", 512);
  // A claim fills in the record but leaves the segment index at -1 until a layout places the area.
  EXPECT_EQ(shmSpecDesc[0].shmdesc_index, -1);
  EXPECT_EQ(shmSpectrumCreated("/data/a/s1"), nullptr) << "not placed before the layout";
  // Failure is the all-ones pointer here, as with shmat, while shmSpectrumCreated answers null.
  // Callers must test for the right one.
  EXPECT_EQ(shmGetMemBase("/data/a/s1"), reinterpret_cast<void*>(-1));

  ASSERT_EQ(shmCreateSegments(), 0);
  EXPECT_EQ(pShmSys->usage, 1);
  // Areas lie end to end in record order: 4096 + 1024 + 512 = 5632, and each offset is the sum of
  // the sizes before it.
  EXPECT_EQ(object_size("/shmspectra.0"), 5632);
  EXPECT_EQ(shmSpecDesc[0].shmdesc_offset, 0u);
  EXPECT_EQ(shmSpecDesc[1].shmdesc_offset, 4096u);
  EXPECT_EQ(shmSpecDesc[2].shmdesc_offset, 5120u);
  EXPECT_EQ(shmSegDesc->size, 5632u);

  // The server's writes are what another process sees in the object.
  auto* s3 = static_cast<uint8_t*>(shmGetMemBase("/data/a/s3"));
  ASSERT_NE(s3, reinterpret_cast<void*>(-1));
  memset(s3, 0x5A, 512);
  // This descriptor stays open over the next layout on purpose, to watch the same object from
  // outside the server's mapping.
  int fd = shm_open("/shmspectra.0", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  uint8_t byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, 5120 + 100), 1);
  EXPECT_EQ(byte, 0x5A);

  // Deleting the middle one and laying out again moves s3 down with its
  // counts; the freed record is free.
  ASSERT_EQ(shmDeallocateSpectrumSpace("/data/a/s2"), 0);
  EXPECT_EQ(shmSpecDesc[1].chars, 0);
  ASSERT_EQ(shmCreateSegments(), 0);
  // 4096 + 512: the space of the deleted area is closed up, not kept as a gap.
  EXPECT_EQ(object_size("/shmspectra.0"), 4608);
  EXPECT_EQ(shmSpecDesc[2].shmdesc_offset, 4096u);
  // Byte 4607 is the last one of s3 at its new place. Before the move it belonged to s2, so
  // finding 0x5A through the old descriptor shows that the counts moved and that the object was
  // not replaced by a new one.
  ASSERT_EQ(pread(fd, &byte, 1, 4096 + 511), 1);
  EXPECT_EQ(byte, 0x5A);
  close(fd);

  // A new spectrum takes the free record, so it is placed second and the
  // area of s3 moves up again; the new area starts zeroed.
  claim("/data/a/s4", 256);
  ASSERT_EQ(shmCreateSegments(), 0);
  EXPECT_EQ(shmSpecDesc[1].shmdesc_offset, 4096u);
  EXPECT_EQ(shmSpecDesc[2].shmdesc_offset, 4352u);
  // Lookups take the bare name as well as the full path. Addresses must be fetched again after a
  // layout, because areas move.
  auto* s4 = static_cast<uint8_t*>(shmGetMemBase("s4"));
  s3 = static_cast<uint8_t*>(shmGetMemBase("s3"));
  // These bytes held the counts of s3 until this layout, so zeros show that the area was cleared
  // after s3 had moved up to 4352.
  EXPECT_EQ(s4[0], 0);
  EXPECT_EQ(s4[255], 0);
  EXPECT_EQ(s3[0], 0x5A);
  EXPECT_EQ(s3[511], 0x5A);
}

TEST_F(Store, LayoutLogsRecordsAndSegmentWithoutTheLoggingSwitch) {
  // Pellorin never switches library logging on; the layout's lines still
  // reach the log echo (debug bit 0x4000).
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  claim("/data/a/s1", 4096);
  claim("/data/a/s2", 1024);
  const int32_t saved = sasDebug;
  sasDebug = 0x4000;
  testing::internal::CaptureStdout();
  const int rc = shmCreateSegments();
  const std::string out = testing::internal::GetCapturedStdout();
  // Restored before the first assertion, since a fatal failure returns at once and would leave the
  // debug bits set for later tests.
  sasDebug = saved;
  ASSERT_EQ(rc, 0);
  EXPECT_NE(out.find("Shared memory segment creation, (size=00001000 [spec 0])\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Shared memory segment creation, (size=00000400 [spec 1])\n"), std::string::npos) << out;
  // The segment line carries the total in hexadecimal: 0x1000 + 0x400 = 0x1400, or 5120 bytes.
  EXPECT_NE(out.find("Shared memory segment creation, (size=00001400 [seg 0])\n"), std::string::npos) << out;
}

TEST_F(Store, ClaimRulesForNamesAndSizes) {
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  claim("/data/a/x", 100);
  EXPECT_EQ(shmHdrDesc->numShmSpec, 1);
  // A known name with another size is refused, not resized. With the same size the claim succeeds
  // again.
  EXPECT_EQ(shmAllocateSpectrumSpace("/data/a/x", 200), 0x01010022);
  EXPECT_STREQ(errmsg, "Shm segment creation failure");
  claim("/data/a/x", 100);
  EXPECT_EQ(shmHdrDesc->numShmSpec, 2) << "a repeated claim still counts";
  EXPECT_EQ(shmSpecDesc[1].chars, 0) << "and reuses its record";

  const std::string n30(30, 'n'), n31(31, 'n');
  // Thirty characters is the longest name a record takes. The directory part does not count
  // towards it.
  claim(("/data/a/" + n30).c_str(), 4);
  EXPECT_EQ(checkShmName(n30.c_str()), 0);
  EXPECT_EQ(shmAllocateSpectrumSpace(("/data/a/" + n31).c_str(), 4), 0x01010022);

  EXPECT_EQ(checkShmName("nosuch"), -1);
  EXPECT_EQ(SASerrno, 0x01010004);
  EXPECT_EQ(shmDeallocateSpectrumSpace("/data/a/nosuch"), -1);
}

TEST_F(Store, AllRecordsInUse) {
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  for (int i = 0; i < shm::kRecords; ++i) claim(("s" + std::to_string(i)).c_str(), 4);
  // A full record table answers -1, unlike the 0x01010022 of a refused name or size.
  EXPECT_EQ(shmAllocateSpectrumSpace("one_more", 4), -1);
  ASSERT_EQ(shmCreateSegments(), 0);
  // The refused claim adds nothing: 4096 areas of 4 bytes give exactly 16384.
  EXPECT_EQ(object_size("/shmspectra.0"), 4 * 4096);
}

TEST_F(Store, DirectoryLengthLimit) {
  const std::string d126 = "/" + std::string(125, 'd');
  const std::string d127 = "/" + std::string(126, 'd');
  EXPECT_EQ(checkShmUser(&user, d126.c_str()), 0);
  EXPECT_EQ(checkShmUser(&user, d127.c_str()), -1);
  EXPECT_STREQ(errmsg, "Shm segment connection failure");
  // The failed call also drops the entry of d126 that was current, so later calls cannot write
  // into the wrong directory's store.
  EXPECT_EQ(pShmSys, nullptr);
}

TEST_F(Store, FullControlTable) {
  for (int i = 0; i < shm::kEntries; ++i)
    ASSERT_EQ(checkShmUser(&user, ("/d" + std::to_string(i)).c_str()), 0) << i;
  EXPECT_EQ(checkShmUser(&user, "/one/more"), -1);
  EXPECT_STREQ(errmsg, "Shm segment connection failure");
  EXPECT_EQ(checkShmUser(&user, "/d17"), 0) << "existing directories still attach";
  // Entries were handed out from the lowest up, so "/d17" sits in entry 17. Attaching to it needs
  // no free entry.
  EXPECT_EQ(userentry, 17);
}

TEST_F(Store, RestartReLaysOutWithCurrentSizes) {
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  claim("a", 1000);
  claim("b", 24);
  ASSERT_EQ(shmCreateSegments(), 0);
  static_cast<uint8_t*>(shmGetMemBase("b"))[0] = 7;
  claim("c", 2000);  // claimed but not placed before the "restart"

  // Stands in for the server's exit: the mappings go, but the objects and their records stay in
  // /dev/shm.
  pellorin::shm_detach_all();
  ASSERT_EQ(initShmSystem(), 0);
  for (int i = 0; i < shm::kEntries; ++i) ASSERT_EQ(sysShmAddr[i].shmaddr, 0u);
  // Attaching is enough to lay the store out again. No call to shmCreateSegments follows, yet "c"
  // is placed below.
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  EXPECT_EQ(userentry, 0);
  // 1000 + 24 + 2000 = 3024, with "c" starting at 1000 + 24 = 1024.
  EXPECT_EQ(object_size("/shmspectra.0"), 3024);
  EXPECT_EQ(shmSpecDesc[2].shmdesc_index, 0);
  EXPECT_EQ(shmSpecDesc[2].shmdesc_offset, 1024u);
  EXPECT_EQ(static_cast<uint8_t*>(shmGetMemBase("b"))[0], 7);
}

TEST_F(Store, ServerKeepsItsOwnOffsetsAgainstEditedRecords) {
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  claim("a", 64);
  claim("b", 64);
  ASSERT_EQ(shmCreateSegments(), 0);
  void* b = shmGetMemBase("b");
  // Another process moves the record far outside the object.
  shmSpecDesc[1].shmdesc_offset = 0x7FFFFFF0;
  shmSpecDesc[1].size = 0x10000000;
  // The address comes from what the server itself noted at layout. With the edited offset it would
  // point almost 2 GiB past a 128-byte object.
  EXPECT_EQ(shmGetMemBase("b"), b);
  uint32_t len = 0;
  EXPECT_EQ(pellorin::shm_area("b", &len), b);
  // The length is likewise the one laid out, not the 0x10000000 now in the record.
  EXPECT_EQ(len, 64u);
  // A name made too long in the record no longer matches anything.
  shmSpecDesc[0].chars = 200;
  EXPECT_EQ(checkShmName("a"), -1);
}

// Lookups by name follow the server's own deletes and claims, records other
// processes rewrite, and the entry that is current.
TEST_F(Store, RecordLookupFollowsDeletesClaimsAndEditedRecords) {
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  for (const char* n : {"a", "b", "c"}) claim(n, 64);
  EXPECT_EQ(checkShmName("b"), 0);
  ASSERT_EQ(shmDeallocateSpectrumSpace("b"), 0);
  EXPECT_EQ(checkShmName("b"), -1);
  EXPECT_EQ(shmDeallocateSpectrumSpace("b"), -1);
  claim("d", 64);  // takes the freed record
  // The name is read with its stored length, so the check does not depend on a terminator.
  EXPECT_EQ(std::string(shmSpecDesc[1].name, shmSpecDesc[1].chars), "d");
  EXPECT_EQ(checkShmName("d"), 0);
  EXPECT_EQ(checkShmName("b"), -1);

  // Another process renames "c" to "x", and gives record 0 the name "c".
  memcpy(shmSpecDesc[2].name, "x", 1);
  // Nothing told the server of the rename, so a lookup has to compare with the record as it stands
  // now and not trust remembered names alone.
  EXPECT_EQ(checkShmName("x"), 0);
  memcpy(shmSpecDesc[0].name, "c", 1);
  EXPECT_EQ(checkShmName("a"), -1);
  // The server claimed "c" in record 2, but the delete must follow the name to record 0. Going by
  // memory would free the area now called "x".
  ASSERT_EQ(shmDeallocateSpectrumSpace("c"), 0);
  EXPECT_EQ(shmSpecDesc[0].chars, 0) << "the record that carries the name now";
  EXPECT_EQ(std::string(shmSpecDesc[2].name, shmSpecDesc[2].chars), "x");
  EXPECT_EQ(checkShmName("c"), -1);

  // Another entry with the same names has records of its own.
  ASSERT_EQ(checkShmUser(&user, "/data/b"), 0);
  EXPECT_EQ(checkShmName("d"), -1);
  claim("x", 64);
  claim("d", 64);
  EXPECT_EQ(std::string(shmSpecDesc[1].name, shmSpecDesc[1].chars), "d");
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  // "d" is in record 1 of both entries, so this delete must work on the entry selected just
  // before.
  ASSERT_EQ(shmDeallocateSpectrumSpace("d"), 0);
  EXPECT_EQ(shmSpecDesc[1].chars, 0);
  EXPECT_EQ(checkShmName("x"), 0);

  // A store removed and made again knows none of the old names.
  EXPECT_EQ(zapShmUser(), 0);
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  EXPECT_EQ(checkShmName("x"), -1);
  claim("y", 64);
  EXPECT_EQ(checkShmName("y"), 0);
}

TEST_F(Store, DeleteAllRemovesObjectsAndEntry) {
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  claim("a", 64);
  ASSERT_EQ(shmCreateSegments(), 0);
  ASSERT_TRUE(object_exists("/shmspectra.0"));
  EXPECT_EQ(zapShmUser(), 0);
  EXPECT_FALSE(object_exists("/shmspectra.0"));
  EXPECT_FALSE(object_exists("/shmuser.0"));
  // With length and uid cleared, the entry is free for the next request.
  EXPECT_EQ(sysShmAddr[0].chars, 0);
  EXPECT_EQ(sysShmAddr[0].uid, 0);
  EXPECT_EQ(pShmSys, nullptr);
  EXPECT_EQ(zapShmUser(), 0) << "nothing current: nothing to do";
}

std::string unmapped;
// The hook is a plain function pointer and cannot capture anything, so the paths are gathered in a
// string at namespace scope.
void note_unmap(const char* path) { unmapped += std::string(path) + ";"; }

TEST_F(Store, ResetEmptiesTheCurrentStore) {
  ASSERT_EQ(checkShmUser(&user, "/data/a"), 0);
  claim("a", 64);
  claim("b", 64);
  ASSERT_EQ(shmCreateSegments(), 0);
  shmUnmapPathHook = note_unmap;
  // The return value is the number passed in. The hook runs once per spectrum, with the directory
  // joined to the name, in record order.
  EXPECT_EQ(shmInitTable(10), 10);
  shmUnmapPathHook = nullptr;
  EXPECT_EQ(unmapped, "/data/a/a;/data/a/b;");
  EXPECT_EQ(shmHdrDesc->numShmSpec, 0);
  EXPECT_EQ(shmSpecDesc[0].chars, 0);
  EXPECT_EQ(shmSpecDesc[0].shmdesc_index, -1);
  EXPECT_EQ(pShmSys->usage, 0);
  EXPECT_FALSE(object_exists("/shmspectra.0"));
  // Unlike zapShmUser, a reset keeps the entry and its record object and drops only the counts.
  EXPECT_TRUE(object_exists("/shmuser.0"));
  EXPECT_EQ(shmGetMemBase("a"), reinterpret_cast<void*>(-1));
}

TEST(StoreStart, RefusesPlantedControlTable) {
  int fd = shm_open("/shmcontrol", O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  // The umask may have taken bits from the mode given to shm_open, so the mode is set again
  // explicitly.
  fchmod(fd, 0666);
  // The size is the correct one, so the refusal cannot be put down to a short table.
  ASSERT_EQ(ftruncate(fd, 37888), 0);
  close(fd);
  EXPECT_EQ(initShmSystem(), -1);
  // One of another user's: refused, naming its owner, and left as it is.
  ASSERT_EQ(chown("/dev/shm/shmcontrol", plosk::test::kOtherUid, plosk::test::kOtherUid), 0);
  int ret = 0;
  const std::string out = plosk::test::capture_stdout([&] { ret = initShmSystem(); });
  EXPECT_EQ(ret, -1);
  EXPECT_NE(out.find("Unable to connect to memory /shmcontrol (belongs to uid 2002)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Unable to create memory /shmcontrol (/dev/shm/shmcontrol belongs to uid 2002)\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(object_exists("/shmcontrol"));
  shm_unlink("/shmcontrol");
  // A table too small to hold 256 entries is refused as well.
  fd = shm_open("/shmcontrol", O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(fd, 100), 0);
  close(fd);
  EXPECT_EQ(initShmSystem(), -1);
  shm_unlink("/shmcontrol");
}

TEST(StoreRecords, AddressWordAndOldStores) {
  EXPECT_EQ(shm::address_word(5) >> 24, 5u);
  // The word packs the entry number into the top byte and the object size into the low 24 bits:
  // entry 5 gives 0x0502C028, where 0x2C028 is 180264.
  EXPECT_EQ(shm::address_word(5) & 0xFFFFFF, 180264u);
  EXPECT_EQ(shm::address_word(255) >> 24, 255u);

  alignas(4) static uint8_t object[180264];
  SHM_HDR_DESC h{};
  // The version decides where the records begin: at byte 36 for 0x401, at byte 40 for 0x403.
  h.version = 0x401;
  memcpy(object, &h, sizeof h);
  SHM_SPEC_DESC r{};
  r.chars = 3;
  memcpy(r.name, "old", 3);
  r.size = 77;
  memcpy(object + 36, &r, sizeof r);
  SHM_SPEC_DESC got{};
  ASSERT_TRUE(shm::read_record(object, sizeof object, 0, &got));
  EXPECT_EQ(got.size, 77u);
  EXPECT_STREQ(got.name, "old");
  h.version = 0x403;
  memcpy(object, &h, sizeof h);
  memcpy(object + 40, &r, sizeof r);
  ASSERT_TRUE(shm::read_record(object, sizeof object, 0, &got));
  EXPECT_EQ(got.size, 77u);
  // Record 4095 starts at 40 + 4095 * 44 = 180220, far beyond the 1000 bytes said to be mapped.
  EXPECT_FALSE(shm::read_record(object, 1000, 4095, &got)) << "outside the mapped bytes";
}

// The text after the last slash is returned, unless that slash is the first character: "/abc"
// stays whole, while "abc/" leaves an empty name.
TEST(StorePaths, Prunetail) {
  EXPECT_STREQ(prunetail("dir/abc"), "abc");
  EXPECT_STREQ(prunetail("/abc"), "/abc");
  EXPECT_STREQ(prunetail("abc/"), "");
  EXPECT_STREQ(prunetail("abc"), "abc");
  EXPECT_STREQ(prunetail("/a/b/c"), "c");
}

TEST(StorePaths, ProcessDirectory) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/pdirXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  EXPECT_EQ(std::string(process_directory((d + "/").c_str())), d);
  EXPECT_EQ(std::string(process_directory((d + "/spectrum").c_str())), d) << "a file in it";
  EXPECT_EQ(process_directory("/no/such/dir/at/all"), nullptr);
  EXPECT_EQ(SASerrno, 0x01010004);
  EXPECT_STREQ(errmsg, "Validate error - Unable to chdir");
  EXPECT_EQ(process_shm_directory("/no/such/dir/at/all"), nullptr);
  // The same missing directory gives another code here than process_directory does, 0x01010008
  // against 0x01010004.
  EXPECT_EQ(SASerrno, 0x01010008);
  EXPECT_STREQ(process_directory("bare"), "");
  rmdir(dir);
}

}  // namespace
