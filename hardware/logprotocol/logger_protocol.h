// The message-logger protocol: ONC RPC over UDP, spoken by libvorsk and
// served by logserver.  One definition of its numbers, records and XDR
// filters for both sides.
#pragma once

#include <rpc/rpc.h>

namespace plosk::logger {

constexpr unsigned long kProgram = 28000240;
constexpr unsigned long kVersion = 1;
constexpr unsigned short kPort = 10240;
constexpr unsigned long kProcNull = 0;
constexpr unsigned long kProcLogMessage = 1;
constexpr unsigned kSourceMax = 16;   // characters of the sender's name
constexpr unsigned kTextMax = 256;    // characters of one message

// log_message_result.status
enum log_status : int {
  LOG_WRITTEN = 0,
  LOG_OPEN_FAILED = 3,  // the log file could not be opened
  LOG_TIME_FAILED = 4,  // the time could not be read
};

struct log_message_args {
  u_int id;
  u_int msgclass;
  u_int severity;
  char* source;  // at most kSourceMax characters
  char* text;    // at most kTextMax characters
};

struct log_message_result {
  enum_t status;
  u_int id;
};

bool_t xdr_log_message_args(XDR* xdrs, log_message_args* a);
bool_t xdr_log_message_result(XDR* xdrs, log_message_result* r);

// An XDR filter as the RPC calls take it (through the generic function
// pointer type, which silences the cast warning for xdr_void).
template <class F>
xdrproc_t xdrproc(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

}  // namespace plosk::logger
