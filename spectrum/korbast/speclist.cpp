// Memory flavour: the process's list of spectra, with a name index beside
// it so that a lookup does not walk the list, and the entries in list order
// so that a listing goes on from a position without walking to it.  The list keeps the order in
// which spectra were entered (listings walk it); the index maps each name to
// the first entry of that name in list order.
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korbast_mem.h"

#ifdef KORBAST_MEMORY_FLAVOUR

namespace {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The first entry of a name in list order, and how many linked entries
// carry that name.
struct Slot {
  SPEC_LIST_ENTRY* first;
  size_t count;
};

using Index = std::unordered_map<std::string, Slot, NameHash, std::equal_to<>>;

// Never destroyed: spectra may still be deleted while the process exits.
Index& name_index() {
  static Index* map = new Index;
  return *map;
}

SPEC_LIST_ENTRY* tail = nullptr;

// The entries in list order, for listings that go on from a position.
// Appending keeps it; taking out any entry but the last leaves it to be
// rebuilt by the next listing.
struct Order {
  std::vector<SPEC_LIST_ENTRY*> entries;
  bool valid = true;
};
Order& order() {
  static Order* o = new Order;
  return *o;
}

// The entry's name, bounded to its field.
std::string_view key(const SPEC_LIST_ENTRY* e) { return {e->name, strnlen(e->name, sizeof e->name)}; }

}  // namespace

extern "C" {

SPEC_LIST_ENTRY spectraListHead = {nullptr, nullptr, nullptr, ""};

SPEC_LIST_ENTRY* sasGetSpecList(void) { return &spectraListHead; }

SPEC_LIST_ENTRY* sasFindSpectrumEntry(const char* name) {
  if (!name || !*name) return nullptr;
  Index& map = name_index();
  auto it = map.find(std::string_view(name));
  return it == map.end() ? nullptr : it->second.first;
}

void sasLinkSpectrumEntry(SPEC_LIST_ENTRY* entry) {
  SPEC_LIST_ENTRY* last = tail ? tail : &spectraListHead;
  while (last->next) last = last->next;
  entry->next = nullptr;
  entry->prev = last;
  last->next = entry;
  tail = entry;
  Index& map = name_index();
  auto [it, added] = map.try_emplace(std::string(key(entry)), Slot{entry, 1});
  if (!added) ++it->second.count;
  if (order().valid) order().entries.push_back(entry);
}

void sasUnlinkSpectrumEntry(SPEC_LIST_ENTRY* entry) {
  Index& map = name_index();
  if (auto it = map.find(key(entry)); it != map.end()) {
    Slot& slot = it->second;
    if (--slot.count == 0) {
      map.erase(it);
    } else if (slot.first == entry) {
      // Entries are only appended, so the next of this name lies behind.
      SPEC_LIST_ENTRY* e = entry->next;
      while (e && key(e) != it->first) e = e->next;
      if (e) slot.first = e;
      else map.erase(it);
    }
  }
  Order& o = order();
  if (o.valid && !o.entries.empty() && o.entries.back() == entry)
    o.entries.pop_back();
  else
    o.valid = false;
  if (tail == entry) tail = entry->prev == &spectraListHead ? nullptr : entry->prev;
  if (entry->prev) entry->prev->next = entry->next;
  if (entry->next) entry->next->prev = entry->prev;
  entry->next = entry->prev = nullptr;
}

SPEC_LIST_ENTRY* sasSpecListEntryAt(uint32_t position) {
  Order& o = order();
  if (!o.valid) {
    o.entries.clear();
    for (SPEC_LIST_ENTRY* e = spectraListHead.next; e; e = e->next) o.entries.push_back(e);
    o.valid = true;
  }
  return position < o.entries.size() ? o.entries[position] : nullptr;
}

}  // extern "C"

#endif
