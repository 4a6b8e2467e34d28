// Commands of the event builder's control service: each request names a
// class, a command and a value; the service reads or writes words of the
// control block and answers with a text or a fault.
#pragma once

#include <cstddef>

namespace eb {

// The reply of the last command.  Large enough for the longest reply (the
// 96 counters of "eventall").
inline constexpr size_t RETSTRING_SIZE = 2048;
extern char retstring[RETSTRING_SIZE];

// The run-list read cursor, shared by the input list and the output lists.
extern int runindex;

// Carries out one command.  Returns null with the reply in `retstring`, or
// the fault string that the client receives as a receiver fault.
const char* control_command(const char* classname, const char* commandname, const char* value);

}  // namespace eb
