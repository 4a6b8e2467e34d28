// The CAEN digitiser translator (see caen_translator.h).
//
// Input: Tarquen-framed events (0xFFFF, a length in bytes, items) whose long
// groups 256 + c carry the hits of channel c: 0x8000 + n, the group number,
// the energy, an unused word, the time stamp (high half first), then n - 4
// trace words; a long group takes exactly 2 + n words.  Output: one event
// per coincidence, its length word counting 16-bit words, with for each
// channel a short group c + 1 (energy, 0, time stamp high and low, 0) and,
// when the hit has a trace, a long group c + 256 with the trace, padded to
// a 32-bit boundary so that the items after it stay aligned.
//
// Every read is bounded by the block's end; every write goes through the
// checked Tarquen writer.  An event that does not fit the room left is kept
// for the next buffer; one that fits no buffer is dropped and counted.
#include "caen_translator.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "sort_input_plugin.h"
#include "tarquen_writer.h"

namespace caen_translator {

const char variant[5] = "Caen";

namespace {

struct Hit {
  const uint16_t* group;  // the hit's long group (in its block, or in its copy)
  uint64_t block;         // sequence number of the block it was read from
  uint32_t ts;
  uint16_t trace_words;   // T = n - 4
  bool copied;            // the group is its copy
};

struct Channel {
  int start = 0;  // oldest pending hit
  int count = 0;  // pending hits
  Hit hits[kRing];
  // The copies of hits whose block went back, by slot (kept apart: few
  // hits need one, and the ring stays small where every hit goes through).
  std::vector<uint16_t> copies[kRing];
  Hit& head() { return hits[start]; }
  void forget_copy(int slot) {
    if (!hits[slot].copied) return;
    copies[slot].clear();
    hits[slot].copied = false;
  }
};

struct HeldBlock {
  short* buffer = nullptr;  // as the host gave it in inbuf
  const uint16_t* begin = nullptr;
  const uint16_t* end = nullptr;
  uint64_t seq = 0;
};

Channel* channels = nullptr;  // kChannels, allocated once
// The time stamp of each channel's oldest pending hit (the heads side by
// side, where the search for an event's time reads them).
uint32_t head_ts[kChannels];
uint32_t currentTS = 0xFFFFFFFFu;
uint32_t previousTS = 0;
std::size_t output_event_size = 200;
int inflag = 0;
int outflag = 0;
HeldBlock held1, held2;  // older and newest held block
uint64_t block_seq = 0;
Losses lost;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
// The input trace level, read as a call starts and with each block taken.
int tr = 0;
// Bit c set: channel c has pending hits.
uint32_t pending_channels = 0;
static_assert(kChannels <= 32);
constexpr uint32_t kAllChannels = kChannels == 32 ? ~0u : (1u << kChannels) - 1;

// The channels a scan over the queues visits in ascending order: those with
// pending hits, or all of them when the trace tells of the empty ones too.
uint32_t channels_to_scan() { return tr >= 4 ? kAllChannels : pending_channels; }
int next_channel(uint32_t& todo) {
  const int c = __builtin_ctz(todo);
  todo &= todo - 1;
  return c;
}

// Takes a channel's oldest pending hit off its queue.
void pop_head(int c);

[[gnu::noinline]] void allocate_channels() { channels = new Channel[kChannels]; }
Channel& channel(int c) {
  if (channels == nullptr) [[unlikely]]
    allocate_channels();
  return channels[c];
}

void clear_queues() {
  for (int c = 0; c < kChannels; ++c) {
    Channel& ch = channel(c);
    for (int k = 0; k < kRing; ++k) {
      ch.hits[k].copied = false;
      ch.copies[k].clear();
      ch.copies[k].shrink_to_fit();
    }
    ch.start = ch.count = 0;
  }
  pending_channels = 0;
}

void pop_head(int c) {
  Channel& ch = channel(c);
  ch.forget_copy(ch.start);
  ch.start = (ch.start + 1) % kRing;
  if (--ch.count == 0)
    pending_channels &= ~(1u << c);
  else
    head_ts[c] = ch.head().ts;
}

uint32_t timestamp(const uint16_t* g) { return (static_cast<uint32_t>(g[4]) << 16) | g[5]; }

void store_hit(int c, const uint16_t* g, unsigned n) {
  Channel& ch = channel(c);
  if (ch.count >= kRing) {
    ++lost.hits_dropped;
    ++badevents;
    return;
  }
  const int slot = (ch.start + ch.count) % kRing;
  ch.forget_copy(slot);
  Hit& h = ch.hits[slot];
  h.group = g;
  h.ts = timestamp(g);
  h.trace_words = static_cast<uint16_t>(n - 4);
  h.block = block_seq;
  if (++ch.count == 1) head_ts[c] = h.ts;
  pending_channels |= 1u << c;
  if (tr >= 4)
    std::printf("%s format: %08x Group %d e %04x tTS %08x hTS %08x\n", variant,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(g)), c + 256, g[2], h.ts, ch.head().ts);
}

// Scans [begin, end) into the queues (process_buffer).
void process_buffer(const uint16_t* begin, const uint16_t* end) {
  if (tr >= 4) std::printf("%s translator: Input %p\n", variant, static_cast<const void*>(begin));
  const uint16_t* p = begin;
  while (p < end) {
    if (*p != 0xFFFF) {
      if (tr >= 4) {
        std::printf("Caen: Terminating block, invalid header: start %p ptr %p\n", static_cast<const void*>(begin),
                    static_cast<const void*>(p));
        const uint16_t* from = p - 32 >= begin ? p - 32 : begin;
        print_lines(from, static_cast<int>(2 * (p - from)));
        std::printf("\n");
      }
      break;
    }
    if (p + 1 >= end) break;
    const uint16_t length = p[1];
    if (length == 0) {
      if (tr >= 4) std::printf("%s format: Block end found ... %p\n", variant, static_cast<const void*>(p));
      break;
    }
    if (length == 0xFFFF) {
      if (tr >= 5) std::printf("%s format: Skipping ffff ... %p\n", variant, static_cast<const void*>(p));
      ++p;
      continue;
    }
    if (tr >= 5)
      std::printf("%s format: Event Inbuf %p nwords %d ... outbuf %p\n", variant, static_cast<const void*>(p),
                  length / 2 - 1, nullptr);
    // The event's items, bounded by its length and by the block.
    const uint16_t* evend = p + (length / 2 > 2 ? length / 2 : 2);
    if (evend > end) evend = end;
    const uint16_t* q = p + 2;
    bool lost_structure = false;
    while (q < evend) {
      const uint16_t w = *q;
      if (w == 0xFFFF) break;  // the next event (or the end marker) begins early
      if (tr >= 4)
        std::printf("%s format: %p %04x %04x\n", variant, static_cast<const void*>(q), w, q + 1 < end ? q[1] : 0);
      std::size_t size;
      if ((w & 0x8000) == 0) {
        const unsigned n = (w >> 8) & 0x3F;
        size = 1 + n + ((n & 1) ? 0 : 1);
      } else {
        const unsigned n = w & 0x3FFF;
        size = 2 + n;
        if (q + size > evend) {
          lost_structure = true;
          break;
        }
        const unsigned group = q[1];
        if (n >= 4 && group >= 256 && group < 256 + kChannels && timestamp(q) != kNoTimestamp)
          store_hit(static_cast<int>(group - 256), q, n);
      }
      if (q + size > evend) {
        lost_structure = true;
        break;
      }
      q += size;
    }
    if (lost_structure) break;  // the rest of the block cannot be trusted
    p = q;
  }
  if (tr >= 4) std::printf("%s translator: proceee_buffer end %p\n", variant, static_cast<const void*>(p));
}

// Holds the host's current block as the newest one and scans it.
void take_current_block() {
  held2.buffer = inbuf;
  held2.begin = reinterpret_cast<const uint16_t*>(inptr);
  held2.end = reinterpret_cast<const uint16_t*>(inend);
  held2.seq = ++block_seq;
  if (held2.begin != nullptr && held2.end > held2.begin) process_buffer(held2.begin, held2.end);
  inbuf = nullptr;  // the host keeps the block until it is given back
}

// Pending hits whose words lie in the block about to be given back are
// copied out, so that they stay readable.
void keep_hits_of(const HeldBlock& b) {
  if (b.begin == nullptr) return;
  for (int c = 0; c < kChannels; ++c) {
    Channel& ch = channel(c);
    for (int k = 0; k < ch.count; ++k) {
      const int slot = (ch.start + k) % kRing;
      Hit& h = ch.hits[slot];
      if (!h.copied && h.group >= b.begin && h.group < b.end) {
        std::vector<uint16_t>& copy = ch.copies[slot];
        copy.assign(h.group, h.group + 6 + h.trace_words);
        h.group = copy.data();
        h.copied = true;
        ++lost.hits_copied;
      }
    }
  }
}

// The event time: the earliest head, but after an event near the top of
// the time-stamp range the heads still near the top go first.
bool event_time() {
  bool any = false, any_high = false;
  uint32_t low = 0, low_high = 0;
  for (uint32_t todo = channels_to_scan(); todo != 0;) {
    const int c = next_channel(todo);
    Channel& ch = channel(c);
    if (ch.count == 0) {
      if (tr >= 4) std::printf("g=%d i=%d no data\n", c + 1, ch.start);
      continue;
    }
    const uint32_t ts = head_ts[c];
    if (tr >= 4) std::printf("g=%d i=%d l=%d tts=%08x\n", c + 1, ch.start, ch.count, ts);
    if (!any || ts < low) low = ts;
    any = true;
    if (ts > 0xC0000000u && (!any_high || ts < low_high)) {
      low_high = ts;
      any_high = true;
    }
  }
  if (!any) return false;
  previousTS = currentTS;
  currentTS = low;
  if (previousTS > 0xC0000000u && any_high && low <= 0xBFFFFFFFu) currentTS = low_high;
  return true;
}

bool in_window(uint32_t ts) {
  const int32_t d = static_cast<int32_t>(ts - currentTS);
  return d >= -kWindow && d <= kWindow;
}

// Builds events into `w` (process_data): 0 when it stopped for want of hits
// (none left, or an event of hits of the newest block only, whose partners
// may still come with the next block), 1 when the buffer is full.
int process_data(tarquen::Writer& w) {
  for (;;) {
    const uint32_t saved_current = currentTS, saved_previous = previousTS;
    if (!event_time()) {
      if (tr >= 5) std::printf("%s nfound=0 TS %08x\n", variant, currentTS);
      return 0;
    }
    uint32_t chosen = 0;
    std::size_t words = 2;
    int taken = 0, beyond = 0;
    for (uint32_t todo = pending_channels; todo != 0;) {
      const int c = next_channel(todo);
      if (!in_window(head_ts[c])) continue;
      Channel& ch = channel(c);
      chosen |= 1u << c;
      const unsigned t = ch.head().trace_words;
      words += 6 + (t > 0 ? 2 + t + (t & 1) : 0);
      ++taken;
      if (!inflag && ch.head().block == held2.seq) ++beyond;
    }
    if (taken == beyond) {
      // Only hits of the newest block: their partners may be in the next
      // one, so the event waits for it.
      if (tr >= 5) std::printf("%s limit reached TS %08x\n", variant, currentTS);
      currentTS = saved_current;
      previousTS = saved_previous;
      return 0;
    }
    const std::size_t bytes = 2 * words;
    if (bytes > w.room_bytes() || bytes > tarquen::kMaxEventBytes) {
      if (w.used_bytes() != 0 && bytes <= tarquen::kMaxEventBytes) {
        // Kept for the next buffer: the event time is found again then.
        currentTS = saved_current;
        previousTS = saved_previous;
        return 1;
      }
      // Fits no event buffer: its hits are dropped.
      for (uint32_t todo = chosen; todo != 0;) pop_head(next_channel(todo));
      ++lost.events_dropped;
      ++badevents;
      continue;
    }
    if (tr >= 5) std::printf("%s Event %p: TS %08x\n", variant, static_cast<void*>(w.position()), currentTS);
    uint16_t* header = w.position();
    w.begin_event();
    for (uint32_t todo = chosen; todo != 0;) {
      const int c = next_channel(todo);
      Channel& ch = channel(c);
      Hit& h = ch.head();
      const uint16_t* g = h.group;
      if (tr >= 4) std::printf("%s Group %d ... E %p TS %04x\n", variant, c + 1, static_cast<const void*>(g), h.ts);
      const uint16_t body[5] = {g[2], 0, g[4], g[5], 0};
      w.short_group(static_cast<unsigned>(c + 1), body, 5);
      if (h.trace_words > 0) {
        if (h.trace_words > 256) {
          std::printf("TRACE E %p Tlen %d %p %x %x %x %x\n", static_cast<const void*>(g), h.trace_words,
                      static_cast<const void*>(g), g[0], g[1], g[2], g[3]);
          std::printf("Inbuf1 %p Inbuf2 %p Ptr %p ...start %d end %d\n", static_cast<void*>(held1.buffer),
                      static_cast<void*>(held2.buffer), static_cast<const void*>(g), ch.start,
                      (ch.start + ch.count) % kRing);
        }
        w.long_group(static_cast<unsigned>(c + 256), g + 6, h.trace_words);
      }
      pop_head(c);
    }
    const std::size_t written = w.end_event();
    if (written == 0) {  // refused by the writer (cannot happen after the size check)
      ++lost.events_dropped;
      ++badevents;
      continue;
    }
    header[1] = static_cast<uint16_t>(written / 2);  // the event's length in words
    ++goodevents;
    if (tr >= 5) std::printf("%s EventEnd nwords %d TS %08x\n", variant, header[1], currentTS);
    if (written > output_event_size) output_event_size = written;
    if (w.room_bytes() < output_event_size + 200) return 1;
  }
}

}  // namespace

Losses losses() { return lost; }
int pending(int c) { return c >= 0 && c < kChannels ? channel(c).count : 0; }

void reset() {
  clear_queues();
  currentTS = 0xFFFFFFFFu;
  previousTS = 0;
  output_event_size = 200;
  inflag = outflag = 0;
  held1 = held2 = HeldBlock{};
  block_seq = 0;
  lost = Losses{};
}

}  // namespace caen_translator

using namespace caen_translator;

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) {
  // Hits the last run left pending (it was flushed or restarted before
  // they were built) are told, then forgotten.
  long long left = 0;
  for (int c = 0; c < kChannels; ++c) left += channel(c).count;
  if (left > 0) {
    lost.hits_dropped += left;
    char line[128];
    std::snprintf(line, sizeof line, "%s: %lld hits still pending from the last run were not built into events\n",
                  variant, left);
    sort_message(line, 0);
  }
  clear_queues();
  held1 = held2 = HeldBlock{};
  outflag = inflag = 0;
  return 0;
}

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tr = trace();
  if (tr >= 4)
    std::printf("%s translator: out %p end %p flag %d\n", variant, static_cast<void*>(out), static_cast<void*>(outend),
                outflag);
  tarquen::Writer w(out, outend);
  if (outflag == 0) {
    inflag = 0;
    held1 = HeldBlock{};
    take_current_block();
  }
  for (;;) {
    if (outflag == 0 && inflag == 0) {
      // The older block goes back to the host with this fetch.
      keep_hits_of(held1);
      inbuf = held1.buffer;
      held1 = held2;
      held2 = HeldBlock{};
      const int r = input_get_next_block(stream);
      tr = trace();
      if (r > 0) {
        take_current_block();
      } else {
        inflag = 1;
        if (tr >= 4) std::printf("%s translator: Input %p\n", variant, static_cast<void*>(inptr));
      }
    }
    outflag = 0;
    if (process_data(w) != 0) {
      outflag = 1;
      return w.finish();
    }
    if (inflag) {
      // Every pending hit has gone into events: the last held block goes back.
      keep_hits_of(held1);
      inbuf = held1.buffer;
      held1 = HeldBlock{};
      input_return_block(stream);
      inptr = inend;  // nothing of it is read again by a later first call
      if (w.used_bytes() == 0) return 0;
      return w.finish();
    }
  }
}

}  // extern "C"
