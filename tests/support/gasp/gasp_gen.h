// Generators of GASP data for tests and benchmarks: events of the four
// header layouts with their expected Tarquen words, and records (a 32-byte
// record header, then event words) in the reader's byte order or in
// another: a record turned as a whole into 16-bit words of the other order
// (its kind then reads "GH", "GD", "GT"), or one written by a big-endian
// writer (letters as written, every field and word big-endian).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "gasp_record.h"

namespace gasp_test {

struct Hit {
  uint16_t det, energy, time;
};

// One GASP event: layout 1..4, its header words (8, 6, 13 or 11), hits.
struct Event {
  int layout = 1;
  std::vector<uint16_t> header;
  std::vector<Hit> ge, bgo;
  std::vector<uint16_t> tail;  // words after the hits that the event word counts
};

// An event of `layout` with the hits given; the header words other than
// those that choose the layout count up from `seed` (kept below 0xF000).
inline Event make_event(int layout, std::vector<Hit> ge, std::vector<Hit> bgo = {}, uint16_t seed = 0x100) {
  Event e;
  e.layout = layout;
  static const unsigned lengths[] = {8, 6, 13, 11};
  e.header.resize(lengths[layout - 1]);
  for (std::size_t i = 0; i < e.header.size(); ++i) e.header[i] = static_cast<uint16_t>((seed + i) & 0x0FFF);
  switch (layout) {
    case 1:
      e.header[4] = static_cast<uint16_t>(ge.size());
      e.header[5] = 1;
      e.header[6] = static_cast<uint16_t>(bgo.size());
      break;
    case 2:
      e.header[4] = static_cast<uint16_t>(ge.size());
      e.header[5] = 6;
      bgo.clear();
      break;
    case 3:
      e.header[4] = e.header[5] = 0;
      e.header[9] = static_cast<uint16_t>(ge.size());
      e.header[10] = 3;
      e.header[11] = static_cast<uint16_t>(bgo.size());
      break;
    default:
      e.header[4] = e.header[5] = 0;
      e.header[9] = static_cast<uint16_t>(ge.size());
      e.header[10] = 11;
      bgo.clear();
      e.tail = {0, 0};  // the required count of this layout is 13 + 3 * nge
      break;
  }
  e.ge = std::move(ge);
  e.bgo = std::move(bgo);
  return e;
}

// The event's words: the event word 0xF000 | n, the header, the hits.
inline std::vector<uint16_t> words(const Event& e, int n = -1) {
  std::vector<uint16_t> w = e.header;
  for (const Hit& h : e.ge) w.insert(w.end(), {h.det, h.energy, h.time});
  for (const Hit& h : e.bgo) w.insert(w.end(), {h.det, h.energy, h.time});
  w.insert(w.end(), e.tail.begin(), e.tail.end());
  w.insert(w.begin(), static_cast<uint16_t>(0xF000 | ((n < 0 ? w.size() : static_cast<std::size_t>(n)) & 0x0FFF)));
  return w;
}

// The Tarquen words the translator writes for the event.
inline std::vector<uint16_t> tarquen(const Event& e) {
  const std::vector<uint16_t>& h = e.header;
  std::vector<uint16_t> t = {0xFFFF, 0};
  switch (e.layout) {
    case 1:
      t.push_back(0x48FF);
      t.insert(t.end(), h.begin(), h.begin() + 8);
      break;
    case 2:
      t.push_back(0x46FF);
      t.insert(t.end(), h.begin(), h.begin() + 6);
      break;
    case 3:
      t.push_back(0x48FF);
      t.insert(t.end(), h.begin(), h.begin() + 4);
      t.insert(t.end(), h.begin() + 9, h.begin() + 13);
      break;
    default:
      t.push_back(0x46FF);
      t.insert(t.end(), h.begin(), h.begin() + 4);
      t.insert(t.end(), {h[9], h[10]});
      break;
  }
  t.push_back(0);
  if (e.layout >= 3) {
    t.push_back(0x45FE);
    t.insert(t.end(), h.begin() + 4, h.begin() + 9);
  }
  auto hit = [&](unsigned group, const Hit& x) {
    if (group <= 255)
      t.insert(t.end(), {static_cast<uint16_t>(0x4200 | group), x.energy, x.time, 0});
    else
      t.insert(t.end(), {0x8002, static_cast<uint16_t>(group), x.energy, x.time});
  };
  for (const Hit& x : e.ge) hit(x.det, x);
  for (const Hit& x : e.bgo) hit(x.det + 100u, x);
  t[1] = static_cast<uint16_t>(2 * t.size());
  return t;
}

enum class Order { native, swapped16, big_endian };

// A record of `bytes` bytes (the data zero-padded) of kind `kind` ("HG",
// "DG", "TG", ...) holding `data` after its header, in `order`.
inline std::vector<uint8_t> record(const char* kind, uint16_t recnum, const std::vector<uint16_t>& data,
                                   std::size_t bytes = GASP_MAX_RECORD_BYTES, Order order = Order::native,
                                   uint32_t mark = GASP_BYTE_ORDER) {
  std::vector<uint8_t> r(bytes, 0);
  auto put16 = [&](std::size_t at, uint16_t v) {
    if (order == Order::big_endian) v = static_cast<uint16_t>((v << 8) | (v >> 8));
    std::memcpy(&r[at], &v, 2);
  };
  put16(0, static_cast<uint16_t>(bytes / 2));
  put16(2, recnum);
  put16(4, 7);  // run number
  r[6] = static_cast<uint8_t>(kind[0]);
  r[7] = static_cast<uint8_t>(kind[1]);
  put16(10, 3);  // tape number
  uint32_t m = order == Order::big_endian ? __builtin_bswap32(mark) : mark;
  std::memcpy(&r[16], &m, 4);
  std::memcpy(&r[20], "GASP  ", 6);
  for (std::size_t i = 0; i < data.size() && 32 + 2 * i + 1 < bytes; ++i) put16(32 + 2 * i, data[i]);
  if (order == Order::swapped16)
    for (std::size_t i = 0; i + 1 < bytes; i += 2) std::swap(r[i], r[i + 1]);
  return r;
}

}  // namespace gasp_test
