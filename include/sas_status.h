// Status codes of the spectrum library and the spectrum access protocol.
// The library's status word is 0x01010000 + a code; replies carry the low 16
// bits.
#pragma once

#include <cstdint>

extern "C" {

enum STAT : int32_t {
  SAS_OK = 0,
  SAS_AUTHENTICATION_FAILURE = 1,
  SAS_ALREADY_IN_USE = 2,
  SAS_CAPABILITY_INVALID = 3,
  SAS_PATHNAME_INVALID = 4,
  SAS_PARAMETER_INVALID = 5,
  SAS_NOT_A_SPECTRUM = 6,
  SAS_NOT_A_DIRECTORY = 7,
  SAS_DATA_ACCESS_ERROR = 8,
  SAS_COUNT_TOO_SMALL = 9
};

}  // extern "C"

namespace plosk::spectrum {
inline constexpr int32_t kSasStatusBase = 0x01010000;
constexpr int32_t sas_status_word(int32_t code) { return kSasStatusBase + code; }
}  // namespace plosk::spectrum
