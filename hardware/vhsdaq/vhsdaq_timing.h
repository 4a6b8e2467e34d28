// The one setting that shortens vhsdaq's long waits for tests:
// VHSDAQ_WAIT_DIVISOR (a positive integer, read once) divides them all.
#pragma once

#include <cstdlib>

namespace plosk::vhsdaq {

inline long wait_divisor() {
  static const long divisor = [] {
    const char* v = std::getenv("VHSDAQ_WAIT_DIVISOR");
    const long d = v ? std::strtol(v, nullptr, 10) : 1;
    return d > 0 ? d : 1;
  }();
  return divisor;
}

// `ms` milliseconds divided by the setting, in microseconds.
inline long scaled_us(long ms) { return ms * 1000L / wait_divisor(); }

}  // namespace plosk::vhsdaq
