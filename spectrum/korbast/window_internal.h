// Helpers shared by the window engine and the down-sampler: reporting, the
// byte-order test and the element sizes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byteorder.h"
#include "sas_status.h"
#include "spectrum_header.h"

namespace korbast::window {

#ifdef KORBAST_MEMORY_FLAVOUR
inline constexpr bool kMemoryFlavour = true;
#else
inline constexpr bool kMemoryFlavour = false;
#endif

inline constexpr int32_t kDebugWindows = 0x80;  // SAS_DEBUG_WINDOWS
inline constexpr int32_t kDebugRange = 0x20;    // SAS_DEBUG_STORE

// Loops built for AVX2 besides the baseline, chosen once per call.  The
// choice follows the processor; tests switch to the baseline loops to run
// both.
#define KORBAST_AVX2 __attribute__((target("avx2")))
inline bool& useAvx2() {
  static bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return yes;
}
inline bool haveAvx2() { return useAvx2(); }

inline bool foreign(uint32_t magic) { return magic != plosk::spectrum::kSpectrumMagic; }
// A header word in host order.
inline uint32_t hword(uint32_t magic, uint32_t w) { return foreign(magic) ? plosk::bswap32(w) : w; }

// Unaligned element access: count areas and callers' buffers need not be
// aligned to the element size.
template <class E>
inline E load(const uint8_t* p) {
  E v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class E>
inline void store(uint8_t* p, E v) {
  std::memcpy(p, &v, sizeof v);
}
// An element with its bytes reversed.
template <class E>
inline E swapped(E v) {
  if constexpr (sizeof(E) == 1) {
    return v;
  } else if constexpr (sizeof(E) == 2) {
    return std::bit_cast<E>(plosk::bswap16(std::bit_cast<uint16_t>(v)));
  } else {
    return std::bit_cast<E>(plosk::bswap32(std::bit_cast<uint32_t>(v)));
  }
}

inline bool validType(uint32_t t) { return t <= 6; }
// Same type, or same width and other signedness: no element changes.
inline bool bitPreserving(uint32_t from, uint32_t to) {
  return from == to || (from < 6 && to < 6 && from / 2 == to / 2);
}
inline size_t typeSize(uint32_t t) { return static_cast<size_t>(plosk::spectrum::kTypeSize[t]); }

// Reports a failure through the installed reporter.
void fail(int32_t code, const char* text, const char* name = nullptr, const char* value = nullptr);
// True when the debug mask has `bit` set.
bool debugOn(int32_t bit);
// Formats and sends one debug line when the mask has `bit` set.
void debug(int32_t bit, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Shape of a spectrum in host order, read once from its header.
struct Shape {
  uint32_t magic;
  int32_t dim;
  uint32_t base[8];
  uint32_t range[8];
};
// Reads the shape; false (reported) when the dimension is not 1 to 8 or a
// dimension's channels reach beyond 2^32.
bool readShape(const HEADER* header, Shape& s);
// Coordinates of a window ordinal (as sasGetCoords, 64-bit ordinal).
int coordsOf(uint32_t x[8], const uint32_t base[8], const uint32_t range[8], int32_t dim,
             uint64_t index);

// One conversion loop over n elements; returns non-zero when some value did
// not fit its target type.
using RunFn = uint32_t (*)(const uint8_t*, uint8_t*, size_t);
// Host-order one-element conversion of a pair (types checked by the caller).
RunFn oneElementConverter(uint32_t from, uint32_t to);

// The conversions without buffer checks (the callers have bounded them).
uint8_t* retypeRead(uint32_t magic, const uint8_t* data, uint8_t* buffer, size_t n, uint32_t from,
                    uint32_t to, uint32_t* flag, bool forceCopy);
uint8_t* retypeWrite(uint32_t magic, const uint8_t* data, uint8_t* buffer, size_t n, uint32_t from,
                     uint32_t to, uint32_t* flag, bool forceCopy);

}  // namespace korbast::window
