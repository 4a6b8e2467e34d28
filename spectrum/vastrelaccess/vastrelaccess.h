// The spectrum access package: memory spectra created, read, written and
// deleted inside the process that loads it, without a spectrum server.
//
// Two layers of functions sit under the Tcl commands:
//  - the soap operations, the package's build of the spectrum operations
//    on the memory flavour of the spectrum library (count objects of port 0);
//  - the SAS layer, fixed-shape 1-D, 2-D and n-D calls with the package's
//    status word SOAPerrno and the default down-sampling setting.
// All state is process-wide and unlocked: the host makes one call at a time.
#pragma once

#include <cstdint>

#include "spectrum_header.h"

extern "C" {

// ---- Lookup record --------------------------------------------------------

// What soapLookupSpectrum reports of a spectrum, in host byte order.
typedef struct soapLookupRecord {
  int32_t dim;
  char creation[20];
  char modification[20];
  int32_t bse[8];
  int32_t rng[8];
  uint32_t information;  // bit 31 - i: text slot i (of 32) defined
  uint32_t annotation;   // bit 31 - i: dimension i has an annotation slot
  uint32_t calibration;
  uint32_t efficiency;
  struct {
    int32_t layout;
    int32_t type;
  } array[2];
  uint32_t address;     // low 32 bits of array 1's address; -1 without counts
  uint32_t endianness;  // 0 header in host byte order, 1 byte-reversed
} SOAP_LOOKUP_DATA;

// ---- soap operations --------------------------------------------------------
// Every operation first clears the library status word SASerrno; failures
// set it (0x01010000 + code) and the error text, and give -1 (null).

int soapCreateSpectrum(const char* path, int32_t dimension, const int32_t base[8],
                       const int32_t range[8], int32_t layout1, int32_t type1, int32_t layout2,
                       int32_t type2);
int soapDeleteSpectrum(const char* path);
HEADER* soapLookupSpectrum(const char* path, SOAP_LOOKUP_DATA* record);
int soapEndianSpectrum(const char* path, int32_t* flag);
// Reads `count` elements (or down-sampled cells) of a window of array
// `number` into `buffer`, which holds `bufferBytes` bytes, converted to
// `type`.  `compression`: eight cell sizes, values below 2 meaning 1.
// *delivered receives the number of elements or cells read.
int soapReadSpectrum(const char* path, int32_t number, int32_t offset, int32_t count,
                     const int32_t base[8], const int32_t range[8], const int32_t compression[8],
                     int32_t type, void* buffer, uint32_t bufferBytes, int32_t* flag,
                     uint32_t* delivered);
int soapReadSpectrum2(const char* path, int32_t number, int32_t offset, int32_t count,
                      const int32_t base[8], const int32_t range[8], const int32_t compression[8],
                      int32_t type, void* buffer, uint32_t bufferBytes, int32_t* flag,
                      uint32_t* delivered);
// Writes `count` values from `buffer` (`bufferBytes` long) into a window of
// array `number`.  `type`: ARRAY_TYPE of the values, bit 8 set when they are
// little-endian.  The buffer is byte-reversed in place when the values are
// not in the spectrum's byte order: pass a private copy.
int soapWriteSpectrum(const char* path, int32_t number, int32_t offset, int32_t count,
                      const int32_t base[8], const int32_t range[8], int32_t type, void* buffer,
                      uint32_t bufferBytes, int32_t* flag);
int soapChangeArrayOptions(const char* path, int32_t number, int32_t layout, int32_t type);
int soapZeroSpectrum(const char* path, int32_t number);
// Copies the current error text (at most SOAP_ERROR_REPORT_SIZE bytes with
// its terminator) into `buffer`: -1 when SASerrno is set, else 0.
enum { SOAP_ERROR_REPORT_SIZE = 256 };
int soapGenerateErrorReport(char* buffer);

// Debug mask (bit 0x20 operations, 0x80 window copies, 0x100 the memory
// store, 0x4000 log lines on standard output) and logging switch.
int soapSetDebug(int32_t mask);
int32_t soapGetDebug(void);
int soapSetLogging(int32_t flag);
int32_t soapGetLogging(void);
void soapLogMessage(int severity, const char* name, const char* detail, const char* text);
void soapDebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- SAS layer --------------------------------------------------------------
// Functions that take a name give 0 or -1 and leave SOAPerrno: 0x10003 for
// a name longer than SAS_MAX_NAME, else 0x30000 + the library status code.

enum { SAS_MAX_NAME = 1024 };
extern int32_t SOAPerrno;
// Down-sampling factor per dimension; -1 until first set.
extern int32_t currentCompression[8];

int SASsetSpectrumDebug(int32_t mask);
int32_t SASgetSpectrumDebug(void);
int SASsetSpectrumLogging(int32_t flag);
int32_t SASgetSpectrumLogging(void);

int SAScreate1dSpectrum(const char* name, int32_t base, int32_t range, int32_t layout,
                        int32_t type);
int SAScreate2dSpectrum(const char* name, int32_t base1, int32_t range1, int32_t base2,
                        int32_t range2, int32_t layout, int32_t type);
int SASdeleteSpectrum(const char* name);
int SASzeroSpectrum(const char* name);
int SASinquireEndianness(const char* name, int32_t* flag);
int SASsetDefaultCompression(const int32_t factors[8]);

// Reads of array 1 with the default compression.  `bufferBytes` bounds the
// destination; *delivered (may be null) receives the cells read.
int SASreadSpectrum(const char* name, int32_t n, const int32_t base[], const int32_t range[],
                    void* buffer, int32_t type, uint32_t bufferBytes, uint32_t* delivered);
int SASread1dSpectrum(const char* name, int32_t base, int32_t range, void* buffer, int32_t type,
                      uint32_t bufferBytes, uint32_t* delivered);
int SASread2dSpectrum(const char* name, int32_t base1, int32_t range1, int32_t base2,
                      int32_t range2, void* buffer, int32_t type, uint32_t bufferBytes,
                      uint32_t* delivered);
// Writes to array 1.  `type`: ARRAY_TYPE, bit 8 set for little-endian
// values.  The source is byte-reversed in place when needed.
int QXwriteSpectrum(const char* name, int32_t n, const int32_t base[], const int32_t range[],
                    void* buffer, int32_t type, uint32_t bufferBytes);
int SASwrite1dSpectrum(const char* name, int32_t base, int32_t range, void* buffer, int32_t type,
                       uint32_t bufferBytes);
int SASwrite2dSpectrum(const char* name, int32_t base1, int32_t range1, int32_t base2,
                       int32_t range2, void* buffer, int32_t type, uint32_t bufferBytes);

// Text of a status word: facility 1 a QX text, facility 3 a spectrum-service
// status text, any other "Unspecified error".
const char* SASerrorMessage(int32_t status);

// ---- Tcl entry ----------------------------------------------------------------
struct Tcl_Interp;
int Vastrelaccess_Init(struct Tcl_Interp* interp);

}  // extern "C"
