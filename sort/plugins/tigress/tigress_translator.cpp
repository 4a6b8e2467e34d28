// The TIGRESS translator (see tigress_translator.h).
//
// Input: the blocks of a TIGRESS event file after its begin record, events
// back to back across block boundaries.  An event is copied whole (its 24
// header bytes and `allbanksize` bytes of banks) into the bank buffer
// `keepbank`, so that a bank split over blocks is read in one piece; the
// headers are decoded in the file's byte order, and so are the bank data
// (32-bit WFD1 values, 16-bit WFDW words), each exactly once as it is read.
//
// Every bank must lie inside the event's bank area and every WFD1 or WFDW
// field inside its bank; an event that breaks this is dropped and counted
// bad.  A bank area larger than MAX_EVENT_SIZE starts a search for the next
// "WFD1" bank of an event of id 1 (try_resync).  Output goes through the
// checked Tarquen writer: an event that finds no room is kept in the bank
// buffer and written first at the next call; one that fits no buffer at all
// is dropped and counted.
#include "tigress_translator.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "byteorder.h"
#include "sort_input_plugin.h"
#include "tarquen_writer.h"
#include "group_config.h"
#include "tigress_event.h"

namespace tigress_translator {

const char variant[8] = "Tigress";
char cf_file[160];

namespace {

using tigress::kEventHeaderBytes;
using tigress::kMaxEventSize;

constexpr int kResyncBlocks = 100;
constexpr std::size_t kRoomWords = 1024;  // kept beyond the last event's size

// The byte order, handed from the input thread to the translator thread.
std::atomic<int> endian_flag{0};

// The configuration and a restart, handed from tarquen_translator_init
// (input thread) to the translator thread, which takes them at the start of
// its next call.
std::mutex handoff_lock;
Tables pending_tables;
std::atomic<bool> restart_pending{false};

// ---- translator thread only --------------------------------------------------------

Tables active;
Losses lost;
std::vector<unsigned char> keepbank;  // 24 header bytes + up to MAX_EVENT_SIZE bytes of banks
int keepoff = 0;                      // offset of the current bank in keepbank
int bankoffset = 0;                   // offset of the current bank within the bank area
int allbanksize = 0;
int banklen = 0;
const unsigned char* instart = nullptr;  // start of the current block
int inlen = 0;                           // its data length
int bufoffset = 0;                       // the read position in it
int endret = 1;
bool pending_event = false;  // keepbank holds an extracted event not yet written
bool swapped = false;        // the order of the event in keepbank
unsigned char tail[kEventHeaderBytes];  // the last bytes of the block left last
int tail_len = 0;

struct EventHeader {
  int eventid;
  int datalen;
  int allbanksize;
  int flags;
};
EventHeader header{};

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

uint16_t get16(const unsigned char* p) { return swapped ? plosk::load_be16(p) : plosk::load_le16(p); }
uint32_t get32(const unsigned char* p) { return swapped ? plosk::load_be32(p) : plosk::load_le32(p); }

void take_block() {
  instart = reinterpret_cast<const unsigned char*>(inptr);
  inlen = inptr != nullptr && inend > inptr ? static_cast<int>(reinterpret_cast<const char*>(inend) -
                                                               reinterpret_cast<const char*>(inptr))
                                            : 0;
  bufoffset = 0;
}

// Gives the used-up block back and makes the next one current: its length,
// or the host's 0 or -1.  The last bytes of the block left are kept for a
// resynchronisation that finds a header split over the two blocks.
int fetch_block(int stream) {
  if (instart != nullptr && inlen > 0) {
    tail_len = inlen < kEventHeaderBytes ? inlen : kEventHeaderBytes;
    std::memcpy(tail, instart + inlen - tail_len, static_cast<std::size_t>(tail_len));
  } else {
    tail_len = 0;
  }
  for (;;) {
    const int r = input_get_next_block(stream);
    if (r <= 0) {
      instart = nullptr;
      inlen = bufoffset = 0;
      return r;
    }
    if (inbuf == nullptr && r == SORT_MARKER_BYTES) continue;  // a "BOT " block carries no data
    take_block();
    if (inlen > 0) return inlen;
  }
}

// Copies n bytes from the read position into dst, fetching blocks as
// needed: 1, or the host's 0 or -1.
int read_bytes(int stream, unsigned char* dst, int n) {
  while (n > 0) {
    if (bufoffset >= inlen) {
      const int r = fetch_block(stream);
      if (r <= 0) return r;
    }
    const int take = n < inlen - bufoffset ? n : inlen - bufoffset;
    std::memcpy(dst, instart + bufoffset, static_cast<std::size_t>(take));
    dst += take;
    n -= take;
    bufoffset += take;
  }
  return 1;
}

// Decodes the 24 header bytes in keepbank in the event's byte order.
void decode_header() {
  const unsigned char* h = keepbank.data();
  header.eventid = static_cast<int16_t>(get16(h));
  header.datalen = static_cast<int32_t>(get32(h + 12));
  header.allbanksize = static_cast<int32_t>(get32(h + 16));
  header.flags = static_cast<int32_t>(get32(h + 20));
  if (swapped) {
    // The header in host order, as a dump shows it.
    unsigned char* w = keepbank.data();
    plosk::store_le16(w, plosk::load_be16(w));
    plosk::store_le16(w + 2, plosk::load_be16(w + 2));
    for (int at = 4; at < kEventHeaderBytes; at += 4) plosk::store_le32(w + at, plosk::load_be32(w + at));
  }
}

// try_resync: searches for the "WFD1" bank name of an event of id 1, the 24
// bytes before it being its headers.  1: found (the headers in keepbank,
// the read position at the bank); 0 or -1: the input ended or failed, or
// nothing was found within kResyncBlocks blocks.
int try_resync(int stream) {
  ++lost.resyncs;
  int skipped = 0;
  // The search moves forward only, in steps of 4 bytes.
  int at = (bufoffset + 3) & ~3;
  for (;;) {
    for (; at + 4 <= inlen; at += 4) {
      if (std::memcmp(instart + at, "WFD1", 4) != 0) continue;
      unsigned char h[kEventHeaderBytes];
      if (at >= kEventHeaderBytes) {
        std::memcpy(h, instart + at - kEventHeaderBytes, kEventHeaderBytes);
      } else {
        const int before = kEventHeaderBytes - at;
        if (before > tail_len) continue;  // no earlier block to take them from
        std::memcpy(h, tail + tail_len - before, static_cast<std::size_t>(before));
        std::memcpy(h + before, instart, static_cast<std::size_t>(at));
      }
      const int id = static_cast<int16_t>(get16(h));
      if (id != 1) continue;
      std::memcpy(keepbank.data(), h, kEventHeaderBytes);
      bufoffset = at;
      std::printf("Tigress resync successful: skipped %d blocks\n", skipped);
      return 1;
    }
    if (skipped >= kResyncBlocks) return -1;
    std::printf("Tigress resync: skipping block");
    const int r = fetch_block(stream);
    if (r < 0) {
      std::printf("Tigress resync: read block error");
      return -1;
    }
    if (r == 0) {
      std::printf("Tigress resync: read block eof");
      return 0;
    }
    ++skipped;
    at = 0;
  }
}

// An event cut off by the end of the input (the host's `r`, 0) is
// dropped, counted and told; a failure (-1) ends the translation.
int cut_off(int r) {
  if (r != 0) return r;
  ++lost.cut_events;
  ++badevents;
  char line[160];
  std::snprintf(line, sizeof line, "Tigress: the event cut off by the end of the input was dropped (events %d bad %d)\n",
                goodevents, badevents);
  sort_message(line, 0);
  return r;
}

// extract_bank: the next event into keepbank.  1, or 0 / -1 (the input
// ended or failed; a partial event is dropped).
int extract_bank(int stream) {
  swapped = wrong_endian_data();
  int r = read_bytes(stream, keepbank.data(), kEventHeaderBytes);
  if (r <= 0) return cut_off(r);
  const int t = trace();
  for (bool resynced = false;; resynced = true) {
    decode_header();
    if (t > 1)
      std::printf("Tigress buffer %p: Subevent header length %d datalen %d type %d\n",
                  static_cast<void*>(keepbank.data()), header.datalen + 16, header.datalen, header.eventid);
    if (t > 4) print_lines(keepbank.data(), kEventHeaderBytes);
    if (t > 3)
      std::printf("Tigress buffer %p: Bank     header size %d flags %d\n", static_cast<void*>(keepbank.data() + 16),
                  header.allbanksize, header.flags);
    if (header.allbanksize >= 0 && header.allbanksize <= kMaxEventSize) break;
    if (t > 3) {
      std::printf("Instart %p\n", static_cast<const void*>(instart));
      if (instart != nullptr) print_lines(instart, inlen);
      std::printf("Bufoffset %d n %d\n", bufoffset, inlen);
      print_lines(keepbank.data(), kEventHeaderBytes);
      std::printf("allbanksize > MAX_EVENT_SIZE = %d/%d\n", header.allbanksize, kMaxEventSize);
    }
    // A header that a resync found and that is no better: the next search
    // begins behind its "WFD1", or it would find the same one for ever.
    if (resynced) bufoffset += 4;
    r = try_resync(stream);
    if (r != 1) return r;
  }
  allbanksize = header.allbanksize;
  r = read_bytes(stream, keepbank.data() + kEventHeaderBytes, allbanksize);
  if (r <= 0) return cut_off(r);
  return 1;
}

struct Bank {
  char name[5];
  int datatype;
  int datasize;
  const unsigned char* data;
  int length;  // 8 + datasize rounded up to 8
};

// The bank at keepoff: 1, or -2 when it does not lie inside the bank area.
int bank_at(Bank& b) {
  const int area_end = kEventHeaderBytes + allbanksize;
  if (keepoff + 8 > area_end) return -2;
  const unsigned char* p = keepbank.data() + keepoff;
  std::memcpy(b.name, p, 4);
  b.name[4] = '\0';
  for (char& c : b.name)
    if (c != '\0' && (c < 0x20 || c > 0x7E)) c = '?';
  // Type and size are unsigned 16-bit words: a waveform bank of many
  // channels holds more than 32767 bytes.
  b.datatype = get16(p + 4);
  b.datasize = get16(p + 6);
  b.data = p + 8;
  if (b.datatype == 0) return 1;
  if (keepoff + 8 + b.datasize > area_end) return -2;
  b.length = (8 + b.datasize + 7) & ~7;
  return 1;
}

void dump_around(const unsigned char* bank) {
  const unsigned char* from = bank - 64 >= keepbank.data() ? bank - 64 : keepbank.data();
  const unsigned char* end = keepbank.data() + kEventHeaderBytes + allbanksize;
  const int n = static_cast<int>(end - from < 128 ? end - from : 128);
  print_lines(from, n);
}

// Advances to the next bank: true while banks remain.
bool next_bank(const Bank& b) {
  bankoffset += b.length;
  keepoff += b.length;
  return bankoffset < allbanksize;
}

// process_bank_skip: the banks of an event of another id.  1 done, 0 a
// bank of type 0, -2 a bank outside the area.
int process_bank_skip() {
  const int t = trace();
  bankoffset = 8;
  keepoff = kEventHeaderBytes;
  while (bankoffset < allbanksize) {
    Bank b;
    if (bank_at(b) < 0) return -2;
    if (t > 2)
      std::printf("Tigress buffer %p: %s   header type %d datasize %d  offset %d/%d\n",
                  static_cast<const void*>(b.data - 8), b.name, b.datatype, b.datasize, bankoffset, allbanksize);
    if (b.datatype == 0) {
      std::printf("Tigress buffer %p: skipping <%s> header type %d Processing terminated\n",
                  static_cast<const void*>(b.data - 8), b.name, b.datatype);
      dump_around(b.data - 8);
      return 0;
    }
    if (!next_bank(b)) break;
  }
  return 1;
}

uint16_t low16(uint32_t v) { return static_cast<uint16_t>(v & 0xFFFFu); }

// The WFD1 groups of one bank: true, false when the bank is too short.
bool write_wfd1(const Bank& b, tarquen::Writer& w, int t) {
  namespace f = tigress::wfd1;
  if (b.datasize < f::kBytes) {
    if (t > 1) std::printf("%p: WFD1 len %d shorter than %d: event dropped\n", static_cast<const void*>(b.data), b.datasize, f::kBytes);
    return false;
  }
  const unsigned char* d = b.data;
  auto charge = [&](int ch) -> uint32_t { return ch < 0 ? 0 : get32(d + f::kCharge + 4 * ch); };
  auto cfd = [&](int ch) -> uint32_t { return ch < 0 ? 0 : get32(d + f::kCfd + 4 * ch); };
  if (t > 2)
    std::printf("%p: WFD1 len %d header pattern bits %d channels %d\n", static_cast<const void*>(d), b.length,
                static_cast<int32_t>(get32(d + f::kNumPatternBits)), static_cast<int32_t>(get32(d + f::kNumChan)));
  // basecfd: the first non-zero cfd of a core channel of the used positions.
  uint32_t basecfd = 0;
  int base_p = -1, base_k = -1;
  for (int p = 0; p < kPositions && base_p < 0; ++p) {
    if (!active.core_present[p]) continue;
    for (int k = 0; k < 4; ++k) {
      const uint32_t c = cfd(active.core[p][k][0]);
      if (c != 0) {
        basecfd = c;
        base_p = p;
        base_k = k;
        break;
      }
    }
  }
  if (t > 3) {
    std::printf("%p: WFD1 basecfd %d (%d:%d) A %d %d B %d %d C %d %d D %d %d\n", static_cast<const void*>(d),
                static_cast<int32_t>(basecfd), base_p, base_k, cfd(0), cfd(60), cfd(20), cfd(80), cfd(30), cfd(90),
                cfd(50), cfd(110));
    for (int ch = 0; ch < tigress::kChannels; ++ch)
      if (cfd(ch) != 0) std::printf("Chan %d: energy %d cfd %d\n", ch, charge(ch), cfd(ch));
  }
  auto relative = [&](int ch) -> uint16_t {
    return ch < 0 ? 0 : low16(cfd(ch) - basecfd + 0x2000u);
  };
  uint16_t items[24];
  for (int p = 0; p < kPositions; ++p) {
    if (!active.core_present[p]) continue;
    const unsigned pos = static_cast<unsigned>(p + 1);
    for (int k = 0; k < 4; ++k) {
      const int* c = active.core[p][k];
      items[0] = low16(charge(c[0]));
      items[1] = relative(c[0]);
      for (int s = 0; s < 8; ++s) items[2 + s] = low16(charge(c[2 + s]));
      w.short_group(pos + 16u * static_cast<unsigned>(k), items, 10);
    }
    for (int i = 0; i < 20; ++i) items[i] = low16(charge(active.suppress[p][i]));
    w.short_group(pos + 64, items, 20);
    for (int i = 0; i < 20; ++i) items[i] = low16(cfd(active.suppress_cfd[p][i]));
    w.short_group(pos + 80, items, 20);
    if (t > 4)
      std::printf("%p: WFD1 basecfd %d suppressor %d\n", static_cast<const void*>(d), static_cast<int32_t>(basecfd),
                  cfd(10));
  }
  for (int i = 0; i < 16; ++i) items[i] = low16(charge(active.bamsegs[i]));
  w.short_group(100, items, 16);
  for (int i = 0; i < 24; ++i) items[i] = low16(charge(active.bamrings[i]));
  w.short_group(120, items, 24);
  if (t > 4)
    std::printf("%p: WFD1 basecfd %d bambino %d\n", static_cast<const void*>(d), static_cast<int32_t>(basecfd),
                cfd(120));
  for (int i = 0; i < 16; ++i) items[i] = relative(active.bamsegs[i]);
  w.short_group(140, items, 16);
  for (int i = 0; i < 24; ++i) items[i] = relative(active.bamrings[i]);
  w.short_group(160, items, 24);
  items[0] = low16(charge(119));
  w.short_group(255, items, 1);
  return true;
}

// The WFDW long groups of one bank: true, false when its channel list does
// not fit the bank.
bool write_wfdw(const Bank& b, tarquen::Writer& w, int t) {
  const unsigned char* d = b.data;
  if (b.datasize < 2) return false;
  const int num_chan = static_cast<int16_t>(get16(d));
  if (t > 2)
    std::printf("%p: WFDW len %d header data %04x %04x %04x %04x numchans %d\n", static_cast<const void*>(d), b.length,
                b.datasize >= 2 ? get16(d) : 0, b.datasize >= 4 ? get16(d + 2) : 0, b.datasize >= 6 ? get16(d + 4) : 0,
                b.datasize >= 8 ? get16(d + 6) : 0, num_chan);
  if (num_chan < 0 || num_chan > tigress::kChannels || 2 + 2 * num_chan > b.datasize) {
    if (t > 1) std::printf("%p: WFDW numchans %d beyond the bank: event dropped\n", static_cast<const void*>(d), num_chan);
    return false;
  }
  const int base = 2 + 2 * num_chan;
  if (t > 5)
    for (int ch = 0; ch < num_chan; ++ch) std::printf("Trace chan %d len %d\n", ch, get16(d + 2 + 2 * ch));
  for (int p = 0; p < kPositions; ++p) {
    if (!active.core_present[p]) continue;
    for (int k = 0; k < 4; ++k) {
      for (int s = 0; s < 9; ++s) {
        const int ch = active.core[p][k][s == 0 ? 0 : s + 1];
        if (ch < 0 || ch >= num_chan) continue;
        const int samples = get16(d + 2 + 2 * ch);
        if (s == 0 && t > 4) std::printf("Core chan %d len %d\n", ch, samples);
        if (samples <= 16) continue;
        const int from = base + tigress::wfdw::kSlotBytes * ch;
        if (samples > tigress::wfdw::kSlotSamples || from + 2 * samples > b.datasize) {
          // A trace longer than its slot, or past the bank's end.
          ++lost.traces_skipped;
          if (t > 1) std::printf("Trace chan %d len %d beyond its slot: skipped\n", ch, samples);
          continue;
        }
        const unsigned group = 256u + 36u * static_cast<unsigned>(p) + 9u * static_cast<unsigned>(k) + static_cast<unsigned>(s);
        if (!w.long_group_header(group, static_cast<unsigned>(samples))) return true;  // no room: the writer knows
        const unsigned char* q = d + from;
        if (swapped)
          for (int i = 0; i < samples; ++i) w.word(plosk::load_be16(q + 2 * i));
        else
          for (int i = 0; i < samples; ++i) w.word(plosk::load_le16(q + 2 * i));
        w.pad_to_unit();
      }
    }
  }
  return true;
}

// process_bank_type1: the banks of an event of id 1 into the open event.
// 1 done, 0 a bank of type 0, -2 a malformed bank.
int process_bank_type1(tarquen::Writer& w) {
  const int t = trace();
  if (t > 3) std::printf("process_bank_type1: Entering ...");
  bankoffset = 8;
  keepoff = kEventHeaderBytes;
  int result = 1;
  while (bankoffset < allbanksize) {
    Bank b;
    if (t > 3) dump_around(keepbank.data() + keepoff);
    if (bank_at(b) < 0) {
      result = -2;
      break;
    }
    if (t > 3)
      std::printf("Tigress buffer %p: %s   header type %d datasize %d  offset %d/%d\n",
                  static_cast<const void*>(b.data - 8), b.name, b.datatype, b.datasize, bankoffset, allbanksize);
    if (b.datatype == 0) {
      std::printf("Tigress buffer %p: extracting <%s> header type %d Processing terminated\n",
                  static_cast<const void*>(b.data - 8), b.name, b.datatype);
      dump_around(b.data - 8);
      result = 0;
      break;
    }
    banklen = b.length;
    if (std::memcmp(b.name, "WFD1", 4) == 0) {
      if (!write_wfd1(b, w, t)) {
        result = -2;
        break;
      }
    } else if (std::memcmp(b.name, "WFDW", 4) == 0) {
      if (!write_wfdw(b, w, t)) {
        result = -2;
        break;
      }
    } else if (std::memcmp(b.name, "POSI", 4) == 0) {
      if (t > 2)
        std::printf("%p: POSI header data %04x %04x %04x %04x \n", static_cast<const void*>(b.data),
                    b.datasize >= 2 ? get16(b.data) : 0, b.datasize >= 4 ? get16(b.data + 2) : 0,
                    b.datasize >= 6 ? get16(b.data + 4) : 0, b.datasize >= 8 ? get16(b.data + 6) : 0);
    } else {
      std::printf("%p: Unknown bank name %s ...\n", static_cast<const void*>(b.data), b.name);
    }
    if (!next_bank(b)) break;
  }
  if (t > 3) std::printf("process_bank_type1: Exiting ...");
  return result;
}

// Takes a configuration and restart that tarquen_translator_init left.
void take_restart() {
  if (!restart_pending.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(handoff_lock);
  active = pending_tables;
  restart_pending.store(false, std::memory_order_relaxed);
  endret = 1;
}

// The configuration's groups: group_defined, item_defined (kNone where no
// channel is given) and group_len.
struct Groups final : group_config::GroupConfigTables {
  static constexpr int kGroups = 256;
  static constexpr int kItems = 32;
  bool group_defined[kGroups];
  int item_defined[kGroups][kItems];
  int group_len[kGroups];
  void clear() {
    for (int g = 0; g < kGroups; ++g) {
      group_defined[g] = false;
      group_len[g] = 0;
      for (int& i : item_defined[g]) i = kNone;
    }
  }
  void group_begin(int group) override { group_defined[group] = true; }
  void item(int group, int item, int value) override { item_defined[group][item] = value; }
  void group_end(int group, int items) override { group_len[group] = items; }
};

constexpr group_config::GroupConfigSyntax kSyntax = {
    "Tigress", "Tigress init", "Tig channel", tigress::kChannels - 1, Groups::kItems, true, true};

void build_tables(const Groups& g, Tables& tb) {
  for (int p = 0; p < kPositions; ++p) {
    const int pos = p + 1;
    tb.core_present[p] = g.group_defined[pos];
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 10; ++i) tb.core[p][k][i] = g.item_defined[pos + 16 * k][i];
    for (int i = 0; i < 20; ++i) {
      tb.suppress[p][i] = g.item_defined[pos + 64][i];
      tb.suppress_cfd[p][i] = g.item_defined[pos + 80][i];
    }
  }
  for (int i = 0; i < 16; ++i) tb.bamsegs[i] = g.item_defined[100][i];
  for (int i = 0; i < 24; ++i) tb.bamrings[i] = g.item_defined[120][i];
}

void list_tables(const Tables& tb) {
  for (int p = 0; p < kPositions; ++p) {
    if (!tb.core_present[p]) continue;
    for (int k = 0; k < 4; ++k) {
      const int* c = tb.core[p][k];
      std::printf("%s format init: group %d items %d %d %d %d %d %d %d %d %d %d\n", variant, p + 1 + 16 * k, c[0], c[1],
                  c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9]);
    }
    for (const int* s : {tb.suppress[p], tb.suppress_cfd[p]}) {
      const int g = p + 1 + (s == tb.suppress[p] ? 64 : 80);
      for (int h = 0; h < 2; ++h)
        std::printf("%s format init: group %d items %d %d %d %d %d %d %d %d %d %d\n", variant, g, s[10 * h],
                    s[10 * h + 1], s[10 * h + 2], s[10 * h + 3], s[10 * h + 4], s[10 * h + 5], s[10 * h + 6],
                    s[10 * h + 7], s[10 * h + 8], s[10 * h + 9]);
    }
  }
  for (int g : {100, 140}) {
    const int* s = tb.bamsegs;
    std::printf("%s format init: group %d items %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d\n", variant, g, s[0],
                s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15]);
  }
  for (int g : {120, 160})
    for (int h = 0; h < 2; ++h) {
      const int* s = tb.bamrings + 12 * h;
      std::printf("%s format init: group %d items %d %d %d %d %d %d %d %d %d %d %d %d\n", variant, g, s[0], s[1], s[2],
                  s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11]);
    }
}

}  // namespace

Tables::Tables() {
  for (auto& p : core)
    for (auto& k : p)
      for (int& i : k) i = kNone;
  for (auto& p : suppress)
    for (int& i : p) i = kNone;
  for (auto& p : suppress_cfd)
    for (int& i : p) i = kNone;
  for (int& i : bamsegs) i = kNone;
  for (int& i : bamrings) i = kNone;
}

void set_wrong_endian_data(bool s) { endian_flag.store(s ? 1 : 0, std::memory_order_release); }
bool wrong_endian_data() { return endian_flag.load(std::memory_order_acquire) != 0; }

Losses losses() { return lost; }
const Tables& tables() { return active; }

void reset() {
  std::lock_guard<std::mutex> hold(handoff_lock);
  restart_pending.store(false);
  endian_flag.store(0);
  active = pending_tables = Tables{};
  lost = Losses{};
  instart = nullptr;
  inlen = bufoffset = 0;
  endret = 1;
  pending_event = false;
  tail_len = 0;
}

}  // namespace tigress_translator

using namespace tigress_translator;

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) {
  // Read on the input thread into tables of its own; the translator
  // thread takes them at the start of its next call.
  static Groups groups;
  groups.clear();
  Tables tb;
  if (group_config::read_group_config(cf_file, kSyntax, groups, trace()) != 0) return -1;
  build_tables(groups, tb);
  if (trace() > 4) list_tables(tb);
  {
    std::lock_guard<std::mutex> hold(handoff_lock);
    pending_tables = tb;
    restart_pending.store(true, std::memory_order_release);
  }
  std::printf("%s format translator init completed ...\n", variant);
  return 0;
}

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  take_restart();
  if (keepbank.empty()) keepbank.resize(kEventHeaderBytes + kMaxEventSize);
  // The read position: where the last call left it, unless the host has
  // moved on to another block since (a first call, a restart).
  const unsigned char* here = instart != nullptr ? instart + bufoffset : nullptr;
  if (reinterpret_cast<const unsigned char*>(inptr) != here ||
      (instart != nullptr && reinterpret_cast<const unsigned char*>(inend) != instart + inlen)) {
    take_block();
    pending_event = false;
    tail_len = 0;
  }
  if (endret <= 0) {
    // The translation has ended for this run: blocks are still taken (and
    // dropped) so that the input does not stall, until a restart.
    // One block a call; the block that arrives after an initialisation is
    // kept for the restarted translation.
    if (bufoffset < inlen)
      bufoffset = inlen;
    else if (fetch_block(stream) > 0 && !restart_pending.load(std::memory_order_acquire))
      bufoffset = inlen;
    inptr = reinterpret_cast<short*>(const_cast<unsigned char*>(instart != nullptr ? instart + bufoffset : nullptr));
    if (instart == nullptr) inend = nullptr;
    return endret;
  }
  const int t = trace();
  tarquen::Writer w(out, outend);
  int ended = 1;
  for (;;) {
    if (t > 3) {
      std::printf("Event %p: bufoffset %d out %p end %p\n", static_cast<const void*>(instart), bufoffset,
                  static_cast<void*>(w.position()), static_cast<void*>(outend));
      if (instart != nullptr && bufoffset < inlen) print_lines(instart + bufoffset, inlen - bufoffset < 64 ? inlen - bufoffset : 64);
    }
    if (!pending_event) {
      if (bufoffset >= inlen) {
        const int r = fetch_block(stream);
        if (r <= 0) {
          ended = r;
          break;
        }
      }
      const int r = extract_bank(stream);
      if (r <= 0) {
        // The end of the input ends the call only: the next file is
        // translated.  A failure ends the translation for the run.
        if (r < 0) endret = r;
        ended = r;
        break;
      }
      pending_event = true;
    }
    if (header.eventid != 1) {
      pending_event = false;
      const int r = process_bank_skip();
      if (r == 0) {
        ended = 0;
        break;
      }
      if (r < 0) ++lost.bad_events;
      continue;
    }
    uint16_t* eventstart = w.position();
    w.begin_event();
    const int r = process_bank_type1(w);
    if (r == 0) {
      w.drop_event();
      pending_event = false;
      ended = 0;
      break;
    }
    if (r < 0) {
      w.drop_event();
      pending_event = false;
      ++lost.bad_events;
      ++badevents;
      continue;
    }
    if (w.out_of_room()) {
      w.drop_event();
      if (w.events() > 0) break;  // written first at the next call
      // It fits no event buffer.
      pending_event = false;
      ++lost.too_large;
      ++badevents;
      continue;
    }
    if (w.event_bytes() <= 4) {
      // No bank gave an item.
      w.drop_event();
      pending_event = false;
      ++badevents;
      continue;
    }
    const std::size_t bytes = w.end_event();
    pending_event = false;
    if (bytes == 0) {  // longer than an event's length word can say
      ++lost.too_large;
      ++badevents;
      continue;
    }
    if (t > 3)
      std::printf("Tigress buffer %p: instart %p offset %d Event end %d out %p-%p\n",
                  static_cast<void*>(keepbank.data()), static_cast<const void*>(instart), bufoffset,
                  input_goodevents_translated, static_cast<void*>(eventstart), static_cast<void*>(w.position()));
    ++input_goodevents_translated;
    ++goodevents;
    // Room for another event of this size and 1024 words more?
    const std::size_t need = bytes / 2 + kRoomWords;
    if (t > 3)
      std::printf("Tigress buffer: Event size %d out %d %p %p\n", static_cast<int>(need),
                  static_cast<int>(w.room_words()), static_cast<void*>(w.position()), static_cast<void*>(outend));
    if (w.room_words() < need) break;
  }
  inptr = reinterpret_cast<short*>(const_cast<unsigned char*>(instart != nullptr ? instart + bufoffset : nullptr));
  if (instart == nullptr) inend = nullptr;
  if (w.events() == 0) return ended <= 0 ? ended : 0;
  const int n = w.finish();
  if (t > 3)
    std::printf("Tigress buffer: Block size %d out %d %p %p\n", n, n, static_cast<void*>(w.position()),
                static_cast<void*>(out));
  return n;
}

}  // extern "C"
