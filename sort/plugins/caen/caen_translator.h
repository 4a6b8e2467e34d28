// The CAEN digitiser translator: single channel hits (a long group per hit
// with its energy, 32-bit trigger time stamp and optional trace) into
// coincidence events.  Hits are queued per channel in time order, and each
// event takes the oldest hits whose time stamps lie within 99 ticks of the
// earliest.  Two input blocks are held at once, so that a coincidence split
// over consecutive blocks is still built as one event; a hit still pending
// when its block is given back to the host is copied out first.
//
// Linked into ZQsortInputCaenDigitiserDisc and ZQsortInputCaenDigitiserOnlineTS;
// its entries are the contract's tarquen_translator_init and tarquen_translator.
#pragma once

#include <cstdint>

namespace caen_translator {

inline constexpr int kChannels = 26;
inline constexpr int kRing = 5000;     // pending hits a channel can hold
inline constexpr int kWindow = 99;     // ticks either side of the event's time
inline constexpr uint32_t kNoTimestamp = 0xFFFFFFFDu;

extern const char variant[5];

// What could not be carried since the plug-in was loaded: hits that found
// their channel's queue full or that a run left pending (flushed or
// restarted before they were built), events too large for an event buffer,
// hits copied out of a block given back while they were pending.
struct Losses {
  long long hits_dropped = 0;
  long long events_dropped = 0;
  long long hits_copied = 0;
};
Losses losses();

// Pending hits of a channel (tests).
int pending(int channel);

// Everything as a fresh load finds it (tests).
void reset();

}  // namespace caen_translator
