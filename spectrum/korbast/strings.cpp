// Texts of a spectrum: the string slots and the string-space allocator.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korbast.h"
#include "korbast_mem.h"

using korbast::chunk_size;
using korbast::hget;
using korbast::load_word;
using korbast::store_word;
using korbast::hset;
using plosk::spectrum::kBlockSize;
using plosk::spectrum::kUnset;

namespace {

const char* const kTypeNames[4] = {"Information", "Annotation", "Calibration", "Efficiency"};

// The slot of a text, or null with the error set.
uint32_t* find_slot(HEADER* h, const char* path, int type, int number) {
  char detail[64];
  snprintf(detail, sizeof detail, "type = %d, number = %d", type, number);
  if (type < TYPE_INFORMATION || type > TYPE_EFFICIENCY) {
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, detail, "Invalid string type");
    return nullptr;
  }
  uint32_t dimension = hget(h, h->dimension);
  if (dimension > static_cast<uint32_t>(plosk::spectrum::kMaxDimension))
    dimension = plosk::spectrum::kMaxDimension;
  const int limit = type == TYPE_INFORMATION ? plosk::spectrum::kInformationSlots
                                             : static_cast<int>(dimension);
  if (number < 1 || number > limit) {
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, detail, "String number out of range");
    return nullptr;
  }
  switch (type) {
    case TYPE_INFORMATION: return &h->information[number - 1];
    case TYPE_ANNOTATION: return &h->annotation[number - 1];
    case TYPE_CALIBRATION: return &h->calibration[number - 1];
    default: return &h->efficiency[number - 1];
  }
}

// Size of the string space (0 while it does not exist).
uint64_t space_size(const HEADER* h) {
  return hget(h, h->string.base) == kUnset ? 0 : uint64_t{hget(h, h->string.top)} + 1;
}

// Length word of the chunk at `slot`, or false when the chunk does not lie
// inside the space.
bool chunk_length(const HEADER* h, const uint8_t* space, uint32_t slot, uint32_t* length) {
  const uint64_t size = space_size(h);
  if (!space || uint64_t{slot} + 4 > size) return false;
  *length = load_word(h, space + slot);
  return uint64_t{slot} + 4 + *length <= size;
}

void debug_text(const char* verb, int type, int number, const char* text, uint32_t length) {
  std::string shown(text ? text : "", text ? std::min<uint32_t>(length, 36) : 0);
  if (length >= 36) shown += "...";
  sasDebugMessage("%s %s string %d (\"%s\")\n", verb, kTypeNames[type & 3], number, shown.c_str());
}

// Every chunk in use as (start, end), with the two end marks.
std::vector<std::pair<uint64_t, uint64_t>> chunks_in_use(const HEADER* h, const uint8_t* space) {
  const uint64_t size = space_size(h);
  std::vector<std::pair<uint64_t, uint64_t>> used;
  used.emplace_back(0, 0);
  auto add = [&](uint32_t slot) {
    if (slot == kUnset) return;
    uint32_t length = 0;
    // A chunk whose length word cannot be read is taken to fill the rest.
    const uint64_t end = chunk_length(h, space, slot, &length) ? uint64_t{slot} + chunk_size(length) : size;
    used.emplace_back(slot, end);
  };
  for (uint32_t s : h->information) add(hget(h, s));
  // Every slot that holds a chunk counts, also those above the dimension.
  for (int d = 0; d < plosk::spectrum::kMaxDimension; ++d) {
    add(hget(h, h->annotation[d]));
    add(hget(h, h->calibration[d]));
    add(hget(h, h->efficiency[d]));
  }
  used.emplace_back(size, size);
  std::sort(used.begin(), used.end());
  return used;
}

// Offset of the first gap of at least `need` bytes, or -1.
int64_t find_gap(const std::vector<std::pair<uint64_t, uint64_t>>& used, uint64_t need) {
  // The running end covers chunks that touch or overlap their successors.
  uint64_t end = used.front().second;
  for (size_t i = 1; i < used.size(); ++i) {
    if (used[i].first >= end && used[i].first - end >= need) return static_cast<int64_t>(end);
    end = std::max(end, used[i].second);
  }
  return -1;
}

void stamp(HEADER* h) { memcpy(h->modification, sasDateString(), sizeof h->modification); }

}  // namespace

extern "C" {

int sasReadString(const char* path, int type, int number, int* length, char** text) {
  static char empty[1] = "";
  SAS_DESC* desc = sasParsePathname(path);
  if (!desc) return -1;
  HEADER* h = sasGetSpectrum(desc);
  if (!h) {
    if (sasLogging) sasLogMessage(SAS_SEV_WARNING, path, "", errmsg);
    return -1;
  }
  uint32_t* slot = find_slot(h, path, type, number);
  if (!slot) return -1;
  const uint32_t offset = hget(h, *slot);
  uint32_t len = 0;
  char* where = empty;
  if (offset != kUnset) {
    uint8_t* space = korbast::string_space(desc);
    if (!chunk_length(h, space, offset, &len) || len > INT32_MAX) {
      sasFail(SAS_NOT_A_SPECTRUM, SAS_SEV_WARNING, path, "string outside the string space",
              "File exists but is not a spectrum");
      return -1;
    }
    where = reinterpret_cast<char*>(space + offset + 4);
  }
  if (length) *length = static_cast<int>(len);
  if (text) *text = where;
  if (sasDebug & SAS_DEBUG_STRINGS) debug_text("Reading", type, number, where, len);
  return 0;
}

int sasWriteString(const char* path, int type, int number, int length, const char* text) {
  SAS_DESC* desc = sasParsePathname(path);
  if (!desc) return -1;
  HEADER* h = sasGetSpectrum(desc);
#ifndef KORBAST_MEMORY_FLAVOUR
  if (!desc->writeable) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, path, "", "No write Access");
    return -1;
  }
#endif
  if (!h) {
    if (sasLogging) sasLogMessage(SAS_SEV_WARNING, path, "", errmsg);
    return -1;
  }
  if (sasDebug & SAS_DEBUG_STRINGS) debug_text("Writing", type, number, text, length < 0 ? 0 : length);
  uint32_t* slot = find_slot(h, path, type, number);
  if (!slot) {
    stamp(h);
    return -1;
  }
  // A chunk and the 4-fold growth for it must stay within 32-bit offsets.
  if (length < 0 || (length > 0 && !text) || length > 0x3FFFFF00) {
    char detail[32];
    snprintf(detail, sizeof detail, "length = %d", length);
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, detail, "Invalid string length");
    return -1;
  }
  uint8_t* space = korbast::string_space(desc);
  const uint32_t old = hget(h, *slot);
  auto release = [&](uint32_t offset) {
    uint32_t old_len = 0;
    const uint64_t end = chunk_length(h, space, offset, &old_len) ? uint64_t{offset} + chunk_size(old_len)
                                                                  : space_size(h);
    const uint32_t free = hget(h, h->string.free);
    if (free == kUnset || end >= free) hset(h, h->string.free, offset);
    hset(h, *slot, kUnset);
  };

  if (length == 0) {
    if (old != kUnset) release(old);
    stamp(h);
    return 0;
  }
  const uint32_t need = chunk_size(static_cast<uint32_t>(length));
  const uint32_t free_before = hget(h, h->string.free);
  uint32_t offset = kUnset;
  if (old != kUnset) {
    uint32_t old_len = 0;
    const bool readable = chunk_length(h, space, old, &old_len);
    // The new text stays in place when its chunk is not larger and it fits
    // the string space there.
    if (readable && need <= chunk_size(old_len) && uint64_t{old} + 4 + length <= space_size(h)) {
      const uint64_t room = std::min<uint64_t>(chunk_size(old_len), space_size(h) - old);
      memset(space + old, 0, room);
      offset = old;
    } else {
      release(old);
    }
  }
  if (offset == kUnset) {
    int64_t gap = space ? find_gap(chunks_in_use(h, space), need) : -1;
    if (gap >= 0) {
      offset = static_cast<uint32_t>(gap);
      const uint32_t free = hget(h, h->string.free);
      const uint64_t end = uint64_t{offset} + need;
      if (free == kUnset || end > free) hset(h, h->string.free, static_cast<uint32_t>(end));
    } else {
      const int blocks = static_cast<int>(4 * (need / kBlockSize));
      auto* first_new = static_cast<uint8_t*>(sasExtendSpectrum(desc, blocks, MSTRINGS));
      if (!first_new) {
        // The write fails as a whole: a text it was to replace stays (its
        // chunk was released but not cleared).
        if (old != kUnset) {
          const std::string why = errmsg;
          const int32_t status = SASerrno;
          if (HEADER* back = sasGetSpectrum(desc)) {
            hset(back, *find_slot(back, path, type, number), old);
            hset(back, back->string.free, free_before);
          }
          sasSetError(status & 0xFFFF, why.c_str());
        }
        return -1;
      }
      // The header may have moved with the storage.
      h = desc->header;
#ifndef KORBAST_MEMORY_FLAVOUR
      if (hget(h, h->string.base) == kUnset) {
        hset(h, h->string.base,
             static_cast<uint32_t>(first_new - static_cast<uint8_t*>(desc->mapping)));
        hset(h, h->string.free, kUnset);
        hset(h, h->string.top, kUnset);
      }
#endif
      space = korbast::string_space(desc);
      offset = static_cast<uint32_t>(first_new - space);
      const uint64_t end = uint64_t{offset} + need;
      const uint32_t free = hget(h, h->string.free);
      if (free == kUnset || end > free) hset(h, h->string.free, static_cast<uint32_t>(end));
      hset(h, h->string.top, static_cast<uint32_t>(uint64_t{offset} + uint64_t(blocks) * kBlockSize - 1));
    }
    slot = find_slot(h, path, type, number);
    hset(h, *slot, offset);
  }
  store_word(h, space + offset, static_cast<uint32_t>(length));
  memcpy(space + offset + 4, text, static_cast<size_t>(length));
  stamp(h);
  return 0;
}

}  // extern "C"
