/*
 * Makes, opens and removes shared-memory objects, semaphore sets, segments and queues so that a
 * caller gets only ones its effective user owns and nobody else may write. A create asks for a new
 * object exclusively; when the name or key is taken, it looks at who owns the old one, removes it
 * if that is allowed and tries again. Lookups apply the same ownership and mode tests before they
 * hand out a descriptor or id. Refusals of creates and lookups pass through one helper, which
 * leaves the reason in the caller's string and a code in errno.
 */
#include "ipc_objects.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace plosk::ipc {

namespace {

// Tries a create of what a stale object of ours stood in the way of.
constexpr int kAttempts = 8;

// Sets errno last, since assigning the text may allocate and change it. The -1 lets callers return
// the refusal directly as their descriptor or id.
int refuse(std::string& why, const std::string& text, int err) {
  why = text;
  errno = err;
  return -1;
}

// "/x" and "x" both give "/dev/shm/x", the path that lstat needs and that messages show.
std::string shm_path(const char* name) { return std::string("/dev/shm") + (name[0] == '/' ? "" : "/") + name; }

// Empty means acceptable. Read bits do not count: 0644 passes, 0660 is "writable by group", and
// 0666 is reported as "writable by others" because that test comes first.
std::string mode_distrust(unsigned mode) {
  if ((mode & S_IWOTH) != 0) return "writable by others";
  if ((mode & S_IWGRP) != 0) return "writable by group";
  return {};
}

std::string label(Kind kind, key_t key) {
  char text[64];
  std::snprintf(text, sizeof text, "%s 0x%08x",
                kind == Kind::kSemaphores ? "semaphore set"
                : kind == Kind::kSegment  ? "shared-memory segment"
                                          : "message queue",
                static_cast<unsigned>(key));
  return text;
}

// With count 0 and flags 0 this only looks up an existing set, whatever its size. Queues have no
// size, so count is unused for them.
int get_set(Kind kind, key_t key, size_t count, int flags) {
  switch (kind) {
    case Kind::kSemaphores:
      return semget(key, static_cast<int>(count), flags);
    case Kind::kSegment:
      return shmget(key, count, flags);
    case Kind::kQueue:
      return msgget(key, flags);
  }
  return -1;
}

// The permissions of set `id` (and a segment's attach count): false with
// errno when they cannot be read.
bool stat_set(Kind kind, int id, ipc_perm& perm, unsigned long& attached) {
  // Stays 0 for semaphores and queues, which have no attach count.
  attached = 0;
  switch (kind) {
    case Kind::kSemaphores: {
      semid_ds ds{};
      // semctl takes its fourth argument as a union that the calling program must define itself.
      union {
        int val;
        semid_ds* buf;
      } arg{};
      arg.buf = &ds;
      if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
      perm = ds.sem_perm;
      return true;
    }
    case Kind::kSegment: {
      shmid_ds ds{};
      if (shmctl(id, IPC_STAT, &ds) != 0) return false;
      perm = ds.shm_perm;
      attached = ds.shm_nattch;
      return true;
    }
    case Kind::kQueue: {
      msqid_ds ds{};
      if (msgctl(id, IPC_STAT, &ds) != 0) return false;
      perm = ds.msg_perm;
      return true;
    }
  }
  return false;
}

int remove_set(Kind kind, int id) {
  switch (kind) {
    case Kind::kSemaphores:
      return semctl(id, 0, IPC_RMID);
    case Kind::kSegment:
      return shmctl(id, IPC_RMID, nullptr);
    case Kind::kQueue:
      return msgctl(id, IPC_RMID, nullptr);
  }
  return -1;
}

// Why the set `id` is not ours, also when its permissions keep us from
// reading who owns it.
std::string set_distrust(Kind kind, int id, unsigned long* attached) {
  ipc_perm perm{};
  unsigned long n = 0;
  // A failed read also yields a text, so a set that cannot be examined never passes as ours. The
  // caller's attach count is then left unwritten.
  if (!stat_set(kind, id, perm, n))
    return errno == EACCES ? std::string("another user's (its permissions hide whose)") : std::strerror(errno);
  if (attached != nullptr) *attached = n;
  return distrust(perm);
}

}  // namespace

std::string user_named(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd pw{};
  passwd* found = nullptr;
  // An entry too long for the buffer makes the call fail, and the bare number is used instead.
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

std::string distrust(const struct stat& st) {
  if (st.st_uid != geteuid()) return "belongs to " + user_named(st.st_uid);
  return mode_distrust(st.st_mode);
}

std::string distrust(const struct ipc_perm& perm) {
  if (perm.uid != geteuid()) return "belongs to " + user_named(perm.uid);
  // The creator keeps the right to change or remove a set even after its owner was changed, so
  // both ids must be ours.
  if (perm.cuid != geteuid()) return "made by " + user_named(perm.cuid);
  return mode_distrust(perm.mode);
}

// ---- POSIX objects --------------------------------------------------------------

int create_object(const char* name, mode_t mode, std::string& why) {
  const std::string path = shm_path(name);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The mode whatever the umask.
      if (fchmod(fd, mode) != 0) {
        // Kept before the cleanup calls, which may overwrite errno.
        const int e = errno;
        close(fd);
        shm_unlink(name);
        return refuse(why, path + ": " + std::strerror(e), e);
      }
      return fd;
    }
    if (errno != EEXIST) return refuse(why, path + ": " + std::strerror(errno), errno);
    // Nobody but its owner (or root) removes an entry of the sticky
    // /dev/shm: an object of ours stays ours until we remove it.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      // The object vanished between the failed create and this look, so the name may be free now.
      if (errno == ENOENT) continue;
      return refuse(why, path + ": " + std::strerror(errno), errno);
    }
    if (st.st_uid != geteuid()) return refuse(why, path + ": belongs to " + user_named(st.st_uid), EEXIST);
    // ENOENT means somebody else removed it first, which serves the next attempt just as well.
    if (shm_unlink(name) != 0 && errno != ENOENT) return refuse(why, path + ": " + std::strerror(errno), errno);
  }
  return refuse(why, path + ": made again each time it was removed", EEXIST);
}

int open_own_object(const char* name, int flags, std::string& why) {
  const std::string path = shm_path(name);
  const int fd = shm_open(name, flags | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    // An open denied because of another user's object is reported with its owner and as EPERM; a
    // denial on our own object keeps EACCES.
    if (e == EACCES && lstat(path.c_str(), &st) == 0 && st.st_uid != geteuid())
      return refuse(why, path + ": belongs to " + user_named(st.st_uid), EPERM);
    return refuse(why, path + ": " + std::strerror(e), e);
  }
  struct stat st {};
  // Judges the opened descriptor, not the path, so the object tested is the one returned even if
  // the name is reused meanwhile.
  std::string bad = fstat(fd, &st) != 0 ? std::strerror(errno) : !S_ISREG(st.st_mode) ? "not a shared-memory object"
                                                                                        : distrust(st);
  if (!bad.empty()) {
    close(fd);
    return refuse(why, path + ": " + bad, EPERM);
  }
  return fd;
}

// False with an empty `why` means nothing was there or the unlink failed; a text means another
// user owns it. Only ownership counts here, so our own object goes even if others may write to it.
bool remove_own_object(const char* name, std::string& why) {
  why.clear();
  const std::string path = shm_path(name);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != geteuid()) {
    why = path + ": belongs to " + user_named(st.st_uid);
    return false;
  }
  return shm_unlink(name) == 0;
}

// ---- System V sets -------------------------------------------------------------

int create_set(Kind kind, key_t key, size_t count, int mode, std::string& why) {
  const std::string what = label(kind, key);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The mask keeps stray bits of `mode` from acting as IPC flags.
    const int id = get_set(kind, key, count, IPC_CREAT | IPC_EXCL | (mode & 0777));
    if (id >= 0) return id;
    if (errno != EEXIST) return refuse(why, what + ": " + std::strerror(errno), errno);
    // Flags 0 ask for no access, so even another user's set is found here and its ownership is
    // judged afterwards.
    const int old = get_set(kind, key, 0, 0);
    if (old < 0) {
      if (errno == ENOENT) continue;
      return refuse(why, what + ": " + std::strerror(errno), errno);
    }
    unsigned long attached = 0;
    if (std::string bad = set_distrust(kind, old, &attached); !bad.empty())
      return refuse(why, what + ": " + bad, EEXIST);
    // A segment another process still has attached is not stale.
    if (kind == Kind::kSegment && attached > 0)
      return refuse(why, what + ": in use by " + std::to_string(attached) + " processes", EEXIST);
    // EINVAL and EIDRM mean the set has gone already, so the loop simply tries the create again.
    if (remove_set(kind, old) != 0 && errno != EINVAL && errno != EIDRM)
      return refuse(why, what + ": " + std::strerror(errno), errno);
  }
  return refuse(why, what + ": made again each time it was removed", EEXIST);
}

int find_own_set(Kind kind, key_t key, std::string& why) {
  const std::string what = label(kind, key);
  const int id = get_set(kind, key, 0, 0);
  if (id < 0) return refuse(why, what + ": " + std::strerror(errno), errno);
  if (std::string bad = set_distrust(kind, id, nullptr); !bad.empty()) return refuse(why, what + ": " + bad, EPERM);
  return id;
}

std::string distrust_set(Kind kind, int id) { return set_distrust(kind, id, nullptr); }

// Unlike the removal of POSIX objects, this also refuses a set of ours that group or others may
// write. `why` stays empty when no set is found or the removal itself fails.
bool remove_own_set(Kind kind, key_t key, std::string& why) {
  why.clear();
  const int id = get_set(kind, key, 0, 0);
  if (id < 0) return false;
  if (std::string bad = set_distrust(kind, id, nullptr); !bad.empty()) {
    why = label(kind, key) + ": " + bad;
    return false;
  }
  return remove_set(kind, id) == 0;
}

}  // namespace plosk::ipc
