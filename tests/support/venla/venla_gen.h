// Generators of VENLA and Mini-VENLA data for tests and benchmarks: the
// words of events (in this machine's order), records of them as written on
// the medium (VENLA most significant byte first, Mini-VENLA least
// significant byte first), and the Tarquen events a translator must make
// of each event, worked out here from the formats' layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace venla_test {

using Words = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

// ---- VENLA ----

// The words of an event as given: 1, count, mask (high half, low half),
// then the data words.
inline Words venla_event(unsigned count, uint32_t mask, const Words& data) {
  Words w{1, static_cast<uint16_t>(count), static_cast<uint16_t>(mask >> 16), static_cast<uint16_t>(mask)};
  w.insert(w.end(), data.begin(), data.end());
  return w;
}

// The Tarquen event of a well-formed VENLA event: one-word groups for the
// set bits of the mask, in ascending order.
inline Words venla_tarquen(uint32_t mask, const Words& data) {
  Words t{0xFFFF, 0};
  std::size_t k = 0;
  for (unsigned bit = 0; bit < 32 && k < data.size(); ++bit)
    if (mask >> bit & 1u) {
      t.push_back(static_cast<uint16_t>(0x4100 | (bit + 1)));
      t.push_back(data[k++]);
    }
  t[1] = static_cast<uint16_t>(2 * t.size());
  return t;
}

// ---- Mini-VENLA ----

// The module of vsn `vsn` with data words (item, value) in that order;
// `wc` the header's word count field (-1: the number of data words).
// Silena modules get the pattern word `pattern`.
inline Words mini_module(unsigned vsn, const std::vector<std::pair<unsigned, unsigned>>& data, int wc = -1,
                         uint16_t pattern = 0x00A5) {
  const unsigned n = wc < 0 ? static_cast<unsigned>(data.size()) : static_cast<unsigned>(wc);
  Words w;
  if (vsn >= 1 && vsn <= 10) {
    w.push_back(static_cast<uint16_t>(0x8000 | n << 11 | vsn));
    for (auto [item, value] : data) w.push_back(static_cast<uint16_t>(item << 11 | (value & 0x7FF)));
  } else if (vsn >= 11 && vsn <= 20) {
    w.push_back(static_cast<uint16_t>(0x8000 | n << 11 | vsn));
    for (auto [item, value] : data) w.push_back(static_cast<uint16_t>(item << 13 | (value & 0x1FFF)));
  } else if (vsn >= 21 && vsn <= 30) {
    w.push_back(static_cast<uint16_t>(0x8000 | n << 8 | vsn));
    w.push_back(pattern);
    for (auto [item, value] : data) w.push_back(static_cast<uint16_t>(item << 12 | (value & 0xFFF)));
  } else {
    w.push_back(static_cast<uint16_t>(0x8000 | n << 11 | vsn));
    for (auto [item, value] : data) w.push_back(static_cast<uint16_t>(item << 12 | (value & 0xFFF)));
  }
  return w;
}

inline unsigned mini_slots(unsigned vsn) { return vsn <= 10 ? 16 : vsn <= 20 ? 4 : 8; }

// The Tarquen group of such a module (the last word naming a slot wins).
inline Words mini_group(unsigned vsn, const std::vector<std::pair<unsigned, unsigned>>& data) {
  const unsigned slots = mini_slots(vsn);
  Words g{static_cast<uint16_t>(0x4000 | slots << 8 | vsn)};
  Words items(slots, 0);
  for (auto [item, value] : data) items[item] = static_cast<uint16_t>(value & 0xFFF);
  g.insert(g.end(), items.begin(), items.end());
  g.push_back(0);
  return g;
}

struct MiniModule {
  unsigned vsn;
  std::vector<std::pair<unsigned, unsigned>> data;
};

// An event's words and its Tarquen event.
struct Event {
  Words words;
  Words tarquen;
};

// A Mini-VENLA event's words (0xFFFF, the header words, the modules) and
// its Tarquen event.  A third header word must have bit 15 clear.
inline Event mini_event(const Words& header, const std::vector<MiniModule>& modules) {
  Event e;
  e.words.push_back(0xFFFF);
  e.words.insert(e.words.end(), header.begin(), header.end());
  e.tarquen = {0xFFFF, 0};
  for (std::size_t i = 0; i < header.size(); ++i) {
    e.tarquen.push_back(static_cast<uint16_t>(0x4100 | (192 + i)));
    e.tarquen.push_back(header[i]);
  }
  for (const MiniModule& m : modules) {
    const Words w = mini_module(m.vsn, m.data);
    e.words.insert(e.words.end(), w.begin(), w.end());
    const Words g = mini_group(m.vsn, m.data);
    e.tarquen.insert(e.tarquen.end(), g.begin(), g.end());
  }
  e.tarquen[1] = static_cast<uint16_t>(2 * e.tarquen.size());
  return e;
}

// ---- records ----

// `words` as a record of `bytes` bytes (0: as long as the words) in the
// medium's order, zero-filled.
inline Bytes record(const Words& words, std::size_t bytes, bool big_endian) {
  if (bytes == 0) bytes = 2 * words.size();
  Bytes b(bytes, 0);
  for (std::size_t i = 0; i < words.size() && 2 * i + 1 < bytes; ++i) {
    b[2 * i + (big_endian ? 0 : 1)] = static_cast<uint8_t>(words[i] >> 8);
    b[2 * i + (big_endian ? 1 : 0)] = static_cast<uint8_t>(words[i]);
  }
  return b;
}

// Generated data: records of `record_bytes` bytes filled with whole events
// (each record's words; the first word of a VENLA record is the 1 of its
// first event), and the Tarquen event of every event in order.
struct Run {
  std::vector<Words> records;
  std::vector<Words> events;
};

// Records of `record_bytes` bytes filled with whole events from `next`
// (which gives an event's words and its Tarquen event).
template <class Next>
Run fill(std::size_t records, std::size_t record_bytes, Next&& next) {
  Run run;
  const std::size_t words = record_bytes / 2;
  for (std::size_t r = 0; r < records; ++r) {
    Words rec;
    for (;;) {
      const Event ev = next();
      if (rec.size() + ev.words.size() > words) break;
      rec.insert(rec.end(), ev.words.begin(), ev.words.end());
      run.events.push_back(ev.tarquen);
    }
    run.records.push_back(rec);
  }
  return run;
}

// VENLA events of 1..12 groups of random masks.
inline Run venla_run(std::size_t records, std::size_t record_bytes, unsigned seed) {
  std::mt19937 rng(seed);
  return fill(records, record_bytes, [&] {
    uint32_t mask = 0;
    const unsigned n = 1 + rng() % 12;
    while (static_cast<unsigned>(__builtin_popcount(mask)) < n) mask |= 1u << (rng() % 32);
    Words data;
    for (unsigned i = 0; i < n; ++i) data.push_back(static_cast<uint16_t>(rng() % 0x2000 + 2));
    return Event{venla_event(n, mask, data), venla_tarquen(mask, data)};
  });
}

// Mini-VENLA events of 2 or 3 header words and 1..4 modules of every kind.
inline Run mini_run(std::size_t records, std::size_t record_bytes, unsigned seed) {
  std::mt19937 rng(seed);
  return fill(records, record_bytes, [&] {
    Words header{static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())};
    if (rng() % 2) header.push_back(static_cast<uint16_t>(rng() & 0x7FFF));
    std::vector<MiniModule> modules;
    const unsigned n = 1 + rng() % 4;
    for (unsigned m = 0; m < n; ++m) {
      MiniModule mod{1 + static_cast<unsigned>(rng() % 40), {}};
      const unsigned slots = mini_slots(mod.vsn);
      // The word count field holds at most 15 (Ortec 3) words; 0 is a
      // full module.
      const unsigned most = slots == 4 ? 3 : slots == 16 ? 15 : slots;
      const unsigned k = 1 + rng() % most;
      for (unsigned i = 0; i < k; ++i)
        mod.data.push_back({static_cast<unsigned>(rng() % slots), static_cast<unsigned>(rng() % 0x800)});
      modules.push_back(mod);
    }
    return mini_event(header, modules);
  });
}

}  // namespace venla_test
