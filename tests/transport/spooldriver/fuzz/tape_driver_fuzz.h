// Set-up shared by the tape driver's fuzz entry points.
#pragma once

#include <unistd.h>

#include <cstdio>

#include "fuzz_support.h"
#include "taskfw.h"

namespace spoolfuzz {

// The drivers report failures on the standard streams: both go to a sink,
// and the reports are masked off; the tape driver's flavour of reports.
// Returns a descriptor of the standard error stream as it was, for the
// entry point's own failure lines.
inline int quiet_tape_driver() {
  FILE* null = plosk::fuzz::sink();
  const int err = dup(2);
  dup2(fileno(null), 1);
  dup2(fileno(null), 2);
  plosk::taskfw::set_flavour(plosk::taskfw::Flavour::TapeDriver);
  plosk::taskfw::msg_reporting_level = 0;
  plosk::taskfw::msg_logging_level = 0;
  return err;
}

}  // namespace spoolfuzz
