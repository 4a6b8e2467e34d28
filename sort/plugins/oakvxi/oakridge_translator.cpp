// The Oak Ridge translator.  An event is a run of address/value word pairs
// (the address in the low 14 bits of its word) closed by 0xFFFF and one
// more word; events never cross a block.  Each group met whose configured
// length is above 0 becomes one short group, its item k the value of the
// address configured as item k (0 when that address was not met), in the
// order in which the groups are first met.
//
// The tables have 1024 addresses: a pair whose address is 1024 or above is
// passed over, and the configuration refuses such addresses.  A repeated
// address drops the rest of the block; an event of 1024 addresses is bad
// and reading resynchronises on the next end word.  Every write goes
// through the checked Tarquen writer: an event that does not fit the room
// left is read again into the next buffer (it lies in the current block).
#include "oakridge_translator.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sort_input_plugin.h"
#include "input_words.h"
#include "tarquen_writer.h"

namespace oakridge_translator {

char cf_file[256];
bool disc_variant = false;

namespace {

constexpr uint16_t kEndWord = 0xFFFF;
constexpr int kMaxFound = kAddresses - 1;  // addresses an event may hold

int groups_defined[kAddresses];  // group of each address, -1 none
int items_defined[kAddresses];   // item of each address, -1 none
int groups_len[kGroups];         // items of each group, 0 none

// Each address's place: its group << 8 and its item (0xFF: an item past its
// group's length, which writes nothing), or -1 for none; made from the
// configuration by the init.
int32_t place[kAddresses];

uint16_t oraddr[kAddresses];     // value of each address met (0: not met)
uint16_t oraddr_found[kAddresses];
uint16_t value_found[kAddresses];
int n_oraddr = 0;
uint8_t groupfound[kGroups];
int n_groupfound = 0;
// The groups of the event being written: those whose entry holds its stamp,
// each at its place among the event's words.
uint32_t group_stamp[kGroups];
uint32_t stamp = 0;
int group_at[kGroups];
// Words of each group's short group (none for a group of no items).
int group_words[kGroups];
// An event's groups when they do not fit the room left in place.
uint16_t gathered[kGroups * (kItemsPerGroup + 2)];

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

// An event cut off by the end of its block (events never continue into
// the next one) is dropped: it counts bad, and the first of a run is told
// in the sort log.
bool told_cut = false;
void cut_event() {
  ++badevents;
  if (told_cut) return;
  told_cut = true;
  sort_message("OakRidge: events cut off by the end of their block are dropped; each is counted bad\n", 0);
}

void clear_event() {
  for (int k = 0; k < n_oraddr; ++k) oraddr[oraddr_found[k]] = 0;
  n_oraddr = 0;
}

// The integers after the first word of a configuration line, read as the
// "%s%d%d..." conversions read them: the number of conversions (-1 for a
// line with no word at all).
int convert(const char* line, char* word, std::size_t word_size, long* values, int max_values) {
  const char* p = line;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  if (*p == '\0') return -1;
  std::size_t n = 0;
  while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v') {
    if (n + 1 < word_size) word[n++] = *p;
    ++p;
  }
  word[n] = '\0';
  int count = 1;
  for (int k = 0; k < max_values; ++k) {
    char* after = nullptr;
    errno = 0;
    const long v = std::strtol(p, &after, 10);
    if (after == p) break;
    // A number too large for an int is no valid address or group either.
    values[k] = errno == ERANGE ? -1 : v;
    p = after;
    ++count;
  }
  return count;
}

}  // namespace

int group_of(int address) { return address >= 0 && address < kAddresses ? groups_defined[address] : -1; }
int item_of(int address) { return address >= 0 && address < kAddresses ? items_defined[address] : -1; }
int group_length(int group) { return group >= 0 && group < kGroups ? groups_len[group] : 0; }

void reset() {
  std::memset(groups_len, 0, sizeof groups_len);
  for (int k = 0; k < kAddresses; ++k) groups_defined[k] = items_defined[k] = -1;
  std::memset(oraddr, 0, sizeof oraddr);
  n_oraddr = 0;
  told_cut = false;
  n_groupfound = 0;
  std::memset(group_stamp, 0, sizeof group_stamp);
  stamp = 0;
  for (int32_t& e : place) e = -1;
}

int read_config() {
  if (cf_file[0] == '\0') {
    std::printf("Oakridge init:Config file not specified ... \n ");
    return -1;
  }
  FILE* f = std::fopen(cf_file, "re");
  if (f == nullptr) {
    std::printf("Oakridge init: File open error <%s> ... \n ", cf_file);
    return -1;
  }
  char* line = nullptr;
  std::size_t cap = 0;
  int result = 0;
  while (getline(&line, &cap, f) >= 0) {
    if (line[0] == '#') continue;
    char word[81];
    long values[1 + kItemsPerGroup];
    const int n = convert(line, word, sizeof word, values, 1 + kItemsPerGroup);
    if (n < 0) break;  // a blank line ends the configuration
    bool ok = n >= 3 && std::strcmp(word, "group") == 0 && values[0] >= 0 && values[0] < kGroups;
    for (int k = 1; ok && k < n - 1; ++k) ok = values[k] >= 0 && values[k] < kAddresses;
    if (!ok) {
      const std::size_t len = std::strcspn(line, "\n");
      std::printf("Oakridge init: Invalid config record <%.*s>\n", static_cast<int>(len), line);
      result = -1;
      break;
    }
    const int group = static_cast<int>(values[0]);
    groups_len[group] = n - 2;
    for (int k = 0; k < n - 2; ++k) {
      const int address = static_cast<int>(values[1 + k]);
      groups_defined[address] = group;
      items_defined[address] = k;
    }
  }
  std::free(line);
  std::fclose(f);
  for (int g = 0; g < kGroups; ++g) group_words[g] = groups_len[g] == 0 ? 0 : 1 + groups_len[g] + (~groups_len[g] & 1);
  for (int a = 0; a < kAddresses; ++a) {
    const int g = groups_defined[a], item = items_defined[a];
    place[a] = g < 0 ? -1 : (g << 8) | (item < groups_len[g] ? item : 0xFF);
  }
  return result;
}

}  // namespace oakridge_translator

using namespace oakridge_translator;

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) {
  reset();
  const int r = read_config();
  std::printf("OakRidge format translator init completed ...\n");
  if (trace() > 4)
    for (int i = 0; i < kAddresses; ++i)
      if (groups_defined[i] >= 0)
        std::printf("ORformat init: i %d group %d item %d ...\n", i, groups_defined[i], items_defined[i]);
  return r;
}

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  tarquen::InputWords in;
  const uint16_t*& p = in.p;
  const uint16_t*& end = in.end;
  int tr = trace();
  for (;;) {
    clear_event();
    if (tr > 4)
      std::printf("OakRidge-format: Event start addr %p data %x\n", static_cast<const void*>(p),
                  p != nullptr && p < end ? *p : 0u);
    const uint16_t* event = p;
    // The pairs up to the end word.
    for (;;) {
      if (p >= end) {
        // The words of an event cut by the block end are dropped.
        if (p != event) cut_event();
        clear_event();
        const int r = in.fetch(stream);
        if (r <= 0) return in.done(w, r);
        tr = trace();
        event = p;
        continue;
      }
      const uint16_t word = *p;
      if (word == kEndWord) {
        p += p + 1 < end ? 2 : 1;
        if (tr > 3) std::printf("OakRidge: Event length %d \n", n_oraddr);
        if (n_oraddr == 0) {
          event = p;
          continue;
        }
        break;
      }
      if (p + 1 >= end) {  // an address word without its value
        p = end;
        continue;
      }
      const unsigned address = word & 0x3FFFu;
      if (address >= static_cast<unsigned>(kAddresses)) {
        p += 2;
        continue;
      }
      if (oraddr[address] != 0) {
        if (tr > 1) std::printf("Oakridge handler: block skipped, repeated data");
        ++badevents;
        p = event = end;  // counted once
        continue;
      }
      if (n_oraddr >= kMaxFound) {
        ++badevents;
        if (tr > 4 && event != nullptr) print_lines(event, static_cast<int>(2 * (p - event)));
        while (p < end && *p != kEndWord) p += end - p >= 2 ? 2 : 1;
        if (p < end) p += end - p >= 2 ? 2 : 1;
        std::printf("Trying to re-sync ... no event end word found (%p/%p %x) ...\n", static_cast<const void*>(p),
                    static_cast<const void*>(end), p < end ? *p : 0u);
        clear_event();
        event = p;
        continue;
      }
      oraddr[address] = p[1];
      value_found[n_oraddr] = p[1];
      oraddr_found[n_oraddr++] = static_cast<uint16_t>(address);
      p += 2;
    }

    // The distinct groups met, in order of first appearance, and their items
    // (an item no address of the event fills is 0; of an address met twice,
    // the last value).  The first pass places the groups (and clears the
    // event's addresses), the second writes the values into their places.
    n_groupfound = 0;
    if (++stamp == 0) {
      std::memset(group_stamp, 0, sizeof group_stamp);
      stamp = 1;
    }
    int words = 0;
    for (int k = 0; k < n_oraddr; ++k) {
      const int a = oraddr_found[k];
      oraddr[a] = 0;
      const int e = place[a];
      if (e < 0) continue;
      // Without branches: whether a group is met again is as random as the
      // data.
      const int g = e >> 8;
      const bool first = group_stamp[g] != stamp;
      group_stamp[g] = stamp;
      group_at[g] = first ? words : group_at[g];
      words += first ? group_words[g] : 0;
      groupfound[n_groupfound] = static_cast<uint8_t>(g);
      n_groupfound += first;
    }
    const std::size_t before = w.used_bytes();
    w.begin_event();
    // In place when the room takes them, else gathered and written through
    // the checked writer.
    uint16_t* const room = w.reserve(static_cast<std::size_t>(words));
    uint16_t* const at = room != nullptr ? room : gathered;
    std::memset(at, 0, 2 * static_cast<std::size_t>(words));
    for (int k = 0; k < n_groupfound; ++k) {
      const int g = groupfound[k];
      if (group_words[g] != 0) at[group_at[g]] = static_cast<uint16_t>(TARQUEN_GROUP_WORD(g, groups_len[g]));
    }
    for (int k = 0; k < n_oraddr; ++k) {
      const int e = place[oraddr_found[k]];
      if (e >= 0 && (e & 0xFF) != 0xFF) at[group_at[e >> 8] + 1 + (e & 0xFF)] = value_found[k];
    }
    n_oraddr = 0;
    if (room != nullptr) {
      w.commit(room + words);
    } else {
      for (int k = 0; k < n_groupfound; ++k) {
        const int g = groupfound[k];
        if (groups_len[g] > 0)
          w.short_group(static_cast<unsigned>(g), gathered + group_at[g] + 1, static_cast<unsigned>(groups_len[g]));
      }
    }
    const tarquen::EventEnd ended = tarquen::end_event(w, before, event);
    if (ended == tarquen::EventEnd::kNoRoom) return w.finish();
    if (ended == tarquen::EventEnd::kTooLarge) {
      ++badevents;
      continue;
    }
    ++goodevents;
    if (disc_variant) {
      if (tr > 3) std::printf("OakRidge: Next Event ");
    } else if (tr > 4) {
      std::printf("Oakridge handler: Next Event");
    }
  }
}

}  // extern "C"
