// The Euroball translator: the configuration reader and the event loop.
//
// Every read is bounded by the fragment, the event and the block; every
// write goes through the checked Tarquen writer.  A group's form is chosen
// by its final number (base group + detector): 0..255 short, 256..2047
// long; any other number, or a group too long for its form, drops the
// event and counts it bad.  An event that does not fit the room left is
// translated again into the next buffer (its counts taken back); one that
// fits no buffer is dropped and counted.
#include "euroball_translator.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sort_input_plugin.h"

namespace euroball_translator {

char cf_file[256];
char spysource[256];
int spyport = 0;
Family family;
bool older_messages = false;

namespace {

// An address in a trace line: "%p", or as the older build prints it,
// "%x" of its low 32 bits.
struct Addr {
  char text[24];
};
Addr at(const void* p) {
  Addr a;
  if (older_messages)
    std::snprintf(a.text, sizeof a.text, "%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
  else
    std::snprintf(a.text, sizeof a.text, "%p", p);
  return a;
}

// Translator state of the event being read (kept as the format has it;
// the error pattern and event number are not written out).
const uint16_t* event_header = nullptr;
const uint16_t* evend = nullptr;
int event_length = 0;
const uint16_t* detector = nullptr;
uint32_t hit_pattern = 0;
int error_pattern = 0;
int event_number1 = 0, event_number2 = 0;

// The number of set bits of every 16-bit value.
uint8_t adcs_per_pattern[65536];

void init_adcs_per_pattern() {
  for (unsigned v = 0; v < 65536; ++v) adcs_per_pattern[v] = static_cast<uint8_t>(__builtin_popcount(v));
}

int bits(uint32_t v) { return adcs_per_pattern[v & 0xFFFF] + adcs_per_pattern[v >> 16]; }

// The words of one output group while it is gathered.
constexpr int kGroupCap = 2 * tarquen::kMaxLongWords + 64;
struct Group {
  uint16_t w[kGroupCap];
  int n = 0;
  bool overflow = false;
  void put(uint16_t x) {
    if (n < kGroupCap) w[n++] = x;
    else overflow = true;
  }
  void copy(const uint16_t* from, int count) {
    if (count > kGroupCap - n) {
      overflow = true;
      count = kGroupCap - n;
    }
    std::memcpy(w + n, from, 2 * static_cast<std::size_t>(count));
    n += count;
  }
  void zeros(int count) {
    if (count > kGroupCap - n) {
      overflow = true;
      count = kGroupCap - n;
    }
    std::memset(w + n, 0, 2 * static_cast<std::size_t>(count));
    n += count;
  }
};
Group main_group, aux_group;

// Writes n words as a group under its final number; false when the event
// must be dropped (a number outside both forms, or too many words).
bool emit(tarquen::Writer& w, int number, const uint16_t* words, int n) {
  if (number >= 0 && number <= 255) return w.short_group(static_cast<unsigned>(number), words, static_cast<unsigned>(n)) || w.out_of_room();
  if (number >= TARQUEN_FIRST_LONG_GROUP && number <= TARQUEN_LAST_LONG_GROUP)
    return w.long_group(static_cast<unsigned>(number), words, static_cast<unsigned>(n)) || w.out_of_room();
  if (trace() >= 2) std::printf("Euroball-format: group %d out of range, event dropped\n", number);
  return false;
}
bool emit(tarquen::Writer& w, int number, const Group& g) { return !g.overflow && emit(w, number, g.w, g.n); }

void dump(const void* at, int bytes) { print_lines(at, bytes); }

// A line read whole; false at the end of the file.
bool read_line(std::FILE* f, char* line, std::size_t size) {
  if (std::fgets(line, static_cast<int>(size), f) == nullptr) return false;
  std::size_t len = std::strlen(line);
  if (len + 1 == size && line[len - 1] != '\n') {
    // Longer than the buffer: the rest is passed over, the line kept cut.
    int ch;
    while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
    }
  }
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
  return true;
}

bool is_number(const char* word) {
  if (*word == '-' || *word == '+') ++word;
  if (!std::isdigit(static_cast<unsigned char>(*word))) return false;
  while (std::isdigit(static_cast<unsigned char>(*word))) ++word;
  return *word == '\0';
}

int invalid_record(const char* line) {
  std::printf("Euroball init: Invalid config record <%s>\n", line);
  return -1;
}

int source_line(const char* line) {
  char first[64] = {};
  if (std::sscanf(line, "%63s", first) != 1) return invalid_record(line);
  if (is_number(first)) {
    const int stream = std::atoi(first);
    char word[64] = {}, further[64] = {}, host[256] = {};
    int port = 0;
    const int got = std::sscanf(line, "%*s %63s %d %63s %255s", word, &port, further, host);
    if (stream < 1 || stream > 3 || got < 1 || std::strcmp(word, "port") != 0) {
      std::printf("Euroball init: Invalid cf;stream = %d\n", stream);
      return -1;
    }
    if (got < 4) return invalid_record(line);
    std::snprintf(spysource, sizeof spysource, "%s", host);
    spyport = port;
  } else {
    if (std::strcmp(first, "machine") != 0) return invalid_record(line);
    const char* rest = std::strstr(line, "machine") + 7;
    while (*rest == ' ' || *rest == '\t') ++rest;
    std::snprintf(spysource, sizeof spysource, "%s", rest);
    spyport = 0;
  }
  if (trace() >= 1) std::printf("Euroball init: port %d machine %s \n", spyport, spysource);
  return 0;
}

int family_line(const char* line) {
  int number = 0, maxdets = 0, base = 0, adcs = 0, base2 = 0, adcs2 = 0;
  char name[81];
  if (std::sscanf(line, "%d%80s%d%d%d%d%d", &number, name, &maxdets, &base, &adcs, &base2, &adcs2) != 7)
    return invalid_record(line);
  if (number < 0 || number >= kFamilies) {
    std::printf("Euroball init: Invalid cf;family number = %d\n", number);
    return -1;
  }
  // Negative values, and word counts no group can carry, name no family.
  const int most = static_cast<int>(tarquen::kMaxLongWords);
  if (maxdets < 0 || base < 0 || base2 < 0 || adcs < 0 || adcs2 < 0 || adcs > most || adcs2 > most)
    return invalid_record(line);
  family.maxdets[number] = maxdets;
  family.basegroup[number] = base;
  family.numadcs[number] = adcs;
  family.basegroup2[number] = base2;
  family.numadcs2[number] = adcs2;
  if (trace() >= 1) std::printf("Euroball init: Family %d Dets %d Adcs %d\n", number, maxdets, adcs);
  return 0;
}

}  // namespace

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

int read_configuration() {
  std::memset(&family, 0, sizeof family);
  spysource[0] = '\0';
  spyport = 0;
  if (cf_file[0] == '\0') {
    std::printf("Euroball init:Config file not specified ... \n ");
    std::fflush(stdout);
    return -1;
  }
  std::FILE* f = std::fopen(cf_file, "r");
  if (f == nullptr) {
    std::printf("Euroball init: File open error <%s> ... \n ", cf_file);
    std::fflush(stdout);
    return -1;
  }
  char line[256];
  bool source = false;
  int r = 0;
  while (r == 0 && read_line(f, line, sizeof line)) {
    if (line[0] == '#') continue;
    if (!source) {
      r = source_line(line);
      source = true;
    } else {
      r = family_line(line);
    }
  }
  std::fclose(f);
  if (r == 0) init_adcs_per_pattern();
  std::fflush(stdout);
  return r;
}

EventResult translate_event(const uint16_t* ev, const uint16_t* limit, tarquen::Writer& w, Counters c) {
  const int tr = trace();
  const long avail = limit - ev;
  if (avail < 2) return {1, avail};
  const unsigned type = ev[0] & 0xF;
  const int len = ev[1];
  event_header = ev;
  event_length = len;
  if (len > kMaxEventBytes) {
    if (tr >= 2) {
      std::printf("Euroball-bad-event-len: Hdr %s %08x Format %d len %d\n", at(ev).text, ev[0],
                  static_cast<int>(type), len);
      dump(ev, avail < 32 ? static_cast<int>(2 * avail) : 64);
    }
    ++*c.bad;
    return {1, 2};  // the search goes on behind its header
  }
  const int header_words = type == 1 ? 4 : type == 2 ? 3 : type == 3 ? 5 : 2;
  const long words = len / 2;
  if (words < header_words) {
    if (tr >= 2)
      std::printf("Euroball-bad-event-len: Hdr %s %08x Format %d len %d\n", at(ev).text, ev[0],
                  static_cast<int>(type), len);
    ++*c.bad;
    return {1, 2};
  }
  if (words > avail) {  // runs past the block: cut off, passed over
    if (tr >= 2)
      std::printf("Euroball-bad-event-len: Hdr %s %08x Format %d len %d\n", at(ev).text, ev[0],
                  static_cast<int>(type), len);
    ++*c.bad;
    return {1, avail};
  }
  if (type == 1) {
    event_number1 = ev[2];
    event_number2 = ev[3];
  } else if (type == 2) {
    error_pattern = ev[2];
  } else if (type == 3) {
    error_pattern = ev[2];
    event_number1 = ev[3];
    event_number2 = ev[4];
  }
  evend = ev + words;
  const int good0 = *c.good, bad0 = *c.bad;
  const std::size_t before = w.used_bytes();
  if (tr >= 4)
    std::printf("Euroball-format: Event Header %s out %s\n", at(ev).text, at(w.position()).text);
  w.begin_event();
  bool refused = false;  // a group the stream cannot carry
  bool drop = false;     // an undefined family in formats 0 and 1
  const uint16_t* q = ev + header_words;
  while (q < evend && !refused && !drop) {
    const uint16_t* frag = q;
    detector = frag;
    if (tr >= 5)
      std::printf("EB: inptr %s evend %s *inptr %x out %s end %s\n", at(frag).text, at(evend).text, *frag,
                  at(w.position()).text, at(limit).text);
    const uint16_t d = *frag;
    const int format = d >> 14;
    const int fam = (d >> 9) & 31;
    const int det = d & 0x1FF;
    const int header = format == 0 ? 1 : format + 1;
    int fraglen = 0;
    long n = 0;
    hit_pattern = 0;
    if (frag + header > evend) {
      if (tr >= 2) {
        std::printf("Euroball-bad-detector-length: Format %d family %d fraglen %d n %d eventend %d\n", format, fam, 0, 0,
                    static_cast<int>(evend - frag));
        dump(frag, 32);
      }
      ++*c.bad;
      break;
    }
    if (format == 0) {
      n = family.numadcs[fam];
      fraglen = static_cast<int>(2 * (1 + n));
    } else {
      fraglen = frag[1];
      n = (fraglen - 2 * header) / 2;
      if (format == 2) hit_pattern = frag[2];
      if (format == 3) hit_pattern = (static_cast<uint32_t>(frag[2]) << 16) | frag[3];
    }
    if (tr >= 4)
      std::printf("Euroball-format: Format %d family %d fraglen %d n %d pat %x\n", format, fam, fraglen,
                  static_cast<int>(n), hit_pattern);
    const bool undefined = family.maxdets[fam] == 0;
    if (format == 0 && undefined) {
      if (tr >= 2 && !older_messages) {
        std::printf("Euroball-undefined-format: %p Format %d family %d\n", static_cast<const void*>(frag), format, fam);
        std::printf("Euroball-previous-subevent: %p Format %d family %d len %d\n", static_cast<const void*>(ev), format,
                    fam, len);
        dump(ev, len < 64 ? len : 64);
      }
      drop = true;
      break;
    }
    if (format == 0 && n <= 0) {
      if (tr >= 2 && !older_messages)
        std::printf("Euroball-bad-fragment-len: Hdr %p %08x Format %d len %d\n", static_cast<const void*>(frag), d, format,
                    fraglen);
      ++*c.bad;
      break;
    }
    const uint16_t* fragend = format == 0 ? frag + 1 + n : frag + fraglen / 2;
    if (fraglen <= 0 || n < 0 || fragend > evend) {
      if (tr >= 2) {
        std::printf("Euroball-bad-detector-length: Format %d family %d fraglen %d n %d eventend %d\n", format, fam,
                    fraglen, static_cast<int>(n), static_cast<int>(evend - frag));
        dump(frag, 32);
      }
      ++*c.bad;
      break;
    }
    if (undefined) {
      if (format == 1 || format == 2) {
        if (tr >= 2 && !older_messages) {
          std::printf("Euroball-undefined-format: Format %d family %d fraglen %d n %d pat %x\n", format, fam, fraglen,
                      static_cast<int>(n), hit_pattern);
          std::printf("Euroball-previous-subevent: %p Format %d family %d len %d\n", static_cast<const void*>(ev), format,
                      fam, len);
          dump(ev, len < 64 ? len : 64);
        }
        if (format == 1) {
          drop = true;
          break;
        }
        ++*c.bad;
      }
      q = fragend;
      continue;
    }
    const uint16_t* data = frag + header;
    const int adcs = family.numadcs[fam];
    const int adcs2 = family.numadcs2[fam];
    const int group1 = family.basegroup[fam] + det;
    const int group2 = family.basegroup2[fam] + det;
    long rd = 0;  // data words read
    Group& g = main_group;
    Group& a = aux_group;
    g.n = a.n = 0;
    g.overflow = a.overflow = false;
    auto take = [&](Group& to, long count) {
      const long k = count < n - rd ? count : n - rd;
      if (k > 0) {
        to.copy(data + rd, static_cast<int>(k));
        rd += k;
      }
    };
    if (format == 0) {
      // The fragment's words are the group's, as they stand.
      rd = n;
      refused = !emit(w, group1, data, static_cast<int>(n));
    } else if (format == 1) {
      if (n >= adcs) {
        refused = !emit(w, group1, data, adcs);
      } else {
        take(g, n);
        g.zeros(adcs - static_cast<int>(n));
        refused = !emit(w, group1, g);
      }
      rd = n;  // the words beyond the family's size are passed over
    } else if (format == 2) {
      const int b = fam == 1 ? 7 : fam == 2 ? 4 : fam == 3 ? 1 : 8;
      const uint32_t mainbits = hit_pattern & ((1u << b) - 1);
      uint32_t second = hit_pattern >> b;
      const int nb = bits(mainbits);
      int na = bits(second);
      const long expected = static_cast<long>(adcs) * nb + static_cast<long>(adcs2) * na;
      // Families 1 to 3 have one segment in the second part: its first bit.
      if (fam >= 1 && fam <= 3) second &= 1;
      if (n != expected) {
        if (na == 0 && n == static_cast<long>(adcs) * nb + adcs2) {
          second = 1;  // the second part holds one segment
          na = 1;
        } else {
          std::printf("Euroball-format error: Family %d segsfound %d,%d reqwords %d numwords %d pat %x\n", fam, nb, na,
                      static_cast<int>(expected), static_cast<int>(n), hit_pattern);
          dump(frag, fraglen < 64 ? fraglen : 64);
        }
      }
      if (tr >= 4)
        std::printf("Euroball-format: Base numadcs %d numwords %d pat %x fna %d\n", adcs, static_cast<int>(n), mainbits, nb);
      if (mainbits != 0) {
        for (int i = 0; i < b && rd < n; ++i) {
          if ((mainbits & (1u << i)) == 0) continue;
          if (tr >= 5) std::printf("Euroball-format: i %d n %d pat %x\n", i, static_cast<int>(n), mainbits);
          if (fam != 3) g.put(static_cast<uint16_t>(i));
          take(g, adcs);
        }
        if (fam == 3 && na == 0 && adcs2 > 0) {
          if (tr >= 5) std::printf("Euroball-format: BGO missing, added %d words\n", adcs2);
          g.zeros(adcs2);
        }
      }
      if (tr >= 4)
        std::printf("Euroball-format: Aux  numadcs %d numwords %d pat %x fna %d\n", adcs2, static_cast<int>(n), second, na);
      Group& to = fam == 3 ? g : a;
      for (int i = 0; i < 24 && (second >> i) != 0; ++i)
        if ((second & (1u << i)) != 0) take(to, adcs2);
      if (g.n != 0 || mainbits != 0) refused = !emit(w, group1, g);
      if (!refused && fam != 3 && a.n != 0) refused = !emit(w, group2, a);
    } else {  // format 3
      const int mb = fam == 4 ? 7 : 8;
      const uint32_t mainbits = hit_pattern & ((1u << mb) - 1);
      for (int i = 0; i < mb; ++i) {
        if ((mainbits & (1u << i)) == 0) continue;
        if (tr >= 5)
          std::printf("Euroball-format: i %d n %d pat %x out %s\n", i, static_cast<int>(n), mainbits, at(w.position()).text);
        g.put(static_cast<uint16_t>(i));
        take(g, adcs);
      }
      if (fam == 3) {
        // Bit 8: its index and the second part's words; bits 9..25 mark
        // segments sharing the words left equally, in the same group.
        if ((hit_pattern & 0x100u) != 0) {
          a.put(0);
          take(a, adcs2);
        }
        const uint32_t segments = (hit_pattern >> 9) & 0x1FFFFu;
        const int s = bits(segments);
        const long rest = n - rd;
        if (s >= 1 && rest >= s && rest % s == 0) {
          const long share = rest / s;
          for (int i = 0; i < 17; ++i) {
            if ((segments & (1u << i)) == 0) continue;
            a.put(static_cast<uint16_t>(i));
            take(a, share);
          }
        }
      } else {
        const uint32_t above = hit_pattern >> mb;
        for (int i = 0; i < 32 - mb; ++i) {
          if ((above & (1u << i)) == 0) continue;
          a.put(static_cast<uint16_t>(i));
          take(a, adcs2);
        }
      }
      if (g.n != 0) refused = !emit(w, group1, g);
      if (!refused && a.n != 0) refused = !emit(w, group2, a);
    }
    if (refused) break;
    if (data + rd != fragend) {
      const uint16_t* from = frag - 24 >= ev ? frag - 24 : ev;
      std::printf("Euroball-format: Family %d Detector %d end; start %s from data %s incremented %s\n", fam, det,
                  at(frag).text, at(data).text, at(data + rd).text);
      dump(from, static_cast<int>(2 * (evend - from) < 64 ? 2 * (evend - from) : 64));
      break;  // the rest of the event is passed over
    }
    q = fragend;
  }
  if (drop) {
    w.drop_event();
    ++*c.bad;
    return {1, words};
  }
  const std::size_t bytes = w.end_event();
  if (bytes == 0) {
    if (w.out_of_room()) {
      *c.good = good0;
      *c.bad = bad0;
      if (before != 0) return {2, 0};
    }
    ++*c.bad;  // fits no buffer, or a group the stream cannot carry
    return {1, words};
  }
  ++*c.good;
  if (tr >= 4)
    std::printf("Euroball-format: Event end; inptr %s len %d outptr %s len %d\n", at(evend).text, len,
                at(w.position()).text, static_cast<int>(bytes));
  return {0, words};
}

}  // namespace euroball_translator
