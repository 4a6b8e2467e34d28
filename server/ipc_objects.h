// Shared objects (POSIX /dev/shm objects, System V sets) that a server makes
// or attaches under a fixed name or key, which any local user could take
// first.  A server makes its objects exclusively (O_EXCL, IPC_EXCL): a stale
// object of its own user is removed first; an object there of another user
// is refused, and the refusal names that user.  An object a process attaches
// is used only when it is its own user's and neither group nor others may
// write it.  For a System V set, the owner and the creator are both checked:
// its creator may give a set to root and still use it.
//
// Refusals read "/dev/shm/control15011: belongs to user sasother (uid
// 2002)", "semaphore set 0x40003aa3: made by user sasother (uid 2002)",
// "/dev/shm/SHM_7: writable by others".
#pragma once

#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace plosk::ipc {

// "user NAME (uid N)", or "uid N" when the account is unknown.
std::string user_named(uid_t uid);

// Why an object with these owner and mode bits is not this process's own
// private object ("belongs to user ...", "writable by others"), or empty.
std::string distrust(const struct stat& st);
std::string distrust(const struct ipc_perm& perm);

// ---- POSIX objects --------------------------------------------------------------

// Creates the object `name` ("/control15011") exclusively with `mode`
// (O_RDWR, close-on-exec, never through a link); a stale object of this
// user is removed first.  The descriptor, or -1 with errno (EEXIST for an
// object of another user) and the reason in `why`.
int create_object(const char* name, mode_t mode, std::string& why);

// Opens the existing object `name` (`flags` O_RDONLY or O_RDWR) and checks
// it: this process's user's, writable by nobody else.  The descriptor, or
// -1 with errno (EPERM for an object refused) and the reason in `why`.
int open_own_object(const char* name, int flags, std::string& why);

// Removes a stale object `name` of this process's user; one of another
// user is left, and false returned with the reason in `why` (also false,
// with `why` empty, when there is none).
bool remove_own_object(const char* name, std::string& why);

// ---- System V sets -------------------------------------------------------------

enum class Kind { kSemaphores, kSegment, kQueue };

// The set of `key` made exclusively (semget/shmget/msgget with IPC_CREAT
// and IPC_EXCL) with `mode`; `count` semaphores or bytes.  A stale set of
// this user is removed first (a segment only when no process has it
// attached).  The identifier, or -1 with errno (EEXIST for a set of
// another user or a segment in use) and the reason in `why`.
int create_set(Kind kind, key_t key, size_t count, int mode, std::string& why);

// The existing set of `key`, checked as open_own_object does: the
// identifier, or -1 with errno (ENOENT: none; EPERM: refused) and `why`.
int find_own_set(Kind kind, key_t key, std::string& why);

// Checks the set `id`: empty when it is this user's own, else why not.
std::string distrust_set(Kind kind, int id);

// Removes the set of `key` when it is this user's: true when one was
// removed; a set of another user is left (false, reason in `why`).
bool remove_own_set(Kind kind, key_t key, std::string& why);

}  // namespace plosk::ipc
