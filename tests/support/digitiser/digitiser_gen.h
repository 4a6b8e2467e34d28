// Input data of the digitiser translators, for tests, fuzz seeds and
// benchmarks: CAEN hits (one long group per hit, in Tarquen framing) and
// AFRODITE address and value items, as 16-bit words in this host's order,
// packed into blocks of 8-byte units as the stand-in host hands them out.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace digitiser_test {

struct CaenHit {
  int channel;                   // 0..25 (group 256 + channel); other groups via `group`
  uint32_t ts;
  uint16_t energy = 0;
  std::vector<uint16_t> trace{};
  int group = -1;                // when not -1: the long group's number as written
};

// Events of words: each event 0xFFFF, its length in bytes, the items.
class Words {
 public:
  // One input event holding the given hits.
  Words& event(const std::vector<CaenHit>& hits) {
    const std::size_t start = w_.size();
    w_.push_back(0xFFFF);
    w_.push_back(0);
    for (const CaenHit& h : hits) {
      const unsigned n = 4 + static_cast<unsigned>(h.trace.size());
      w_.push_back(static_cast<uint16_t>(0x8000 | n));
      w_.push_back(static_cast<uint16_t>(h.group >= 0 ? h.group : 256 + h.channel));
      w_.push_back(h.energy);
      w_.push_back(0);
      w_.push_back(static_cast<uint16_t>(h.ts >> 16));
      w_.push_back(static_cast<uint16_t>(h.ts & 0xFFFF));
      w_.insert(w_.end(), h.trace.begin(), h.trace.end());
    }
    w_[start + 1] = static_cast<uint16_t>(2 * (w_.size() - start));
    return *this;
  }
  // One AFRODITE event of (address, value) items.
  Words& items(const std::vector<std::pair<uint16_t, uint16_t>>& list) {
    const std::size_t start = w_.size();
    w_.push_back(0xFFFF);
    w_.push_back(0);
    for (const auto& [a, v] : list) {
      w_.push_back(a);
      w_.push_back(v);
    }
    w_[start + 1] = static_cast<uint16_t>(2 * (w_.size() - start));
    return *this;
  }
  Words& raw(std::initializer_list<uint16_t> words) {
    w_.insert(w_.end(), words);
    return *this;
  }
  // The block: the events, the end marker 0xFFFF 0x0000, 0 words up to a
  // whole 8-byte unit.
  std::vector<uint64_t> block() const {
    std::vector<uint16_t> w = w_;
    w.push_back(0xFFFF);
    w.push_back(0x0000);
    while (w.size() % 4 != 0) w.push_back(0);
    std::vector<uint64_t> b(w.size() / 4);
    std::memcpy(b.data(), w.data(), 2 * w.size());
    return b;
  }
  const std::vector<uint16_t>& words() const { return w_; }

 private:
  std::vector<uint16_t> w_;
};

// AFRODITE item address: group g (0..255), position p (0..63).
inline uint16_t address(unsigned g, unsigned p) { return static_cast<uint16_t>((p << 8) | g); }

}  // namespace digitiser_test
