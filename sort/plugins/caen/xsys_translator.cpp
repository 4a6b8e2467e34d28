// The xsys translator: the raw read-out of FERA modules (a header word per
// module with bit 15 set, vsn in bits 0..7 and a word count in bits 8..11,
// an optional hit-pattern word, then data words; events end at a word
// 0xFFFF) into Tarquen events.  Without a group map every data word becomes
// a one-word short group numbered from its module's base group; with one
// (the configuration's "group" records) the values are laid out by group
// and position, with an optional variable part of (position, value) words.
//
// The configuration ".zqsort.cf" is checked as it is read: table sizes,
// sub-addresses and group lengths that the tables or a short group cannot
// hold stop the run's start.  Every read is bounded by the block; values
// whose item word is outside the map, or of a module not configured, are
// passed over.
#include "xsys_translator.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "sort_input_plugin.h"
#include "tarquen_writer.h"

namespace xsys_translator {

char cf_file[128];
const char variant[9] = "Afrodite";

namespace {

// Item numbers are (sa << 8) + vsn, so 16384 entries cover 64 sub-addresses for each of 256 vsns.
constexpr int kItems = 16384;
constexpr int kGroups = 256;
constexpr int kSlots = 64;
constexpr int kModules = 64;
constexpr int kEventWords = 1024;

// Indexed by vsn. module_vsn is the flag that an entry is configured; the other tables keep old
// values after clear_tables, so they are meaningful only where that flag is set.
int module_vsn[256], module_pattern[256], module_databits[256], module_basegroup[256];
unsigned module_datamask[256], module_samask[256];
int modulelist_vsn[kModules], modulelist_pattern[kModules], modulelist_chans[kModules], modulelist_databits[kModules];
int n_modules = 0;
int use_groups = 0;
// For each item number, the group it goes to and its position in that group; -1 marks an item
// outside the map, because 0 is a valid group.
int groups_defined[kItems], items_defined[kItems];
// groups_len counts all positions and groups_fixedlen the leading ones written in every case.
// groups_id is the number of bits a variable word spends on its position, 0 meaning no variable
// part.
int groups_len[kGroups], groups_fixedlen[kGroups], groups_id[kGroups];
// The values of the event being read, by group and position. A row is valid only while n_xsysaddr
// of its group is nonzero; otherwise it may hold an older event's values.
uint16_t xsysaddr_found[kGroups][kSlots];
int n_xsysaddr[kGroups];
// Groups with a value in the current event, in order of first arrival. Each is entered once, so
// kGroups entries are enough.
uint16_t groups_found[kGroups];
int n_groups_found = 0;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

// Returns -1 so that a record parser can report and fail in one statement.
int invalid(const char* what, int n) {
  std::printf("%s Fera init: Invalid config record <%s> n=%d\n", variant, what, n);
  return -1;
}

// Leaves xsysaddr_found alone: value() clears a group's row when the event's first value for it
// arrives.
void clear_tables() {
  std::memset(module_vsn, 0, sizeof module_vsn);
  n_modules = 0;
  use_groups = 0;
  for (int i = 0; i < kItems; ++i) groups_defined[i] = items_defined[i] = -1;
  std::memset(groups_len, 0, sizeof groups_len);
  std::memset(groups_fixedlen, 0, sizeof groups_fixedlen);
  std::memset(groups_id, 0, sizeof groups_id);
  std::memset(n_xsysaddr, 0, sizeof n_xsysaddr);
  n_groups_found = 0;
}

// Expects a name, then vsn, pattern, channels, data bits and base group. The tables are touched
// only after all the checks pass. A vsn given twice overwrites its table entry but takes another
// place in the module list.
int module_record(const char* line, const char* rest) {
  char name[256];
  int v[5];
  int consumed = 0;
  if (std::sscanf(rest, "%255s%n", name, &consumed) != 1) return invalid(line, 0);
  const int n = std::sscanf(rest + consumed, "%d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4]);
  // sscanf gives a negative result when nothing follows the name; it is reported as 0 numbers.
  if (n < 5) return invalid(line, n < 0 ? 0 : n);
  // As unsigned, a negative number becomes a very large one, so the single upper limit in each
  // check below rejects it too.
  const unsigned vsn = static_cast<unsigned>(v[0]), pattern = static_cast<unsigned>(v[1]),
                 chans = static_cast<unsigned>(v[2]), bits = static_cast<unsigned>(v[3]),
                 base = static_cast<unsigned>(v[4]);
  if (vsn > 255) return std::printf("%s Fera init: Invalid VSN value %d\n", variant, v[0]), -1;
  if (chans > 32) return std::printf("%s Fera init: Invalid NCHANS value %d\n", variant, v[2]), -1;
  if (bits > 16) return std::printf("%s Fera init: Invalid NDATABITS value %d\n", variant, v[3]), -1;
  if (base > 255) return std::printf("%s Fera init: Invalid BASEGROUP value %d\n", variant, v[4]), -1;
  if (pattern > 3) return std::printf("%s Fera init: Invalid PATTERN value %d\n", variant, v[1]), -1;
  if (n_modules >= kModules) return std::printf("%s Fera init: Too many modules (%d)\n", variant, kModules), -1;
  module_vsn[vsn] = 1;
  module_pattern[vsn] = static_cast<int>(pattern);
  module_databits[vsn] = static_cast<int>(bits);
  // A data word holds the value in its low bits and the sub-address above it: 11 bits give a data
  // mask of 0x07FF and a sub-address mask of 0x001F. With 16 bits the sub-address mask is 0.
  module_datamask[vsn] = (1u << bits) - 1u;
  module_samask[vsn] = (1u << (16 - bits)) - 1u;
  module_basegroup[vsn] = static_cast<int>(base);
  modulelist_vsn[n_modules] = static_cast<int>(vsn);
  modulelist_pattern[n_modules] = static_cast<int>(pattern);
  modulelist_chans[n_modules] = static_cast<int>(chans);
  modulelist_databits[n_modules] = static_cast<int>(bits);
  ++n_modules;
  if (trace() >= 5)
    std::printf("%s Fera init: Module found %s vsn %d pattern %d chans %d bits %d datamask %04x samask %04x base group %d\n",
                variant, name, vsn, pattern, chans, bits, module_datamask[vsn], module_samask[vsn], base);
  return 0;
}

// Reads "group g vsn:sa ... id=n vsn:sa ...", where items before id= form the fixed part and later
// ones the variable part. For example "7 3:0 3:1 id=4 3:2 3:3" gives group 7 a fixed length of 2,
// a total length of 4 and id 4.
int group_record(const char* line, const char* rest) {
  // The first group record switches the whole translator to the group map; from then on items
  // without a group are skipped.
  if (!use_groups) {
    for (int i = 0; i < kItems; ++i) groups_defined[i] = items_defined[i] = -1;
    std::memset(groups_len, 0, sizeof groups_len);
    use_groups = 1;
  }
  int g = 0, consumed = 0;
  if (std::sscanf(rest, "%d%n", &g, &consumed) != 1) return invalid(line, 0);
  if (g < 0 || g >= kGroups) return std::printf("%s Fera init: Invalid group number %d\n", variant, g), -1;
  rest += consumed;
  int id = 0, len = 0, fixed = 0;
  bool variable = false;
  char word[256];
  while (std::sscanf(rest, "%255s%n", word, &consumed) == 1) {
    rest += consumed;
    int vsn = 0, sa = 0, n = 0;
    char tail = 0;
    // The extra %c catches trailing characters: "3:5x" converts three fields instead of two and is
    // not taken as an item.
    if (std::sscanf(word, "%d:%d%c", &vsn, &sa, &tail) == 2) {
      if (vsn < 0 || vsn > 255 || sa < 0 || sa >= kItems / 256)
        return std::printf("%s Fera init: Invalid item %s in group %d\n", variant, word, g), -1;
      if (len >= TARQUEN_MAX_GROUP_WORDS)
        return std::printf("%s Fera init: Group %d has more than %d items\n", variant, g, TARQUEN_MAX_GROUP_WORDS), -1;
      // vsn 3 with sub-address 2 is item 0x0203. An item listed again moves to its latest group
      // and position.
      const int item = (sa << 8) + vsn;
      groups_defined[item] = g;
      items_defined[item] = len;
      if (trace() >= 5)
        std::printf("%s Fera init: Group %d nitem %d vsn %d sa %d word 0x%04x\n", variant, g, len, vsn, sa, item);
      ++len;
      // The fixed length follows the item count until id= is seen, then stays put.
      if (!variable) fixed = len;
    } else if (!variable && std::sscanf(word, "id=%d%c", &n, &tail) == 1) {
      if (n < 1 || n > 15) return std::printf("%s Fera init: Invalid id %s in group %d\n", variant, word, g), -1;
      id = n;
      variable = true;
      if (trace() >= 5) std::printf("%s Fera init: Group %d variable length id=%d\n", variant, g, n);
    } else if (variable) {
      // After id=, the first word that is not an item ends the record without an error, a second
      // id= included. Before id= such a word fails the record.
      break;
    } else {
      return invalid(word, len);
    }
  }
  groups_id[g] = id;
  groups_fixedlen[g] = fixed;
  groups_len[g] = len;
  if (trace() >= 5) std::printf("%s Fera init: Group %d ret %d\n", variant, g, 0);
  return 0;
}

}  // namespace

// Loads the configuration named in cf_file, stopping at the first bad record with -1. The tables
// are cleared only once the file is open, so a missing name or a failed open leaves the previous
// tables in place.
int cf_file_init() {
  if (cf_file[0] == '\0') {
    std::printf("%s Fera init:Config file not specified ... \n ", variant);
    return -1;
  }
  FILE* f = std::fopen(cf_file, "r");
  if (f == nullptr) {
    std::printf("%s Fera init: File open error <%s> ... \n ", variant, cf_file);
    return -1;
  }
  clear_tables();
  char line[256];
  int r = 0;
  while (r == 0 && std::fgets(line, sizeof line, f) != nullptr) {
    // Only a # in the first column makes a comment; after leading blanks it is read as a keyword
    // and rejected.
    if (line[0] == '#') continue;
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') continue;  // blanks without a newline: the file's end
    if (trace() >= 5) std::printf("%s Fera init: Record <%s>\n", variant, line);
    char keyword[256];
    int consumed = 0;
    // An empty line that ends in a newline gets here, yields no word and fails the load.
    if (std::sscanf(p, "%255s%n", keyword, &consumed) != 1) {
      std::printf("%s Fera init: Invalid record %s\n", variant, line);
      r = -1;
      break;
    }
    // Keywords match in either case. The cast to unsigned char is needed because tolower is
    // undefined for negative char values.
    for (char* k = keyword; *k != '\0'; ++k) *k = static_cast<char>(std::tolower(static_cast<unsigned char>(*k)));
    if (std::strcmp(keyword, "module") == 0) r = module_record(line, p + consumed);
    else if (std::strcmp(keyword, "group") == 0) r = group_record(line, p + consumed);
    else {
      std::printf("%s Fera init: Invalid record %s\n", variant, line);
      r = -1;
    }
  }
  std::fclose(f);
  return r;
}

bool group_mode() { return use_groups != 0; }

// Clears the file name as well, so cf_file_init fails until a name is set again.
void reset() {
  clear_tables();
  cf_file[0] = '\0';
}

namespace {

// One value of item (vsn, sa).
void value(tarquen::Writer& w, int vsn, unsigned sa, uint16_t v) {
  const unsigned item = (sa << 8) + static_cast<unsigned>(vsn);
  if (use_groups) {
    // The sub-address can exceed the map: with 8 data bits it runs up to 255, while sub-address 64
    // already gives item 16384. The bound must be tested before the lookup.
    if (item >= static_cast<unsigned>(kItems) || groups_defined[item] < 0) {
      if (trace() >= 2)
        std::printf("%s Fera handler: data skipped, vsn %d sa %d (word %04x)\n", variant, vsn, sa, v);
      return;
    }
    const int g = groups_defined[item];
    // The first value for a group in this event clears its row, so positions that get no value
    // read as 0, and enters the group in the list.
    if (n_xsysaddr[g] == 0) {
      std::memset(xsysaddr_found[g], 0, sizeof xsysaddr_found[g]);
      groups_found[n_groups_found++] = static_cast<uint16_t>(g);
    }
    // If an item comes twice in one event, the later value replaces the earlier one.
    xsysaddr_found[g][items_defined[item]] = v;
    ++n_xsysaddr[g];
    return;
  }
  // Base group 200 with sub-address 60 would be group 260, which is skipped below.
  const unsigned group = static_cast<unsigned>(module_basegroup[vsn]) + sa;
  if (group > 255) {  // beyond a short group's number
    if (trace() >= 2) std::printf("%s Fera handler: data skipped, vsn %d sa %d (word %04x)\n", variant, vsn, sa, v);
    return;
  }
  if (trace() >= 5)
    std::printf("%s Fera-format: addr %08x vsn %d sa %d group %d word %04x\n", variant, 0u, vsn, sa, group, v);
  w.short_group(group, &v, 1);
}

// Writes one short group for each group found, in the order their first values came.
void write_groups(tarquen::Writer& w) {
  for (int k = 0; k < n_groups_found; ++k) {
    const int g = groups_found[k];
    uint16_t words[TARQUEN_MAX_GROUP_WORDS];
    int n = 0;
    // Fixed positions are written even when empty, so a value's place in the group identifies its
    // item.
    for (int p = 0; p < groups_fixedlen[g]; ++p) words[n++] = xsysaddr_found[g][p];
    if (groups_id[g] != 0) {
      const int id = groups_id[g];
      // The variable part leaves out zeros, so each word carries its position in the top id bits.
      // With id 4, value 0x0123 at position 2 becomes 0x2123, and value bits above the low 12 are
      // cut off.
      for (int p = groups_fixedlen[g]; p < groups_len[g]; ++p)
        if (xsysaddr_found[g][p] != 0)
          words[n++] = static_cast<uint16_t>((p << (16 - id)) | (xsysaddr_found[g][p] & (0xFFFFu >> id)));
    }
    w.short_group(static_cast<unsigned>(g), words, static_cast<unsigned>(n));
  }
}

}  // namespace

}  // namespace xsys_translator

using namespace xsys_translator;

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) {
  const int r = cf_file_init();
  std::printf("%s Fera format translator init completed ... retcode %d\n", variant, r);
  if (trace() >= 5)
    for (int i = 0; i < kItems; ++i)
      if (groups_defined[i] >= 0)
        std::printf("%s Fera format init: i %d group %d item %d ...\n", variant, i, groups_defined[i], items_defined[i]);
  return r;
}

// Fills one output buffer, fetching blocks as needed, and returns when the buffer is full or the
// input gives no more. Between calls inptr holds the place to resume, so it must point at the
// start of an event not yet written.
[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  const uint16_t* p = reinterpret_cast<const uint16_t*>(inptr);
  const uint16_t* end = reinterpret_cast<const uint16_t*>(inend);
  // Unusable pointers become an empty range, which makes the loop fetch a block first.
  if (p == nullptr || end == nullptr || end < p) p = end = nullptr;
  for (;;) {
    // Resets only the groups the last event touched. This also clears what an event abandoned for
    // want of room left behind, before that event is read again.
    for (int k = 0; k < n_groups_found; ++k) n_xsysaddr[groups_found[k]] = 0;
    n_groups_found = 0;
    if (p >= end) {
      const int r = input_get_next_block(stream);
      if (r <= 0) {
        // A null inptr makes the next call fetch a block instead of reading this one again. Events
        // already built are handed over first; the fetch's own result is returned only when there
        // are none.
        inptr = nullptr;
        return w.used_bytes() == 0 ? r : w.finish();
      }
      p = reinterpret_cast<const uint16_t*>(inptr);
      end = reinterpret_cast<const uint16_t*>(inend);
      if (p == nullptr || end < p) p = end = nullptr;
      continue;
    }
    const uint16_t* event = p;
    // Tells a full buffer from an oversized event when room runs out: 0 means that this event had
    // the whole buffer to itself.
    const std::size_t before = w.used_bytes();
    w.begin_event();
    if (trace() >= 5)
      std::printf("%s format: Event Inbuf %08x ... outbuf %08x\n", variant, 0u, static_cast<unsigned>(before));
    // Reads one event, up to its 0xFFFF word or the end of the block.
    while (p < end) {
      const uint16_t h = *p;
      if (h == 0xFFFF) {
        ++p;
        break;
      }
      ++p;
      // Words without bit 15 where a header is due are passed over until a header or the event's
      // end appears.
      if ((h & 0x8000) == 0) continue;
      const int vsn = h & 0xFF;
      int count = (h >> 8) & 0xF;
      if (!module_vsn[vsn]) continue;  // not configured: only its header is passed over
      const int pattern = module_pattern[vsn];
      uint16_t hit = 0;
      if (pattern != 0) {
        // The pattern word is missing; a 0xFFFF is left unread so that the loop above sees it and
        // ends the event.
        if (p >= end || *p == 0xFFFF) continue;
        hit = *p++;
      }
      // Pattern 3 modules have 14 data words whatever count their header gives.
      if (pattern == 3) count = 14;
      if (trace() >= 5)
        std::printf("%s format: addr %08x header %x nadcs %d vsn %d pattern %xdatamask %x\n", variant, 0u, h, count, vsn,
                    hit, module_datamask[vsn]);
      // The count is only an upper limit: the block's end or a 0xFFFF stops it early, and that
      // word is left for the outer loop.
      for (int i = 0; i < count && p < end && *p != 0xFFFF; ++i) {
        const uint16_t d = *p++;
        switch (pattern) {
          case 0:
          case 1:
            // With 11 data bits, 0x2A34 splits into sub-address 5 and value 0x234.
            value(w, vsn, (d >> module_databits[vsn]) & module_samask[vsn], static_cast<uint16_t>(d & module_datamask[vsn]));
            break;
          case 2:
            // The sub-address is the word's place, and the highest of the count pattern bits
            // belongs to the first word: with count 4, word 0 tests bit 3 and word 3 tests bit 0.
            // A clear bit passes the value as 0 but still uses up the word.
            value(w, vsn, static_cast<unsigned>(i), (hit >> (count - 1 - i)) & 1u ? d : 0);
            break;
          default: {
            // The value's width depends on the place: 15 bits for word 0, 14 for words 1 to 4 and
            // 12 for the rest. Pattern bit 13 belongs to word 0 and bit 0 to word 13.
            const unsigned mask = i == 0 ? 0x7FFFu : i <= 4 ? 0x3FFFu : 0x0FFFu;
            value(w, vsn, static_cast<unsigned>(i), (hit >> (13 - i)) & 1u ? static_cast<uint16_t>(d & mask) : 0);
            break;
          }
        }
      }
      // Bounds an event whose end word does not come; what follows is read as a new event.
      if (p - event >= kEventWords) break;
    }
    // In group mode nothing has reached the writer until now, so this must come before the size
    // and room tests.
    if (use_groups) write_groups(w);
    const std::size_t bytes = w.event_bytes();
    const bool no_room = w.out_of_room();
    if (!no_room && bytes <= 4) {  // nothing but its header
      w.drop_event();
      ++badevents;
      inptr = reinterpret_cast<short*>(const_cast<uint16_t*>(p));
      continue;
    }
    // end_event is not called when room has already run out.
    if (no_room || w.end_event() == 0) {
      // With earlier events in the buffer, this one may fit an empty buffer, so inptr goes back to
      // its start. On that second reading before is 0, and a further failure drops it instead of
      // repeating forever.
      if (w.out_of_room() && before != 0) {
        inptr = reinterpret_cast<short*>(const_cast<uint16_t*>(event));  // read again into the next buffer
        return w.finish();
      }
      w.drop_event();
      ++badevents;  // fits no event buffer
      continue;
    }
    ++goodevents;
    // The resume point moves past the event only once it has been written.
    inptr = reinterpret_cast<short*>(const_cast<uint16_t*>(p));
  }
}

}  // extern "C"
