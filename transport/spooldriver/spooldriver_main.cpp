// spooldriver: the tape driver process.  The outside tape-server master
// starts one for each of its output devices, with the driver index and the
// task-segment key (defaults 0 and 10205); the driver carries out the
// requests the master posts in its driver-table entry, one per SIGUSR1, on
// a tape drive, a sink or a directory of run files.
#include <signal.h>

#include <atomic>
#include <string>

#include "driver.h"
#include "plosk_cli.h"
#include "taskfw.h"

int main(int argc, char** argv) {
  namespace fw = plosk::taskfw;
  namespace sp = plosk::spool;
  namespace ts = plosk::tapeseg;
  plosk::cli::usage(argc, argv,
                    "usage: spooldriver [driver-index [key]]\n"
                    "Started by the tape server for one of its devices (index 0 to 15, default 0), in the\n"
                    "task segment /SHM_<key> it made (default 10205).  The banner's \"Build February 14\n"
                    "2014\" is the driver's fixed build text.\n");
  if (argc > 3) plosk::cli::refuse(1, "one argument too many: %s", argv[3]);
  long long value = 0;
  if (argc > 1 && !plosk::cli::number(argv[1], 0, ts::kDevices - 1, &value))
    plosk::cli::bad_value(1, "the driver index", argv[1], "0 to 15");
  if (argc > 2 && !plosk::cli::number(argv[2], 0, INT32_MAX, &value))
    plosk::cli::bad_value(1, "the key", argv[2], "a decimal number");
  // A request the master posts while the driver is still starting waits for
  // the first wait, instead of ending the process by the default action.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);

  fw::task_startup(fw::Flavour::TapeDriver, argc, argv, std::string("Velmo Tape Driver Build ") + sp::kBuildText,
                   &sp::currentDriver);
  if (sp::currentDriver < 0 || sp::currentDriver >= ts::kDevices) {
    fw::report(fw::kError, "Driver index %d is outside 0 to %d - exiting.", sp::currentDriver, ts::kDevices - 1);
    return 1;
  }
  auto* seg = static_cast<ts::segment*>(fw::alloc_data_area(fw::shmkey, ts::kSegmentSize));
  sp::MyStatus_table = &seg->status;
  sp::MyDriver_table = &seg->driver_table[sp::currentDriver];
  fw::msg_logging_level = static_cast<uint32_t>(seg->status.logging_mask);
  fw::msg_reporting_level = static_cast<uint32_t>(seg->status.reporting_mask);
  sp::spoolwright_options = seg->status.spoolwright_options;

  fw::sig_init();
  // Without a device (an unknown type, a path too long) every request fails.
  sp::qeb_handle = sp::open_device(seg->device_names[sp::currentDriver]);

  for (;;) {
    fw::Signal = 0;
    fw::wait_for_master();
    if (fw::Signal == SIGUSR1)
      sp::do_work();
    else
      fw::report(fw::kWarning, "Unexpected signal %d.", static_cast<int>(fw::Signal));
  }
}
