// The spectrum operations behind the spectrum servers' routines, the same
// calls in both flavours: the disc flavour's (Pellorin, disc_ops.h) and the
// memory flavour's (Vastrel and the Tcl package, mem_ops.h).  Each flavour
// adds its own look-up.
#pragma once

#include <cstdint>

extern "C" {

int sasCreateSpectrum(const char* path, uint32_t dimension, const uint32_t base[8], const uint32_t range[8],
                      uint32_t layout1, uint32_t type1, uint32_t layout2, uint32_t type2);
int sasDeleteSpectrum(const char* path);
// Reads a window into `buffer` (`bufferBytes` long); the result is the
// address of the delivered counts and *delivered the number of elements or
// cells there; null on failure.
uint8_t* sasReadSpectrum2(const char* path, uint32_t number, uint32_t offset, uint32_t count, const uint32_t base[8],
                          const uint32_t range[8], const uint32_t size[8], uint32_t type, uint8_t* buffer,
                          uint32_t bufferBytes, uint32_t* flag, uint32_t* delivered);
// Writes `count` values of type `type` from `data` (`dataBytes` long) into
// the window.
int sasWriteSpectrum(const char* path, uint32_t number, uint32_t offset, uint32_t count, const uint32_t base[8],
                     const uint32_t range[8], uint32_t type, uint8_t* data, uint32_t dataBytes, uint32_t* flag);
int sasZeroSpectrum(const char* path, uint32_t number);
int sasChangeArrayOptions(const char* path, uint32_t number, uint32_t layout, uint32_t type);

}  // extern "C"
