// Fixtures of the Oak Ridge, Stony Brook and raw VXI formats: the words of
// events as the acquisitions write them, blocks and records in their
// on-medium byte order (Oak Ridge and Stony Brook least significant byte
// first, raw VXI most significant byte first), tape images, and the Tarquen
// events a translator must make of valid events (a model written from the
// formats' rules, independent of the translators).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace oakvxi_test {

using Words = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;  // (address word, value)

// ---- byte order -------------------------------------------------------------

inline Bytes to_bytes(const Words& w, bool big_endian) {
  Bytes b(2 * w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    const uint8_t lo = static_cast<uint8_t>(w[i]), hi = static_cast<uint8_t>(w[i] >> 8);
    b[2 * i] = big_endian ? hi : lo;
    b[2 * i + 1] = big_endian ? lo : hi;
  }
  return b;
}

// A block of host-order words for the stand-in host (8-byte units): the
// words, then `pad` repeated up to a whole unit.
inline std::vector<uint64_t> host_block(Words w, const Words& pad) {
  for (std::size_t k = 0; w.size() % 4 != 0; ++k) w.push_back(pad.empty() ? 0 : pad[k % pad.size()]);
  std::vector<uint64_t> b(w.size() / 4);
  if (!w.empty()) std::memcpy(b.data(), w.data(), 2 * w.size());
  return b;
}

// Words filled up to `words` with `pad` repeated.
inline Words filled(Words w, std::size_t words, const Words& pad) {
  for (std::size_t k = 0; w.size() < words; ++k) w.push_back(pad[k % pad.size()]);
  return w;
}

inline void append(Words& to, const Words& from) { to.insert(to.end(), from.begin(), from.end()); }

// A Tarquen event of the given items (each a short group header and its
// words, padded as the stream wants).
struct EventBuilder {
  Words w{0xFFFF, 0};
  EventBuilder& group(unsigned g, const Words& items) {
    w.push_back(static_cast<uint16_t>(0x4000u | (items.size() << 8) | g));
    append(w, items);
    if (items.size() % 2 == 0) w.push_back(0);
    return *this;
  }
  Words done() {
    w[1] = static_cast<uint16_t>(2 * w.size());
    return w;
  }
};

// ---- Oak Ridge ----------------------------------------------------------------

// group -> its addresses (item k the k-th).
using OakConfig = std::map<int, std::vector<int>>;

inline std::string oak_config_text(const OakConfig& c) {
  std::string t = "# Oak Ridge address map\n";
  for (const auto& [g, addresses] : c) {
    t += "group " + std::to_string(g);
    for (int a : addresses) t += " " + std::to_string(a);
    t += "\n";
  }
  return t;
}

// The words of one event: its pairs, 0xFFFF and the word after it.
inline Words oak_event(const Pairs& pairs, uint16_t after = 0) {
  Words w;
  for (const auto& [a, v] : pairs) {
    w.push_back(a);
    w.push_back(v);
  }
  w.push_back(0xFFFF);
  w.push_back(after);
  return w;
}

// What the translator must make of an event of distinct addresses with
// non-zero values: empty when it has no pair.
inline Words oak_expected(const OakConfig& c, const Pairs& pairs) {
  if (pairs.empty()) return {};
  std::map<int, std::pair<int, int>> where;  // address -> (group, item)
  for (const auto& [g, addresses] : c)
    for (std::size_t k = 0; k < addresses.size(); ++k) where[addresses[k]] = {g, static_cast<int>(k)};
  std::vector<int> order;
  std::map<int, Words> groups;
  for (const auto& [aw, v] : pairs) {
    const int a = aw & 0x3FFF;
    auto it = where.find(a);
    if (a >= 1024 || it == where.end()) continue;
    const int g = it->second.first;
    if (groups.find(g) == groups.end()) {
      order.push_back(g);
      groups[g] = Words(c.at(g).size(), 0);
    }
    groups[g][static_cast<std::size_t>(it->second.second)] = v;
  }
  EventBuilder e;
  for (int g : order) e.group(static_cast<unsigned>(g), groups[g]);
  return e.done();
}

// Filler of Oak Ridge blocks: end words, which make no event.
inline const Words kOakPad = {0xFFFF};

// A disc record: the 8-byte header ("DATA" or another text), then the
// words least significant byte first, filled to `bytes`.
inline Bytes oak_record(const Words& data, const char* kind = "DATA", std::size_t bytes = 32776) {
  Bytes r(8, 0);
  std::memcpy(r.data(), kind, std::min<std::size_t>(std::strlen(kind), 8));
  const Bytes d = to_bytes(filled(data, (bytes - 8) / 2, kOakPad), false);
  r.insert(r.end(), d.begin(), d.end());
  return r;
}

// A tape file's 256-byte header naming the file "run<number>".
inline Bytes oak_tape_header(int32_t number) {
  Bytes b(256, ' ');
  std::memcpy(b.data(), "HHIRF   ", 8);
  for (int k = 0; k < 4; ++k) b[128 + k] = static_cast<uint8_t>(static_cast<uint32_t>(number) >> (8 * k));
  return b;
}

// ---- Stony Brook ----------------------------------------------------------------

struct FeraModule {
  int vsn;                      // 1..255
  std::vector<std::pair<int, uint16_t>> data;  // (sub-address 0..3, value 0..0x1FFF)
};

// The words of one event: its header (group `hdr_group` 16..31 in bits
// 11-14, `hdr_bits` 0..7 in bits 8-10: its low byte is 0), the header-part
// words (group 16..31, 11 bits of value), the modules.  The values the
// groups carry are the words' low 13 bits, group bits included.
inline Words sb_event(int hdr_group, unsigned hdr_bits, const std::vector<std::pair<int, uint16_t>>& header_part,
                      const std::vector<FeraModule>& modules) {
  Words w;
  w.push_back(static_cast<uint16_t>(0x8000u | ((hdr_group - 16) << 11) | ((hdr_bits & 7u) << 8)));
  for (const auto& [g, v] : header_part) w.push_back(static_cast<uint16_t>(((g - 16) << 11) | (v & 0x7FF)));
  for (const FeraModule& m : modules) {
    w.push_back(static_cast<uint16_t>(0x8000u | m.vsn));
    for (const auto& [sa, v] : m.data) w.push_back(static_cast<uint16_t>((sa << 13) | (v & 0x1FFF)));
  }
  return w;
}

// What the translator must make of a valid event: one one-item group a
// word, in input order.
inline Words sb_expected(const Words& event) {
  EventBuilder e;
  int vsn = 0;
  bool header_part = true;
  for (std::size_t i = 0; i < event.size(); ++i) {
    const uint16_t w = event[i];
    if (i == 0) {
      e.group(16u + ((w >> 11) & 15u), {static_cast<uint16_t>(w & 0x1FFF)});
    } else if (w & 0x8000u) {
      vsn = w & 0xFF;
      header_part = false;
    } else if (header_part) {
      e.group(16u + (w >> 11), {static_cast<uint16_t>(w & 0x1FFF)});
    } else {
      e.group(static_cast<unsigned>(4 * vsn + ((w >> 13) & 3) - 3), {static_cast<uint16_t>(w & 0x1FFF)});
    }
  }
  return e.done();
}

// Filler of Stony Brook blocks after the last event: an event header that
// ends it, then module headers (an event cut at a module header is dropped).
inline Words sb_tail(std::size_t words) { return filled({0x8000}, words, {0xFFFF}); }

// ---- raw VXI ------------------------------------------------------------------------

inline uint16_t vxi_address(unsigned group, unsigned item) { return static_cast<uint16_t>((item << 8) | group); }

// The pairs of one event: trigger pairs, data pairs and, unless
// `end_word` is false, the end pair (its data word the ROCO length << 4).
inline Words vxi_event(const Pairs& triggers, const Pairs& data, bool end_word = true, uint16_t roco = 0) {
  Words w;
  for (const auto& [a, v] : triggers) {
    w.push_back(a);
    w.push_back(v);
  }
  for (const auto& [a, v] : data) {
    w.push_back(a);
    w.push_back(v);
  }
  if (end_word) {
    w.push_back(0x3FFF);
    w.push_back(static_cast<uint16_t>(roco << 4));
  }
  return w;
}

// What the translator must make of a valid event (distinct addresses,
// non-zero data words): groups in the order of their first address in
// ascending order, n = highest valid item + 1.
inline Words vxi_expected(const Pairs& triggers, const Pairs& data) {
  std::map<unsigned, uint16_t> at;
  for (const auto& [a, v] : triggers) at[a & 0x3FFFu] = v;
  for (const auto& [a, v] : data) at[a & 0x3FFFu] = v;
  std::vector<unsigned> order;
  std::map<unsigned, Words> slots;
  std::map<unsigned, int> high;
  for (const auto& [a, v] : at) {
    const unsigned g = a & 0xFF, item = a >> 8;
    if (slots.find(g) == slots.end()) {
      order.push_back(g);
      slots[g] = Words(8, 0);
      high[g] = 0;
    }
    if (item >= 8) continue;
    slots[g][item] = v;
    high[g] = std::max(high[g], static_cast<int>(item));
  }
  EventBuilder e;
  for (unsigned g : order) e.group(g, Words(slots[g].begin(), slots[g].begin() + high[g] + 1));
  return e.done();
}

// Filler of raw VXI blocks: the padding address word 0.
inline const Words kVxiPad = {0x0000};

// A GAREL volume or file header record (80 bytes, the label from byte 4).
inline Bytes garel_header(const std::string& label) {
  Bytes b(80, 0);
  std::memcpy(b.data() + 4, label.data(), std::min<std::size_t>(label.size(), 40));
  return b;
}

}  // namespace oakvxi_test
