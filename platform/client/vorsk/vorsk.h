/* libvorsk: the message-logger client.  Sends log lines to the message
 * logger (logserver) over its ONC RPC protocol.  C interface, callable from
 * every program of the suite. */
#ifndef PLOSK_VORSK_H
#define PLOSK_VORSK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Message classes used by the suite's programs. */
#define MSG_C_SPECTRUM 4
#define MSG_C_EB 9
#define MSG_C_QXLK 11

/* Severities (messageSeverityLevel). */
#include "log_severity.h"

/* Contacts the logger on `host` (null: the library's default).  0 when
 * contacted, -1 when not. */
int msgInitialise(const char* host);

/* Sends one line.  -1 on failure with the reason in errno; never blocks the
 * caller for long. */
int msgDefineMessage(int id, int msgclass, int severity, int source, const char* text);

#ifdef __cplusplus
}
#endif

#endif
