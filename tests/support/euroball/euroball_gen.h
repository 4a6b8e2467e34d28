// Generators of Euroball data for tests, fuzz seeds and benchmarks: event
// fragments of the four formats, events, "EBEVENTD" blocks and GASP-style
// records, and the ".zqsort.cf" family table they are read with.  Words are
// in this machine's order, as the translator reads them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace eb_gen {

using Words = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

inline uint16_t detector_word(int format, int family, int detector) {
  return static_cast<uint16_t>((format << 14) | ((family & 31) << 9) | (detector & 0x1FF));
}

// Format 0: the detector word, then the family's words.
inline Words frag0(int family, int detector, const Words& data) {
  Words w{detector_word(0, family, detector)};
  w.insert(w.end(), data.begin(), data.end());
  return w;
}
// Format 1: the detector word, the length in bytes, the data.
inline Words frag1(int family, int detector, const Words& data) {
  Words w{detector_word(1, family, detector), static_cast<uint16_t>(4 + 2 * data.size())};
  w.insert(w.end(), data.begin(), data.end());
  return w;
}
// Format 2: with a 16-bit hit pattern.
inline Words frag2(int family, int detector, uint16_t pattern, const Words& data) {
  Words w{detector_word(2, family, detector), static_cast<uint16_t>(6 + 2 * data.size()), pattern};
  w.insert(w.end(), data.begin(), data.end());
  return w;
}
// Format 3: with a 32-bit hit pattern, high half first.
inline Words frag3(int family, int detector, uint32_t pattern, const Words& data) {
  Words w{detector_word(3, family, detector), static_cast<uint16_t>(8 + 2 * data.size()),
          static_cast<uint16_t>(pattern >> 16), static_cast<uint16_t>(pattern)};
  w.insert(w.end(), data.begin(), data.end());
  return w;
}

// An event of `type` (its further header words taken from `header`, or
// made up: types 1 to 3 carry 2, 1 and 3 of them) holding the fragments.
inline Words event(int type, const std::vector<Words>& fragments, Words header = {}) {
  const std::size_t extra = type == 1 ? 2 : type == 2 ? 1 : type == 3 ? 3 : 0;
  while (header.size() < extra) header.push_back(static_cast<uint16_t>(0x0100 + header.size()));
  Words w{static_cast<uint16_t>(0xFFF0 + (type & 15)), 0};
  w.insert(w.end(), header.begin(), header.begin() + static_cast<std::ptrdiff_t>(extra));
  for (const Words& f : fragments) w.insert(w.end(), f.begin(), f.end());
  w[1] = static_cast<uint16_t>(2 * w.size());
  return w;
}

inline void append(Words& to, const Words& more) { to.insert(to.end(), more.begin(), more.end()); }

inline Bytes bytes_of(const Words& w) {
  Bytes b(2 * w.size());
  if (!w.empty()) std::memcpy(b.data(), w.data(), b.size());
  return b;
}

// An "EBEVENTD" block: the 32-byte header (nbytes = the data's bytes unless
// given), the data, zeros up to `size` bytes.
inline Bytes eb_block(uint32_t blockno, const Words& data, std::size_t size = 32768, long nbytes = -1) {
  Bytes b(32 + 2 * data.size() > size ? 32 + 2 * data.size() : size, 0);
  std::memcpy(b.data(), "EBEVENTD", 8);
  std::memcpy(b.data() + 8, &blockno, 4);
  const uint16_t one = 1;
  std::memcpy(b.data() + 12, &one, 2);
  std::memcpy(b.data() + 14, &one, 2);
  const uint32_t n = nbytes < 0 ? static_cast<uint32_t>(2 * data.size()) : static_cast<uint32_t>(nbytes);
  std::memcpy(b.data() + 28, &n, 4);
  if (!data.empty()) std::memcpy(b.data() + 32, data.data(), 2 * data.size());
  return b;
}

// Events of the events() family table, `count` of them, varied by `seed`:
// a type-1 event with a format-0, a format-1 and a format-2 fragment.
inline Words sample_events(int count, uint16_t seed = 1) {
  Words w;
  for (int k = 0; k < count; ++k) {
    const uint16_t v = static_cast<uint16_t>(seed + 7 * k);
    append(w, event(1, {frag0(5, k % 20, {v, static_cast<uint16_t>(v + 1)}),
                        frag1(6, k % 30, {v, static_cast<uint16_t>(v ^ 0x55)}),
                        frag2(3, k % 30, 0x0003, {v, static_cast<uint16_t>(v + 2), static_cast<uint16_t>(v + 3)})},
                    {static_cast<uint16_t>(k), 0}));
  }
  return w;
}

// The Tarquen events the translator makes of sample_events(count, seed)
// under sample_config().
inline Words sample_tarquen(int count, uint16_t seed = 1) {
  Words w;
  for (int k = 0; k < count; ++k) {
    const uint16_t v = static_cast<uint16_t>(seed + 7 * k);
    const uint16_t g0 = static_cast<uint16_t>(100 + k % 20), g1 = static_cast<uint16_t>(300 + k % 30),
                   g2 = static_cast<uint16_t>(10 + k % 30);
    append(w, {0xFFFF, 32, static_cast<uint16_t>(0x4200 | g0), v, static_cast<uint16_t>(v + 1), 0, 0x8004, g1, v,
               static_cast<uint16_t>(v ^ 0x55), 0, 0, static_cast<uint16_t>(0x4300 | g2), v,
               static_cast<uint16_t>(v + 2), static_cast<uint16_t>(v + 3)});
  }
  return w;
}

// The family table sample_events() is translated with, behind a source line.
inline std::string sample_config(const std::string& source = "machine farm1 farm2") {
  return "# Euroball families\n" + source +
         "\n"
         "3 tapered 30 10 2 40 1\n"
         "5 cluster 20 100 2 0 0\n"
         "6 ancillary 30 300 4 0 0\n";
}

// A GASP-style record of `size` bytes: record number, run number, type
// characters, tape number, the byte-order mark, then the data.
// `other_order`: every 16-bit word of the record, and the mark, as a
// writer of the other byte order leaves them.
inline Bytes gasp_record(const char type[2], uint16_t recnum, uint16_t runnum, int16_t tapenum, const Words& data,
                         bool other_order = false, std::size_t size = 32768) {
  Bytes b(size, 0);
  auto put16 = [&](std::size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); };
  put16(2, recnum);
  put16(4, runnum);
  b[6] = static_cast<uint8_t>(type[0]);
  b[7] = static_cast<uint8_t>(type[1]);
  put16(10, static_cast<uint16_t>(tapenum));
  const uint32_t mark = 0xF00FFF00u;
  std::memcpy(b.data() + 16, &mark, 4);
  for (std::size_t k = 0; k < data.size() && 32 + 2 * k + 1 < size; ++k) put16(32 + 2 * k, data[k]);
  if (other_order)
    for (std::size_t k = 0; k + 1 < size; k += 2) std::swap(b[k], b[k + 1]);
  return b;
}

}  // namespace eb_gen
