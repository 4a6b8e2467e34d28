// The in-process scheduler the fuzz entry points drive: made once, then the
// process is shut into a private empty root (the driver has read its seeds
// by then), so that no command a mutation makes up (a base directory, a run
// file, a program to start) reaches the host's files.  The long waits are
// shortened to microseconds.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scheduler.h"

namespace zqfuzz {

inline void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  using namespace zqsched;
  setenv("ZQSORT_WAIT_DIVISOR", "1000000", 1);
  setenv("PATH", "/nonexistent", 1);
  char root[] = "/tmp/zqfuzzXXXXXX";
  if (mkdtemp(root) == nullptr) std::abort();
  std::snprintf(homedir, sizeof homedir, "/");
  std::snprintf(basedir, sizeof basedir, "/base");
  std::snprintf(libpath, sizeof libpath, "/plugins");
  mkdir((std::string(root) + "/base").c_str(), 0700);
  soap_port = sort_key = key_template = 15011;
  set_basedir_paths();
  if (create_control_table() != 0 || sema_init(SORT_SYSTEM_SEM_KEY(sort_key), SORT_SYSTEM_SEMS) != 0 ||
      sema_init(SORT_BUFFER_SEM_KEY(sort_key), SORT_BUFFER_SEMS) != 0) {
    std::fprintf(stderr, "fuzz: cannot make the sort's objects\n");
    std::exit(2);
  }
  init_control_table();
  if (chroot(root) != 0 || chdir("/") != 0) {
    std::perror("fuzz: chroot (run as root, under tests/support/isolate)");
    std::exit(2);
  }
}

// What must hold after every input.
inline void check() {
  using namespace zqsched;
  if (sort_cntl == nullptr || sort_cntl->version != SORT_VERSION) std::abort();
  if (std::strlen(retmsg) >= sizeof retmsg) std::abort();
  if (current_output_stream < 1 || current_output_stream > 4) std::abort();
  for (int n : {input_state, event_state, output_state, run_state})
    if (n < 0 || n >= N_HANDLER_STATES) std::abort();
}

}  // namespace zqfuzz
