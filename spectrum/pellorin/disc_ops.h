// Spectrum operations of the shared-memory server: headers and texts in the
// spectra's disc files, counts in the shared-memory store.  "Create" claims
// a counts area for a spectrum that exists on disc; the last path
// components "CreateKey", "CreateAll" and "DeleteAll" act on the whole
// directory.
#pragma once

#include <cstdint>
#include <string>

#include "korbast.h"
#include "sas_operations.h"

extern "C" {

// The header of the path's spectrum (and its descriptor), null when unknown.
HEADER* sasLookupSpectrum(const char* path, SAS_DESC** desc);

}  // extern "C"

namespace pellorin {

// The spectrum a request names, resolved once: the path through the current
// store entry, its descriptor and mapped header, and on demand its counts
// area in the store.
struct Spectrum {
  const char* path = "";  // as the request names it (messages and logs)
  std::string full;       // through the current store entry (shmGetPath)
  SAS_DESC* desc = nullptr;
  HEADER* header = nullptr;

  // Finds the header (an unknown spectrum is logged): false without one.
  bool open(const char* request_path);
  // The counts' area past the -h reserve and its length; null ("Spectrum
  // base invalid", and what to do about it) when the store has none.
  uint8_t* counts(uint32_t* length);
  // Fails the request as one whose counts cannot be reached: the status of
  // a missing counts address and a text that says how to give the spectrum
  // its counts.  -1.
  int no_counts();
};

// Bytes of the counts area a create claims (before the -h reserve), or -1
// when the layout and dimension give no size ("Spectrum dimensions invalid")
// or the size does not fit 32 bits.
int64_t area_size(uint32_t dimension, const uint32_t range[8], uint32_t layout, uint32_t type);

// Connects the library to the store and the user table (count areas, the
// window engine's reporter, releasing mappings when address space runs out).
void install_library_hooks();

}  // namespace pellorin
