// Creates and frees spectra in the memory spectrum store (server kind: up to
// 65,549 spectra) and prints creates and frees per second, beside a bare
// loop of shm_open, ftruncate, mmap and zeroing for the same objects.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "memstore.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Bytes per spectrum, the same in both loops, so that their rates can be compared.
constexpr int kLength = 4096;

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? atoi(argv[1]) : 10000;
  std::vector<std::string> names;
  // The store's names are made before any clock starts, while the bare loop builds its own names
  // inside the timed part.
  for (int i = 0; i < count; ++i) names.push_back("bench/spectrum" + std::to_string(i));

  // Bare loop: the system calls alone.
  std::vector<void*> bases(count);
  auto t = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::string obj = "/bare" + std::to_string(i);
    int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ftruncate(fd, kLength) != 0) return 1;
    bases[i] = mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the object in use after the descriptor is closed, so a large count doesn't
    // run into the limit on open files.
    close(fd);
    if (bases[i] == MAP_FAILED) {
      fprintf(stderr, "bare mmap %d failed: %s\n", i, strerror(errno));
      return 1;
    }
    // Writing makes the kernel supply the memory; without it the loop would time only the setting
    // up of the mapping.
    memset(bases[i], 0, kLength);
  }
  const double bare_create = seconds_since(t);
  t = Clock::now();
  for (int i = 0; i < count; ++i) {
    // The memory goes back only when both the mapping and the name are gone, so both calls belong
    // to the cost of a free.
    munmap(bases[i], kLength);
    shm_unlink(("/bare" + std::to_string(i)).c_str());
  }
  const double bare_free = seconds_since(t);

  // The store's kind and owner are set before the first spectrum is created, and outside the timed
  // part.
  memSetStoreOwner(MEM_STORE_SERVER, 10230);
  sasLogging = 1;
  t = Clock::now();
  for (int i = 0; i < count; ++i) {
    // The array is used again for the store's addresses; the bare mappings it held have been
    // unmapped by now.
    bases[i] = memAllocMem(names[i].c_str(), kLength);
    if (!bases[i]) {
      fprintf(stderr, "create %d failed: %s\n", i, errmsg);
      return 1;
    }
  }
  const double store_create = seconds_since(t);
  t = Clock::now();
  // Each free passes the name together with the address that memAllocMem returned for it, so the
  // two arrays must stay in step.
  for (int i = 0; i < count; ++i) memFreeMem(names[i].c_str(), bases[i]);
  const double store_free = seconds_since(t);
  closeVastrel();

  printf("spectra: %d of %d bytes\n", count, kLength);
  printf("bare shm loop:  %10.0f creates/s %10.0f frees/s\n", count / bare_create, count / bare_free);
  printf("memory store:   %10.0f creates/s %10.0f frees/s\n", count / store_create, count / store_free);
  // Bare time over store time is the store's rate relative to the bare loop: 0.1 s against 0.2 s
  // prints 0.50, half the speed.
  printf("store / bare:   %10.2f creates   %10.2f frees\n", bare_create / store_create, bare_free / store_free);
  return 0;
}
