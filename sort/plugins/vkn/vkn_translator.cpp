// The VKN format translator (see vkn_translator.h).
//
// Events are gathered in the tables below and written whole through the
// Tarquen writer, which never writes at or beyond the buffer's end: an
// event that does not fit the room left waits for the next buffer (the
// separator translator gathers it again from its separator; the time-stamp
// translator keeps its tables and writes it first next time).  Only an
// event too large for any buffer is dropped, counted in badevents and in
// the losses, and told once per run in the sort log.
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

// Records one value of group g and item `item` (a mapped label's place).
[[gnu::always_inline]] inline void capture(int g, int item, uint16_t value, int64_t ts) {
  if (items_present[g] == 0) {
    // Its words start as 0 (the items not met), zeroed four at a time (the
    // row holds whole fours; the words past the group's are never written).
    int16_t* row = VKNaddr_found[g];
    const uint64_t zero = 0;
    for (unsigned k = 0, n = group_words(g); k < n; k += 4) std::memcpy(row + k, &zero, 8);
    groups_found[n_groups_found++] = g;
    group_words_found += group_item_words(g);
  }
  if (n_TS < kMaxTimestamps) {
    // The time-stamp group's four words of the item.
    const uint64_t t = static_cast<uint64_t>(ts);
    uint16_t* r = TSwords[n_TS];
    r[0] = static_cast<uint16_t>(g + (item << 11));
    r[1] = static_cast<uint16_t>(t >> 32);
    r[2] = static_cast<uint16_t>(t >> 16);
    r[3] = static_cast<uint16_t>(t);
    ++n_TS;
  } else {
    ++lost.items;
  }
  items_present[g] |= uint64_t{1} << item;
  VKNaddr_found[g][item] = static_cast<int16_t>(value);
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

// Writes the gathered event and clears the tables, unless it waits for room.
Emit output_event(tarquen::Writer& w, bool timestamp_mode) {
  const bool empty_buffer = w.used_bytes() == 0;
  w.begin_event();
  // The items in place when they fit and the stream carries them all (the
  // time-stamp group within a long group's count), else each checked.
  const bool ts_group = timestamp_mode || n_TS > 0;
  const std::size_t words = n_staged + (timestamp_mode && scanner_info_found ? 6 : 0) + group_words_found +
                            (ts_group ? 2 + 4 * static_cast<std::size_t>(n_TS) : 0);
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

int tarquen_translator_e(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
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
        return w.finish();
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
      return w.finish();
    }
    if (!room_for_next(outend, w.position())) {
      inptr = in.at();
      if (tr_level >= 1) std::printf("%s handler: 2 End Block ... events %d bad %d\n", variant, goodevents, badevents);
      return w.finish();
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
  if (w.events() == 0) {
    if (tr_level >= 1) std::printf("%s handler: 1 End Block ... events %d bad %d\n", variant, goodevents, badevents);
    return r;
  }
  const int len = w.finish();
  std::printf("%s handler: out %p outstart %p len %d\n", variant, static_cast<void*>(w.position()), static_cast<void*>(out), len);
  return len;
}

int tarquen_translator_t(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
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
      switch (event_timestamp_mode) {
        case kTimestampJump:
          ends = currentTS > TSevent + tsjump;
          break;
        case kLabelDrop:
          if (is_data && static_cast<int>(label) < lastlabel) {
            ends = true;
            if (tr_level >= 1) std::printf("Current label %d last %d\n", label, lastlabel);
          }
          break;
        case kLabelDropJump:
          ends = is_data && static_cast<int>(label) < lastlabel && currentTS > TSevent + tsjump && n_TS > 2;
          break;
        default:
          break;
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
          return w.finish();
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
        return w.finish();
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
        const uint16_t value = static_cast<uint16_t>((w_data(word) & 0x3FFF) | ((low & 1) ? 0x8000 : 0) | ((low & 2) ? 0x4000 : 0));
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
  return event_timestamp_mode == kSeparator ? tarquen_translator_e(stream, out, outend)
                                            : tarquen_translator_t(stream, out, outend);
}

}  // extern "C"
