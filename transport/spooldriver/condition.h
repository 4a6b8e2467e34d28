// Condition values of the tape device operations and their texts.
//
// Every device operation returns a 32-bit condition value: bit 0 set means
// success, the low four bits carry the severity.  The common form is
// 0x0F000000 + facility x 0x10000 + message x 0x10 + severity; the
// system-error form is 0x00010002 + errno x 8.
#pragma once

#include <cstdint>

namespace plosk::spool {

using condition = uint32_t;

constexpr condition kStartingSuccess = 0x0F010001;   // start value of open and close
constexpr condition kDeviceSuccess = 0x0F070001;     // SCSI-level steps, the sink's no-ops
constexpr condition kOperationSuccess = 0x0F090001;  // label, file and block operations
constexpr condition kBeginningOfMedium = 0x0F090011;
constexpr condition kOperationFailure = 0x0F090002;  // a file read or write failed
constexpr condition kInvalidBlockLength = 0x0F090012;
constexpr condition kWrongVolume = 0x0F090022;
constexpr condition kFileMark = 0x0F090032;
constexpr condition kNotLabelled = 0x0F090042;
constexpr condition kFileNameInUse = 0x0F090052;
constexpr condition kWriteProtected = 0x0F090062;
constexpr condition kOpenFailure = 0x0F070002;       // " Hardware Error Open"
constexpr condition kNotReady = 0x0F070032;
constexpr condition kOffline = 0x0F0700B2;           // I/O error at open
constexpr condition kBadTapeOperation = 0x0F010062;
constexpr condition kUnsupported = 0x0F050002;       // " Ill Error"

constexpr bool succeeded(condition c) { return (c & 1u) != 0; }

// The system-error condition of an errno.
constexpr condition system_error(int err) { return 0x00010002u + static_cast<uint32_t>(err) * 8u; }

// The information text of a condition value: the success text, the system's
// text of the errno of the system-error form, or the text of the facility
// table ("bad error type" for a facility of 10 or more, "bad error code" for
// a message beyond its table).  The pointer stays valid (system texts are
// copied into a per-thread buffer).
const char* condition_text(condition c);

}  // namespace plosk::spool
