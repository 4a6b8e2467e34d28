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

uint16_t oraddr[kAddresses];     // value of each address met (0: not met)
uint16_t oraddr_found[kAddresses];
int n_oraddr = 0;
uint8_t groupfound[kGroups];
int n_groupfound = 0;
bool group_seen[kGroups];
uint16_t slots[kGroups][kItemsPerGroup];

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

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
  n_groupfound = 0;
  std::memset(group_seen, 0, sizeof group_seen);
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
  auto fetch = [&] { return in.fetch(stream); };
  auto done = [&](int host) { return in.done(w, host); };
  for (;;) {
    clear_event();
    if (trace() > 4)
      std::printf("OakRidge-format: Event start addr %p data %x\n", static_cast<const void*>(p),
                  p != nullptr && p < end ? *p : 0u);
    const uint16_t* event = p;
    bool complete = false;
    while (!complete) {
      if (p >= end) {
        // The words of an event cut by the block end are dropped.
        clear_event();
        const int r = fetch();
        if (r <= 0) return done(r);
        event = p;
        continue;
      }
      const uint16_t word = *p;
      if (word == kEndWord) {
        p += p + 1 < end ? 2 : 1;
        if (trace() > 3) std::printf("OakRidge: Event length %d \n", n_oraddr);
        if (n_oraddr == 0) {
          event = p;
          continue;
        }
        complete = true;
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
        if (trace() > 1) std::printf("Oakridge handler: block skipped, repeated data");
        ++badevents;
        p = end;
        continue;
      }
      if (n_oraddr >= kMaxFound) {
        ++badevents;
        if (trace() > 4 && event != nullptr) print_lines(event, static_cast<int>(2 * (p - event)));
        while (p < end && *p != kEndWord) p += end - p >= 2 ? 2 : 1;
        if (p < end) p += end - p >= 2 ? 2 : 1;
        std::printf("Trying to re-sync ... no event end word found (%p/%p %x) ...\n", static_cast<const void*>(p),
                    static_cast<const void*>(end), p < end ? *p : 0u);
        clear_event();
        event = p;
        continue;
      }
      oraddr[address] = p[1];
      oraddr_found[n_oraddr++] = static_cast<uint16_t>(address);
      p += 2;
    }

    // The distinct groups met, in order of first appearance, and their items.
    n_groupfound = 0;
    for (int k = 0; k < n_oraddr; ++k) {
      const int g = groups_defined[oraddr_found[k]];
      if (g < 0 || group_seen[g]) continue;
      group_seen[g] = true;
      groupfound[n_groupfound++] = static_cast<uint8_t>(g);
      std::memset(slots[g], 0, sizeof slots[g]);
    }
    for (int k = 0; k < n_oraddr; ++k) {
      const int a = oraddr_found[k];
      const int g = groups_defined[a];
      const int item = items_defined[a];
      if (g >= 0 && item >= 0 && item < groups_len[g]) slots[g][item] = oraddr[a];
    }
    const std::size_t before = w.used_bytes();
    w.begin_event();
    for (int k = 0; k < n_groupfound; ++k) {
      const int g = groupfound[k];
      group_seen[g] = false;
      if (groups_len[g] > 0) w.short_group(static_cast<unsigned>(g), slots[g], static_cast<unsigned>(groups_len[g]));
    }
    const tarquen::EventEnd ended = tarquen::end_event(w, before, event);
    if (ended == tarquen::EventEnd::kNoRoom) return w.finish();
    if (ended == tarquen::EventEnd::kTooLarge) {
      ++badevents;
      continue;
    }
    ++goodevents;
    if (disc_variant) {
      if (trace() > 3) std::printf("OakRidge: Next Event ");
    } else if (trace() > 4) {
      std::printf("Oakridge handler: Next Event");
    }
  }
}

}  // extern "C"
