// peek's reading of the TSspy ring (tsspy_ring.h): the control header, the
// age of every buffer and the first 64 16-bit words of the most recently
// completed buffer, every read kept inside the segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace peek {

// Prints the ring held in `size` bytes at `segment` (8-byte aligned), shown
// as attached at `address`, on `out`.  Reads nothing outside the bytes: a
// header that names ages or a buffer beyond them is reported on `err` after
// what could be printed.  0, or 1 for a segment that is not a ring.
int print_ring(const unsigned char* segment, size_t size, uintptr_t address, FILE* out, FILE* err);

}  // namespace peek
