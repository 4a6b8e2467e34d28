// Generators of EXOGAM and IN2P3 data for tests and benchmarks, from the
// layouts the plug-ins read:
//   EXOGAM event   header word 0xFF00 | status << 6 | evnum << 4 | format,
//                  the event's length in words, status and event-number
//                  words, then subevents: header word (detsys << 10 |
//                  clock << 8 | status << 6 | evnum << 4 | format 1), its
//                  length in words, clock/status/event-number words,
//                  address/value pairs, framed in one of three ways
//                  (`Framing`).
//   EXOGAM block   " WUXADAT", 20 bytes of the writer, a 32-bit length in
//                  words (the events and the trailer 0xFF00 0x0000), data.
//   IN2P3 record   16384 bytes: type (" EVENTDB", " SCALER "), 4 bytes, 16-bit
//                  words stored least significant byte first; events of an
//                  8-word header (length, evnum, seq, sublength = data + 4,
//                  evnum2, status) and data; a 0 length ends the events.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace exogam_gen {

using Words = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

struct Pair {
  uint16_t address;  // low 14 bits the ADC address, top two bits flags
  uint16_t value;
};

struct Subevent {
  std::vector<Pair> pairs;
  int detsys = 0;
  int format = 1;
  int clock = 0, status = 0, evnum = 0;  // skipped words (0..3 each)
};

// How a subevent's length is counted and what follows it.
enum class Framing {
  kBackToBack,   // counted from (and with) its header word, the next straight after
  kAfterHeader,  // the words after its header word, the next straight after
  kWordBehind,   // counted from its header word, one more word (0) behind it
};

struct Event {
  std::vector<Subevent> subs;
  int format = 0;
  int status = 0, evnum = 2;  // a 32-bit event number
  Framing framing = Framing::kBackToBack;
};

inline Words event_words(const Event& e) {
  Words w;
  w.push_back(static_cast<uint16_t>(0xFF00 | e.status << 6 | e.evnum << 4 | e.format));
  w.push_back(0);
  for (int k = 0; k < e.status + e.evnum; ++k) w.push_back(static_cast<uint16_t>(0x1000 + k));
  for (const Subevent& s : e.subs) {
    const std::size_t at = w.size();
    w.push_back(static_cast<uint16_t>(s.detsys << 10 | s.clock << 8 | s.status << 6 | s.evnum << 4 | s.format));
    w.push_back(0);
    for (int k = 0; k < s.clock + s.status + s.evnum; ++k) w.push_back(static_cast<uint16_t>(0x2000 + k));
    for (const Pair& p : s.pairs) {
      w.push_back(p.address);
      w.push_back(p.value);
    }
    w[at + 1] = static_cast<uint16_t>(w.size() - at - (e.framing == Framing::kAfterHeader ? 1 : 0));
    if (e.framing == Framing::kWordBehind) w.push_back(0);
  }
  w[1] = static_cast<uint16_t>(w.size());
  return w;
}

// One event of a single subevent of the pairs.
inline Words simple_event(const std::vector<Pair>& pairs) {
  Event e;
  e.subs.push_back(Subevent{pairs});
  return event_words(e);
}

// A block of the events' words; `pad_to` bytes (0: as long as needed);
// `other_order`: every 16-bit word and the length as a machine of the other
// byte order writes them.
inline Bytes block(const std::vector<Words>& events, std::size_t pad_to = 0, bool other_order = false,
                   bool trailer = true) {
  Words data;
  for (const Words& e : events) data.insert(data.end(), e.begin(), e.end());
  if (trailer) {
    data.push_back(0xFF00);
    data.push_back(0x0000);
  }
  Bytes b(32 + 2 * data.size(), 0);
  std::memcpy(b.data(), " WUXADAT", 8);
  for (int k = 8; k < 28; ++k) b[k] = static_cast<uint8_t>(k);
  uint32_t len = static_cast<uint32_t>(data.size());
  if (other_order) {
    len = __builtin_bswap32(len);
    for (uint16_t& w : data) w = static_cast<uint16_t>(w << 8 | w >> 8);
  }
  std::memcpy(b.data() + 28, &len, 4);
  std::memcpy(b.data() + 32, data.data(), 2 * data.size());
  if (pad_to > b.size()) b.resize(pad_to, 0);
  return b;
}

// An IN2P3 event: its header and data words.
inline Words in2p3_event(const Words& data, int length = -1) {
  Words w(8, 0);
  w[0] = static_cast<uint16_t>(length >= 0 ? length : 8 + static_cast<int>(data.size()));
  w[1] = 7;
  w[2] = 0x1234;
  w[4] = static_cast<uint16_t>(data.size() + 4);
  w.insert(w.end(), data.begin(), data.end());
  return w;
}

inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// A 16384-byte " EVENTDB" record of the events (a 0 word after them).
inline Bytes in2p3_record(const std::vector<Words>& events) {
  Bytes b(16384, 0);
  std::memcpy(b.data(), " EVENTDB", 8);
  std::size_t at = 12;
  for (const Words& e : events)
    for (uint16_t w : e) {
      if (at + 2 > b.size()) return b;
      put_le16(b.data() + at, w);
      at += 2;
    }
  return b;
}

// A " SCALER " record of (number, value) entries.
inline Bytes scaler_record(const std::vector<std::pair<uint32_t, uint32_t>>& scalers) {
  Bytes b(16384, 0);
  std::memcpy(b.data(), " SCALER ", 8);
  put_le32(b.data() + 16, static_cast<uint32_t>(scalers.size()));
  for (std::size_t k = 0; k < scalers.size(); ++k) {
    put_le32(b.data() + 32 + 32 * k, scalers[k].first);
    put_le32(b.data() + 32 + 32 * k + 8, scalers[k].second);
  }
  return b;
}

}  // namespace exogam_gen
