// Small spectra for the window and down-sampling tests: a header of given
// shape in host or reversed byte order, typed counts stored in the same
// order, and a reporter that records the last failure.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "byteorder.h"
#include "sas_status.h"
#include "spectrum_header.h"
#include "window.h"
#include "window_internal.h"

namespace wtest {

using plosk::spectrum::kSpectrumMagic;
using plosk::spectrum::kTypeSize;

inline size_t tsize(uint32_t t) { return static_cast<size_t>(kTypeSize[t]); }

// Calls fn with a value of the element type of ARRAY_TYPE t.
template <class Fn>
auto byType(uint32_t t, Fn fn) {
  switch (t) {
    case 0:
      return fn(uint8_t{});
    case 1:
      return fn(int8_t{});
    case 2:
      return fn(uint16_t{});
    case 3:
      return fn(int16_t{});
    case 4:
      return fn(uint32_t{});
    case 5:
      return fn(int32_t{});
    default:
      return fn(float{});
  }
}

// Writes value v as one element of type t (host order); integers keep the
// low-order bits of v.
inline void putElem(uint8_t* p, uint32_t t, double v) {
  byType(t, [&](auto zero) {
    using E = decltype(zero);
    E x;
    if constexpr (std::is_floating_point_v<E>)
      x = static_cast<E>(v);
    else
      x = static_cast<E>(static_cast<int64_t>(v));
    std::memcpy(p, &x, sizeof x);
  });
}

// Reads one element of type t (host order) as a double.
inline double getElem(const uint8_t* p, uint32_t t) {
  return byType(t, [&](auto zero) -> double {
    decltype(zero) x;
    std::memcpy(&x, p, sizeof x);
    return static_cast<double>(x);
  });
}

// Reverses the bytes of every element of size `size` in place.
inline void reverseElems(uint8_t* p, size_t n, size_t size) {
  for (size_t i = 0; i < n; ++i) std::reverse(p + i * size, p + (i + 1) * size);
}

// One spectrum: header and count array of `type`, stored in host order or
// byte-reversed.
struct Spec {
  HEADER h{};
  uint32_t type = 4;
  bool reversed = false;
  std::vector<uint8_t> counts;
  size_t cells = 1;

  Spec(std::vector<uint32_t> base, std::vector<uint32_t> range, uint32_t t, bool rev = false)
      : type(t), reversed(rev) {
    auto w = [&](uint32_t v) { return rev ? plosk::bswap32(v) : v; };
    h.magic = w(kSpectrumMagic);
    h.version = w(1);
    h.dimension = w(static_cast<uint32_t>(base.size()));
    for (int d = 0; d < 8; ++d) {
      h.base[d] = d < static_cast<int>(base.size()) ? w(base[d]) : 0xFFFFFFFFu;
      h.range[d] = d < static_cast<int>(range.size()) ? w(range[d]) : 0xFFFFFFFFu;
    }
    for (uint32_t r : range) cells *= r;
    counts.assign(cells * tsize(t), 0);
  }
  uint32_t magic() const { return h.magic; }
  // Element i as a host-order value.
  double get(size_t i) const {
    uint8_t tmp[4];
    std::memcpy(tmp, counts.data() + i * tsize(type), tsize(type));
    if (reversed) reverseElems(tmp, 1, tsize(type));
    return getElem(tmp, type);
  }
  void set(size_t i, double v) {
    uint8_t* p = counts.data() + i * tsize(type);
    putElem(p, type, v);
    if (reversed) reverseElems(p, 1, tsize(type));
  }
  // Counts equal to their index (modulo what the type holds).
  void fillIndex(double mod = 1e12) {
    for (size_t i = 0; i < cells; ++i) set(i, std::fmod(static_cast<double>(i), mod));
  }
};

// Records the failures and debug lines of the window engine.
struct Capture {
  static inline int32_t code = -1;
  static inline std::string text;
  static inline std::string value;
  static inline std::string lines;
  static inline int32_t mask = 0;
  static void fail(int32_t c, const char* t, int, const char*, const char* v) {
    code = c;
    text = t;
    value = v ? v : "";
  }
  static void debug(const char* line) { lines += line; }
  static void install() {
    static const sasWindowReporter r{&Capture::fail, &Capture::debug, &Capture::mask};
    sasSetWindowReporter(&r);
    code = -1;
    text.clear();
    value.clear();
    lines.clear();
    mask = 0;
  }
};

// Runs fn with the vector loops this processor would use, then with the
// baseline ones (the same when it has no AVX2).
template <class Fn>
void withEachLoopKind(Fn fn) {
  bool& avx2 = korbast::window::useAvx2();
  const bool cpu = avx2;
  for (bool use : {cpu, false}) {
    avx2 = use;
    SCOPED_TRACE(use ? "AVX2 loops" : "baseline loops");
    fn();
  }
  avx2 = cpu;
}

inline std::vector<uint32_t> arr8(std::vector<uint32_t> v) {
  v.resize(8, 0);
  return v;
}

}  // namespace wtest
