// VKNmain, the master of the event builder.  It creates the control block
// and the buffer pools, reads its configuration, starts the five worker
// programs and then runs the run-state machine: the control service (main
// thread) writes commands into the block, the run-control thread `vknmain`
// carries them out by writing request states into the workers' words and
// waiting, a bounded number of times, for their answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "ebcontrol.h"
#include "ebexports.h"
#include "ebversion.h"
#include "qxstore.h"
#include "soapH.h"
#include "vknEB.nsmap"

extern char** environ;

namespace {

using namespace eb;

int soap_port = 15560;
[[maybe_unused]] const char* const server_name = "VKNEB";
const char* const libversion = "VKNEB Version 3.1 for %s made on %s";
char message[128];

// ---- settings of the control service --------------------------------------

// Address the service binds to and the peers it serves, from the
// environment: VKNEB_SOAP_ADDRESS (default the loopback address) and
// VKNEB_SOAP_HOSTS (addresses separated by commas; default the local host).
std::string soap_address() {
  const char* v = std::getenv("VKNEB_SOAP_ADDRESS");
  return v != nullptr && v[0] != '\0' ? v : "127.0.0.1";
}

struct Peer {
  int family;
  unsigned char bytes[16];
};

std::vector<Peer> allowed_hosts() {
  std::vector<Peer> out;
  const char* v = std::getenv("VKNEB_SOAP_HOSTS");
  std::string list = v != nullptr && v[0] != '\0' ? v : "127.0.0.1,::1";
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    Peer p{};
    if (inet_pton(AF_INET, item.c_str(), p.bytes) == 1) {
      p.family = AF_INET;
      out.push_back(p);
    } else if (inet_pton(AF_INET6, item.c_str(), p.bytes) == 1) {
      p.family = AF_INET6;
      out.push_back(p);
    } else if (!item.empty()) {
      std::fprintf(stderr, "VKNEB_SOAP_HOSTS: %s is not an address, ignored\n", item.c_str());
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The peer of a connection in text, and whether the service may serve it.
bool peer_allowed(int socket, const std::vector<Peer>& allowed, char* text, size_t size) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::snprintf(text, size, "?");
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  Peer p{};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    p.family = AF_INET;
    std::memcpy(p.bytes, &a->sin_addr, 4);
    inet_ntop(AF_INET, &a->sin_addr, text, static_cast<socklen_t>(size));
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, static_cast<socklen_t>(size));
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      p.family = AF_INET;
      std::memcpy(p.bytes, a->sin6_addr.s6_addr + 12, 4);
    } else {
      p.family = AF_INET6;
      std::memcpy(p.bytes, &a->sin6_addr, 16);
    }
  } else {
    return false;
  }
  for (const Peer& q : allowed)
    if (q.family == p.family && std::memcmp(q.bytes, p.bytes, p.family == AF_INET ? 4 : 16) == 0) return true;
  return false;
}

// ---- configuration -------------------------------------------------------

const char* const handler_names[] = {"null", "net", "disc", "tape"};
char base_directory[256];  // from VKNBASE or the default
char config_basedir[64], config_bindir[64], config_libdir[64];
char config_inputhandler[64], config_outputhandler[64];

struct NameValue {
  const char* name;
  void* address;
  int type;  // 1 integer, 2 string
};

std::vector<NameValue> namevalue() {
  return {{"basedir", config_basedir, 2},
          {"bindir", config_bindir, 2},
          {"libdir", config_libdir, 2},
          {"inputhandler", config_inputhandler, 2},
          {"outputhandler", config_outputhandler, 2},
          {"inputbuffers", &ebsh->maxrawdatabuffers, 1},
          {"inputbuffersize", &ebsh->maxrawdatabuffersize, 1},
          {"prefilterbuffers", &ebsh->maxprefilterbuffers, 1},
          {"prefilterbuffersize", &ebsh->maxprefilterbuffersize, 1},
          {"maxclusters", &ebsh->maxclusters, 1},
          {"clusterbuffers", &ebsh->maxclusterbuffers, 1},
          {"clusterbuffersize", &ebsh->maxclusterbuffersize, 1},
          {"outputbuffers", &ebsh->maxoutputbuffers, 1},
          {"outputbuffersize", &ebsh->maxoutputbuffersize, 1}};
}

void init_config_variables() {
  config_basedir[0] = config_bindir[0] = config_libdir[0] = '\0';
  std::snprintf(config_inputhandler, sizeof config_inputhandler, "net");
  std::snprintf(config_outputhandler, sizeof config_outputhandler, "net");
  for (const NameValue& nv : namevalue())
    if (nv.type == 1) *static_cast<int*>(nv.address) = 0;
  ebsh->InChannel.handler = 1;
  ebsh->OutChannel[0].handler = 1;
  ebsh->OutChannel[0].stream = 1;
}

// trace and debug are written by the control service's thread as well.
int trace_level() { return __atomic_load_n(&ebsh->trace, __ATOMIC_RELAXED); }
void set_trace(int trace, int debug) {
  __atomic_store_n(&ebsh->trace, trace, __ATOMIC_RELAXED);
  __atomic_store_n(&ebsh->debug, debug, __ATOMIC_RELAXED);
}
bool config_trace() { return trace_on(0); }

int read_configfile(const char* filename) {
  std::printf("Read configfile: %s\n", filename);
  FILE* f = std::fopen(filename, "r");
  if (f == nullptr) {
    std::perror("Config File Open");
    return -1;
  }
  const std::vector<NameValue> table = namevalue();
  char line[128];
  int lineno = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    ++lineno;
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] != '\n' && !std::feof(f)) {
      // Longer than a line may be: the rest of it is dropped.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    if (line[0] == '#' || line[0] == '\n') continue;
    if (config_trace()) std::printf("Read configfile line %d: %s\n", lineno, line);
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const char* p = line;
    while (blank(*p)) ++p;
    char key[32] = "", value[64] = "";
    size_t k = 0;
    while (*p != '\0' && !blank(*p) && *p != '\n' && *p != '\r') {
      if (k + 1 < sizeof key) key[k++] = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      ++p;
    }
    key[k] = '\0';
    while (blank(*p)) ++p;
    size_t v = 0;
    bool too_long = false;
    while (*p != '\0' && !blank(*p) && *p != '\n' && *p != '\r') {
      if (v + 1 < sizeof value)
        value[v++] = *p;
      else
        too_long = true;
      ++p;
    }
    value[v] = '\0';
    const NameValue* nv = nullptr;
    for (const NameValue& e : table)
      if (std::strcmp(e.name, key) == 0) nv = &e;
    if (nv == nullptr) continue;  // keys not in the table are ignored
    if (v == 0 || too_long) {
      std::printf("Error decoding parameter %s\n", line);
      continue;
    }
    if (nv->type == 1) {
      int n = 0;
      if (std::sscanf(value, "%d", &n) != 1) {
        std::printf("Error decoding parameter %s\n", line);
        continue;
      }
      *static_cast<int*>(nv->address) = n;
      if (config_trace()) std::printf("Parameter %s set to %d\n", key, n);
    } else {
      std::snprintf(static_cast<char*>(nv->address), 64, "%s", value);
      if (config_trace()) std::printf("Parameter %s set to %s\n", key, value);
    }
  }
  std::fclose(f);
  return 0;
}

int handler_index(const char* name) {
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(handler_names[i], name) == 0) return i;
  return 1;
}

void set_config_variables() {
  ebsh->InChannel.handler = handler_index(config_inputhandler);
  ebsh->OutChannel[0].handler = handler_index(config_outputhandler);
  std::snprintf(ebsh->basedir, sizeof ebsh->basedir, "%s", config_basedir[0] ? config_basedir : base_directory);
  if (config_bindir[0] != '\0') std::snprintf(ebsh->bindir, sizeof ebsh->bindir, "%s", config_bindir);
  if (config_libdir[0] != '\0') std::snprintf(ebsh->libdir, sizeof ebsh->libdir, "%s", config_libdir);
  auto limit = [](int& v, int hi) { v = std::min(v, hi); };
  limit(ebsh->maxrawdatabuffers, 1024);
  limit(ebsh->maxrawdatabuffersize, 65536);
  limit(ebsh->maxprefilterbuffers, 256);
  limit(ebsh->maxprefilterbuffersize, 65536);
  limit(ebsh->maxclusters, 32);
  limit(ebsh->maxclusterbuffers, 32768);
  limit(ebsh->maxclusterbuffersize, 8192);
  limit(ebsh->maxoutputbuffers, 256);
  limit(ebsh->maxoutputbuffersize, 65536);
  ebsh->outputblocksize = ebsh->maxoutputbuffersize;
}

// ---- process life --------------------------------------------------------

const char* const workers_started[] = {"VKNoutput", "VKNeventsearch", "VKNcluster", "VKNprefilter", "VKNinput"};
const char* const workers_killed[] = {"VKNinput", "VKNprefilter", "VKNcluster", "VKNeventsearch", "VKNoutput"};

std::atomic<bool> tidied{false};
std::atomic<int> control_tid{0};
// Set once the run-control thread has applied the configuration and started
// the workers; the service waits for it, so that no request reads the block
// while the start-up still writes it.
std::atomic<bool> setup_done{false};
// Set once the service's port is bound: the workers are started only then,
// so that a master that cannot serve leaves none behind.
std::atomic<bool> service_bound{false};

// The workers this master started, by their place in workers_started.
// Written by the run-control thread, read by the signal thread and the
// fault handler (lock-free, so safe there).
std::atomic<pid_t> spawned[5] = {0, 0, 0, 0, 0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

volatile int& word(int& w) { return *const_cast<volatile int*>(&w); }

void set_state(volatile int& w, int v) { state_write(w, v); }
int get_state(const volatile int& w) { return state_read(w); }

[[noreturn]] void ends(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void tidyup() {
  if (tidied.exchange(true)) return;
  volatile int* words[] = {&ebsh->inputState, &ebsh->prefilterState, &ebsh->clusterState,
                           &word(ebsh->eventState), &word(ebsh->outputState)};
  const int pauses[] = {100, 10, 1, 1, 10};
  for (int i = 0; i < 5; ++i) {
    if (get_state(*words[i]) == GOING) set_state(*words[i], FLUSHING);
    wait_msecs(pauses[i]);
  }
  for (volatile int* w : {&ebsh->clusterState, &word(ebsh->outputState), &ebsh->prefilterState,
                          &word(ebsh->eventState), &ebsh->inputState})
    set_state(*w, EXITING);
  if (ring_trace_on()) put_buffer_info();
  // The workers go before their semaphores: destroying a semaphore that a
  // process still waits on is undefined.
  for (const char* w : workers_killed) zap_pid(w);
  // A worker that has not yet recorded its pid file, found by the process
  // this master started.
  for (int i = 0; i < 5; ++i)
    if (spawned[i] > 1 && process_is(spawned[i], workers_started[i])) kill(spawned[i], SIGKILL);
  for (sem_t* s : {&ebsh->rawdatabufferfree_sem_key, &ebsh->rawdatabufferready_sem_key,
                   &ebsh->prefilterbufferfree_sem_key, &ebsh->prefilterbufferready_sem_key,
                   &ebsh->prefilter1bufferfree_sem_key, &ebsh->prefilter1bufferready_sem_key,
                   &ebsh->prefilter2bufferfree_sem_key, &ebsh->prefilter2bufferready_sem_key,
                   &ebsh->clusterbufferfree_sem_key, &ebsh->clusterbufferready_sem_key})
    sem_destroy(s);
  remove_pidfile("VKNmain");
}

// A start-up failure: the line, then status 8 (the pid file goes with it).
[[noreturn]] void startup_failure(const char* text) {
  if (text != nullptr) std::printf("%s\n", text);
  remove_pidfile("VKNmain");
  ends(8);
}

[[noreturn]] void exit_master() {
  state_write(ebsh->systemState, EXITING);
  std::printf("Main: Exiting ...\n");
  tidyup();
  std::printf("PloskEB Main: task exit\n");
  ends(0);
}

// ---- signals -------------------------------------------------------------

// What a fault handler may do: async-signal-safe calls only.

// Kills `pid` when /proc names it the program.
void fault_kill(long pid, const char* program) {
  if (pid <= 1 || pid == getpid()) return;
  char comm_path[48] = "/proc/";
  char digits[24];
  int d = 0;
  for (long v = pid; v > 0 && d < 23; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  size_t at = std::strlen(comm_path);
  while (d > 0) comm_path[at++] = digits[--d];
  comm_path[at] = '\0';
  std::strncat(comm_path, "/comm", sizeof comm_path - std::strlen(comm_path) - 1);
  int cfd = open(comm_path, O_RDONLY | O_CLOEXEC);
  if (cfd < 0) return;
  char comm[32] = {0};
  ssize_t m = read(cfd, comm, sizeof comm - 1);
  close(cfd);
  if (m > 0 && comm[m - 1] == '\n') comm[m - 1] = '\0';
  if (std::strncmp(comm, program, 15) == 0) kill(static_cast<pid_t>(pid), SIGKILL);
}

// Kills the worker its pid file names, then removes the file.
void fault_zap(const char* program) {
  char path[64] = "/tmp/.pid_";
  std::strncat(path, program, sizeof path - std::strlen(path) - 1);
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  long pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < 100000000; ++i) pid = pid * 10 + (buf[i] - '0');
  fault_kill(pid, program);
  unlink(path);
}

// SIGSEGV and SIGBUS: the workers are killed and the master ends through
// the signal, so its status tells of the fault.
void fault_handler(int sig) {
  if (!tidied.exchange(true) && ebsh != nullptr) {
    for (const char* w : workers_killed) fault_zap(w);
    for (int i = 0; i < 5; ++i) fault_kill(spawned[i], workers_started[i]);
    unlink("/tmp/.pid_VKNmain");
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// SIGTERM and SIGINT are taken by a thread of their own, so that the exit
// path runs outside a signal handler.
void* signal_thread(void* arg) {
  sigset_t* set = static_cast<sigset_t*>(arg);
  int sig = 0;
  while (sigwait(set, &sig) != 0) {
  }
  tidyup();
  ends(0);
  return nullptr;
}

void install_signals() {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) std::perror("Plosk EB Main SIGTERM");
  pthread_t t;
  if (pthread_create(&t, nullptr, signal_thread, &set) != 0) std::perror("Plosk EB Main SIGINT");
  pthread_detach(t);
  struct sigaction sa{};
  sa.sa_handler = fault_handler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGSEGV, &sa, nullptr) != 0) std::perror("Plosk EB Main SIGSEGV");
  if (sigaction(SIGBUS, &sa, nullptr) != 0) std::perror("Plosk EB Main SIGBUS");
  // The workers run in the background: their ends are not waited for.
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

// ---- workers -------------------------------------------------------------

// Starts `bindir`/`name` in the background with an argument vector and the
// signal dispositions and mask of a fresh process.  The directory is the
// configuration's bindir (empty without one), never what the block kept.
pid_t start_worker(const char* name) {
  std::string path = std::string(config_bindir) + "/" + name;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::printf("Main: cannot start %s (%s)\n", path.c_str(), std::strerror(rc));
    return 0;
  }
  return pid;
}

// ---- waits ---------------------------------------------------------------

// Tests `done`, then sleeps, at most `most` sleeps; returns the sleeps made.
int wait_until(const std::function<bool()>& done, int sleep_ms, int most) {
  int n = 0;
  while (!done() && n < most) {
    long_wait_msecs(sleep_ms);
    ++n;
  }
  return n;
}

// ---- commands ------------------------------------------------------------

volatile int& I() { return ebsh->inputState; }
volatile int& P() { return ebsh->prefilterState; }
volatile int& C() { return ebsh->clusterState; }
volatile int& E() { return word(ebsh->eventState); }
volatile int& O() { return word(ebsh->outputState); }

bool four_are(int v) {
  return get_state(I()) == v && get_state(C()) == v && get_state(E()) == v && get_state(O()) == v;
}

int main_preinitialise() {
  shmhist_reset_spectable();
  return 0;
}

int main_postinitialise() { return shmhist_setup(); }

void do_initialise() {
  for (int m = 0; m < MAX_OUTPUT_MODES; ++m) {
    ebsh->outdata[m] = nullptr;
    ebsh->outdata_start[m] = nullptr;
    ebsh->outdata_bufend[m] = nullptr;
  }
  set_state(ebsh->systemState, INITIALISEREADY);
  for (volatile int* w : {&I(), &P(), &C(), &E(), &O()})
    if (get_state(*w) > STOPPED) set_state(*w, STOPPED);
  int ret = main_preinitialise();
  if (trace_on(0)) std::printf("Main: Pre-Initialise ret %d\n", ret);
  set_state(I(), INITIALISEREADY);
  set_state(O(), INITIALISEREADY);
  set_state(C(), INITIALISEREADY);
  wait_until([] { return get_state(I()) == INITIALISED && get_state(O()) == INITIALISED && get_state(C()) == INITIALISED; },
             100, 200);
  if (trace_on(0))
    std::printf("Main: Pre-Initialise  I=%d C=%d E=%d O=%d\n", get_state(I()), get_state(C()), get_state(E()),
                get_state(O()));
  set_state(E(), INITIALISEREADY);
  wait_until([] { return get_state(E()) == INITIALISED || get_state(E()) == UNINITIALISED; }, 100, 200);
  if (!four_are(INITIALISED)) {
    std::printf("Main: Pre-Initialise failed I=%d C=%d E=%d O=%d\n", get_state(I()), get_state(C()), get_state(E()),
                get_state(O()));
    set_state(ebsh->systemState, UNINITIALISED);
    return;
  }
  std::printf("Main: Pre-Initialise done\n");
  if (main_postinitialise() != 0) {
    std::printf("Main: Post-Initialise error\n");
    set_state(ebsh->systemState, UNINITIALISED);
    return;
  }
  for (volatile int* w : {&ebsh->systemState, &E(), &I(), &O(), &C()}) set_state(*w, POST_INITIALISEREADY);
  wait_until([] { return four_are(INITIALISED); }, 100, 50);
  if (four_are(INITIALISED)) {
    std::snprintf(message, sizeof message, "VKN EB: Setup installation completed (ret %d)\n", 0);
    std::printf("%s", message);
    message[strcspn(message, "\n")] = '\0';
    logMessage(3, "", message, "");
    set_state(ebsh->systemState, INITIALISED);
  } else {
    std::printf("Main: Post-Initialise failed I=%d C=%d E=%d O=%d\n", get_state(I()), get_state(C()),
                get_state(E()), get_state(O()));
    set_state(ebsh->systemState, UNINITIALISED);
  }
}

void do_go() {
  set_state(ebsh->systemState, GOING);
  if (__atomic_load_n(&ebsh->zero_on_go, __ATOMIC_RELAXED) != 0) shmhist_zerospectra();
  for (volatile int* w : {&P(), &E(), &C(), &O()}) set_state(*w, GOINGREADY);
  wait_until([] { return get_state(P()) == GOING && get_state(E()) == GOING && get_state(C()) == GOING &&
                         get_state(O()) == GOING; },
             10, 50);
  set_state(I(), GOINGREADY);
  wait_until([] { return get_state(I()) == GOING; }, 10, 10);
  set_state(ebsh->systemState, GOING);
  std::printf("Main: Going ...\n");
}

void do_stop() {
  set_state(ebsh->systemState, FLUSHING);
  std::printf("%s: systemState now FLUSHING\n", thistask);
  auto flush = [](volatile int& w, int sleep_ms, int most) {
    set_state(w, FLUSHING);
    int n = wait_until([&w] { return get_state(w) == FLUSHED; }, sleep_ms, most);
    set_state(w, FLUSHED);
    return n;
  };
  flush(I(), 100, 100);
  wait_msecs(10);
  int n = flush(P(), 500, 25);
  std::printf("%s: PreFilter FLUSHED after %d loops: %d buffers queued\n", thistask, n,
              sem_value(&ebsh->prefilterbufferready_sem_key));
  wait_msecs(50);
  n = flush(C(), 100, 20);
  std::printf("%s: Cluster FLUSHED after %d loops: %d buffers queued\n", thistask, n,
              sem_value(&ebsh->clusterbufferready_sem_key));
  wait_msecs(10);
  n = flush(E(), 100, 100);
  std::printf("%s: EventSearch FLUSHED after %d loops\n", thistask, n);
  wait_msecs(10);
  flush(O(), 10, 20);
  set_state(ebsh->systemState, STOPPING);
  set_state(O(), FLUSHED);
  for (volatile int* w : {&I(), &P(), &C(), &E(), &O()}) {
    set_state(*w, STOPPING);
    wait_until([w] { return get_state(*w) == STOPPED; }, 10, 10);
    set_state(*w, STOPPED);
  }
  set_state(ebsh->systemState, STOPPED);
  rawdata_buffers_init();
  put_buffer_info();
  std::printf("Main: systemState Stopped ...\n");
}

void command_loop() {
  for (int iteration = 0;; ++iteration) {
    int command = __atomic_load_n(&ebsh->new_state, __ATOMIC_ACQUIRE);
    if (trace_on(4)) std::printf("Main: Interation %d\n", iteration);
    const int system = get_state(ebsh->systemState);
    switch (command) {
      case INITIALISE:
        if (system != GOING) do_initialise();
        break;
      case GO:
        if (system >= INITIALISED && system != GOING) do_go();
        break;
      case STOP:
        if (system != STOPPED) do_stop();
        break;
      case EXIT: exit_master();
      default: break;
    }
    // Clear only the command just carried out: one that the service wrote
    // while the sequence ran stays for the next turn instead of being lost.
    int done = command;
    __atomic_compare_exchange_n(&ebsh->new_state, &done, static_cast<int>(NOACTION), false,
                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    wait_msecs(10);
  }
}

// The run-control thread.
void* vknmain(void*) {
  control_tid.store(static_cast<int>(syscall(SYS_gettid)));
  ebsh->version = static_cast<int>(static_cast<uint32_t>(versiondate));
  std::printf("Configdir set to %s\n", ebsh->configdir);
  char configfile[512];
  std::snprintf(configfile, sizeof configfile, "%.*s/Linux64_eb.cf",
                static_cast<int>(strnlen(ebsh->configdir, sizeof ebsh->configdir)), ebsh->configdir);
  set_trace(1, __atomic_load_n(&ebsh->debug, __ATOMIC_RELAXED) & 0x1);
  init_config_variables();
  if (read_configfile(configfile) != 0) startup_failure("VKN process configfile read failure");
  set_trace(0, 0);
  errno = 0;
  if (getpwuid(geteuid()) == nullptr) {
    std::perror("User name error");
    startup_failure(nullptr);
  }
  std::time_t stamp = versiondate;
  std::snprintf(message, sizeof message, libversion, "Linux64", std::ctime(&stamp));
  std::printf("%s", message);
  message[strcspn(message, "\n")] = '\0';  // the logger takes one line
  logMessage(3, "", message, "");

  set_config_variables();
  ebsh->transmit_state_event = 1;
  ebsh->transmit_state_output = 1;
  ebsh->transmit_state_cluster = 1;
  __atomic_store_n(&ebsh->new_state, NOACTION, __ATOMIC_RELEASE);
  ebsh->stop_on_flag = 0;
  std::memset(&ebsh->stats, 0, sizeof ebsh->stats);

  // Absent sizes are 0, and a pool of 0 bytes cannot be made: say which.
  const std::pair<const char*, int> sizes[] = {
      {"inputbuffers", ebsh->maxrawdatabuffers},       {"inputbuffersize", ebsh->maxrawdatabuffersize},
      {"prefilterbuffers", ebsh->maxprefilterbuffers}, {"prefilterbuffersize", ebsh->maxprefilterbuffersize},
      {"clusterbuffers", ebsh->maxclusterbuffers},     {"clusterbuffersize", ebsh->maxclusterbuffersize},
      {"outputbuffers", ebsh->maxoutputbuffers},       {"outputbuffersize", ebsh->maxoutputbuffersize}};
  bool sized = true;
  for (const auto& [key, v] : sizes)
    if (v < 1) {
      std::printf("Main: configuration value %s is %d; it must be at least 1\n", key, v);
      sized = false;
    }
  if (!sized || buffer_space_init() != 0) startup_failure("VKN process buffer space allocation failure");
  buffers_init();
  pool_rawdatabuffersize = ebsh->maxrawdatabuffersize;
  pool_outputbuffersize = ebsh->maxoutputbuffersize;

  shmhist_reset_spectable();
  if (shmhist_initialise() != 0) startup_failure("VKN process shmhist_initialise failure");

  // Every worker word, the event search's too: a word left at 0 by an
  // earlier run must not count as an attached worker.
  for (volatile int* w : {&ebsh->systemState, &O(), &I(), &P(), &C(), &E()}) set_state(*w, EXITING);
  while (!service_bound.load(std::memory_order_acquire)) wait_msecs(10);
  for (int i = 0; i < 5; ++i) spawned[i] = start_worker(workers_started[i]);
  setup_done.store(true, std::memory_order_release);

  bool ready = false;
  for (int check = 0; check < 11 && !ready; ++check) {
    if (trace_on(0))
      std::printf("%d %d %d %d %d ...\n", get_state(I()), get_state(P()), get_state(C()), get_state(E()),
                  get_state(O()));
    ready = get_state(I()) == 0 && get_state(P()) == 0 && get_state(C()) == 0 && get_state(E()) == 0 &&
            get_state(O()) == 0;
    if (ready) break;
    long_wait_msecs(5000);
    if (__atomic_load_n(&ebsh->new_state, __ATOMIC_ACQUIRE) == EXIT) break;
  }
  if (!ready) {
    __atomic_store_n(&ebsh->new_state, NOACTION, __ATOMIC_RELEASE);
    exit_master();
  }
  set_state(ebsh->systemState, INITIALISEREADY);
  std::printf("VKN processes ready for Use\n");
  command_loop();
  return nullptr;
}

void variables_init() {
  ebsh->systemState = UNINITIALISED;
  const char* base = std::getenv("VKNBASE");
  if (base == nullptr) base = "/Velmo/VKN/EventBuilder";
  if (std::strlen(base) + std::strlen("/config") >= sizeof ebsh->configdir)
    startup_failure("VKN process base directory too long");
  std::snprintf(base_directory, sizeof base_directory, "%s", base);
  std::snprintf(ebsh->basedir, sizeof ebsh->basedir, "%s", base);
  std::snprintf(ebsh->configdir, sizeof ebsh->configdir, "%s/config", base);
  ebsh->setupdir[0] = '\0';
  ebsh->specdir[0] = '\0';
  ebsh->trace = 10;
  ebsh->transmit_state_event = 0;
  ebsh->transmit_state_output = 0;
  ebsh->transmit_state_cluster = 0;
  ebsh->maxrawdatabuffersize = 65536;
  ebsh->maxoutputbuffersize = 65536;
  ebsh->outputfilesize = 2;
  ebsh->statistics = statistics_words(&ebsh->stats);
  std::memset(&ebsh->stats, 0, sizeof ebsh->stats);
}

// Decodes the command line; false after an unknown option.
bool decode_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (std::strlen(a) < sizeof ebsh->basedir) std::snprintf(ebsh->basedir, sizeof ebsh->basedir, "%s", a);
      continue;
    }
    const char* attached = a[1] != '\0' ? a + 2 : a + 1;
    switch (a[1]) {
      case 'p': {
        const char* v = attached[0] != '\0' ? attached : (i + 1 < argc ? argv[++i] : "");
        char* end = nullptr;
        long port = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && port > 0 && port < 65536) soap_port = static_cast<int>(port);
        break;
      }
      case 't': {  // the attached digit only
        int level = (static_cast<unsigned char>(attached[0]) & 0x0f);
        std::printf("Set debug level to %d ...\n", level > 9 ? 1 : level);
        break;
      }
      case 'd':
        if (attached[0] == '\0' && i + 1 < argc) ++i;
        break;
      default:
        std::printf("Unknown argument -%c specified\n", a[1]);
        return false;
    }
  }
  return true;
}

}  // namespace

// ---- the control service -------------------------------------------------

int ns__command(struct soap* soap, char* classname, char* commandname, char* value, char** ret) {
  const char* fault = eb::control_command(classname, commandname, value);
  if (fault != nullptr) return soap_receiver_fault(soap, fault, nullptr);
  *ret = eb::retstring;
  return SOAP_OK;
}

int ns__ping(struct soap*, int* ret) {
  *ret = 0;
  if (eb::trace_on(2)) std::printf("\nns__ping:  ret %d\n", *ret);
  return SOAP_OK;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  thistask = "Main";
  if (setup_pid("VKNmain") != 0) {
    std::printf("VKN process startup failure - already running?\n");
    return 8;
  }
  if (!control_space_init()) startup_failure(nullptr);
  set_spectrum_store(qx_spectrum_store());
  variables_init();
  std::printf("Basedir %s\n", ebsh->basedir);
  if (!decode_args(argc, argv)) {
    std::printf("VKN process decode arg failure\n");
    remove_pidfile("VKNmain");
    return 0;
  }
  std::printf("Basedir %s\n", ebsh->basedir);
  set_trace(0, 0);

  install_signals();
  pthread_t thread;
  if (pthread_create(&thread, nullptr, vknmain, nullptr) != 0) startup_failure("VKN process thread failure");
  while (control_tid.load() == 0) long_wait_msecs(1000);
  if (trace_level() != 0) std::printf("Server: process thread tid %d pid %d\n", control_tid.load(), getpid());
  std::printf("Server: process thread tid %d pid %d debug %d\n", static_cast<int>(thread), control_tid.load(),
              trace_level());

  struct soap soap;
  soap_init(&soap);
  soap.bind_flags = SO_REUSEADDR;
  // One request at a time: a peer that stalls may hold the service only
  // this long, and a request only this large is read.
  soap.recv_timeout = 10;
  soap.send_timeout = 10;
  soap.recv_maxlength = 65536;
  // A client that goes away while its reply is sent must not end the master.
  soap.socket_flags = MSG_NOSIGNAL;
  const std::string address = soap_address();
  const std::vector<Peer> allowed = allowed_hosts();
  SOAP_SOCKET master = soap_bind(&soap, address.c_str(), soap_port, 100);
  if (!soap_valid_socket(master)) {
    // No worker has been started yet.
    soap_print_fault(&soap, stderr);
    remove_pidfile("VKNmain");
    ends(8);
  }
  service_bound.store(true, std::memory_order_release);
  while (!setup_done.load(std::memory_order_acquire)) wait_msecs(10);
  if (trace_level() != 0) std::fprintf(stderr, "Socket connection successful: master socket = %d\n", master);
  for (int count = 1;; ++count) {
    SOAP_SOCKET s = soap_accept(&soap);
    if (!soap_valid_socket(s)) {
      soap_print_fault(&soap, stderr);
      continue;
    }
    char peer[64];
    if (!peer_allowed(s, allowed, peer, sizeof peer)) {
      std::printf("Main: refused connection from %s\n", peer);
      soap_force_closesock(&soap);
      soap_destroy(&soap);
      soap_end(&soap);
      continue;
    }
    const bool tr = trace_on(2);
    if (tr)
      std::printf("%d: accepted connection from IP=%d.%d.%d.%d socket=%d", count, (soap.ip >> 24) & 0xFF,
                  (soap.ip >> 16) & 0xFF, (soap.ip >> 8) & 0xFF, soap.ip & 0xFF, s);
    if (soap_serve(&soap) != SOAP_OK) soap_print_fault(&soap, stderr);
    if (tr) std::printf("request served\n");
    soap_destroy(&soap);
    soap_end(&soap);
  }
}
