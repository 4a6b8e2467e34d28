// The header and its storage: count lengths, finding a spectrum's header,
// growing and releasing storage, and the count spaces.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korbast.h"
#include "korbast_mem.h"

using plosk::spectrum::kBlockSize;
using plosk::spectrum::kSpectrumMagic;
using plosk::spectrum::kUnset;
using korbast::hget;
using korbast::load_word;
using korbast::store_word;
using korbast::hset;

namespace {

// Works out how long a spectrum's counts are, finds and checks its header, and grows, clears or
// releases the storage behind it. Preprocessor branches give two implementations of the same
// calls: the disc flavour maps a file and treats the header's bases as offsets into it, while the
// memory flavour finds headers through the name list and keeps block addresses behind the header.
// The descriptor's cached header links the calls: sasGetSpectrum or sasExtendSpectrum sets it, and
// the count space functions refuse to work without it. Failures are reported through sasFail or
// sasSetErrno, and callers see null or -1.
const char* desc_name(const SAS_DESC* desc) { return desc && desc->name ? desc->name : ""; }

// Reports a bad number itself, so callers just return -1. It has to run before an array number is
// used as an index, because arrays are numbered from 1 and the header's table is read at array -
// 1.
bool good_array(int array, const char* name) {
  if (array == 1 || array == 2) return true;
  char detail[16];
  snprintf(detail, sizeof detail, "%d", array);
  sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, name, detail, "Array Number out of range");
  return false;
}


}  // namespace

namespace korbast {

// Gives the start of the string space, or null when there is no header or its base is unset. The
// result is good only until the space is next extended or released, since either can replace the
// memory under it.
uint8_t* string_space(SAS_DESC* desc) {
  HEADER* h = desc ? desc->header : nullptr;
  if (!h || hget(h, h->string.base) == kUnset) return nullptr;
#ifdef KORBAST_MEMORY_FLAVOUR
  return mem_block(h)->strings;
#else
  // On disc the base is an offset from the start of the mapping, which header_fits has bounded
  // when the header came through get_spectrum.
  return static_cast<uint8_t*>(desc->mapping) + hget(h, h->string.base);
#endif
}

uint8_t* count_space(SAS_DESC* desc) {
  HEADER* h = desc ? desc->header : nullptr;
  if (!h || hget(h, h->count.base) == kUnset) return nullptr;
#ifdef KORBAST_MEMORY_FLAVOUR
  // In memory the base only says whether the space exists; it is set to 0 when there is one, and
  // the address itself comes from the block behind the header.
  return mem_block(h)->counts;
#else
  return static_cast<uint8_t*>(desc->mapping) + hget(h, h->count.base);
#endif
}

// Checks that the offsets stored in a header stay within `size` bytes, stopping at the first that
// does not. The reason goes to `why`, which may be null. The spaces are checked first because the
// string and array checks below rely on their bounds.
bool header_fits(const HEADER* h, uint64_t size, std::string* why) {
  auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (hget(h, h->dimension) > static_cast<uint32_t>(plosk::spectrum::kMaxDimension))
    return fail("dimension " + std::to_string(hget(h, h->dimension)));
  // A space is either absent (all three fields -1) or lies after the header
  // and inside the file.
  auto space_ok = [&](const SPACE& s, const char* what) {
    const uint32_t base = hget(h, s.base), top = hget(h, s.top), free = hget(h, s.free);
    if (base == kUnset && top == kUnset && free == kUnset) return true;
    if (base == kUnset || top == kUnset) return fail(std::string(what) + " space incomplete");
    // top is the offset of the last byte, not a length: top 99 means 100 bytes, so base + 100 may
    // not exceed the size. The sum is formed in 64 bits because two large 32-bit fields would wrap
    // and appear to fit.
    if (base < plosk::spectrum::kHeaderSize || uint64_t{base} + top + 1 > size)
      return fail(std::string(what) + " space outside the file");
    return true;
  };
  if (!space_ok(h->string, "string") || !space_ok(h->count, "count")) return false;

  const uint32_t sbase = hget(h, h->string.base);
  // An absent string space counts as 0 bytes, so a slot that is set without one fails the first
  // test in the loop and nothing is read through the unset base.
  const uint64_t ssize = sbase == kUnset ? 0 : uint64_t{hget(h, h->string.top)} + 1;
  const uint32_t* slots[] = {h->information, h->annotation, h->calibration, h->efficiency};
  const int counts[] = {32, 8, 8, 8};
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < counts[t]; ++i) {
      const uint32_t slot = hget(h, slots[t][i]);
      if (slot == kUnset) continue;
      // A slot points to a 4-byte length followed by the text. The length word must be known to
      // lie inside the space before it is loaded, and only then can the text be checked. In a
      // space of 100 bytes, slot 90 leaves room for a text of 6 bytes; a length of 7 is refused.
      if (uint64_t{slot} + 4 > ssize) return fail("string slot outside the string space");
      const uint32_t len = load_word(h, reinterpret_cast<const uint8_t*>(h) + sbase + slot);
      if (uint64_t{slot} + 4 + len > ssize) return fail("string text outside the string space");
    }
  }
  const uint32_t cbase = hget(h, h->count.base);
  for (const DAD& a : h->array) {
    const uint32_t ptr = hget(h, a.pointer);
    if (ptr == kUnset) continue;
    // An array's offset counts from the start of the count space and may equal its size: with top
    // 99, offsets up to 100 pass. An array that has an offset while there is no count space is
    // refused.
    if (cbase == kUnset || uint64_t{ptr} > uint64_t{hget(h, h->count.top)} + 1)
      return fail("array outside the count space");
  }
  return true;
}

}  // namespace korbast

extern "C" {

// Returns the length in bytes of one array, the number of cells times the element size, or -1
// after reporting why. Two dimensions of 100 and 200 with 4-byte elements give 80000. Dimension 0
// gives one cell, and a range of 0 gives length 0, so callers must accept 0 as a valid length.
int sasGetCountLength(HEADER* header, int array) {
  if (!header) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, "", "to sasGetCountLength",
            "Null spectrum header passed");
    return -1;
  }
  // Only the header is passed in, so the messages from here carry an empty spectrum name.
  const char* name = "";
  if (!good_array(array, name)) return -1;
  const DAD& dad = header->array[array - 1];
  const uint32_t type = hget(header, dad.type);
  uint64_t element;
#ifdef KORBAST_MEMORY_FLAVOUR
  // The type comes from the header and indexes sasTypeSize, so it is bounded before the look-up.
  if (type > 6) {
    char detail[16];
    snprintf(detail, sizeof detail, "%d", static_cast<int>(type));
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, name, detail, "Type out of range");
    return -1;
  }
  element = static_cast<uint64_t>(sasTypeSize[type]);
#else
  element = type <= 1 ? 1 : type <= 3 ? 2 : 4;
#endif
  const uint32_t dimension = hget(header, header->dimension);
  if (dimension > static_cast<uint32_t>(plosk::spectrum::kMaxDimension)) {
    char detail[16];
    snprintf(detail, sizeof detail, "%u", dimension);
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, name, detail, "Dimension too large");
    return -1;
  }
  // Sizes are formed in 64 bits; a length that does not fit is refused
  // rather than wrapped.
  uint64_t cells = 1;
  bool too_large = false;
  if (hget(header, dad.layout) == AT_HALF_MATRIX) {
    // The stored half of a symmetric matrix, diagonal included.
    const uint64_t n = hget(header, header->range[0]);
    if (dimension == 2) {
      // With n = 4 the half matrix holds 4 * 5 / 2 = 10 cells.
      cells = n * (n + 1) / 2;
    } else if (dimension == 3) {
      cells = n * (n + 1) / 2;
      // The two-dimensional count is tested first so that the triple product below stays within 64
      // bits: up to 2^40 here, n is below 1.5 million. For n = 4 the result is 4 * 5 * 6 / 6 = 20
      // cells.
      if (cells > (uint64_t{1} << 40)) too_large = true;
      else cells = n * (n + 1) * (n + 2) / 6;
    } else {
      sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, name, "", "Spectrum dimensions invalid");
      return -1;
    }
  } else {
    for (uint32_t i = 0; i < dimension && !too_large; ++i) {
      cells *= hget(header, header->range[i]);
      // Testing after each factor keeps the product from wrapping: cells is at most INT32_MAX
      // before a step, and a 32-bit range times that fits in 64 bits.
      if (cells > INT32_MAX) too_large = true;
    }
  }
  if (too_large || cells * element > INT32_MAX) {
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, name, "", "Spectrum too large");
    return -1;
  }
  return static_cast<int>(cells * element);
}

// Only hands out the header already cached in the descriptor; it neither maps a file nor searches
// the list. Call sasGetSpectrum first when the descriptor may not have one yet.
HEADER* sasGetHeader(SAS_DESC* desc) {
  if (desc && desc->header) return desc->header;
  sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, desc_name(desc), "", "Cannot find spectrum header");
  return nullptr;
}

#ifndef KORBAST_MEMORY_FLAVOUR

namespace {

// The header of the descriptor's file; `size` is the file's size as the
// caller has just seen it, or -1 (then it is asked for here).
HEADER* get_spectrum(SAS_DESC* desc, int64_t size) {
  if (!desc || !desc->path) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, "", "", "Cannot find spectrum header");
    return nullptr;
  }
  // A file changed in size since it was mapped (by its owner or another
  // tool) is mapped again, so that nothing beyond its end is touched.
  if (desc->ismapped) {
    struct stat st;
    if (size < 0 && stat(desc->path, &st) == 0) size = st.st_size;
    // A failed stat leaves size negative, which also drops the mapping, so the old one is not used
    // when the file's size is unknown.
    if (size < 0 || size != desc->maplen) sasUnmapFile(desc);
  }
  if (sasMapFile(desc) < 0) return nullptr;
  auto* h = static_cast<HEADER*>(desc->mapping);
  std::string why;
  // The checks run on each call, even when the mapping was kept, because the file's contents can
  // change without its size changing. `why` stays empty when the magic word is what failed.
  if (h->magic != kSpectrumMagic || !korbast::header_fits(h, static_cast<uint64_t>(desc->maplen), &why)) {
    sasUnmapFile(desc);
    sasFail(SAS_NOT_A_SPECTRUM, SAS_SEV_WARNING, desc_name(desc), why.c_str(),
            "File exists but is not a spectrum");
    return nullptr;
  }
  // The header is cached only after the checks have passed.
  desc->header = h;
  return h;
}

}  // namespace

HEADER* sasGetSpectrum(SAS_DESC* desc) { return get_spectrum(desc, -1); }

int sasTestSpectrumFile(SAS_DESC* desc) { return sasTestFile(desc); }

// Grows the file by whole blocks and returns the address of the first new byte; ftruncate makes
// the added bytes read as zero. The file is unmapped and mapped again, so pointers into the old
// mapping, including any header pointer a caller holds, must be fetched afresh.
void* sasExtendSpectrum(SAS_DESC* desc, int blocks, int /*kind*/) {
  if (!desc || !desc->path) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, "", "", "Cannot find spectrum header");
    return nullptr;
  }
  if (desc->ismapped) sasUnmapFile(desc);
  if (!desc->isopen && sasOpenFile(desc) < 0) return nullptr;
  struct stat st;
  if (fstat(desc->fd, &st) < 0) {
    sasSetErrno(desc->name, "sasExtend cannot fstat file");
    sasCloseFile(desc);
    return nullptr;
  }
  const uint64_t old_size = static_cast<uint64_t>(st.st_size);
  // A negative count is taken as 0 because its conversion to unsigned would give a huge size; the
  // test below then refuses it.
  const uint64_t new_size = old_size + uint64_t(blocks < 0 ? 0 : blocks) * kBlockSize;
  // Header offsets are 32-bit: a spectrum file cannot grow beyond 4 GiB.
  if (blocks <= 0 || new_size > UINT32_MAX) {
    // No system call has failed at this point, so errno is set by hand to give the report a cause.
    errno = blocks <= 0 ? EINVAL : EFBIG;
    sasSetErrno(desc->name, "Cannot extend (ftruncate) file");
    sasCloseFile(desc);
    return nullptr;
  }
  if (ftruncate(desc->fd, static_cast<off_t>(new_size)) < 0) {
    sasSetErrno(desc->name, "Cannot extend (ftruncate) file");
    sasCloseFile(desc);
    return nullptr;
  }
  if (sasMapFile(desc) < 0) return nullptr;
  desc->header = static_cast<HEADER*>(desc->mapping);
  return static_cast<uint8_t*>(desc->mapping) + old_size;
}

HEADER* sasTruncateSpectrum(SAS_DESC* desc, int, int) {
  // Disc files only ever grow.
  return sasGetHeader(desc);
}

int sasAllocateCountSpace(SAS_DESC* desc, int array) {
  // A disc file's count space is made by the tool that made the file.
  if (!desc || !desc->header) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, desc_name(desc), "",
            "sasAllocateCountSpace - No spectrum header");
    return -1;
  }
  return good_array(array, desc_name(desc)) ? 0 : -1;
}

int sasDeallocateCountSpace(SAS_DESC* desc, int array) {
  if (!desc || !desc->header) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, desc_name(desc), "",
            "sasDeallocateCountSpace - Cannot find spectrum");
    return -1;
  }
  return good_array(array, desc_name(desc)) ? 0 : -1;
}

int sasClearCountSpace(SAS_DESC* desc, int array) {
  HEADER* h = desc ? desc->header : nullptr;
  if (!h) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, desc_name(desc), "",
            "sasClearCountSpace - Cannot find spectrum");
    return -1;
  }
  if (!good_array(array, desc_name(desc))) return -1;
  const int len = sasGetCountLength(h, array);
  if (len < 0) return -1;
  uint32_t area_len = 0;
  auto* area = static_cast<uint8_t*>(sasCountAreaHook ? sasCountAreaHook(desc, &area_len) : nullptr);
  // When sasHeaderArea is set, the area begins with the header, which must survive the clearing.
  // The area has already to be at least that long, or the subtraction for room would wrap.
  const uint32_t skip = sasHeaderArea ? plosk::spectrum::kHeaderSize : 0;
  if (!area || area_len < skip) {
    char detail[64];
    snprintf(detail, sizeof detail, "from %p for %d bytes", static_cast<void*>(area), len);
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_FATAL, desc_name(desc), detail,
            "Cannot clear spectrum counts memory");
    return -1;
  }
  // Both arrays share the one area of the store: never zero beyond it.
  const uint32_t room = area_len - skip;
  // The array number affects only the length, which is cut to the room: 800 bytes wanted with 500
  // available clears 500.
  return sasClearMem(area + skip, static_cast<int>(static_cast<uint32_t>(len) < room ? len : room));
}

#else  // memory flavour

HEADER* sasGetSpectrum(SAS_DESC* desc) {
  const char* path = desc && desc->path ? desc->path : "";
  SPEC_LIST_ENTRY* entry = sasFindSpectrumEntry(path);
  // A null descriptor or path becomes an empty name, which sasFindSpectrumEntry answers with null.
  // The function therefore returns here before desc is written to.
  if (!entry || !entry->header) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, path, "", "sasGetSpectrum - Cannot find spectrum: %s",
            path);
    return nullptr;
  }
  desc->header = entry->header;
  return entry->header;
}

int sasTestSpectrumFile(SAS_DESC*) { return 0; }

void* sasExtendSpectrum(SAS_DESC* desc, int blocks, int kind) {
  const char* name = desc_name(desc);
  // The upper bound keeps blocks * kBlockSize within an int, as the MCOUNTS case needs.
  if (blocks <= 0 || blocks > INT32_MAX / static_cast<int>(kBlockSize)) {
    char detail[16];
    snprintf(detail, sizeof detail, "%d", blocks);
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, name, detail, "Cannot extend spectrum");
    return nullptr;
  }
  switch (kind) {
    case MHEADER: {
      // The block must also hold the addresses kept behind the header.
      const int need = (sizeof(SAS_MEM_HEADER) + kBlockSize - 1) / kBlockSize;
      auto* h = static_cast<HEADER*>(sasAllocMem(blocks < need ? need : blocks, MHEADER, nullptr));
      if (!h) return nullptr;
      korbast::mem_block(h)->strings = nullptr;
      korbast::mem_block(h)->counts = nullptr;
      desc->header = h;
      // Later look-ups by name reach the header through the list entry, so an entry that is
      // already linked has to learn the new address. Without one, only the descriptor holds it.
      if (SPEC_LIST_ENTRY* entry = sasFindSpectrumEntry(desc->path)) entry->header = h;
      return h;
    }
    case MSTRINGS: {
      HEADER* h = sasGetHeader(desc);
      if (!h) return nullptr;
      SAS_MEM_HEADER* mb = korbast::mem_block(h);
      const bool exists = hget(h, h->string.base) != kUnset;
      const uint64_t old_size = exists ? uint64_t{hget(h, h->string.top)} + 1 : 0;
      // The allocation is sized for old and new blocks together, with the old size rounded up to
      // whole blocks. The returned address is the old end in bytes, where the new room starts.
      const uint64_t old_blocks = (old_size + kBlockSize - 1) / kBlockSize;
      if (old_blocks + blocks > UINT32_MAX / kBlockSize) {
        sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_WARNING, name, "", "Cannot extend spectrum");
        return nullptr;
      }
      auto* block = static_cast<uint8_t*>(
          sasAllocMem(static_cast<int>(old_blocks + blocks), MSTRINGS, exists ? mb->strings : nullptr));
      if (!block) return nullptr;
      mb->strings = block;
      // Marks the space as present. string.top is left for the caller to set, and the next
      // extension takes the old size from it.
      hset(h, h->string.base, 0);
      return block + old_size;
    }
    case MCOUNTS:
      // The new object is only returned, not attached; make_count_object stores its address and
      // sets the header's count fields.
      return memAllocMem(name, blocks * static_cast<int>(kBlockSize));
    default: {
      char detail[16];
      snprintf(detail, sizeof detail, "%d", kind);
      sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_WARNING, name, detail, "Unknown memory type asked for");
      return nullptr;
    }
  }
}

// Null has two meanings: for strings and counts it reports a failure, but for MHEADER it is also
// the normal result, as no header is left to return. The header's count fields are not touched
// here; sasDeallocateCountSpace resets them after a successful release.
HEADER* sasTruncateSpectrum(SAS_DESC* desc, int blocks, int kind) {
  HEADER* h = desc ? desc->header : nullptr;
  const char* name = desc_name(desc);
  if (kind != MHEADER && kind != MSTRINGS && kind != MCOUNTS) {
    char detail[16];
    snprintf(detail, sizeof detail, "%d", kind);
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_WARNING, name, detail, "Unknown memory type asked for");
    return nullptr;
  }
  if (!h) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, name, "", "Cannot find spectrum header");
    return nullptr;
  }
  SAS_MEM_HEADER* mb = korbast::mem_block(h);
  switch (kind) {
    case MSTRINGS:
      if (mb->strings) sasFreeMem(mb->strings, blocks, MSTRINGS);
      mb->strings = nullptr;
      return h;
    case MCOUNTS:
      if (mb->counts && memFreeMem(name, mb->counts) != 0) return nullptr;
      mb->counts = nullptr;
      return h;
    default:
      // The header goes: the descriptor and the list entry forget it.
      if (SPEC_LIST_ENTRY* entry = sasFindSpectrumEntry(desc->path))
        if (entry->header == h) entry->header = nullptr;
      sasFreeMem(h, blocks, MHEADER);
      desc->header = nullptr;
      return nullptr;
  }
}

namespace {

// Creates the count object of `bytes` (whole blocks) and makes it the
// spectrum's count space; the old object, if any, is released first.
bool make_count_object(SAS_DESC* desc, HEADER* h, uint64_t bytes, const uint8_t* keep,
                       uint32_t keep_len) {
  SAS_MEM_HEADER* mb = korbast::mem_block(h);
  uint64_t blocks = (bytes + kBlockSize - 1) / kBlockSize;
  // An array of length 0 still gets one block, so that a count space exists and top does not wrap
  // below zero.
  if (blocks == 0) blocks = 1;
  // This refusal comes before the old object is released, so the caller still has its counts. A
  // failure further down can leave none, which is why sasAllocateCountSpace tests mb->counts
  // before restoring.
  if (blocks > INT32_MAX / kBlockSize) return false;
  if (mb->counts) {
    if (memFreeMem(desc_name(desc), mb->counts) != 0) return false;
    mb->counts = nullptr;
    hset(h, h->count.base, kUnset);
    hset(h, h->count.top, kUnset);
  }
  auto* p = static_cast<uint8_t*>(sasExtendSpectrum(desc, static_cast<int>(blocks), MCOUNTS));
  if (!p) return false;
  // `keep` must not point into the old count object, which is gone by now; the caller passes a
  // copy.
  if (keep && keep_len) memcpy(p, keep, keep_len);
  mb->counts = p;
  hset(h, h->count.base, 0);
  hset(h, h->count.top, static_cast<uint32_t>(blocks * kBlockSize - 1));
  return true;
}

}  // namespace

int sasAllocateCountSpace(SAS_DESC* desc, int array) {
  HEADER* h = desc ? desc->header : nullptr;
  const char* name = desc_name(desc);
  if (!h) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, name, "", "sasAllocateCountSpace - No spectrum header");
    return -1;
  }
  if (!good_array(array, name)) return -1;
  const int len = sasGetCountLength(h, array);
  if (len < 0) return -1;
  SAS_MEM_HEADER* mb = korbast::mem_block(h);
  if (array == 1) {
    // A new object for array 1; array 2 lived in the old one and goes too.
    if (!make_count_object(desc, h, static_cast<uint64_t>(len), nullptr, 0)) {
      sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_FATAL, name, "", "Cannot extend spectrum");
      return -1;
    }
    hset(h, h->array[0].pointer, 0);
    hset(h, h->array[1].pointer, kUnset);
    hset(h, h->count.free, static_cast<uint32_t>(len));
    return 0;
  }
  // Array 2 follows array 1 in the same object, which grows to hold it;
  // without array 1's count space there is nowhere to put it.
  if (hget(h, h->count.base) == kUnset || !mb->counts) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_FATAL, name, "", "Cannot extend spectrum");
    return -1;
  }
  // Allocating array 2 again starts from its old offset, so it replaces the earlier one instead of
  // being placed behind it.
  if (hget(h, h->array[1].pointer) != kUnset) hset(h, h->count.free, hget(h, h->array[1].pointer));
  if (hget(h, h->count.free) == kUnset) hset(h, h->count.free, 0);
  const uint32_t start = hget(h, h->count.free);
  // If array 1 takes 1000 bytes and array 2 needs 500, start is 1000 and end 1500; those become
  // array 2's pointer and the new free offset. The object is replaced only if end passes its size,
  // since whole blocks often leave spare room.
  const uint64_t end = uint64_t{start} + static_cast<uint64_t>(len);
  const uint64_t size = uint64_t{hget(h, h->count.top)} + 1;
  if (end > size) {
    // Copies what lies before array 2, because make_count_object releases the old object before it
    // creates the larger one. Array 2's earlier counts are not carried over.
    std::string saved(reinterpret_cast<const char*>(mb->counts), start < size ? start : size);
    if (end > UINT32_MAX - kBlockSize ||
        !make_count_object(desc, h, end, reinterpret_cast<const uint8_t*>(saved.data()),
                           static_cast<uint32_t>(saved.size()))) {
      // Put array 1 back as it was if its object went.
      if (!mb->counts) make_count_object(desc, h, size, reinterpret_cast<const uint8_t*>(saved.data()),
                                         static_cast<uint32_t>(saved.size()));
      sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_FATAL, name, "", "Cannot extend spectrum");
      return -1;
    }
  }
  hset(h, h->array[1].pointer, start);
  hset(h, h->count.free, static_cast<uint32_t>(end));
  return 0;
}

int sasDeallocateCountSpace(SAS_DESC* desc, int array) {
  HEADER* h = desc ? desc->header : nullptr;
  const char* name = desc_name(desc);
  if (!h) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, name, "", "sasDeallocateCountSpace - Cannot find spectrum");
    return -1;
  }
  if (!good_array(array, name)) return -1;
  if (hget(h, h->array[array - 1].pointer) != kUnset) {
    if (array == 1) {
      if (hget(h, h->count.base) != kUnset) {
        const uint64_t size = uint64_t{hget(h, h->count.top)} + 1;
        const int blocks = static_cast<int>((size + kBlockSize - 1) / kBlockSize);
        // The header fields are reset only after the release has worked; on failure they still
        // describe the object.
        if (!sasTruncateSpectrum(desc, blocks, MCOUNTS)) {
          sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_FATAL, name, "", "Cannot truncate spectrum");
          return -1;
        }
        hset(h, h->count.base, kUnset);
        hset(h, h->count.free, kUnset);
        hset(h, h->count.top, kUnset);
      }
    } else {
      // Array 2 is the last in the object, so giving it up just moves the free offset back to its
      // start. The object keeps its size and array 1 its counts.
      hset(h, h->count.free, hget(h, h->array[1].pointer));
    }
  }
  // Array 2 is forgotten in both cases, since releasing array 1 takes away the object that held
  // them both.
  hset(h, h->array[1].pointer, kUnset);
  hset(h, h->array[array - 1].pointer, kUnset);
  return 0;
}

int sasClearCountSpace(SAS_DESC* desc, int array) {
  HEADER* h = desc ? desc->header : nullptr;
  const char* name = desc_name(desc);
  if (!h) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, name, "", "sasClearCountSpace - Cannot find spectrum");
    return -1;
  }
  if (!good_array(array, name)) return -1;
  const uint32_t pointer = hget(h, h->array[array - 1].pointer);
  // Having no counts to clear is a success, not an error, so nothing is reported.
  if (hget(h, h->count.base) == kUnset || hget(h, h->count.free) == kUnset ||
      hget(h, h->count.top) == kUnset || pointer == kUnset)
    return 0;
  const int len = sasGetCountLength(h, array);
  if (len < 0) return -1;
  uint8_t* base = korbast::mem_block(h)->counts;
  // The length follows from the header's present ranges and type, which may have changed since the
  // space was allocated, so the end is tested against the object before anything is zeroed.
  if (!base || uint64_t{pointer} + static_cast<uint64_t>(len) > uint64_t{hget(h, h->count.top)} + 1) {
    char detail[64];
    snprintf(detail, sizeof detail, "from %p for %d bytes", static_cast<void*>(base), len);
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_FATAL, name, detail, "Cannot clear spectrum counts memory");
    return -1;
  }
  return sasClearMem(base + pointer, len);
}

#endif

}  // extern "C"

#ifndef KORBAST_MEMORY_FLAVOUR
namespace korbast {

// Lets a caller that has just seen the file's size spare the stat call. Any negative size is
// passed on as -1, meaning unknown.
HEADER* get_spectrum_of_size(SAS_DESC* desc, int64_t size) { return get_spectrum(desc, size < 0 ? -1 : size); }

}  // namespace korbast
#endif
