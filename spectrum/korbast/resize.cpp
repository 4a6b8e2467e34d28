// Down-sampling: each output cell is the largest count of the block of
// source channels it covers, so a one-channel peak stays visible however far
// the picture is reduced.  The byte-order choice is made once per call; the
// block loops exist in a host-order and a byte-reversing form.
#include "resize.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "window.h"
#include "window_internal.h"

// The loops are written to be vectorised; the default build's optimisation
// level leaves them scalar.  Unoptimised (debug) builds stay as they are.
#ifdef __OPTIMIZE__
#pragma GCC optimize("O3")
#endif

namespace korbast::window {
namespace {

// Largest element of a block of `rows` source rows of `cols` consecutive
// elements, rows `stride` bytes apart.  Starts at 0, so all-negative blocks
// give 0; a NaN never wins the ordered comparison.
template <class E, bool Swap>
[[gnu::always_inline]] inline E blockMax(const uint8_t* p, uint32_t rows, uint32_t cols,
                                         size_t stride) {
  E largest = 0;
  for (uint32_t a = 0; a < rows; ++a, p += stride) {
    for (uint32_t b = 0; b < cols; ++b) {
      E v = load<E>(p + b * sizeof(E));
      if constexpr (Swap) v = swapped(v);
      largest = v > largest ? v : largest;
    }
  }
  return largest;
}

struct Plan {
  uint32_t xcs, ycs;        // cell sizes
  uint32_t xcells, ycells;  // down-sampled extents
  uint64_t x0, y0;          // block origin from the spectrum's lower bounds
  uint64_t yrange;          // row length of the count array
};

template <class E, bool Swap>
[[gnu::always_inline]] inline void emitBody(const uint8_t* data, uint8_t* out, const Plan& p,
                                            uint64_t offset, uint32_t cells, uint32_t typein,
                                            uint32_t typeout, uint32_t* flag) {
  const RunFn conv = typein == typeout ? nullptr : oneElementConverter(typein, typeout);
  const size_t os = typeSize(typeout);
  const size_t stride = p.yrange * sizeof(E);
  uint32_t ovf = 0;
  uint64_t i = offset / p.ycells, j = offset % p.ycells;
  for (; i < p.xcells && cells > 0; ++i, j = 0) {
    const uint8_t* row = data + ((p.x0 + i * p.xcs) * p.yrange + p.y0) * sizeof(E);
    for (; j < p.ycells && cells > 0; ++j, --cells, out += os) {
      E largest = blockMax<E, Swap>(row + j * p.ycs * sizeof(E), p.xcs, p.ycs, stride);
      if (conv)
        ovf |= conv(reinterpret_cast<const uint8_t*>(&largest), out, 1);
      else
        std::memcpy(out, &largest, sizeof(E));
    }
  }
  if (ovf) *flag |= static_cast<uint32_t>(FLAG_OVERFLOW);
}

// Built for the x86-64 baseline and for AVX2 (byte reversal and unsigned
// maxima vectorise well only there).
template <class E, bool Swap>
void emitBase(const uint8_t* data, uint8_t* out, const Plan& p, uint64_t offset, uint32_t cells,
              uint32_t typein, uint32_t typeout, uint32_t* flag) {
  emitBody<E, Swap>(data, out, p, offset, cells, typein, typeout, flag);
}
template <class E, bool Swap>
KORBAST_AVX2 void emitAvx2(const uint8_t* data, uint8_t* out, const Plan& p, uint64_t offset,
                           uint32_t cells, uint32_t typein, uint32_t typeout, uint32_t* flag) {
  emitBody<E, Swap>(data, out, p, offset, cells, typein, typeout, flag);
}
template <class E, bool Swap>
void emitCells(const uint8_t* data, uint8_t* out, const Plan& p, uint64_t offset, uint32_t cells,
               uint32_t typein, uint32_t typeout, uint32_t* flag) {
  if (haveAvx2())
    emitAvx2<E, Swap>(data, out, p, offset, cells, typein, typeout, flag);
  else
    emitBase<E, Swap>(data, out, p, offset, cells, typein, typeout, flag);
}

template <class E, uint32_t Type>
uint8_t* resizeMember(const uint8_t* data, size_t dataBytes, uint8_t* dataout, size_t dataoutBytes,
                      const HEADER* header, uint32_t typein, uint32_t typeout,
                      const uint32_t base[8], const uint32_t range[8], const int32_t size[8],
                      uint32_t offset, uint32_t* count, uint32_t* flag) {
  if constexpr (!kMemoryFlavour) debug(kDebugWindows, "sasResize2 entered\n");
  const uint32_t magic = header->magic;
  const uint32_t dim = hword(magic, header->dimension);
  if (dim > 2) return nullptr;
  Shape s;
  if (!readShape(header, s)) return nullptr;
  if (typein != Type || !validType(typeout)) {
    fail(SAS_PARAMETER_INVALID, "Invalid array type");
    return nullptr;
  }
  uint32_t one = 1;
  if (sasCheckRange(magic, nullptr, base, range, header->base, header->range, s.dim, &one) != 0)
    return nullptr;

  Plan p;
  const bool twoD = s.dim == 2;
  p.xcs = size[0] < 2 ? 1 : static_cast<uint32_t>(size[0]);
  p.ycs = twoD && size[1] >= 2 ? static_cast<uint32_t>(size[1]) : 1;
  p.xcells = range[0] / p.xcs;
  p.ycells = twoD ? range[1] / p.ycs : 1;
  p.x0 = base[0] - s.base[0];
  p.y0 = twoD ? base[1] - s.base[1] : 0;
  p.yrange = twoD ? s.range[1] : 1;

  const uint64_t total = static_cast<uint64_t>(p.xcells) * p.ycells;
  const int32_t asked = static_cast<int32_t>(*count);
  uint32_t cells = 0;
  if (total > 0 && asked > 0 && offset < total)
    cells = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint32_t>(asked), total - offset));
  if (cells > 0) {
    if (static_cast<uint64_t>(cells) * typeSize(typeout) > dataoutBytes) {
      fail(SAS_PARAMETER_INVALID, "Buffer too small for the window");
      return nullptr;
    }
    // The blocks of the down-sampled window end at this element.
    const uint64_t last = (p.x0 + static_cast<uint64_t>(p.xcells) * p.xcs - 1) * p.yrange + p.y0 +
                          static_cast<uint64_t>(p.ycells) * p.ycs - 1;
    if ((last + 1) * sizeof(E) > dataBytes) {
      fail(SAS_DATA_ACCESS_ERROR, "Window lies outside the spectrum's counts");
      return nullptr;
    }
    if (foreign(magic))
      emitCells<E, (sizeof(E) > 1)>(data, dataout, p, offset, cells, typein, typeout, flag);
    else
      emitCells<E, false>(data, dataout, p, offset, cells, typein, typeout, flag);
  }
  *count = cells;
  // The memory server marks its reads as delivered in host order.
  if constexpr (kMemoryFlavour) *flag |= 1u;
  return dataout;
}

}  // namespace
}  // namespace korbast::window

using korbast::window::resizeMember;

#define KORBAST_RESIZE_DEFINE(name, E, T)                                                      \
  KORBAST_RESIZE_MEMBER(name) {                                                                \
    return resizeMember<E, T>(data, dataBytes, dataout, dataoutBytes, header, typein, typeout, \
                              base, range, size, offset, count, flag);                         \
  }
KORBAST_RESIZE_DEFINE(sasResize2_uchar, uint8_t, TYPE_8_BIT_UNSIGNED)
KORBAST_RESIZE_DEFINE(sasResize2_char, int8_t, TYPE_8_BIT_SIGNED)
KORBAST_RESIZE_DEFINE(sasResize2_uint16, uint16_t, TYPE_16_BIT_UNSIGNED)
KORBAST_RESIZE_DEFINE(sasResize2_int16, int16_t, TYPE_16_BIT_SIGNED)
KORBAST_RESIZE_DEFINE(sasResize2_uint32, uint32_t, TYPE_32_BIT_UNSIGNED)
KORBAST_RESIZE_DEFINE(sasResize2_int32, int32_t, TYPE_32_BIT_SIGNED)
KORBAST_RESIZE_DEFINE(sasResize2_float, float, TYPE_32_BIT_FLOAT)
#undef KORBAST_RESIZE_DEFINE

const sasResizeFn resize[7] = {sasResize2_uchar, sasResize2_char,   sasResize2_uint16,
                               sasResize2_int16, sasResize2_uint32, sasResize2_int32,
                               sasResize2_float};
