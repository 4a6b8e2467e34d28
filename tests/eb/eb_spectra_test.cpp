// The statistics spectrum table: declarations by the stages, the master's
// placement of the table's spectra in the store's spectrum object (with a
// store client of the test's own), zeroing, increments and map files.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "ebtest.h"

using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

class Spectra : public ::testing::Test {
 protected:
  EBshared* b = nullptr;
  void SetUp() override {
    ebtest::master_setup();
    b = eb::ebsh;
    eb::shmhist_reset_spectable();
    eb::shmhist_initialise();
    eb::hist_init();
    eb::set_spectrum_store(nullptr);
    std::snprintf(b->resource_name, sizeof b->resource_name, "eb");
    std::snprintf(b->specdir, sizeof b->specdir, "%s", dir.path().c_str());
  }
  TempDir dir;
};

TEST_F(Spectra, DeclarationsFillTheTable) {
  int slot1 = -5, slot2 = -5;
  EXPECT_EQ(eb::hist1d_define("one", &slot1, 0), 0);
  EXPECT_EQ(eb::hist2d_define("two", &slot2, 0, 0), 0);
  EXPECT_EQ(eb::shmhist_define_spectrum("odd", 2, 0, 3, 0, 0, 0, 0), 0);
  ASSERT_EQ(b->nspectra, 3);
  const spectable& one = b->spectable[0];
  EXPECT_EQ(one.dimensions, 1);
  EXPECT_EQ(one.precision, 4);
  EXPECT_EQ(one.ranges[0], 16384);
  EXPECT_EQ(one.space, 65536);
  const spectable& two = b->spectable[1];
  EXPECT_EQ(two.dimensions, 2);
  EXPECT_EQ(two.precision, 2);
  EXPECT_EQ(two.ranges[0], 1024);
  EXPECT_EQ(two.ranges[1], 1024);
  EXPECT_EQ(two.space, 2097152);
  EXPECT_EQ(b->spectable[2].space, 8);
  // Again under the same name: updated in place.
  EXPECT_EQ(eb::shmhist_define_spectrum("one", 4, 0, 100, 0, 0, 0, 0), 0);
  EXPECT_EQ(b->nspectra, 3);
  EXPECT_EQ(b->spectable[0].space, 400);
  // Names are cut to 33 characters.
  EXPECT_EQ(eb::hist1d_define(std::string(40, 'n').c_str(), nullptr, 10), 0);
  EXPECT_EQ(eb::shmhist_address_spectrum(std::string(33, 'n').c_str()), 3);
  // Bad precisions and ranges are refused.
  EXPECT_EQ(eb::shmhist_define_spectrum("bad", 3, 0, 10, 0, 0, 0, 0), -1);
  EXPECT_EQ(eb::shmhist_define_spectrum("bad", 4, 0, -1, 0, 0, 0, 0), -1);
  EXPECT_EQ(eb::shmhist_define_spectrum("bad", 4, 0, 65536, 0, 65536, 0, 0), -1);
  EXPECT_EQ(b->nspectra, 4);

  EXPECT_EQ(eb::hist_address(), 0);
  EXPECT_EQ(slot1, 0);
  EXPECT_EQ(slot2, 1);
  // A slot given as the address -1 is not written.
  EXPECT_EQ(eb::hist1d_define("three", reinterpret_cast<int*>(~uintptr_t{0}), 1), 0);
  EXPECT_EQ(eb::hist_address(), 0);
  // A declared spectrum that the table lost fails the lookup.
  eb::shmhist_reset_spectable();
  EXPECT_EQ(eb::hist_address(), -1);
}

TEST_F(Spectra, TableHoldsAtMost4096Spectra) {
  for (int i = 0; i < EB_MAX_SPECTRA; ++i)
    ASSERT_EQ(eb::shmhist_define_spectrum(("s" + std::to_string(i)).c_str(), 4, 0, 1, 0, 0, 0, 0), 0) << i;
  EXPECT_EQ(eb::shmhist_define_spectrum("s4096", 4, 0, 1, 0, 0, 0, 0), -1);
  EXPECT_EQ(eb::shmhist_define_spectrum("s17", 4, 0, 2, 0, 0, 0, 0), 0);
  EXPECT_EQ(b->nspectra, EB_MAX_SPECTRA);
}

// A store client of the test: the spectrum object "/shmspectra.7" with
// records at the given offsets, found by path.
class FakeStore : public eb::SpectrumStore {
 public:
  std::map<std::string, eb::StoreArea> records;
  int created = 0;
  int create_spectra() override {
    ++created;
    return 0;
  }
  int store_key() override { return 7; }
  bool find_area(const char* path, eb::StoreArea* area) override {
    auto it = records.find(path);
    if (it == records.end()) return false;
    *area = it->second;
    return true;
  }
};

void make_spectrum_object(size_t length, unsigned char fill) {
  int fd = shm_open("/shmspectra.7", O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  std::memset(p, fill, length);
  munmap(p, length);
  close(fd);
}

// The set-up goes to the store whatever the table holds: the server's
// directory is emptied and laid out also when no stage declared a spectrum.
TEST_F(Spectra, SetUpWithAnEmptyTableStillMakesTheStore) {
  b->spectrum_space = 99;
  EXPECT_EQ(eb::shmhist_setup(), -1) << "without a store client";
  FakeStore store;
  eb::set_spectrum_store(&store);
  EXPECT_EQ(eb::shmhist_setup(), 0);
  EXPECT_EQ(store.created, 1);
  EXPECT_EQ(b->spectrum_space, 0);
  EXPECT_EQ(plosk::test::read_file(dir.file(".shmmain")), "Base segment 0 userdir " + dir.path() + "\n");
  // A store that cannot be made fails the set-up.
  struct Refusing : FakeStore {
    int create_spectra() override { return -1; }
  } refusing;
  eb::set_spectrum_store(&refusing);
  EXPECT_EQ(eb::shmhist_setup(), -1);
  eb::set_spectrum_store(nullptr);
}

TEST_F(Spectra, SetUpPairsSpectraWithRecordsByNameAndZeroesOnlyTheirAreas) {
  ASSERT_EQ(eb::shmhist_define_spectrum("small", 2, 0, 3, 0, 0, 0, 0), 0);
  ASSERT_EQ(eb::hist1d_define("big", nullptr, 4), 0);
  EXPECT_EQ(eb::shmhist_setup(), -1) << "without a store client";

  ASSERT_EQ(eb::shmhist_define_spectrum("next", 2, 0, 8, 0, 0, 0, 0), 0);
  FakeStore store;
  const std::string dirpath = "/eb/" + dir.path() + "/";
  // The directory holds a record of another spectrum before ours, and ours
  // in another order than the table's: "small" (6 bytes, a space of 8)
  // right before "next", and a gap before "big".
  store.records[dirpath + "other"] = {0, 0, 64};
  store.records[dirpath + "big"] = {3, 88, 16};
  store.records[dirpath + "small"] = {1, 64, 6};
  store.records[dirpath + "next"] = {2, 70, 16};
  make_spectrum_object(4096, 0xAB);
  eb::set_spectrum_store(&store);
  ASSERT_EQ(eb::shmhist_setup(), 0);
  EXPECT_EQ(store.created, 1);
  EXPECT_EQ(b->sysShmid, 7);
  EXPECT_EQ(b->spectrum_space, 104);
  auto* base = reinterpret_cast<unsigned char*>(EB_SPECTRA_ADDRESS);
  EXPECT_EQ(b->spectable[0].address, base + 64);
  EXPECT_EQ(b->spectable[1].address, base + 88);
  EXPECT_EQ(b->spectable[2].address, base + 70);
  std::string listing = plosk::test::read_file(dir.file(".shmmain"));
  EXPECT_EQ(listing.rfind("Base segment 7 userdir " + dir.path() + "\n", 0), 0u) << listing;
  EXPECT_NE(listing.find("  spectrum 1: big seg 3 base= "), std::string::npos) << listing;

  // Each spectrum's own area is cleared, nothing around it.
  eb::shmhist_zerospectra();
  for (int k = 64; k < 86; ++k) EXPECT_EQ(base[k], 0) << k;
  for (int k = 88; k < 104; ++k) EXPECT_EQ(base[k], 0) << k;
  for (int k : {63, 86, 87, 104}) EXPECT_EQ(base[k], 0xAB) << k;

  auto* big = static_cast<int32_t*>(b->spectable[1].address);
  eb::hist1d_inc(big, 2);
  eb::hist1d_inc(big, 2);
  EXPECT_EQ(big[2], 2);
  uint16_t counts[12] = {0};
  eb::hist2d_inc(counts, 2, 1, 4);
  EXPECT_EQ(counts[9], 1);

  // A table spectrum without a record of its name fails the set-up.
  store.records.erase(dirpath + "small");
  EXPECT_EQ(eb::shmhist_setup(), -1);
  eb::set_spectrum_store(nullptr);
}

TEST_F(Spectra, ConnectRefusesAnObjectShorterThanTheSpace) {
  make_spectrum_object(100, 0);
  b->sysShmid = 7;
  b->spectrum_space = 200;
  std::string out = ebtest::capture_stdout([] { EXPECT_EQ(eb::shmhist_connect(), nullptr); });
  EXPECT_NE(out.find("Connect Spectrum: Unable to mmap memory /shmspectra.7"), std::string::npos) << out;
  b->sysShmid = 8;
  out = ebtest::capture_stdout([] { EXPECT_EQ(eb::shmhist_connect(), nullptr); });
  EXPECT_NE(out.find("Connect Spectrum: Couldn't find shared memory for /shmspectra.8\n"), std::string::npos);
}

TEST_F(Spectra, MapFilesAreMappedBehindTheirHeader) {
  std::filesystem::create_directories(dir.file("maps"));
  write_file(dir.file("maps/pos"), std::string(612, 'x'));
  write_file(dir.file("maps/short"), std::string(600, 'x'));
  eb::map_init();
  char* p = static_cast<char*>(eb::map_address("pos", 100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[99], 'x');
  p[0] = 'y';
  eb::map_tidy();
  EXPECT_EQ(plosk::test::read_file(dir.file("maps/pos"))[512], 'y');
  std::string out = ebtest::capture_stdout([] { EXPECT_EQ(eb::map_address("short", 100), nullptr); });
  EXPECT_NE(out.find("map_address mmap: filename " + dir.file("maps/short")), std::string::npos) << out;
  out = ebtest::capture_stdout([] { EXPECT_EQ(eb::map_address("none", 100), nullptr); });
  EXPECT_NE(out.find("map_address open: filename " + dir.file("maps/none") + " errno 2 \n"), std::string::npos);
}

}  // namespace
