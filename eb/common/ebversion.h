// The build stamp of the calling program and the version guard that uses it.
// Kept apart from the library header so that only programs depend on the
// stamp, which changes with every build.
#pragma once

#include "ebcommon.h"
#include "versiondate.h"

namespace eb {
// The version guard with the calling program's own build stamp.
inline void version_guard(const char* taskname) { version_check(taskname, versiondate); }
}  // namespace eb
