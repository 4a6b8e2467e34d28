// What the native output plug-ins share: the export mark and messages.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "sort_output_plugin.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace nativeout {

inline int trace() { return sort_cntl != nullptr ? sort_cntl->output_trace : 0; }

inline void message(int raw, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void message(int raw, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  sort_message(text, raw);
}

inline bool valid_stream(int stream) { return stream >= 1 && stream <= 4; }

}  // namespace nativeout
