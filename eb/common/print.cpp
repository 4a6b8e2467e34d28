// Hexadecimal dumps of memory.
#include <cstdint>
#include <cstdio>

#include "ebcommon.h"

namespace eb {

// Four 64-bit words a line; only the words below n are printed.
void print_params(const void* address, int n) {
  const auto* w = static_cast<const unsigned long long*>(address);
  for (int i = 0; i < n; i += 4) {
    std::printf("EB addr %p:", static_cast<const void*>(w + i));
    for (int k = i; k < i + 4 && k < n; ++k) std::printf(" %016llx", w[k]);
    std::printf("\n");
  }
}

// 32 bytes a line in groups of four, in memory order; only the bytes below n
// are printed.
void print_lines(const void* address, int n) {
  const auto* b = static_cast<const unsigned char*>(address);
  for (int i = 0; i < n; i += 32) {
    std::printf("EB addr %p:", static_cast<const void*>(b + i));
    for (int g = i; g < i + 32 && g < n; g += 4) {
      std::printf(" ");
      for (int k = g; k < g + 4 && k < n; ++k) std::printf("%02x", b[k]);
    }
    std::printf("\n");
  }
}

}  // namespace eb
