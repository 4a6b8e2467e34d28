// Status codes of the spectrum library and the spectrum access protocol, one
// list of code, name and text.  The library's status word is 0x01010000 + a
// code; replies carry the low 16 bits.
#pragma once

#include <cstdint>

// X(code, name, text), codes from 0 without gaps.
#define SAS_STATUS_LIST(X)                                  \
  X(0, SAS_OK, "OK")                                        \
  X(1, SAS_AUTHENTICATION_FAILURE, "Authentication failure") \
  X(2, SAS_ALREADY_IN_USE, "Already in use")                \
  X(3, SAS_CAPABILITY_INVALID, "Capability invalid")        \
  X(4, SAS_PATHNAME_INVALID, "Pathname invalid")            \
  X(5, SAS_PARAMETER_INVALID, "Parameter invalid")          \
  X(6, SAS_NOT_A_SPECTRUM, "Not a spectrum")                \
  X(7, SAS_NOT_A_DIRECTORY, "Not a directory")              \
  X(8, SAS_DATA_ACCESS_ERROR, "Data access error")          \
  X(9, SAS_COUNT_TOO_SMALL, "Count too small")

extern "C" {

#define SAS_STATUS_ENUM(code, name, text) name = code,
enum STAT : int32_t { SAS_STATUS_LIST(SAS_STATUS_ENUM) };
#undef SAS_STATUS_ENUM

}  // extern "C"

namespace plosk::spectrum {

inline constexpr int32_t kSasStatusBase = 0x01010000;
constexpr int32_t sas_status_word(int32_t code) { return kSasStatusBase + code; }

#define SAS_STATUS_TEXT(code, name, text) text,
inline constexpr const char* kSasStatusTexts[] = {SAS_STATUS_LIST(SAS_STATUS_TEXT)};
#undef SAS_STATUS_TEXT
inline constexpr int32_t kSasStatusCount = sizeof kSasStatusTexts / sizeof kSasStatusTexts[0];

// Statuses of the shared-memory store without a protocol name (replies
// carry them as they are).
inline constexpr int32_t kStoreClaimFailed = 0x22;   // a spectrum's area could not be claimed
inline constexpr int32_t kStoreLayoutFailed = 0x23;  // the store could not be laid out
inline constexpr int32_t kStoreNoCounts = 0x24;      // the spectrum has no counts in the store

// The text of a status code, or null for a code outside the lists.
constexpr const char* sas_status_text(int32_t code) {
  if (code >= 0 && code < kSasStatusCount) return kSasStatusTexts[code];
  switch (code) {
    case kStoreClaimFailed:
      return "Store area claim failed";
    case kStoreLayoutFailed:
      return "Store layout failed";
    case kStoreNoCounts:
      return "No counts in the store";
    default:
      return nullptr;
  }
}

}  // namespace plosk::spectrum
