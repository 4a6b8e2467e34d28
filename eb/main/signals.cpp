// The master's signals: SIGTERM and SIGINT end it through the exit path,
// taken by the control service's serve loop (the server shell's signal
// descriptor); SIGSEGV and SIGBUS kill the workers from the fault handler
// and end the master through the signal.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "master.h"
#include "server_shell.h"

namespace ebmaster {

namespace {

// What a fault handler may do: async-signal-safe calls only.

// The pid file paths (the runtime directory's), set before any fault.
char pid_prefix[160] = "/tmp/.pid_";
char master_pid_file[192] = "/tmp/.pid_VKNmain";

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
  char path[sizeof pid_prefix + 32] = "";
  std::strncat(path, pid_prefix, sizeof path - 1);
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
  if (!master.tidied.exchange(true) && ebsh != nullptr) {
    for (int w = 0; w < N_WORKERS; ++w) fault_zap(worker_program(static_cast<Worker>(w)));
    for (int w = 0; w < N_WORKERS; ++w) fault_kill(master.spawned[w], worker_program(static_cast<Worker>(w)));
    unlink(master_pid_file);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

plosk::server::Signals signals;

}  // namespace

plosk::server::Signals& answered_signals() { return signals; }

void install_signals() {
  // The pid file paths, made before any fault can come.
  std::snprintf(pid_prefix, sizeof pid_prefix, "%s/.pid_", pid_directory());
  std::snprintf(master_pid_file, sizeof master_pid_file, "%sVKNmain", pid_prefix);
  // Blocked here, before the run-control thread starts, so that no thread
  // takes them but the service's serve loop.
  if (!signals.open({SIGTERM, SIGINT})) std::perror("Plosk EB Main SIGTERM");
  struct sigaction sa{};
  sa.sa_handler = fault_handler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGSEGV, &sa, nullptr) != 0) std::perror("Plosk EB Main SIGSEGV");
  if (sigaction(SIGBUS, &sa, nullptr) != 0) std::perror("Plosk EB Main SIGBUS");
  // The workers run in the background: their ends are not waited for.
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace ebmaster
