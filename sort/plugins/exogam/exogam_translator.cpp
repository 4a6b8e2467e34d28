// The EXOGAM translator (see exogam_translator.h).
//
// An event: a header word (top byte 0xFF; bits 0-3 format, 4-5 event-number
// words, 6-7 status words), its length in words, the status and
// event-number words, then subevents: a header word (bits 0-3 format, 4-5
// event-number, 6-7 status, 8-9 clock words, 10-15 detector system), its
// length in words, the clock, status and event-number words, then
// address/value pairs.  Writers frame subevents in three ways (Framing
// below); an event is read in the one whose subevents fill it.  An event
// length below 8 (the block trailer 0xFF00 0x0000) ends the block's events.
//
// Every read is bounded by the event and the block: an event that runs past
// its block, or whose subevents fill it in no framing, is counted bad and
// passed over.  An event whose groups do not fit the event buffer is left
// for the next call.
#include "exogam_translator.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "group_config.h"
#include "sort_input_plugin.h"
#include "input_words.h"
#include "tarquen_writer.h"

namespace exogam_translator {

char cf_file[256];
const char variant[7] = "Exogam";

namespace {

#ifdef EXOGAM_TRANSLATOR_ONLINE
// The on-line plug-in's trace lines show addresses as 32-bit numbers.
#define EXO_P "%x"
#define EXO_P8 "%08x"
inline unsigned shown(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
constexpr const char* kLoopEnd = "Input handler: end of event loop\n";
#else
#define EXO_P "%p"
#define EXO_P8 "%p"
inline const void* shown(const void* p) { return p; }
constexpr const char* kLoopEnd = "Input handler: end of event loop";
#endif

int groups_defined[kAddresses], items_defined[kAddresses];
int groups_len[kGroups];
uint16_t qxaddr[kAddresses];
uint16_t qxaddr_found[kAddresses];
int n_qxaddr = 0;
uint16_t groupfound[kGroups];
bool group_seen[kGroups];
int n_groupfound = 0;
// The items of each group met in the current event (items 0..15).
uint16_t group_items[kGroups][kStoredItems];

// The input trace level, read as a call starts and with each new block.
int trace_level = 0;
void read_trace() { trace_level = sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
int trace() { return trace_level; }

const group_config::GroupConfigSyntax kSyntax{"Exogam", "INIT", "ADC address", kAddresses - 1,
                                              TARQUEN_MAX_GROUP_WORDS, false, false};

struct Tables : group_config::GroupConfigTables {
  void group_begin(int) override {}
  void item(int group, int item, int address) override {
    groups_defined[address] = group;
    items_defined[address] = item;
  }
  void group_end(int group, int items) override { groups_len[group] = items; }
};

void clear_tables() {
  for (int i = 0; i < kAddresses; ++i) groups_defined[i] = items_defined[i] = -1;
  std::memset(groups_len, 0, sizeof groups_len);
  std::memset(group_seen, 0, sizeof group_seen);
  n_qxaddr = n_groupfound = 0;
}

enum class Outcome { kWritten, kEmpty, kBad, kNoRoom };

// The groups of the addresses met, written as one event.
Outcome write_event(tarquen::Writer& w, const uint16_t* event, int length) {
  n_groupfound = 0;
  for (int k = 0; k < n_qxaddr; ++k) {
    const int g = groups_defined[qxaddr_found[k]];
    if (g < 0 || group_seen[g]) continue;
    group_seen[g] = true;
    std::memset(group_items[g], 0, sizeof group_items[g]);
    groupfound[n_groupfound++] = static_cast<uint16_t>(g);
    if (trace() > 4) std::printf("Group found %x ...\n", g);
  }
  if (trace() > 4) std::printf("Group found n=%d ...\n", n_groupfound);
  Outcome result = Outcome::kWritten;
  for (int k = 0; k < n_qxaddr && result == Outcome::kWritten; ++k) {
    const int a = qxaddr_found[k];
    const int g = groups_defined[a];
    if (g < 0 || groups_len[g] == 0) continue;
    const int item = items_defined[a];
    if (item >= kStoredItems) {
      if (trace() > 3) std::printf("Exogam: Invalid item %d group %d\n", item, g);
      continue;
    }
    if (group_items[g][item] != 0) {
      if (trace() > 1) {
        std::printf("Duplicate group %d Item %d Data %x Addr %x ...\n", g, item, qxaddr[a], a);
        print_lines(event, 2 * length);
      }
      result = Outcome::kBad;
      break;
    }
    group_items[g][item] = qxaddr[a];
    if (trace() > 3) std::printf("Group %d Item %d Data %x Addr %x ...\n", g, item, qxaddr[a], a);
  }
  for (int k = 0; k < n_groupfound; ++k) group_seen[groupfound[k]] = false;
  if (result == Outcome::kBad) return result;

  const std::size_t before = w.used_bytes();
  if (!w.begin_event()) return Outcome::kNoRoom;
  int written = 0;
  for (int k = 0; k < n_groupfound; ++k) {
    const int g = groupfound[k];
    const int n = groups_len[g];
    if (n == 0) continue;
    if (trace() > 3) std::printf("Construct Group %d len %d ...\n", g, n);
    if (n <= kStoredItems) {
      w.short_group(static_cast<unsigned>(g), group_items[g], static_cast<unsigned>(n));
    } else {
      // The words past the stored items are 0.
      uint16_t words[TARQUEN_MAX_GROUP_WORDS] = {};
      std::memcpy(words, group_items[g], sizeof group_items[g]);
      w.short_group(static_cast<unsigned>(g), words, static_cast<unsigned>(n));
    }
    ++written;
  }
  if (trace() > 4) std::printf("Out " EXO_P " start " EXO_P " ...\n", shown(w.position()), shown(w.position()));
  if (written == 0) {
    w.drop_event();
    return Outcome::kEmpty;
  }
  if (w.out_of_room()) {
    w.drop_event();
    return Outcome::kNoRoom;
  }
  if (w.end_event() == 0) return Outcome::kBad;
  if (trace() > 4) std::printf("Out " EXO_P " end " EXO_P " ...\n", shown(w.position()), shown(w.position()));
  (void)before;
  return Outcome::kWritten;
}

// How an event's subevents are laid out (docs/sort-plugins-and-formats.md):
//   kBackToBack  each subevent its length in words counted from (and with)
//                its header word, the next one straight after it (the merge
//                program's events);
//   kWalk        each subevent its length plus one word, as the reader's
//                walk steps over it: either the length counts the words
//                after the header word (the length word, the skipped words,
//                whole pairs: odd once the skipped words are taken off), or
//                it counts the header word too and one more word follows the
//                subevent (even), which the last subevent may lack.
enum class Framing { kNone, kBackToBack, kWalk };

// The clock, status and event-number words of a subevent.
int skipped_words(uint16_t subevent_header) {
  return ((subevent_header >> 8) & 3) + ((subevent_header >> 6) & 3) + ((subevent_header >> 4) & 3);
}

// A subevent header of the address/value format (1) and a detector system
// read here (0 or 1); any other passes the whole event over.
bool pair_subevent(uint16_t subevent_header) { return (subevent_header >> 10) <= 1 && (subevent_header & 0xF) == 1; }

// The subevent at `at` as `framing` lays it out: its number of pairs and
// where the next subevent starts; false when it would leave half a pair or
// run past the event.
bool subevent_at(const uint16_t* event, int length, int at, Framing framing, int* pairs, int* next) {
  if (length - at < 2) return false;
  const int sublen = event[at + 1];
  const int skipped = skipped_words(event[at]);
  const int rest = sublen - skipped;  // the length word, perhaps the header, the pairs
  int span;                           // the subevent's words up to its last pair
  if (framing == Framing::kBackToBack) {
    if (rest < 2 || rest % 2 != 0) return false;
    span = sublen;
    *next = at + sublen;
  } else if (rest % 2 != 0) {  // the words after the header word
    if (rest < 1) return false;
    span = sublen + 1;
    *next = at + sublen + 1;
  } else {  // the header word too, one more word behind
    if (rest < 2) return false;
    span = sublen;
    *next = at + sublen + 1;
  }
  if (span > length - at) return false;
  *pairs = (span - 2 - skipped) / 2;
  return true;
}

// True when the framing's subevents fill the event exactly (the last one of
// the walk may lack its word behind); `decodable`: every subevent header it
// reads names the address/value format and a detector system taken here.
bool fills(const uint16_t* event, int length, int first, Framing framing, bool* decodable) {
  *decodable = true;
  int pairs = 0;
  for (int at = first, next = 0; at < length; at = next) {
    if (!subevent_at(event, length, at, framing, &pairs, &next)) return false;
    if (!pair_subevent(event[at])) *decodable = false;
    if (next >= length) return next == length || (framing == Framing::kWalk && next == length + 1);
  }
  return first == length;
}

// The framing an event is read in.  Where both fill it, the one whose
// subevent headers all read as address/value subevents is taken (the other
// took a pair for a header); otherwise the walk.
Framing framing_of(const uint16_t* event, int length, int first) {
  bool walk_decodes = false, back_decodes = false;
  const bool walk = fills(event, length, first, Framing::kWalk, &walk_decodes);
  if (walk && walk_decodes) return Framing::kWalk;
  const bool back = fills(event, length, first, Framing::kBackToBack, &back_decodes);
  if (back && (!walk || back_decodes)) return Framing::kBackToBack;
  return walk ? Framing::kWalk : Framing::kNone;
}

// Reads the subevents of an event into qxaddr: false when the event is to
// be passed over (a subevent not of the address/value form), `bad` when no
// framing fills it (counted and told by the caller).
bool read_event(const uint16_t* event, int length, bool* bad) {
  const uint16_t h = event[0];
  const int format = h & 0xF;
  if (format != 0) return false;
  const int first = 2 + ((h >> 6) & 3) + ((h >> 4) & 3);
  const Framing framing = framing_of(event, length, first);
  if (framing == Framing::kNone) {
    *bad = true;
    return false;
  }
  int pairs = 0;
  for (int at = first, next = 0; at < length; at = next) {
    subevent_at(event, length, at, framing, &pairs, &next);  // framing_of walked it whole
    const uint16_t* sub = event + at;
    const uint16_t sh = sub[0];
    if (!pair_subevent(sh)) return false;
    int sc = 2 + skipped_words(sh);
    for (int k = 0; k < pairs; ++k, sc += 2) {
      const uint16_t a = sub[sc];
      if (a == 0xFF60) break;  // an event header: the subevent ends here
      if (n_qxaddr >= kAddresses - 1) {
        ++badevents;
        std::printf("Trying to re-sync events at ptr " EXO_P8 " inend " EXO_P8 " data %04x ...\n", shown(sub + sc),
                    shown(inend), a);
        return false;
      }
      const int address = a & 0x3FFF;
      qxaddr[address] = static_cast<uint16_t>((sub[sc + 1] & 0x3FFF) | (a & 0xC000));
      qxaddr_found[n_qxaddr++] = static_cast<uint16_t>(address);
    }
    if (trace() > 3)
      std::printf("Exogam: subevent length %d nqxaddr %d nsub %d (%x %x)\n", sub[1], n_qxaddr, sc, sh, sub[1]);
  }
  return true;
}

}  // namespace

int cf_file_init() {
  read_trace();
  Tables tables;
  return group_config::read_group_config(cf_file, kSyntax, tables, trace());
}

int group_of(int address) { return address >= 0 && address < kAddresses ? groups_defined[address] : -1; }
int item_of(int address) { return address >= 0 && address < kAddresses ? items_defined[address] : -1; }
int group_length(int group) { return group >= 0 && group < kGroups ? groups_len[group] : 0; }

void reset() {
  clear_tables();
  cf_file[0] = '\0';
}

}  // namespace exogam_translator

using namespace exogam_translator;

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) {
  read_trace();
  clear_tables();
  if (cf_file_init() != 0) return -1;
  if (trace() > 4)
    for (int a = 0; a < kAddresses; ++a)
      if (groups_defined[a] >= 0)
        std::printf("Exogam format init: qxaddr %d group %d item %d ...\n", a, groups_defined[a], items_defined[a]);
#ifdef EXOGAM_TRANSLATOR_ONLINE
  std::printf("Exogam format translator init completed ...\n");
#else
  std::printf("Exogam format translator init completed ...");
#endif
  return 0;
}

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  tarquen::InputWords in;
  const uint16_t*& p = in.p;
  const uint16_t*& end = in.end;
  read_trace();
  for (;;) {
    n_qxaddr = 0;
    if (trace() > 4) std::printf("Exogam-format: Event start addr " EXO_P " data %x\n", shown(p), p < end ? *p : 0);
    while (p < end && (*p >> 8) != 0xFF) ++p;
    if (end - p < 2) {
      const int r = in.fetch(stream);
      read_trace();
      if (r <= 0) return in.done(w, r);
      continue;
    }
    const uint16_t* event = p;
    const int length = event[1];
    if (trace() > 4) std::printf("Exogam-format: Event header " EXO_P " data %x\n", shown(event), event[0]);
    if (length < 8) {  // the block trailer: no further events in this block
      p = end;
      continue;
    }
    if (length > end - event) {  // runs past the block
      ++badevents;
      p = end;
      continue;
    }
    bool bad = false;
    if (read_event(event, length, &bad)) {
      const Outcome o = write_event(w, event, length);
      if (o == Outcome::kNoRoom) {
        if (w.used_bytes() != 0) {
          tarquen::InputWords::keep(event);  // into the next buffer
          return w.finish();
        }
        ++badevents;  // fits no event buffer
      } else if (o == Outcome::kBad) {
        ++badevents;
      } else if (o == Outcome::kWritten) {
        ++goodevents;
      }
    } else if (bad) {
      ++badevents;
      std::printf("Exogam: bad event at " EXO_P ": header %04x length %d, no subevent framing fills it\n",
                  shown(event), event[0], length);
    }
    p = event + length;
    tarquen::InputWords::keep(p);
    if (trace() > 4) {
      std::printf("In " EXO_P " start " EXO_P " ...\n", shown(p), shown(event));
      std::printf("%s", kLoopEnd);
    }
  }
}

}  // extern "C"
