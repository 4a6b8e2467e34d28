// Spectrum operations of the memory flavour.  The header and string space
// live in heap blocks, the counts in one count object per spectrum (the
// memory spectrum store), and the spectra of the process form a list.
#include "mem_ops.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "memstore.h"
#include "window.h"

using korbast::hget;
using korbast::hset;
using korbast::mem_block;
using plosk::spectrum::kBlockSize;
using plosk::spectrum::kSpectrumMagic;
using plosk::spectrum::kUnset;

extern "C" {
// Read afresh by find_header on each lookup, so a change takes effect with the next call; it
// governs only logging, and the lookup's result is the same either way.
int32_t sasLogNotFound = 1;
}

namespace {

// The room in a list entry's name less its terminating null, so that a name accepted by
// sasCreateSpectrum is never cut by the snprintf in sasEnterSpectrum.
constexpr size_t kMaxListName = sizeof(SPEC_LIST_ENTRY{}.name) - 1;

// Spectra changed since their creation.  The date texts have whole
// seconds, so a change within the second of the creation leaves them equal;
// this set keeps such a spectrum from being replaced by a new create.
std::set<const HEADER*>& changed() {
  // Built on first use. The keys are bare header addresses, so an entry must be erased before its
  // header is released.
  static std::set<const HEADER*> set;
  return set;
}

// Called once an operation has succeeded: it sets the date text and puts the header in the set,
// and either is enough to make was_changed true.
void stamp(HEADER* h) {
  memcpy(h->modification, sasDateString(), sizeof h->modification);
  changed().insert(h);
}

bool was_changed(const HEADER* h) {
  // Both texts start out equal. A spectrum created and written within 10:00:05 still has equal
  // texts, and then only the set tells that it was changed.
  return memcmp(h->modification, h->creation, sizeof h->creation) != 0 || changed().count(h) != 0;
}

std::string number_text(long long v) { return std::to_string(v); }

// The status word and text of a failure, kept across the clean-up that
// follows it.
struct SavedError {
  // The text is copied into a string because errmsg may be rewritten by the clean-up that runs
  // between construction and restore().
  int32_t status;
  std::string text;
  SavedError() : status(SASerrno), text(errmsg ? errmsg : "") {}
  void restore() const {
    // sasSetError takes the bare code, the low 16 bits (0x01010005 gives 5). The assignment after
    // it puts back the full status word exactly as it was saved.
    sasSetError(status & 0xFFFF, text.c_str());
    SASerrno = status;
  }
};

// The header of the descriptor's spectrum; an unknown name is logged only
// while sasLogNotFound is on.
HEADER* find_header(SAS_DESC* desc) {
  // sasLogging is a global switch, so it must be put back right after the lookup; a return in
  // between would leave logging off for the rest of the library.
  const int32_t logging = sasLogging;
  if (!sasLogNotFound) sasLogging = 0;
  HEADER* h = sasGetSpectrum(desc);
  sasLogging = logging;
  return h;
}

// Turns a path into its header; a null path counts as an empty one. `out` receives the descriptor
// even when no header is found, and null when the path does not parse.
HEADER* find(const char* path, SAS_DESC** out) {
  SAS_DESC* desc = sasParsePathname(path ? path : "");
  if (out) *out = desc;
  return desc ? find_header(desc) : nullptr;
}

bool good_array(uint32_t number, const char* path) {
  // Array numbers start at 1, and callers index h->array[number - 1], so this test has to come
  // before any such access: 0 would wrap round to a huge index.
  if (number == 1 || number == 2) return true;
  sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, number_text(static_cast<int32_t>(number)).c_str(),
          "Array Number out of range");
  return false;
}

// Address and byte length of an array's counts inside the count object,
// bounded by the object; null when the array has none.
uint8_t* array_counts(HEADER* h, uint32_t number, size_t* bytes) {
  // The pointer is a byte offset from the start of the count object and is kept in the header's
  // byte order, hence hget.
  const uint32_t pointer = hget(h, h->array[number - 1].pointer);
  uint8_t* base = mem_block(h)->counts;
  if (!base || hget(h, h->count.base) == kUnset || pointer == kUnset) return nullptr;
  // `top` is the offset of the last byte, so the size is one more; 64 bits keep a top of
  // 0xFFFFFFFF from wrapping to 0. With top 8191 and pointer 4096 the size is 8192 and 4096 bytes
  // remain.
  const uint64_t size = uint64_t{hget(h, h->count.top)} + 1;
  if (pointer >= size) return nullptr;
  *bytes = static_cast<size_t>(size - pointer);
  return base + pointer;
}

}  // namespace

namespace vastrel {

// Runs one step that touches count memory. When guarded_call returns false the failure is reported
// here, so callers only have to return their own error value.
bool guarded_step(void (*fn)(void*), void* context, const char* name) {
  if (plosk::server::guarded_call(fn, context)) return true;
  sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, name ? name : "", "", "Spectrum counts cannot be accessed");
  return false;
}

}  // namespace vastrel

extern "C" {

// Marks a spectrum as changed without touching its modification date, which protects it from being
// replaced by a create. Unknown names and entries without a header are ignored.
void sasNoteChange(const char* path) {
  if (SPEC_LIST_ENTRY* e = sasFindSpectrumEntry(path); e && e->header) changed().insert(e->header);
}

// ---- the spectrum list -------------------------------------------------------

int sasEnterSpectrum(SAS_DESC* desc) {
  const char* path = desc && desc->path ? desc->path : "";
  if (sasFindSpectrumEntry(path)) {
    // A name may be in the list only once, so the old spectrum goes with its header and counts
    // before the new entry is made.
    if (sasDeleteMem(desc) != 0) return -1;
  } else {
    sasClearStatus();
  }
  // The zeroed entry has a null header, which is why users of the list test e->header before
  // following it.
  auto* entry = static_cast<SPEC_LIST_ENTRY*>(calloc(1, sizeof(SPEC_LIST_ENTRY)));
  if (!entry) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_FATAL, path, "", "No memory for new spectrum entry in list");
    return -1;
  }
  snprintf(entry->name, sizeof entry->name, "%s", path);
  sasLinkSpectrumEntry(entry);
  return 0;
}

// Drops the list entry only. The header, strings and counts have to be released beforehand, as
// sasDeleteMem does, because the entry's pointer to them is lost here.
int sasRemoveSpectrum(SAS_DESC* desc) {
  const char* path = desc && desc->path ? desc->path : "";
  SPEC_LIST_ENTRY* entry = sasFindSpectrumEntry(path);
  if (!entry) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, path, "", "Cannot find spectrum in list");
    return -1;
  }
  sasUnlinkSpectrumEntry(entry);
  entry->name[0] = '\0';
  entry->header = nullptr;
  free(entry);
  desc->header = nullptr;
  return 0;
}

// Releases counts, strings and header, in that order, and then the list entry. The header comes
// after the others because their sizes are read from it. A failed step sets the result to -1 but
// does not stop the later ones.
int sasDeleteMem(SAS_DESC* desc) {
  const char* path = desc && desc->path ? desc->path : "";
  int rc = 0;
  SPEC_LIST_ENTRY* entry = sasFindSpectrumEntry(path);
  // The list entry's header takes precedence; the descriptor's own is used only when the name is
  // not in the list.
  HEADER* h = entry ? entry->header : desc ? desc->header : nullptr;
  if (desc) desc->header = h;
  if (h) {
    SAS_MEM_HEADER* mb = mem_block(h);
    if (sasDeallocateCountSpace(desc, 1) != 0) rc = -1;
    if (mb->counts) {
      const uint64_t size = uint64_t{hget(h, h->count.top)} + 1;
      // Rounds up to whole blocks: a size of two blocks plus one byte gives three.
      if (!sasTruncateSpectrum(desc, static_cast<int>((size + kBlockSize - 1) / kBlockSize), MCOUNTS)) rc = -1;
    }
    if (hget(h, h->string.base) != kUnset || mb->strings) {
      const uint64_t top = hget(h, h->string.top);
      // An unset top means that no string was stored and gives 0 blocks; taken as a number it
      // would ask for a huge count.
      const int blocks = top == kUnset ? 0 : static_cast<int>((top + 1 + kBlockSize - 1) / kBlockSize);
      sasTruncateSpectrum(desc, blocks, MSTRINGS);
    }
    // Must happen before the header goes. A later header may get the same address and would
    // otherwise count as changed from the start, so that sasCreateSpectrum would refuse to replace
    // it.
    changed().erase(h);
    sasTruncateSpectrum(desc, SAS_HEADER_BLOCKS, MHEADER);
  } else {
    // An error already recorded is kept, as it tells more than this general one.
    if (!SASerrno) sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, path, "", "Cannot find spectrum header");
    rc = -1;
  }
  // Without a name there is no list entry to remove; the memory above has been released all the
  // same, but the result is -1.
  if (*path) {
    if (sasRemoveSpectrum(desc) != 0) rc = -1;
  } else {
    if (!SASerrno) sasFail(SAS_PATHNAME_INVALID, SAS_SEV_ERROR, path, "", "Cannot find spectrum name");
    rc = -1;
  }
  return rc;
}

void sasDeleteAllSpectra(void) {
  sasDebugMessage("Deleting all spectra\n");
  SPEC_LIST_ENTRY* head = sasGetSpecList();
  // `head` is an anchor and not a spectrum. A successful delete unlinks the first entry, so
  // head->next is read anew each time and no pointer to a freed entry is followed.
  while (SPEC_LIST_ENTRY* e = head->next) {
    SAS_DESC* desc = sasParsePathname(e->name);
    if (!desc || sasDeleteMem(desc) != 0) {
      // Never loop on an entry that cannot go: unlink it here.
      if (head->next == e) {
        // sasDeleteMem can return -1 after it has already unlinked and freed the entry. Only an
        // entry that is still first in the list may be freed here, otherwise it would be freed
        // twice.
        sasUnlinkSpectrumEntry(e);
        free(e);
      }
    }
  }
  closeVastrel();
}

// ---- operations ----------------------------------------------------------------

int sasCreateSpectrum(const char* path, uint32_t dimension, const uint32_t base[8], const uint32_t range[8],
                      uint32_t layout1, uint32_t type1, uint32_t layout2, uint32_t type2) {
  if (!path || !*path) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, "(NULL)", "", "Empty spectrum name");
    return -1;
  }
  // The list keeps names of at most 31 characters.
  if (strlen(path) > kMaxListName) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, path, number_text(static_cast<long long>(strlen(path))).c_str(),
            "Spectrum name too long");
    return -1;
  }
  // A spectrum left unchanged since its creation may be created again under the same name; a
  // changed one is protected.
  if (SPEC_LIST_ENTRY* old = sasFindSpectrumEntry(path);
      old && old->header && was_changed(old->header)) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, path, "", "Spectrum already exists");
    return -1;
  }
  sasSetError(SAS_OK, "SAS_OK");
  // Later code tests SASerrno against zero to see whether an error was recorded, so the word
  // itself has to be 0 here.
  SASerrno = 0;
  // The fixed header arrays hold one entry per dimension, so a larger value must not reach the
  // loop below. Zero passes and leaves every entry unset.
  if (dimension > static_cast<uint32_t>(plosk::spectrum::kMaxDimension)) {
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, number_text(static_cast<int32_t>(dimension)).c_str(),
            "Dimension too large");
    return -1;
  }
  SAS_DESC* desc = sasParsePathname(path);
  if (!desc) return -1;
  // From here on an older spectrum of this name is gone; the checks above return with it
  // untouched.
  if (sasEnterSpectrum(desc) != 0) return -1;
  auto* h = static_cast<HEADER*>(sasExtendSpectrum(desc, SAS_HEADER_BLOCKS, MHEADER));
  if (!h) {
    SavedError e;
    // Only the list entry exists so far, so removing that is enough; sasDeleteMem would add an
    // error about the missing header.
    sasRemoveSpectrum(desc);
    e.restore();
    return -1;
  }
  memset(h, 0, sizeof(HEADER));
  h->magic = kSpectrumMagic;
  h->version = 1;
  // A name that fills the field has no terminating null; a shorter one is padded by the zeros of
  // the memset.
  memcpy(h->name, path, strnlen(path, sizeof h->name));
  h->dimension = dimension;
  memcpy(h->creation, sasDateString(), sizeof h->creation);
  // Copied from the creation text instead of asking for the date again: a second passing between
  // two calls would make a new spectrum look changed.
  memcpy(h->modification, h->creation, sizeof h->modification);

  // Bad values are only noted in the loop, so that each faulty dimension is reported. The clean-up
  // waits until the header is filled in, because sasDeleteMem reads its string and count words.
  bool failed = false;
  for (uint32_t i = 0; i < 8; ++i) {
    h->annotation[i] = h->calibration[i] = h->efficiency[i] = kUnset;
    if (i >= dimension) {
      h->base[i] = h->range[i] = kUnset;
      continue;
    }
    h->base[i] = base[i];
    h->range[i] = range[i];
    if (base[i] == kUnset) {
      sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, "-1", "Invalid base value for dimension %u", i);
      failed = true;
    }
    if (range[i] == kUnset) {
      sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, "-1", "Invalid range value for dimension %u", i);
      failed = true;
    }
  }
  for (uint32_t& slot : h->information) slot = kUnset;
  h->array[0].layout = layout1;
  h->array[0].type = type1;
  h->array[1].layout = layout2;
  h->array[1].type = type2;
  // An unset pointer makes array_counts return null, so reads and writes are refused until counts
  // have been allocated.
  h->array[0].pointer = h->array[1].pointer = kUnset;
  h->string = SPACE{kUnset, kUnset, kUnset};
  h->count = SPACE{kUnset, kUnset, kUnset};

  if (failed) {
    SavedError e;
    sasDeleteMem(desc);
    e.restore();
    return -1;
  }
  // An unset first layout gives a spectrum with a header but no counts; sasChangeArrayOptions can
  // allocate them later.
  if (layout1 != kUnset) {
    if (sasDebug & SAS_DEBUG_STORE) sasDebugMessage("sasCreateSpectrum: layout defined (0x%x) - allocating memory\n", layout1);
    if (sasAllocateCountSpace(desc, 1) != 0) {
      SavedError e;
      sasDeleteMem(desc);
      e.restore();
      if (sasDebug & SAS_DEBUG_CLEARING)
        sasDebugMessage(memGetStoreOwner() == MEM_STORE_PACKAGE
                            ? "soapCreateSpectrum: failed to allocate memory for counts\n"
                            : "sasCreateSpectrum: failed to allocate memory for counts\n");
      if (sasDebug & SAS_DEBUG_STORE) sasDebugMessage("sasCreateSpectrum: returning %s (%d)\n", "SAS_ERROR", -1);
      return -1;
    }
  }
  if (sasDebug & SAS_DEBUG_STORE) sasDebugMessage("sasCreateSpectrum: returning %s (%d)\n", "SAS_OK", 0);
  return 0;
}

int sasDeleteSpectrum(const char* path) {
  SAS_DESC* desc = nullptr;
  HEADER* h = find(path, &desc);
  if (sasDebug & SAS_DEBUG_STORE) sasDebugMessage("sasDeleteSpectrum %s => %p\n", path ? path : "", static_cast<void*>(h));
  if (!h) return -1;
  return sasDeleteMem(desc);
}

// Returns the live header, not a copy, so the pointer is no longer valid once the spectrum has
// been deleted or replaced.
HEADER* sasLookupSpectrum(const char* path) { return find(path, nullptr); }

uint8_t* sasReadSpectrum2(const char* path, uint32_t number, uint32_t offset, uint32_t count,
                          const uint32_t base[8], const uint32_t range[8], const uint32_t size[8],
                          uint32_t type, uint8_t* buffer, uint32_t bufferBytes, uint32_t* flag,
                          uint32_t* delivered) {
  if (!path) path = "";
  *delivered = 0;
  HEADER* h = find(path, nullptr);
  if (!h) return nullptr;
  if (hget(h, h->count.base) == kUnset) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, path, "", "Array is empty");
    return nullptr;
  }
  if (!good_array(number, path)) return nullptr;
  size_t bytes = 0;
  uint8_t* counts = array_counts(h, number, &bytes);
  if (!counts) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, path, "", "Array is empty");
    return nullptr;
  }
  *flag = FLAG_OK;
  // Also lowers `count` to the size of the window: 1000 elements asked of a 10 by 10 window become
  // 100. Base and range are passed in the header's byte order, the dimension in host order.
  if (sasCheckRange(h->magic, path, base, range, h->base, h->range, static_cast<int32_t>(hget(h, h->dimension)),
                    &count) != 0)
    return nullptr;
  int32_t cells[8];
  // Without cell sizes each cell is 1, which makes a plain read without down-sampling.
  for (int i = 0; i < 8; ++i) cells[i] = static_cast<int32_t>(size ? size[i] : 1);
  const uint32_t stored = hget(h, h->array[number - 1].type);
  uint8_t* result = nullptr;
  auto step = [&] {
    // The final 1 forces a copy, so the caller gets its own buffer filled and not the address of
    // the live counts.
    result = sasGetWindow2(counts, bytes, buffer, bufferBytes, h, stored, type, base, range, cells, offset, &count,
                           flag, 1);
  };
  if (!vastrel::guarded(step, path)) return nullptr;
  if (!result) {
    if (!SASerrno) sasSetError(SAS_DATA_ACCESS_ERROR, "Cannot read spectrum window");
    // Rebuilds the full status word from the low 16 bits, using SAS_DATA_ACCESS_ERROR when these
    // are zero.
    SASerrno = plosk::spectrum::sas_status_word(SASerrno & 0xFFFF ? SASerrno & 0xFFFF : SAS_DATA_ACCESS_ERROR);
    return nullptr;
  }
  if (sasDebug & SAS_DEBUG_STORE) sasDebugMessage("Got window from offset %u (=> %p)\n", offset, static_cast<void*>(result));
  *delivered = count;
  return result;
}

// The engine may byte-reverse `data` in place when the supplied counts have the other byte order,
// so callers must not count on it being unchanged afterwards.
int sasWriteSpectrum(const char* path, uint32_t number, uint32_t offset, uint32_t count, const uint32_t base[8],
                     const uint32_t range[8], uint32_t type, uint8_t* data, uint32_t dataBytes, uint32_t* flag) {
  if (!path) path = "";
  HEADER* h = find(path, nullptr);
  if (sasDebug & SAS_DEBUG_STORE) sasDebugMessage("sasWriteSpectrum %s => %p\n", path, static_cast<void*>(h));
  if (!h) return -1;
  if (!good_array(number, path)) return -1;
  const DAD& dad = h->array[number - 1];
  if (hget(h, dad.layout) == kUnset) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, path, "", "Array layout not defined");
    return -1;
  }
  if (hget(h, dad.type) == kUnset) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, path, "", "Array type not defined");
    return -1;
  }
  size_t bytes = 0;
  uint8_t* counts = array_counts(h, number, &bytes);
  if (!counts) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, path, "", "Array is empty");
    return -1;
  }
  // The low byte is the element type and bit 8 the byte order: 0x106 is type 6, float,
  // little-endian. Only the type is checked here; the whole word goes on to sasPutWindow.
  const uint32_t intype = type & 0xFF;
  if (intype > TYPE_32_BIT_FLOAT) {
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, number_text(type).c_str(), "Type out of range");
    return -1;
  }
  if (sasCheckRange(h->magic, path, base, range, h->base, h->range, static_cast<int32_t>(hget(h, h->dimension)),
                    &count) != 0)
    return -1;
  // Writing nothing succeeds without a new modification date.
  if (count == 0) return 0;
  // The values must cover every element written.
  if (uint64_t{count} * static_cast<uint64_t>(sasTypeSize[intype]) > dataBytes) {
    char detail[64];
    snprintf(detail, sizeof detail, "%u bytes for %u elements", dataBytes, count);
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, detail, "Write data shorter than the count");
    return -1;
  }
  if (sasDebug & SAS_DEBUG_STORE)
    sasDebugMessage(korbast::header_swapped(h) ? "sasWriteSpectrum: swapped spectrum, counts at %p\n"
                                               : "sasWriteSpectrum: native spectrum, counts at %p\n",
                    static_cast<void*>(counts));
  const uint32_t stored = hget(h, dad.type);
  // Stays -1 unless the step runs to its end and stores the engine's result.
  int rc = -1;
  auto step = [&] {
    rc = sasPutWindow(counts, bytes, data, dataBytes, h, stored, type, base, range, offset, &count, flag);
  };
  if (!vastrel::guarded(step, path)) return -1;
  if (rc != 0) {
    if (!SASerrno) sasSetError(SAS_DATA_ACCESS_ERROR, "Cannot write spectrum window");
    if (sasLogging) sasLogMessage(SAS_SEV_WARNING, path, "", errmsg);
    return -1;
  }
  stamp(h);
  return 0;
}

int sasZeroSpectrum(const char* path, uint32_t number) {
  SAS_DESC* desc = nullptr;
  HEADER* h = find(path, &desc);
  if (!h) return -1;
  if (!good_array(number, path ? path : "")) return -1;
  int rc = -1;
  auto step = [&] { rc = sasClearCountSpace(desc, static_cast<int>(number)); };
  if (!vastrel::guarded(step, path)) return -1;
  // Only a successful clear counts as a change.
  if (rc == 0) stamp(h);
  return rc;
}

// Sets an array's layout and type, discarding its counts. kUnset is accepted for either and means
// undefined.
int sasChangeArrayOptions(const char* path, uint32_t number, uint32_t layout, uint32_t type) {
  if (!path) path = "";
  SAS_DESC* desc = nullptr;
  HEADER* h = find(path, &desc);
  if (!h) return -1;
  if (type != kUnset && type > TYPE_32_BIT_FLOAT) {
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, number_text(static_cast<int32_t>(type)).c_str(),
            "Type out of range");
    return -1;
  }
  if (!good_array(number, path)) return -1;
  if (layout != kUnset && layout != AT_MATRIX && layout != AT_HALF_MATRIX) {
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, number_text(static_cast<int32_t>(layout)).c_str(),
            "Layout out of range");
    return -1;
  }
  DAD& dad = h->array[number - 1];
  // An unset layout with the type the array already has is a request to zero the counts; layout
  // and memory stay as they are.
  if (layout == kUnset && type == hget(h, dad.type)) {
    int rc = -1;
    auto step = [&] { rc = sasClearCountSpace(desc, static_cast<int>(number)); };
    if (!vastrel::guarded(step, path)) return -1;
    if (rc == 0) stamp(h);
    return rc;
  }
  // Comes before the header is altered, so that a failure here leaves the old layout and type in
  // place.
  int rc = sasDeallocateCountSpace(desc, static_cast<int>(number));
  if (rc == 0) {
    hset(h, dad.layout, layout);
    hset(h, dad.type, type);
    stamp(h);
  }
  // Counts are allocated only when both words are defined. An unset layout with a different type
  // therefore leaves the array without counts.
  if (rc == 0 && hget(h, dad.layout) != kUnset && hget(h, dad.type) != kUnset)
    rc = sasAllocateCountSpace(desc, static_cast<int>(number));
  return rc;
}

}  // extern "C"
