// What the Gammasphere medium handlers and translators of one plug-in
// share: the read mode the translator chooses for the handler, and the mode
// flags of each event data record the handler delivers.
//
// The read mode is set by tarquen_translator_init and read by the handler
// at every record; the mode flags are written by the handler on the input
// thread and read by the translator on the translator thread.  The flags
// travel with the block they belong to (a small table keyed by the host
// buffer the record was read into), so that with several filled blocks
// waiting in the host's ring each event is translated with the flags of its
// own record; the table's lock gives the hand-over its happens-before.
#pragma once

#include <atomic>

#include "gsphere_record.h"

namespace gsphere {

// Read modes of the tape handler.
enum ReadMode : int {
  kReadNormal = 0,       // event data records: header records end the file, data behind headerbytes
  kReadRaw = 1,          // every record whole; big-endian words (skim tapes)
  kReadPrescanSwap = 2,  // every record whole; little-endian words (prescan tapes)
  kReadPrescan = 3,      // every record whole, as it is on the medium
};

// The read mode (set by tarquen_translator_init at the start of every run).
extern std::atomic<int> devread;
// The mode flags of the last event data record delivered.
extern std::atomic<int> modeflags;
// The last record read (the handler's thread only).
extern const event_data_record* instart;

// Records the mode flags of the record delivered in `buffer` (the host
// buffer given to input_handler_read), and in modeflags.
void carry_modeflags(const void* buffer, int flags);
// The mode flags of the record in `buffer`; a buffer no handler of this
// plug-in filled has the last flags stored.
int block_modeflags(const void* buffer);
// Forgets the flags of every buffer (a new run).
void forget_blocks();

// The host's input trace level.
int trace();

}  // namespace gsphere

namespace gsphere {

// Puts the 16-bit words of `bytes` bytes (an odd last byte is left alone)
// from big-endian, or little-endian, order into this machine's order.
void be_words_to_host(void* data, int bytes);
void le_words_to_host(void* data, int bytes);

}  // namespace gsphere
