/*
 * Gives the merge and the tape driver their common task services: startup, report lines, signal
 * handling, waiting for and waking the master, and mapping the shared segment. task_startup sets
 * the flavour, the process ids and the reporting masks that the other functions read, so it
 * belongs before them. Reports are formatted into the one message_buffer and then printed by
 * report_message. The signal handlers count a signal, record it, or report it and end the process;
 * the waiting functions use up the counts later and report the recorded signals from ordinary
 * code.
 */
#include "taskfw.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc_objects.h"
#include "vorsk.h"

namespace plosk::taskfw {

int mypid = 0;
int Masterpid = 0;
int shmkey = kMergeDefaultKey;
char message_buffer[160] = "";
uint32_t msg_reporting_level = kStartReportingMask;
uint32_t msg_logging_level = kStartLoggingMask;
volatile sig_atomic_t Signal = 0;
volatile sig_atomic_t signal_occurred = 0;
volatile sig_atomic_t sigusr1_occurred = 0;
volatile sig_atomic_t sigusr2_occurred = 0;
volatile sig_atomic_t sigwakeup_occurred = 0;
int Location = 0;

namespace {

Flavour g_flavour = Flavour::Merge;

// Signals the general handler recorded, for the waits to report.  Written by
// the handler only, read by the main thread only (the other threads block
// every signal), so a ring with two counters is enough.
constexpr int kStrayRing = 64;
volatile sig_atomic_t g_stray[kStrayRing];
volatile sig_atomic_t g_stray_written = 0;
int g_stray_read = 0;
int sigxxx_occurred = 10;  // tape driver: stray signals still allowed

mergeseg::buffer_table* g_buffer_table = nullptr;
int g_buffers = 0;

const char* prefix() {
  return g_flavour == Flavour::Merge ? "MERGE Program" : "Velmo Tape Driver";
}

bool wanted(int severity, bool* rep, bool* log) {
  // The severity picks a mask bit modulo 32, so 33 is judged by bit 1 and -1 by bit 31.
  unsigned n = static_cast<unsigned>(severity) % 32u;
  *rep = (msg_reporting_level >> n) & 1u;
  *log = (msg_logging_level >> n) & 1u;
  return *rep || *log;
}

// The merge's logger hook: a local function that takes the line and drops
// it, so that the merge's reports reach the standard output alone.
int merge_logger_hook(int, int, int, int, const char*) { return 0; }

// --- async-signal-safe output for the handlers ---------------------------
struct SafeLine {
  char buf[200];
  size_t n = 0;
  void put(const char* s) {
    while (*s && n < sizeof buf - 1) buf[n++] = *s++;
  }
  void put_int(long v) {
    char tmp[24];
    size_t k = 0;
    bool neg = v < 0;
    // Negating in unsigned arithmetic gives the most negative long its right magnitude, where -v
    // would overflow. The digits come out last first and are put in reverse.
    unsigned long u = neg ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[k++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && k < sizeof tmp);
    if (neg) put("-");
    while (k) {
      char c[2] = {tmp[--k], 0};
      put(c);
    }
  }
  void put_hex(unsigned long u) {
    char tmp[24];
    size_t k = 0;
    do {
      tmp[k++] = "0123456789abcdef"[u % 16];
      u /= 16;
    } while (u && k < sizeof tmp);
    while (k) {
      char c[2] = {tmp[--k], 0};
      put(c);
    }
  }
  void emit() {
    buf[n++] = '\n';
    ssize_t w = write(STDOUT_FILENO, buf, n);
    (void)w;
  }
};

// A report line from a handler: the prefix, the pid and the text.
void safe_report(int severity, SafeLine& text) {
  bool rep, log;
  if (!wanted(severity, &rep, &log) || !rep) return;
  SafeLine line;
  line.put(prefix());
  line.put(" (");
  line.put_int(mypid);
  line.put("): ");
  text.buf[text.n] = 0;
  line.put(text.buf);
  line.emit();
}

bool synchronous_fault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
         sig == SIGSYS;
}

void general_handler(int sig) {
  // The interrupted code may be about to read errno, so a handler that returns must put it back.
  int saved = errno;
  if (sig == SIGTERM || sig == SIGINT) {
    SafeLine t;
    t.put(sig == SIGTERM ? "Received TERM signal; exiting." : "Received INT signal; exiting.");
    safe_report(kSignals, t);
    // _exit skips the exit handlers and the stdio flush, which must not run inside a signal
    // handler.
    _exit(0);
  }
  if (synchronous_fault(sig)) {
    // Returning would run the faulting instruction again: report, then end
    // with the signal itself.
    SafeLine t;
    if (g_flavour == Flavour::Merge && sig == SIGBUS) {
      t.put("Received BUS signal; exiting.");
    } else if (g_flavour == Flavour::Merge && sig == SIGSEGV) {
      t.put("Received SEGV signal: Location ");
      t.put_int(Location);
      t.put(" (0x");
      t.put_hex(static_cast<unsigned>(Location));
      t.put("); exiting.");
    } else {
      t.put("Received signal ");
      t.put_int(sig);
      t.put(".");
    }
    safe_report(kSignals, t);
    // The default action is restored and the signal, blocked while its handler runs, is opened, so
    // that raise ends the process with it and the parent sees the true cause. Should raise return,
    // SIGSEGV would give the status 128 + 11 = 139.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
  }
  int w = g_stray_written;
  // The slot is filled before the counter moves, so that a counted slot is a filled one. The 65th
  // signal goes to slot 0 again.
  g_stray[w % kStrayRing] = sig;
  g_stray_written = w + 1;
  errno = saved;
}

void counting_handler(int sig) {
  Signal = sig;
  signal_occurred = signal_occurred + 1;
  if (sig == SIGUSR1) {
    sigusr1_occurred = sigusr1_occurred + 1;
  } else if (sig == SIGUSR2) {
    // For the tape driver SIGUSR2 is a wakeup like SIGIO, so wait_for_io returns 1 for it with
    // Signal set to SIGIO.
    if (g_flavour == Flavour::Merge) sigusr2_occurred = sigusr2_occurred + 1;
    else sigwakeup_occurred = sigwakeup_occurred + 1;
  } else if (sig == SIGIO) {
    sigwakeup_occurred = sigwakeup_occurred + 1;
  }
}

// Reports the stray signals recorded since the last call.
void report_strays() {
  int written = g_stray_written;
  // When more than 64 signals came since the last call, the oldest are overwritten and are passed
  // over: with 70 written and 0 read, reporting starts at number 6.
  if (written - g_stray_read > kStrayRing) g_stray_read = written - kStrayRing;
  while (g_stray_read < written) {
    int sig = g_stray[g_stray_read % kStrayRing];
    ++g_stray_read;
    report(kSignals, "Received signal %d.", sig);
    if (g_flavour == Flavour::TapeDriver && --sigxxx_occurred <= 0) {
      report(kSignals, "Received too many signals; exiting.");
      std::exit(0);
    }
  }
}

// The system error report of the flavour (the merge clears errno after it).
void system_error() {
  if (g_flavour == Flavour::Merge) MergeReportError();
  else ReportError();
}

void fatal(const char* text) {
  simple_message(kError, text);
  std::exit(1);
}

bool parse_int(const char* s, int* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // strtol reports a range error through errno, so errno is cleared first. The whole text must be
  // a number: "12" is taken, "12x" and "" are refused, and out is then left alone.
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (*end || errno || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// The tape driver's reading of an argument: a value that begins with a
// decimal number gives that number; anything else keeps the default.
void leading_int(const char* s, int* out) {
  char* end = nullptr;
  errno = 0;
  // "12x" gives 12 here; "x12" or a number beyond 32 bits leaves out unchanged.
  long v = std::strtol(s, &end, 10);
  if (end != s && errno == 0 && v >= INT32_MIN && v <= INT32_MAX) *out = static_cast<int>(v);
}

}  // namespace

void set_flavour(Flavour f) {
  g_flavour = f;
  // The key goes back to the flavour's default, so a key from the arguments must be set after this
  // call, as task_startup does.
  shmkey = f == Flavour::Merge ? kMergeDefaultKey : kTapeDefaultKey;
}

Flavour flavour() { return g_flavour; }

std::string format_report(int severity, const char* text) {
  bool rep, log;
  if (!wanted(severity, &rep, &log)) return "";
  char line[200];
  std::snprintf(line, sizeof line, "%s (%d): %s", prefix(), mypid, text);
  return line;
}

int report_message(int severity) {
  bool rep, log;
  if (wanted(severity, &rep, &log)) {
    char line[200];
    std::snprintf(line, sizeof line, "%s (%d): %s", prefix(), mypid, message_buffer);
    if (rep) {
      std::fputs(line, stdout);
      std::fputc('\n', stdout);
    }
    if (g_flavour == Flavour::Merge && log && (msg_reporting_level & kLoggerBit))
      merge_logger_hook(0, 21, severity, 0, line);
  }
  std::fflush(stdout);
  // The buffer is overwritten once the line is out, so each call of report_message needs its text
  // put there first.
  if (g_flavour == Flavour::Merge) std::snprintf(message_buffer, sizeof message_buffer, "Messages done\n");
  return 0;
}

int report(int severity, const char* format, ...) {
  bool rep, log;
  if (!wanted(severity, &rep, &log)) return 0;  // nothing would be written
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message_buffer, sizeof message_buffer, format, ap);
  va_end(ap);
  return report_message(severity);
}

void simple_message(int severity, const char* text) {
  std::snprintf(message_buffer, sizeof message_buffer, "%s", text);
  report_message(severity);
}

void trace(const char* text) { simple_message(kTrace, text); }

void MergeReportError() {
  int e = errno;
  report(kError, "Error %d - %s", e, std::strerror(e));
  errno = 0;
}

void ReportError() {
  // errno is copied first because the report's own output can change it, and put back so that the
  // caller can still act on it.
  int e = errno;
  report(kError, "Error %d - %s", e, std::strerror(e));
  errno = e;
}

void ReportErrorMsg(const char* text) {
  int e = errno;
  report(kError, "%s - %s", text, std::strerror(e));
  errno = e;
}

void msg_init() {
  msg_reporting_level = kStartReportingMask;
  msg_logging_level = kStartLoggingMask;
  InitLogging();
}

void InitLogging() {
  if (g_flavour == Flavour::Merge && (msg_reporting_level & kLoggerBit)) {
    // 0 is contacted, -1 not; any other value is taken as contacted too.
    if (msgInitialise(nullptr) != -1) {
      simple_message(kInformation, "Message logger contacted.");
      return;
    }
    report(kInformation, "%s.", "Message Initialisation failed");
  }
  simple_message(kWarning, "Message logger not contacted.");
}

void* alloc_data_area(int key, size_t size) {
  char name[32];
  std::snprintf(name, sizeof name, "/SHM_%d", key);
  // The master's segment, of this task's own user and writable by nobody
  // else: one another user made under the name is refused.
  std::string why;
  int fd = plosk::ipc::open_own_object(name, O_RDWR, why);
  if (fd < 0) {
    const int e = errno;
    if (e == EPERM) {
      report(kError, "Task segment %s", why.c_str());
      fatal("shm_open failed - This must be fixed - exiting.");
    }
    system_error();
    report(kError, "No task segment %s (%s): the %s master makes it before it starts this task", name,
           std::strerror(e), g_flavour == Flavour::Merge ? "data-acquisition" : "tape server's");
    fatal("shm_open failed - This must be fixed - exiting.");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    system_error();
    close(fd);
    fatal("mmap failed - This must be fixed - exiting.");
  }
  // A size of 0 asks for the whole segment in the tape driver, while the merge has to name its
  // size and is refused below.
  if (size == 0 && g_flavour == Flavour::TapeDriver) size = static_cast<size_t>(st.st_size);
  // Touching pages beyond the end of the object would raise SIGBUS, so a segment that is too small
  // is refused before it is mapped.
  if (static_cast<uint64_t>(st.st_size) < size || size == 0) {
    report(kError, "File mapped object %s holds %lld bytes, not the %zu needed", name,
           static_cast<long long>(st.st_size), size);
    close(fd);
    fatal("mmap failed - This must be fixed - exiting.");
  }
  if (g_flavour == Flavour::Merge) report(kInformation, "File mapped object %s accessed", name);
  else report(kInformation, "File mapped object %s of size %d created", name, static_cast<int>(size));
  report(kInformation, "Shared memory ID is %x", fd);
  if (g_flavour == Flavour::Merge) report(kInformation, "Memory mapping %lu bytes", static_cast<unsigned long>(size));
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid without its descriptor.
  close(fd);
  if (p == MAP_FAILED) {
    system_error();
    fatal("mmap failed - This must be fixed - exiting.");
  }
  if (g_flavour == Flavour::Merge) report(kInformation, "Shared memory segment located at address %p.", p);
  else report(kInformation, "Shared memory segment located at address %lx.", reinterpret_cast<unsigned long>(p));
  return p;
}

void sig_init() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sa.sa_handler = general_handler;
  // The general handler is set for the whole range first and the counting handler then replaces it
  // for its own signals; in the other order the counting handler would be lost. SIGWINCH keeps its
  // default, so resizing a terminal is not recorded as a stray.
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sig == SIGWINCH) continue;
    sigaction(sig, &sa, nullptr);  // SIGKILL and SIGSTOP refuse: ignored
  }
  struct sigaction cs {};
  sigemptyset(&cs.sa_mask);
  cs.sa_flags = 0;
  cs.sa_handler = counting_handler;
  if (sigaction(SIGUSR1, &cs, nullptr) != 0)
    fatal("Unable to setup signal handler for SIGUSR1 - This must be fixed - exiting.");
  if (sigaction(SIGUSR2, &cs, nullptr) != 0)
    fatal("Unable to setup signal handler for SIGUSR2 - This must be fixed - exiting.");
  if (g_flavour == Flavour::Merge && sigaction(SIGIO, &cs, nullptr) != 0) {
    report(kError, "Unable to setup signal handler for %s - This must be fixed - exiting.", "SIGIO");
    std::exit(1);
  }
}

int create_task_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  // The new thread inherits the mask in force here.
  sigset_t all, old;
  sigfillset(&all);
  // Fault signals stay open in the thread because they belong to the instruction that caused them;
  // blocking one leaves the outcome of a fault undefined.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  int r = pthread_create(thread, attr, start, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return r;
}

// Uses up at most one signal for each call and returns 1 for an I/O wakeup, 0 for anything else,
// with Signal telling which. SIGUSR1 goes first, then SIGUSR2, then wakeups: after one SIGUSR1 and
// one SIGIO, the first call returns 0 and the second 1.
int wait_for_io() {
  sigset_t three, old;
  sigemptyset(&three);
  sigaddset(&three, SIGIO);
  sigaddset(&three, SIGUSR1);
  sigaddset(&three, SIGUSR2);
  // Blocked from the first wait on: a signal that arrives while the task is
  // busy stays pending and ends the next wait at once.
  sigprocmask(SIG_BLOCK, &three, &old);
  report_strays();
  if (signal_occurred == 0) {
    // After the first call old already has the three signals blocked, so they are taken out of the
    // copy. sigsuspend opens them and sleeps in one step, so none of them can slip in between the
    // test of signal_occurred and the sleep.
    sigset_t during = old;
    sigdelset(&during, SIGIO);
    sigdelset(&during, SIGUSR1);
    sigdelset(&during, SIGUSR2);
    sigsuspend(&during);
    report_strays();
  } else if (sigwakeup_occurred > 1) {
    report(kTrace, "wait_for_io: occurred %d, io %d", static_cast<int>(signal_occurred),
           static_cast<int>(sigwakeup_occurred));
  }
  if (signal_occurred == 0) {
    Signal = 0;
    trace("Received unexpected signal");
    return 0;
  }
  signal_occurred = signal_occurred - 1;
  if (sigusr1_occurred > 0) {
    sigusr1_occurred = sigusr1_occurred - 1;
    Signal = SIGUSR1;
    trace("Received USR1 signal");
    return 0;
  }
  if (sigusr2_occurred > 0) {
    sigusr2_occurred = sigusr2_occurred - 1;
    Signal = SIGUSR2;
    trace("Received USR2 signal");
    return 0;
  }
  if (sigwakeup_occurred > 0) {
    sigwakeup_occurred = sigwakeup_occurred - 1;
    Signal = SIGIO;
    return 1;
  }
  Signal = 0;
  trace("Received unexpected signal");
  return 0;
}

void wait_for_master() {
  trace("waiting for signal from Master task");
  sigset_t one, old;
  sigemptyset(&one);
  sigaddset(&one, SIGUSR1);
  sigprocmask(SIG_BLOCK, &one, &old);
  report_strays();
  // SIGUSR1 is blocked during this test, so one sent before the call is either counted already or
  // pending, and ends the wait at once. It stays blocked after the return.
  if (signal_occurred == 0) {
    sigset_t during = old;
    sigdelset(&during, SIGUSR1);
    sigsuspend(&during);
    report_strays();
  }
  if (signal_occurred == 0) return;  // another signal ended the wait
  signal_occurred = signal_occurred - 1;
  if (sigusr1_occurred > 0) {
    sigusr1_occurred = sigusr1_occurred - 1;
    Signal = SIGUSR1;
  }
  report(kTrace, "received signal %d.", static_cast<int>(Signal));
}

int wakeup_master() {
  // A master that has gone leaves the task to another parent, which is no
  // master: it is not signalled.
  int r;
  // kill with 0 or a negative number could reach a whole process group, and process 1 is no
  // master. The errno set here gives the warning below its text.
  if (Masterpid <= 1 || getppid() != Masterpid) {
    errno = ESRCH;
    r = -1;
  } else {
    r = kill(Masterpid, SIGUSR1);
  }
  if (r == 0) trace("wakeup_master sent signal SIGUSR1");
  else report(kWarning, "failed to send signal SIGUSR1 to Master Task %d - %s", Masterpid, std::strerror(errno));
  return r;
}

void set_buffer_table(mergeseg::buffer_table* table, int buffers) {
  // The table is kept by address and not copied, so it must live as long as buffers are released.
  g_buffer_table = table;
  g_buffers = buffers;
}

int release_data_buffer(int /*link*/, int buffer) {
  report(kTrace, "Entering release_data_buffer with buffer index %d", buffer);
  if (!g_buffer_table || buffer < 0 || buffer >= g_buffers) {
    report(kWarning, "Attempt to release buffer (%d) outside the buffer table in release_data_buffer", buffer);
    return -1;
  }
  // The link task reads the flags and counters while the merge changes
  // them: the flag goes 1 -> 0 in one step, the count is added atomically.
  std::atomic_ref<int32_t> flag(g_buffer_table->flags[buffer]);
  int32_t full = 1;
  // Only the caller who turns the flag from 1 to 0 goes on to the count, so a second release of
  // the same buffer returns -1 and free_count is not raised twice.
  if (!flag.compare_exchange_strong(full, 0, std::memory_order_acq_rel)) {
    report(kTrace, "Attempt to release free buffer (%d) in release_data_buffer", buffer);
    return -1;
  }
  // Counters are kept per link: if kBuffersPerLink were 4, buffer 9 would belong to counter 2. The
  // flag is cleared first, so a buffer counted as free is already marked free.
  std::atomic_ref<int32_t>(g_buffer_table->free_count[buffer / mergeseg::kBuffersPerLink])
      .fetch_add(1, std::memory_order_acq_rel);
  report(kTrace, "Exiting release_data_buffer (index %d)", buffer);
  return 0;
}

int release_data_semaphore(int index, sem_t* data_lock) {
  report(kTrace, "Entering release_data_buffer with argument = %d", index);
  int r = sem_post(data_lock);
  if (r != 0) ReportErrorMsg("sem_post failed in release_data_buffer");
  trace("Exiting release_data_buffer");
  return r;
}

void task_startup(Flavour f, int argc, char** argv, const std::string& banner, int* driver) {
  set_flavour(f);
  // Lines reach a pipe or file at once, so that a report written by a
  // handler never overtakes an earlier line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Set before sig_init because the handlers print mypid. Masterpid is taken now, since getppid
  // changes when the master ends; wakeup_master compares the two.
  mypid = getpid();
  Masterpid = getppid();
  msg_init();
  if (f == Flavour::Merge) sig_init();
  simple_message(kWarning, banner.c_str());
  if (argc <= 1) {
    simple_message(kInformation, "Using default startup");
  } else {
    std::string args = "Started with args";
    for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
    simple_message(kInformation, args.c_str());
  }
  int drv = 0;
  if (f == Flavour::Merge) {
    if (argc > 1 && !parse_int(argv[1], &shmkey)) {
      report(kError, "Bad SHM key '%s': a decimal number is needed - exiting.", argv[1]);
      std::exit(1);
    }
    report(kInformation, "Configuration: SHM key=%d", shmkey);
  } else {
    // The tape driver takes the driver number first and the key second: "3 77" gives driver 3 and
    // key 77, while an argument without a leading number keeps the default.
    if (argc > 1) leading_int(argv[1], &drv);
    if (argc > 2) leading_int(argv[2], &shmkey);
    report(kInformation, "Configuration: driver=%d, key=%d.", drv, shmkey);
  }
  if (driver) *driver = drv;
}

}  // namespace plosk::taskfw
