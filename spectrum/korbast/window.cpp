// Window routines: range check, index arithmetic, and window reads and
// writes.  A contiguous window (only the first dimension narrowed) is one
// conversion call over the whole transfer; any other window is one call per
// row piece.  Before anything moves, the window is checked against the
// header and the last element touched against the count memory's length.
#include "window.h"

#include "korbast.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "resize.h"
#include "window_internal.h"

namespace korbast::window {
namespace {

// Until sasSetWindowReporter replaces it, failures go to the status word and debug lines to
// sasDebugMessage. The mask is held as a pointer, so a change to sasDebug takes effect at the next
// message.
sasWindowReporter gReporter{sasWindowFailToStatus, sasWindowDebugLine, &sasDebug};

constexpr uint64_t kMaxCells = 1ull << 48;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

uint64_t windowSize(const uint32_t range[8], int32_t n) {
  uint64_t w = 1;
  for (int32_t d = 0; d < n; ++d) w *= range[d];
  return w;
}

// The last dimension varies fastest, so narrowing the first merely drops whole rows at either end.
// In a 4 x 10 spectrum, rows 1 to 2 at full width are cells 10 to 29 in one run, while columns 2
// to 5 fall into separate pieces. A one-dimensional window passes without any comparison.
bool contiguous(const Shape& s, const uint32_t base[8], const uint32_t range[8]) {
  for (int32_t d = 1; d < s.dim; ++d)
    if (base[d] != s.base[d] || range[d] != s.range[d]) return false;
  return true;
}

// Index of host-order coordinates in the count array of shape s.
uint64_t indexOf(const Shape& s, const uint32_t x[8]) {
  uint64_t index = 0, block = 1;
  // Works from the fastest dimension outwards, with block as the cells per step. For base {0,0},
  // range {4,10} and x {2,3} the index is 3 * 1 + 2 * 10 = 23.
  for (int32_t d = s.dim - 1; d >= 0; --d) {
    index += static_cast<uint64_t>(x[d] - s.base[d]) * block;
    block *= s.range[d];
  }
  return index;
}

// Checks the window against the header (as sasCheckRange) and lowers the
// count to what lies between `offset` and the window's end.
bool checkWindow(const HEADER* header, const Shape& s, const uint32_t base[8],
                 const uint32_t range[8], uint32_t offset, uint32_t& count, uint64_t& W) {
  // Works on a copy, so a refused window leaves the caller's count as it was.
  uint32_t c = count;
  if (sasCheckRange(s.magic, nullptr, base, range, header->base, header->range, s.dim, &c) != 0)
    return false;
  W = windowSize(range, s.dim);
  // The offset counts elements inside the window, not channels of the spectrum. Refusing offset >=
  // W also keeps the subtraction below from wrapping.
  if (offset >= W) {
    fail(SAS_DATA_ACCESS_ERROR, "Window position out of range");
    return false;
  }
  // A window of 20 elements read from offset 15 with a count of 10 gives 5. The result is at least
  // 1, which checkCounts relies on.
  count = static_cast<uint32_t>(std::min<uint64_t>(c, W - offset));
  return true;
}

// Checks that the elements from window ordinal `offset` to offset+count-1
// lie in the count memory.  Window ordinals map to increasing indices, so
// the last one bounds them all.
bool checkCounts(const Shape& s, const uint32_t base[8], const uint32_t range[8], uint32_t offset,
                 uint32_t count, size_t esize, size_t bytes) {
  uint32_t x[8];
  // Needs a count of at least 1, so checkWindow has to run first. The sum is made in 64 bits
  // because offset and count together can pass 32.
  if (coordsOf(x, base, range, s.dim, static_cast<uint64_t>(offset) + count - 1) != 0) return false;
  uint64_t last = indexOf(s, x);
  if ((last + 1) * esize > bytes) {
    fail(SAS_DATA_ACCESS_ERROR, "Window lies outside the spectrum's counts");
    return false;
  }
  return true;
}

// Has to come before any typeSize call or table lookup that uses these types.
bool checkTypes(uint32_t a, uint32_t b) {
  if (validType(a) && validType(b)) return true;
  fail(SAS_PARAMETER_INVALID, "Invalid array type");
  return false;
}

bool checkRoom(size_t needed, size_t have) {
  if (needed <= have) return true;
  fail(SAS_PARAMETER_INVALID, "Buffer too small for the window");
  return false;
}

// Walks row pieces of a checked window from ordinal `offset`: fn(index of
// the piece's first element, elements) for each.
template <class Fn>
void forEachPiece(const Shape& s, const uint32_t base[8], const uint32_t range[8], uint32_t offset,
                  uint32_t count, const char* outOfRange, Fn fn) {
  const int32_t n = s.dim;
  uint32_t x[8];
  coordsOf(x, base, range, n, offset);
  // The first piece may begin inside a row. With a last dimension of base 2 and range 4, offset 5
  // lands on the second row at channel 3, leaving 2 + 4 - 3 = 3 elements there, or fewer if the
  // count ends sooner.
  uint32_t elems = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(base[n - 1]) + range[n - 1] - x[n - 1], count));
  fn(indexOf(s, x), elems);
  uint32_t remaining = count - elems;
  while (remaining > 0) {
    // sasNextRow also puts the last coordinate back to its base, so later pieces start at the
    // beginning of a window row and are full rows except perhaps the final one.
    if (sasNextRow(x, base, range, n) != 0) {
      debug(kDebugWindows, "%s", outOfRange);
      break;
    }
    elems = std::min(range[n - 1], remaining);
    fn(indexOf(s, x), elems);
    remaining -= elems;
  }
}

}  // namespace

// Without a fail handler the text is dropped, but the calling routine still returns its failure
// value.
void fail(int32_t code, const char* text, const char* name, const char* value) {
  if (gReporter.fail) gReporter.fail(code, text, kWindowFailSeverity, name, value);
}

bool debugOn(int32_t bit) {
  // debug() calls the handler without a test of its own and depends on this one for the null
  // check.
  return gReporter.debug && gReporter.debugMask && (*gReporter.debugMask & bit);
}

void debug(int32_t bit, const char* fmt, ...) {
  if (!debugOn(bit)) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  gReporter.debug(line);
}

// Brings dimension, bases and ranges into host order once, so that code working on a Shape needs
// no further conversion. On false the Shape may be partly filled and must not be used.
bool readShape(const HEADER* header, Shape& s) {
  s.magic = header->magic;
  uint32_t dim = hword(s.magic, header->dimension);
  if (dim < 1 || dim > 8) {
    char value[16];
    std::snprintf(value, sizeof value, "%d", static_cast<int32_t>(dim));
    fail(SAS_PARAMETER_INVALID, "Invalid dimension value", nullptr, value);
    return false;
  }
  s.dim = static_cast<int32_t>(dim);
  // Extents whose channels pass 2^32, or whose cells pass 2^48 (far beyond
  // any count memory), are refused, so that no index arithmetic wraps.
  uint64_t cells = 1;
  for (int32_t d = 0; d < s.dim; ++d) {
    s.base[d] = hword(s.magic, header->base[d]);
    s.range[d] = hword(s.magic, header->range[d]);
    cells = s.range[d] ? std::min(cells * s.range[d], kMaxCells + 1) : 0;
    // Zero cells means that a dimension is empty. Base plus range may equal 2^32 exactly: base
    // 4294967040 with range 256 ends at the highest 32-bit channel and is accepted.
    if (cells == 0 || cells > kMaxCells ||
        static_cast<uint64_t>(s.base[d]) + s.range[d] > (1ull << 32)) {
      fail(SAS_PARAMETER_INVALID, "Invalid spectrum extent");
      return false;
    }
  }
  return true;
}

// Turns a window ordinal into coordinates, with base and range in host order. For base {10,20},
// range {3,4} and index 6 the blocks are {4,1}: 6 / 4 = 1 gives 11, and the remainder 2 gives 22.
// Returns -1 for a bad dimension and 1 for an index past the window; x is untouched in both cases.
int coordsOf(uint32_t x[8], const uint32_t base[8], const uint32_t range[8], int32_t dim,
             uint64_t index) {
  if (dim < 1 || dim > 8) return -1;
  uint64_t block[8];
  block[dim - 1] = 1;
  for (int32_t d = dim - 1; d >= 1; --d) block[d - 1] = block[d] * range[d];
  if (index >= block[0] * range[0]) return 1;
  for (int32_t d = 0; d < dim; ++d) {
    x[d] = static_cast<uint32_t>(index / block[d]) + base[d];
    index %= block[d];
  }
  return 0;
}

}  // namespace korbast::window

using namespace korbast::window;

// The struct is copied, so the caller's own may go away afterwards. The mask it points to is read
// again at each debug test and must stay valid while this reporter is installed.
void sasSetWindowReporter(const sasWindowReporter* reporter) {
  gReporter = reporter ? *reporter : sasWindowReporter{};
}

// The window's base and range are in host order, while those of the header are converted by magic.
// On success the count may have been lowered to the window's size; on refusal it is unchanged and
// the offending value goes to the reporter.
int sasCheckRange(uint32_t magic, const char* path, const uint32_t usr_base[8],
                  const uint32_t usr_range[8], const uint32_t hdr_base[8],
                  const uint32_t hdr_range[8], int32_t dim, uint32_t* count) {
  char value[16];
  auto refuse = [&](const char* text, int32_t v) {
    std::snprintf(value, sizeof value, "%d", v);
    fail(SAS_PARAMETER_INVALID, text, path, value);
    return -1;
  };
  if (dim > 8) return refuse("Invalid dimension value", dim);
  uint64_t P = 1;
  for (int32_t d = 0; d < dim; ++d) {
    const uint32_t lo = hword(magic, hdr_base[d]);
    const uint32_t hr = hword(magic, hdr_range[d]);
    const uint64_t top = static_cast<uint64_t>(lo) + hr;
    // A base equal to top passes here, but the range test then refuses it. With channels 10 to 14,
    // top is 15, and base 15 with range 1 gives 16.
    if (usr_base[d] < lo || usr_base[d] > top) {
      debug(kDebugRange, "check base: dim %d, (%d<%d) || (%d>(%d+%d)(%d))\n", dim,
            static_cast<int32_t>(usr_base[d]), static_cast<int32_t>(lo),
            static_cast<int32_t>(usr_base[d]), static_cast<int32_t>(lo), static_cast<int32_t>(hr),
            static_cast<int32_t>(top));
      return refuse("Invalid base value", static_cast<int32_t>(usr_base[d]));
    }
    if (usr_range[d] == 0 || static_cast<uint64_t>(usr_base[d]) + usr_range[d] > top)
      return refuse("Invalid range value", static_cast<int32_t>(usr_range[d]));
    // Capping after each factor keeps P at 2^32 or less, so the next product with a 32-bit range
    // stays below 2^64.
    P = std::min<uint64_t>(P * usr_range[d], 1ull << 32);  // count is 32-bit anyway
  }
  if (*count == 0) return refuse("Invalid count value", 0);
  if (*count > P) *count = static_cast<uint32_t>(P);
  return 0;
}

// Does the arithmetic of indexOf, but with base and range still in the header's byte order; x is
// in host order. Nothing is range-checked here, so a coordinate below its base wraps to a large
// index.
uint64_t sasGetIndex(uint32_t magic, const uint32_t x[8], const uint32_t base[8],
                     const uint32_t range[8], int32_t dim) {
  uint64_t index = 0, block = 1;
  for (int32_t d = std::min<int32_t>(dim, 8) - 1; d >= 0; --d) {
    index += static_cast<uint64_t>(x[d] - hword(magic, base[d])) * block;
    block *= hword(magic, range[d]);
  }
  return index;
}

// Unlike sasGetIndex, this takes base and range in host order. It passes on the return values of
// coordsOf, so 1 means that the index lies past the window.
int sasGetCoords(uint32_t x[8], const uint32_t base[8], const uint32_t range[8], int32_t dim,
                 uint32_t index) {
  return coordsOf(x, base, range, dim, index);
}

// Carries like an odometer. With base {0,0,0} and range {2,3,4}, x {0,2,1} first becomes {0,3,0};
// 3 is out of range, so the carry moves on and gives {1,0,0}. After the last row it returns -1 and
// x no longer lies in the window.
int sasNextRow(uint32_t x[8], const uint32_t base[8], const uint32_t range[8], int32_t dim) {
  if (dim < 2 || dim > 8) return -1;
  for (int32_t d = dim - 1; d >= 1; --d) {
    x[d] = base[d];
    x[d - 1] += 1;
    // Compares the distance from the base rather than an end channel, because base plus range can
    // be 2^32 and would wrap to 0.
    if (x[d - 1] - base[d - 1] < range[d - 1]) return 0;
  }
  return -1;
}

// Takes one of three paths: the down-sampler if any size is above 1, sasMakeWindow for a window in
// pieces, or a single conversion for a contiguous one. Callers should use the returned pointer,
// which on the contiguous path is whatever retypeRead returns. Null means failure.
uint8_t* sasGetWindow2(uint8_t* spectrum, size_t spectrumBytes, uint8_t* array, size_t arrayBytes,
                       const HEADER* header, uint32_t type, uint32_t typeout,
                       const uint32_t base[8], const uint32_t range[8], int32_t size[8],
                       uint32_t offset, uint32_t* count, uint32_t* flag, int forceCopy) {
  Shape s;
  if (!readShape(header, s) || !checkTypes(type, typeout)) return nullptr;
  bool down = false;
  for (int32_t d = 0; d < s.dim; ++d) {
    // Writes to the caller's array: zero and negative sizes become 1, which stands for no
    // down-sampling in that dimension.
    if (size[d] < 2) size[d] = 1;
    down = down || size[d] > 1;
  }
  if (down) {
    if (s.dim > 2) {
      // The down-sampler's null: a failed data access for the read.
      fail(SAS_DATA_ACCESS_ERROR, "Only one- and two-dimensional spectra can be down-sampled");
      return nullptr;
    }
    return resize[type](spectrum, spectrumBytes, array, arrayBytes, header, type, typeout, base,
                        range, size, offset, count, flag);
  }
  if (s.dim > 1 && !contiguous(s, base, range))
    return sasMakeWindow(spectrum, spectrumBytes, array, arrayBytes, header, type, typeout, base,
                         range, offset, count, flag);

  debug(kDebugWindows, "Get window from contiguous block\n");
  uint32_t n = *count;
  uint64_t W;
  if (!checkWindow(header, s, base, range, offset, n, W)) return nullptr;
  const size_t es = typeSize(type);
  const uint64_t start = indexOf(s, base);
  // In a contiguous window, ordinals and cells advance together, so the offset simply adds. For
  // rows 1 to 2 of a 4 x 10 spectrum, offset 7 gives cell 10 + 7 = 17.
  const uint64_t first = start + offset;
  if ((first + n) * es > spectrumBytes) {
    fail(SAS_DATA_ACCESS_ERROR, "Window lies outside the spectrum's counts");
    return nullptr;
  }
  // The output buffer has to be large enough when a copy is forced or the type change alters the
  // bits; otherwise its size is not tested.
  if ((forceCopy || !bitPreserving(type, typeout)) && !checkRoom(n * typeSize(typeout), arrayBytes))
    return nullptr;
  debug(kDebugWindows,
        "sasGetWindow2: Spectrum 0x%" PRIxPTR ", start %" PRIu64 ", offset %u => %" PRIu64 "\n",
        addr(spectrum), start, offset, first * es);
  uint8_t* r =
      retypeRead(s.magic, spectrum + first * es, array, n, type, typeout, flag, forceCopy != 0);
  *count = n;
  return r;
}

uint8_t* sasMakeWindow(const uint8_t* data, size_t dataBytes, uint8_t* buffer, size_t bufferBytes,
                       const HEADER* header, uint32_t type, uint32_t typeout,
                       const uint32_t base[8], const uint32_t range[8], uint32_t offset,
                       uint32_t* count, uint32_t* flag) {
  debug(kDebugWindows, "Make up window from non contiguous block\n");
  Shape s;
  if (!readShape(header, s) || !checkTypes(type, typeout)) return nullptr;
  uint32_t n = *count;
  uint64_t W;
  if (!checkWindow(header, s, base, range, offset, n, W)) {
    debug(kDebugWindows, "sasMakeWindow out of range\n");
    return nullptr;
  }
  const size_t es = typeSize(type), os = typeSize(typeout);
  // Both checks cover the whole transfer before the first piece moves, so a refusal leaves the
  // buffer unwritten.
  if (!checkCounts(s, base, range, offset, n, es, dataBytes) || !checkRoom(n * os, bufferBytes))
    return nullptr;
  uint8_t* out = buffer;
  forEachPiece(s, base, range, offset, n, "sasMakeWindow out of range\n",
               [&](uint64_t start, uint32_t elems) {
                 // The copy is forced because the pieces must end up side by side in the buffer,
                 // even when the types need no conversion.
                 retypeRead(s.magic, data + start * es, out, elems, type, typeout, flag, true);
                 // The output advances by the size of the output type, whereas the source position
                 // is scaled by the stored type.
                 out += elems * os;
               });
  *count = static_cast<uint32_t>((out - buffer) / os);
  return buffer;
}

namespace {

// The common checks of the two write routines; false when refused.
bool prepareWrite(size_t spectrumBytes, size_t dataBytes, const HEADER* header, uint32_t type,
                  uint32_t typein, const uint32_t base[8], const uint32_t range[8], uint32_t offset,
                  uint32_t& n, Shape& s) {
  // In the memory flavour typein also carries a byte-order flag, so the low 8 bits alone are used
  // as the type.
  const uint32_t t = kMemoryFlavour ? (typein & 0xFF) : typein;
  if (!readShape(header, s) || !checkTypes(t, type)) return false;
  // Tests the count as requested, before checkWindow lowers it. sasPutWindow may swap that full
  // number of elements, so the data must really hold them.
  if (static_cast<uint64_t>(n) * typeSize(t) > dataBytes) {
    fail(SAS_PARAMETER_INVALID, "Supplied counts shorter than the count");
    return false;
  }
  uint64_t W;
  if (!checkWindow(header, s, base, range, offset, n, W)) return false;
  return checkCounts(s, base, range, offset, n, typeSize(type), spectrumBytes);
}

void insertPieces(uint8_t* spectrum, uint8_t* data, const Shape& s, uint32_t type, uint32_t typein,
                  const uint32_t base[8], const uint32_t range[8], uint32_t offset, uint32_t n,
                  uint32_t* flag) {
  const size_t es = typeSize(type);
  // The supplied data and the spectrum can have different element sizes, so each side advances by
  // its own.
  const size_t is = typeSize(kMemoryFlavour ? (typein & 0xFF) : typein);
  forEachPiece(s, base, range, offset, n, "sasInsertWindow out of range\n",
               [&](uint64_t start, uint32_t elems) {
                 retypeWrite(s.magic, data, spectrum + start * es, elems, typein, type, flag, true);
                 data += elems * is;
               });
}

}  // namespace

// Returns -1 with the count unchanged when the checks refuse the window. On success the count
// becomes the number of elements the window could take from the offset on.
int sasPutWindow(uint8_t* spectrum, size_t spectrumBytes, uint8_t* data, size_t dataBytes,
                 const HEADER* header, uint32_t type, uint32_t typein, const uint32_t base[8],
                 const uint32_t range[8], uint32_t offset, uint32_t* count, uint32_t* flag) {
  Shape s;
  uint32_t n = *count;
  if (!prepareWrite(spectrumBytes, dataBytes, header, type, typein, base, range, offset, n, s))
    return -1;
  if constexpr (kMemoryFlavour) {
    // Supplied counts of the other byte order become host order, except
    // those bound unconverted for a foreign spectrum, which already have
    // its order.
    const uint32_t t = typein & 0xFF;
    const bool hostLittle = std::endian::native == std::endian::little;
    // On a little-endian host, counts without the flag are big-endian: false differs from true, so
    // they are reversed.
    const bool reversed = ((typein & kWriteLittleEndian) != 0) != hostLittle;
    // Swaps in place, so the caller's data is changed. It follows prepareWrite so that a refused
    // write leaves the data as it was.
    if (reversed && (!foreign(s.magic) || t != type))
      byte_swap_buffer(data, *count, static_cast<int32_t>(typeSize(t)));
  }
  if (s.dim > 1 && !contiguous(s, base, range)) {
    debug(kDebugWindows, "Insert window from non contiguous block\n");
    insertPieces(spectrum, data, s, type, typein, base, range, offset, n, flag);
  } else {
    debug(kDebugWindows, "Put window to contiguous block\n");
    const size_t es = typeSize(type);
    // Uses the same start arithmetic as the contiguous read; prepareWrite has already checked that
    // the last element lies within the spectrum.
    const uint64_t first = indexOf(s, base) + offset;
    retypeWrite(s.magic, data, spectrum + first * es, n, typein, type, flag, true);
  }
  *count = n;
  return 0;
}

// Writes by row pieces whatever the window's shape; a contiguous one merely takes more conversion
// calls. It does not swap supplied counts as sasPutWindow does, so a byte-order flag in typein has
// no effect on the data before retypeWrite gets it.
int sasInsertWindow(uint8_t* spectrum, size_t spectrumBytes, uint8_t* data, size_t dataBytes,
                    const HEADER* header, uint32_t type, uint32_t typein, const uint32_t base[8],
                    const uint32_t range[8], uint32_t offset, uint32_t* count, uint32_t* flag) {
  debug(kDebugWindows, "Insert window from non contiguous block\n");
  Shape s;
  uint32_t n = *count;
  if (!prepareWrite(spectrumBytes, dataBytes, header, type, typein, base, range, offset, n, s)) {
    debug(kDebugWindows, "sasInsertWindow out of range\n");
    return -1;
  }
  insertPieces(spectrum, data, s, type, typein, base, range, offset, n, flag);
  *count = n;
  return 0;
}
