// Spectrum operations of the shared-memory server.  Every count access goes
// through the area the store laid out (bounded by its length) and runs under
// a fault guard, so that an object or file truncated by another process
// fails the request instead of ending the server.
#include "disc_ops.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fault_guard.h"
#include "shm_client.h"
#include "shm_store.h"
#include "users.h"
#include "window.h"

namespace {

using plosk::spectrum::kUnset;

// no_counts passes only the low 16 bits to sasFail, so the status a request fails with is 0x0024.
constexpr int32_t kNoCountsAddress = 0x01010024;

// Runs count accesses under the fault guard; a failure is a data access
// error of the request.
template <class F>
bool guarded(F&& fn) {
  // False means the callable was cut short, so whatever it was to assign may still hold its old
  // value. Callers therefore test this result before they look at their own rc or result pointer.
  if (plosk::server::guarded(fn)) return true;
  sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, "", "", "Spectrum memory is no longer accessible");
  return false;
}

using plosk::shm::last_component;
using pellorin::FileId;

// Bytes of an element; a type the library does not know counts one byte.
int element_size(uint32_t type) {
  const int e = plosk::spectrum::element_size(type);
  // The fallback keeps the result above zero, so area_size does not turn an unknown type into an
  // area of no bytes.
  return e ? e : 1;
}

// Callers index h->array[number - 1], so a number of 0 must be stopped here, before it reaches the
// array. sasWriteSpectrum does not use this check, because it accepts array 1 only.
bool good_array(uint32_t number, const char* path) {
  if (number == 1 || number == 2) return true;
  char v[16];
  snprintf(v, sizeof v, "%d", static_cast<int>(number));
  sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, v, "Array Number out of range");
  return false;
}

// Hook for the library, set by install_library_hooks. It hands out the whole area, header reserve
// included, unlike Spectrum::counts, which steps past the reserve. A missing descriptor or path
// gives null.
void* count_area(SAS_DESC* desc, uint32_t* length) {
  return desc && desc->path ? pellorin::shm_area(desc->path, length) : nullptr;
}

int free_lru(SAS_DESC* current) { return sasFreeLRUDesc(current); }

}  // namespace

namespace pellorin {

// Resolves the name, finds the descriptor, drops a stale mapping, then fetches the header. The
// path member keeps the caller's pointer rather than a copy, so request_path must outlive this
// object; a null request becomes the empty string. On false, desc may still be set while header is
// null.
bool Spectrum::open(const char* request_path) {
  path = request_path ? request_path : "";
  full = shmGetPath(path);
  pellorin::use_descriptor_for(full.c_str());
  desc = sasParsePathname(full.c_str());
  FileId seen;
  // One call supplies both the size and the identity of the file the path names now. A negative
  // size means the identity is not to be relied on, so it is neither compared nor recorded below.
  const int64_t size = pellorin::resolved_size(full.c_str(), &seen);
  // The identity record belongs to the current descriptor only. For another descriptor mapped
  // stays null, and both the staleness check and the recording are skipped.
  FileId* mapped = desc && desc == pellorin::current_descriptor() ? pellorin::current_file() : nullptr;
  // A mapping of another file than the path names now (the file replaced
  // since) is made again.
  if (mapped && desc->ismapped && size >= 0 && !(*mapped == seen)) sasUnmapFile(desc);
  header = desc ? korbast::get_spectrum_of_size(desc, size) : nullptr;
  // Recorded only once a header has been obtained. After a failure the record is blanked, so an
  // identity from an earlier file cannot pass for the present one.
  if (mapped) *mapped = header && size >= 0 ? seen : FileId{};
  if (desc && !header && sasLogging) sasLogMessage(SAS_SEV_WARNING, path, "", errmsg);
  return header != nullptr;
}

int Spectrum::no_counts() {
  char detail[32];
  // errno is put into text first, because the string building and store calls that follow may
  // change it.
  snprintf(detail, sizeof detail, "errno=%d", errno);
  // The counts of a spectrum live in its store's area, which the spectrum
  // claims by a create and gets by the next layout of its directory.
  const std::string directory =
      pShmSys ? std::string(pShmSys->directory, strnlen(pShmSys->directory, sizeof pShmSys->directory)) : "";
  // The message names the exact path to create. With a store directory of /data/run it reads
  // /data/run/CreateAll; without one, the word DIRECTORY stands in its place.
  const std::string layout = (directory.empty() ? std::string("DIRECTORY") : directory) + "/CreateAll";
  // The result 0 selects the text that asks only for a layout. Any other result selects the one
  // that asks for a create first and the layout after it.
  if (checkShmName(last_component(full.c_str())) == 0)
    sasFail(kNoCountsAddress & 0xFFFF, SAS_SEV_WARNING, path, detail,
            "Spectrum base invalid: the spectrum has no place in the store yet; lay out the store (create %s)",
            layout.c_str());
  else
    sasFail(kNoCountsAddress & 0xFFFF, SAS_SEV_WARNING, path, detail,
            "Spectrum base invalid: the spectrum has no area in the store; create it, then lay out the store "
            "(create %s)",
            layout.c_str());
  // Constant, so that a caller can fail the request with "return s.no_counts()".
  return -1;
}

// Sets *length only on success; on null the request's error has already been set, so callers just
// return. The skip must match the reserve sasCreateSpectrum added when it claimed the area, since
// both depend on AllocateSpectrumHeader.
uint8_t* Spectrum::counts(uint32_t* length) {
  uint32_t len = 0;
  uint8_t* area = pellorin::shm_area(full.c_str(), &len);
  const uint32_t skip = AllocateSpectrumHeader ? plosk::shm::kHeaderReserve : 0;
  // An area shorter than the reserve is treated as missing; otherwise the unsigned subtraction
  // below would wrap to a huge length.
  if (!area || len < skip) {
    no_counts();
    return nullptr;
  }
  *length = len - skip;
  return area + skip;
}

int64_t area_size(uint32_t dimension, const uint32_t range[8], uint32_t layout, uint32_t type) {
  uint64_t cells = 1;
  if (layout == AT_MATRIX) {
    for (uint32_t i = 0; i < dimension && i < 8; ++i) {
      cells *= range[i];
      // Tested after each factor, so the running product is below 2^32 before the next 32-bit
      // range is multiplied in and cannot overflow 64 bits. For example, 4096 by 4096 gives
      // 16777216 cells, which is 67108864 bytes with 4-byte elements.
      if (cells > UINT32_MAX) return -1;
    }
  } else if (dimension == 2) {
    const uint64_t n = range[0];
    // Cells of a triangle with side n, taken from range[0] alone: n = 4 gives 4 * 5 / 2 = 10,
    // where a full matrix would have 16.
    cells = n * (n + 1) / 2;
  } else if (dimension == 3) {
    const uint64_t n = range[0];
    // The three-dimensional counterpart: n = 4 gives 4 * 5 * 6 / 6 = 20 cells instead of 64.
    cells = n * (n + 1) * (n + 2) / 6;
  } else {
    return -1;
  }
  const uint64_t bytes = cells * static_cast<uint64_t>(element_size(type));
  if (bytes > UINT32_MAX) return -1;
  return static_cast<int64_t>(bytes);
}

void install_library_hooks() {
  sasCountAreaHook = count_area;
  sasFreeLRUHook = free_lru;
  shmUnmapPathHook = unmap_path;
  // The flag is copied at this moment, so AllocateSpectrumHeader must have its final value before
  // the hooks are installed.
  sasHeaderArea = AllocateSpectrumHeader;
}

}  // namespace pellorin

extern "C" {

// The last path component decides the action: CreateKey succeeds without doing anything, CreateAll
// lays out the store, and any other name claims an area for that spectrum. In the last case base
// and range serve only for checking and for the size; the header is not changed. The counts become
// reachable after a later CreateAll.
int sasCreateSpectrum(const char* path, uint32_t dimension, const uint32_t base[8],
                      const uint32_t range[8], uint32_t layout1, uint32_t type1, uint32_t /*layout2*/,
                      uint32_t /*type2*/) {
  if (!path) path = "";
  pellorin::use_descriptor_for(path);
  SAS_DESC* desc = sasParsePathname(path);
  // Which file this mapping holds is known again at the next read.
  if (FileId* mapped = pellorin::current_file(); mapped && desc == pellorin::current_descriptor()) *mapped = FileId{};
  sasDebugMessage("pellorinCreateSpectrum: pShmSys %p %p\n", static_cast<void*>(pShmSys),
                  static_cast<void*>(shmHdrDesc));
  if (!desc) return -1;
  const char* last = last_component(path);
  if (strcmp(last, "CreateKey") == 0) {
    sasDebugMessage("pellorinCreateSpectrum: Creating key\n");
    return 0;
  }
  if (strcmp(last, "CreateAll") == 0) {
    if (sasDebug) sasDebugMessage("pellorinCreateSpectrum: Creating all spectra\n");
    const int r = shmCreateSegments();
    sasDebugMessage("pellorinCreateSpectrum: Created all spectra\n");
    // process_directory may overwrite errmsg, so the layout's message is saved first and put back
    // if the layout failed. The directory is processed in either case, and the caller receives the
    // full r while the error status keeps its low 16 bits.
    const std::string text = errmsg;
    process_directory(path);
    if (r != 0) sasSetError(r & 0xFFFF, text.c_str());
    return r;
  }
  if (sasTestSpectrumFile(desc) != 0) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, path, "", "--Spectrum does not exist on disc");
    if (!sasLogging) sasLogMessage(SAS_SEV_WARNING, path, "", errmsg);
    return -1;
  }
  // Logging is off during the lookup so that a missing header is reported by the message below and
  // not also by the library. It is restored before that message is issued.
  const int32_t logging = sasLogging;
  sasLogging = 0;
  HEADER* h = sasGetSpectrum(desc);
  sasLogging = logging;
  if (!h) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, path, "", "-Spectrum does not exist on disc");
    if (!sasLogging) sasLogMessage(SAS_SEV_WARNING, path, "", errmsg);
    return -1;
  }
  // Must come before the loop, since base and range hold eight entries.
  if (dimension > 8) {
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, "", "Dimension too large");
    return -1;
  }
  // Only the dimensions in use are checked; entries beyond them may stay unset. An unset range
  // must not reach area_size, which would multiply it in as a real extent.
  for (uint32_t i = 0; i < dimension; ++i) {
    if (base[i] == kUnset) {
      sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, "-1", "Invalid base value for dimension %d", static_cast<int>(i));
      return -1;
    }
    if (range[i] == kUnset) {
      sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, "-1", "Invalid range value for dimension %d", static_cast<int>(i));
      return -1;
    }
  }
  int64_t size = pellorin::area_size(dimension, range, layout1, type1);
  if (size < 0) {
    // The store keeps 32-bit sizes: a spectrum too large for them is
    // refused like a shape without a size.
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, "", layout1 == AT_MATRIX ? "Spectrum too large for the store"
                                                                     : "Spectrum dimensions invalid");
    return -1;
  }
  if (AllocateSpectrumHeader) size += plosk::shm::kHeaderReserve;
  // A second limit check is needed because the reserve was added after area_size had tested the
  // bare counts. The sum is held in 64 bits, so it exceeds the limit here instead of wrapping.
  if (size > UINT32_MAX) {
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path, "", "Spectrum too large for the store");
    return -1;
  }
  struct statvfs vfs;
  if (statvfs("/dev/shm", &vfs) != 0) {
    char detail[32];
    snprintf(detail, sizeof detail, "errno=%x", errno);
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_WARNING, path, detail, "Shm spectrum space allocation failed");
    return -1;
  }
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_bsize;
  // Refusing at this point leaves nothing to undo, because the claim is made only afterwards.
  if (static_cast<uint64_t>(size) > free_bytes) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_WARNING, path, "", "Insufficient shared memory space free in /dev/shm");
    return -1;
  }
  const int r = shmAllocateSpectrumSpace(path, static_cast<uint32_t>(size));
  if (r != 0) {
    char detail[32];
    // The allocator's result is shown in hexadecimal, so a full table (-1) reads errno=ffffffff.
    snprintf(detail, sizeof detail, "errno=%x", r);
    // A full record table (-1) has no status of its own.
    sasFail(r == -1 ? SAS_DATA_ACCESS_ERROR : (r & 0xFFFF), SAS_SEV_WARNING, path, detail,
            "Shm spectrum space allocation failed");
    return -1;
  }
  if (sasDebug) sasDebugMessage("pellorinCreateSpectrum: returning %s (%d)\n", "OK", 0);
  return 0;
}

// Gives up the spectrum's area and its mapping, both under the same resolved name. It returns 0 on
// every path, so the result does not tell whether there was anything to release.
int sasDeleteSpectrum(const char* path) {
  if (!path) path = "";
  if (strcmp(last_component(path), "DeleteAll") == 0) {
    if (sasDebug) sasDebugMessage("pellorinDeleteSpectrum: Deleting all spectra\n");
    zapShmUser();
    return 0;
  }
  const char* full = shmGetPath(path);
  shmDeallocateSpectrumSpace(full);
  pellorin::unmap_path(full);
  return 0;
}

HEADER* sasLookupSpectrum(const char* path, SAS_DESC** desc) {
  pellorin::Spectrum s;
  s.open(path);
  // The descriptor is handed out even when no header was found, so callers must judge success by
  // the returned header. Both pointers outlive the local Spectrum, which owns only its strings.
  if (desc) *desc = s.desc;
  return s.header;
}

uint8_t* sasReadSpectrum2(const char* path, uint32_t number, uint32_t offset, uint32_t count,
                          const uint32_t base[8], const uint32_t range[8], const uint32_t size[8],
                          uint32_t type, uint8_t* buffer, uint32_t bufferBytes, uint32_t* flag,
                          uint32_t* delivered) {
  *delivered = 0;
  pellorin::Spectrum s;
  s.open(path);
  if (sasDebug & SAS_DEBUG_STORE)
    sasDebugMessage("sasReadSpectrum2: specDesc %p pspect %p\n", static_cast<void*>(s.desc),
                    static_cast<void*>(s.header));
  HEADER* h = s.header;
  if (!h) return nullptr;
  if (h->count.base == kUnset) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, s.path, "", "Array is empty");
    return nullptr;
  }
  if (sasDebug & SAS_DEBUG_STORE) sasDebugMessage("sasReadSpectrum2: base %d\n", static_cast<int>(h->count.base));
  if (sasDebug & SAS_DEBUG_STORE) sasDebugMessage("sasReadSpectrum2: number %d\n", static_cast<int>(number));
  if (!good_array(number, s.path)) return nullptr;
  *flag = FLAG_OK;
  // count is passed by address and may come back changed; the later steps use the value it has
  // after this call.
  const int rc = sasCheckRange(h->magic, s.path, base, range, h->base, h->range,
                               static_cast<int32_t>(h->dimension), &count);
  if (sasDebug & SAS_DEBUG_STORE) sasDebugMessage("sasReadSpectrum2: sasCheckRange ret %d\n", rc);
  if (rc != 0) return nullptr;
  uint32_t length = 0;
  uint8_t* counts = s.counts(&length);
  if (!counts) return nullptr;
  if (sasDebug & SAS_DEBUG_STORE) sasDebugMessage("sasReadSpectrum2: spectrum_base %p\n", static_cast<void*>(counts));
  int32_t cells[8];
  // Without a size array each cell extent is 1.
  for (int i = 0; i < 8; ++i) cells[i] = static_cast<int32_t>(size ? size[i] : 1);
  if (sasDebug & SAS_DEBUG_STORE)
    sasDebugMessage("S2 Reading from offset %d into 0x%p\n", offset, static_cast<void*>(buffer));
  uint8_t* result = nullptr;
  // Copy always: the reply must not point into memory others may change
  // or remove before it is sent.
  const bool ok = guarded([&] {
    result = sasGetWindow2(counts, length, buffer, bufferBytes, h, h->array[number - 1].type, type, base, range,
                           cells, offset, &count, flag, 1);
  });
  if (!ok) return nullptr;
  if (!result) {
    // Gives the failure a status when the window engine returned null without setting one; a more
    // precise error already present is kept.
    if (!SASerrno) sasSetError(SAS_DATA_ACCESS_ERROR, "Cannot read spectrum window");
    return nullptr;
  }
  *delivered = count;
  return result;
}

int sasWriteSpectrum(const char* path, uint32_t number, uint32_t offset, uint32_t count,
                     const uint32_t base[8], const uint32_t range[8], uint32_t type, uint8_t* data,
                     uint32_t dataBytes, uint32_t* flag) {
  pellorin::Spectrum s;
  if (!s.open(path)) return -1;
  HEADER* h = s.header;
  // A spectrum claimed but not yet laid out has nowhere to keep counts: the
  // write fails and says so (the counts would be lost).
  if (!shmSpectrumCreated(s.full.c_str())) return s.no_counts();
  if (!s.desc->writeable) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, s.path, "", "No write Access");
    return -1;
  }
  // Narrower than good_array: array 2 can be named in a read or a zero request but not in a write.
  if (number != 1) {
    char v[16];
    snprintf(v, sizeof v, "%d", static_cast<int>(number));
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, s.path, v, "Array Number out of range");
    return -1;
  }
  if (h->array[0].layout == kUnset) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, s.path, "", "Array layout not defined");
    return -1;
  }
  if (h->array[0].type == kUnset) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, s.path, "", "Array type not defined");
    return -1;
  }
  if (sasCheckRange(h->magic, s.path, base, range, h->base, h->range, static_cast<int32_t>(h->dimension), &count) !=
      0)
    return -1;
  // Placed after the range check, so a bad range is still reported, while an empty write succeeds
  // without needing the counts area.
  if (count == 0) return 0;
  uint32_t length = 0;
  uint8_t* counts = s.counts(&length);
  if (!counts) return -1;
  int rc = -1;
  const bool ok = guarded([&] {
    rc = sasPutWindow(counts, length, data, dataBytes, h, h->array[0].type, type, base, range, offset, &count, flag);
  });
  if (!ok) return -1;
  if (rc != 0) {
    if (!SASerrno) sasSetError(SAS_DATA_ACCESS_ERROR, "Cannot write spectrum window");
    if (sasLogging) sasLogMessage(SAS_SEV_WARNING, s.path, "", errmsg);
    return -1;
  }
  return 0;
}

int sasZeroSpectrum(const char* path, uint32_t number) {
  pellorin::Spectrum s;
  if (!s.open(path)) return -1;
  if (!s.desc->writeable) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, s.path, "", "No write Access");
    return -1;
  }
  if (!good_array(number, s.path)) return -1;
  uint32_t length = 0;
  // Called only for its check: a spectrum without an area fails here with the text on how to
  // create one. The clearing itself works from the descriptor.
  if (!s.counts(&length)) return -1;
  int rc = -1;
  if (!guarded([&] { rc = sasClearCountSpace(s.desc, static_cast<int>(number)); })) return -1;
  // The date changes only when the counts were really cleared. The copy takes the full width of
  // the field and does not stop at a terminator.
  if (rc == 0) memcpy(s.header->modification, sasDateString(), sizeof s.header->modification);
  return rc;
}

int sasChangeArrayOptions(const char* path, uint32_t, uint32_t, uint32_t) {
  if (sasLogging) sasLogMessage(SAS_SEV_WARNING, path ? path : "", "", errmsg);
  return 0;
}

}  // extern "C"
