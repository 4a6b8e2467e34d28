// Helpers of the event-builder tests: capturing standard output of a call,
// running a function in a child process, and a master-side set-up of the
// control block and small pools.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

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

}  // namespace ebtest
