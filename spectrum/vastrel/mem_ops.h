// Spectrum operations of the memory flavour: a spectrum exists only in the
// process -- a list entry, a header block, a string block and a count
// object.  Linked by the Vastrel server and by the in-process Tcl package.
#pragma once

#include <cstdint>

#include "korbast_mem.h"

#ifdef KORBAST_MEMORY_FLAVOUR

extern "C" {

// 1: unknown names are logged (severity 4) while logging is on.
extern int32_t sasLogNotFound;

int sasCreateSpectrum(const char* path, uint32_t dimension, const uint32_t base[8],
                      const uint32_t range[8], uint32_t layout1, uint32_t type1, uint32_t layout2,
                      uint32_t type2);
int sasDeleteSpectrum(const char* path);
HEADER* sasLookupSpectrum(const char* path);
// Reads a window into `buffer` (`bufferBytes` long); the result is the
// address of the delivered counts (always the buffer) and *delivered the
// number of elements or cells there; null on failure.
uint8_t* sasReadSpectrum2(const char* path, uint32_t number, uint32_t offset, uint32_t count,
                          const uint32_t base[8], const uint32_t range[8], const uint32_t size[8],
                          uint32_t type, uint8_t* buffer, uint32_t bufferBytes, uint32_t* flag,
                          uint32_t* delivered);
// Writes `count` values of the write type word `type` (bits 0-7 the array
// type, bit 8 little-endian values) from `data` (`dataBytes` long, reversed
// in place when of the other byte order).
int sasWriteSpectrum(const char* path, uint32_t number, uint32_t offset, uint32_t count,
                     const uint32_t base[8], const uint32_t range[8], uint32_t type, uint8_t* data,
                     uint32_t dataBytes, uint32_t* flag);
int sasZeroSpectrum(const char* path, uint32_t number);
int sasChangeArrayOptions(const char* path, uint32_t number, uint32_t layout, uint32_t type);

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
