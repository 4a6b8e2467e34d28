// Test probe for the isolation helper: binds a UDP port on loopback, creates
// a POSIX shared-memory object, reports whether the object already existed,
// and can leave a background process behind.
//   probe_hold <port> <shm-name> [leave-child-tag]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: probe_hold port shm-name [tag]\n");
    return 2;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::printf("bind failed: %s\n", std::strerror(errno));
    return 1;
  }
  int fd = shm_open(argv[2], O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    std::printf("shm exists\n");
    return 1;
  }
  std::printf("bound and created\n");
  std::fflush(stdout);
  if (argc > 3 && fork() == 0) {
    execlp("sleep", "sleep", "300", argv[3], static_cast<char*>(nullptr));
    _exit(127);
  }
  return 0;
}
