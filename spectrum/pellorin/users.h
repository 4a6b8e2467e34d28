// Users, capabilities and host trust of the shared-memory spectrum server:
// the user table (in memory or mapped from the capability file), password
// checks against the password and shadow databases, validation of a
// request's capability with the switch to its user's effective ids, the
// per-user error text, and the trust of a caller's host.
#pragma once

#include <rpc/rpc.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "korbast.h"
#include "sas_capability.h"
#include "shm_store.h"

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

// Most descriptors a user keeps besides the current one.
inline constexpr size_t kKeptDescriptors = 15;

// Makes the current user's descriptor of `path` the current one (of the
// user's kept descriptors the one that last held the path, else a free or
// the least recently used one), so that the next sasParsePathname of the
// path finds its mapping.  Nothing without a current user.
void use_descriptor_for(const char* path);

// The file the current user's current descriptor mapped, or null without
// a current user.
FileId* current_file();

// Releases every user's descriptors and the table mapping (clean exit).
void release_users();

// Where a user's last spectrum listing stopped: the store (entry and
// directory) and path it listed, the record to go on from and the number
// of entries the listing had sent before it.
struct ListingPosition {
  bool valid = false;
  int entry = -1;
  std::string directory;
  std::string path;
  int index = 0;
  uint32_t count = 0;
};

// The current user's listing position (kept from its first store attach
// until it releases its capability), or null.
ListingPosition* listing_position();

}  // namespace pellorin
