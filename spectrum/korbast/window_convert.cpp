// Conversions between the array types: one loop per (source, target) pair,
// instantiated for host-order runs, byte-reversed source runs (reads of a
// foreign spectrum) and byte-reversed target runs (writes into one).  The
// pair and the byte order are chosen once per call; the loops carry no
// per-element dispatch and the overflow test is an OR into an accumulator,
// so the compiler can vectorise them.
#include <array>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "window.h"
#include "window_internal.h"

// The loops are written to be vectorised; the default build's optimisation
// level leaves them scalar.  Unoptimised (debug) builds stay as they are.
#ifdef __OPTIMIZE__
#pragma GCC optimize("O3")
#endif

namespace korbast::window {
namespace {

template <size_t I>
using Elem =
    std::tuple_element_t<I,
                         std::tuple<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float>>;

constexpr bool kHostLittle = std::endian::native == std::endian::little;

// Float to 16-bit unsigned is tested on the truncated value in host-order
// reads and in writes, on the value itself in foreign reads and in
// one-element conversions.
enum class U16Test { Truncated, Value };

// Truncation toward zero into the signed 32-bit range: saturating outside
// it, NaN giving 0.  Written as selects so that loops over it vectorise.
inline int32_t truncSat(float v) {
  float c = v > -2147483648.0f ? v : -2147483648.0f;  // NaN becomes the lower bound
  c = c < 2147483520.0f ? c : 2147483520.0f;          // the largest float below 2^31
  int32_t i = static_cast<int32_t>(c);
  i = v >= 2147483648.0f ? std::numeric_limits<int32_t>::max() : i;
  return v == v ? i : 0;
}

template <class T, U16Test R>
inline T fromFloat(float v, uint32_t& ovf) {
  // Every test is written "not inside the bounds" so that NaN is flagged.
  if constexpr (std::is_same_v<T, uint8_t>) {
    ovf |= !((v >= 0.0f) & (v <= 255.0f));
    return static_cast<T>(truncSat(v));
  } else if constexpr (std::is_same_v<T, int8_t>) {
    ovf |= !((v >= -128.0f) & (v <= 127.0f));
    return static_cast<T>(truncSat(v));
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    if constexpr (R == U16Test::Truncated) {
      float t = std::trunc(v);
      ovf |= !((t >= 0.0f) & (t <= 65535.0f));
    } else {
      ovf |= !((v >= 0.0f) & (v <= 65535.0f));
    }
    return static_cast<T>(truncSat(v));
  } else if constexpr (std::is_same_v<T, int16_t>) {
    ovf |= !((v >= -32768.0f) & (v <= 32767.0f));
    return static_cast<T>(truncSat(v));
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    ovf |= !((v >= 0.0f) & (v <= 4294967296.0f));
    // Below 2^31 the truncated signed value's bit pattern, from there on
    // 2^31 plus the truncated rest, saturating at 2^32 - 1; NaN gives 0.
    const uint32_t low = static_cast<uint32_t>(truncSat(v));
    const uint32_t high = static_cast<uint32_t>(truncSat(v - 2147483648.0f)) + 2147483648u;
    uint32_t r = v < 2147483648.0f ? low : high;
    r = v >= 4294967296.0f ? std::numeric_limits<uint32_t>::max() : r;
    return v == v ? r : 0u;
  } else {
    static_assert(std::is_same_v<T, int32_t>);
    ovf |= !((v >= -2147483648.0f) & (v <= 2147483648.0f));
    return truncSat(v);
  }
}

template <class F, class T, U16Test R>
inline T convert(F v, uint32_t& ovf) {
  if constexpr (std::is_same_v<F, T>) {
    return v;
  } else if constexpr (std::is_floating_point_v<F>) {
    return fromFloat<T, R>(v, ovf);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<float>(v);
  } else if constexpr (sizeof(F) == sizeof(T)) {
    using U = std::make_unsigned_t<F>;
    ovf |= static_cast<uint32_t>(static_cast<U>(v) >> (8 * sizeof(F) - 1));
    return static_cast<T>(v);
  } else {
    int64_t w = v;
    ovf |= (w < static_cast<int64_t>(std::numeric_limits<T>::min())) |
           (w > static_cast<int64_t>(std::numeric_limits<T>::max()));
    return static_cast<T>(w);  // keeps the low-order bits
  }
}

// Float to signed 32-bit, host order, a vector at a time: the processor's
// truncating conversion gives 0x80000000 for NaN and for every value
// outside the range, which is the result below it; at 2^31 and above the
// mask of those values turns it into 0x7FFFFFFF, and NaN is masked to 0.
// The test is the scalar one: not inside [-2^31, 2^31] (NaN included).
// Returns how many elements it converted (whole vectors).
[[gnu::always_inline]] inline size_t floatToSigned32Sse2(const uint8_t* __restrict in, uint8_t* __restrict out,
                                                        size_t n, uint32_t& ovf) {
  const __m128 low = _mm_set1_ps(-2147483648.0f), high = _mm_set1_ps(2147483648.0f);
  __m128 bad = _mm_setzero_ps();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(in + i * 4));
    __m128i t = _mm_cvttps_epi32(v);
    t = _mm_xor_si128(t, _mm_castps_si128(_mm_cmpge_ps(v, high)));
    t = _mm_and_si128(t, _mm_castps_si128(_mm_cmpord_ps(v, v)));
    bad = _mm_or_ps(bad, _mm_or_ps(_mm_cmpnge_ps(v, low), _mm_cmpnle_ps(v, high)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), t);
  }
  ovf |= _mm_movemask_ps(bad) != 0;
  return i;
}
KORBAST_AVX2 size_t floatToSigned32Avx2(const uint8_t* __restrict in, uint8_t* __restrict out, size_t n,
                                        uint32_t& ovf) {
  const __m256 low = _mm256_set1_ps(-2147483648.0f), high = _mm256_set1_ps(2147483648.0f);
  __m256 bad = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(in + i * 4));
    __m256i t = _mm256_cvttps_epi32(v);
    t = _mm256_xor_si256(t, _mm256_castps_si256(_mm256_cmp_ps(v, high, _CMP_GE_OQ)));
    t = _mm256_and_si256(t, _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_ORD_Q)));
    bad = _mm256_or_ps(bad, _mm256_or_ps(_mm256_cmp_ps(v, low, _CMP_NGE_UQ), _mm256_cmp_ps(v, high, _CMP_NLE_UQ)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), t);
  }
  ovf |= _mm256_movemask_ps(bad) != 0;
  return i;
}

template <class F, class T, bool SwapIn, bool SwapOut, U16Test R, bool Avx2 = false>
[[gnu::always_inline]] inline uint32_t runBody(const uint8_t* __restrict in,
                                               uint8_t* __restrict out, size_t n) {
  uint32_t ovf = 0;
  size_t first = 0;
  if constexpr (std::is_same_v<F, float> && std::is_same_v<T, int32_t> && !SwapIn && !SwapOut) {
    if constexpr (Avx2)
      first = floatToSigned32Avx2(in, out, n, ovf);
    else
      first = floatToSigned32Sse2(in, out, n, ovf);
  }
  for (size_t i = first; i < n; ++i) {
    F v = load<F>(in + i * sizeof(F));
    if constexpr (SwapIn) v = swapped(v);
    T t = convert<F, T, R>(v, ovf);
    if constexpr (SwapOut) t = swapped(t);
    store<T>(out + i * sizeof(T), t);
  }
  return ovf;
}

// Each loop is built for the x86-64 baseline and for AVX2 (byte reversal
// vectorises only with a byte shuffle, which the baseline lacks).
template <class F, class T, bool SwapIn, bool SwapOut, U16Test R>
uint32_t runLoop(const uint8_t* in, uint8_t* out, size_t n) {
  return runBody<F, T, SwapIn, SwapOut, R>(in, out, n);
}
template <class F, class T, bool SwapIn, bool SwapOut, U16Test R>
KORBAST_AVX2 uint32_t runLoopAvx2(const uint8_t* in, uint8_t* out, size_t n) {
  return runBody<F, T, SwapIn, SwapOut, R, true>(in, out, n);
}

template <bool SwapIn, bool SwapOut, U16Test R, bool Avx2, size_t... K>
constexpr std::array<RunFn, 49> makeTable(std::index_sequence<K...>) {
  if constexpr (Avx2)
    return {{&runLoopAvx2<Elem<K / 7>, Elem<K % 7>, SwapIn, SwapOut, R>...}};
  else
    return {{&runLoop<Elem<K / 7>, Elem<K % 7>, SwapIn, SwapOut, R>...}};
}
template <bool SwapIn, bool SwapOut, U16Test R, bool Avx2>
constexpr std::array<RunFn, 49> kTable =
    makeTable<SwapIn, SwapOut, R, Avx2>(std::make_index_sequence<49>{});

// The loops of one kind for this processor.
template <bool SwapIn, bool SwapOut, U16Test R>
const std::array<RunFn, 49>& runs() {
  return haveAvx2() ? kTable<SwapIn, SwapOut, R, true> : kTable<SwapIn, SwapOut, R, false>;
}
const auto& hostRuns() { return runs<false, false, U16Test::Truncated>(); }  // reads and writes
const auto& foreignReads() { return runs<true, false, U16Test::Value>(); }   // also one element
const auto& foreignWrites() { return runs<false, true, U16Test::Truncated>(); }
const auto& oneHost() { return runs<false, false, U16Test::Value>(); }

// Copies n elements of type U (copy) and ORs them together; the result
// masked with `top` tells whether some value has its sign bit set.
template <class U>
uint32_t copyTest(const uint8_t* __restrict in, uint8_t* __restrict out, size_t n, bool copy,
                  U top) {
  U acc = 0;
  if (copy) {
    for (size_t i = 0; i < n; ++i) {
      U v = load<U>(in + i * sizeof(U));
      acc |= v;
      store<U>(out + i * sizeof(U), v);
    }
  } else {
    for (size_t i = 0; i < n; ++i) acc |= load<U>(in + i * sizeof(U));
  }
  return (acc & top) != 0;
}

// The sign-bit test of elements of `size` bytes laid out host-order or
// byte-reversed, with an optional copy.
uint32_t signTest(const uint8_t* in, uint8_t* out, size_t n, size_t size, bool reversed,
                  bool copy) {
  switch (size) {
    case 1:
      return copyTest<uint8_t>(in, out, n, copy, 0x80);
    case 2:
      return copyTest<uint16_t>(in, out, n, copy, reversed ? 0x0080 : 0x8000);
    default:
      return copyTest<uint32_t>(in, out, n, copy, reversed ? 0x80u : 0x80000000u);
  }
}

// Host-order values copied byte-reversed, with the sign-bit test when the
// signedness changes.
template <class U>
[[gnu::always_inline]] inline uint32_t swapCopyBody(const uint8_t* __restrict in,
                                                    uint8_t* __restrict out, size_t n, U top) {
  U acc = 0;
  for (size_t i = 0; i < n; ++i) {
    U v = load<U>(in + i * sizeof(U));
    acc |= v;
    store<U>(out + i * sizeof(U), swapped(v));
  }
  return (acc & top) != 0;
}
template <class U>
uint32_t swapCopyBase(const uint8_t* in, uint8_t* out, size_t n, U top) {
  return swapCopyBody<U>(in, out, n, top);
}
template <class U>
KORBAST_AVX2 uint32_t swapCopyAvx2(const uint8_t* in, uint8_t* out, size_t n, U top) {
  return swapCopyBody<U>(in, out, n, top);
}
template <class U>
uint32_t swapCopyTest(const uint8_t* in, uint8_t* out, size_t n, U top) {
  return haveAvx2() ? swapCopyAvx2<U>(in, out, n, top) : swapCopyBase<U>(in, out, n, top);
}

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

RunFn oneElementConverter(uint32_t from, uint32_t to) { return oneHost()[from * 7 + to]; }

uint8_t* retypeRead(uint32_t magic, const uint8_t* data, uint8_t* buffer, size_t n, uint32_t from,
                    uint32_t to, uint32_t* flag, bool forceCopy) {
  if (!validType(from) || !validType(to)) return buffer;
  const bool fr = foreign(magic);
  if (debugOn(kDebugWindows)) {
    size_t bytes = n * typeSize(from);
    debug(kDebugWindows, "sasRetype: Reading %zu bytes from 0x%" PRIxPTR " to 0x%" PRIxPTR "\n",
          bytes, addr(data), addr(data + bytes) - 1);
    debug(kDebugWindows, "And copying it to 0x%" PRIxPTR "\n", addr(buffer));
    debug(kDebugWindows, "%s: Reading %zu bytes up to 0x%" PRIxPTR "\n",
          fr ? "reTypeSwapped" : "reType", bytes, addr(data + bytes));
  }
  uint32_t ovf = 0;
  uint8_t* result = buffer;
  bool deliveredHostOrder = true;
  if (bitPreserving(from, to)) {
    if (from != to) {
      ovf = signTest(data, buffer, n, typeSize(from), fr, forceCopy);
    } else if (forceCopy && n > 0) {
      std::memcpy(buffer, data, n * typeSize(from));
    }
    if (!forceCopy) result = const_cast<uint8_t*>(data);
    // Unconverted counts of a foreign spectrum keep its byte order.
    deliveredHostOrder = !fr;
  } else {
    if (debugOn(kDebugWindows))
      debug(kDebugWindows,
            "Writing %zu bytes to buffer at 0x%" PRIxPTR " to 0x%" PRIxPTR " (%d bytes)\n",
            n * typeSize(to), addr(buffer), addr(buffer) + 8191, 8192);
    ovf = (fr ? foreignReads() : hostRuns())[from * 7 + to](data, buffer, n);
  }
  if (ovf) *flag |= static_cast<uint32_t>(FLAG_OVERFLOW);
  if constexpr (kMemoryFlavour) {
    if (deliveredHostOrder == kHostLittle) *flag |= 1u;
  }
  return result;
}

uint8_t* retypeWrite(uint32_t magic, const uint8_t* data, uint8_t* buffer, size_t n, uint32_t from,
                     uint32_t to, uint32_t* flag, bool forceCopy) {
  const uint32_t t = kMemoryFlavour ? (from & 0xFF) : from;
  if (!validType(t) || !validType(to)) return buffer;
  const bool fr = foreign(magic);
  const bool reversedSupplied =
      kMemoryFlavour && (((from & kWriteLittleEndian) != 0) != kHostLittle);
  if (debugOn(kDebugWindows)) {
    size_t bytes = n * typeSize(t);
    debug(kDebugWindows, "Writing %zu bytes from 0x%" PRIxPTR " to 0x%" PRIxPTR "\n", bytes,
          addr(buffer), addr(buffer) + bytes);
  }
  uint32_t ovf = 0;
  uint8_t* result = buffer;
  const size_t size = typeSize(t);
  const bool plain = !fr || (reversedSupplied && t == to);
  if (debugOn(kDebugWindows)) {
    debug(kDebugWindows, "%s: Reading %zu bytes up to 0x%" PRIxPTR "\n",
          plain ? "reTypeWr" : "reTypeWrSwapped", n * size, addr(data + n * size));
    debug(kDebugWindows,
          plain ? "And copying it to 0x%" PRIxPTR "\n"
                : "And writing it (swapped) to 0x%" PRIxPTR "\n",
          addr(buffer));
    if (!bitPreserving(t, to))
      debug(kDebugWindows,
            "Writing %zu bytes to buffer at 0x%" PRIxPTR " to 0x%" PRIxPTR " (%d bytes)\n",
            n * typeSize(to), addr(buffer), addr(buffer) + 8191, 8192);
  }
  if (plain) {
    // Host-order spectrum, or counts that already have the spectrum's order.
    if (bitPreserving(t, to)) {
      if (t != to)
        ovf = signTest(data, buffer, n, size, false, forceCopy);
      else if (forceCopy && n > 0)
        std::memcpy(buffer, data, n * size);
      if (!forceCopy) result = const_cast<uint8_t*>(data);
    } else {
      ovf = hostRuns()[t * 7 + to](data, buffer, n);
    }
  } else {
    if (bitPreserving(t, to)) {
      switch (size) {
        case 1:
          ovf = copyTest<uint8_t>(data, buffer, n, true, t != to ? 0x80 : 0);
          break;
        case 2:
          ovf = swapCopyTest<uint16_t>(data, buffer, n, t != to ? 0x8000 : 0);
          break;
        default:
          ovf = swapCopyTest<uint32_t>(data, buffer, n, t != to ? 0x80000000u : 0u);
      }
    } else {
      ovf = foreignWrites()[t * 7 + to](data, buffer, n);
    }
  }
  if (ovf) *flag |= static_cast<uint32_t>(FLAG_OVERFLOW);
  if (*flag & ~1u) *flag |= 1u;
  return result;
}

}  // namespace korbast::window

using namespace korbast::window;

uint8_t* sasRetype(uint32_t magic, const uint8_t* data, size_t dataBytes, uint8_t* buffer,
                   size_t bufferBytes, uint32_t count, uint32_t from, uint32_t to, uint32_t* flag,
                   int forceCopy) {
  if (!validType(from) || !validType(to)) return buffer;
  if (count * typeSize(from) > dataBytes || count * typeSize(to) > bufferBytes) {
    fail(SAS_PARAMETER_INVALID, "Buffer too small for the counts");
    return nullptr;
  }
  return retypeRead(magic, data, buffer, count, from, to, flag, forceCopy != 0);
}

uint8_t* sasRetypeWrite(uint32_t magic, const uint8_t* data, size_t dataBytes, uint8_t* buffer,
                        size_t bufferBytes, uint32_t count, uint32_t from, uint32_t to,
                        uint32_t* flag, int forceCopy) {
  const uint32_t t = kMemoryFlavour ? (from & 0xFF) : from;
  if (!validType(t) || !validType(to)) return buffer;
  if (count * typeSize(t) > dataBytes || count * typeSize(to) > bufferBytes) {
    fail(SAS_PARAMETER_INVALID, "Buffer too small for the counts");
    return nullptr;
  }
  return retypeWrite(magic, data, buffer, count, from, to, flag, forceCopy != 0);
}

uint8_t* sasRetype1(uint32_t magic, const uint8_t* inData, uint8_t* outData, uint32_t from,
                    uint32_t to, uint32_t* flag) {
  if (!validType(from) || !validType(to)) return outData;
  uint32_t ovf = (foreign(magic) ? foreignReads() : oneHost())[from * 7 + to](inData, outData, 1);
  if (ovf) *flag |= static_cast<uint32_t>(FLAG_OVERFLOW);
  return outData;
}

extern "C" {

uint32_t wordswap(uint32_t value) { return plosk::bswap32(value); }

int16_t shortswap(int16_t value) {
  return static_cast<int16_t>(plosk::bswap16(static_cast<uint16_t>(value)));
}

void byte_swap_copy(void* dest, const void* src, uint32_t count, int32_t size) {
  auto* out = static_cast<uint8_t*>(dest);
  const auto* in = static_cast<const uint8_t*>(src);
  switch (size) {
    case 1:
      std::memmove(out, in, count);
      break;
    case 2:
      for (uint32_t i = 0; i < count; ++i)
        store(out + 2 * i, plosk::bswap16(load<uint16_t>(in + 2 * i)));
      break;
    case 4:
      for (uint32_t i = 0; i < count; ++i)
        store(out + 4 * i, plosk::bswap32(load<uint32_t>(in + 4 * i)));
      break;
    default:
      break;
  }
}

void byte_swap_buffer(void* buffer, uint32_t count, int32_t size) {
  if (size == 2 || size == 4) byte_swap_copy(buffer, buffer, count, size);
}

}  // extern "C"
