// peek: prints the TSspy ring's control header, the age of every buffer and
// the start of the most recently completed buffer.  It attaches the segment
// read-only, never writes into it and never waits.
//
//   peek            (arguments are ignored)
//
// Exit status 0 after the printout; 1 when the segment cannot be found or
// attached, or its header names ages or a buffer outside it.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstdio>

#include "plosk_cli.h"
#include "ring.h"
#include "tsspy_ring.h"

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: peek   (no arguments)\n"
                    "Prints the TSspy ring (System V segment 0x1ae7d): its header, the age of every buffer\n"
                    "and the first words of the newest buffer.  Status 0, 1 without a ring.\n");
  if (argc > 1) plosk::cli::refuse(1, "takes no arguments: %s", argv[1]);
  const int id = shmget(TSSPY_KEY, 0, 0400);
  if (id < 0) {
    std::perror("shmget");
    return 1;
  }
  void* area = shmat(id, nullptr, SHM_RDONLY);
  if (area == reinterpret_cast<void*>(-1)) {
    std::perror("shmat");
    return 1;
  }
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    std::perror("shmctl");
    return 1;
  }
  return peek::print_ring(static_cast<const unsigned char*>(area), ds.shm_segsz, reinterpret_cast<uintptr_t>(area),
                          stdout, stderr);
}
