// The Oak Ridge translator: events of address and value word pairs closed
// by the end word 0xFFFF (and one word after it) into Tarquen events with
// one short group per configured group met.  The configuration file
// (".zqsort.cf" of the sort directory) maps each address to a group and an
// item.  Linked into ZQsortInputOakRidgeTape and ZQsortInputOakRidgeDisc;
// its entries are the contract's tarquen_translator_init and
// tarquen_translator.  The words reach it in this machine's order.
#pragma once

namespace oakridge_translator {

constexpr int kAddresses = 1024;     // table size: addresses 0..1023
constexpr int kGroups = 256;
constexpr int kItemsPerGroup = 12;   // addresses a configuration line may give

// The configuration file; empty: none given (the init fails).  Built by
// the handlers' input_handler_init.
extern char cf_file[256];
// The disc plug-in's trace text between events differs from the tape one.
extern bool disc_variant;

// Reads cf_file into the tables: 0, or -1 with the reason printed.
int read_config();

// The configured group and item of an address (-1: none), and the number
// of items of a group (tests).
int group_of(int address);
int item_of(int address);
int group_length(int group);

// Empties the tables and the per-event state (tests, init).
void reset();

}  // namespace oakridge_translator
