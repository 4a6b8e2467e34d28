// Pid files "<runtime directory>/.pid_<program>" (/run/plosk for root,
// /tmp otherwise; $PLOSK_RUNTIME_DIR when set): a program records itself at
// start and refuses a second start; the master's exit path kills the
// workers through their files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ebcommon.h"
#include "ipc_objects.h"
#include "trusted_files.h"

namespace eb {

int this_pid = 0;

namespace {
char pidfile_path[128];
}  // namespace

bool process_is(int pid, const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  if (FILE* f = std::fopen(path, "re")) {
    char comm[64] = {0};
    bool ok = std::fgets(comm, sizeof comm, f) != nullptr;
    std::fclose(f);
    if (ok) {
      comm[strcspn(comm, "\n")] = '\0';
      // The kernel keeps 15 characters of the command name.
      if (std::strncmp(comm, name, 15) == 0 && std::strlen(comm) == std::min<size_t>(std::strlen(name), 15))
        return true;
    }
  }
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  if (FILE* f = std::fopen(path, "re")) {
    char arg0[4096] = {0};
    size_t n = std::fread(arg0, 1, sizeof arg0 - 1, f);
    std::fclose(f);
    arg0[n] = '\0';
    const char* base = std::strrchr(arg0, '/');
    base = base != nullptr ? base + 1 : arg0;
    if (n > 0 && std::strcmp(base, name) == 0) return true;
  }
  return false;
}

const char* pid_directory() {
  static const std::string dir = [] {
    std::string why;
    std::string d = plosk::files::runtime_directory(why);
    if (d.empty()) {
      // Refused (/run/plosk of another user, say): no pid file can be made.
      std::printf("Pid files: %s\n", why.c_str());
      d = "/nonexistent";
    }
    return d;
  }();
  return dir.c_str();
}

const char* pid_path(const char* program) {
  std::snprintf(pidfile_path, sizeof pidfile_path, "%s/.pid_%s", pid_directory(), program);
  return pidfile_path;
}

int read_pid(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  char line[32];
  ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  if (n <= 0) {
    std::printf("Pid file read failure\n");
    return -1;
  }
  line[n] = '\0';
  line[strcspn(line, "\n")] = '\0';
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(line, &end, 10);
  // A line that holds no number, or not a number alone, names no process.
  if (end == line || *end != '\0' || errno != 0 || pid < 0 || pid > 0x7fffffff) return -1;
  return static_cast<int>(pid);
}

int setup_pid(const char* program) {
  std::string path = pid_path(program);
  // A file of another user at the name is theirs: said so, by name.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && st.st_uid != geteuid()) {
    std::printf("Pid file %s belongs to %s: a program of that user runs or left it; remove it as that user or root\n",
                path.c_str(), plosk::ipc::user_named(st.st_uid).c_str());
    return -1;
  }
  if (read_pid(path.c_str()) != -1) return -1;
  // Created only when absent and never through a link, so a planted file or
  // link is neither followed nor overwritten.
  std::string why;
  int fd = plosk::files::create_file(path.c_str(), O_WRONLY | O_EXCL, 0644, why);
  if (fd < 0) {
    std::printf("Cannot record process id for %s...\n", program);
    std::fprintf(stderr, "Pid file: %s\n", why.c_str());
    return -1;
  }
  char text[32];
  int len = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  ssize_t n = write(fd, text, static_cast<size_t>(len));
  close(fd);
  if (n != len) {
    std::printf("Pid file write failure\n");
    unlink(path.c_str());
    return -1;
  }
  this_pid = static_cast<int>(getpid());
  return 0;
}

void zap_pid(const char* program) {
  std::string path = pid_path(program);
  int pid = read_pid(path.c_str());
  // Only a real process other than this one that is the named program; never
  // 0, 1 or a negative value, which kill would take for groups.
  if (pid > 1 && pid != static_cast<int>(getpid()) && process_is(pid, program)) kill(pid, SIGKILL);
  remove_pidfile(program);
}

void remove_pidfile(const char* program) { unlink(pid_path(program)); }

}  // namespace eb
