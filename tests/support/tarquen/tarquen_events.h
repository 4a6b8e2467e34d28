// A strict reader of Tarquen event buffers for tests: splits a buffer into
// events and items and says what is wrong with one that breaks the stream's
// rules (lengths, 32-bit alignment, padding words, the end marker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarquen_test {

struct Item {
  enum Kind { kParameter, kShort, kLong, kLongGroupFirst } kind;
  unsigned number;               // parameter address or group number
  std::vector<uint16_t> words;   // value(s)
};

struct Event {
  std::vector<Item> items;
  const Item* group(unsigned number) const {
    for (const Item& i : items)
      if (i.kind != Item::kParameter && i.number == number) return &i;
    return nullptr;
  }
};

struct Buffer {
  std::vector<Event> events;
  std::string error;  // empty when the buffer keeps every rule
  std::size_t bytes = 0;  // up to and including the end marker
};

// Reads `bytes` bytes of 16-bit words.  `need_marker`: the events must be
// followed by 0xFFFF 0x0000 within the bytes.
inline Buffer read_buffer(const uint16_t* w, std::size_t bytes, bool need_marker = true) {
  Buffer b;
  const std::size_t n = bytes / 2;
  std::size_t i = 0;
  auto fail = [&](const std::string& e) {
    b.error = e + " at word " + std::to_string(i);
    return b;
  };
  while (i + 1 < n) {
    if (w[i] != 0xFFFF) return fail("event does not start with 0xFFFF");
    const std::size_t len = w[i + 1];
    if (len == 0) {
      b.bytes = 2 * (i + 2);
      return b;
    }
    if (len % 4 != 0 || len < 4) return fail("event length " + std::to_string(len) + " not whole 32-bit units");
    const std::size_t end = i + len / 2;
    if (end > n) return fail("event runs past the buffer");
    Event ev;
    std::size_t j = i + 2;
    while (j < end) {
      const uint16_t h = w[j];
      Item it{};
      std::size_t body = 0, head = 0, count = 0;
      switch (h >> 14) {
        case 0:
          it = {Item::kParameter, h & 0x3FFFu, {w[j + 1]}};
          j += 2;
          ev.items.push_back(it);
          continue;
        case 1:
          it.kind = Item::kShort;
          it.number = h & 0xFF;
          count = (h >> 8) & 0x3F;
          head = 1;
          body = count + ((count & 1) ? 0 : 1);
          break;
        case 2:
          it.kind = Item::kLong;
          count = h & 0x3FFF;
          if (j + 1 >= end) return fail("long group header cut");
          it.number = w[j + 1];
          head = 2;
          body = count + (count & 1);
          break;
        default:
          it.kind = Item::kLongGroupFirst;
          it.number = h & 0x3FFF;
          if (j + 1 >= end) return fail("long group header cut");
          count = w[j + 1];
          head = 2;
          body = count + (count & 1);
          break;
      }
      if (j + head + body > end) return fail("group runs past its event");
      it.words.assign(w + j + head, w + j + head + count);
      for (std::size_t p = count; p < body; ++p)
        if (w[j + head + p] != 0) return fail("padding word not 0");
      j += head + body;
      ev.items.push_back(std::move(it));
    }
    b.events.push_back(std::move(ev));
    i = end;
  }
  if (need_marker) return fail("no end marker");
  b.bytes = 2 * i;
  return b;
}

}  // namespace tarquen_test
