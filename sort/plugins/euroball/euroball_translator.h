// The Euroball translator: events in which every detector contributes one
// fragment tagged with its family and number, into Tarquen events with one
// or two groups per fragment.  Group numbers and sizes come from the family
// table of the sort's ".zqsort.cf", whose first line also names the
// on-line source (a farm host list, or a stream, port and host).
//
// The core works on any bounded run of 16-bit words with a fetch for the
// next run, so that the plug-ins of the current contract (the host's
// inptr/inend and input_get_next_block) and the older mixed-tape build
// (its own read pointers) share it.
#pragma once

#include <cstdint>

#include "tarquen_writer.h"

namespace euroball_translator {

constexpr int kFamilies = 32;
constexpr int kMaxEventBytes = 1024;  // the largest Euroball event

// The configuration file: "<basedir>/.zqsort.cf", built by the handler's
// initialisation (empty: not specified).
extern char cf_file[256];
// The on-line source of the first line: the farm host list (or the host of
// the "port" form) and the port (0 for the "machine" form).
extern char spysource[256];
extern int spyport;
// Set by the older mixed-tape build: trace lines print addresses as "%x",
// and the undefined-family and bad-fragment-length lines are left out.
extern bool older_messages;

struct Family {
  int maxdets[kFamilies];
  int basegroup[kFamilies];
  int numadcs[kFamilies];
  int basegroup2[kFamilies];
  int numadcs2[kFamilies];
};
extern Family family;

// Reads cf_file: 0, or -1 after the message naming what is wrong.
int read_configuration();

// Event counters of one build (the host's goodevents and badevents, or the
// mixed-tape build's own).
struct Counters {
  int* good;
  int* bad;
};

// A run of input words: [pos, end).  `fetch` makes the next run current
// (its result above 0) or reports the end of the input (0 or less).
struct Input {
  const uint16_t* pos = nullptr;
  const uint16_t* end = nullptr;
};

// Translates events from `in` into `w` until the writer's room is used or
// the input ends.  `fetch(in)` is called at the end of each run.  Returns
// the length for the host: the bytes written with the end marker, or the
// fetch's result when nothing was written.  `in.pos` is left where the
// next call resumes.
template <class Fetch>
int translate(Input& in, tarquen::Writer& w, Counters c, Fetch&& fetch);

// One event at `ev` (its header word at ev[0]), words up to `limit`
// available: the words consumed (the event's length, or the words passed
// over to resynchronise).  Writes the event into `w` unless it is dropped.
// Result kind: 0 written, 1 dropped, 2 no room (nothing consumed, counters
// untouched).
struct EventResult {
  int kind;
  long consumed;
};
EventResult translate_event(const uint16_t* ev, const uint16_t* limit, tarquen::Writer& w, Counters c);

int trace();

template <class Fetch>
int translate(Input& in, tarquen::Writer& w, Counters c, Fetch&& fetch) {
  for (;;) {
    // Find the next event header: a word whose top 12 bits are 0xFFF.
    while (in.pos < in.end && (*in.pos & 0xFFF0u) != 0xFFF0u) ++in.pos;
    if (in.pos >= in.end) {
      const int r = fetch(in);
      if (r <= 0) return w.used_bytes() == 0 ? r : w.finish();
      continue;
    }
    const EventResult r = translate_event(in.pos, in.end, w, c);
    if (r.kind == 2) return w.finish();  // resumes at this event
    in.pos += r.consumed;
  }
}

}  // namespace euroball_translator
