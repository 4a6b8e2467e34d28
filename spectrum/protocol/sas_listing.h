// The page of a name listing (read names) that both spectrum servers build:
// the reply budget, the charge of one entry against it, whether a path asks
// for a pattern, and the walk that fills the reply's entries from a server's
// own source of names.
#pragma once

#include <cstdint>

#include "sas_protocol.h"

namespace sasproto {

// Bytes of the reply that are not entries: status, end flag and the final
// absent-entry flag.
inline constexpr uint32_t kListingOverhead = 12;

// What one entry costs against the budget: `fixed` bytes plus the name's
// length raised to a multiple of `align`.
struct EntryCharge {
  uint32_t fixed;
  uint32_t align;
};
// The shared-memory server charges an entry's exact size on the wire; the
// memory server charges more per entry.
inline constexpr EntryCharge kShmServerCharge{16, 4};
inline constexpr EntryCharge kMemServerCharge{32, 8};

// The entry budget of a request's count: at most 8192 bytes, less the
// reply's own 12.
uint32_t listing_budget(uint32_t count);

uint32_t entry_charge(const char* name, EntryCharge charge);

// True when the path selects names by a pattern: it holds "*", "?" or "[",
// and is neither a lone "*" nor a directory followed by "/*" (both list
// every name).
bool is_listing_pattern(const char* path);

// A server's names in listing order.  The walk asks for the next entry,
// and tells the source when that entry went into the reply, so that a
// source keeps its position only for entries actually sent.
class ListingSource {
 public:
  // The next entry at or after the source's position (its name must stay
  // valid until the reply is sent); false when the listing is exhausted.
  // Called again without sent() between, it gives the same entry.
  virtual bool next(RDN_LIST* entry) = 0;
  // The entry that next() gave is in the reply: move past it.
  virtual void sent() = 0;
  // Before each step: entries in the reply so far, budget left.
  virtual void step(int /*entries*/, uint32_t /*remaining*/) {}

 protected:
  ~ListingSource() = default;
};

struct ListingPage {
  int entries = 0;    // entries filled, linked from buffer[0]
  bool end = false;   // the source was exhausted
  // Not even the first entry fitted while names remained
  // (SAS_COUNT_TOO_SMALL for the caller).
  bool too_small() const { return entries == 0 && !end; }
};

// Fills buffer[0..] (room for `capacity` entries, at most 1024 are used)
// with linked entries from the source while their charges fit the budget
// of `count`; the first entry that does not fit ends the page before it.
ListingPage fill_listing(RDN_LIST* buffer, int capacity, uint32_t count, EntryCharge charge,
                         ListingSource& source);

}  // namespace sasproto
