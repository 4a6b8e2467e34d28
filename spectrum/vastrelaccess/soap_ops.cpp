// The package's spectrum operations: the memory flavour's operations with
// the package's own not-found text, header version, debug texts and
// lookup record, and zeroing that is no modification.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "korbast_mem.h"
#include "mem_ops.h"
#include "vastrelaccess.h"

using korbast::hget;
using korbast::hset;
using plosk::spectrum::kSpectrumMagic;
using plosk::spectrum::kUnset;

namespace {

constexpr int kSevWarning = 4;
// Header version of spectra the package creates (the server's carry 1).
constexpr uint32_t kPackageHeaderVersion = 2;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The header of a listed spectrum; an unknown name fails with the
// package's text (logged, with severity 4, whenever logging is on).
HEADER* soapGetSpectrum(const char* path) {
  // An entry without a header counts as not found, so a non-null result can be used without a
  // further check. A null path is looked up as the empty name.
  SPEC_LIST_ENTRY* entry = sasFindSpectrumEntry(path ? path : "");
  if (entry && entry->header) return entry->header;
  sasFail(SAS_PATHNAME_INVALID, kSevWarning, path ? path : "", "",
          "soapGetSpectrum - Cannot find spectrum: %s", path ? path : "");
  return nullptr;
}

// Clears an array's counts.  Zeroing is no modification: the time stays,
// and a later create of the name still replaces the spectrum.
int clear_array(const char* path, int32_t number) {
  // Tested before the spectrum is touched, so a wrong number clears nothing.
  if (number != 1 && number != 2) {
    char detail[16];
    snprintf(detail, sizeof detail, "%d", number);
    sasFail(SAS_PARAMETER_INVALID, kSevWarning, path, detail, "Array Number out of range");
    return -1;
  }
  // sasClearCountSpace works on a descriptor, not on a name, and sasGetSpectrum has to succeed on
  // that descriptor first.
  SAS_DESC* desc = sasParsePathname(path);
  if (!desc || !sasGetSpectrum(desc)) return -1;
  return sasClearCountSpace(desc, number);
}

void to_unsigned(const int32_t in[8], uint32_t out[8]) {
  // A null array becomes eight words of 0xFFFFFFFF, the same bits a caller's -1 gives.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint32_t>(in ? in[i] : -1);
}

// Slot 0 maps to the highest bit: slots 0 and 2 in use give 0xA0000000. Eight slots fill only the
// top byte, and n must not exceed 32 or the shift count goes negative.
uint32_t slot_mask(const uint32_t* slots, int n) {
  uint32_t mask = 0;
  for (int i = 0; i < n; ++i)
    if (slots[i] != kUnset) mask |= 1u << (31 - i);
  return mask;
}

}  // namespace

extern "C" {

// ---- switches and output ------------------------------------------------------

int soapSetDebug(int32_t mask) {
  // Switching off what is already off stays silent; every other call prints the new mask, even an
  // unchanged one.
  if (mask == 0 && sasDebug == 0) return 0;
  sasDebug = mask;
  fprintf(stderr, "sasDebug now set to %d (0x%x)\n", mask, static_cast<unsigned>(mask));
  return 0;
}

int32_t soapGetDebug(void) { return sasDebug; }

int soapSetLogging(int32_t flag) {
  if (flag == 0 && sasLogging == 0) return 0;
  // Stores 0 or 1 whatever non-zero flag came in, so soapGetLogging does not give the caller's own
  // value back.
  sasLogging = flag != 0;
  fprintf(stderr, "Logging now %s\n", sasLogging ? "on" : "off");
  return 0;
}

int32_t soapGetLogging(void) { return sasLogging; }

void soapLogMessage(int severity, const char* name, const char* detail, const char* text) {
  sasLogMessage(severity, name, detail, text);
}

void soapDebugMessage(const char* format, ...) {
  // vsnprintf cuts a longer text to 2047 characters and still ends it with a null.
  char line[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  // The text is already formatted; passing it as an argument keeps a percent sign in a spectrum
  // name from being read as a format again.
  sasDebugMessage("%s", line);
}

// ---- operations -----------------------------------------------------------------

int soapCreateSpectrum(const char* path, int32_t dimension, const int32_t base[8],
                       const int32_t range[8], int32_t layout1, int32_t type1, int32_t layout2,
                       int32_t type2) {
  // The operations start from a cleared SASerrno, so what finish and soapGenerateErrorReport read
  // afterwards belongs to this call and not to an earlier failure.
  SASerrno = 0;
  if (!path) path = "";
  uint32_t ubase[8], urange[8];
  to_unsigned(base, ubase);
  to_unsigned(range, urange);
  if (sasDebug & SAS_DEBUG_STORE) {
    soapDebugMessage("soapCreateSpectrum: path %s, dim %d\n", path, dimension);
    soapDebugMessage("soapCreateSpectrum: DIM 0 %d %d\n", static_cast<int32_t>(ubase[0]),
                     static_cast<int32_t>(urange[0]));
    soapDebugMessage("soapCreateSpectrum: DIM 1 %d %d\n", static_cast<int32_t>(ubase[1]),
                     static_cast<int32_t>(urange[1]));
  }
  if (sasCreateSpectrum(path, static_cast<uint32_t>(dimension), ubase, urange,
                        static_cast<uint32_t>(layout1), static_cast<uint32_t>(type1),
                        static_cast<uint32_t>(layout2), static_cast<uint32_t>(type2)) != 0)
    return -1;
  // The library's create has made the header by now, and only its version is replaced. A failed
  // create has returned above and changes no version here.
  if (SPEC_LIST_ENTRY* e = sasFindSpectrumEntry(path); e && e->header)
    hset(e->header, e->header->version, kPackageHeaderVersion);
  return 0;
}

int soapDeleteSpectrum(const char* path) {
  SASerrno = 0;
  // Looking the name up first makes an unknown one fail with this package's text before the
  // library's delete is reached.
  if (!soapGetSpectrum(path)) return -1;
  return sasDeleteSpectrum(path);
}

HEADER* soapLookupSpectrum(const char* path, SOAP_LOOKUP_DATA* record) {
  SASerrno = 0;
  HEADER* h = soapGetSpectrum(path);
  // A null record is allowed and turns the call into a plain test for the name.
  if (!h || !record) return h;
  // Any magic other than kSpectrumMagic is taken to mean the opposite byte order. The numbers are
  // then reversed on the way into the record, so a stored 0x02000000 is delivered as 2; the header
  // itself stays as it is.
  const bool swapped = h->magic != kSpectrumMagic;
  auto get = [swapped](uint32_t v) { return swapped ? __builtin_bswap32(v) : v; };
  memset(record, 0, sizeof *record);
  record->dim = static_cast<int32_t>(get(h->dimension));
  // The two times are copied byte for byte, without the swap the numbers get.
  memcpy(record->creation, h->creation, sizeof record->creation);
  memcpy(record->modification, h->modification, sizeof record->modification);
  for (int i = 0; i < 8; ++i) {
    record->bse[i] = static_cast<int32_t>(get(h->base[i]));
    record->rng[i] = static_cast<int32_t>(get(h->range[i]));
  }
  record->information = slot_mask(h->information, 32);
  record->annotation = slot_mask(h->annotation, 8);
  record->calibration = slot_mask(h->calibration, 8);
  record->efficiency = slot_mask(h->efficiency, 8);
  for (int a = 0; a < 2; ++a) {
    record->array[a].layout = static_cast<int32_t>(get(h->array[a].layout));
    record->array[a].type = static_cast<int32_t>(get(h->array[a].type));
  }
  const uint8_t* counts = korbast::mem_block(h)->counts;
  const uint32_t pointer = get(h->array[0].pointer);
  // Adds the start of the count block, the count base and array 1's pointer, and keeps the low 32
  // bits: 0x10000, 0x100 and 0x20 give 0x10120. Without a count block, or with either offset
  // unset, the field is kUnset.
  record->address = counts && get(h->count.base) != kUnset && pointer != kUnset
                        ? static_cast<uint32_t>(addr(counts) + get(h->count.base) + pointer)
                        : kUnset;
  record->endianness = swapped ? 1 : 0;
  return h;
}

int soapEndianSpectrum(const char* path, int32_t* flag) {
  SASerrno = 0;
  HEADER* h = soapGetSpectrum(path);
  if (!h) return -1;
  // 0 means this machine's byte order, 1 the other one. With a null flag the result still tells
  // whether the name exists.
  if (flag) *flag = h->magic == kSpectrumMagic ? 0 : 1;
  return 0;
}

int soapReadSpectrum(const char* path, int32_t number, int32_t offset, int32_t count,
                     const int32_t base[8], const int32_t range[8], const int32_t compression[8],
                     int32_t type, void* buffer, uint32_t bufferBytes, int32_t* flag,
                     uint32_t* delivered) {
  return soapReadSpectrum2(path, number, offset, count, base, range, compression, type, buffer,
                           bufferBytes, flag, delivered);
}

int soapReadSpectrum2(const char* path, int32_t number, int32_t offset, int32_t count,
                      const int32_t base[8], const int32_t range[8], const int32_t compression[8],
                      int32_t type, void* buffer, uint32_t bufferBytes, int32_t* flag,
                      uint32_t* delivered) {
  SASerrno = 0;
  uint32_t got = 0;
  // Stays 0 on each failing way out; the real length is stored only at the very end.
  if (delivered) *delivered = 0;
  // The header serves the existence check and the debug text; the read below goes by the name
  // again.
  HEADER* h = soapGetSpectrum(path);
  if (!h) return -1;
  if (sasDebug & SAS_DEBUG_STORE)
    soapDebugMessage("soapReadSpectrum2: Spectrum at 0x%" PRIxPTR ", offset %d\n", addr(h), offset);
  uint32_t ubase[8], urange[8], cells[8];
  to_unsigned(base, ubase);
  to_unsigned(range, urange);
  // No compression array means factor 1 in each dimension. A -1 in a given array is passed on as
  // 0xFFFFFFFF.
  for (int i = 0; i < 8; ++i) cells[i] = static_cast<uint32_t>(compression ? compression[i] : 1);
  uint32_t out_flag = 0;
  uint8_t* data = sasReadSpectrum2(path, static_cast<uint32_t>(number), static_cast<uint32_t>(offset),
                                   static_cast<uint32_t>(count), ubase, urange, cells,
                                   static_cast<uint32_t>(type), static_cast<uint8_t*>(buffer), bufferBytes,
                                   &out_flag, &got);
  // Handed over before the result is tested, so the caller gets the flag of a failed read too.
  if (flag) *flag = static_cast<int32_t>(out_flag);
  if (!data) {
    // A failure must leave a non-zero SASerrno, since soapGenerateErrorReport tells failure from
    // success by that word alone.
    if (!SASerrno) SASerrno = plosk::spectrum::sas_status_word(SAS_DATA_ACCESS_ERROR);
    return -1;
  }
  if (sasDebug & SAS_DEBUG_STORE) soapDebugMessage("soapReadSpectrum2: Data now at 0x%" PRIxPTR "\n", addr(data));
  // The memory flavour always delivers into the caller's buffer.
  if (data != buffer) {
    // Data at another address would mean that the caller's buffer was not filled, so the call
    // fails instead of reporting a length for it.
    sasSetError(SAS_DATA_ACCESS_ERROR, "Window not delivered into the buffer");
    return -1;
  }
  if (delivered) *delivered = got;
  return 0;
}

int soapWriteSpectrum(const char* path, int32_t number, int32_t offset, int32_t count,
                      const int32_t base[8], const int32_t range[8], int32_t type, void* buffer,
                      uint32_t bufferBytes, int32_t* flag) {
  SASerrno = 0;
  HEADER* h = soapGetSpectrum(path);
  if (!h) return -1;
  if ((sasDebug & SAS_DEBUG_STORE) && h->magic == kSpectrumMagic)
    soapDebugMessage("soapWriteSpectrum: Spectrum at 0x%" PRIxPTR ", offset %d\n", addr(h), offset);
  uint32_t ubase[8], urange[8];
  to_unsigned(base, ubase);
  to_unsigned(range, urange);
  uint32_t out_flag = 0;
  const int rc = sasWriteSpectrum(path, static_cast<uint32_t>(number), static_cast<uint32_t>(offset),
                                  static_cast<uint32_t>(count), ubase, urange, static_cast<uint32_t>(type),
                                  static_cast<uint8_t*>(buffer), bufferBytes, &out_flag);
  // Set whether or not the write succeeded; rc alone tells that.
  if (flag) *flag = static_cast<int32_t>(out_flag);
  return rc;
}

// Takes one of two ways. If array 1 has type 3, a call with number 1, layout -1 and type 3 only
// clears its counts, while type 4 goes to sasChangeArrayOptions. The number is tested before it
// serves as an index, so 0 or 3 never reaches array[number - 1] and is left to the library call.
int soapChangeArrayOptions(const char* path, int32_t number, int32_t layout, int32_t type) {
  SASerrno = 0;
  HEADER* h = soapGetSpectrum(path);
  if (!h) return -1;
  // Layout -1 with the array's own type only clears the counts; the
  // operations check their words in the same order.
  if (layout == -1 && (number == 1 || number == 2) && type >= -1 && type <= 6 &&
      static_cast<uint32_t>(type) == hget(h, h->array[number - 1].type))
    return clear_array(path, number);
  return sasChangeArrayOptions(path, static_cast<uint32_t>(number), static_cast<uint32_t>(layout),
                               static_cast<uint32_t>(type));
}

int soapZeroSpectrum(const char* path, int32_t number) {
  SASerrno = 0;
  // The name is checked before the array number, so a call with both wrong reports the unknown
  // name.
  if (!soapGetSpectrum(path)) return -1;
  return clear_array(path, number);
}

int soapGenerateErrorReport(char* buffer) {
  // A null buffer is allowed and asks for the status only.
  if (buffer) {
    // "OK" is the library's text before any failure: no error text yet.
    const char* text = errmsg && strcmp(errmsg, "OK") != 0 ? errmsg : "";
    // The buffer must hold SOAP_ERROR_REPORT_SIZE bytes; a longer text is cut to fit.
    snprintf(buffer, SOAP_ERROR_REPORT_SIZE, "%s", text);
  }
  // Follows SASerrno alone, while the text is whatever errmsg holds at the moment, so callers
  // should take the result and not the text as the sign of failure.
  return SASerrno != 0 ? -1 : 0;
}

}  // extern "C"
