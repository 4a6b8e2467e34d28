// The in-process scheduler the fuzz entry points drive: made once, then the
// process is shut into a private empty root (the driver has read its seeds
// by then), so that no command a mutation makes up (a base directory, a run
// file, a program to start) reaches the host's files.  The long waits are
// shortened to microseconds.
//
// libFuzzer (which calls LLVMFuzzerInitialize first) goes on using files
// after the first input: it reads the rest of its seeds, writes the inputs
// it finds into its first folder, its findings beside the artifact prefix
// and, in a merge, a control file.  Those places are mounted into the root
// at their own paths (the seed folders read-only); the leak checker, which
// needs /proc, is off.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scheduler.h"

namespace zqfuzz {

struct FuzzerPath {
  std::string path;
  bool writable;
};

inline std::vector<FuzzerPath>& fuzzer_paths() {
  static std::vector<FuzzerPath> paths;
  return paths;
}

// Mounts the fuzzer's places into `root` at their own paths.
inline void mount_fuzzer_paths(const std::string& root) {
  namespace fs = std::filesystem;
  for (const FuzzerPath& f : fuzzer_paths()) {
    std::error_code ec;
    const fs::path inside = root + f.path;
    if (fs::is_directory(f.path, ec)) {
      fs::create_directories(inside, ec);
    } else {
      fs::create_directories(inside.parent_path(), ec);
      std::FILE* touch = std::fopen(inside.c_str(), "a");
      if (touch != nullptr) std::fclose(touch);
    }
    if (mount(f.path.c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        (!f.writable && mount(nullptr, inside.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)) {
      std::fprintf(stderr, "fuzz: cannot mount %s into the private root: %s\n", f.path.c_str(), std::strerror(errno));
      std::exit(2);
    }
  }
}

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
  mount_fuzzer_paths(root);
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

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

// libFuzzer only: the places it will use, from its arguments (absolute
// paths, as scripts/fuzz gives them): the folders and files of inputs, the
// first of them written to unless in a merge's inner run, the folder of the
// artifact prefix and that of a merge's control file.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  namespace fs = std::filesystem;
  auto& paths = zqfuzz::fuzzer_paths();
  auto folder_of = [](const std::string& p) {
    return p.empty() || p.back() == '/' ? p : fs::path(p).parent_path().string();
  };
  bool merge_inner = false;
  for (int i = 1; i < *argc; ++i) merge_inner |= std::strncmp((*argv)[i], "-merge_inner=", 13) == 0;
  bool first = true;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = (*argv)[i];
    if (a.rfind("-artifact_prefix=", 0) == 0) {
      paths.push_back({folder_of(a.substr(17)), true});
    } else if (a.rfind("-exact_artifact_path=", 0) == 0) {
      paths.push_back({folder_of(a.substr(21)), true});
    } else if (a.rfind("-merge_control_file=", 0) == 0) {
      paths.push_back({folder_of(a.substr(20)), true});
    } else if (!a.empty() && a[0] != '-') {
      paths.push_back({a, first && !merge_inner});
      first = false;
    }
  }
  for (const auto& p : paths)
    if (p.path.empty() || p.path[0] != '/') {
      std::fprintf(stderr, "fuzz: give the fuzzer absolute paths (%s)\n", p.path.c_str());
      std::exit(2);
    }
  return 0;
}
