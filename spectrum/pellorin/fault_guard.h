// Runs a piece of work on shared memory that another process may shrink
// under it (a spectrum object, a spectrum file): a bus error during the work
// ends only the work, not the server.
#pragma once

#include <functional>

namespace pellorin {

// True when `work` ran to its end; false when the memory it touched went
// away (SIGBUS) and it was cut short.
bool guarded(const std::function<void()>& work);

}  // namespace pellorin
