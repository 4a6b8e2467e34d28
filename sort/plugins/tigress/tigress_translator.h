// The TIGRESS translator: events of a TIGRESS event file (an event header,
// a bank area header and banks, running across the file's blocks) into
// Tarquen events.  Each event of id 1 is gathered whole into a bank buffer
// and its WFD1 bank (charges and cfd times of 190 digitizer channels) and
// WFDW bank (waveforms) are written as the groups of the detector positions
// that the configuration file ".zqsort.cf" assigns channels to.
//
// Linked into ZQsortInputTigressDisc; its entries are the contract's
// tarquen_translator_init and tarquen_translator.  The disc handler tells
// the translator the byte order of the data through set_wrong_endian_data.
#pragma once

#include <atomic>
#include <cstdint>

namespace tigress_translator {

extern const char variant[8];  // "Tigress"

// The configuration file, set by the handler's init ("" none).
extern char cf_file[160];

// Set by the disc handler (input thread) when it reads the first block of a
// file, read by the translator (translator thread): the data are of the
// other byte order.
void set_wrong_endian_data(bool swapped);
bool wrong_endian_data();

inline constexpr int kPositions = 16;
inline constexpr int kNone = -1;  // an item with no channel

// The tables derived from the configuration (position p is index p - 1).
struct Tables {
  bool core_present[kPositions] = {};
  int core[kPositions][4][10];       // item 0 core, items 2..9 segments
  int suppress[kPositions][20];
  int suppress_cfd[kPositions][20];
  int bamsegs[16];
  int bamrings[24];
  Tables();  // no position used, every item without a channel
};

// What was set aside since the plug-in was loaded (or reset): events with a
// bank that runs past its area or a malformed WFD1/WFDW bank, events too
// large for any event buffer, and resynchronisations.
struct Losses {
  long long bad_events = 0;
  long long too_large = 0;
  long long resyncs = 0;
  long long traces_skipped = 0;
  long long cut_events = 0;  // cut off by the end of the input
};
Losses losses();

// The tables of the last initialisation (tests).
const Tables& tables();

// Everything as a fresh load finds it (tests and fuzzing).
void reset();

}  // namespace tigress_translator
