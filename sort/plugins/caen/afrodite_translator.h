// The AFRODITE translator: address and value items into Tarquen events,
// with the hits of a TDC gathered per channel.  Linked into
// ZQsortInputAfroditeDisc; its entries are the contract's
// tarquen_translator_init and tarquen_translator.
#pragma once

namespace afrodite_translator {

extern const char variant[9];

// Events dropped since the plug-in was loaded because they fit no event
// buffer (tests).
long long lost();

// Empties the per-event tables and counters (tests).
void reset();

}  // namespace afrodite_translator
