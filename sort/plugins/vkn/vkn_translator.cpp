// The VKN format translator (see vkn_translator.h).
//
// An event is gathered where it is written: from its first group on, each
// group's head and words are laid out in the event buffer at the writer's
// position as the group first appears, and each item's value goes straight
// into its group's place there (the time-stamp group, which follows the
// groups, is gathered beside and copied in whole at the event's end).  An
// event whose next group does not fit the room left, or one that must wait
// for the next buffer, moves into the tables below and is written whole
// through the Tarquen writer, which never writes at or beyond the buffer's
// end: an event that does not fit the room left waits for the next buffer
// (the separator translator gathers it again from its separator; the
// time-stamp translator keeps its tables and writes it first next time).
// Only an event too large for any buffer is dropped, counted in badevents
// and in the losses, and told once per run in the sort log.
#include "vkn_translator.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "sort_input_plugin.h"
#include "tarquen_writer.h"

namespace vkn_translator {

char map_file[128];
const char variant[4] = "VKN";

namespace {

constexpr int kLabels = 8193;      // flag << 12 + label
constexpr int kGroups = 2048;
constexpr int kItems = 64;
constexpr int kMaxTimestamps = 8192;
constexpr int kScannerGroup = 255;
constexpr unsigned kPaddingLabel = 0xE5E;  // "^^" read as a sample header
constexpr uint32_t kWrapLimit = 25;        // a whole ts of 25 or less has wrapped
constexpr int kEndReserve = 200;
// Sample groups of one event waiting to be written (time-stamp modes).
constexpr std::size_t kStagedWords = 32768;

int groups_defined[kLabels];
int items_defined[kLabels];
int groups_len[kGroups];
// Each label index's place, group << 6 | item, or -1 when it has none
// (made with the two tables above).
int32_t label_place[kLabels];
int16_t VKNaddr_found[kGroups][kItems];
uint64_t items_present[kGroups];
// Each group as the event carries it (made with the map): the words it is
// written with, its head (a short group's one word, a long group's two)
// and its whole size with the pad to a 32-bit boundary.
uint16_t group_n[kGroups];
uint8_t group_head[kGroups];
uint16_t group_size[kGroups];
// Each group's first four words in the event: its head, then zeros.
uint64_t group_heads[kGroups];
// Where the words of each group found in the event lie: in place in the
// event buffer, or its table row.
uint16_t* group_at[kGroups];
// Whether events can be gathered in place: every mapped item lies within
// the words its group is written with (an item past them is kept in the
// table row, where nothing reads it).
bool in_place_ok = false;
// The event being gathered in place: whether it is (until it moves into the
// tables), its first word in the writer's buffer (its two header words
// come first), the end of the room the writer has, and where its groups
// begin (after the room kept for its sample and scanner groups).
struct InPlace {
  bool on = false;
  uint16_t* ev = nullptr;
  uint16_t* limit = nullptr;
  std::size_t first = 0;
} in_place;
// The writer of the translator call in progress.
tarquen::Writer* writer = nullptr;
int groups_found[kGroups];
int n_groups_found = 0;
// Words of the groups found, as the event carries them.
std::size_t group_words_found = 0;
// Each item's four words of the time-stamp group: group + (item << 11),
// then its time stamp's bits 47-32, 31-16 and 15-0.
uint16_t TSwords[kMaxTimestamps][4];
int n_TS = 0;
int event_timestamp_mode = kSeparator;
int tsjump = 1000;
int64_t TSevent = 1;
int64_t currentTShi = 0;
int64_t currentTS = 0;
int notfirstblock = 0;
int lastlabel = 0;
int scanner_position[5];
int scanner_info_found = 0;
int eventcounter = 0;
int output_event_size = 0;
int last_event_bytes = 0;

uint16_t staged[kStagedWords];
std::size_t n_staged = 0;
// Time-stamp modes: an ended event that did not fit the last buffer.
bool pending_event = false;
int64_t pending_ts = 0;
// The word at inptr starts an event already ended (no second decision).
bool resume_starts_event = false;

Losses lost;
bool told_large = false;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
// The input trace level, read as a call starts and with each new block.
int tr_level = 0;

uint64_t load64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
uint32_t w_ts(uint64_t w) { return static_cast<uint32_t>(w); }
uint16_t w_data(uint64_t w) { return static_cast<uint16_t>(w >> 32); }
unsigned w_label(uint64_t w) { return static_cast<unsigned>(w >> 48) & 0xFFF; }
unsigned w_flags(uint64_t w) { return static_cast<unsigned>(w >> 60) & 0xF; }
unsigned w_type(uint64_t w) { return static_cast<unsigned>(w >> 62); }
uint32_t w_info(uint64_t w) { return static_cast<uint32_t>(w >> 32) & 0xFFFFF; }
unsigned w_code(uint64_t w) { return static_cast<unsigned>(w >> 52) & 0xF; }
unsigned w_module(uint64_t w) { return static_cast<unsigned>(w >> 56) & 0x3F; }
constexpr unsigned kInfoType = 2, kDataType = 3;

void tell_once(const char* what) {
  if (told_large) return;
  told_large = true;
  char line[200];
  std::snprintf(line, sizeof line, "%s: %s (further ones this run are counted only)\n", variant, what);
  sort_message(line, 0);
}

void clear_event() {
  for (int k = 0; k < n_groups_found; ++k) items_present[groups_found[k]] = 0;
  n_groups_found = 0;
  n_TS = 0;
  n_staged = 0;
  group_words_found = 0;
  in_place.on = in_place_ok;
}

// Words a group is written with: its record count, within what the group
// form carries.
unsigned group_words(int g) {
  const int limit = g < 256 ? TARQUEN_MAX_GROUP_WORDS : kItems;
  return static_cast<unsigned>(groups_len[g] < limit ? groups_len[g] : limit);
}

// Words of a group as the event carries it: its head (a short group's one
// word, a long group's two), its words and the pad to a 32-bit boundary.
unsigned group_item_words(int g) {
  const unsigned n = group_words(g);
  return g < 256 ? 1 + n + (~n & 1) : 2 + n + (n & 1);
}

// Copies n 16-bit words, four at a time.
void copy_words(uint16_t* to, const void* from, std::size_t n) {
  const auto* f = static_cast<const unsigned char*>(from);
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) std::memcpy(to + k, f + 2 * k, 8);
  for (; k < n; ++k) std::memcpy(to + k, f + 2 * k, 2);
}

// Zeroes n words from `to` four at a time: up to three words past them may
// be zeroed too.
[[gnu::noinline]] void zero_fours(uint16_t* to, std::size_t n) {
  const uint64_t zero = 0;
  for (std::size_t k = 0; k < n; k += 4) std::memcpy(to + k, &zero, 8);
}

// The per-group sizes of the map's groups, and whether events can be
// gathered in place with it.
void size_groups() {
  for (int g = 0; g < kGroups; ++g) {
    group_n[g] = static_cast<uint16_t>(group_words(g));
    group_head[g] = g < 256 ? 1 : 2;
    group_size[g] = static_cast<uint16_t>(group_item_words(g));
    group_heads[g] = g < 256 ? static_cast<uint16_t>(TARQUEN_GROUP_WORD(g, group_n[g]))
                             : static_cast<uint16_t>(TARQUEN_LONG_GROUP_WORD(group_n[g])) | static_cast<uint64_t>(g) << 16;
  }
  in_place_ok = true;
  for (int i = 0; i < kLabels; ++i)
    if (label_place[i] >= 0 && (label_place[i] & 63) >= group_n[label_place[i] >> 6]) in_place_ok = false;
  in_place.on = in_place_ok;
}

// The event gathered in place moves into the tables (its next group does
// not fit the room left, it waits for the next buffer, or the buffer is
// handed back): each group's words into its row.
void to_tables() {
  if (in_place.on && n_groups_found > 0) {
    for (int k = 0; k < n_groups_found; ++k) {
      const int g = groups_found[k];
      copy_words(reinterpret_cast<uint16_t*>(VKNaddr_found[g]), group_at[g], group_n[g]);
      group_at[g] = reinterpret_cast<uint16_t*>(VKNaddr_found[g]);
    }
  }
  in_place.on = false;
}

// Eight bytes of zeros at `to`.
[[gnu::always_inline]] inline void zero4(uint16_t* to) {
  const uint64_t zero = 0;
  std::memcpy(to, &zero, 8);
}

// Group g's first item in an event gathered in the tables: its row's words
// start as 0 (the items not met), zeroed four at a time (the row holds
// whole fours; the words past the group's are never written).
[[gnu::noinline]] void open_group_in_tables(int g) {
  to_tables();
  zero_fours(reinterpret_cast<uint16_t*>(VKNaddr_found[g]), group_n[g]);
  group_at[g] = reinterpret_cast<uint16_t*>(VKNaddr_found[g]);
  groups_found[n_groups_found++] = g;
  group_words_found += group_size[g];
}

// The event's first group when it is gathered in place: the event starts
// at the writer's position, with room kept for what comes before its
// groups.
void start_in_place() {
  in_place.ev = writer->position();
  in_place.limit = in_place.ev + writer->room_words();
  in_place.first = 2 + n_staged + (event_timestamp_mode != kSeparator && scanner_info_found ? 6 : 0);
}

// Group g's first item in this event: in place its head and words (0, the
// items not met, and the pad) are laid out after the groups found before
// it, eight words at least zeroed at a time, room permitting; else the
// event moves into the tables.
[[gnu::always_inline]] inline void open_group(int g) {
  if (in_place.on) {
    if (n_groups_found == 0) start_in_place();
    uint16_t* const at = in_place.ev + in_place.first + group_words_found;
    const std::size_t size = group_size[g];
    if (at + (size <= 8 ? 8 : (size + 3) & ~std::size_t{3}) <= in_place.limit) {
      std::memcpy(at, &group_heads[g], 8);
      zero4(at + 4);
      if (size > 8) zero_fours(at + 8, size - 8);
      group_at[g] = at + group_head[g];
      groups_found[n_groups_found++] = g;
      group_words_found += size;
      return;
    }
  }
  open_group_in_tables(g);
}

// Records one value of group g and item `item` (a mapped label's place):
// the value into its group's place, the four words of the time-stamp group
// (group + (item << 11), then the time stamp's bits 47-32, 31-16 and 15-0)
// beside.
[[gnu::always_inline]] inline void capture(int g, int item, uint16_t value, int64_t ts) {
  if (items_present[g] == 0) open_group(g);
  if (n_TS < kMaxTimestamps) {
    const uint64_t t = static_cast<uint64_t>(ts);
    const uint32_t low = static_cast<uint32_t>(t);
    const uint64_t r = static_cast<uint64_t>(static_cast<uint16_t>(g + (item << 11))) | (t >> 32 & 0xFFFF) << 16 |
                       static_cast<uint64_t>((low >> 16) | (low << 16)) << 32;
    std::memcpy(TSwords[n_TS], &r, 8);
    ++n_TS;
  } else {
    ++lost.items;
  }
  items_present[g] |= uint64_t{1} << item;
  group_at[g][item] = value;
}

enum class Emit { kWritten, kNoRoom, kDropped };

// The gathered event's items (sample groups, scanner group, data groups,
// time-stamp group): in place at `o` in room reserved for all of them
// (kChecked false: the end of what was written), or each through the
// checked writer.
template <bool kChecked>
uint16_t* write_items(tarquen::Writer& w, uint16_t* o, bool timestamp_mode) {
  // Sample groups, staged as whole long groups.
  if constexpr (kChecked) {
    for (std::size_t k = 0; k < n_staged;) {
      const unsigned n = staged[k] & 0x3FFF;
      w.long_group(staged[k + 1], &staged[k + 2], n);
      k += 2 + n;
    }
  } else if (n_staged != 0) {
    std::memcpy(o, staged, 2 * n_staged);
    o += n_staged;
  }
  if (timestamp_mode && scanner_info_found) {
    uint16_t s[5];
    for (int k = 0; k < 5; ++k) s[k] = static_cast<uint16_t>(scanner_position[k]);
    if constexpr (kChecked) {
      w.short_group(kScannerGroup, s, 5);
    } else {
      *o++ = static_cast<uint16_t>(TARQUEN_GROUP_WORD(kScannerGroup, 5));
      std::memcpy(o, s, sizeof s);
      o += 5;
    }
  }
  for (int k = 0; k < n_groups_found; ++k) {
    const int g = groups_found[k];
    const unsigned n = group_words(g);
    const uint16_t* v = reinterpret_cast<const uint16_t*>(VKNaddr_found[g]);
    if constexpr (kChecked) {
      if (g < 256)
        w.short_group(static_cast<unsigned>(g), v, n);
      else
        w.long_group(static_cast<unsigned>(g), v, n);
    } else {
      if (g < 256) {
        *o++ = static_cast<uint16_t>(TARQUEN_GROUP_WORD(g, n));
      } else {
        *o++ = static_cast<uint16_t>(TARQUEN_LONG_GROUP_WORD(n));
        *o++ = static_cast<uint16_t>(g);
      }
      copy_words(o, v, n);
      o += n;
      if (((g < 256) ? ~n : n) & 1) *o++ = 0;
    }
  }
  if (timestamp_mode || n_TS > 0) {
    const unsigned words = 4u * static_cast<unsigned>(n_TS);
    if constexpr (kChecked) {
      if (w.long_group_header(TARQUEN_TIMESTAMP_GROUP, words))
        for (int k = 0; k < n_TS; ++k)
          for (int i = 0; i < 4; ++i) w.word(TSwords[k][i]);
    } else {
      *o++ = static_cast<uint16_t>(TARQUEN_LONG_GROUP_WORD(words));
      *o++ = static_cast<uint16_t>(TARQUEN_TIMESTAMP_GROUP);
      copy_words(o, TSwords, words);
      o += words;
    }
  }
  return o;
}

// Copies the first n records of the time-stamp group to `to`: the few of an
// event of a few items one by one, more at once.
[[gnu::always_inline]] inline void copy_records(uint16_t* to, int n) {
  if (n > 4) {
    std::memcpy(to, TSwords, 8 * static_cast<std::size_t>(n));
    return;
  }
  switch (n) {
    case 4: std::memcpy(to + 12, TSwords[3], 8); [[fallthrough]];
    case 3: std::memcpy(to + 8, TSwords[2], 8); [[fallthrough]];
    case 2: std::memcpy(to + 4, TSwords[1], 8); [[fallthrough]];
    case 1: std::memcpy(to, TSwords[0], 8); [[fallthrough]];
    default: break;
  }
}

// The event gathered in place made whole at `o` (after its header words),
// in the room reserved for all of it: its groups moved up when sample or
// scanner groups came after the first of them, the sample and scanner
// groups before them, the time-stamp group after them.  The end of what
// was written.
[[gnu::always_inline]] inline uint16_t* finish_in_place(uint16_t* o, bool timestamp_mode) {
  const bool scanner = timestamp_mode && scanner_info_found;
  const std::size_t first = 2 + n_staged + (scanner ? 6 : 0);
  uint16_t* const ev = in_place.ev;
  if (first != in_place.first) std::memmove(ev + first, ev + in_place.first, 2 * group_words_found);
  if (n_staged != 0) {
    std::memcpy(o, staged, 2 * n_staged);
    o += n_staged;
  }
  if (scanner) {
    *o++ = static_cast<uint16_t>(TARQUEN_GROUP_WORD(kScannerGroup, 5));
    for (int k = 0; k < 5; ++k) *o++ = static_cast<uint16_t>(scanner_position[k]);
  }
  o += group_words_found;
  if (timestamp_mode || n_TS > 0) {
    const unsigned words = 4u * static_cast<unsigned>(n_TS);
    *o++ = static_cast<uint16_t>(TARQUEN_LONG_GROUP_WORD(words));
    *o++ = static_cast<uint16_t>(TARQUEN_TIMESTAMP_GROUP);
    copy_records(o, n_TS);
    o += words;
  }
  in_place.on = false;
  return o;
}

Emit output_event_from_tables(tarquen::Writer& w, bool timestamp_mode);

// Writes the gathered event and clears the tables, unless it waits for room.
[[gnu::always_inline]] inline Emit output_event(tarquen::Writer& w, bool timestamp_mode) {
  if (in_place.on && n_groups_found > 0 && in_place.ev == w.position()) {
    // Gathered in place: written where it lies when all of it fits there
    // and its length and time-stamp group's count can be carried.
    const std::size_t words = n_staged + (timestamp_mode && scanner_info_found ? 6 : 0) + group_words_found +
                              (timestamp_mode || n_TS > 0 ? 2 + 4 * static_cast<std::size_t>(n_TS) : 0);
    if (4 * static_cast<std::size_t>(n_TS) <= tarquen::kMaxLongWords && 2 + words <= w.room_words() &&
        2 * (2 + words) <= tarquen::kMaxEventBytes) {
      const std::size_t bytes = w.put_event(finish_in_place(w.position() + 2, timestamp_mode));
      if (timestamp_mode) ++eventcounter;
      ++goodevents;
      last_event_bytes = static_cast<int>(bytes);
      if (last_event_bytes > output_event_size) output_event_size = last_event_bytes;
      clear_event();
      return Emit::kWritten;
    }
  }
  return output_event_from_tables(w, timestamp_mode);
}

// output_event's way for an event gathered in the tables, or one that does
// not fit where it was gathered in place.
[[gnu::noinline]] Emit output_event_from_tables(tarquen::Writer& w, bool timestamp_mode) {
  const bool empty_buffer = w.used_bytes() == 0;
  // From the tables: the items in place when they fit and the stream
  // carries them all (the time-stamp group within a long group's count),
  // else each checked.
  to_tables();
  const bool ts_group = timestamp_mode || n_TS > 0;
  const std::size_t words = n_staged + (timestamp_mode && scanner_info_found ? 6 : 0) + group_words_found +
                            (ts_group ? 2 + 4 * static_cast<std::size_t>(n_TS) : 0);
  w.begin_event();
  uint16_t* const o = 4 * static_cast<std::size_t>(n_TS) <= tarquen::kMaxLongWords ? w.reserve(words) : nullptr;
  if (o != nullptr)
    w.commit(write_items<false>(w, o, timestamp_mode));
  else
    write_items<true>(w, nullptr, timestamp_mode);
  // An event with no item (its header alone) is not written.
  if (w.event_bytes() <= 4) {
    w.drop_event();
    ++badevents;
    if (timestamp_mode) ++eventcounter;
    clear_event();
    return Emit::kDropped;
  }
  const std::size_t bytes = w.end_event();
  if (bytes == 0 && w.out_of_room() && !empty_buffer) return Emit::kNoRoom;
  if (timestamp_mode) ++eventcounter;
  if (bytes == 0) {
    // Too large for any buffer, or for the stream's length words.
    ++badevents;
    ++lost.events;
    if (tr_level >= 1)
      std::printf("%s handler: event of %d items and %zu sample words too large, dropped\n", variant, n_TS, n_staged);
    tell_once("an event too large for one Tarquen event was dropped");
    clear_event();
    return Emit::kDropped;
  }
  ++goodevents;
  last_event_bytes = static_cast<int>(bytes);
  if (last_event_bytes > output_event_size) output_event_size = last_event_bytes;
  clear_event();
  return Emit::kWritten;
}

// Ends the buffer (Writer::finish); an event still gathered in place moves
// into the tables first, as the buffer goes back to the host.
int finish(tarquen::Writer& w) {
  to_tables();
  return w.finish();
}

// A translator call begins: the writer events are gathered at, and the
// event to come gathered in place unless one is being gathered already.
void begin_call(tarquen::Writer& w) {
  writer = &w;
  if (n_groups_found == 0) in_place.on = in_place_ok;
}

// Room for the largest event seen so far and the reserve.
bool room_for_next(short* outend, uint16_t* pos) {
  const std::ptrdiff_t left = reinterpret_cast<const char*>(outend) - reinterpret_cast<const char*>(pos);
  return left > static_cast<std::ptrdiff_t>(output_event_size) + kEndReserve;
}

// The current block's words, [p, end) in whole 8-byte items.
struct Input {
  const unsigned char* p = nullptr;
  const unsigned char* end = nullptr;
  void load() {
    tarquen::WordSpan s = tarquen::WordSpan::of(inptr, inend);
    p = s.pos;
    end = s.end;
  }
  short* at() const { return reinterpret_cast<short*>(const_cast<unsigned char*>(p)); }
};

// The pull loop's fetch: a new block (above 0) or the host's end value.
int next_block(int stream, Input& in, const char* form) {
  if (tr_level >= 2) std::printf(form, variant, static_cast<const void*>(in.p), static_cast<const void*>(in.end), goodevents, badevents);
  const int r = input_get_next_block(stream);
  if (r > 0) in.load();
  tr_level = trace();
  return r;
}

// ---- separator mode ------------------------------------------------------------

// Separator mode's marks of the groups an event in place has met: a group
// is met in the event whose number it holds.
uint32_t group_mark[kGroups];
uint32_t event_number = 0;

// Events of separator mode written in place in one pass over their words,
// from the one at *p (after its separator, whose information word gave
// base_info and base_ts) on through those that follow it in the block, as
// long as they fit the room left and ask for no trace lines (the caller's
// part).  An event holding no item is dropped as the tables' path drops
// it.  Stops, with *p after the last event taken, at the block's end (0),
// when the room left is too little for another event (1), or at an event
// the tables' path must take (2: a group or its time stamps do not fit, or
// too many time stamps for their group), *p then at its first word and
// *info its separator or information word.  A group met for the first time
// in an event gets its head and zeros in one or two stores; each item is a
// store of its value into its group's place and a store of its time-stamp
// record; the records, gathered beside, follow the groups.
int separator_events_in_place(tarquen::Writer& w, short* outend, const unsigned char** pp, const unsigned char* end,
                              uint64_t* info) {
  const unsigned char* p = *pp;
  for (;;) {
    if (++event_number == 0) {
      std::fill(std::begin(group_mark), std::end(group_mark), 0u);
      event_number = 1;
    }
    const uint32_t mark = event_number;
    uint16_t* const ev = w.position();
    uint16_t* const limit = ev + w.room_words();
    uint16_t* o = ev + 2;
    int stamps = 0;
    // The time stamp's bits 47-32 in place, and its bits 31-28.
    uint64_t ts_high = static_cast<uint64_t>(w_info(*info) & 0xFFFF) << 16;
    uint32_t ts_top = w_ts(*info) & 0xF0000000u;
    const unsigned char* q = p;
    bool separator = false;
    while (q < end) {
      const uint64_t word = load64(q);
      const unsigned type = w_type(word);
      if (type == kDataType) {
        const int32_t place = label_place[w_label(word)];
        q += 8;
        if (place < 0) continue;
        const int g = place >> 6, item = place & 63;
        if (group_mark[g] != mark) {
          const std::size_t size = group_size[g];
          if (o + (size <= 8 ? 8 : (size + 3) & ~std::size_t{3}) > limit) {
            *pp = p;
            return 2;
          }
          std::memcpy(o, &group_heads[g], 8);
          zero4(o + 4);
          if (size > 8) zero_fours(o + 8, size - 8);
          group_at[g] = o + group_head[g];
          group_mark[g] = mark;
          o += size;
        }
        const uint32_t low = ts_top | (static_cast<uint32_t>(word) & 0x0FFFFFFFu);
        const uint64_t r = static_cast<uint64_t>(static_cast<uint16_t>(g + (item << 11))) | ts_high |
                           static_cast<uint64_t>((low >> 16) | (low << 16)) << 32;
        std::memcpy(TSwords[stamps++], &r, 8);
        group_at[g][item] = w_data(word);
        continue;
      }
      if (type == kInfoType) {
        if (w_code(word) == 15) {
          separator = true;
          break;
        }
        ts_high = static_cast<uint64_t>(w_info(word) & 0xFFFF) << 16;
        ts_top = w_ts(word) & 0xF0000000u;
        q += 8;
        continue;
      }
      // A sample block: its header and n / 4 words, within the block.
      const std::size_t words = w_data(word) / 4u;
      const std::size_t left = static_cast<std::size_t>(end - q) / 8 - 1;
      q += 8 * (1 + (words < left ? words : left));
    }
    if (stamps == 0) {
      ++badevents;
    } else {
      const std::size_t ts_words = 4 * static_cast<std::size_t>(stamps);
      if (ts_words > tarquen::kMaxLongWords || o + 2 + ts_words > limit ||
          2 * static_cast<std::size_t>(o + 2 + ts_words - ev) > tarquen::kMaxEventBytes) {
        *pp = p;
        return 2;
      }
      o[0] = static_cast<uint16_t>(TARQUEN_LONG_GROUP_WORD(ts_words));
      o[1] = static_cast<uint16_t>(TARQUEN_TIMESTAMP_GROUP);
      copy_records(o + 2, stamps);
      ++goodevents;
      last_event_bytes = static_cast<int>(w.put_event(o + 2 + ts_words));
      if (last_event_bytes > output_event_size) output_event_size = last_event_bytes;
    }
    // The event ends at the next separator (the next event's first word)
    // or at the block's end.
    *pp = q;
    if (!room_for_next(outend, w.position())) return 1;
    if (!separator) return 0;
    *info = load64(q);
    p = q + 8;
  }
}

int tarquen_translator_e(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  begin_call(w);
  Input in;
  in.load();
  constexpr const char* kNext = "%s handler: Next Block %p %p ... events %d bad %d\n";
  for (;;) {
    clear_event();
    // Find the next separator.
    uint64_t word = 0;
    for (;;) {
      if (in.p >= in.end) {
        const int r = next_block(stream, in, kNext);
        if (r > 0) continue;
        if (w.events() == 0) {
          if (tr_level >= 1) std::printf("%s handler: 1 End Block ... events %d bad %d\n", variant, goodevents, badevents);
          return r;
        }
        return finish(w);
      }
      word = load64(in.p);
      if (w_type(word) == kInfoType && w_code(word) == 15) break;
      if (w_type(word) != kInfoType && tr_level >= 2)
        std::printf("%s format1: Rawptr %p Rawend %p %16" PRIx64 " ... flags %x\n", variant,
                    static_cast<const void*>(in.p), static_cast<const void*>(in.end), word, w_flags(word));
      in.p += 8;
    }
    const unsigned char* separator = in.p;
    in.p += 8;
    uint32_t base_info = w_info(word);
    uint32_t base_ts = w_ts(word);
    if (tr_level < 2 && in_place_ok) {
      uint64_t info = word;
      const int r = separator_events_in_place(w, outend, &in.p, in.end, &info);
      if (r == 1) {
        inptr = in.at();
        if (tr_level >= 1) std::printf("%s handler: 2 End Block ... events %d bad %d\n", variant, goodevents, badevents);
        return finish(w);
      }
      if (r == 0) continue;
      // The event at in.p, after the separator or information word `info`,
      // goes the tables' way.
      separator = in.p - 8;
      base_info = w_info(info);
      base_ts = w_ts(info);
    }
    // The event's words: up to the next separator or the block's end.
    while (in.p < in.end) {
      word = load64(in.p);
      const unsigned type = w_type(word);
      if (type == kInfoType) {
        if (w_code(word) == 15) break;
        base_info = w_info(word);
        base_ts = w_ts(word);
        if (tr_level >= 4)
          std::printf("%s handler: Cluster Header (cluster %d) TS %llx\n", variant, w_module(word),
                      static_cast<unsigned long long>((static_cast<uint64_t>(base_info) << 32) + base_ts));
        in.p += 8;
        continue;
      }
      if (type == kDataType) {
        const int index = static_cast<int>(w_label(word));
        const int32_t place = label_place[index];
        if (place < 0) {
          if (tr_level >= 2)
            std::printf("%s handler: data skipped, label %d group %d item %d\n", variant, index, groups_defined[index],
                        items_defined[index]);
        } else {
          const int64_t ts = static_cast<int64_t>((static_cast<uint64_t>(base_info) << 32) + (base_ts & 0xF0000000u) +
                                                  (w_ts(word) & 0x0FFFFFFFu));
          capture(place >> 6, place & 63, w_data(word), ts);
        }
        in.p += 8;
        continue;
      }
      // A sample block: its header and n / 4 words, within the block.
      const std::size_t words = w_data(word) / 4u;
      const std::size_t left = static_cast<std::size_t>(in.end - in.p) / 8 - 1;
      in.p += 8 * (1 + (words < left ? words : left));
    }
    const Emit e = output_event(w, false);
    if (e == Emit::kNoRoom) {
      // Gathered again from its separator at the next call.
      clear_event();
      inptr = reinterpret_cast<short*>(const_cast<unsigned char*>(separator));
      if (tr_level >= 1) std::printf("%s handler: 2 End Block ... events %d bad %d\n", variant, goodevents, badevents);
      return finish(w);
    }
    if (!room_for_next(outend, w.position())) {
      inptr = in.at();
      if (tr_level >= 1) std::printf("%s handler: 2 End Block ... events %d bad %d\n", variant, goodevents, badevents);
      return finish(w);
    }
    if (tr_level >= 5) std::printf("%s handler: Next Event\n", variant);
  }
}

// ---- time-stamp modes ------------------------------------------------------------

// Ends the block early at a word of all ones or "^^^^" in its first bytes.
bool block_ends_at(uint64_t word) {
  const uint32_t low = static_cast<uint32_t>(word);
  return low == 0xFFFFFFFFu || low == 0x5E5E5E5Eu;
}

// Stages a sample group: header word, group, then the n / 4 words' samples
// as they lie, read on across block ends.  False when the input ended
// inside it (nothing staged) with the host's end value in *end_value.
bool stage_samples(int stream, Input& in, uint64_t header, int* end_value) {
  const std::size_t words = w_data(header) / 4u;
  const int group = groups_defined[0x1000 + w_label(header)];
  in.p += 8;
  const std::size_t samples = 4 * words;
  const bool keep = group >= 0 && samples <= tarquen::kMaxLongWords && n_staged + 2 + samples <= kStagedWords;
  if (!keep && group >= 0) {
    ++lost.sample_blocks;
    if (tr_level >= 1) std::printf("%s handler: sample block of %zu samples does not fit the event, skipped\n", variant, samples);
    tell_once("a sample block too long for the event stream was skipped");
  }
  const std::size_t start = n_staged;
  if (keep) {
    staged[n_staged++] = static_cast<uint16_t>(TARQUEN_LONG_GROUP_WORD(samples));
    staged[n_staged++] = static_cast<uint16_t>(group);
  }
  for (std::size_t k = 0; k < words; ++k) {
    while (in.p >= in.end) {
      const int r = next_block(stream, in, "%s handler: Next Block: ptr %p end %p ... events %d bad %d\n");
      if (r <= 0) {
        n_staged = start;
        *end_value = r;
        return false;
      }
    }
    if (keep) {
      std::memcpy(&staged[n_staged], in.p, 8);
      n_staged += 4;
    }
    in.p += 8;
  }
  if (tr_level >= 4)
    std::printf("%s handler data: label %d TS %llx out %p nsamples %zu\n", variant, w_label(header),
                static_cast<unsigned long long>(currentTS), static_cast<const void*>(staged + start), samples);
  return true;
}

int end_of_input(tarquen::Writer& w, int r, short* out) {
  // The event being gathered is cut off by the end of the input: dropped
  // and counted, and its tables cleared so that it does not run into the
  // first event of what follows.
  if (n_groups_found > 0 || n_staged > 0) {
    ++lost.cut_events;
    ++badevents;
    clear_event();
    char line[160];
    std::snprintf(line, sizeof line, "%s: the event cut off by the end of the input was dropped (events %d bad %d)\n",
                  variant, goodevents, badevents);
    sort_message(line, 0);
  }
  if (w.events() == 0) {
    if (tr_level >= 1) std::printf("%s handler: 1 End Block ... events %d bad %d\n", variant, goodevents, badevents);
    return r;
  }
  const int len = finish(w);
  std::printf("%s handler: out %p outstart %p len %d\n", variant, static_cast<void*>(w.position()), static_cast<void*>(out), len);
  return len;
}

// One translator for each time-stamp mode (kMode), so that the mode's rule
// is decided once, not at every word.
template <int kMode>
int tarquen_translator_t(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  begin_call(w);
  Input in;
  in.load();
  bool starts_event = resume_starts_event;
  resume_starts_event = false;
  if (pending_event) {
    pending_event = false;
    output_event(w, true);  // an empty buffer: written, or dropped when too large
    TSevent = pending_ts;
    starts_event = true;
  }
  for (;;) {
    if (in.p >= in.end) {
      const int r = next_block(stream, in, "%s handler: Next Block: ptr %p end %p ... events %d bad %d\n");
      if (r > 0) continue;
      return end_of_input(w, r, out);
    }
    const uint64_t word = load64(in.p);
    if (block_ends_at(word)) {
      in.p = in.end;
      continue;
    }
    const unsigned type = w_type(word);
    if (type == kInfoType) {
      const unsigned code = w_code(word);
      if (code == 3 || code == 4 || code == 7) {
        currentTShi = static_cast<int64_t>(w_info(word)) << 28;
      } else if (code == 8) {
        const unsigned index = (w_info(word) >> 16) & 0xF;
        if (index < 5) scanner_position[index] = static_cast<int>(w_info(word) & 0xFFFF);
        scanner_info_found = 1;
      }
      in.p += 8;
      continue;
    }
    const uint32_t ts32 = w_ts(word);
    currentTS = ts32 <= kWrapLimit ? currentTShi + 0x10000000 + ts32 : currentTShi + (ts32 & 0x0FFFFFFF);
    if (currentTS + 10 < TSevent) TSevent = currentTS;
    if (!notfirstblock) {
      TSevent = currentTS;
      notfirstblock = 1;
    }
    const bool is_data = type == kDataType;
    const unsigned label = w_label(word);
    const int index = static_cast<int>(label);
    const int32_t place = is_data ? label_place[index] : -1;
    const bool mapped = place >= 0;
    bool ends = false;
    if (!starts_event) {
      if constexpr (kMode == kTimestampJump) {
        ends = currentTS > TSevent + tsjump;
      } else if constexpr (kMode == kLabelDrop) {
        if (is_data && static_cast<int>(label) < lastlabel) {
          ends = true;
          if (tr_level >= 1) std::printf("Current label %d last %d\n", label, lastlabel);
        }
      } else if constexpr (kMode == kLabelDropJump) {
        ends = is_data && static_cast<int>(label) < lastlabel && currentTS > TSevent + tsjump && n_TS > 2;
      }
      if (!ends && mapped && ((items_present[place >> 6] >> (place & 63)) & 1) != 0) {
        ends = true;
        if (tr_level >= 1) std::printf("Event %d: label %d duplicated\n", eventcounter, label);
      }
    }
    starts_event = false;
    if (ends) {
      if (n_groups_found > 0) {
        if (output_event(w, true) == Emit::kNoRoom) {
          pending_event = true;
          pending_ts = currentTS;
          inptr = in.at();
          if (tr_level >= 1)
            std::printf("%s handler: 2 End Block ... events %d bad %d length %zu\n", variant, goodevents, badevents, w.used_bytes() + 4);
          return finish(w);
        }
        if (tr_level >= 1 && (last_event_bytes < 12000 || last_event_bytes > 13000))
          std::printf("VKN_t3 %8d: %16llx event size %d start %p out %p evstart %p\n", eventcounter,
                      static_cast<unsigned long long>(TSevent), last_event_bytes, static_cast<void*>(out),
                      static_cast<void*>(w.position()), static_cast<void*>(w.position()));
      }
      TSevent = currentTS;
      if (!room_for_next(outend, w.position())) {
        inptr = in.at();
        resume_starts_event = true;
        if (tr_level >= 1)
          std::printf("%s handler: 2 End Block ... events %d bad %d length %zu\n", variant, goodevents, badevents, w.used_bytes() + 4);
        return finish(w);
      }
    }
    if (tr_level >= 3)
      std::printf("%s handler %p: %llx Event Header TS %llx now %llx outbuf %p flags %d\n", variant,
                  static_cast<const void*>(in.p), static_cast<unsigned long long>(word),
                  static_cast<unsigned long long>(TSevent), static_cast<unsigned long long>(currentTS),
                  static_cast<void*>(w.position()), w_flags(word));
    if (is_data) {
      lastlabel = static_cast<int>(label);
      if (!mapped) {
        if (tr_level >= 3)
          std::printf("%s handler: data skipped, label %d group %d item %d\n", variant, index, groups_defined[index],
                      items_defined[index]);
      } else {
        // The two lower flag bits go into the value's top bits.
        const unsigned low = w_flags(word) & 3;
        const uint16_t value = static_cast<uint16_t>((w_data(word) & 0x3FFF) | (low & 1) << 15 | (low & 2) << 13);
        if (tr_level >= 3)
          std::printf("%s handler data: %p  %04x label %d group %d item %d TS %llx\n", variant,
                      static_cast<const void*>(in.p), value, label, groups_defined[index], items_defined[index],
                      static_cast<unsigned long long>(currentTS));
        capture(place >> 6, place & 63, value, currentTS);
      }
      in.p += 8;
      continue;
    }
    if (label == kPaddingLabel) {
      in.p += 8;
      continue;
    }
    int r = 0;
    if (!stage_samples(stream, in, word, &r)) return end_of_input(w, r, out);
  }
}

const char* mode_message(int mode) {
  switch (mode) {
    case kLabelDrop: return "Event defined by jump to lower label ...\n";
    case kLabelDropJump: return "Event defined by timestamp + lower label jump ...\n";
    case kTimestampJump: return nullptr;
    default: return "Event defined by Event Builder grenerated separator...\n";
  }
}

void set_mode(int mode) {
  event_timestamp_mode = mode;
  if (mode == kTimestampJump)
    std::printf("Event defined by timestamp jump of %d ...\n", tsjump);
  else
    std::fputs(mode_message(mode), stdout);
}

// A "#" line: the event mode.
void mode_line(const char* line) {
  char word[256];
  int a = 0, b = 0;
  if (std::sscanf(line + 1, "%255s %d %d", word, &a, &b) == 3) {
    tsjump = b;
    set_mode(a == 1 || a == 2 || a == 3 ? a : kSeparator);
  } else if (std::sscanf(line + 1, "%255s", word) == 1 && std::strncmp(word, "by_timestamp", 12) == 0) {
    tsjump = std::strlen(line) > 14 ? static_cast<int>(std::strtol(line + 14, nullptr, 10)) : 0;
    set_mode(kTimestampJump);
  } else {
    set_mode(kSeparator);
  }
}

}  // namespace

int cf_file_init() {
  if (map_file[0] == '\0') {
    std::printf("%s init:Config Map file not specified ... \n ", variant);
    return -1;
  }
  FILE* f = std::fopen(map_file, "r");
  if (f == nullptr) {
    std::printf("%s init: File open error <%s> ... \n ", variant, map_file);
    return -1;
  }
  std::fill(std::begin(groups_len), std::end(groups_len), 0);
  std::fill(std::begin(groups_defined), std::end(groups_defined), -1);
  std::fill(std::begin(items_defined), std::end(items_defined), -1);
  event_timestamp_mode = kSeparator;
  char line[256];
  int result = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::size_t len = std::strlen(line);
    bool line_end = len > 0 && line[len - 1] == '\n';
    // A line longer than the buffer: the rest is dropped, not read as records.
    if (!line_end && len == sizeof line - 1) {
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
      line_end = true;
    }
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    const char* s = line;
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '#') {
      mode_line(s);
      continue;
    }
    // Only a last line without a line end may hold nothing but blanks.
    if (*s == '\0' && !line_end) break;
    if (trace() >= 5) std::printf("%s init: Record <%s>\n", variant, line);
    char name[256];
    int label = 0, flag = 0, group = 0, item = 0;
    const int n = std::sscanf(s, "%255s %d %d %d %d", name, &label, &flag, &group, &item);
    if (trace() >= 5) std::printf("%s init: %s ... ret %d\n", variant, name, n);
    if (n < 5) {
      std::printf("%s init: Invalid config record <%s> n=%d\n", variant, line, n);
      result = -1;
      break;
    }
    if (label < 0 || label > 4095 || group < 0 || group >= kGroups) {
      std::printf("%s init: group number found %d\n", variant, group);
      continue;
    }
    if (item < 0 || item >= kItems || (group < 256 && item >= TARQUEN_MAX_GROUP_WORDS)) {
      std::printf("%s init: item number found %d\n", variant, item);
      continue;
    }
    const int index = ((flag == 1 ? 1 : 0) << 12) + label;
    groups_defined[index] = group;
    items_defined[index] = item;
    ++groups_len[group];
  }
  std::fclose(f);
  for (int i = 0; i < kLabels; ++i)
    label_place[i] = groups_defined[i] < 0 || items_defined[i] < 0 ? -1 : groups_defined[i] << 6 | items_defined[i];
  size_groups();
  if (result == 0) {
    for (int g = 0; g < kGroups; ++g) {
      if (groups_len[g] > static_cast<int>(group_words(g)))
        std::printf("%s init: group %d has %d records, %u items are written\n", variant, g, groups_len[g], group_words(g));
    }
  }
  return result;
}

void reset() {
  n_groups_found = kGroups;
  for (int g = 0; g < kGroups; ++g) groups_found[g] = g;
  clear_event();
  event_timestamp_mode = kSeparator;
  tsjump = 1000;
  TSevent = 1;
  currentTShi = currentTS = 0;
  notfirstblock = lastlabel = scanner_info_found = eventcounter = output_event_size = last_event_bytes = 0;
  pending_event = resume_starts_event = told_large = false;
  lost = Losses{};
}

int event_mode() { return event_timestamp_mode; }
int timestamp_window() { return tsjump; }
int group_of(int index) { return index >= 0 && index < kLabels ? groups_defined[index] : -1; }
int item_of(int index) { return index >= 0 && index < kLabels ? items_defined[index] : -1; }
Losses losses() { return lost; }

void lower_case(char* text, int length) {
  for (int k = 0; k < length && text[k] != '\0'; ++k)
    text[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
}

}  // namespace vkn_translator

using namespace vkn_translator;

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) {
  std::memset(scanner_position, 0, sizeof scanner_position);
  scanner_info_found = 0;
  told_large = false;
  const int r = cf_file_init();
  std::printf("%s format translator init completed ... retcode %d\n", variant, r);
  if (trace() >= 5) {
    for (int i = 0; i < kLabels; ++i)
      if (groups_defined[i] >= 0)
        std::printf("%s format init: i %d group %d item %d ...\n", variant, i, groups_defined[i], items_defined[i]);
  }
  // The writer never passes the buffer's end; the host puts its reserve
  // back at every load.
  translated_block_hwm = 0;
  notfirstblock = 0;
  return r;
}

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tr_level = trace();
  switch (event_timestamp_mode) {
    case kTimestampJump: return tarquen_translator_t<kTimestampJump>(stream, out, outend);
    case kLabelDrop: return tarquen_translator_t<kLabelDrop>(stream, out, outend);
    case kLabelDropJump: return tarquen_translator_t<kLabelDropJump>(stream, out, outend);
    default: return tarquen_translator_e(stream, out, outend);
  }
}

}  // extern "C"
