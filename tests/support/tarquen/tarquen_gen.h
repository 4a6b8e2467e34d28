// Tarquen event data for tests and benchmarks of the sort's event side: a
// seeded generator of whole event blocks, written with the translators'
// own writer (tarquen_writer.h), that keeps per parameter address what it
// wrote, so that a test can check that every item arrives once; and a raw
// writer of events word by word for what no translator writes (junk before
// an event, the 32-bit length word, bodies and events cut by the block's
// end, hand-made items).
//
// Words are 16-bit in this host's order.  An event is 0xFFFF, its length in
// bytes from that word to the end of the event (0xFFFF and a 32-bit length
// when it does not fit), then items of two words; a block's events end with
// 0xFFFF, 0x0000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "tarquen_writer.h"

namespace tarquen_test {

class RawEvents {
 public:
  // Starts an event (`long_length`: with the 32-bit length word).
  RawEvents& begin(bool long_length = false) {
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
  RawEvents& param(int address, uint16_t value) { return item(static_cast<uint16_t>(address & 0x3FFF), value); }
  // A short group: header 0x4000 | n << 8 | id, the n body words, a 0 when
  // n is even (n at most 63).
  RawEvents& short_group(int id, const std::vector<uint16_t>& body) {
    const size_t n = body.size() & 0x3F;
    words_.push_back(static_cast<uint16_t>(0x4000 | (n << 8) | (id & 0xFF)));
    words_.insert(words_.end(), body.begin(), body.begin() + static_cast<long>(n));
    if (n % 2 == 0) words_.push_back(0);
    return *this;
  }
  // A long group of kind 10 (0x8000 | n, the group number, n words) or of
  // kind 11 (0xC000 | group, n, n words); padded to whole items.
  RawEvents& long_group(int group, const std::vector<uint16_t>& body, bool kind11 = false) {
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
  RawEvents& timestamps(const std::vector<std::pair<uint16_t, uint64_t>>& stamps) {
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
  RawEvents& item(uint16_t w, uint16_t d) {
    words_.push_back(w);
    words_.push_back(d);
    return *this;
  }
  // Ends the event: its length filled in.
  RawEvents& end() {
    const size_t bytes = (words_.size() - start_) * 2;
    if (long_) {
      const auto l = static_cast<uint32_t>(bytes);
      std::memcpy(&words_[start_ + 2], &l, 4);
    } else {
      words_[start_ + 1] = static_cast<uint16_t>(bytes < 0xFFFF ? bytes : 0xFFFE);
    }
    return *this;
  }
  // Appends the words of another one (a whole event).
  RawEvents& append(const RawEvents& other) {
    words_.insert(words_.end(), other.words_.begin(), other.words_.end());
    return *this;
  }
  // The block's end marker.
  RawEvents& end_block() {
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
    std::vector<short> space(block_bytes / 2);
    tarquen::Writer w(space.data(), space.data() + space.size());
    for (;;) {
      std::vector<std::pair<int, uint16_t>> items;
      w.begin_event();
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
        w.parameter(static_cast<unsigned>(a), v);
        items.emplace_back(a, v);
      }
      // The event that does not fit is taken back and ends the block.
      if (w.end_event() == 0) break;
      for (const auto& [a, v] : items) ++written_[a][v];
      ++events_;
      items_ += static_cast<long>(items.size());
    }
    const int bytes = w.finish();
    std::vector<unsigned char> out(static_cast<size_t>(bytes));
    std::memcpy(out.data(), space.data(), out.size());
    return out;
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

}  // namespace tarquen_test
