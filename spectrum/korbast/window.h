// Window engine of the spectrum library: reads and writes rectangular windows
// of a spectrum's count array, converting between the seven array types and
// serving spectra whose header and counts are byte-reversed.
//
// The engine is a function layer over a header and the count memory of one
// array.  It reads only the header words magic, dimension, base[] and range[]
// (the first 148 bytes, the same in every header layout), so the disc flavour
// (counts in the shared-memory store) and the memory flavour (counts in one
// count object per spectrum) both hand it their header and the address and
// byte length of the array's counts.  Every access is bounded by those byte
// lengths: a window that reaches beyond the count memory (for instance a
// window outside the stored half of a half-matrix array) is refused.
//
// Flavours (KORBAST_MEMORY_FLAVOUR set for the memory one):
//  - disc: the write type word is a plain ARRAY_TYPE, and the flag word never
//    gets bit 0;
//  - memory: bit 8 of the write type word gives the byte order of the
//    supplied counts (set: little-endian), and reads set bit 0 of the flag
//    word when the delivered counts are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spectrum_header.h"

// How the engine reports.  The rest of the library installs its reporter once
// (sasSetWindowReporter); it turns a failure into the status word
// (0x01010000 + code), the error text and, when logging is on, a log line.
// Until a reporter is installed, failures are only returned and debug lines
// are dropped.
struct sasWindowReporter {
  // A failed operation: status code (STAT), error text, log severity, the
  // spectrum name and the offending value as text (either may be null).
  void (*fail)(int32_t code, const char* text, int severity, const char* name, const char* value);
  // One debug line (already formatted, ending in a newline).
  void (*debug)(const char* line);
  // The library's debug mask (sasDebug); null: no debug output.
  const int32_t* debugMask;
};
void sasSetWindowReporter(const sasWindowReporter* reporter);

// Severity the engine gives its failures (the library's MSG_S_WARNING).
inline constexpr int kWindowFailSeverity = 4;
// Bit of the write type word that marks little-endian supplied counts.
inline constexpr uint32_t kWriteLittleEndian = 0x100;

// --- Window routines -------------------------------------------------------
//
// `base`, `range`: eight-entry windows (first channel, number of channels per
// dimension); `hdr_base`, `hdr_range`: the header's arrays in the header's
// byte order.  `count` is in/out: on entry the number of elements asked for,
// on a successful return the number of elements (or down-sampled cells)
// transferred.

// Checks a window against the spectrum: 0 valid (count lowered to the
// window's size when larger), -1 invalid ("Invalid base value", "Invalid
// range value", "Invalid count value"; SAS_PARAMETER_INVALID).
int sasCheckRange(uint32_t magic, const char* path, const uint32_t usr_base[8],
                  const uint32_t usr_range[8], const uint32_t hdr_base[8],
                  const uint32_t hdr_range[8], int32_t dim, uint32_t* count);

// Reads `count` window elements from window position `offset`, converted to
// `typeout`, into `array` (capacity `arrayBytes`).  `spectrum` is element 0
// of the count array (stored type `type`), `spectrumBytes` the bytes of
// count memory that belong to it.  `size` holds eight cell sizes; entries
// below 2 are set to 1, and any above 1 make a down-sampled read (resize.h).
// `forceCopy` 0 lets a read that needs no conversion return the address of
// the counts themselves instead of copying them.  Result: the address of the
// delivered counts, null on failure.
uint8_t* sasGetWindow2(uint8_t* spectrum, size_t spectrumBytes, uint8_t* array, size_t arrayBytes,
                       const HEADER* header, uint32_t type, uint32_t typeout,
                       const uint32_t base[8], const uint32_t range[8], int32_t size[8],
                       uint32_t offset, uint32_t* count, uint32_t* flag, int forceCopy);

// Non-contiguous read, one conversion per row piece; result `buffer`.
uint8_t* sasMakeWindow(const uint8_t* data, size_t dataBytes, uint8_t* buffer, size_t bufferBytes,
                       const HEADER* header, uint32_t type, uint32_t typeout,
                       const uint32_t base[8], const uint32_t range[8], uint32_t offset,
                       uint32_t* count, uint32_t* flag);

// Writes `count` supplied elements (`data`, `dataBytes` long, type word
// `typein`) into the window from position `offset`.  In the memory flavour
// supplied counts of the other byte order are byte-reversed in place first.
// 0, or -1 on failure.
int sasPutWindow(uint8_t* spectrum, size_t spectrumBytes, uint8_t* data, size_t dataBytes,
                 const HEADER* header, uint32_t type, uint32_t typein, const uint32_t base[8],
                 const uint32_t range[8], uint32_t offset, uint32_t* count, uint32_t* flag);

// Non-contiguous write, one conversion per row piece.
int sasInsertWindow(uint8_t* spectrum, size_t spectrumBytes, uint8_t* data, size_t dataBytes,
                    const HEADER* header, uint32_t type, uint32_t typein, const uint32_t base[8],
                    const uint32_t range[8], uint32_t offset, uint32_t* count, uint32_t* flag);

// Element index of coordinates x (host order) in the count array described
// by the header's base and range (header byte order, told by `magic`).
uint64_t sasGetIndex(uint32_t magic, const uint32_t x[8], const uint32_t base[8],
                     const uint32_t range[8], int32_t dim);

// Coordinates of window ordinal `index`: 0, or not 0 (x untouched) when the
// ordinal lies outside the window.
int sasGetCoords(uint32_t x[8], const uint32_t base[8], const uint32_t range[8], int32_t dim,
                 uint32_t index);

// Moves x to the start of the next row of the window: 0, or -1 when there is
// none.
int sasNextRow(uint32_t x[8], const uint32_t base[8], const uint32_t range[8], int32_t dim);

// --- Conversions -----------------------------------------------------------
//
// Rules: same type copies; same width and other signedness keeps the bit
// pattern and flags values with the top bit set; integers of another width
// keep their low-order bits and flag values that do not fit; integers become
// the nearest float; floats are truncated toward zero (saturating outside
// the signed 32-bit range, NaN giving 0 and the flag).  Overflow ORs
// FLAG_OVERFLOW into *flag.  A type above 6 converts nothing.

// Converts `count` stored elements (spectrum byte order, told by `magic`) of
// type `from` to `to` into `buffer`.  With forceCopy 0 and a pair that needs
// no conversion nothing is copied and `data` is returned.  `dataBytes` and
// `bufferBytes` bound the two buffers; null when they are too short.
uint8_t* sasRetype(uint32_t magic, const uint8_t* data, size_t dataBytes, uint8_t* buffer,
                   size_t bufferBytes, uint32_t count, uint32_t from, uint32_t to, uint32_t* flag,
                   int forceCopy);

// Converts `count` supplied elements (type word `from`) into the count array
// at `buffer` (stored type `to`, spectrum byte order).  Afterwards an
// overflow also sets bit 0 of *flag.  Null when a buffer is too short.
uint8_t* sasRetypeWrite(uint32_t magic, const uint8_t* data, size_t dataBytes, uint8_t* buffer,
                        size_t bufferBytes, uint32_t count, uint32_t from, uint32_t to,
                        uint32_t* flag, int forceCopy);

// Converts one element; the result is always in host byte order (an element
// of a foreign spectrum, told by `magic`, is byte-reversed first).
uint8_t* sasRetype1(uint32_t magic, const uint8_t* inData, uint8_t* outData, uint32_t from,
                    uint32_t to, uint32_t* flag);

// --- Byte order ------------------------------------------------------------

extern "C" {
uint32_t wordswap(uint32_t value);
int16_t shortswap(int16_t value);
// Copies `count` elements, reversing the bytes of each for sizes 2 and 4,
// plainly for size 1, nothing for other sizes.
void byte_swap_copy(void* dest, const void* src, uint32_t count, int32_t size);
// Reverses the bytes of each element in place for sizes 2 and 4.
void byte_swap_buffer(void* buffer, uint32_t count, int32_t size);
}
