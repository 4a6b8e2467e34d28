// Generators of Gammasphere data for tests and benchmarks: events of every
// form (as 16-bit words in this machine's order), event data records and
// disc files (big-endian, as the medium holds them), tape images for the
// tape simulator, prescan records (little-endian) and skim records
// (big-endian), and the Tarquen words the translators give for the simple
// event shapes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace gsphere_test {

using Words = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

// A Gammasphere event of the event data records.
struct Event {
  int header_words = 10;  // 8 for gsphere-format
  uint16_t usec[3] = {0x0101, 0x0202, 0x0303};
  uint16_t ge_low = 0x0404, bgo_low = 0x0505, extra1 = 0x0606, extra2 = 0x0707;
  std::vector<Words> clean, dirty, bgo;  // each group's words, detector word first
  Words tail;                            // FERA, Microball or neutron blocks
  uint16_t zeroes1 = 0;

  Words words() const {
    Words w(static_cast<size_t>(header_words), 0);
    for (const auto* list : {&clean, &dirty, &bgo})
      for (const Words& g : *list) w.insert(w.end(), g.begin(), g.end());
    w.insert(w.end(), tail.begin(), tail.end());
    w.push_back(0xFFFF);
    w[0] = static_cast<uint16_t>(0x8000 | (w.size() & 0xFFF));
    w[1] = static_cast<uint16_t>((zeroes1 << 8) | (clean.size() & 0xFF));
    w[2] = static_cast<uint16_t>(((dirty.size() & 0xFF) << 8) | (bgo.size() & 0xFF));
    w[3] = usec[0];
    w[4] = usec[1];
    w[5] = usec[2];
    w[6] = ge_low;
    w[7] = bgo_low;
    if (header_words >= 10) {
      w[8] = extra1;
      w[9] = extra2;
    }
    return w;
  }
};

// Words of a germanium group for the given mode flags: detector word,
// `fixed` fixed words, then the optional words the flags ask for.
inline Words ge_group(uint16_t detector, int fixed, int flags, int twenty_words, uint16_t seed) {
  Words g{detector};
  for (int i = 0; i < fixed; ++i) g.push_back(static_cast<uint16_t>(seed + i));
  if (flags & 0x30) g.push_back(static_cast<uint16_t>(seed + 0x10));
  if (flags & 0x20)
    for (int i = 0; i < twenty_words; ++i) g.push_back(static_cast<uint16_t>(seed + 0x20 + i));
  if (flags & 0x40) {
    g.push_back(static_cast<uint16_t>(seed + 0x40));
    g.push_back(static_cast<uint16_t>(seed + 0x41));
  }
  return g;
}

// Concatenated events, then the word 0x0000 that ends a record's events.
inline Words record_data(const std::vector<Event>& events) {
  Words w;
  for (const Event& e : events) {
    const Words ew = e.words();
    w.insert(w.end(), ew.begin(), ew.end());
  }
  w.push_back(0x0000);
  return w;
}

inline void put_be16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put_le16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline Bytes be_bytes(const Words& w) {
  Bytes b(2 * w.size());
  for (size_t i = 0; i < w.size(); ++i) put_be16(b, 2 * i, w[i]);
  return b;
}
inline Bytes le_bytes(const Words& w) {
  Bytes b(2 * w.size());
  for (size_t i = 0; i < w.size(); ++i) put_le16(b, 2 * i, w[i]);
  return b;
}

// An event data record (type 3) of `size` bytes holding `data`, big-endian.
inline Bytes event_record(const Words& data, int modeflags, size_t size = 16384, int headerbytes = 22, int type = 3,
                          int datawords = -1) {
  Bytes b(size, 0);
  put_be16(b, 0, static_cast<uint16_t>(type));
  put_be16(b, 2, static_cast<uint16_t>(size));
  put_be16(b, 6, static_cast<uint16_t>(headerbytes));
  put_be16(b, 14, static_cast<uint16_t>(modeflags));
  put_be16(b, 16, static_cast<uint16_t>(datawords >= 0 ? datawords : static_cast<int>(data.size())));
  for (size_t i = 0; i < data.size() && static_cast<size_t>(headerbytes) + 2 * i + 1 < size; ++i)
    put_be16(b, static_cast<size_t>(headerbytes) + 2 * i, data[i]);
  return b;
}
// Any record of a type and length (its first word `type`, then `reclen`).
inline Bytes typed_record(int type, size_t size, uint8_t fill = 0x5A) {
  Bytes b(size, fill);
  put_be16(b, 0, static_cast<uint16_t>(type));
  put_be16(b, 2, static_cast<uint16_t>(size));
  return b;
}
inline Bytes tape_header() { return typed_record(1, 112, ' '); }
inline Bytes file_header(int run) {
  Bytes b = typed_record(2, 90, 0);
  put_be16(b, 6, static_cast<uint16_t>(run));
  return b;
}

// A simple fera-form event: clean germanium groups for the detectors
// given, with the words the mode flags ask for.
inline Event fera_event(const std::vector<int>& detectors, int flags, uint16_t seed) {
  Event e;
  e.usec[0] = seed;
  e.usec[1] = static_cast<uint16_t>(seed + 1);
  e.usec[2] = static_cast<uint16_t>(seed + 2);
  for (int d : detectors) e.clean.push_back(ge_group(static_cast<uint16_t>(0x0100 | d), 2, flags, 2, static_cast<uint16_t>(seed + d * 3)));
  return e;
}

// The Tarquen event (its words, from 0xFFFF on) that gsphere-format-fera
// and its relatives with a 9-word trigger give for an event with only
// clean germanium groups.
inline Words tarquen_of_fera(const Event& e) {
  Words w{0xFFFF, 0};
  w.push_back(0x49FF);
  const uint16_t trig[9] = {static_cast<uint16_t>(e.clean.size()), static_cast<uint16_t>(e.bgo.size()), e.usec[0], e.usec[1],
                            e.usec[2], e.ge_low, e.bgo_low, e.extra1, e.extra2};
  w.insert(w.end(), trig, trig + 9);
  for (const Words& g : e.clean) {
    const size_t n = g.size();
    w.push_back(static_cast<uint16_t>(0x4000 | (n << 8) | (g[0] & 0xFF)));
    w.insert(w.end(), g.begin(), g.end());
    if (n % 2 == 0) w.push_back(0);
  }
  w[1] = static_cast<uint16_t>(2 * w.size());
  return w;
}

// Random fera-form events with 1..8 distinct clean detectors (1..110).
inline std::vector<Event> random_fera_events(std::mt19937& rng, int count, int flags) {
  std::vector<Event> events;
  for (int k = 0; k < count; ++k) {
    std::vector<int> dets;
    const int n = 1 + static_cast<int>(rng() % 8);
    while (static_cast<int>(dets.size()) < n) {
      const int d = 1 + static_cast<int>(rng() % 110);
      bool dup = false;
      for (int x : dets) dup = dup || x == d;
      if (!dup) dets.push_back(d);
    }
    events.push_back(fera_event(dets, flags, static_cast<uint16_t>(rng())));
  }
  return events;
}

// Events cut into records of event data that fit `size`-byte records.
inline std::vector<Words> pack_records(const std::vector<Event>& events, size_t size = 16384) {
  std::vector<Words> records;
  Words cur;
  const size_t room = (size - 22) / 2 - 1;  // the closing 0x0000
  for (const Event& e : events) {
    const Words ew = e.words();
    if (cur.size() + ew.size() > room) {
      cur.push_back(0);
      records.push_back(cur);
      cur.clear();
    }
    cur.insert(cur.end(), ew.begin(), ew.end());
  }
  if (!cur.empty()) {
    cur.push_back(0);
    records.push_back(cur);
  }
  return records;
}

// A disc file: optionally a tape header and a file header, then records.
inline Bytes disc_file(const std::vector<Words>& records, int modeflags, bool headers, size_t size = 16384) {
  Bytes f;
  if (headers) {
    const Bytes t = tape_header(), h = file_header(7);
    f.insert(f.end(), t.begin(), t.end());
    f.insert(f.end(), h.begin(), h.end());
  }
  for (const Words& r : records) {
    const Bytes b = event_record(r, modeflags, size);
    f.insert(f.end(), b.begin(), b.end());
  }
  return f;
}

// ---- prescan and skim ---------------------------------------------------------

struct FmaPrescanEvent {
  unsigned runnumber = 9, total_ge = 0, lowres = 3, raw_bgo = 4;
  struct Ge {
    uint16_t detector_word, energy, time;
  };
  std::vector<Ge> ge;
  std::vector<std::pair<uint16_t, uint16_t>> neutrons, protons, alphas;  // id word, energy
  bool fma = false;
  uint16_t mq = 0, ppac_tof = 0;

  Words words() const {
    Words w{0xFFFF, 0, 0, 0, 0};
    for (const Ge& g : ge) {
      w.push_back(g.detector_word);
      w.push_back(g.energy);
      if (g.detector_word & 0x100) w.push_back(g.time);
    }
    for (const auto* list : {&neutrons, &protons, &alphas})
      for (const auto& [id, e] : *list) {
        w.push_back(id);
        w.push_back(e);
      }
    if (fma) {
      w.push_back(mq);
      w.push_back(ppac_tof);
    }
    w[1] = static_cast<uint16_t>(((w.size() & 0xFF) << 8) | (runnumber & 0xFF));
    w[2] = static_cast<uint16_t>((ge.size() << 8) | (total_ge ? total_ge : ge.size()));
    w[3] = static_cast<uint16_t>((lowres << 8) | raw_bgo);
    w[4] = static_cast<uint16_t>((alphas.size() << 12) | (protons.size() << 8) | (neutrons.size() << 4) | (fma ? 1 : 0));
    return w;
  }
};

struct UballPrescanEvent {
  unsigned runnumber = 9, before = 0, dirty = 1, clean_bgo = 2;
  uint16_t ge_low = 0x11, bgo_low = 0x12;
  struct Ge {
    int ring, detector;
    uint16_t high, side;
  };
  std::vector<Ge> ge;
  std::vector<std::pair<uint16_t, uint16_t>> protons, alphas;  // p word, second word
  unsigned ndisc = 0;
  uint16_t disc_ids = 0;
  struct Neutron {
    uint16_t r, e1, e2, t1, t2;
  };
  std::vector<Neutron> neutrons;

  Words words() const {
    Words w{0xFFFF, 0, 0, 0, ge_low, bgo_low, 0};
    for (const Ge& g : ge) {
      w.push_back(static_cast<uint16_t>(65536 - (1000 * g.ring + g.detector)));
      w.push_back(g.high);
      w.push_back(g.side);
    }
    for (const auto* list : {&protons, &alphas})
      for (const auto& [p, s] : *list) {
        w.push_back(p);
        w.push_back(s);
      }
    w.push_back(disc_ids);
    for (const Neutron& n : neutrons) w.insert(w.end(), {n.r, n.e1, n.e2, n.t1, n.t2});
    w[1] = static_cast<uint16_t>((runnumber << 8) | (w.size() & 0xFF));
    w[2] = static_cast<uint16_t>(((before ? before : ge.size()) << 8) | ge.size());
    w[3] = static_cast<uint16_t>((dirty << 8) | clean_bgo);
    w[6] = static_cast<uint16_t>((protons.size() << 12) | (alphas.size() << 8) | (ndisc << 4) | neutrons.size());
    return w;
  }
};

struct SkimEvent {
  std::vector<std::pair<uint16_t, uint16_t>> hits;  // energy, detector word
  Words words() const {
    Words w{static_cast<uint16_t>(hits.size())};
    for (const auto& h : hits) w.push_back(h.first);
    for (const auto& h : hits) w.push_back(h.second);
    return w;
  }
};

// Words of events laid end to end in a `bytes`-byte record, zero-filled.
template <class E>
Words raw_record(const std::vector<E>& events, size_t bytes = 16384) {
  Words w;
  for (const E& e : events) {
    const Words ew = e.words();
    w.insert(w.end(), ew.begin(), ew.end());
  }
  if (w.size() < bytes / 2) w.resize(bytes / 2, 0);
  return w;
}

}  // namespace gsphere_test
