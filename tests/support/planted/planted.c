/* Code "planted" by another user for the tests of the trusted load: when
   a program loads it, its constructor appends the program's name to
   /tmp/plosk-planted-ran (the tests run in a private /tmp), so a test sees
   whether anything of it ran. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void planted_runs(void) {
  char name[64] = "?\n";
  int comm = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (comm >= 0) {
    ssize_t n = read(comm, name, sizeof name - 1);
    if (n > 0) name[n] = '\0';
    close(comm);
  }
  int fd = open("/tmp/plosk-planted-ran", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t w = write(fd, name, strlen(name));
    (void)w;
    close(fd);
  }
}
