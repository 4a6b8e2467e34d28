// Generators of GOOSY data for tests and benchmarks: buffer elements (type-4
// events, type-10 events of VME, CAMAC and type-98 subevents), buffers of a
// 48-byte header and elements, and files of a file-header buffer and data
// buffers, in the reader's order (big-endian), in the other order (a
// little-endian writer), or little-endian data turned as 32-bit units (the
// header then in the swapped layout, the data as they are).
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace goosy_test {

using Bytes = std::vector<uint8_t>;

inline void be16(Bytes& b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
inline void be32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v)});
}
inline void put16(Bytes& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// An element: its bytes as the reader sees them, and the unit its body is
// turned in by a writer of the other order (2 or 4; 0: not turned).
struct Element {
  Bytes bytes;
  int unit = 0;
};

inline Element element(int type, int subtype, const Bytes& body, int unit) {
  Element e;
  be16(e.bytes, 0);
  be16(e.bytes, static_cast<uint16_t>(body.size() / 2));
  be16(e.bytes, static_cast<uint16_t>(subtype));
  be16(e.bytes, static_cast<uint16_t>(type));
  e.bytes.insert(e.bytes.end(), body.begin(), body.end());
  e.unit = unit;
  return e;
}

// A type-4 event of 16-bit words.
inline Element type4(const std::vector<uint16_t>& words, int subtype = 1) {
  Bytes body;
  for (uint16_t w : words) be16(body, w);
  return element(4, subtype, body, 2);
}

// A subevent: its 12-byte header (`word8` the 32-bit word at offset 8), then
// the payload.
inline Bytes subevent(int type, int subtype, uint32_t word8, const Bytes& payload, int datalen = -1) {
  Bytes s;
  be16(s, 0);
  be16(s, static_cast<uint16_t>(datalen >= 0 ? datalen : static_cast<int>((4 + payload.size()) / 2)));
  be16(s, static_cast<uint16_t>(subtype));
  be16(s, static_cast<uint16_t>(type));
  be32(s, word8);
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

struct VmeEntry {
  uint16_t pattern, card;
  std::vector<std::pair<uint16_t, uint16_t>> data;  // data2, data1 per non-zero field
};
inline Bytes vme(const std::vector<VmeEntry>& entries) {
  Bytes p;
  for (const VmeEntry& e : entries) {
    be32(p, (uint32_t{e.pattern} << 16) | e.card);
    for (auto [d2, d1] : e.data) be32(p, (uint32_t{d2} << 16) | d1);
  }
  be32(p, 0);  // the end of the list
  return subevent(42, 1, 0, p);
}

struct CamacWord {
  uint8_t control, vsn;
  uint16_t data;
};
// In order (swaptest set) or with the halves of each word exchanged.
inline Bytes camac(const std::vector<CamacWord>& words, bool in_order = true) {
  Bytes p;
  for (const CamacWord& w : words) {
    const uint32_t v = (uint32_t{w.control} << 24) | (uint32_t{w.vsn} << 16) | w.data;
    be32(p, in_order ? v : (v << 16) | (v >> 16));
  }
  return subevent(10, 1, in_order ? 0x10000u : 0u, p);
}

inline Bytes type98_xy(uint16_t x, uint16_t y) {
  Bytes p;
  be16(p, x);
  be16(p, 0);
  be16(p, y);
  be16(p, 0);
  return subevent(98, 1098, 0, p);
}

inline Bytes type98_words(const std::vector<uint32_t>& words) {
  Bytes p;
  be16(p, 0);
  be16(p, static_cast<uint16_t>(words.size()));
  for (uint32_t w : words) be32(p, w);
  return subevent(98, 2001, 0, p);
}

// A type-10 event of the subevents.
inline Element type10(const std::vector<Bytes>& subevents, uint16_t trigger = 1, uint32_t counter = 0) {
  Bytes body;
  be16(body, trigger);
  be16(body, 0);
  be32(body, counter);
  for (const Bytes& s : subevents) body.insert(body.end(), s.begin(), s.end());
  return element(10, 1, body, 4);
}

enum class Order { native, other, little };

struct BufferFlags {
  bool fragbegin = false, fragend = false;
  uint32_t lasteventlen = 0;  // 16-bit words of the split event
  uint16_t type = 1;
};

inline void reverse_units(uint8_t* p, std::size_t bytes, int unit) {
  for (std::size_t i = 0; i + unit <= bytes; i += unit)
    for (int a = 0, z = unit - 1; a < z; ++a, --z) std::swap(p[i + a], p[i + z]);
}

// A buffer of `size` bytes: header and the elements' bytes (`data`, with
// `turn` the units in which a writer of the other order turns each span).
struct Span {
  std::size_t at, bytes;
  int unit;
};
inline Bytes buffer(const Bytes& data, const std::vector<Span>& turn, std::size_t size, Order order, BufferFlags f = {},
                    int bufno = 1) {
  Bytes b(size < 48 + data.size() ? 48 + data.size() : size, 0);
  const bool swapped = order != Order::native;
  put16(b, swapped ? 4 : 6, f.type);
  put16(b, swapped ? 6 : 4, 0);
  b[swapped ? 11 : 8] = f.fragbegin ? 1 : 0;
  b[swapped ? 10 : 9] = f.fragend ? 1 : 0;
  put16(b, swapped ? 8 : 10, static_cast<uint16_t>(data.size() / 2));
  put32(b, 12, static_cast<uint32_t>(bufno));
  put32(b, 32, 1);
  put32(b, 36, f.lasteventlen);
  if (!data.empty()) std::memcpy(b.data() + 48, data.data(), data.size());
  if (order == Order::other) {
    reverse_units(b.data(), 48, 4);
    for (const Span& s : turn) reverse_units(b.data() + 48 + s.at, s.bytes, s.unit);
  }
  return b;
}

// Elements laid out one after another, with the spans a writer of the
// other order turns (each header as two 32-bit units, a body in its unit).
struct Data {
  Bytes bytes;
  std::vector<Span> turn;
  // The element, or its first `keep` bytes (the first part of a split
  // event, of which the reader turns only the header).
  void add(const Element& e, std::size_t keep = SIZE_MAX) {
    const std::size_t at = bytes.size();
    const std::size_t n = keep < e.bytes.size() ? keep : e.bytes.size();
    bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.begin() + static_cast<long>(n));
    turn.push_back({at, 8, 4});
    if (n == e.bytes.size() && e.unit != 0) {
      std::size_t body = n - 8;
      if (e.unit == 4) body = body / 4 * 4;
      turn.push_back({at + 8, body, e.unit});
    }
  }
};

// A file-header buffer of `size` bytes saying `datalen` words.
inline Bytes file_header(std::size_t size, Order order, int32_t datalen = -1) {
  Bytes b(size, 0);
  const uint32_t words = static_cast<uint32_t>(datalen >= 0 ? datalen : static_cast<int32_t>((size - 48) / 2));
  switch (order) {
    case Order::native:
      put32(b, 0, words);
      put16(b, 6, 2000);
      break;
    case Order::other:  // a little-endian writer: fields in place, bytes reversed
      for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(words >> (8 * i));
      b[6] = 0xD0;
      b[7] = 0x07;
      break;
    case Order::little:  // the same turned as 32-bit units
      put32(b, 0, words);
      put16(b, 4, 2000);
      break;
  }
  return b;
}

// The Tarquen words of a type-4 subtype-1 event.
inline std::vector<uint16_t> tarquen4(const std::vector<uint16_t>& words) {
  std::vector<uint16_t> t = {0xFFFF, 0};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == 0) continue;
    const unsigned g = static_cast<unsigned>(i + 1);
    if (g <= 255)
      t.insert(t.end(), {static_cast<uint16_t>(0x4100 | g), words[i]});
    else
      t.insert(t.end(), {0x8001, static_cast<uint16_t>(g), words[i], 0});
  }
  t[1] = static_cast<uint16_t>(2 * t.size());
  return t;
}

// About `words` 16-bit words of element data for the benchmark: type-10
// events of VME, CAMAC and type-98 subevents, and type-4 events.
inline std::vector<uint16_t> bench_buffer(std::mt19937& rng, std::size_t words) {
  Data d;
  while (d.bytes.size() < 2 * words) {
    if (rng() % 3 == 0) {
      std::vector<uint16_t> w(4 + rng() % 24);
      for (auto& x : w) x = static_cast<uint16_t>(rng() % 3 == 0 ? 0 : rng());
      d.add(type4(w));
      continue;
    }
    std::vector<CamacWord> cw;
    for (unsigned k = 0; k < 2 + rng() % 12; ++k)
      cw.push_back(
          {static_cast<uint8_t>(rng() % 2), static_cast<uint8_t>(1 + rng() % 20), static_cast<uint16_t>(rng())});
    VmeEntry v{0x0055, static_cast<uint16_t>(rng() % 8), {}};
    for (int k = 0; k < 4; ++k)
      v.data.push_back(
          {static_cast<uint16_t>(0xE000 | (rng() & 0x1FFF)), static_cast<uint16_t>(0xE000 | (rng() & 0x1FFF))});
    d.add(type10({vme({v}), camac(cw), type98_xy(static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()))}));
  }
  std::vector<uint16_t> out(d.bytes.size() / 2);
  std::memcpy(out.data(), d.bytes.data(), 2 * out.size());
  return out;
}

}  // namespace goosy_test
