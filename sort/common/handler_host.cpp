// The start-up, signals, fault guard, command hand-shake and checked loads
// that the sort's three handler processes share.
#include "handler_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "plosk_cli.h"
#include "trusted_files.h"

extern "C" {
// Holds at most 127 characters and the terminator. A longer directory argument ends the process,
// while a longer PWD is passed over for getcwd.
char basedir[128] = "";
int soap_port = 0;
}

namespace zqhost {

// The kernel's thread id, taken by a bare system call so that fault_handler can use it too.
int32_t thread_id() { return static_cast<int32_t>(syscall(SYS_gettid)); }

namespace {

// What is wrong, then the usage, on standard error; the process's own line
// on standard output.  Nothing was attached: status 8.
[[noreturn]] void decode_failure(const char* program, const std::string& what) {
  std::printf("%s process decode arg failure\n", program);
  std::fflush(stdout);
  // The text goes through "%s" because it can hold an argument as typed, and a percent sign in it
  // must not act as a format.
  plosk::cli::refuse_as_is(8, "%s", what.c_str());
}

}  // namespace

// Returns the trace level, 0 when no -d is given. A directory argument overwrites basedir, so the
// last of several wins.
int decode_args(const char* program, const char* level_text, int argc, char** argv) {
  int level = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (std::strlen(a) >= sizeof basedir)
        decode_failure(program, std::string(program) + ": sort directory " + a + " is longer than " +
                                    std::to_string(sizeof basedir - 1) + " characters");
      std::snprintf(basedir, sizeof basedir, "%s", a);
      continue;
    }
    switch (a[1]) {
      case 'p': {
        // The port may be attached or be the next argument: "-p80" and "-p 80" both give 80, the
        // second form consuming an extra argv entry.
        const char* v = a[2] != '\0' ? a + 2 : (i + 1 < argc ? argv[++i] : "");
        soap_port = std::atoi(v);
        break;
      }
      case 'd':
        // The low four bits of an ASCII digit are its value: '5' is 0x35 and gives 5. Other
        // characters are masked alike, so 'o' (0x6f) gives 15, which becomes 1. A bare -d gives 0.
        level = static_cast<unsigned char>(a[2]) & 0x0f;
        if (level > 9) level = 1;
        if (level != 0) std::printf("Setting %s trace level to %d ...\n", level_text, level);
        break;
      default:
        decode_failure(program, std::string("Unknown argument -") + a[1] + " specified");
    }
  }
  return level;
}

int start_handler(const char* program, const char* level_text, int32_t sort_cntl_struct::*trace_field, int argc,
                  char** argv) {
  plosk::cli::usage(argc, argv,
                    std::string("usage: args [-psoap_port] [-dtrace-level] sortdir\n") + program +
                        " is started by ZQsortSchedule for the sort of its sort directory.\n");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("%s main thread %x ... \n", program, static_cast<unsigned>(thread_id()));
  const char* pwd = std::getenv("PWD");
  // A default directory must stand in basedir before decode_args runs, since an argument may
  // replace it and the key is then read from the result.
  if (pwd != nullptr && std::strlen(pwd) < sizeof basedir) {
    std::snprintf(basedir, sizeof basedir, "%s", pwd);
  } else if (getcwd(basedir, sizeof basedir) == nullptr) {
    std::snprintf(basedir, sizeof basedir, ".");
  }
  const int level = decode_args(program, level_text, argc, argv);
  if (level != 0) std::printf("%s process base dir: %s\n", program, basedir);
  trace = level;
  key_template = read_user_key(basedir);
  if (key_template == 0)
    std::printf("%s: no sort runs in %s (it has no key file .key); ZQsortSchedule starts %s\n", program, basedir,
                program);
  if (connect_control_table() != 0) {
    std::printf("%s: Error creating/connecting shm control segment\n", program);
    std::fflush(stdout);
    std::exit(8);
  }
  // The member pointer picks this handler's own trace word in the shared table, so it can be
  // applied only once connect_control_table has succeeded.
  if (check_control_version(program, &(sort_cntl->*trace_field), level) != 0) {
    std::fflush(stdout);
    std::exit(8);
  }
  return level;
}

void record_pid(const char* program) {
  if (setup_pid(program) == 0) return;
  char path[256];
  pid_file_path(program, path, sizeof path);
  std::printf("%s: cannot record its pid file %s; another %s may run for this sort\n", program, path, program);
  std::fflush(stdout);
  std::exit(8);
}

// Acts on the calling thread's mask, which threads created later inherit; call it before starting
// those that must not take these signals.
void block_terminate_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- fault guard -------------------------------------------------------------------

namespace {

// fault_handler writes one {signal, thread id} message to end 1, and crash_thread reads it from
// end 0. This moves the crash work out of signal context.
int crash_pipe[2] = {-1, -1};
CrashPath crash_path = nullptr;
int crash_started = 0;
int32_t crash_thread_tid = 0;
// How long the faulting thread waits for the crash path to end the process.
constexpr int kCrashPathMs = 30000;

// Runs on the faulting thread; system calls only.
void fault_handler(int sig) {
  // A fault in the crash thread itself would otherwise wait for a crash path that can no longer
  // finish, so the process ends at once.
  const int32_t tid = thread_id();
  if (tid == __atomic_load_n(&crash_thread_tid, __ATOMIC_ACQUIRE)) _exit(8);
  // Only the first faulting thread sends a message. Later ones find 1 here and just wait, so the
  // crash path runs once.
  if (__atomic_exchange_n(&crash_started, 1, __ATOMIC_ACQ_REL) == 0) {
    int32_t message[2] = {sig, tid};
    if (write(crash_pipe[1], message, sizeof message) != static_cast<ssize_t>(sizeof message)) _exit(8);
  }
  // This thread stops here; the crash path ends the process.
  for (int waited = 0; waited < kCrashPathMs; waited += 100) poll(nullptr, 0, 100);
  _exit(8);
}

void* crash_thread(void*) {
  // Published before anything else, so that fault_handler can recognise a fault on this thread.
  __atomic_store_n(&crash_thread_tid, thread_id(), __ATOMIC_RELEASE);
  guard_thread();
  int32_t message[2] = {0, 0};
  size_t got = 0;
  // A read may be interrupted or return fewer than the 8 bytes, so it goes on until both numbers
  // are complete.
  while (got < sizeof message) {
    ssize_t n = read(crash_pipe[0], reinterpret_cast<char*>(message) + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += static_cast<size_t>(n);
  }
  crash_path(message[0], message[1]);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(8);
}

struct AltStack {
  void* base = nullptr;
  size_t size = 0;
  // Runs at thread exit. The stack is switched off before it is unmapped, or a late signal could
  // be delivered onto memory that is gone.
  ~AltStack() {
    if (base == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(base, size);
  }
};
thread_local AltStack alt_stack;

}  // namespace

// Each thread needs its own call, since an alternate stack belongs to one thread; a second call
// does nothing. On failure the thread simply keeps taking signals on its normal stack.
void guard_thread() {
  if (alt_stack.base != nullptr) return;
  const size_t size = 64 * 1024;
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  stack_t st{};
  st.ss_sp = m;
  st.ss_size = size;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(m, size);
    return;
  }
  alt_stack.base = m;
  alt_stack.size = size;
}

// `signals` ends with 0 and `perror_text` runs parallel to it. The crash path, pipe and thread are
// set up before any handler, so a fault finds them ready; if the pipe or thread fails, no handler
// is installed.
void install_fault_guard(const int* signals, const char* const* perror_text, CrashPath crash) {
  crash_path = crash;
  if (pipe2(crash_pipe, O_CLOEXEC) != 0) {
    std::perror("Fault guard pipe");
    return;
  }
  pthread_t t;
  if (pthread_create(&t, nullptr, crash_thread, nullptr) != 0) {
    std::perror("Fault guard thread");
    return;
  }
  pthread_detach(t);
  guard_thread();
  for (int i = 0; signals[i] != 0; ++i) {
    struct sigaction sa {};
    sa.sa_handler = fault_handler;
    // Lets the handler run even when the fault is an overflow of the thread's normal stack.
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (sigaction(signals[i], &sa, nullptr) != 0) std::perror(perror_text[i]);
  }
}

// ---- waits between the threads of a process --------------------------------------

namespace {
std::mutex change_lock;
std::condition_variable changed;
std::atomic<unsigned long> change_count{0};  // raised under change_lock
}  // namespace

void announce() {
  {
    // Raising the count under the lock keeps an announcement from slipping between a waiter's test
    // and its sleep.
    std::lock_guard<std::mutex> hold(change_lock);
    change_count.fetch_add(1, std::memory_order_seq_cst);
  }
  changed.notify_all();
}

unsigned long changes() { return change_count.load(std::memory_order_seq_cst); }

// Take `seen` from changes() before testing the awaited condition. If it was 7 and an announcement
// makes it 8 before this call, the wait ends at once. The caller must test again afterwards, as a
// timeout returns the same way.
void wait_for_change(int ms, unsigned long seen) {
  std::unique_lock<std::mutex> hold(change_lock);
  changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return change_count.load() != seen; });
}

// ---- commands ----------------------------------------------------------------------

bool wait_command(int sem, bool (*exiting)()) {
  for (;;) {
    if (sort_cntl == nullptr) return false;
    if (sema_wait(sort_cntl->zqsort_syssemkey, sem) == 0) return true;
    // Saved first, because exiting() may change errno.
    const int err = errno;
    if (exiting != nullptr && exiting()) return false;
    // These errors mean the semaphore cannot be used any more, so waiting ends; after others, such
    // as an interrupted call, it tries again.
    if (err == EIDRM || err == EINVAL || err == ENOENT) return false;
    wait_msecs(10);
  }
}

void answer(int32_t* word, int sem, int value) {
  // The value is stored before the post, so whoever the semaphore wakes finds the answer in place.
  store(word, value);
  sema_post(sort_cntl->zqsort_syssemkey, sem);
}

void report_up(int32_t* loaded_flag, int answer_sem) {
  store(loaded_flag, 1);
  sema_post(sort_cntl->zqsort_syssemkey, answer_sem);
}

// Gives the next state, or -1 when the command does not suit the present one, such as pausing when
// already paused. Any code but HC_PAUSE counts as a resume.
int pause_or_resume(int code, int state) {
  if (code == HC_PAUSE) return state == HS_GOING ? HS_PAUSED : -1;
  return state == HS_PAUSED ? HS_GOING : -1;
}

const char* thread_error(int err) {
  switch (err) {
    case ENOMEM: return "not enough memory available";
    case EAGAIN: return "system limit exceeded";
    case EINVAL: return "invalid stack specification";
    default: return std::strerror(err);
  }
}

bool medium_fits(int handler_type, const char* volume, size_t volume_size) {
  char v[16];
  // The volume field may fill its whole size without a terminator, hence the bounded copy. Cutting
  // at 15 characters cannot make a longer name equal one of the short ones below.
  std::snprintf(v, sizeof v, "%.*s", static_cast<int>(strnlen(volume, volume_size)), volume);
  const bool other = std::strcmp(v, "DISC") == 0 || std::strcmp(v, "NULL") == 0 || std::strcmp(v, "NET") == 0;
  return handler_type == TAPE_HANDLER ? !other : other;
}

// ---- loading ------------------------------------------------------------------------

void* open_object(const char* loadname, size_t size, int flags, char* path, size_t path_size, char* error,
                  size_t error_size) {
  const size_t n = strnlen(loadname, size);
  // Built before the name is checked, so `path` is filled for the caller on refusal too.
  std::snprintf(path, path_size, "%.*s.so", static_cast<int>(n), loadname);
  // A name that fills the field has no terminator and is refused like an empty one.
  if (n == 0 || n == size) {
    std::snprintf(error, error_size, "no load name");
    return nullptr;
  }
  std::string why;
  void* handle = plosk::files::load_trusted(path, flags, why);
  if (handle == nullptr) std::snprintf(error, error_size, "%s", why.c_str());
  return handle;
}

void close_object(void* handle) { plosk::files::unload_trusted(handle); }

void* find_entry(void* handle, const char* name) {
  // Clears any earlier error, so that a dlerror after a null result speaks of this lookup.
  dlerror();
  return dlsym(handle, name);
}

}  // namespace zqhost
