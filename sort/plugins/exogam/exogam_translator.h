// The EXOGAM translator: blocks of 16-bit words (after the 32-byte
// " WUXADAT" header the handlers take off), events of subevents of
// address/value pairs, into Tarquen events whose groups and items the
// "group" lines of ".zqsort.cf" give (group_config.h).  The medium handler
// fills cf_file in its input_handler_init.  Entries: the contract's
// tarquen_translator_init and tarquen_translator.
#pragma once

#include <cstdint>

namespace exogam_translator {

constexpr int kAddresses = 16384;  // 14-bit ADC addresses
constexpr int kGroups = 256;
constexpr int kStoredItems = 16;   // items 0..15 carry values
constexpr int kHeaderBytes = 32;   // the " WUXADAT" block header

// "<basedir>/.zqsort.cf"; empty until the medium handler's init.
extern char cf_file[256];
extern const char variant[7];  // "Exogam"

// The configuration reader: 0, or -1 (missing file, invalid record).
int cf_file_init();
// The group of an address (-1: none), its item, a group's item count.
int group_of(int address);
int item_of(int address);
int group_length(int group);
// Clears every table and the file name (tests).
void reset();

// Block header (16-bit word data follows at kHeaderBytes).
inline bool is_block_name(const unsigned char* block) {
  static const char kName[] = "WUXADAT";
  for (int i = 0; i < 7; ++i)
    if (block[1 + i] != static_cast<unsigned char>(kName[i])) return false;
  return true;
}

}  // namespace exogam_translator
