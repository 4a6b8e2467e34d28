// Lock files of the server: "vastrel.port.<port>" holding the process id
// and "vastrel.pid.<pid>" holding the port, in the lock directory.  They
// are created without following links and never over a file of a live
// server; a file left by a process that is gone is replaced.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vastrel.h"
#include "ipc_objects.h"
#include "trusted_files.h"

namespace {

constexpr size_t kMaxLockPath = 79;

// The lock paths of this server, kept for removal from a fault handler.
struct LockPaths {
  char port_file[kMaxLockPath + 1];
  char pid_file[kMaxLockPath + 1];
};
LockPaths locks;

std::string comm_of(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return {};
  char buf[64] = {0};
  if (!fgets(buf, sizeof buf, f)) buf[0] = '\0';
  fclose(f);
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n')) s.pop_back();
  return s;
}

// True when the lock file at `path` belongs to no running server: its
// process id is unreadable, not above 1, this process's own, gone, or a
// process of another program.
bool stale(const char* path, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  char buf[32] = {0};
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  (void)path;
  if (n < 0) return false;
  char* end = nullptr;
  const long pid = strtol(buf, &end, 10);
  if (end == buf || pid <= 1 || pid == getpid()) return true;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  return comm_of(static_cast<pid_t>(pid)) != comm_of(getpid());
}

// Creates `path` with `content`: 0, or -1.  An existing regular file of
// ours that is stale is removed first; the port file of a live server,
// a link or a file of another user is never touched.
int write_lock(const char* path, int value_owner_pid, const std::string& content) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string why;
    if (plosk::files::write_new_file(path, content, 0644, why)) return 0;
    if (errno != EEXIST) return -1;
    const int old = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (old < 0) return -1;
    // The pid file is named by this process's id: any earlier one is stale.
    const bool replace = value_owner_pid ? true : stale(path, old);
    struct stat st {};
    const bool ours = fstat(old, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    close(old);
    if (!replace || !ours || unlink(path) != 0) return -1;
  }
  return -1;
}

// The process id of a stale port file at `path` (one of ours whose
// server is gone), or 0.
long stale_port_owner(const char* path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  long pid = 0;
  if (stale(path, fd)) {
    char buf[32] = {0};
    if (pread(fd, buf, sizeof buf - 1, 0) > 0) pid = strtol(buf, nullptr, 10);
  }
  close(fd);
  return pid > 1 && pid != getpid() ? pid : 0;
}

// Removes the pid file a dead server left for `port`: a regular file of
// ours that names that port.
void remove_stale_pid_file(const std::string& path, int port) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  char buf[32] = {0};
  const bool ours =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && pread(fd, buf, sizeof buf - 1, 0) > 0;
  close(fd);
  char want[32];
  snprintf(want, sizeof want, "%d\n", port);
  if (ours && strcmp(buf, want) == 0) unlink(path.c_str());
}

// Why a lock file could not be made, on standard error: a name of another
// user's (a file or a link they planted) names its owner.
void explain_lock(const std::string& path) {
  const int err = errno;
  struct stat st {};
  if (path.size() > kMaxLockPath) {
    fprintf(stderr, "Vastrel: lock file name %s longer than %zu characters\n", path.c_str(), kMaxLockPath);
  } else if (lstat(path.c_str(), &st) == 0 && st.st_uid != geteuid()) {
    fprintf(stderr, "Vastrel: lock file %s (%s) belongs to %s: remove it as that user or root, or set VelmoTempDir\n",
            path.c_str(), S_ISLNK(st.st_mode) ? "a symbolic link" : "a file", plosk::ipc::user_named(st.st_uid).c_str());
  } else if (lstat(path.c_str(), &st) == 0) {
    fprintf(stderr, "Vastrel: lock file %s is held by a running server or is not a regular file\n", path.c_str());
  } else {
    fprintf(stderr, "Vastrel: cannot make lock file %s (%s)\n", path.c_str(), strerror(err));
  }
}

}  // namespace

namespace vastrel {

std::string lock_directory() {
  // Root's lock files go in the runtime directory (/run/plosk), where no
  // other user can plant a name, unless VelmoTempDir names a place (the
  // old one, /tmp, where clients of a peer look for them, say).  TEMP and
  // TMP, which name a shared temporary directory, are a user's settings.
  if (const char* v = getenv("VelmoTempDir")) return v;
  if (geteuid() == 0) {
    std::string why;
    const std::string run = plosk::files::runtime_directory(why);
    if (!run.empty()) return run;
    sasDebugMessage("Lock directory: %s\n", why.c_str());
  }
  for (const char* var : {"TEMP", "TMP"})
    if (const char* v = getenv(var)) return v;
  return "/tmp";
}

std::string lock_path(const char* kind, int number) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s%s%d", lock_directory().c_str(), "vastrel.", kind, number);
  return path;
}

}  // namespace vastrel

extern "C" {

int createLockFiles(void) {
  const std::string port_path = vastrel::lock_path("port.", sasPort);
  const std::string pid_path = vastrel::lock_path("pid.", sasPid);
  char content[32];
  snprintf(content, sizeof content, "%d\n", sasPid);
  // A server of this port that is gone leaves its pid file too.
  const long dead = port_path.size() > kMaxLockPath ? 0 : stale_port_owner(port_path.c_str());
  if (port_path.size() > kMaxLockPath || write_lock(port_path.c_str(), 0, content) != 0) {
    if (sasLogging)
      sasLogMessage(SAS_SEV_FAILURE, "Spectrum Access Server Failed", port_path.c_str(), "cannot open vastrel port number file");
    explain_lock(port_path);
    return -1;
  }
  snprintf(locks.port_file, sizeof locks.port_file, "%s", port_path.c_str());
  sasDebugMessage("Port file: %s\n", port_path.c_str());
  if (dead) remove_stale_pid_file(vastrel::lock_path("pid.", static_cast<int>(dead)), sasPort);
  snprintf(content, sizeof content, "%d\n", sasPort);
  if (pid_path.size() > kMaxLockPath || write_lock(pid_path.c_str(), sasPid, content) != 0) {
    if (sasLogging)
      sasLogMessage(SAS_SEV_FAILURE, "Spectrum Access Server Failed", pid_path.c_str(), "cannot open vastrel PID file");
    explain_lock(pid_path);
    unlink(locks.port_file);
    locks.port_file[0] = '\0';
    return -1;
  }
  snprintf(locks.pid_file, sizeof locks.pid_file, "%s", pid_path.c_str());
  sasDebugMessage("Pid file: %s\n", pid_path.c_str());
  return 0;
}

void removeLockFiles(void) {
  const std::string pid_path = vastrel::lock_path("pid.", sasPid);
  const std::string port_path = vastrel::lock_path("port.", sasPort);
  if (unlink(pid_path.c_str()) != 0 && sasLogging)
    sasLogMessage(SAS_SEV_ERROR, "Spectrum Access Server Exited", pid_path.c_str(), "cannot close vastrel PID file");
  if (unlink(port_path.c_str()) != 0 && sasLogging)
    sasLogMessage(SAS_SEV_ERROR, "Spectrum Access Server Exited", port_path.c_str(), "cannot close vastrel port number file");
  locks.pid_file[0] = locks.port_file[0] = '\0';
}

}  // extern "C"

namespace vastrel {

// Removes the lock files with async-signal-safe calls only (fault path).
void remove_lock_files_now() {
  if (locks.pid_file[0]) unlink(locks.pid_file);
  if (locks.port_file[0]) unlink(locks.port_file);
}

}  // namespace vastrel
