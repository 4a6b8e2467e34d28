// What the plug-ins of the older contract (sort_input_older_plugin.h)
// share: the stamp of the host's four input buffers at initialisation.
// Header-only, like handler_common.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sort_input_older_plugin.h"

namespace older_contract {

// Stamps each of the host's four input buffers with the event-block name
// "QXEVENTD" and the 16-bit values 1 and 1 at offsets 12 and 14 (the rest of
// the header is the host's); "Input_handler_init() %x ... OK" for each at
// input trace level 2 and above.
inline void stamp_buffers(int trace) {
  for (int i = 0; i < OLDER_INPUT_BUFFERS; ++i) {
    char* b = input_buffer_address[i];
    if (b == nullptr) continue;
    const int16_t one = 1;
    std::memcpy(b, SORT_EVENT_BUFFER_NAME, 8);
    std::memcpy(b + 12, &one, 2);
    std::memcpy(b + 14, &one, 2);
    if (trace >= 2)
      std::printf("Input_handler_init() %x ... OK\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(b)));
  }
  std::fflush(stdout);
}

}  // namespace older_contract
