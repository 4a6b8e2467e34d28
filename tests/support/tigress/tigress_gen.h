// TIGRESS event files for tests, fuzz seeds and benchmarks: banks (WFD1
// summaries, WFDW waveforms, POSI and others), events of banks, a begin
// record, and the whole written in either byte order, cut into the blocks
// that the disc handler reads or that the stand-in host hands out.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "byteorder.h"
#include "tigress_event.h"

namespace tigress_test {

using Bytes = std::vector<uint8_t>;

// Writes in the order of the machine that made the file.
struct Order {
  bool big = false;  // the other byte order than this host's
  void put16(Bytes& b, std::size_t at, uint16_t v) const {
    big ? plosk::store_be16(&b[at], v) : plosk::store_le16(&b[at], v);
  }
  void put32(Bytes& b, std::size_t at, uint32_t v) const {
    big ? plosk::store_be32(&b[at], v) : plosk::store_le32(&b[at], v);
  }
};

struct Bank {
  std::string name;  // 4 characters
  int type = 1;
  Bytes data;        // already in the file's order
  int size = -1;     // datasize as written (-1: data.size())
};

// A WFD1 bank: charge and cfd of the 190 channels (other fields small).
struct Wfd1 {
  std::array<int32_t, tigress::kChannels> charge{};
  std::array<int32_t, tigress::kChannels> cfd{};
  int32_t num_chan = tigress::kChannels;
  int32_t pattern_bits = 192;
};

inline Bank wfd1_bank(const Wfd1& w, Order o, int bytes = tigress::wfd1::kBytes) {
  namespace f = tigress::wfd1;
  Bytes d(f::kBytes, 0);
  o.put32(d, f::kTriggerNum, 7);
  o.put32(d, f::kNumChan, static_cast<uint32_t>(w.num_chan));
  o.put32(d, f::kNumPatternBits, static_cast<uint32_t>(w.pattern_bits));
  for (int c = 0; c < tigress::kChannels; ++c) {
    o.put32(d, f::kCharge + 4 * c, static_cast<uint32_t>(w.charge[c]));
    o.put32(d, f::kCfd + 4 * c, static_cast<uint32_t>(w.cfd[c]));
    o.put32(d, f::kTimestamp + 4 * c, 0x11110000u + c);  // not used by the translator
  }
  d.resize(static_cast<std::size_t>(bytes));
  return {"WFD1", 1, d};
}

struct Trace {
  int channel;
  std::vector<uint16_t> samples;  // at most 160
};

// A WFDW bank of num_chan channels with the given traces in their slots.
inline Bank wfdw_bank(int num_chan, const std::vector<Trace>& traces, Order o) {
  const std::size_t base = 2 + 2 * static_cast<std::size_t>(num_chan);
  Bytes d(base + static_cast<std::size_t>(tigress::wfdw::kSlotBytes) * num_chan, 0);
  o.put16(d, 0, static_cast<uint16_t>(num_chan));
  for (const Trace& t : traces) {
    o.put16(d, 2 + 2 * t.channel, static_cast<uint16_t>(t.samples.size()));
    for (std::size_t i = 0; i < t.samples.size(); ++i)
      o.put16(d, base + tigress::wfdw::kSlotBytes * t.channel + 2 * i, t.samples[i]);
  }
  return {"WFDW", 1, d};
}

// An event: the event header, the bank area header, the banks (each padded
// to a multiple of 8 bytes).  `allbanksize` -1: the banks' size.
inline Bytes event(int id, const std::vector<Bank>& banks, Order o, int32_t allbanksize = -1, uint32_t serial = 1) {
  Bytes body;
  for (const Bank& b : banks) {
    const std::size_t at = body.size();
    const std::size_t len = (8 + b.data.size() + 7) & ~std::size_t{7};
    body.resize(at + len, 0);
    std::memcpy(&body[at], b.name.data(), b.name.size() < 4 ? b.name.size() : 4);
    o.put16(body, at + 4, static_cast<uint16_t>(b.type));
    o.put16(body, at + 6, static_cast<uint16_t>(b.size >= 0 ? b.size : static_cast<int>(b.data.size())));
    if (!b.data.empty()) std::memcpy(&body[at + 8], b.data.data(), b.data.size());
  }
  const int32_t area = allbanksize >= 0 || allbanksize < -1 ? allbanksize : static_cast<int32_t>(body.size());
  Bytes e(24 + body.size(), 0);
  if (!body.empty()) std::memcpy(&e[24], body.data(), body.size());
  o.put16(e, 0, static_cast<uint16_t>(id));
  o.put16(e, 2, 0);
  o.put32(e, 4, serial);
  o.put32(e, 8, 0x12345678u);
  o.put32(e, 12, static_cast<uint32_t>(8 + body.size()));
  o.put32(e, 16, static_cast<uint32_t>(area));
  o.put32(e, 20, 0);
  return e;
}

// The begin record: id 0x8000 and `datalen` bytes of data.
inline Bytes begin_record(int32_t datalen, Order o) {
  Bytes r(16 + static_cast<std::size_t>(datalen), 0);
  o.put16(r, 0, static_cast<uint16_t>(tigress::kBeginRecordId));
  o.put32(r, 12, static_cast<uint32_t>(datalen));
  for (std::size_t i = 16; i < r.size(); ++i) r[i] = static_cast<uint8_t>('a' + i % 26);
  return r;
}

// Bytes cut into blocks of `length` as the stand-in host hands them out
// (8-byte units; the last block padded with zeros to a whole unit).
inline std::vector<std::vector<uint64_t>> blocks_of(const Bytes& data, std::size_t length) {
  std::vector<std::vector<uint64_t>> blocks;
  for (std::size_t at = 0; at < data.size(); at += length) {
    const std::size_t n = data.size() - at < length ? data.size() - at : length;
    std::vector<uint64_t> b((n + 7) / 8, 0);
    std::memcpy(b.data(), &data[at], n);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// The configuration the generated runs are made for: positions 1 and 2
// with four crystals each (core (p-1)*40 + 10k, segments the next eight,
// item 1 the ninth), suppressors of position 1 on 80..99 and of position 2
// on 100..119 (charge and cfd alike), Bambino sectors 120..135 and rings
// 136..159.
inline std::string standard_config() {
  std::string c = "# generated\n";
  for (int p = 1; p <= 2; ++p) {
    for (int k = 0; k < 4; ++k) {
      const int base = (p - 1) * 40 + 10 * k;
      c += "group " + std::to_string(p + 16 * k) + " " + std::to_string(base) + " " + std::to_string(base + 9);
      for (int s = 1; s <= 8; ++s) c += " " + std::to_string(base + s);
      c += "\n";
    }
    for (int g : {64, 80}) {
      c += "group " + std::to_string(p + g);
      for (int i = 0; i < 20; ++i) c += " " + std::to_string(80 + 20 * (p - 1) + i);
      c += "\n";
    }
  }
  c += "group 100";
  for (int i = 0; i < 16; ++i) c += " 0x" + [](int v) { char b[8]; std::snprintf(b, sizeof b, "%x", v); return std::string(b); }(120 + i);
  c += "\ngroup 120\n";
  for (int i = 0; i < 24; ++i) c += std::to_string(136 + i) + (i % 8 == 7 ? "\n" : " ");
  return c;
}

// A run of `events` events made for standard_config(): WFD1 summaries with
// varying hits, every third event with a WFDW bank of core and segment
// traces (some 16 samples or less), every fifth with a POSI bank, and now
// and then an event of another id.  Deterministic for a seed.
inline Bytes run_events(int events, Order o, uint32_t seed = 1) {
  uint32_t x = seed * 2654435761u + 12345u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  Bytes out;
  for (int e = 0; e < events; ++e) {
    std::vector<Bank> banks;
    if (e % 11 == 10) {
      banks.push_back({"SCAL", 1, Bytes(16, 0x5A)});
      const Bytes ev = event(2, banks, o, -1, static_cast<uint32_t>(e));
      out.insert(out.end(), ev.begin(), ev.end());
      continue;
    }
    Wfd1 w;
    for (int c = 0; c < tigress::kChannels; ++c) {
      if (next() % 4 != 0) continue;
      w.charge[c] = static_cast<int32_t>(next() % 0x40000);
      w.cfd[c] = static_cast<int32_t>(1000 + next() % 50000);
    }
    banks.push_back(wfd1_bank(w, o));
    if (e % 3 == 0) {
      std::vector<Trace> traces;
      for (int c = 0; c < 80; c += 1 + static_cast<int>(next() % 7)) {
        Trace t{c, {}};
        const int n = static_cast<int>(next() % 161);
        for (int i = 0; i < n; ++i) t.samples.push_back(static_cast<uint16_t>(next()));
        traces.push_back(std::move(t));
      }
      banks.push_back(wfdw_bank(80 + static_cast<int>(next() % 100), traces, o));
    }
    if (e % 5 == 0) banks.push_back({"POSI", 1, Bytes(12, 0x33)});
    const Bytes ev = event(1, banks, o, -1, static_cast<uint32_t>(e));
    out.insert(out.end(), ev.begin(), ev.end());
  }
  return out;
}

// A whole file: the begin record, then the events.
inline Bytes file_of(const Bytes& events, Order o, int32_t begin_datalen = 40000) {
  Bytes f = begin_record(begin_datalen, o);
  f.insert(f.end(), events.begin(), events.end());
  return f;
}

}  // namespace tigress_test
