// The cluster stage's worker: the command line, the attachment to the event
// builder's shared objects, the state loop that answers the master's
// requests, the run preparation (statistics spectra, cluster set-up file,
// hook libraries, group numbering, gains) and the end of the process.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ebcommon.h"
#include "ebsetup.h"
#include "ebstatspectra.h"
#include "ebversion.h"
#include "engine.h"
#include "gains.h"
#include "trusted_files.h"
#include "vorsk.h"

// The code argument is dropped, so a state's text is found by its position in the array. The list
// must therefore run through codes 0 to 10 in order, or state_text prints the wrong name.
#define EB_STATE_STRING_(name, code) #name,
extern "C" {
const char* thistask = "Cluster";
int debug = 0;
int Logging = 0;
const char* stateStrings[11] = {EB_RUN_STATES(EB_STATE_STRING_)};
}
#undef EB_STATE_STRING_

using namespace clusterstage;

namespace {

// The engine's spectra, bound at post-initialise, in their order there.
struct BoundSpectrum {
  const char* name;
  // Address of the engine's own pointer; cluster_postinitialise stores the spectrum's shared
  // memory address through it.
  int32_t** pointer;
  // The least length the spectrum's first range may have; a shorter one fails the binding.
  int channels;
};
const BoundSpectrum bound_spectra[] = {
    {"cluster.params.incoming", &cluster_params_incoming, 4096},
    {"cluster.params.accepted", &cluster_params_accepted, 4096},
    {"cluster.params.rejected", &cluster_params_rejected, 4096},
    {"cluster.params.failed", &cluster_params_failed, 4096},
    {"cluster.params.vetoed", &cluster_params_vetoed, 4096},
    {"cluster.params.pileup", &cluster_params_pileup, 4096},
    {"cluster.params.pileupdiff", &cluster_params_pileupdiff, 16384},
    {"cluster.params.defined", &cluster_params_defined, 4096},
    {"cluster.params.undefined", &cluster_params_undefined, 4096},
    {"clusters.found", &clusters_found, 32},
    {"clusters.rejected", &clusters_rejected, 32},
};

// Reads the shared word anew on every call, as the master changes it while this process runs. It
// goes through ebsh, so the control segment must be attached first.
int state() { return eb::state_read(ebsh->clusterState); }
// A code outside the table gives a fixed text, so any value found in shared memory can be printed.
const char* state_text(int s) { return s >= 0 && s < 11 ? stateStrings[s] : "UNKNOWN"; }
void answer(int s) { eb::state_write(ebsh->clusterState, s); }

// Length of a fixed-size name field that may lack its terminator; a field filled to the last byte
// gives size.
size_t field_length(const char* f, size_t size) { return strnlen(f, size); }

// The hook library of a cluster type: libdir/cluster_<type>.so.
bool library_path(const ClusterDesc& d, char* out, size_t size) {
  // The lengths go to snprintf as precisions, which keeps it from reading past a field that has no
  // terminator.
  const int dl = static_cast<int>(field_length(ebsh->libdir, sizeof ebsh->libdir));
  const int tl = static_cast<int>(field_length(d.cluster_type, sizeof d.cluster_type));
  const int n = std::snprintf(out, size, "%.*s/cluster_%.*s.so", dl, ebsh->libdir, tl, d.cluster_type);
  // snprintf returns the length the whole text needs, so a result of size or more means the path
  // was cut off.
  return n > 0 && static_cast<size_t>(n) < size;
}

// The clusters that have a description: slots in use with a name.
void find_defined_clusters() {
  nclusters_defined = 0;
  // The shared count is held to 0..32 before it bounds the loop: -1 becomes 0 and 40 becomes 32.
  const int n = ebsh->nclusters < 0 ? 0 : ebsh->nclusters > 32 ? 32 : ebsh->nclusters;
  for (int cl = 0; cl < n; ++cl)
    if (ebsh->clusterdesc[cl].cluster_name[0] != '\0') clusters_defined[nclusters_defined++] = cl;
  note_defined_clusters();
}

// Gives every defined cluster its four hook functions, from its library where a hook is named and
// the built-in default where not. Returns 0, or -1 at the first library or symbol that cannot be
// had; clusters before that one keep their new hooks.
int load_hook_libraries() {
  bool loaded = false;
  for (int k = 0; k < nclusters_defined; ++k) {
    const int cl = clusters_defined[k];
    ClusterDesc& d = ebsh->clusterdesc[cl];
    char* names[4] = {d.initialise_name, d.accept_name, d.viable_name, d.store_name};
    eb_function* slots[4] = {&d.initialise, &d.accept, &d.viable, &d.store};
    const char* kinds[4] = {"_initialise_", "_accept_", "_viable_", "_store_"};
    const eb_function defaults[4] = {
        reinterpret_cast<eb_function>(default_clusterinitialise), reinterpret_cast<eb_function>(default_clusteraccept),
        reinterpret_cast<eb_function>(default_clusterviable), reinterpret_cast<eb_function>(default_clusterstore)};
    bool named = false;
    for (char* n : names) {
      // The names are used as plain C strings below, so the last byte is forced to a terminator
      // first.
      n[EB_NAME_LENGTH - 1] = '\0';
      named = named || n[0] != '\0';
    }
    d.cluster_type[EB_NAME_LENGTH - 1] = '\0';
    // Once one cluster has loaded a library, the later ones load theirs too, even with no hook
    // named; a missing file then fails the preparation.
    if (named || loaded) {
      char path[512];
      if (!library_path(d, path, sizeof path)) {
        std::printf("%s: cluster %d: library path too long\n", thistask, cl);
        return -1;
      }
      std::printf("%s: cluster %d Loading %s\n", thistask, cl, path);
      if (cluster_loadcode(&d, path) == 0) return -1;
      loaded = true;
    }
    for (int h = 0; h < 4; ++h) {
      if (names[h][0] == '\0') {
        *slots[h] = defaults[h];
        continue;
      }
      char symbol[128];
      // For type "ge" and accept name "gate" the symbol is "ge_accept_gate".
      std::snprintf(symbol, sizeof symbol, "%s%s%s", d.cluster_type, kinds[h], names[h]);
      eb_function fn = cluster_connectroutine(&d, symbol);
      if (fn == nullptr) return -1;
      *slots[h] = fn;
    }
  }
  return 0;
}

// The first number of each group in one numbering of all instances of all
// defined groups; a group that would straddle 256 starts at 256.
void number_groups() {
  int b = 0;
  for (int k = 0; k < nclusters_defined; ++k) {
    ClusterDesc& d = ebsh->clusterdesc[clusters_defined[k]];
    for (int g = 0; g < d.ngroups && g < CLUSTER_MAX_GROUPS; ++g) {
      // Groups of 200, 100 and 10 instances get the bases 0, 256 and 356: the second would end at
      // 300 and is moved up, while the third already starts past 256 and follows directly.
      if (b < 256 && b + d.group[g].maxinstances > 256) b = 256;
      d.group[g].qxgroupbase = static_cast<int16_t>(b);
      b += d.group[g].maxinstances;
    }
  }
}

// The buffers a run needs: every defined cluster's largest record fits an
// empty cluster buffer, and the free ring can keep its reserve while each
// defined cluster holds a buffer.
int check_buffers() {
  // What an empty buffer leaves for records after the reserve and the header. It can be negative
  // for a very small buffer size; every record that needs space is then refused, and the message
  // shows 0.
  const int room = ebsh->maxclusterbuffersize - kBufferReserve - static_cast<int>(sizeof(ClusterHeader));
  for (int k = 0; k < nclusters_defined; ++k) {
    const int cl = clusters_defined[k];
    const int need = largest_record(cl);
    if (need > room) {
      std::printf("%s: cluster %d (%s) records up to %d bytes, cluster buffers of %d bytes take %d\n", thistask, cl,
                  ebsh->clusterdesc[cl].cluster_name, need, ebsh->maxclusterbuffersize, room < 0 ? 0 : room);
      return -1;
    }
  }
  // The second test is left out when no cluster is defined, as nothing will then hold a buffer.
  const int need = kFreeBuffersKept + nclusters_defined;
  if (nclusters_defined > 0 && ebsh->maxclusterbuffers < need) {
    std::printf("%s: %d cluster buffers, %d clusters need at least %d\n", thistask, ebsh->maxclusterbuffers,
                nclusters_defined, need);
    return -1;
  }
  return 0;
}

// Passed to the set-up reader through the binding below, which calls back here for an action that
// is not built in.
eb_function generic_action(const char* type, const char* action) { return get_generic_action_function(type, action); }

// The built-in action functions by position, then the default action, then the lookup for named
// ones. The order of the eight must stay that of action_functions.
const clustersetup::ActionBinding binding = {
    {reinterpret_cast<eb_function>(action_functions[0]), reinterpret_cast<eb_function>(action_functions[1]),
     reinterpret_cast<eb_function>(action_functions[2]), reinterpret_cast<eb_function>(action_functions[3]),
     reinterpret_cast<eb_function>(action_functions[4]), reinterpret_cast<eb_function>(action_functions[5]),
     reinterpret_cast<eb_function>(action_functions[6]), reinterpret_cast<eb_function>(action_functions[7])},
    reinterpret_cast<eb_function>(default_clusteraction),
    generic_action,
};

void print_counters() {
  // The counters are cast to long long so that the format fits whatever integer width the shared
  // structure uses.
  std::printf("Cluster data: params.defined    %lld \n", static_cast<long long>(stats->cluster_params_defined));
  std::printf("Cluster data: params.undefined  %lld \n", static_cast<long long>(stats->cluster_params_undefined));
  std::printf("Cluster data: params.accepted   %lld \n", static_cast<long long>(stats->cluster_params_accepted));
  std::printf("Cluster data: params.rejected   %lld \n", static_cast<long long>(stats->cluster_params_rejected));
  std::printf("Cluster data: clusters.found    %lld \n", static_cast<long long>(stats->clusters_found));
  std::printf("Cluster data: clusters.rejected %lld \n", static_cast<long long>(stats->clusters_rejected));
}

}  // namespace

extern "C" void print_usage(void) { eb::print_stage_usage(); }

extern "C" int decode_args(int argc, char** argv) { return eb::decode_stage_args(argc, argv, &debug, &Logging); }

extern "C" int read_clustersetupfile(const char* path) { return clustersetup::read_eb_setup(ebsh, path, &binding); }

// Finds the function of a generic action, or null when the path is too long, the library does not
// load or the symbol is absent. The library handle is not given back, because the returned pointer
// leads into that library.
extern "C" eb_function get_generic_action_function(const char* type, const char* action) {
  // The action is looked up in the cluster type's hook library in libdir,
  // the one the stage loads for the type's hooks.
  char path[512];
  const int dl = static_cast<int>(field_length(ebsh->libdir, sizeof ebsh->libdir));
  const int n = std::snprintf(path, sizeof path, "%.*s/cluster_%s.so", dl, ebsh->libdir, type);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
  std::string why;
  void* handle = plosk::files::load_trusted(path, RTLD_NOW, why);
  if (handle == nullptr) {
    std::printf("Dlopen: %s\n", why.c_str());
    return nullptr;
  }
  char symbol[128];
  // Type "ge" and action "sum" give "ge_action_sum".
  std::snprintf(symbol, sizeof symbol, "%s_action_%s", type, action);
  dlerror();
  void* fn = dlsym(handle, symbol);
  if (fn == nullptr) {
    std::printf("Dlsym: Function %s does not exist\n", symbol);
    return nullptr;
  }
  return reinterpret_cast<eb_function>(fn);
}

// Returns 1 on success and 0 on failure, the reverse of the preparation functions around it. On
// failure dlhandle is null, so later symbol lookups fail cleanly.
extern "C" int cluster_loadcode(ClusterDesc* d, const char* path) {
  if (ctrace(0)) std::printf("%s Loading %s ...\n", thistask, path);
  // Hook pointers taken from the old library must not be called after this; load_hook_libraries
  // sets all four slots again once the new one is loaded.
  if (d->dlhandle != nullptr) plosk::files::unload_trusted(d->dlhandle);
  std::string why;
  d->dlhandle = plosk::files::load_trusted(path, RTLD_NOW, why);
  if (d->dlhandle == nullptr) {
    std::printf("%s Dynload: %s\n", thistask, why.c_str());
    return 0;
  }
  return 1;
}

// Needs cluster_loadcode to have run for this description; with no library loaded it reports the
// symbol as missing and returns null.
extern "C" eb_function cluster_connectroutine(ClusterDesc* d, const char* symbol) {
  std::printf("%s Using  %s ...\n", thistask, symbol);
  void* fn = d->dlhandle != nullptr ? dlsym(d->dlhandle, symbol) : nullptr;
  if (fn == nullptr) {
    std::printf("%s Dynload: Function %s does not exist\n", thistask, symbol);
    return nullptr;
  }
  return reinterpret_cast<eb_function>(fn);
}

// Answers INITIALISEREADY, with 0 for success. The steps build on one another: the set-up file
// gives the names, the names give the defined clusters, and hooks and group numbers are worked out
// for those alone.
extern "C" int cluster_preinitialise(void) {
  for (const EbStatisticsSpectrum& s : eb_statistics_spectra) {
    const int ret = eb::shmhist_define_spectrum(s.name, 4, 0, s.channels, 0, 0, 0, 0);
    if (ret != 0) return ret;
  }
  // Buffers of the clusters of an earlier preparation go back first: the
  // set of defined clusters may change.
  release_cluster_buffers();
  param_init();
  eb::hist_init();
  if (field_length(ebsh->cluster_setup_filename, sizeof ebsh->cluster_setup_filename) == 0) {
    std::printf("%s: cluster setup filename not defined\n", thistask);
    return -1;
  }
  // The name is handed on as a C string, so a field filled to its end loses its last character
  // here.
  ebsh->cluster_setup_filename[sizeof ebsh->cluster_setup_filename - 1] = '\0';
  // A set-up file that could not be read whole leaves the tables partly
  // filled: the preparation fails.
  if (read_clustersetupfile(ebsh->cluster_setup_filename) != 0) {
    std::printf("%s: cluster_preinitialise: set-up file %s not read\n", thistask, ebsh->cluster_setup_filename);
    return -1;
  }
  find_defined_clusters();
  if (load_hook_libraries() != 0) return -1;
  number_groups();
  clustersetup::GainTables gains{ebsh->paramGainEnable, ebsh->paramGainA, ebsh->paramGainB, ebsh->paramGainC};
  // The reset has to come before gainsfile_read; the other way round it would wipe what that call
  // had put in the tables.
  clustersetup::reset_gains(gains);
  gainsfile_read();
  std::printf("%s: cluster_preinitialise Return 0\n", thistask);
  return 0;
}

// Answers POST_INITIALISEREADY: attaches the spectra afresh, binds the engine's pointers and
// checks the buffers. A failure part way leaves the pointers handled so far already bound, so the
// engine may start only after a return of 0.
extern "C" int cluster_postinitialise(void) {
  eb::shmhist_detach_segments();
  if (eb::shmhist_connect() == nullptr) return -1;
  for (const BoundSpectrum& s : bound_spectra) {
    const int i = eb::shmhist_address_spectrum(s.name);
    if (i < 0) return -1;
    const spectable& e = ebsh->spectable[i];
    // The engine's pointers are to 32-bit counts, hence the demand for 4 bytes and for at least
    // the listed number of channels.
    if (e.address == nullptr || e.precision != 4 || e.ranges[0] < s.channels) {
      std::printf("%s: cluster_postinitialise: spectrum %s has no counts of %d channels\n", thistask, s.name,
                  s.channels);
      return -1;
    }
    *s.pointer = static_cast<int32_t*>(e.address);
  }
  if (check_buffers() != 0) return -1;
  const int ret = eb::hist_address();
  if (ctrace(3)) std::printf("Cluster_postinitialise: State %s\n", state_text(state()));
  return ret;
}

// The process's whole life. It returns 2 for a bad command line, 8 when the control segment or the
// buffer space cannot be had, 255 when the spectra cannot be set up, and 0 when the master asks
// for EXITING.
int cluster_main(int argc, char** argv) {
  // Line buffering makes messages appear at once even when the output goes to a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  eb::thistask = thistask;
  if (decode_args(argc, argv) != 0) return 2;
  eb::logging = Logging;
  std::printf("VKNcluster: Clusterdata size %d\n", static_cast<int>(sizeof(ClusterData)));
  if (!eb::control_space_init()) {
    std::printf("%s: Error creating/connecting shm control segment\n", thistask);
    return 8;
  }
  // From here on state(), answer() and the preparation functions may be used, as they all work
  // through this pointer.
  ebsh = eb::ebsh;
  eb::version_guard(thistask);
  eb::setup_pid("VKNcluster");
  stats = &ebsh->stats;
  for (ClusterDesc& d : ebsh->clusterdesc) {
    d.cluster_name[0] = d.initialise_name[0] = d.accept_name[0] = d.viable_name[0] = d.store_name[0] = '\0';
    // The descriptions lie in shared memory, and a handle left there by an earlier process means
    // nothing in this one; cluster_loadcode would otherwise try to unload it.
    d.dlhandle = nullptr;
  }
  if (eb::buffer_space_init() != 0) {
    std::printf("VKN process buffer space allocation failure\n");
    return 8;
  }
  eb::cluster_buffers_init();
  if (eb::shmhist_initialise() != 0) return 255;
  clustersetup::diagnostics = {thistask, &ebsh->trace, &ebsh->debug, 0x2};
  param_reinit();
  // Attached and ready: the master may now ask for the run states.
  answer(UNINITIALISED);

  // Starts true because the buffers and parameters were set up just above; a flush clears it, and
  // the next STOPPED then sets them up again.
  bool inited = true;
  bool ran = false;  // a run loop ended without the flush after it
  for (;;) {
    if (state() == GOINGREADY) {
      // GOING is answered before paramcheck runs. If paramcheck returns while the run state still
      // stands, the loop below waits for the master to move on to a higher code, and the new state
      // is then handled from the top.
      answer(GOING);
      const int ret = paramcheck();
      ran = true;
      std::printf("Cluster: paramcheck ret %d state %d\n", ret, state());
      while (state() <= GOING && state() >= 0) eb::wait_msecs(10);
      continue;
    }
    if (state() == EXITING) {
      print_counters();
      std::printf("PloskEB Cluster: task exit\n");
      std::fflush(stdout);
      return 0;
    }
    if (state() == FLUSHING) {
      std::printf("%s: State FLUSHING ...\n", thistask);
      inited = false;
      // The tidy comes before the answer, since FLUSHED tells the master that this work is
      // finished.
      cluster_tidy(0);
      ran = false;
      answer(FLUSHED);
      std::printf("%s: State FLUSHED ...\n", thistask);
    } else if (ran && state() >= FLUSHED && state() <= STOPPED) {
      // The master went past FLUSHING without waiting for this stage: the
      // records of the run are written all the same.
      std::printf("%s: State %s before the flush: flushing ...\n", thistask, state_text(state()));
      inited = false;
      cluster_tidy(0);
      ran = false;
    }
    if (state() == STOPPING) {
      std::printf("%s: State STOPPED ...\n", thistask);
      answer(STOPPED);
    }
    // Without inited this block would run again on every 10 ms pass for as long as the state stays
    // STOPPED.
    if (state() == STOPPED && !inited) {
      eb::cluster_buffers_init();
      forget_cluster_buffers();
      param_reinit();
      cluster_init();
      inited = true;
    }
    eb::wait_msecs(10);
    // One reading serves both tests below, so a change by the master between them cannot mix two
    // states.
    const int s = state();
    if (ctrace(4)) std::printf("%s: State %s\n", thistask, state_text(s));
    if (s == INITIALISEREADY) {
      answer(cluster_preinitialise() == 0 ? INITIALISED : UNINITIALISED);
    } else if (s == POST_INITIALISEREADY) {
      if (cluster_postinitialise() == 0) {
        // The engine is started only after its spectra are bound and the buffers have passed their
        // check.
        cluster_init();
        answer(INITIALISED);
      } else {
        answer(UNINITIALISED);
      }
    }
  }
}
