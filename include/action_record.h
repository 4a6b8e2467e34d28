// The action record of the cluster and event-search descriptions (120
// bytes): the action's name, kind, function and arguments.  The cluster
// descriptions in the control block hold such records, and the generated
// event-search code defines its own; usable from C and C++.
#ifndef PLOSK_ACTION_RECORD_H
#define PLOSK_ACTION_RECORD_H

#include <stddef.h>

// A function address stored in a description record; valid only in the
// process that loaded the library it belongs to, called after a cast to
// its type.
typedef void (*eb_function)(void);

typedef struct actionrecord {
  char action_name[31];
  int type;
  eb_function fn;
  void* pptr;
  int p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14, p15;
} ActionRecord;

#include "plosk_static_assert.h"

PLOSK_STATIC_ASSERT(sizeof(ActionRecord) == 120, "ActionRecord is 120 bytes");
PLOSK_STATIC_ASSERT(offsetof(ActionRecord, type) == 32, "type at 32");
PLOSK_STATIC_ASSERT(offsetof(ActionRecord, fn) == 40, "fn at 40");
PLOSK_STATIC_ASSERT(offsetof(ActionRecord, pptr) == 48, "pptr at 48");
PLOSK_STATIC_ASSERT(offsetof(ActionRecord, p0) == 56, "p0 at 56");
PLOSK_STATIC_ASSERT(offsetof(ActionRecord, p15) == 116, "p15 at 116");

#endif  // PLOSK_ACTION_RECORD_H
