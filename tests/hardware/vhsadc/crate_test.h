// What the board access layer's tests share: a simulated crate made from a
// scenario with its boards registered, and the journal lines of its calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovove.h"
#include "vhsadac_sim.h"

namespace dovove_test {

// A fresh crate from `scenario`, its boards registered unless `open` is
// false; the calls recorded start after the registration.
inline void crate(const std::string& scenario, bool open = true) {
  vhsadac_sim::reset(scenario);
  dovove::resetBoardList();
  if (open) {
    testing::internal::CaptureStdout();
    dovove::Vhsadac16_Open();
    testing::internal::GetCapturedStdout();
  }
  vhsadac_sim::clear_calls();
}

// The journal lines that start with `prefix`.
inline std::vector<std::string> calls(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& c : vhsadac_sim::calls())
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

}  // namespace dovove_test
