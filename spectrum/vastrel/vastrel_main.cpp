// Vastrel, the memory spectrum server: spectra kept in the process, counts
// in one shared-memory object per spectrum, served over the spectrum access
// protocol on a UDP port of 10230..10249 (or one given).
//
//   Vastrel [-b] [-c] [-d[level]] [-f] [-p[port]] [-v]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plosk_cli.h"
#include "sas_startup.h"
#include "vastrel.h"

constexpr const char* kUsage =
    "usage: Vastrel [-b] [-c] [-d[level]] [-f] [-p[port]] [-v]\n"
    "  -b  a daemon even with -d or -f    -c  print the server's process id\n"
    "  -d[level]  debug mask (the foreground)   -f  stay in the foreground\n"
    "  -p[port]   0-19: port 10230 + it; alone: the first free of 10230-10249; else that port\n"
    "  -v  print the banner\n";

int main(int argc, char** argv) {
  // Without -p the choice stays 0, which selects port 10230, while a bare -p gives -1, the search
  // for the first free port.
  plosk::cli::usage(argc, argv, kUsage);
  bool daemon_forced = false, print_pid = false, foreground = false, banner = false, acting = false;
  long debug = 0;
  long choice = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') plosk::cli::refuse(1, "takes options only, not %s", a);
    switch (a[1]) {
      case 'b': daemon_forced = acting = true; break;
      case 'c': print_pid = acting = true; break;
      case 'd':
        debug = sasproto::read_level(sasproto::option_value(argc, argv, i, "1"), 1);
        acting = true;
        break;
      case 'f': foreground = acting = true; break;
      case 'p':
        choice = sasproto::read_level(sasproto::option_value(argc, argv, i, "-1"), 0);
        acting = true;
        break;
      case 'v': banner = true; break;
      default: plosk::cli::refuse(1, "unknown option %s", a);
    }
  }
  if (banner) printf("%s\n", sasBanner);
  // A command line of only -v ends here with status 0. No arguments at all passes on and starts
  // the daemon, since acting counts only when argc > 1.
  if (argc > 1 && !acting) return 0;
  // -b wins over both -d and -f: "-d1 -b" runs a daemon with debug level 1, "-d1" alone stays in
  // the foreground.
  if ((debug != 0 || foreground) && !daemon_forced) foreground = true;
  else foreground = false;

  if (debug != 0) {
    sasDebug = static_cast<int32_t>(debug);
    printf("%s\n", sasBanner);
    printf("Debug level set to %d (0x%x)\n", sasDebug, static_cast<unsigned>(sasDebug));
  }
  // fork copies stdout's buffer, so text still held in it would come out of both processes.
  fflush(stdout);
  sasInitLogging();

  if (foreground) {
    if (print_pid) printf("%d\n", static_cast<int>(getpid()));
    if (sasDebug) printf("Running SAS in foreground\n");
    fflush(stdout);
  } else {
    const pid_t child = fork();
    if (child < 0) {
      perror("cannot fork SAS server");
      return 1;
    }
    // The parent returns 0 as soon as the child exists; a service that then cannot be created
    // shows only in the child's own status.
    if (child > 0) {
      if (print_pid) printf("%d\n", static_cast<int>(child));
      fflush(stdout);
      return 0;
    }
    sasproto::to_console();
    // Detaches the server from the starting terminal's session. setsid needs a caller that leads
    // no process group, which a freshly forked child fulfils.
    setsid();
    if (sasDebug) printf("Running SAS as daemon\n");
    fflush(stdout);
  }

  // Runs after the fork, in the process that will serve.
  if (createspectrumAccessServer(static_cast<int>(choice)) != 0) {
    sasSetError(SAS_DATA_ACCESS_ERROR, "Could not create Spectrum Access Server\n");
    leave(1);
  }
  // The signal handling must stand before the loop starts, because a signal is the regular way for
  // serve to end.
  vastrel::install_signals();
  vastrel::serve();
  printErr("svc_run returned!\n");
  if (sasLogging) sasLogMessage(SAS_SEV_FAILURE, "", "svc_run returned", "Spectrum Access Server Failed");
  // The loop only returns on a failure: the lock files stay, the status
  // says it failed.
  return 1;
}
