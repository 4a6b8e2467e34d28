/*
 * Builds one page of a name listing: the request's count becomes a byte budget, and entries are
 * pulled from the source and charged against it until the budget, the buffer or the names run out.
 */
#include "sas_listing.h"

#include <algorithm>
#include <cstring>

namespace sasproto {

uint32_t listing_budget(uint32_t count) {
  const uint32_t c = std::min(count, SAS_MAX_READ_BYTES);
  // The test keeps the unsigned subtraction from wrapping to a huge budget for a count below 12.
  return c > kListingOverhead ? c - kListingOverhead : 0;
}

uint32_t entry_charge(const char* name, EntryCharge charge) {
  const uint64_t n = name ? strlen(name) : 0;
  const uint64_t a = charge.align ? charge.align : 1;
  // A name of 5 characters costs 16 + 8 = 24 with {16, 4} and 32 + 8 = 40 with {32, 8}.
  const uint64_t c = charge.fixed + (n + a - 1) / a * a;
  return c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
}

bool is_listing_pattern(const char* path) {
  if (!path || !strpbrk(path, "*?[")) return false;
  const size_t n = strlen(path);
  if (strcmp(path, "*") == 0) return false;
  if (n > 1 && strcmp(path + n - 2, "/*") == 0) return false;
  return true;
}

ListingPage fill_listing(RDN_LIST* buffer, int capacity, uint32_t count, EntryCharge charge,
                         ListingSource& source) {
  ListingPage page;
  uint32_t budget = listing_budget(count);
  const int room = std::min(capacity, SAS_LISTING_ENTRIES);
  while (page.entries < room) {
    source.step(page.entries, budget);
    RDN_LIST e{};
    if (!source.next(&e)) {
      page.end = true;
      break;
    }
    const uint32_t c = entry_charge(e.name, charge);
    // Leaving before sent() keeps the source at this entry, so it is not lost.
    if (c > budget) break;
    budget -= c;
    RDN_LIST& item = buffer[page.entries];
    item.name = e.name;
    item.type = e.type;
    item.cookje = e.cookje;
    item.next = nullptr;
    if (page.entries > 0) buffer[page.entries - 1].next = &item;
    ++page.entries;
    source.sent();
  }
  return page;
}

}  // namespace sasproto
