// The Tarquen event unpacker and the small event utilities: the bit
// counter, the counted-list length, the random generator and the empty
// spectrum synchronisation.
//
// The unpacker walks the current event block in place.  An event is a
// start word 0xFFFF, a length word L (0: no further event in the block;
// 0xFFFF: a 32-bit length word follows), then 4-byte items (w, d) up to
// the next start word; bits 15-14 of w give the kind: 00 parameter
// (address w & 0x3FFF), 01 short group (group w & 0xFF, (w >> 8) & 0x3F
// body words, rounded down to even), 10 long group (w & 0x3FFF body words,
// group d signed), 11 long group (group w & 0x3FFF, d body words); a long
// body takes (n + 1) / 2 items.  Long group 9999 holds time stamps in
// records of four words {index, bits 47-32, 31-16, 15-0}.
//
// Nothing is read outside [eventptr, eventend): a skip past the end stops
// at the end (counted as no_blockend), and the found lists stop at their
// capacity.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "zqsort_internal.h"

extern "C" {
int TSfound[2048];
}

namespace {

constexpr uint16_t kStart = TARQUEN_EVENT_START;
constexpr int kTimeStampGroup = TARQUEN_TIMESTAMP_GROUP;
constexpr int kMaxParameters = TARQUEN_MAX_PARAMETER;  // entries after simples_found[0]
constexpr int kMaxGroups = 8191;
constexpr int kMaxTimeStamps = 2047;
constexpr int kParameters = 16384;
constexpr int kGroups = 2048;

uint32_t seed = 335878546u;
statistics_record scratch;

inline uint16_t word_at(const uint8_t* p) {
  uint16_t w;
  std::memcpy(&w, p, 2);
  return w;
}

// A 64-byte window of the block from `from` bytes before `at`, kept inside
// [eventstart, eventend).
void show_window(const uint8_t* at, int from) {
  const auto* lowest = reinterpret_cast<const uint8_t*>(eventstart);
  const auto* end = reinterpret_cast<const uint8_t*>(eventend);
  if (lowest == nullptr || end == nullptr || at < lowest || at > end) return;
  const uint8_t* p = at - from >= lowest ? at - from : lowest;
  const long count = end - p < 64 ? end - p : 64;
  if (count > 0) print_lines(p, static_cast<int>(count));
}

long long block_number() {
  return sort_cntl != nullptr ? static_cast<long long>(zqsort::counters()->blocks_read1) : 0;
}

// The slot a table entry names, or null (not wanted, no table).
inline void** slot_of(void** table, int index) {
  return table != nullptr ? static_cast<void**>(table[index]) : nullptr;
}

}  // namespace

namespace zqsort {

statistics_record* counters() {
  if (stats != nullptr) return stats;
  if (sort_cntl != nullptr) return &sort_cntl->event_statistics;
  return &scratch;
}

}  // namespace zqsort

namespace {

// The counters of the unpacker, without a call through the library's
// exported entry.
inline statistics_record* counters_of_event() {
  if (stats != nullptr) return stats;
  if (sort_cntl != nullptr) return &sort_cntl->event_statistics;
  return &scratch;
}

}  // namespace

extern "C" {

int tarquen_unpack_init(void) {
  if (trace > 3) std::printf("EventUnpackInit: ...\n");
  simples_found[0] = 0;
  groups_found[0] = 0;
  TSfound[0] = 0;
  return 0;
}

int tarquen_unpack(void) {
  statistics_record* const st = counters_of_event();
  auto* p = reinterpret_cast<uint8_t*>(eventptr);
  auto* const end = reinterpret_cast<uint8_t*>(eventend);
  if (p == nullptr || end == nullptr) return 0;
  // The process's tables, read once (the stores through the user's slots
  // cannot move them); the counts of the event are kept in locals and
  // stored once, where the walk ends.
  void** const wanted = simples_addr;
  void** const items_at = simples;
  void** const wanted_groups = groups_addr;
  int* const found = simples_found;
  int* const found_groups = groups_found;
  const int level = trace;

  // 1-2. The event's start word; words before it are skipped and counted.
  long skipped = 0;
  while (end - p >= 4 && word_at(p) != kStart) {
    p += 4;
    ++skipped;
  }
  if (end - p < 4) {
    eventptr = reinterpret_cast<int32_t*>(end);
    ++st->no_blockend;
    if (level > 3) {
      std::printf("EventUnpack %p: Searching ...  Unexpected end %p block %lld\n", static_cast<void*>(p),
                  static_cast<void*>(end), block_number());
      show_window(p, 48);
      std::printf("EventUnpack: length skipped %ld ...\n", skipped);
    }
    return 0;
  }
  if (skipped != 0) ++st->bad_startevent;

  // 3. The length word: 0 ends the block's events.
  const uint16_t length = word_at(p + 2);
  eventptr = reinterpret_cast<int32_t*>(p);
  if (length == 0) {
    if (level > 3) {
      uint32_t both;
      std::memcpy(&both, p, 4);
      std::printf("EventUnpack: end block found %p=%08x  ...\n", static_cast<void*>(p), both);
    }
    return 0;
  }
  if (sort_cntl != nullptr) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    sort_cntl->event[0].eventptr = at <= 0xFFFFFFFFu ? static_cast<sort_addr>(at) : 0;
  }
  uint8_t* const start = p;
  uint8_t* q = p + 4;
  if (length == TARQUEN_LONG_LENGTH) q += 4;
  if (level > 4) std::printf("EventUnpack %p: word %x length %d ...\n", static_cast<void*>(p), kStart, length);

  // 4. The previous event's slots, item addresses and time stamps forgotten.
  const int old_simples = found[0] < 0 ? 0 : found[0] > kMaxParameters ? kMaxParameters : found[0];
  if (wanted != nullptr && items_at != nullptr) {
    for (int i = 1; i <= old_simples; ++i) {
      const unsigned a = static_cast<unsigned>(found[i]);
      if (a >= static_cast<unsigned>(kParameters)) continue;
      if (void** slot = static_cast<void**>(wanted[a])) *slot = nullptr;
      items_at[a] = nullptr;
    }
  } else {
    for (int i = 1; i <= old_simples; ++i) {
      const int a = found[i];
      if (a < 0 || a >= kParameters) continue;
      if (void** slot = slot_of(wanted, a)) *slot = nullptr;
      if (items_at != nullptr) items_at[a] = nullptr;
    }
  }
  const int old_groups = found_groups[0] < 0 ? 0 : found_groups[0] > kMaxGroups ? kMaxGroups : found_groups[0];
  for (int i = 1; i <= old_groups; ++i) {
    const int g = found_groups[i];
    if (g < 0 || g >= kGroups) continue;
    if (void** slot = slot_of(wanted_groups, g)) *slot = nullptr;
  }
  const int old_ts = TSfound[0] < 0 ? 0 : TSfound[0] > kMaxTimeStamps ? kMaxTimeStamps : TSfound[0];
  for (int i = 1; i <= old_ts; ++i)
    if (TSfound[i] >= 0 && TSfound[i] < 65536) TSInEvent[TSfound[i]] = 0;
  if (level > 4) {
    uint32_t first = 0;
    if (end - q >= 4) std::memcpy(&first, q, 4);
    std::printf("EventUnpack: eventptr %p eventend %p *eventptr %08x  ...\n", static_cast<void*>(q),
                static_cast<void*>(end), first);
  }

  // 5. The items.
  int ns = 0, ng = 0, nts = 0;
  long repeated = 0;
  // The header item of a group takes the group's slot.
  auto take_group = [wanted_groups, found_groups, st, level, start](int g, uint8_t* item, bool report, int n,
                                                                    long* repeats) {
    void** slot = slot_of(wanted_groups, g);
    if (slot == nullptr) return n;
    if (*slot != nullptr) {
      ++*repeats;
      if (report && level > 3) {
        st->repeated_word += *repeats;
        *repeats = 0;
        std::printf("EventUnpack %p: Repeated group %d\n", static_cast<void*>(item), g);
        show_window(start, 0);
      }
    }
    *slot = item;
    if (n < kMaxGroups) found_groups[++n] = g;
    return n;
  };
  // Moves past `items` body items, never beyond the block's end.
  auto skip = [end](uint8_t* from, long items) { return end - from >= items * 4 ? from + items * 4 : end; };
  const bool plain_tables = wanted != nullptr && items_at != nullptr;
  for (;;) {
    // The run of parameter items (kind 00: the word is the address) up to
    // the next item of another kind, the next start word or the end.
    if (plain_tables) {
      while (end - q >= 4) {
        const uint16_t a = word_at(q);
        if (a > 0x3FFF) break;
        if (void** slot = static_cast<void**>(wanted[a])) {
          repeated += *slot != nullptr;
          *slot = q;
          items_at[a] = q;
          if (ns < kMaxParameters) found[++ns] = a;
        }
        q += 4;
      }
    }
    if (end - q < 4) {
      found[0] = ns;
      found_groups[0] = ng;
      TSfound[0] = nts;
      st->repeated_word += repeated;
      eventptr = reinterpret_cast<int32_t*>(end);
      ++st->no_blockend;
      if (level > 3) {
        std::printf("EventUnpack %p: Unpacking ... Unexpected end %p start %p block %lld\n", static_cast<void*>(q),
                    static_cast<void*>(end), static_cast<void*>(start), block_number());
        show_window(q, 48);
        std::printf("EventUnpack: end found prematurely  eventptr %p %08x  ...\n", static_cast<void*>(q), 0u);
        std::printf("EventUnpack: end found prematurely  eventstartptr %p eventptr %p %08x  ...\n",
                    static_cast<void*>(start), static_cast<void*>(q), 0u);
      }
      return 0;
    }
    const uint16_t w = word_at(q);
    if (w == kStart) {
      found[0] = ns;
      found_groups[0] = ng;
      TSfound[0] = nts;
      st->repeated_word += repeated;
      eventptr = reinterpret_cast<int32_t*>(q);
      if (level > 4)
        std::printf("EventUnpack: return eventptr %p simples %d groups %d ...\n", static_cast<void*>(q), ns, ng);
      return 1;
    }
    uint8_t* const item = q;
    q += 4;
    const unsigned kind = w >> 14;
    if (kind == 0) {
      const int a = w & 0x3FFF;
      void** slot = slot_of(wanted, a);
      if (slot != nullptr) {
        repeated += *slot != nullptr;
        *slot = item;
        if (items_at != nullptr) items_at[a] = item;
        if (ns < kMaxParameters) found[++ns] = a;
      }
      continue;
    }
    if (kind == 1) {
      ng = take_group(w & 0xFF, item, true, ng, &repeated);
      q = skip(q, ((w >> 8) & 0x3F) / 2);
      continue;
    }
    const uint16_t d = word_at(item + 2);
    const bool kind10 = kind == 2;
    const long n = kind10 ? (w & 0x3FFF) : d;
    const int g = kind10 ? static_cast<int16_t>(d) : (w & 0x3FFF);
    const long items = (n + 1) / 2;
    if (g == kTimeStampGroup) {
      const long records = items / 2;
      for (long r = 0; r < records && end - q >= (r + 1) * 8; ++r) {
        const uint8_t* rec = q + r * 8;
        const uint16_t k = word_at(rec);
        TSInEvent[k] = static_cast<int64_t>((static_cast<uint64_t>(word_at(rec + 2)) << 32) |
                                            (static_cast<uint64_t>(word_at(rec + 4)) << 16) | word_at(rec + 6));
        if (nts < kMaxTimeStamps) TSfound[++nts] = k;
      }
      if (level > 3) std::printf("EventUnpack %p: group %d length %ld\n", static_cast<void*>(item), g, n);
    } else if (g >= TARQUEN_FIRST_LONG_GROUP && g <= TARQUEN_LAST_LONG_GROUP) {
      ng = take_group(g, item, false, ng, &repeated);
      if (level > 3) std::printf("EventUnpack %p: group %d length %ld\n", static_cast<void*>(item), g, n);
    } else {
      ++st->unexpected_data;
      if (level > 3) {
        std::printf("EventUnpack %p: start %p end %p group %d length %ld block %lld\n", static_cast<void*>(item),
                    static_cast<void*>(start), static_cast<void*>(end), g, n, block_number());
        const uint8_t* from = reinterpret_cast<const uint8_t*>(eventstart);
        if (from != nullptr && from <= item) print_lines(from, static_cast<int>(q - from));
      }
    }
    q = skip(q, items);
  }
}

int nbit(int word) { return __builtin_popcount(static_cast<unsigned>(word) & 0xFFFFu); }

int list_length(void** list) {
  if (list == nullptr) return 0;
  const long n = static_cast<long>(reinterpret_cast<intptr_t>(list[0]));
  int count = 0;
  for (long i = 1; i <= n; ++i) {
    const auto* word = static_cast<const int32_t*>(list[i]);
    if (word != nullptr && *word != 0) ++count;
  }
  return count;
}

int ZQ_irandom(void) {
  seed = seed * 1103515245u + 12345u;
  return static_cast<int>(seed & 0x7fffu);
}

float ZQ_random(void) {
  seed = seed * 1103515245u + 12345u;
  return static_cast<float>(seed & 0x7fffu) * (1.0f / 32768.0f);
}

int ZQ_randinit(void) {
  seed = static_cast<uint32_t>(std::time(nullptr));
  return static_cast<int>(seed);
}

void sync_spectrum(const char*) {}

}  // extern "C"
