// The pieces the ZQspeccopy tests against a real Pellorin share: the store's
// counts areas mapped as a histogrammer maps them, the disc files' counts,
// and a run of the program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qx.h"
#include "shm_records.h"
#include "specinfo_fixture.h"
#include "spectrum_header.h"
#include "testsupport.h"

namespace store_fixture {

using plosk::test::RunResult;

inline int qx_type(int precision) {
  return precision == 1 ? TYPE_8_BIT_UNSIGNED : precision == 2 ? TYPE_16_BIT_SIGNED : TYPE_32_BIT_UNSIGNED;
}

// Makes the spectra in the server directory `dir` ("/sort" + directory) and
// lays out the store, as the sort set-up does.
inline void make_spectra(const std::string& dir, std::initializer_list<specinfo_fixture::Spectrum> list) {
  for (const specinfo_fixture::Spectrum& s : list) {
    const std::string path = dir + "/" + s.name;
    const int t = qx_type(s.precision);
    const int r = s.type == 1 ? QXcreate2dSpectrum(path.c_str(), 0, s.range[0], 0, s.range[1], 0, t)
                              : QXcreate1dSpectrum(path.c_str(), 0, s.range[0], 0, t);
    ASSERT_EQ(r, 0) << s.name << std::hex << QXerrno;
  }
  ASSERT_EQ(QXcreateSpectrum((dir + "/CreateAll").c_str(), 0, nullptr, nullptr, 0, 0), 0) << std::hex << QXerrno;
}

struct Store {
  uint8_t* spectra = nullptr;
  size_t length = 0;
  uint32_t lead = 0;  // bytes of each area ahead of the counts
  std::map<std::string, std::pair<uint32_t, uint32_t>> areas;  // offset, size
  // The store of the directory of `spectrum` (a server path).
  void attach(const std::string& spectrum) {
    int word = 0;
    ASSERT_EQ(QXinquireAddress(spectrum.c_str(), &word), 0) << std::hex << QXerrno;
    const int key = plosk::shm::address_key(static_cast<uint32_t>(word));
    const uint32_t size = plosk::shm::address_size(static_cast<uint32_t>(word));
    int fd = shm_open(("/shmuser." + std::to_string(key)).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* u = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(u, MAP_FAILED);
    for (int n = 0; n < plosk::shm::kRecords; ++n) {
      SHM_SPEC_DESC r;
      if (!plosk::shm::read_record(u, size, n, &r) || r.chars == 0 || r.shmdesc_index == -1) continue;
      areas[std::string(r.name, r.chars)] = {r.shmdesc_offset, r.size};
    }
    munmap(u, size);
    fd = shm_open(("/shmspectra." + std::to_string(key)).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    length = static_cast<size_t>(st.st_size);
    void* s = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(s, MAP_FAILED);
    spectra = static_cast<uint8_t*>(s);
  }
  // Bytes of the area ahead of the counts, as they are.
  std::string head(const std::string& name) {
    return std::string(reinterpret_cast<char*>(spectra) + areas.at(name).first, lead);
  }
  std::string counts(const std::string& name) {
    auto [offset, size] = areas.at(name);
    return std::string(reinterpret_cast<char*>(spectra) + offset + lead, size - lead);
  }
  void fill(const std::string& name, int seed) {
    auto [offset, size] = areas.at(name);
    memcpy(spectra + offset + lead, pattern(size - lead, seed, name).data(), size - lead);
  }
  static std::string pattern(uint32_t size, int seed, const std::string& name) {
    std::string p(size, '\0');
    for (uint32_t i = 0; i < size; ++i)
      p[i] = static_cast<char>(i * 31 + i / 256 + static_cast<uint32_t>(seed) * 7 + static_cast<uint8_t>(name[0]));
    return p;
  }
};

// The counts of a disc spectrum file (behind its 512-byte header).
inline std::string disc_at(const std::string& file, uint32_t size) {
  const std::string all = plosk::test::read_file(file);
  return all.size() >= 512 + size ? all.substr(512, size) : std::string();
}

// ZQspeccopy with the experiment `exp`, no usable PWD, and `env` added.
inline RunResult speccopy(const std::string& exp, const std::vector<std::string>& args, const std::string& list,
                          const std::vector<std::string>& env = {"TRACE=0"}) {
  std::vector<std::string> argv = {"/usr/bin/env", "PWD=/nonexistent", "EXPERIMENTDIR=" + exp};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(plosk::test::bin_path("ZQspeccopy"));
  argv.insert(argv.end(), args.begin(), args.end());
  return plosk::test::run(argv, list);
}

}  // namespace store_fixture
