// Pellorin, the shared-memory spectrum server: serves the spectrum access
// protocol on UDP port 10235, with headers and texts in the spectra's disc
// files and counts in the shared-memory store.
//
//   Pellorin [-d[level]] [-f] [-h] [-i] [-v] [-z] [capability-file]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disc_ops.h"
#include "korbast.h"
#include "plosk_cli.h"
#include "sas_startup.h"
#include "service.h"
#include "shm_store.h"
#include "users.h"

extern "C" {
int32_t AllocateMaxSize = 0;
int32_t NewSegments = 0;
const char* sasBanner = "Shm Spectrum Access Server version 4.3 (SunOS 5.7), " __DATE__ " " __TIME__;
}

namespace {

void daemonise() {
  const pid_t pid = fork();
  if (pid < 0) {
    perror("cannot fork Pellorin server");
    exit(1);
  }
  if (pid > 0) exit(0);
  sasproto::to_console();
  setsid();
}

}  // namespace

constexpr const char* kUsage =
    "usage: Pellorin [-d[level]] [-f] [-h] [-i] [-v] [-z] [capability-file]\n"
    "  -d[level]  debug mask (implies -f)     -f  stay in the foreground\n"
    "  -h         reserve 512 bytes ahead of every spectrum's counts\n"
    "  -i         allocate the largest size   -z  new segments    -v  print the banner\n"
    "Serves the spectrum access protocol on UDP port 10235; without -f it goes to the background.\n";

int main(int argc, char** argv) {
  // -h is an option of its own: --help alone asks for the usage.
  plosk::cli::usage(argc, argv, kUsage, plosk::cli::Help::long_only);
  // The console trace is buffered; the serve loop writes it out when idle.
  static char trace_buffer[1 << 16];
  setvbuf(stdout, trace_buffer, _IOFBF, sizeof trace_buffer);
  errmsg = "Ok";
  int32_t debug = 0;
  bool foreground = false, banner = false, serving_option = false;
  const char* capfile = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      capfile = a;
      serving_option = true;
      continue;
    }
    switch (a[1]) {
      case 'd':
        debug = static_cast<int32_t>(sasproto::read_level(sasproto::option_value(argc, argv, i, "1"), 1));
        serving_option = true;
        break;
      case 'f':
        foreground = true;
        serving_option = true;
        break;
      case 'h':
        AllocateSpectrumHeader = 1;
        break;
      case 'i':
        AllocateMaxSize = 1;
        serving_option = true;
        break;
      case 'v':
        banner = true;
        break;
      case 'z':
        NewSegments = 1;
        serving_option = true;
        break;
      default:
        plosk::cli::refuse(1, "unknown option %s", a);
    }
  }
  if (banner) printf("%s\n", sasBanner);
  if (argc > 1 && !serving_option) return 0;
  if (debug != 0) {
    sasDebug = debug;
    printf("%s\n", sasBanner);
    printf("Debug level set to %d (0x%x)\n", debug, static_cast<unsigned>(debug));
    foreground = true;
  }
  if (!foreground) {
    fflush(stdout);
    daemonise();
  } else if (debug != 0) {
    printf("Running Pellorin in foreground\n");
  }

  pellorin::install_library_hooks();
  sasOpenCapFile(capfile);
  if (initShmSystem() == -1) {
    printf("cannot initialise segments for Pellorin server\n");
    return 1;
  }
  if (createspectrumAccessServer() != 0) {
    printf("Could not create Shm Spectrum Access Server\n");
    return 1;
  }
  pellorin::install_signals();
  pellorin::serve();
  fprintf(stderr, "svc_run returned!\n");
  return 1;
}
