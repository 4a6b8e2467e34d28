// Helpers of the event-builder tests: capturing standard output of a call,
// running a function in a child process, and a master-side set-up of the
// control block and small pools.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ebversion.h"
#include "testsupport.h"

namespace ebtest {

using plosk::test::capture_stdout;

// Runs `fn` in a forked child; returns its exit status (128 + signal when
// killed).  The child shares the parent's mappings at the same addresses.
inline int in_child(const std::function<int()>& fn) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = fn();
    std::fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Sizes {
  int raw = 8, rawsize = 1024;
  int prefilter = 10, prefiltersize = 1024;
  int cluster = 16, clustersize = 256;
  int clusters = 4;
  int output = 6, outputsize = 1024;
};

// What the master does before the workers start: attach the block, set the
// pool geometry, attach the pools and set up the rings.
inline void master_setup(const Sizes& s = {}) {
  if (!eb::control_space_init()) std::abort();
  EBshared* b = eb::ebsh;
  b->trace = 0;
  b->debug = 0;
  b->maxrawdatabuffers = s.raw;
  b->maxrawdatabuffersize = s.rawsize;
  b->maxprefilterbuffers = s.prefilter;
  b->maxprefilterbuffersize = s.prefiltersize;
  b->maxclusterbuffers = s.cluster;
  b->maxclusterbuffersize = s.clustersize;
  b->maxclusters = s.clusters;
  b->maxoutputbuffers = s.output;
  b->maxoutputbuffersize = s.outputsize;
  b->version = static_cast<int>(static_cast<uint32_t>(versiondate));
  if (eb::buffer_space_init() != 0) std::abort();
  eb::buffers_init();
  b->systemState = GOING;
  b->inputState = GOING;
  b->prefilterState = GOING;
  b->clusterState = GOING;
  b->eventState = GOING;
  b->outputState = GOING;
}

// A spectrum store of the test's own for the master's set-up
// (eb::shmhist_setup): the table's spectra laid out one after another in the
// object "/shmspectra.<key>", made (zeroed) when the spectra are created.
class LaidOutStore : public eb::SpectrumStore {
 public:
  explicit LaidOutStore(int key = 9) : key_(key) {}
  int create_spectra() override {
    areas_.clear();
    long long at = 0;
    for (int i = 0; i < eb::ebsh->nspectra; ++i) {
      char path[128];
      if (!eb::shmhist_server_path(eb::ebsh->spectable[i], path, sizeof path)) return -1;
      const int size = eb::ebsh->spectable[i].space;
      areas_[path] = eb::StoreArea{i, static_cast<int>(at), size};
      at += (size + 7) / 8 * 8;
    }
    const std::string name = "/shmspectra." + std::to_string(key_);
    shm_unlink(name.c_str());
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(at > 0 ? at : 8)) != 0) return -1;
    close(fd);
    return 0;
  }
  int store_key() override { return key_; }
  bool find_area(const char* path, eb::StoreArea* area) override {
    auto it = areas_.find(path);
    if (it == areas_.end()) return false;
    *area = it->second;
    return true;
  }

 private:
  int key_;
  std::map<std::string, eb::StoreArea> areas_;
};

// The counts of a table spectrum (its address in this process's mapping).
template <class T = int32_t>
inline T* spectrum(const char* name) {
  const int i = eb::shmhist_address_spectrum(name);
  return i < 0 ? nullptr : static_cast<T*>(eb::ebsh->spectable[i].address);
}

// A stage program started on a control block of another build exits with
// status 8 after "VKN_EB <stage> version <the build's stamp> MISMATCH".
inline void expect_version_guard(const std::string& program, const std::string& stage) {
  master_setup();
  eb::ebsh->version = static_cast<int>(static_cast<uint32_t>(versiondate)) + 1;
  auto r = plosk::test::run({plosk::test::bin_path(program)});
  EXPECT_EQ(r.status, 8);
  std::time_t stamp = versiondate;
  EXPECT_NE(r.out.find("VKN_EB " + stage + " version " + std::string(std::ctime(&stamp)) + " MISMATCH\n"),
            std::string::npos)
      << r.out;
  eb::ebsh->version = static_cast<int>(static_cast<uint32_t>(versiondate));
}

// Command lines of a stage program: each gives its exit status and prints
// its text.
struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  const char* printed;
};
inline void expect_command_lines(const std::string& program, const std::vector<CommandLineCase>& cases) {
  for (const CommandLineCase& c : cases) {
    std::vector<std::string> argv = {plosk::test::bin_path(program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = plosk::test::run(argv);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out;
    // A refused command line is on standard error, the rest on standard output.
    EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.printed), std::string::npos) << c.args[0] << "\n" << r.out << r.err;
  }
}

}  // namespace ebtest
