// The sort's System V message-queue command channel: one command of the
// sort's command language per type-1 message (text without a terminating
// zero), one answer per type-2 message (at most 256 characters, "OK ..." on
// success, else an error text).  The queue of the sort whose key file holds
// the word W has the key (W AND 0x0fffffff) OR 0x10000000.  Usable from C and
// C++.
#ifndef PLOSK_SORT_MSGCOMMS_H
#define PLOSK_SORT_MSGCOMMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSGCOMMS_COMMAND 1L  // a command to the sort
#define MSGCOMMS_REPLY 2L    // an answer from the sort
#define MSGCOMMS_TEXT 256    // characters of text a message carries at most

// The message as msgsnd and msgrcv take it: the System V interface gives the
// type word the width of a long; the text follows it.  One more byte than a
// message carries, for a reader's terminating zero.
typedef struct msgcomms {
  long mtype;
  char mtext[MSGCOMMS_TEXT + 1];
} msgcomms;

#define MSGCOMMS_KEY(word) ((int32_t)(((uint32_t)(word) & 0x0fffffffu) | 0x10000000u))

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLOSK_SORT_MSGCOMMS_H
