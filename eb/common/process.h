// Process helpers of the runtime library that other subsystems share: the
// check that a pid names a program (programs are started through
// plosk::files::run_trusted).  This header declares no record of the event
// builder, so any program may include it.
#pragma once

#include <sys/types.h>

namespace eb {

// True when the running process `pid` is the program `name` (its command
// name or the last part of its first argument).
bool process_is(int pid, const char* name);

}  // namespace eb
