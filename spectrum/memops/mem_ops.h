// Spectrum operations of the memory flavour: a spectrum exists only in the
// process -- a list entry, a header block, a string block and a count
// object.  Linked by the Vastrel server and by the in-process Tcl package.
#pragma once

#include <cstdint>

#include "korbast_mem.h"
#include "sas_operations.h"

#ifdef KORBAST_MEMORY_FLAVOUR

extern "C" {

// 1: unknown names are logged (severity 4) while logging is on.
extern int32_t sasLogNotFound;

// The operations of sas_operations.h, where sasReadSpectrum2 always
// delivers into the buffer and sasWriteSpectrum takes the write type word
// (bits 0-7 the array type, bit 8 little-endian values; values of the other
// byte order are reversed in place).

HEADER* sasLookupSpectrum(const char* path);

// Records that the spectrum of `path` was changed by a step outside these
// operations (a string written), so that a create does not replace it.
void sasNoteChange(const char* path);

// The spectrum list.
int sasEnterSpectrum(SAS_DESC* desc);
int sasRemoveSpectrum(SAS_DESC* desc);
int sasDeleteMem(SAS_DESC* desc);
// Deletes every spectrum, then releases the store's directory.
void sasDeleteAllSpectra(void);

}  // extern "C"

namespace vastrel {

// Runs `fn` under the server shell's fault guard: a SIGBUS or SIGSEGV
// raised by a count access (an object truncated by another process) ends
// only the step, which fails with SAS_DATA_ACCESS_ERROR.  `fn` must hold no
// objects that need destruction.
bool guarded_step(void (*fn)(void*), void* context, const char* name);

template <class F>
bool guarded(F& fn, const char* name) {
  return guarded_step([](void* c) { (*static_cast<F*>(c))(); }, &fn, name);
}

}  // namespace vastrel

#endif
