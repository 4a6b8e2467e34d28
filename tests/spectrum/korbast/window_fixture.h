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

// Writes value v as one element of type t (host order).
inline void putElem(uint8_t* p, uint32_t t, double v) {
  switch (t) {
    case 0: { uint8_t x = static_cast<uint8_t>(static_cast<int64_t>(v)); std::memcpy(p, &x, 1); break; }
    case 1: { int8_t x = static_cast<int8_t>(static_cast<int64_t>(v)); std::memcpy(p, &x, 1); break; }
    case 2: { uint16_t x = static_cast<uint16_t>(static_cast<int64_t>(v)); std::memcpy(p, &x, 2); break; }
    case 3: { int16_t x = static_cast<int16_t>(static_cast<int64_t>(v)); std::memcpy(p, &x, 2); break; }
    case 4: { uint32_t x = static_cast<uint32_t>(static_cast<int64_t>(v)); std::memcpy(p, &x, 4); break; }
    case 5: { int32_t x = static_cast<int32_t>(static_cast<int64_t>(v)); std::memcpy(p, &x, 4); break; }
    default: { float x = static_cast<float>(v); std::memcpy(p, &x, 4); break; }
  }
}

// Reads one element of type t (host order) as a double.
inline double getElem(const uint8_t* p, uint32_t t) {
  switch (t) {
    case 0: { uint8_t x; std::memcpy(&x, p, 1); return x; }
    case 1: { int8_t x; std::memcpy(&x, p, 1); return x; }
    case 2: { uint16_t x; std::memcpy(&x, p, 2); return x; }
    case 3: { int16_t x; std::memcpy(&x, p, 2); return x; }
    case 4: { uint32_t x; std::memcpy(&x, p, 4); return x; }
    case 5: { int32_t x; std::memcpy(&x, p, 4); return x; }
    default: { float x; std::memcpy(&x, p, 4); return x; }
  }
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
