// The package's SAS layer: fixed-shape calls over the soap operations, the
// default down-sampling setting, the status word SOAPerrno and status texts.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "korbast.h"
#include "qx_errors.h"
#include "sas_protocol.h"
#include "vastrelaccess.h"

extern "C" {
// Status of the last named operation, one word for the whole process: facility in the upper 16
// bits, code in the lower. Name and finish rewrite it, and SASerrorMessage turns it into text.
int32_t SOAPerrno = 0;
// The -1 entries stand until SASsetDefaultCompression is called. factor counts them as 1, but
// read_window hands the -1 itself on to the read.
int32_t currentCompression[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
}

namespace {

// Facilities of the status word (upper 16 bits).
constexpr int32_t kQxFacility = 1;
constexpr int32_t kSpectrumFacility = 3;
// Both words carry facility 1, so SASerrorMessage looks them up in kQXerrorTexts, at 3 and 2.
constexpr int32_t kNameChecked = 0x10003;  // also: name too long
constexpr int32_t kRunning = 0x10002;


// The name handed to the soap operations, after the length check.
class Name {
 public:
  // A null or overlong name leaves kNameChecked in SOAPerrno. Callers then return -1 directly,
  // because finish would overwrite that status. A name of exactly SAS_MAX_NAME characters passes.
  explicit Name(const char* name) {
    SOAPerrno = kNameChecked;
    if (!name || strlen(name) > SAS_MAX_NAME) return;
    text_ = name;
    ok_ = true;
    SOAPerrno = kRunning;
  }
  bool ok() const { return ok_; }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
  bool ok_ = false;
};

// Status word after a soap operation, and the layer's result.
int finish(int rc) {
  // Success with SASerrno at 0 still gives 0x30000, so callers must judge success by the result
  // and not by a zero SOAPerrno.
  SOAPerrno = (kSpectrumFacility << 16) + (SASerrno & 0xFFFF);
  return rc == 0 ? 0 : -1;
}

// Maps 0, 1 and negative values to 1, which also keeps the divisions in read_window from dividing
// by zero.
int factor(int32_t f) { return f < 2 ? 1 : f; }

// The soap operations take a 32-bit count: a negative product becomes 0, a larger one INT32_MAX.
int32_t clamp_count(int64_t n) {
  return static_cast<int32_t>(std::clamp<int64_t>(n, 0, INT32_MAX));
}

// Product of counts, held within +-2^31 so that eight factors never
// overflow; the window check refuses what does not fit a spectrum.
int64_t times(int64_t a, int64_t b) {
  // With a held to this limit and b coming from an int32_t, the product stays within 2^62 and fits
  // int64_t before it is clamped.
  constexpr int64_t kLimit = int64_t{1} << 31;
  return std::clamp<int64_t>(a * b, -kLimit, kLimit);
}

// Reads array 1 over the first n dimensions with the default compression.
int read_window(const char* name, int32_t n, const int32_t* base, const int32_t* range, void* buffer,
                int32_t type, uint32_t bytes, uint32_t* delivered, bool nested_count) {
  // Set before the first check, so a call refused for its name or dimension count also reports 0
  // bytes.
  if (delivered) *delivered = 0;
  Name path(name);
  if (!path.ok()) return -1;
  if (n < 0 || n > 8) {
    SOAPerrno = (kSpectrumFacility << 16) + SAS_PARAMETER_INVALID;
    return -1;
  }
  int32_t b[8], r[8], c[8];
  int64_t count = 1;
  for (int i = 0; i < 8; ++i) {
    // Unused dimensions get base, range and factor 1, so n = 0 is accepted and asks for one count.
    b[i] = i < n ? base[i] : 1;
    r[i] = i < n ? range[i] : 1;
    c[i] = i < n ? currentCompression[i] : 1;
  }
  // The order of the integer divisions matters. Ranges 5 and 5 with factors 2 and 2 give 25 / 2 /
  // 2 = 6 here, but (5 / 2) * (5 / 2) = 4 in the loop below.
  if (nested_count && n == 2) {
    // (range 1 x range 2) / factor 0 / factor 1
    count = int64_t{r[0]} * r[1] / factor(c[0]) / factor(c[1]);
  } else {
    for (int i = 0; i < n; ++i) count = times(count, r[i] / factor(c[i]));
  }
  int32_t flag = 0;
  return finish(soapReadSpectrum(path.c_str(), 1, 0, clamp_count(count), b, r, c, type, buffer, bytes, &flag,
                                 delivered));
}

int write_window(const char* name, int32_t n, const int32_t* base, const int32_t* range, void* buffer,
                 int32_t type, uint32_t bytes) {
  Name path(name);
  if (!path.ok()) return -1;
  if (n < 0 || n > 8) {
    SOAPerrno = (kSpectrumFacility << 16) + SAS_PARAMETER_INVALID;
    return -1;
  }
  int32_t b[8], r[8];
  int64_t count = 1;
  for (int i = 0; i < 8; ++i) {
    // Unused dimensions carry 0 in a write, where a read gives them 1.
    b[i] = i < n ? base[i] : 0;
    r[i] = i < n ? range[i] : 0;
    // Writes know no down-sampling, so the count is the plain product of the ranges.
    if (i < n) count = times(count, r[i]);
  }
  int32_t flag = 0;
  return finish(soapWriteSpectrum(path.c_str(), 1, 0, clamp_count(count), b, r, type, buffer, bytes, &flag));
}

}  // namespace

extern "C" {

int SASsetSpectrumDebug(int32_t mask) { return soapSetDebug(mask); }
int32_t SASgetSpectrumDebug(void) { return soapGetDebug(); }
int SASsetSpectrumLogging(int32_t flag) { return soapSetLogging(flag); }
int32_t SASgetSpectrumLogging(void) { return soapGetLogging(); }

int SAScreate1dSpectrum(const char* name, int32_t base, int32_t range, int32_t layout, int32_t type) {
  Name path(name);
  if (!path.ok()) return -1;
  // The initialiser leaves the other seven entries 0. Layout and type are passed twice below
  // because both arrays of the spectrum get the same ones.
  const int32_t b[8] = {base}, r[8] = {range};
  return finish(soapCreateSpectrum(path.c_str(), 1, b, r, layout, type, layout, type));
}

int SAScreate2dSpectrum(const char* name, int32_t base1, int32_t range1, int32_t base2, int32_t range2,
                        int32_t layout, int32_t type) {
  Name path(name);
  if (!path.ok()) return -1;
  const int32_t b[8] = {base1, base2}, r[8] = {range1, range2};
  return finish(soapCreateSpectrum(path.c_str(), 2, b, r, layout, type, layout, type));
}

int SASdeleteSpectrum(const char* name) {
  Name path(name);
  if (!path.ok()) return -1;
  return finish(soapDeleteSpectrum(path.c_str()));
}

int SASzeroSpectrum(const char* name) {
  Name path(name);
  if (!path.ok()) return -1;
  SOAP_LOOKUP_DATA record;
  // The lookup runs first only to see whether the name exists; its record is not used. finish(-1)
  // then turns the SASerrno it left into SOAPerrno.
  if (!soapLookupSpectrum(path.c_str(), &record)) return finish(-1);
  return finish(soapZeroSpectrum(path.c_str(), 1));
}

int SASinquireEndianness(const char* name, int32_t* flag) {
  Name path(name);
  if (!path.ok()) return -1;
  return finish(soapEndianSpectrum(path.c_str(), flag));
}

int SASsetDefaultCompression(const int32_t factors[8]) {
  // Stores the evened-out factor, so 0, -1 and 1 all become 1 and the initial -1 does not return.
  // The setting holds for later reads of the whole process.
  for (int i = 0; i < 8; ++i) currentCompression[i] = factor(factors[i]);
  return 0;
}

int SASreadSpectrum(const char* name, int32_t n, const int32_t base[], const int32_t range[], void* buffer,
                    int32_t type, uint32_t bufferBytes, uint32_t* delivered) {
  // Passes false even for n = 2, so such a read can ask for another count than SASread2dSpectrum
  // with the same window, as soon as a range does not divide evenly by its factor.
  return read_window(name, n, base, range, buffer, type, bufferBytes, delivered, false);
}

int SASread1dSpectrum(const char* name, int32_t base, int32_t range, void* buffer, int32_t type,
                      uint32_t bufferBytes, uint32_t* delivered) {
  return read_window(name, 1, &base, &range, buffer, type, bufferBytes, delivered, false);
}

int SASread2dSpectrum(const char* name, int32_t base1, int32_t range1, int32_t base2, int32_t range2,
                      void* buffer, int32_t type, uint32_t bufferBytes, uint32_t* delivered) {
  const int32_t b[2] = {base1, base2}, r[2] = {range1, range2};
  // true selects the nested division for the count.
  return read_window(name, 2, b, r, buffer, type, bufferBytes, delivered, true);
}

int QXwriteSpectrum(const char* name, int32_t n, const int32_t base[], const int32_t range[], void* buffer,
                    int32_t type, uint32_t bufferBytes) {
  return write_window(name, n, base, range, buffer, type, bufferBytes);
}

int SASwrite1dSpectrum(const char* name, int32_t base, int32_t range, void* buffer, int32_t type,
                       uint32_t bufferBytes) {
  return write_window(name, 1, &base, &range, buffer, type, bufferBytes);
}

int SASwrite2dSpectrum(const char* name, int32_t base1, int32_t range1, int32_t base2, int32_t range2,
                       void* buffer, int32_t type, uint32_t bufferBytes) {
  const int32_t b[2] = {base1, base2}, r[2] = {range1, range2};
  return write_window(name, 2, b, r, buffer, type, bufferBytes);
}

const char* SASerrorMessage(int32_t status) {
  // The shift is done unsigned so that a status with its top bit set gives no negative facility.
  // 0x30005 splits into facility 3 and code 5.
  const int32_t facility = static_cast<int32_t>(static_cast<uint32_t>(status) >> 16);
  const int32_t code = status & 0xFFFF;
  // The mask keeps code from being negative, and a code past the table falls back to text 0.
  if (facility == kQxFacility) return kQXerrorTexts[code < kQXerrorCount ? code : 0];
  if (facility == kSpectrumFacility) return soapsasErrMsg(code);
  return "Unspecified error";
}

}  // extern "C"
