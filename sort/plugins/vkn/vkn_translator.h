// The VKN format translator: VKN data words (8 bytes, in this machine's
// order once the medium handler has swapped them) into Tarquen events.  The
// channel map ".zqsort.cf" in the sort directory says which label feeds
// which group and item, and how the stream is cut into events: at the event
// builder's separator words, or by time-stamp jumps and label drops.
//
// Linked into every VKN input plug-in; the medium handler fills map_file in
// its input_handler_init.  The translator's entries are the contract's
// tarquen_translator_init and tarquen_translator.
#pragma once

#include <cstdint>

namespace vkn_translator {

// "<basedir>/.zqsort.cf"; empty until the medium handler's init.
extern char map_file[128];
// Printed in front of every message.
extern const char variant[4];

// Event modes of the map's "#" lines.
enum Mode { kSeparator = 0, kTimestampJump = 1, kLabelDrop = 2, kLabelDropJump = 3 };

// The map reader: 0, or -1 (missing file, invalid record).
int cf_file_init();
// Mode and window in force (tests and trace).
int event_mode();
int timestamp_window();
// Group and item of a label index (flag << 12 + label); -1 when unmapped.
int group_of(int index);
int item_of(int index);
// Counts of what could not be carried into the event stream since the
// plug-in was loaded: items beyond the 8192 an event can hold, sample
// blocks too long for a group, events too large for one event, events of
// the time-stamp modes cut off by the end of the input.
struct Losses {
  long long items = 0;
  long long sample_blocks = 0;
  long long events = 0;
  long long cut_events = 0;
};
Losses losses();

// Clears every table, counter and pending event, as a fresh load of the
// plug-in finds them (tests; a run start keeps them).
void reset();

// Converts up to `length` characters of `text` to lower case in place,
// stopping at its end.
void lower_case(char* text, int length);

}  // namespace vkn_translator
