// A task on the framework for the tests: the tape driver's flavour (or the
// merge's with "merge" as first argument) that waits in a loop and reports
// what each wait returned.
#include <cstdio>
#include <cstring>

#include "taskfw.h"

int main(int argc, char** argv) {
  namespace fw = plosk::taskfw;
  bool merge = argc > 1 && std::strcmp(argv[1], "merge") == 0;
  if (merge) {
    --argc;
    ++argv;
  }
  fw::msg_reporting_level = 0;  // task_startup sets the start masks
  fw::task_startup(merge ? fw::Flavour::Merge : fw::Flavour::TapeDriver, argc, argv, "probe banner");
  fw::msg_reporting_level |= 1;  // trace lines too
  if (!merge) fw::sig_init();
  std::printf("probe ready\n");
  std::fflush(stdout);
  for (;;) {
    if (merge) {
      int r = fw::wait_for_io();
      std::printf("wait_for_io %d Signal %d\n", r, static_cast<int>(fw::Signal));
    } else {
      fw::wait_for_master();
      std::printf("wait_for_master Signal %d\n", static_cast<int>(fw::Signal));
    }
    std::fflush(stdout);
  }
}
