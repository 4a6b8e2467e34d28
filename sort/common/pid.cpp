// Pid files ".pid_<program>" in the sort's base directory.  A pid file is
// created only when absent and never through a link; a file whose process is
// gone is stale and replaced.  A pid read from a file is signalled only when
// it is above 1 and the process is the named program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "process.h"
#include "zqcommon.h"
#include "trusted_files.h"


extern "C" {

int this_pid = 0;

void pid_file_path(const char* program, char* path, size_t size) {
  const char* base = sort_cntl != nullptr ? sort_cntl->basedir : ".";
  std::snprintf(path, size, "%.*s/.pid_%s", static_cast<int>(strnlen(base, 128)), base, program);
}

int read_pid(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  char line[31];
  ssize_t n = read(fd, line, 30);
  close(fd);
  if (n <= 0) {
    std::printf("Pid file read failure\n");
    return -1;
  }
  line[n] = '\0';
  line[std::strcspn(line, "\n")] = '\0';
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(line, &end, 10);
  if (end == line || errno != 0 || pid < 0 || pid > 0x7fffffff) {
    std::printf("Pid file read failure\n");
    return -1;
  }
  return static_cast<int>(pid);
}

int setup_pid(const char* program) {
  this_pid = static_cast<int>(getpid());
  // In the base directory, with the rights of whoever named it.
  plosk::files::FileRights rights(sort_basedir_writer());
  if (!rights.ok()) return -1;
  char path[256];
  pid_file_path(program, path, sizeof path);
  int old = read_pid(path);
  if (old != -1) {
    if (old > 1 && old != this_pid && eb::process_is(old, program)) return -1;  // the program runs
    unlink(path);  // stale: its process is gone
  }
  std::string why;
  int fd = plosk::files::create_file(path, O_WRONLY | O_EXCL, 0644, why);
  if (fd < 0) {
    std::printf("Cannot record process id for %s...\n", program);
    std::fprintf(stderr, "Pid file: %s\n", why.c_str());
    return -1;
  }
  char text[32];
  int len = std::snprintf(text, sizeof text, "%d\n", this_pid);
  ssize_t n = write(fd, text, static_cast<size_t>(len));
  close(fd);
  if (n < 1) {
    std::printf("Pid file write failure\n");
    unlink(path);
    return -1;
  }
  return 0;
}

void remove_pidfile(const char* program) {
  plosk::files::FileRights rights(sort_basedir_writer());
  char path[256];
  pid_file_path(program, path, sizeof path);
  unlink(path);
}

void zap_pid(const char* program) {
  char path[256];
  pid_file_path(program, path, sizeof path);
  int pid = read_pid(path);
  if (pid > 1 && pid != static_cast<int>(getpid()) && eb::process_is(pid, program)) kill(pid, SIGKILL);
  unlink(path);
}

}  // extern "C"
