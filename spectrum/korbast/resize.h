// Down-sampler of window reads: one output cell per block of source
// channels, holding the block's largest count, for one- and two-dimensional
// spectra of either byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spectrum_header.h"

// A down-sampling member.  `data` is element 0 of the count array (type
// `typein`, the header's byte order), `dataBytes` the bytes of count memory
// that belong to it; `dataout` takes the cells (type `typeout`, host order),
// at most `dataoutBytes`.  `base`, `range`: the window (already valid for
// the spectrum); `size`: cell sizes per dimension, values below 2 meaning 1.
// `offset`: the first cell to deliver, in row-major order of the
// down-sampled window; `count` (taken as signed) in: the most cells to
// deliver, out: the cells delivered.  Result: `dataout`, or null for a
// spectrum of more than two dimensions (nothing reported) or a refused
// window or buffer (reported).
using sasResizeFn = uint8_t* (*)(const uint8_t* data, size_t dataBytes, uint8_t* dataout,
                                 size_t dataoutBytes, const HEADER* header, uint32_t typein,
                                 uint32_t typeout, const uint32_t base[8], const uint32_t range[8],
                                 const int32_t size[8], uint32_t offset, uint32_t* count,
                                 uint32_t* flag);

#define KORBAST_RESIZE_MEMBER(name)                                                               \
  uint8_t* name(const uint8_t* data, size_t dataBytes, uint8_t* dataout, size_t dataoutBytes,     \
                const HEADER* header, uint32_t typein, uint32_t typeout, const uint32_t base[8],  \
                const uint32_t range[8], const int32_t size[8], uint32_t offset, uint32_t* count, \
                uint32_t* flag)
KORBAST_RESIZE_MEMBER(sasResize2_uchar);
KORBAST_RESIZE_MEMBER(sasResize2_char);
KORBAST_RESIZE_MEMBER(sasResize2_uint16);
KORBAST_RESIZE_MEMBER(sasResize2_int16);
KORBAST_RESIZE_MEMBER(sasResize2_uint32);
KORBAST_RESIZE_MEMBER(sasResize2_int32);
KORBAST_RESIZE_MEMBER(sasResize2_float);

// One member per source ARRAY_TYPE.
extern const sasResizeFn resize[7];
