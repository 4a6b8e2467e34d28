/*
 * Client library of the KLV register server.
 *
 * A client claims a resource and gets a capability, an 8-byte token that it
 * presents with every later request on that resource.  Every call function
 * returns -1 on failure and sets errno to the status of the reply (1..14, or
 * whatever nonzero status the server sent), or to -1 when no valid reply came
 * (time-out, transport failure, version or procedure not offered).
 *
 * Lists handed out by the list reads stay valid until klvFreeMemory.  The
 * library keeps process-wide state without locks: use it from one thread.
 *
 * The environment variable KLVTIMEOUT (seconds) replaces the 25-second
 * default of the time-outs; it is read once, at the first client creation.
 */
#ifndef PLOSK_KLV_H
#define PLOSK_KLV_H

#include <rpc/rpc.h>

#include "klv_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A capability.  Opaque to callers; it travels as the 8 bytes it holds. */
typedef struct capabilityBuffer {
  char theContentsOfThisBufferShouldNotBeReferenced[8];
} CAP;

/* A decoded R_LIST entry (same layout as the generated R_LIST). */
typedef struct registerList {
  char* reg;
  int cookie;
  struct registerList* next;
} REG_LIST;

/* A decoded V_LIST entry (same layout as the generated V_LIST); value holds
 * length bytes and is not terminated. */
typedef struct registerValueList {
  char* reg;
  unsigned int length;
  char* value;
  int cookie;
  struct registerValueList* next;
} VAL_LIST;

/* The status set when no valid reply came. */
#define KLV_RPC_ERROR (-1)

int klvDefaultPort(void);
CLIENT* klvOpenClient(const char* host, int port);
CLIENT* klvCreateClient(const char* host, int port, int timeout);
CLIENT* klvCreateClient2(const char* host, int port, int timeout);
CLIENT* klvCreateClientVersion(const char* host, int port, int timeout, int version);
CLIENT* klvInitialise(const char* host);
void klvCloseClient(CLIENT* handle);
int klvPing(CLIENT* handle, int timeout);
int klvNullProc(CLIENT* handle);
void klvFreeMemory(void);
const char* klvErrMsg(int status);
const char* klvPerror(const char* text);
const char* klvVersion(void);

int klvClaimResource(CLIENT* handle, const char* resource, CAP* cap);
int klvFreeResource(CLIENT* handle, const CAP* cap, const char* resource);
int klvDefineRegister(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                      const char* reg_class);
int klvUndefineRegister(CLIENT* handle, const CAP* cap, const char* resource, const char* reg);
int klvReadRegister(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                    char* buffer);
int klvWriteRegister(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                     int length, const char* value);
int klvInitialiseRegister(CLIENT* handle, const CAP* cap, const char* resource, const char* reg);
int klvInquireRegisters(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                        int cookie, int count, REG_LIST** list);
int klvReadRegisters(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                     int cookie, int count, VAL_LIST** list);
int klvWriteRegisters(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                      int length, const char* value);
int klvInitialiseRegisters(CLIENT* handle, const CAP* cap, const char* resource,
                           const char* pattern);
int klvReadAttribute(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                     char* buffer);
int klvWriteAttribute(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                      int length, const char* value);
int klvUndefineRegisters(CLIENT* handle, const CAP* cap, const char* resource,
                         const char* pattern);
int klvReadAttributes(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                      int cookie, int count, VAL_LIST** list);
int klvWriteAttributes(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                       int length, const char* value);
int klvReadClass(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                 char* buffer);
int klvReadClasses(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                   int cookie, int count, VAL_LIST** list);

#ifdef __cplusplus
}
#endif

#endif /* PLOSK_KLV_H */
