// Korbast, the spectrum library: status word and error texts, output
// routines, spectrum descriptors and disc files, header sizing, string space
// and the header dump.  One source, two storage flavours: the disc flavour
// (headers and texts in mapped disc files, counts in the shared-memory
// store) and, with KORBAST_MEMORY_FLAVOUR, the memory flavour (everything in
// the process, counts in one count object per spectrum).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "log_severity.h"
#include "sas_status.h"
#include "spectrum_header.h"

extern "C" {

// ---- Status word, error text, debug and log switches ----------------------

// 0, or 0x01010000 + a STAT code (0x01010022..24 from the shared-memory
// store).  A variable of its own: no library call in between can change it.
extern int32_t SASerrno;
// Text of the last failure; never null.
extern const char* errmsg;
// Debug mask (bits below).
extern int32_t sasDebug;

// The bits of the debug mask and the output each switches on.
enum SAS_DEBUG_BIT : int32_t {
  SAS_DEBUG_PROCEDURES = 0x1,    // one line per request naming the procedure
  SAS_DEBUG_STATUS = 0x2,        // returned statuses, paths, authorise and validation
  SAS_DEBUG_USERS = 0x4,         // users and host trust
  SAS_DEBUG_LISTING = 0x8,       // name listings
  SAS_DEBUG_STRINGS = 0x10,      // string space
  SAS_DEBUG_STORE = 0x20,        // the spectrum store, window ranges
  SAS_DEBUG_WINDOWS = 0x80,      // windows and retyping
  SAS_DEBUG_CLEARING = 0x100,    // count-space clearing
  SAS_DEBUG_MAPPING = 0x200,     // disc-file mapping
  SAS_DEBUG_LOG_ECHO = 0x4000,   // log lines echoed on standard output
  SAS_DEBUG_HEADER_DUMP = 0x8000 // lookup dumps the header it found
};
// Failures are logged through sasLogMessage only while this is not 0.
extern int32_t sasLogging;

// Element size of each ARRAY_TYPE.
extern const int sasTypeSize[7];

// Severities of the log lines (the message logger's, log_severity.h).
enum {
  SAS_SEV_INFO = MSG_S_DEBUG,
  SAS_SEV_INFORMATION = MSG_S_INFORMATION,
  SAS_SEV_WARNING = MSG_S_WARNING,
  SAS_SEV_ERROR = MSG_S_ERROR,
  SAS_SEV_FATAL = MSG_S_ALARM,
  SAS_SEV_FAILURE = MSG_S_FAILURE
};

// printf-like debug output; goes to the debug sink (standard output unless
// a program sets another).
void sasDebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One log line: name + ": " + text + ", (" + detail + ")", each separator
// only when both sides are present.  With debug bit 0x4000 the line is echoed
// through sasDebugMessage; the log sink (if set) receives it with the
// severity.
void sasLogMessage(int severity, const char* name, const char* detail, const char* text);

// Where the output routines send their lines.  A null sink restores the
// default (debug: standard output; log: nothing beyond the 0x4000 echo).
typedef void (*sasDebugSink)(const char* text);
typedef void (*sasLogSink)(int severity, const char* line);
void sasSetDebugSink(sasDebugSink sink);
void sasSetLogSink(sasLogSink sink);

// Sets the status word to 0x01010000 + code and errmsg to the formatted
// text (kept in a static buffer); with sasLogging on, logs it with the
// severity, the name and the detail.  The detail may be null.
void sasFail(int32_t code, int severity, const char* name, const char* detail,
             const char* format, ...) __attribute__((format(printf, 5, 6)));
// Clears the status word and sets errmsg to "OK".
void sasClearStatus(void);
// Sets the status word to 0x01010000 + code and errmsg to a copy of the
// text, without logging.
void sasSetError(int32_t code, const char* text);

// ---- Spectrum descriptor -------------------------------------------------

typedef struct SPECTRUM_DESCRIPTION {
  char* path;         // full path of the spectrum last named
  char* name;         // its last component (the whole path without "/")
  int32_t fd;         // open file descriptor, -1 when closed
  int32_t writeable;  // 1 once mapped read-write
  int32_t isopen;     // 1 while fd is open
  int32_t ismapped;   // 1 while the file is mapped
  int64_t maplen;     // length of the mapping
  void* mapping;      // start of the mapping
  HEADER* header;     // the header (mapping start, or the memory block)
} SAS_DESC;

SAS_DESC* sasAllocDesc(void);
void sasFreeDesc(SAS_DESC* desc);
void sasSetDesc(SAS_DESC* desc);
SAS_DESC* sasGetDesc(void);  // the current descriptor (may be null)
// Sets path and name of the current descriptor (a new current one is made
// when none is set); null when the path cannot be held.
SAS_DESC* sasParsePathname(const char* path);

#ifndef KORBAST_MEMORY_FLAVOUR
int sasTestFile(SAS_DESC* desc);
int sasOpenFile(SAS_DESC* desc);
int sasCloseFile(SAS_DESC* desc);
int sasMapFile(SAS_DESC* desc);
int sasUnmapFile(SAS_DESC* desc);
// Maps the current system error to a status and text (the errno table) and
// logs it with the name and the caller's text.
void sasSetErrno(const char* name, const char* callerText);

// Called when a mapping fails for lack of address space: releases the
// mapped files of the least recently used user other than `current`;
// 0 when something was released, -1 when nothing could be.  Set by the
// user management; unset, nothing is released.
typedef int (*sasFreeLRUFn)(SAS_DESC* current);
extern sasFreeLRUFn sasFreeLRUHook;

// Where the counts of the descriptor's spectrum live in the shared-memory
// store: the area's address and its length in bytes (null when it has no
// area).  Set by the store; unset, counts cannot be reached.
typedef void* (*sasCountAreaFn)(SAS_DESC* desc, uint32_t* length);
extern sasCountAreaFn sasCountAreaHook;
// 1 when the store keeps a 512-byte header area in front of every spectrum.
extern int32_t sasHeaderArea;
#endif

// ---- Header and storage --------------------------------------------------

int sasGetCountLength(HEADER* header, int array);
HEADER* sasGetSpectrum(SAS_DESC* desc);
HEADER* sasGetHeader(SAS_DESC* desc);
int sasTestSpectrumFile(SAS_DESC* desc);
void* sasExtendSpectrum(SAS_DESC* desc, int blocks, int kind);
HEADER* sasTruncateSpectrum(SAS_DESC* desc, int blocks, int kind);
int sasAllocateCountSpace(SAS_DESC* desc, int array);
int sasDeallocateCountSpace(SAS_DESC* desc, int array);
int sasClearCountSpace(SAS_DESC* desc, int array);
int sasClearMem(void* address, int length);

int sasReadString(const char* path, int type, int number, int* length, char** text);
int sasWriteString(const char* path, int type, int number, int length, const char* text);

const char* sasDateString(void);

// ---- Header dump ---------------------------------------------------------

// Writes the header dump to standard output.
void sas_dump_spectrum(const HEADER* header);

}  // extern "C"

namespace korbast {

// The header dump as text (the lines sas_dump_spectrum prints).
std::string header_dump(const HEADER* header);

// Bytes a string chunk of `length` text bytes occupies.
constexpr uint32_t chunk_size(uint32_t length) { return ((length + 3) & ~0xFFu) + 256; }

// True when the magic says the header's words are byte-reversed.
inline bool header_swapped(const HEADER* h) { return h->magic == plosk::spectrum::kSpectrumMagicSwapped; }

// Reads and writes a header field in the header's own byte order.
inline uint32_t hget(const HEADER* h, const uint32_t& field) {
  return header_swapped(h) ? __builtin_bswap32(field) : field;
}
inline void hset(const HEADER* h, uint32_t& field, uint32_t value) {
  field = header_swapped(h) ? __builtin_bswap32(value) : value;
}

// A 32-bit word of a string or count space in the header's byte order.
inline uint32_t load_word(const HEADER* h, const void* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return header_swapped(h) ? __builtin_bswap32(v) : v;
}
inline void store_word(const HEADER* h, void* p, uint32_t v) {
  if (header_swapped(h)) v = __builtin_bswap32(v);
  __builtin_memcpy(p, &v, 4);
}

// Start of the string space and of the count space of a held header (null
// while the space does not exist).  Disc flavour: the mapping plus the
// space's file offset; memory flavour: the block and object addresses kept
// behind the header.
uint8_t* string_space(SAS_DESC* desc);
uint8_t* count_space(SAS_DESC* desc);

// Checks that every space, slot and text of a header lies inside `size`
// bytes of storage starting at the header (disc) -- false with the reason in
// `why` otherwise.
bool header_fits(const HEADER* h, uint64_t size, std::string* why);

#ifndef KORBAST_MEMORY_FLAVOUR
// sasGetSpectrum for a caller that has just seen the size of the
// descriptor's file (a status of its path in the same request): the check
// for a file changed in size since it was mapped uses that size.
HEADER* get_spectrum_of_size(SAS_DESC* desc, int64_t size);
#endif

// Byte-reverses a whole disc spectrum image of `size` bytes in place:
// every header word, string length word and count element wider than a
// byte.  The image must be a native or a byte-reversed spectrum that
// header_fits.  Returns false when it is not.
bool reverse_spectrum_image(uint8_t* image, uint64_t size);

}  // namespace korbast
