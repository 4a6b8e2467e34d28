// ZQsegdump <segment id> <length> <output file>
//
// Writes the first <length> bytes of a System V shared-memory segment,
// attached read-only by its identifier, to <output file>.  The file is
// created (mode 0644) when absent; an existing file is overwritten from the
// start but not truncated.  The program always ends with status 8.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "trusted_files.h"

#include "plosk_cli.h"

namespace {

constexpr int kExitStatus = 8;

// Writes `length` bytes from `segment` (nothing when there is no segment) to
// the file.  Failures are not reported: the tool is a quick operator aid.
void dump_segment(const char* segment, int length, const char* file) {
  // Written over from the start, never emptied; never through a link or
  // into another user's file.
  std::string why;
  int fd = plosk::files::create_file(file, O_WRONLY, 0644, why);
  if (fd < 0) return;
  if (segment != nullptr && length > 0) {
    size_t left = static_cast<size_t>(length);
    const char* p = segment;
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: ZQsegdump <segment id> <length> <output file>\n"
                    "Writes the first <length> bytes of the System V segment to the file (status 8).\n");
  int shmid = 0;
  int length = 0;
  if (argc < 4) plosk::cli::refuse(kExitStatus, "three arguments wanted");
  if (argc > 4) plosk::cli::refuse(kExitStatus, "one argument too many: %s", argv[4]);
  if (std::sscanf(argv[1], "%d", &shmid) != 1)
    plosk::cli::bad_value(kExitStatus, "the segment id", argv[1], "not a number");
  if (std::sscanf(argv[2], "%d", &length) != 1)
    plosk::cli::bad_value(kExitStatus, "the length", argv[2], "not a number");
  const char* file = argv[3];

  std::printf("Dumping segment %d length %d to file %s ...\n", shmid, length, file);
  std::fflush(stdout);

  const char* segment = nullptr;
  void* addr = shmat(shmid, nullptr, SHM_RDONLY);
  if (addr == reinterpret_cast<void*>(-1)) {
    int err = errno;
    char text[96];
    std::snprintf(text, sizeof text, "Base shared memory segment attach: sysShmid %08x errno [%d]",
                  static_cast<unsigned>(shmid), err);
    errno = err;
    std::perror(text);
  } else {
    segment = static_cast<const char*>(addr);
    // Never read past the segment: a length beyond its size writes the
    // whole segment and no bytes of whatever is mapped behind it.
    struct shmid_ds ds {};
    if (shmctl(shmid, IPC_STAT, &ds) != 0)
      length = 0;
    else if (length > 0 && static_cast<unsigned long>(length) > ds.shm_segsz)
      length = static_cast<int>(ds.shm_segsz);
  }

  dump_segment(segment, length, file);
  if (segment != nullptr) shmdt(segment);
  return kExitStatus;
}
