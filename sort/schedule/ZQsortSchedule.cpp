// ZQsortSchedule, the controller of one sort: creates the control segment
// and the semaphore sets, serves the command language over SOAP and the
// message queue, starts and drives the handler processes, and removes
// everything at close-down.
//
//   ZQsortSchedule [-d<dir> | -d <dir>] [-p<port> | -p <port>] [-t<digit>] [-l<digit>] [-v]
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>

#include "command_thread.h"
#include "plosk_cli.h"
#include "fault_guard.h"
#include "ipc_objects.h"
#include "msgqueue.h"
#include "process.h"
#include "scheduler.h"
#include "server_shell.h"
#include "soap_service.h"
#include "sort_msgcomms.h"
#include "versiondate.h"


using namespace zqsched;

namespace {

constexpr const char* kUsage =
    "usage: ZQsortSchedule [-v] -d sortdir [-p fifoname]\n"
    "  -d<dir>   the sort directory (default ~/sortdirs; a relative name lies in ~/sortdirs)\n"
    "  -p<port>  the SOAP port, also the key of the sort's objects (0: a free port, a time-based key)\n"
    "  -t<0-9>   trace level    -l<0-9>  log level    -v  this text (status 8)\n";

[[noreturn]] void usage_exit(int status) {
  plosk::cli::print_usage(stdout);
  std::fflush(stdout);
  std::exit(status);
}

// The value of "-x<value>" or "-x <value>".
const char* option_value(int argc, char** argv, int& i) {
  if (argv[i][2] != '\0') return argv[i] + 2;
  return i + 1 < argc ? argv[++i] : "";
}

int digit_level(const char* arg) {
  int level = static_cast<unsigned char>(arg[2]) & 0x0f;
  return level > 9 ? 1 : level;
}

void decode_options(int argc, char** argv, bool* dir_given) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') plosk::cli::refuse_as_is(8, "Invalid argument format found");
    switch (a[1]) {
      case 'd': {
        const char* v = option_value(argc, argv, i);
        char dir[128];
        // The base directory leaves room for the paths made in it.
        if (v[0] == '\0' || construct_sortdir_filename(dir, sizeof dir, v) != 0 || std::strlen(dir) > 119) {
          plosk::cli::refuse_as_is(8, "Invalid base directory %s", v);
        }
        std::snprintf(basedir, sizeof basedir, "%s", dir);
        *dir_given = true;
        break;
      }
      case 'p': {
        const char* v = option_value(argc, argv, i);
        int port = 0;
        const char* end = nullptr;
        if (!parse_int(v, &port, &end) || *end != '\0' || port < 0 || port > 65535) {
          plosk::cli::refuse_as_is(8, "Invalid port %s", v);
        }
        soap_port = port;
        break;
      }
      case 't':
        trace = digit_level(a);
        std::printf("Set trace level to %d ...\n", trace);
        break;
      case 'l':
        log_level = digit_level(a);
        std::printf("Set log_level to %d ...\n", log_level);
        break;
      case 'v': usage_exit(8);
      default:
        plosk::cli::refuse_as_is(8, "Unknown argument -%c specified", a[1]);
    }
  }
}

// Removes what a finished sort of `key` left: semaphore sets, queue,
// localdata and control segment, each only when it is this user's (one of
// another user's is left; the start then refuses it, naming its owner).
void remove_stale_objects(int key) {
  namespace ipc = plosk::ipc;
  std::string why;
  for (int k : {SORT_SYSTEM_SEM_KEY(key), SORT_BUFFER_SEM_KEY(key)})
    ipc::remove_own_set(ipc::Kind::kSemaphores, static_cast<key_t>(k), why);
  queue_remove_stale(MSGCOMMS_KEY(key));
  remove_localdata_segment(key);
  char name[64];
  control_object_name(key, name, sizeof name);
  ipc::remove_own_object(name, why);
  ipc::remove_own_set(ipc::Kind::kSegment, SORT_CONTROL_SHM_KEY(key), why);
}

// The scheduler process of the sort of `key`, when one runs.
int live_scheduler(int key) {
  int pid = control_table_scheduler_pid(key);
  if (pid > 1 && pid != static_cast<int>(getpid()) && eb::process_is(pid, "ZQsortSchedule")) return pid;
  return 0;
}

// ---- fatal signals ----------------------------------------------------------------

// Names and paths the crash path uses, made before any signal can come.
char crash_control_name[64];
char crash_localdata_name[64];
char crash_dump_path[256];
int crash_keys[3];  // system and buffer semaphore sets, message queue
volatile sig_atomic_t crashed = 0;

// The crash path reads the control table and the handler table while other
// threads may be writing them (it cannot wait for their locks): a build with
// ThreadSanitizer is told not to look at its accesses.  It ends the process
// with the system call itself, so no end-of-process check of a sanitizer
// runs (the threads it leaves behind are never joined).
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
void crash_accesses_unchecked() { __tsan_ignore_thread_begin(); }
#else
void crash_accesses_unchecked() {}
#endif
[[noreturn]] void crash_exit() {
  syscall(SYS_exit_group, 8);
  _exit(8);
}

void say(const char* text) {
  ssize_t n = write(STDOUT_FILENO, text, std::strlen(text));
  (void)n;
}

void say_number(long v, int base) {
  char digits[24];
  int n = 0;
  unsigned long u = v < 0 ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    int d = static_cast<int>(u % static_cast<unsigned long>(base));
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    u /= static_cast<unsigned long>(base);
  } while (u != 0 && n < 23);
  if (v < 0) say("-");
  char out[24];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
  say(out);
}

// Kills a handler this scheduler started (its child, so the pid is its own).
void crash_kill_handlers() {
  for (int kind = INPUTHANDLER; kind <= OUTPUTHANDLER; ++kind)
    if (handler(kind).pid > 1) kill(handler(kind).pid, SIGKILL);
}

// SIGSEGV and SIGBUS outside a guarded step, called by the server shell's
// fault guard: async-signal-safe calls only.  The crash lines, the
// handlers killed, the segment image written, every object removed, status 8.
void crash_handler(int sig) {
  if (crashed != 0) crash_exit();
  crashed = 1;
  crash_accesses_unchecked();
  const long tid = syscall(SYS_gettid);
  say(sig == SIGSEGV ? "Scheduler: SEGV signal received " : "Scheduler: BUSERR signal received ");
  say_number(sig, 10);
  say(": thread ");
  say_number(tid, 16);
  say("\n");
  if (sort_cntl != nullptr) {
    if (tid == sort_cntl->input[0].in_tid || tid == sort_cntl->input[0].tr_tid) say("Input handler has crashed ...\n");
    if (tid == sort_cntl->event[0].tid) say("Event handler has crashed ...\n");
    for (int s = 0; s < SORT_OUTPUT_STREAMS; ++s)
      if (tid == sort_cntl->output[s].tid) {
        say("Output stream ");
        say_number(s + 1, 10);
        say(": Handler has crashed ...\n");
      }
    crash_kill_handlers();
    if (write_segment_image(crash_dump_path) != 0) say("Control table not saved\n");
  }
  shm_unlink(crash_control_name);
  shm_unlink(crash_localdata_name);
  for (key_t k : {SORT_CONTROL_SHM_KEY(sort_key), SORT_LOCALDATA_SHM_KEY(sort_key)}) {
    int id = shmget(k, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  for (int i = 0; i < 2; ++i) {
    int id = semget(crash_keys[i], 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
  }
  int q = msgget(crash_keys[2], 0);
  if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  crash_exit();
}

[[noreturn]] void startup_failure(const char* text, bool remove_ours) {
  if (text != nullptr) std::printf("%s\n", text);
  if (remove_ours) {
    if (sort_cntl != nullptr) delete_control_table();
    remove_stale_objects(sort_key);
  }
  soap_close();
  std::fflush(stdout);
  std::exit(8);
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, kUsage);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  errno = 0;
  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) {
    std::perror("User name read error");
    return 8;
  }
  std::snprintf(homedir, sizeof homedir, "%s", pw->pw_dir);
  bool dir_given = false;
  decode_options(argc, argv, &dir_given);
  if (trace >= 1) std::printf("User home directory: %s\n", homedir);
  if (!dir_given) std::snprintf(basedir, sizeof basedir, "%.110s/sortdirs", homedir);
  set_basedir_paths();
  // The key file, pid file and logs live in the sort directory: a sort
  // without one could not be found by its handlers or clients.
  struct stat st;
  const char* unusable = stat(basedir, &st) != 0              ? std::strerror(errno)
                         : !S_ISDIR(st.st_mode)                ? "not a directory"
                         : access(basedir, W_OK | X_OK) != 0 ? std::strerror(errno)
                                                               : nullptr;
  if (unusable != nullptr) {
    std::printf("ZQsortSchedule: cannot use the sort directory %s (%s)\n", basedir, unusable);
    return 8;
  }
  sortlog_OK = 1;
  std::snprintf(binpath, sizeof binpath, "%s", PLOSK_SORT_BINDIR);
  std::snprintf(libpath, sizeof libpath, "%s", PLOSK_SORT_LIBDIR);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  // The port is bound before any sort object is touched: a second scheduler
  // on a port in use stops here and leaves the running sort alone.
  if (!soap_open(soap_port)) startup_failure(nullptr, false);
  if (soap_port == 0) std::printf("Scheduler: SOAP service on port %d\n", soap_bound_port());

  if (soap_port == 0) {
    const int old = read_user_key(basedir);
    if (old != 0 && live_scheduler(old) == 0) remove_stale_objects(old);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    sort_key = static_cast<int>(tv.tv_sec & 0x0fffffff);
  } else {
    sort_key = soap_port;
  }
  if (sort_key == 0) startup_failure("Cannot get key for msg access...", false);
  key_template = sort_key;
  if (int pid = live_scheduler(sort_key); pid != 0) {
    std::printf("Scheduler: the sort of key %x is run by process %d\n", static_cast<unsigned>(sort_key), pid);
    startup_failure(nullptr, false);
  }
  remove_stale_objects(sort_key);

  if (create_control_table() != 0) startup_failure("Cannot connect to Scheduler shm segment ...", true);
  if (!write_user_key()) startup_failure("ZQsortSchedule: the key file cannot be written in the sort directory", true);
  std::printf("Connect to Scheduler shm segment ...\n");
  if (sema_init(SORT_SYSTEM_SEM_KEY(sort_key), SORT_SYSTEM_SEMS) != 0 ||
      sema_init(SORT_BUFFER_SEM_KEY(sort_key), SORT_BUFFER_SEMS) != 0) {
    std::perror("Semaphore Init");
    startup_failure(nullptr, true);
  }
  init_control_table();
  write_scheduler_pid();
  sort_message(sort_cntl->divider, 1);
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::time_t stamp = versiondate;
  char built[32] = "";
  ctime_r(&stamp, built);
  built[24] = '\0';
  char line[400];
  std::snprintf(line, sizeof line, "ZQsort %s version %d.%d %s on %s\n", "Linux", SORT_VERSION_MAJOR,
                SORT_VERSION_MINOR, built, host);
  sort_message(line, 0);
  std::printf("Scheduler main thread %x ... \n", static_cast<unsigned>(syscall(SYS_gettid)));

  control_object_name(sort_key, crash_control_name, sizeof crash_control_name);
  localdata_object_name(sort_key, crash_localdata_name, sizeof crash_localdata_name);
  std::snprintf(crash_dump_path, sizeof crash_dump_path, "%s/ZQdump", basedir);
  crash_keys[0] = SORT_SYSTEM_SEM_KEY(sort_key);
  crash_keys[1] = SORT_BUFFER_SEM_KEY(sort_key);
  crash_keys[2] = MSGCOMMS_KEY(sort_key);
  if (!queue_open(MSGCOMMS_KEY(sort_key))) std::printf("Scheduler: serving SOAP only\n");

  // The terminate signals are read from a signal descriptor by the SOAP
  // service's serve loop: every thread made from here on blocks them.
  plosk::server::Signals signals;
  if (!signals.open({SIGTERM, SIGINT})) {
    std::perror("Scheduler signals");
    queue_close();
    startup_failure(nullptr, true);
  }
  queue_start_reader();
  if (!soap_start(signals)) {
    std::perror("SOAP thread creation error");
    queue_close();
    startup_failure(nullptr, true);
  }
  pthread_t command;
  if (pthread_create(&command, nullptr, command_thread, nullptr) != 0) {
    std::perror("Command Thread creation error");
    closing_down_received = 1;
    soap_stop();
    queue_close();
    startup_failure(nullptr, true);
  }
  plosk::server::install_fault_handler(crash_handler);

  const int ret = sema_wait(SORT_SYSTEM_SEM_KEY(sort_key), SYSSEM_WAKEUP);
  std::printf("Scheduler main thread %x closing down ... ret %d\n", static_cast<unsigned>(syscall(SYS_gettid)), ret);
  closing_down_received = 1;
  soap_stop();
  pthread_join(command, nullptr);
  close_down();
  std::fflush(stdout);
  return 0;
}
