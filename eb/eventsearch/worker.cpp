// The event-search stage's worker: the command line, the attachment to the
// event builder's shared objects, the state loop that answers the master's
// requests, the preparation of a run (statistics spectra, node set-up,
// generated source, its build by the outside script and the load of the
// object), and the ends of a run.
//
// The build script is started with an argument vector (no shell), so that
// directories with blanks or shell characters reach it as they are.  The
// source is generated, built and loaded only in a directory that nobody but
// root and this user can change: the set-up directory when it passes the
// trusted-load checks, else a private directory of this process (mode
// 0700, in the runtime directory); the object loaded is the one in that
// directory, opened through the directory's descriptor.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "codegen.h"
#include "ebcommon.h"
#include "ebversion.h"
#include "eshost.h"
#include "nodesetup.h"
#include "trusted_files.h"

#define ES_STATE_STRING_(name, code) #name,
extern "C" {
statistics_record* stats = nullptr;
const char* thistask = "EventSearch";
int debug = 0;
int Logging = 0;
const char* stateStrings[11] = {EB_RUN_STATES(ES_STATE_STRING_)};

void* dlhandle = nullptr;
eventsearch_fn eventsearch_ptr = nullptr;
eventsearch_fn eventsearch_preinit_ptr = nullptr;
eventsearch_fn eventsearch_postinit_ptr = nullptr;
eventsearch_fn eventsearch_flush_ptr = nullptr;
eventsearch_fn eventsearch_tidy_ptr = nullptr;
char loadfilename[512];

int32_t* cluster_buffers1 = nullptr;
int32_t* cluster_buffers2 = nullptr;
int32_t* current_timestamp_hist = nullptr;

int clusters_defined[ES_CLUSTERS];
int nclusters_defined = 0;
int clusters_tobeused[ES_CLUSTERS];
int clusters_fold[ES_CLUSTERS];
int maxdefinedclusters = 0;
int definedclusters[ES_CLUSTERS];
int maxdefinednodes = 0;
}
#undef ES_STATE_STRING_

namespace {

using eb::ebsh;

volatile int& state_word() { return *const_cast<volatile int*>(&ebsh->eventState); }
int state() { return eb::state_read(state_word()); }
void answer(int s) { eb::state_write(state_word(), s); }
const char* state_text(int s) { return s >= 0 && s < 11 ? stateStrings[s] : "UNKNOWN"; }
void print_state() { std::printf("Eventsearch: State %s\n", state_text(state())); }

// A text field of the control block (not always ended inside the field).
template <size_t N>
std::string field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

struct StageSpectrum {
  const char* name;
  int32_t** counts;
};
const StageSpectrum stage_spectra[] = {
    {"cluster.bufs_range", &cluster_buffers1},
    {"cluster.bufs_nready", &cluster_buffers2},
    {"current.timestamp", &current_timestamp_hist},
};
constexpr int kStageSpectrumChannels = 16384;

// Where the search is generated, built and loaded: `path`, held open as
// `fd` (O_PATH).  The private directory is made once and removed at exit.
struct CodeDirectory {
  std::string path;
  int fd = -1;
  bool is_private = false;
};
CodeDirectory code_dir;
std::string private_path;
int private_fd = -1;

void forget_code_directory() {
  if (code_dir.fd >= 0 && !code_dir.is_private) close(code_dir.fd);
  code_dir = {};
}

// The private directory, made on first use: false with the reason printed.
bool make_private_directory() {
  if (private_fd >= 0) return true;
  std::string why;
  const std::string base = plosk::files::runtime_directory(why);
  if (base.empty()) {
    std::printf("%s code directory: %s\n", thistask, why.c_str());
    return false;
  }
  std::string name = base + "/VKNeventsearch.XXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    std::printf("%s code directory: %s: %s\n", thistask, name.c_str(), std::strerror(errno));
    return false;
  }
  const int fd = open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 0777) != 0700) {
    std::printf("%s code directory: %s is not a private directory of this process\n", thistask, name.c_str());
    if (fd >= 0) close(fd);
    rmdir(name.c_str());
    return false;
  }
  private_path = name;
  private_fd = fd;
  return true;
}

// Chooses the directory of this preparation's source, build and object.
bool choose_code_directory(const std::string& setupdir) {
  forget_code_directory();
  std::string why;
  const int fd = plosk::files::open_trusted_directory(setupdir.c_str(), why);
  if (fd >= 0) {
    code_dir = {setupdir, fd, false};
    return true;
  }
  if (!make_private_directory()) return false;
  std::printf("%s setupdir %s: the search is built in %s\n", thistask, why.c_str(), private_path.c_str());
  code_dir = {private_path, private_fd, true};
  return true;
}

void remove_private_directory() {
  forget_code_directory();
  if (private_fd < 0) return;
  close(private_fd);
  private_fd = -1;
  std::error_code ec;
  std::filesystem::remove_all(private_path, ec);
  private_path.clear();
}

void forget_object() {
  eventsearch_ptr = eventsearch_preinit_ptr = eventsearch_postinit_ptr = nullptr;
  eventsearch_flush_ptr = eventsearch_tidy_ptr = nullptr;
  if (dlhandle != nullptr) plosk::files::unload_trusted(dlhandle);
  dlhandle = nullptr;
}

// The outside build script bindir/ESsetupscript with the code and
// spectrum directories as its two arguments: 0, or its non-zero status.
int build_search_object() {
  const std::string bindir = field(ebsh->bindir), specdir = field(ebsh->specdir);
  std::string script = bindir + "/ESsetupscript";
  std::string a1 = code_dir.path, a2 = specdir;
  if (es::estrace(0)) std::printf("ES: executing %s %s %s\n", script.c_str(), a1.c_str(), a2.c_str());
  char* argv[] = {script.data(), a1.data(), a2.data(), nullptr};
  std::fflush(stdout);
  std::string why;
  const pid_t pid = plosk::files::run_trusted(script.c_str(), argv, {}, why);
  if (pid == 0) {
    std::printf("%s ESsetupscript: cannot start %s (%s)\n", thistask, script.c_str(), why.c_str());
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::printf("%s ESsetupscript: lost %s (%s)\n", thistask, script.c_str(), std::strerror(errno));
      return -1;
    }
  }
  if (status != 0) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%s ESsetupscript: Error return %d\n", thistask, code);
    return status;
  }
  return 0;
}

}  // namespace

extern "C" void print_usage(void) { eb::print_stage_usage(); }

extern "C" int decode_args(int argc, char** argv) { return eb::decode_stage_args(argc, argv, &debug, &Logging); }

extern "C" int eventsearch_loadcode(void) {
  if (code_dir.fd < 0 && !choose_code_directory(field(ebsh->setupdir))) return -1;
  std::snprintf(loadfilename, sizeof loadfilename, "%s/eventsearch.so", code_dir.path.c_str());
  std::printf("%s Loading %s ...\n", thistask, loadfilename);
  forget_object();
  std::string why;
  plosk::files::TrustedFile object;
  void* handle = plosk::files::open_trusted_at(code_dir.fd, "eventsearch.so", loadfilename, object, why)
                     ? plosk::files::load_trusted(object, loadfilename, RTLD_NOW | RTLD_LOCAL, why)
                     : nullptr;
  if (handle == nullptr) {
    std::printf("%s Dynload: %s\n", thistask, why.c_str());
    return -1;
  }
  struct Entry {
    const char* name;
    eventsearch_fn* slot;
  } const entries[] = {
      {"eventsearch", &eventsearch_ptr},
      {"eventsearch_preinit", &eventsearch_preinit_ptr},
      {"eventsearch_postinit", &eventsearch_postinit_ptr},
      {"eventsearch_flush", &eventsearch_flush_ptr},
      {"eventsearch_tidy", &eventsearch_tidy_ptr},
  };
  // Looked up in the object itself: the stage exports functions of the same
  // names (its own eventsearch_tidy), which must not stand in for them.
  dlhandle = handle;
  for (const Entry& e : entries) {
    dlerror();
    void* f = dlsym(handle, e.name);
    if (f == nullptr) {
      std::printf("%s Dynload: Function %s does not exist\n", thistask, e.name);
      forget_object();
      return -1;
    }
    *e.slot = reinterpret_cast<eventsearch_fn>(f);
  }
  return 0;
}

extern "C" int eventsearch_preinitialise(void) {
  std::printf("%s eventsearch_preinitialise: entered\n", thistask);
  if (eventsearch_tidy_ptr != nullptr) {
    const int r = eventsearch_tidy_ptr();
    if (r != 0) std::printf("%s preinitialise: eventsearch_tidy error %d\n", thistask, r);
  }
  for (const StageSpectrum& s : stage_spectra) {
    const int ret = eb::shmhist_define_spectrum(s.name, 4, 0, kStageSpectrumChannels, 0, 0, 0, 0);
    if (ret != 0) return ret;
  }
  eb::hist_init();
  const std::string file = field(ebsh->eventsearch_setup_filename);
  if (file.empty()) {
    std::printf("%s eventsearchsetupfile: not defined\n", thistask);
    return -1;
  }
  const std::string bindir = field(ebsh->bindir), setupdir = field(ebsh->setupdir);
  if (bindir.empty() || setupdir.empty()) {
    std::printf("%s ESsetupscript: bindir <%s> and setupdir <%s> must be set\n", thistask, bindir.c_str(),
                setupdir.c_str());
    return -1;
  }
  if (!choose_code_directory(setupdir)) return -1;
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
  const int ret = es::read_eventsearchsetupfile(dir.c_str(), code_dir.path.c_str());
  if (ret != 0) {
    std::printf("%s eventsearchsetup: %s Return %d\n", thistask, dir.c_str(), ret);
    return ret;
  }
  if (const int b = build_search_object(); b != 0) return b;
  if (eventsearch_loadcode() != 0) return -1;
  for (int k = 0; k < ES_CLUSTERS; ++k) {
    clusters_tobeused[k] = 0;
    clusters_fold[k] = 1;
  }
  if (eventsearch_preinit_ptr == nullptr) {
    std::printf("%s preinitialise: eventsearch_preinit does not exist\n", thistask);
    return -1;
  }
  const int r = eventsearch_preinit_ptr();
  if (r != 0) {
    std::printf("%s preinitialise: eventsearch_preinit error %d\n", thistask, r);
    return -1;
  }
  std::printf("%s preinitialise: completed ret %d\n", thistask, 0);
  return 0;
}

extern "C" int eventsearch_initialise(void) {
  for (int n = 0; n < ES_NODES; ++n) {
    current_clusstart[n] = nullptr;
    current_clusptr[n] = nullptr;
    current_clusqentry[n] = 0;
    current_clusitementry[n] = 0;
    current_cluskeep[n] = 0;
  }
  current_startTS = previous_startTS = previous_recordTS = 0;
  ClusterQ_current_slot = 0;
  if (es::estrace(0)) std::printf("%s initialise: completed ret %d\n", thistask, 0);
  return 0;
}

extern "C" int eventsearch_postinitialise(void) {
  eb::shmhist_detach_segments();
  if (eb::shmhist_connect() == nullptr) return -1;
  for (const StageSpectrum& s : stage_spectra) {
    const int i = eb::shmhist_address_spectrum(s.name);
    if (i < 0) return -1;
    const spectable& e = ebsh->spectable[i];
    if (e.address == nullptr || e.precision != 4 || e.ranges[0] < kStageSpectrumChannels) {
      std::printf("%s postinitialise: spectrum %s has no counts of %d channels\n", thistask, s.name,
                  kStageSpectrumChannels);
      return -1;
    }
    *s.counts = static_cast<int32_t*>(e.address);
  }
  if (eb::hist_address() < 0) return -1;
  eventsearch_initialise();
  if (eventsearch_postinit_ptr == nullptr) {
    std::printf("%s postinitialise: eventsearch_postinit does not exist\n", thistask);
    return -1;
  }
  const int r = eventsearch_postinit_ptr();
  if (r != 0) {
    std::printf("%s postinitialise: eventsearch_postinit error %d\n", thistask, r);
    return -1;
  }
  // The clusters with a description, as the cluster stage takes them, and
  // which of them the generated search named.
  const int used = maxdefinedclusters < 0 ? 0 : maxdefinedclusters > ES_CLUSTERS ? ES_CLUSTERS : maxdefinedclusters;
  const int slots = ebsh->nclusters < 0 ? 0 : ebsh->nclusters > ES_CLUSTERS ? ES_CLUSTERS : ebsh->nclusters;
  int n = 0;
  for (int slot = 0; slot < slots; ++slot) {
    if (ebsh->clusterdesc[slot].cluster_name[0] == '\0') continue;
    clusters_defined[n] = slot;
    clusters_tobeused[n] = 0;
    for (int i = 0; i < used; ++i)
      if (definedclusters[i] == slot) clusters_tobeused[n] = 1;
    ++n;
  }
  nclusters_defined = n;
  for (int i = 0; i < n; ++i) {
    const int slot = clusters_defined[i];
    ebsh->ClusterQ_slot_start[slot] = 0;
    ebsh->ClusterQ_slot_current[slot] = 0;
    ebsh->ClusterQ_slot_end[slot] = 0;
  }
  std::printf("%s postinitialise: completed ret %d\n", thistask, 0);
  return 0;
}

extern "C" int eventsearch_dummy(void) {
  while (state() == GOING) {
    int k = 0;
    TimeStamp64 endTS = 0;
    void* b = eb::cluster_ready_buffer_get(&k, &endTS);
    if (b == eb::EB_NO_BUFFER) break;
    if (b == nullptr) continue;  // nothing yet
    stats->eventsearch_inputblocks_attached += 1;
    if (es::estrace(1)) std::printf("%s eventsearch_dummy: buf %p\n", thistask, b);
    if (eb::cluster_free_buffer_put(b) == 0) break;
    stats->eventsearch_inputblocks_freed += 1;
  }
  return 0;
}

int eventsearch_main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  eb::thistask = thistask;
  if (decode_args(argc, argv) != 0) return 2;
  eb::logging = Logging;
  if (!eb::control_space_init()) {
    std::printf("%s: Error creating/connecting shm control segment\n", thistask);
    return 8;
  }
  eb::version_guard(thistask);
  eb::setup_pid("VKNeventsearch");
  answer(UNINITIALISED);
  stats = &ebsh->stats;
  if (eb::buffer_space_init() != 0) {
    std::printf("VKN process buffer space allocation failure\n");
    return 8;
  }
  eb::shmhist_initialise();

  // A run whose stop the master carried on with before this stage answered
  // it: the stage is reset for the next run all the same.
  bool reset_due = false;
  auto reset_run = [&] {
    eb::eventsearch_buffers_init();
    eventsearch_initialise();
    reset_due = false;
  };
  for (;;) {
    const int s = state();
    if (s == INITIALISEREADY) {
      if (eventsearch_preinitialise() == 0) {
        answer(INITIALISED);
      } else {
        print_state();
        answer(UNINITIALISED);
      }
    } else if (s == POST_INITIALISEREADY) {
      if (eventsearch_postinitialise() == 0) {
        answer(INITIALISED);
      } else {
        print_state();
        answer(UNINITIALISED);
      }
      reset_due = false;
    } else if (s == GOINGREADY) {
      if (reset_due) reset_run();
      answer(GOING);
      int ret = 0;
      // Without a search (none enabled, or none in the set-up) the cluster
      // buffers go straight back.
      if (ebsh->transmit_state_event == 0 || es::nsearches == 0)
        ret = eventsearch_dummy();
      else if (eventsearch_ptr != nullptr)
        ret = eventsearch_ptr();
      std::printf("%s eventsearch: returned %d\n", thistask, ret);
      print_state();
      eventsearch_tidy();
      reset_due = true;
      if (eventsearch_flush_ptr != nullptr) {
        const int r = eventsearch_flush_ptr();
        if (r != 0) std::printf("%s preinitialise: eventsearch_flush error %d\n", thistask, r);
      }
      if (state() == FLUSHING) {
        answer(FLUSHED);
        print_state();
      }
      while (state() == GOING) eb::wait_msecs(100);
    } else if (s == FLUSHING) {
      answer(FLUSHED);
      print_state();
    } else if (s == STOPPING) {
      reset_run();
      answer(STOPPED);
      std::printf("%s: State STOPPED ...\n", thistask);
    } else if (s == EXITING) {
      std::printf("EventSearch data: events.found %lld %lld\n",
                  static_cast<long long>(stats->eventsearch_events1_found),
                  static_cast<long long>(stats->eventsearch_events2_found));
      std::printf("PloskEB EventSearch: task exit\n");
      std::fflush(stdout);
      forget_object();
      remove_private_directory();
      return 0;
    } else {
      if (reset_due && (s == FLUSHED || s == STOPPED)) reset_run();
      eb::wait_msecs(100);
      if (es::estrace(4)) print_state();
    }
  }
}
