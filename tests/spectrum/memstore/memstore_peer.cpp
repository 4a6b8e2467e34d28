// A second process for the memory spectrum store tests.
//
//   memstore_peer own PORT NAME:LENGTH...   owns the port's store (server
//       kind), creates the spectra with counts i + 1 (32-bit), prints
//       "ready"; at SIGTERM prints "first <name> <count 0>" for each, frees
//       them, closes the directory and ends with 0.
//   memstore_peer read PORT NAME [VALUE]    maps the spectrum with
//       libbraskel, prints "length <bytes>" and "counts <c0> <c-last>";
//       with VALUE, stores it into count 0 first.  Ends with 0, or 1 when
//       the spectrum cannot be mapped.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "braskel.h"
#include "memstore.h"

namespace {

int own(int port, int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  memSetStoreOwner(MEM_STORE_SERVER, port);
  sasLogging = 1;
  struct Made {
    std::string name;
    uint32_t* counts;
  };
  std::vector<Made> made;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    auto colon = arg.rfind(':');
    if (colon == std::string::npos) return 2;
    std::string name = arg.substr(0, colon);
    int length = atoi(arg.c_str() + colon + 1);
    auto* p = static_cast<uint32_t*>(memAllocMem(name.c_str(), length));
    if (!p) {
      printf("refused %s: %s\n", name.c_str(), errmsg);
      return 1;
    }
    for (int k = 0; k < length / 4; ++k) p[k] = k + 1;
    made.push_back({name, p});
  }
  printf("ready\n");
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  for (auto& m : made) {
    printf("first %s %u\n", m.name.c_str(), m.counts[0]);
    memFreeMem(m.name.c_str(), m.counts);
  }
  closeVastrel();
  fflush(stdout);
  return 0;
}

int read(int port, const char* name, const char* value) {
  sasBraskelPort(port);
  auto* p = static_cast<uint32_t*>(sasBraskel(name));
  if (!p) {
    printf("none\n");
    return 1;
  }
  const int length = sasGetSpecLen(name);
  if (value) p[0] = static_cast<uint32_t>(strtoul(value, nullptr, 0));
  printf("length %d\n", length);
  printf("counts %u %u\n", p[0], length >= 4 ? p[length / 4 - 1] : 0);
  printf("release %d\n", sasReleaseSpecMem(name, p));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "own") == 0) return own(atoi(argv[2]), argc - 3, argv + 3);
  if (argc >= 4 && strcmp(argv[1], "read") == 0) return read(atoi(argv[2]), argv[3], argc > 4 ? argv[4] : nullptr);
  fprintf(stderr, "usage: memstore_peer own PORT NAME:LENGTH... | read PORT NAME [VALUE]\n");
  return 2;
}
