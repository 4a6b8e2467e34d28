// Writing the Tarquen event stream into an event buffer, with room checks.
// Every translator builds its events through this writer: it never writes
// at or beyond the buffer's end, keeps every item on a 32-bit boundary,
// refuses what the stream cannot carry (a short group of more than 63 words
// or a number above 255, a long group of more than 16383 words, an event of
// 65535 bytes or more, whose length word would be wrong), and always keeps
// the four bytes of the end marker free.
//
// An event is written between begin_event() and end_event(); when an item
// does not fit, the writer remembers the failure and end_event() takes the
// whole event back, so a buffer only ever holds complete events.
//
// A translator whose event can be bounded before it is read checks the room
// once with reserve(): the words are then written in place with the put_*
// functions below, unchecked, and commit() makes them the writer's; when
// the bound does not fit, the item writers check each item as before.  One
// that lays an event out in place as it reads it (its items after the two
// header words at position(), within room_words()) ends it with put_event(),
// one call for the whole event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sort_plugin.h"

namespace tarquen {

inline constexpr std::size_t kMaxEventBytes = 0xFFFC;  // largest event length word
inline constexpr unsigned kMaxLongWords = 0x3FFF;

class Writer {
 public:
  // [out, outend): the translator's space of the event buffer.
  Writer(short* out, short* outend) { reset(out, outend); }

  void reset(short* out, short* outend) {
    start_ = reinterpret_cast<uint16_t*>(out);
    // The end marker's two words are always kept free; the space is used in
    // whole 32-bit units.
    std::ptrdiff_t words = reinterpret_cast<uint16_t*>(outend) - start_;
    words = words < 2 ? 0 : (words - 2) & ~std::ptrdiff_t{1};
    end_ = start_ + words;
    pos_ = start_;
    event_ = nullptr;
    failed_ = false;
    events_ = 0;
  }

  // Words left for events (the end marker's room not counted).
  std::size_t room_words() const { return static_cast<std::size_t>(end_ - pos_); }
  std::size_t room_bytes() const { return 2 * room_words(); }
  // Bytes written so far (whole events only between events).
  std::size_t used_bytes() const { return 2 * static_cast<std::size_t>(pos_ - start_); }
  int events() const { return events_; }
  bool in_event() const { return event_ != nullptr; }
  // Bytes of the open event so far, its header included (0 outside one).
  std::size_t event_bytes() const { return event_ == nullptr ? 0 : 2 * static_cast<std::size_t>(pos_ - event_); }
  uint16_t* position() { return pos_; }

  // Starts an event: reserves its two header words.  False (and nothing
  // written) when not even they fit.
  bool begin_event() {
    event_ = pos_;
    failed_ = false;
    no_room_ = false;
    return put2(0xFFFF, 0);
  }

  // 14-bit parameter address and its value.
  bool parameter(unsigned address, uint16_t value) {
    if (address > TARQUEN_MAX_PARAMETER) return fail();
    return put2(static_cast<uint16_t>(address), value);
  }

  // Short group: number 0..255, 0..63 words, padded to a 32-bit boundary.
  bool short_group(unsigned group, const uint16_t* words, unsigned n) {
    if (group > 255 || n > TARQUEN_MAX_GROUP_WORDS) return fail();
    if (!fits(1 + n + ((n & 1) ? 0 : 1))) return fail();
    *pos_++ = static_cast<uint16_t>(TARQUEN_GROUP_WORD(group, n));
    copy(words, n);
    if ((n & 1) == 0) *pos_++ = 0;
    return true;
  }

  // Long group, count first: 0x8000 + n, the group number, n words, padded.
  bool long_group(unsigned group, const uint16_t* words, unsigned n) {
    if (group > 0xFFFF || n > kMaxLongWords) return fail();
    if (!fits(2 + n + (n & 1))) return fail();
    *pos_++ = static_cast<uint16_t>(TARQUEN_LONG_GROUP_WORD(n));
    *pos_++ = static_cast<uint16_t>(group);
    copy(words, n);
    if (n & 1) *pos_++ = 0;
    return true;
  }

  // The two header words of a long group whose n body words the caller then
  // writes with word() (and pad() after them).
  bool long_group_header(unsigned group, unsigned n) {
    if (group > 0xFFFF || n > kMaxLongWords) return fail();
    if (!fits(2 + n + (n & 1))) return fail();
    *pos_++ = static_cast<uint16_t>(TARQUEN_LONG_GROUP_WORD(n));
    *pos_++ = static_cast<uint16_t>(group);
    return true;
  }
  // One body word; the room was checked by the group's header.
  void word(uint16_t w) { *pos_++ = w; }
  // Pads an odd body to a 32-bit boundary.
  void pad_to_unit() {
    if (((pos_ - start_) & 1) != 0) *pos_++ = 0;
  }

  // Room for `words` more words, checked once: where to write them, or null
  // (nothing changed) when they do not all fit the room left.  The caller
  // writes at most that many words there and then calls commit() with the
  // end of what it wrote.
  uint16_t* reserve(std::size_t words) const { return words <= room_words() ? pos_ : nullptr; }
  void commit(uint16_t* end) { pos_ = end; }

  // Ends an event its translator laid out in place: its items from two
  // words after position() to `end`, which lies within room_words() of
  // position().  Writes its header and returns its length in bytes, as
  // begin_event(), the items and end_event() would have; 0, with nothing
  // changed, when it is too long for its length word.
  std::size_t put_event(uint16_t* end) {
    const std::size_t bytes = 2 * static_cast<std::size_t>(end - pos_);
    if (bytes > kMaxEventBytes) return 0;
    pos_[0] = 0xFFFF;
    pos_[1] = static_cast<uint16_t>(bytes);
    pos_ = end;
    event_ = nullptr;
    failed_ = no_room_ = false;
    ++events_;
    return bytes;
  }

  // Ends the event: writes its header and returns its length in bytes.  0
  // when the event was taken back: an item did not fit or was refused, or
  // the event is too long for its length word; the buffer then stands as it
  // was before begin_event().
  std::size_t end_event() {
    if (event_ == nullptr) return 0;
    std::size_t bytes = 2 * static_cast<std::size_t>(pos_ - event_);
    if (failed_ || bytes > kMaxEventBytes) {
      drop_event();
      return 0;
    }
    event_[0] = 0xFFFF;
    event_[1] = static_cast<uint16_t>(bytes);
    event_ = nullptr;
    ++events_;
    return bytes;
  }

  // True when the last end_event() failed for want of room (as opposed to
  // a refused item or an event too long for any buffer).
  bool out_of_room() const { return no_room_; }

  // Takes the event being written back.
  void drop_event() {
    if (event_ != nullptr) pos_ = event_;
    event_ = nullptr;
  }

  // Writes the end marker after the last complete event; the length to
  // return to the host (marker included).  An event still open is dropped.
  int finish() {
    drop_event();
    pos_[0] = 0xFFFF;
    pos_[1] = 0x0000;
    return static_cast<int>(used_bytes() + 4);
  }

 private:
  bool fits(std::size_t words) {
    if (words <= room_words()) return true;
    no_room_ = true;
    return false;
  }
  bool put2(uint16_t a, uint16_t b) {
    if (!fits(2)) {
      failed_ = true;
      return false;
    }
    pos_[0] = a;
    pos_[1] = b;
    pos_ += 2;
    return true;
  }
  void copy(const uint16_t* words, unsigned n) {
    if (n <= 8) {
      for (unsigned k = 0; k < n; ++k) pos_[k] = words[k];
    } else {
      std::memcpy(pos_, words, 2 * std::size_t{n});
    }
    pos_ += n;
  }
  bool fail() {
    failed_ = true;
    return false;
  }

  uint16_t* start_ = nullptr;
  uint16_t* end_ = nullptr;
  uint16_t* pos_ = nullptr;
  uint16_t* event_ = nullptr;
  bool failed_ = false;
  bool no_room_ = false;
  int events_ = 0;
};

// In-place writers for reserved room (Writer::reserve): each writes its
// item at `at` and returns the place after it.  The caller keeps to the
// stream's limits (a short group's number 0..255 and 0..63 words).
inline uint16_t* put_short1(uint16_t* at, unsigned group, uint16_t value) {
  at[0] = static_cast<uint16_t>(TARQUEN_GROUP_WORD(group, 1));
  at[1] = value;
  return at + 2;
}
inline uint16_t* put_word(uint16_t* at, uint16_t w) {
  *at = w;
  return at + 1;
}

// A bounded view of the input block [inptr, inend) in 8-byte items, the
// unit of VKN data.  A trailing remainder shorter than an item is ignored.
struct WordSpan {
  const unsigned char* pos;
  const unsigned char* end;
  static WordSpan of(const short* begin, const short* stop, std::size_t item = 8) {
    WordSpan s{reinterpret_cast<const unsigned char*>(begin), reinterpret_cast<const unsigned char*>(begin)};
    if (begin != nullptr && stop > begin) {
      std::size_t bytes = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(stop) - s.pos);
      s.end = s.pos + bytes / item * item;
    }
    return s;
  }
  std::size_t items(std::size_t item = 8) const { return static_cast<std::size_t>(end - pos) / item; }
  bool empty() const { return pos >= end; }
};

}  // namespace tarquen
