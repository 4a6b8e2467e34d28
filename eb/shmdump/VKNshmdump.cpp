// VKNshmdump: writes the event builder's control block as one raw image to
// "/tmp/plosk_eb_shmdump".  It takes no arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "ebcommon.h"
#include "plosk_cli.h"
#include "trusted_files.h"

namespace {
const char* const dump_file = "/tmp/plosk_eb_shmdump";

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, std::string("usage: VKNshmdump (no arguments; dumps /vkncontrol to ") + dump_file + ")\n");
  if (argc > 1) plosk::cli::refuse(255, "takes no arguments: %s", argv[1]);
  // Only a block that an event builder made is dumped: the tool creates
  // nothing, so without one it says so and fails.
  if (int err = eb::control_space_attach(); err != 0) {
    if (err == ENOENT)
      std::fprintf(stderr, "VKNshmdump: no event builder control block /vkncontrol (no event builder has run)\n");
    else if (err == EINVAL)
      std::fprintf(stderr, "VKNshmdump: /vkncontrol is smaller than the control block\n");
    else
      std::fprintf(stderr, "VKNshmdump: cannot attach /vkncontrol: %s\n", std::strerror(err));
    return 255;
  }
  // The file lies in a shared directory: the image is written to a new file
  // of our own and then put in place (the shared replacement), so no
  // planted file or link is followed.
  plosk::files::Replacement file;
  std::string why;
  if (!file.open(dump_file, 0644, why)) {
    std::fprintf(stderr, "ShmDump File open: %s\n", why.c_str());
    return 255;
  }
  if (!write_all(file.fd(), reinterpret_cast<const char*>(eb::ebsh), sizeof(EBshared))) {
    std::perror("ShmDump File write");
    return 255;
  }
  if (!file.commit(why)) {
    std::fprintf(stderr, "ShmDump File open: %s\n", why.c_str());
    return 255;
  }
  return 0;
}
