// Tarquen event data for tests and benchmarks of the sort: a writer of
// events word by word (parameters, short and long groups, time-stamp
// groups, junk, the block's end marker) and a seeded generator of whole
// blocks that keeps, per parameter address, what it wrote, so that a test
// can check that every item arrives once.
//
// Words are 16-bit in this host's order, as the sort's translators write
// them.  An event is 0xFFFF, its length in bytes from that word to the end
// of the event (0xFFFF and a 32-bit length when it does not fit), then
// items of two words; a block's events end with 0xFFFF, 0x0000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace plosk::tarquen {

class Writer {
 public:
  // Starts an event (`long_length`: with the 32-bit length word).
  Writer& begin(bool long_length = false) {
    start_ = words_.size();
    long_ = long_length;
    words_.push_back(0xFFFF);
    words_.push_back(long_length ? 0xFFFF : 0);
    if (long_length) {
      words_.push_back(0);
      words_.push_back(0);
    }
    return *this;
  }
  // A single parameter item.
  Writer& param(int address, uint16_t value) { return item(static_cast<uint16_t>(address & 0x3FFF), value); }
  // A short group: header 0x4000 | n << 8 | id, the n body words, a 0 when
  // n is even (n at most 63).
  Writer& short_group(int id, const std::vector<uint16_t>& body) {
    const size_t n = body.size() & 0x3F;
    words_.push_back(static_cast<uint16_t>(0x4000 | (n << 8) | (id & 0xFF)));
    words_.insert(words_.end(), body.begin(), body.begin() + static_cast<long>(n));
    if (n % 2 == 0) words_.push_back(0);
    return *this;
  }
  // A long group of kind 10 (0x8000 | n, the group number, n words) or of
  // kind 11 (0xC000 | group, n, n words); padded to whole items.
  Writer& long_group(int group, const std::vector<uint16_t>& body, bool kind11 = false) {
    const size_t n = body.size();
    if (kind11) {
      item(static_cast<uint16_t>(0xC000 | (group & 0x3FFF)), static_cast<uint16_t>(n));
    } else {
      item(static_cast<uint16_t>(0x8000 | (n & 0x3FFF)), static_cast<uint16_t>(group));
    }
    words_.insert(words_.end(), body.begin(), body.end());
    if (n % 2 != 0) words_.push_back(0);
    return *this;
  }
  // The time-stamp group 9999: {index, bits 47-32, 31-16, 15-0} each.
  Writer& timestamps(const std::vector<std::pair<uint16_t, uint64_t>>& stamps) {
    std::vector<uint16_t> body;
    for (const auto& [k, t] : stamps) {
      body.push_back(k);
      body.push_back(static_cast<uint16_t>(t >> 32));
      body.push_back(static_cast<uint16_t>(t >> 16));
      body.push_back(static_cast<uint16_t>(t));
    }
    return long_group(9999, body);
  }
  // Any two words (junk, hand-made items).
  Writer& item(uint16_t w, uint16_t d) {
    words_.push_back(w);
    words_.push_back(d);
    return *this;
  }
  // Ends the event: its length filled in.
  Writer& end() {
    const size_t bytes = (words_.size() - start_) * 2;
    if (long_) {
      const auto l = static_cast<uint32_t>(bytes);
      std::memcpy(&words_[start_ + 2], &l, 4);
    } else {
      words_[start_ + 1] = static_cast<uint16_t>(bytes < 0xFFFF ? bytes : 0xFFFE);
    }
    return *this;
  }
  // Appends the words of another writer (a whole event).
  Writer& append(const Writer& other) {
    words_.insert(words_.end(), other.words_.begin(), other.words_.end());
    return *this;
  }
  // The block's end marker.
  Writer& end_block() {
    words_.push_back(0xFFFF);
    words_.push_back(0);
    return *this;
  }
  const std::vector<uint16_t>& words() const { return words_; }
  size_t bytes() const { return words_.size() * 2; }
  std::vector<unsigned char> data() const {
    std::vector<unsigned char> out(bytes());
    if (!out.empty()) std::memcpy(out.data(), words_.data(), out.size());
    return out;
  }

 private:
  std::vector<uint16_t> words_;
  size_t start_ = 0;
  bool long_ = false;
};

// Events of 1 to `max_items` parameters with addresses below `addresses`
// (`distinct`: each at most once an event) and values below `channels`,
// from a seed; blocks of at most `block_bytes` bytes of events (each closed
// by the end marker).
class Generator {
 public:
  Generator(uint32_t seed, int addresses = 16, int channels = 4096, int max_items = 8, bool distinct = false)
      : rng_(seed), addresses_(addresses), channels_(channels), max_items_(max_items), distinct_(distinct) {}

  std::vector<unsigned char> block(size_t block_bytes) {
    Writer w;
    for (;;) {
      Writer e;
      std::vector<std::pair<int, uint16_t>> items;
      e.begin();
      int n = 1 + static_cast<int>(rng_() % static_cast<uint32_t>(max_items_));
      if (distinct_ && n > addresses_) n = addresses_;
      std::vector<int> order(static_cast<size_t>(addresses_));
      for (int i = 0; i < addresses_; ++i) order[static_cast<size_t>(i)] = i;
      for (int i = 0; i < n; ++i) {
        int a = static_cast<int>(rng_() % static_cast<uint32_t>(addresses_));
        if (distinct_) {
          const size_t j = static_cast<size_t>(i) + rng_() % static_cast<uint32_t>(addresses_ - i);
          std::swap(order[static_cast<size_t>(i)], order[j]);
          a = order[static_cast<size_t>(i)];
        }
        const auto v = static_cast<uint16_t>(rng_() % static_cast<uint32_t>(channels_));
        e.param(a, v);
        items.emplace_back(a, v);
      }
      e.end();
      if (w.bytes() + e.bytes() + 4 > block_bytes) break;
      w.append(e);
      for (const auto& [a, v] : items) ++written_[a][v];
      ++events_;
      items_ += items.size();
    }
    w.end_block();
    return w.data();
  }

  // Per address, per value: items written so far.
  const std::map<int, std::map<int, long>>& written() const { return written_; }
  long events() const { return events_; }
  long items() const { return items_; }

 private:
  std::mt19937 rng_;
  int addresses_, channels_, max_items_;
  bool distinct_;
  std::map<int, std::map<int, long>> written_;
  long events_ = 0;
  long items_ = 0;
};

}  // namespace plosk::tarquen
