// The master's store lookup against store objects the test makes itself,
// with a libqx of the test's own that answers the address and geometry
// inquiries: the key taken from the address word's top byte (unsigned), the
// store version check, and records found by name with the lead detected
// from their size.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ebtest.h"
#include "qx.h"
#include "qxstore.h"
#include "shm_records.h"

// ---- the test's libqx ------------------------------------------------------

namespace fake {
// Handed out unchanged by QXinquireAddress; the tests build it with shm::address_word(key) so that
// the key matches the object they made.
int address_word = 0;
// Any value but 0 makes the address inquiry fail.
int address_result = 0;
// The default geometry is one dimension of 64 channels. With type 5 the tests expect 256 bytes of
// counts, that is 4 bytes a channel.
int dimension = 1, ranges[3] = {64, 0, 0}, type = 5;
}  // namespace fake

extern "C" {
// These definitions have C linkage so that the code under test links against them. Calls that the
// tests do not steer just report success with 0.
int QXerrno = 0;
const char* QXerrorMessage(int) { return "fake error"; }
int QXsetExperimentPath(const char*) { return 0; }
int QXconnectExperiment(const char*) { return 0; }
int QXcreateExperiment(const char*) { return 0; }
int QXsetApparatusPath(const char*) { return 0; }
int QXattachApparatus(const char*) { return 0; }
int QXauthorise(const char*, const char*) { return 0; }
int QXclaimApparatus(const char*) { return 0; }
int QXcreateSpectrum(const char*, int, const int*, const int*, int, int) { return 0; }
int QXcreate1dSpectrum(const char*, int, int, int, int) { return 0; }
int QXcreate2dSpectrum(const char*, int, int, int, int, int, int) { return 0; }
int QXdeleteSpectrum(const char*) { return 0; }
int QXwrite1dSpectrum(const char*, int, int, const void*, int) { return 0; }
int QXwrite2dSpectrum(const char*, int, int, int, int, const void*, int) { return 0; }
int QXwriteInformation(const char*, int, const char*) { return 0; }
int QXspectrumErrorReport(const char*, char* text) {
  text[0] = '\0';
  return 0;
}
// The name is ignored, so every spectrum has the geometry currently set in fake. All three entries
// of bases and ranges are written even for one dimension, so the caller's arrays must hold three
// ints.
int QXinquireSpectrum(const char*, int* dimension, int* bases, int* ranges, int* layout, int* type) {
  *dimension = fake::dimension;
  for (int i = 0; i < 3; ++i) {
    bases[i] = 0;
    ranges[i] = fake::ranges[i];
  }
  *layout = 0;
  *type = fake::type;
  return 0;
}
// On failure the caller's address is left unwritten and only QXerrno and the -1 tell of it.
int QXinquireAddress(const char*, int* address) {
  if (fake::address_result != 0) {
    QXerrno = 0x30004;
    return -1;
  }
  *address = fake::address_word;
  return 0;
}
}

namespace {

namespace shm = plosk::shm;

// A user object "/shmuser.<key>" holding the given records.
void make_user_object(int key, int32_t version, const std::vector<SHM_SPEC_DESC>& records) {
  // Value-initialised, so records past the given list are all zero. The list must fit the spectrum
  // table, as the copy loop has no bound of its own.
  shm::UserObject u{};
  u.header.version = version;
  u.header.maxShmSpec = shm::kRecords;
  for (size_t i = 0; i < records.size(); ++i) u.spectrum[i] = records[i];
  const std::string name = shm::kUserPrefix + std::to_string(key);
  // O_TRUNC lets a test write the same key again with other records, as is done with key 1.
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, &u, sizeof u), static_cast<ssize_t>(sizeof u));
  close(fd);
}

// The name is stored by length without a copied terminator, so it must fit r.name and the 8-bit
// count. An index of -1 stands for a record that is not placed yet.
SHM_SPEC_DESC record(const char* name, int32_t index, uint32_t offset, uint32_t size) {
  SHM_SPEC_DESC r{};
  r.chars = static_cast<uint8_t>(std::strlen(name));
  std::memcpy(r.name, name, r.chars);
  r.shmdesc_index = index;
  r.shmdesc_offset = offset;
  r.size = size;
  return r;
}

class QxStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ebtest::master_setup();
    eb::shmhist_reset_spectable();
    // Resource name and directory make up the looked-up paths: "eb" and "/data" give
    // "/eb//data/hits", with a double slash because the directory brings its own.
    std::snprintf(eb::ebsh->resource_name, sizeof eb::ebsh->resource_name, "eb");
    std::snprintf(eb::ebsh->specdir, sizeof eb::ebsh->specdir, "/data");
    ASSERT_EQ(eb::hist1d_define("hits", nullptr, 64), 0);
    // The fake values are globals that outlive a test, so what an earlier test changed is put back
    // here.
    fake::address_result = 0;
    fake::dimension = 1;
    fake::ranges[0] = 64;
    fake::type = 5;
  }
};

TEST_F(QxStore, KeyOfTheAddressWordIsItsTopByteUnsigned) {
  // Key 133: the word is negative as an int.
  make_user_object(133, 0x403, {record("other", 0, 0, 100), record("hits", 0, 100, 256)});
  // 133 is 0x85, so the top bit of the word is set. Taking the byte with its sign would give 133 -
  // 256 = -123 and miss the object.
  fake::address_word = static_cast<int>(shm::address_word(133));
  ASSERT_LT(fake::address_word, 0);
  eb::SpectrumStore* store = eb::qx_spectrum_store();
  std::string out = ebtest::capture_stdout([&] { EXPECT_EQ(store->store_key(), 133); });
  EXPECT_NE(out.find("shmhist_connect_main: sysShmAddr="), std::string::npos) << out;
  EXPECT_EQ(eb::ebsh->sysShmid, 133);

  // Records by name; only a placed one counts.
  eb::StoreArea a{};
  ASSERT_TRUE(store->find_area("/eb//data/hits", &a));
  EXPECT_EQ(a.offset, 100);
  EXPECT_EQ(a.size, 256);
  EXPECT_FALSE(store->find_area("/eb//data/none", &a));
  shm_unlink("/shmuser.133");
}

TEST_F(QxStore, AreasBehindALeadAndAreasOfAnotherSize) {
  // Record sizes with the 512-byte lead, of the counts alone, and of
  // neither; and a record not placed yet.
  make_user_object(1, 0x403,
                   {record("hits", 0, 0, 256 + 512), record("plain", 0, 768, 256), record("odd", 0, 1024, 300),
                    record("later", -1, 0, 256)});
  fake::address_word = static_cast<int>(shm::address_word(1));
  eb::SpectrumStore* store = eb::qx_spectrum_store();
  ASSERT_EQ(store->store_key(), 1);
  eb::StoreArea a{};
  ASSERT_TRUE(store->find_area("/eb//data/hits", &a));
  EXPECT_EQ(a.offset, 512);
  EXPECT_EQ(a.size, 256);
  ASSERT_TRUE(store->find_area("/eb//data/plain", &a));
  EXPECT_EQ(a.offset, 768);
  std::string out = ebtest::capture_stdout([&] { EXPECT_FALSE(store->find_area("/eb//data/odd", &a)); });
  EXPECT_NE(out.find("store record of odd holds 300 bytes for 256 bytes of counts"), std::string::npos) << out;
  EXPECT_FALSE(store->find_area("/eb//data/later", &a));
  // 2-D 16-bit counts: 8 x 6 x 2 bytes.
  fake::dimension = 2;
  fake::ranges[0] = 8;
  fake::ranges[1] = 6;
  fake::type = 3;
  make_user_object(1, 0x403, {record("map", 0, 40, 96)});
  // The key is asked for again after the object was rewritten, before any lookup in the new
  // records.
  ASSERT_EQ(store->store_key(), 1);
  ASSERT_TRUE(store->find_area("/eb//data/map", &a));
  EXPECT_EQ(a.offset, 40);
  EXPECT_EQ(a.size, 96);
  shm_unlink("/shmuser.1");
}

TEST_F(QxStore, OldStoreOrNoAddressFailsTheSetUp) {
  // 0x401 is below the required 4.2, whereas the 0x403 of the other tests is accepted.
  make_user_object(2, 0x401, {record("hits", 0, 0, 256)});
  fake::address_word = static_cast<int>(shm::address_word(2));
  eb::set_spectrum_store(eb::qx_spectrum_store());
  std::string out = ebtest::capture_stdout([] { EXPECT_EQ(eb::shmhist_setup(), -1); });
  EXPECT_NE(out.find("EB: Wrong pellorin version (should be >= 4.2)\n"), std::string::npos) << out;

  // Now the address inquiry itself fails, so the set-up ends with the other message.
  fake::address_result = -1;
  out = ebtest::capture_stdout([] { EXPECT_EQ(eb::shmhist_setup(), -1); });
  EXPECT_NE(out.find("EB: Setup exiting due to following error ...\n"), std::string::npos) << out;
  // The store is set globally, so it is taken out again for the tests that follow.
  eb::set_spectrum_store(nullptr);
  shm_unlink("/shmuser.2");
}

}  // namespace
