// Users, capabilities and host trust of the shared-memory spectrum server:
// the user table (in memory or mapped from the capability file), password
// checks against the password and shadow databases, validation of a
// request's capability with the switch to its user's effective ids, the
// per-user error text, and the trust of a caller's host.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#include "korbast.h"
#include "sas_capability.h"

extern "C" {

extern USER* userTable;
extern uint32_t* pUsertotal;
extern USER* user;  // slot of the current request, or null

const char* sasOpenCapFile(const char* name);
int sasAuthorise(const char* id, const char* pass, unsigned mode, int trust, int cred_uid, CAP* cap);
int sasValidate(const void* arg, const char* path, int write);
int sasUnauthorise(const void* arg);
void sasSetErrmsg(const char* path);
const char* sasGetErrmsg(void);
int sasFreeLRUDesc(SAS_DESC* current);
int sasCheckMachine(struct svc_req* request);
void sasFreeHome(char* home);

}  // extern "C"

namespace pellorin {

// Returns the process to root's effective ids and groups.
bool become_root();

// The slot of a valid capability (the request's first 8 bytes), or null;
// changes nothing.
USER* valid_user_of(const void* arg);

// The descriptor of the current user (null when none); unmaps every
// descriptor of every user that holds `path`.
SAS_DESC* current_descriptor();
void unmap_path(const char* path);

// Releases every user's descriptors and the table mapping (clean exit).
void release_users();

}  // namespace pellorin
