// Passwords, capabilities and ids.  The server runs as root and takes on
// the ids of a capability's user for each validated request; every step that
// needs root (the shadow database, changing ids) returns to root first.  The
// server keeps the identity it gave itself, so that a request of the user it
// already is changes nothing.
#include "users.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "shm_store.h"
#include "users_internal.h"

using namespace pellorin::users;

namespace {

// Compares a password with a shadow hash.  Locked, empty and unreadable
// hashes never match.
bool password_matches(const char* pass, const char* hash) {
  if (!pass || !hash || !*hash || *hash == '!' || *hash == '*') return false;
  struct crypt_data data;
  memset(&data, 0, sizeof data);
  const char* got = crypt_r(pass, hash, &data);
  if (!got || *got == '*') return false;
  const size_t n = strlen(hash);
  if (strlen(got) != n) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(got[i] ^ hash[i]);
  return diff == 0;
}

// The groups of a user, looked up once per slot.
bool user_groups(SlotLocal& s, const USER& u) {
  if (s.has_groups) return true;
  struct passwd* pw = getpwuid(static_cast<uid_t>(u.uid));
  if (!pw) return false;
  int n = 64;
  std::vector<gid_t> g(static_cast<size_t>(n));
  if (getgrouplist(pw->pw_name, static_cast<gid_t>(u.gid), g.data(), &n) < 0) {
    g.resize(static_cast<size_t>(n));
    if (getgrouplist(pw->pw_name, static_cast<gid_t>(u.gid), g.data(), &n) < 0) return false;
  }
  g.resize(static_cast<size_t>(n));
  s.groups = std::move(g);
  s.has_groups = true;
  return true;
}

}  // namespace

namespace pellorin::users {

namespace {

// The real user id: only effective ids ever change.
uid_t real_uid() {
  static const uid_t uid = getuid();
  return uid;
}

bool is_current(const Identity& now, const SlotLocal& s, const USER& u) {
  return now.kind == Identity::kUser && now.uid == static_cast<uid_t>(u.uid) && now.gid == static_cast<gid_t>(u.gid) &&
         (real_uid() != 0 || now.groups == s.groups);
}

}  // namespace

bool switch_to(SlotLocal& s, const USER& u) {
  Identity& now = state().identity;
  // (A server not started as root keeps the groups it has.)
  const bool root = real_uid() == 0;
  if (root && !s.has_groups) {
    // The group database is read as root, as the first switch to a slot's
    // user always did.
    pellorin::become_root();
    if (!user_groups(s, u)) {
      sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, "", "", "Validate error - Setegid not allowed");
      return false;
    }
  }
  if (is_current(now, s, u)) return true;
  // Another user's ids (or unknown ones) give way to root's first: only root
  // may take on a user's.
  if (now.kind != Identity::kRoot) pellorin::become_root();
  now.kind = Identity::kUnknown;
  // The user's own supplementary groups replace root's.
  const gid_t gid = static_cast<gid_t>(u.gid);
  if (root && setgroups(s.groups.size(), s.groups.data()) != 0) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, "", "", "Validate error - Setegid not allowed");
    return false;
  }
  if (setegid(gid) != 0) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, "", "", "Validate error - Setegid not allowed");
    return false;
  }
  if (seteuid(static_cast<uid_t>(u.uid)) != 0) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, "", fmt("uid = %d", u.uid).c_str(),
            "Validate error - Seteuid not allowed");
    return false;
  }
  now.kind = Identity::kUser;
  now.uid = static_cast<uid_t>(u.uid);
  now.gid = gid;
  now.groups = root ? s.groups : std::vector<gid_t>{};
  return true;
}

}  // namespace pellorin::users

namespace pellorin {

bool become_root() {
  if (users::real_uid() != 0) return false;
  Identity& now = state().identity;
  if (now.kind == Identity::kRoot) return true;
  if (!state().root_groups_saved) {
    int n = getgroups(0, nullptr);
    state().root_groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) getgroups(n, state().root_groups.data());
    state().root_groups_saved = true;
  }
  now.kind = Identity::kUnknown;
  bool ok = seteuid(0) == 0;
  ok = setegid(0) == 0 && ok;
  ok = setgroups(state().root_groups.size(), state().root_groups.data()) == 0 && ok;
  if (ok) now.kind = Identity::kRoot;
  return ok;
}

}  // namespace pellorin

extern "C" {

int sasAuthorise(const char* id, const char* pass, unsigned mode, int trust, int cred_uid, CAP* cap) {
  if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("Pellorin: sasAuthorise for user <%s>\n", id ? id : "");
  pellorin::become_root();
  user = nullptr;
  struct passwd* pw = id ? getpwnam(id) : nullptr;
  if (!pw) {
    if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("Username %s not known.\n", id ? id : "");
    sasFail(SAS_AUTHENTICATION_FAILURE, SAS_SEV_WARNING, id ? id : "", "", "Username incorrect");
    return -1;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string home = pw->pw_dir ? pw->pw_dir : "";
  struct spwd* sp = getspnam(id);
  if (!sp) {
    if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("Shadow username %s not known.\n", id);
    sasFail(SAS_AUTHENTICATION_FAILURE, SAS_SEV_WARNING, id, "", "Shadow username incorrect");
    return -1;
  }
  // A trusted host spares the password only for the uid its credential
  // names, and never for root or system accounts (credentials of this
  // kind can be forged by any local process), nor for an account that is
  // locked or has no password (it may not log in at all).
  const char* hash = sp->sp_pwdp;
  const bool may_log_in = hash && *hash && *hash != '!' && *hash != '*';
  const bool trusted = trust == 0 && cred_uid == static_cast<int>(uid) && uid != 0 && may_log_in;
  if (!trusted && !password_matches(pass, sp->sp_pwdp)) {
    if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("Password for %s not matched.\n", id);
    sasFail(SAS_AUTHENTICATION_FAILURE, SAS_SEV_WARNING, id, "", "Password incorrect");
    return -1;
  }
  if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("sasCheckUser: Authorisation for %s OK.\n", id);

  for (int i = 0; i < caps::kSlots; ++i) {
    USER& u = state().table->users[i];
    if (in_use(u) && u.uid == static_cast<int>(uid) && !cap_is_zero(u.cap)) {
      *cap = u.cap;
      return 0;
    }
  }
  // Slot 255 is never handed out: index 255 marks a client without a
  // capability.
  int take = -1;
  for (int i = 0; i < caps::kSlots - 1 && take < 0; ++i) {
    const USER& u = state().table->users[i];
    const bool idle_same_user =
        u.uid == static_cast<int>(uid) && !state().slots[i].desc && !state().slots[i].has_name_dir;
    if (!in_use(u) || idle_same_user || (age(u) == 2 && state().table->usertotal >= caps::kSlots)) take = i;
  }
  if (take < 0) {
    sasFail(SAS_ALREADY_IN_USE, SAS_SEV_WARNING, "", fmt("Id = %s", id).c_str(), "User space full on server");
    return -1;
  }
  USER& u = state().table->users[take];
  SlotLocal& s = state().slots[take];
  const bool was_in_use = in_use(u);
  CAP c{};
  // An unpredictable stamp: a capability cannot be guessed from the time.
  if (getrandom(c.time, sizeof c.time, 0) != static_cast<ssize_t>(sizeof c.time)) {
    const uint32_t t = static_cast<uint32_t>(time(nullptr));
    memcpy(c.time, &t, sizeof t);
  }
  c.index = static_cast<uint8_t>(take);
  u.cap = c;
  u.flags = caps::kInUse | ((mode & 1) ? caps::kWriteAccess : 0);
  u.uid = static_cast<int32_t>(uid);
  u.gid = static_cast<int32_t>(gid);
  u.time = 0;
  free_descriptors(s);
  s = SlotLocal{};
  s.has_home = true;
  s.home = home;
  // The error text starts at authorisation, so that a first request that
  // fails validation still leaves its text for the error report.
  s.has_errmsg = true;
  s.errmsg = "OK";
  u.errmsg = 1;
  u.spectrum = u.directory = 0;
  u.home = 1;
  if (!was_in_use && state().table->usertotal < caps::kSlots) state().table->usertotal += 1;
  *cap = c;
  return 0;
}

int sasValidate(const void* arg, const char* path, int write) {
  if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("Pellorin: sasValidate <%s>\n", path ? path : "");
  CAP c{};
  if (!cap_of(arg, &c) || c.index == caps::kNoIndex) {
    user = nullptr;
    sasFail(SAS_CAPABILITY_INVALID, SAS_SEV_WARNING, path ? path : "", "",
            "Validate error - Capability unknown (server not claimed?)");
    return -1;
  }
  USER& u = state().table->users[c.index];
  user = &u;
  printf("Pellorin1: uid = %d use=%d index=%d path = <%s>\n", u.uid, in_use(u) ? 1 : 0, c.index, path ? path : "");
  if (!in_use(u) || memcmp(&u.cap, &c, sizeof c) != 0) {
    user = nullptr;
    sasFail(SAS_CAPABILITY_INVALID, SAS_SEV_WARNING, path ? path : "", "", "Validate error - Capability unknown");
    return -1;
  }
  if (write && !(u.flags & caps::kWriteAccess)) {
    // A later authorise of the same user hands back this capability as it
    // is: say how to get a writable one.
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_WARNING, path ? path : "", fmt("uid = %d", u.uid).c_str(),
            "Validate error - No Write Access (the capability is read-only; unauthorise it, then authorise "
            "with write access, mode 1, for a writable one)");
    return -1;
  }
  SlotLocal& s = state().slots[c.index];
  if (!s.has_home) {
    pellorin::become_root();
    struct passwd* pw = getpwuid(static_cast<uid_t>(u.uid));
    if (!pw) {
      sasFail(SAS_AUTHENTICATION_FAILURE, SAS_SEV_WARNING, path ? path : "", "", "Validate error - Unknown uid");
      return -1;
    }
    s.has_home = true;
    s.home = pw->pw_dir ? pw->pw_dir : "";
    u.home = 1;
  }
  if (!switch_to(s, u)) return -1;
  if (!path) return 0;
  if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("Pellorin: uid = %d, path = <%s>\n", u.uid, path);
  const char* dir = process_shm_directory(path);
  if (!dir) return -1;
  if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("Pellorin: uid = %d, path = <%s>\n", u.uid, dir);
  if (*dir == '\0') {
    // A bare name uses the store of this user's last directory, never
    // another user's.
    if (pShmSys && pShmSys->uid != u.uid) pellorin::shm_forget_current();
  } else {
    const std::string directory = dir;
    if (checkShmUser(&u, directory.c_str()) != 0) {
      printf("cannot initialise segments for Pellorin user\n");
      return -1;
    }
    if (!s.has_name_dir) {
      s.has_name_dir = true;
      s.listing = pellorin::ListingPosition{};
      u.directory = 1;
    }
  }
  u.flags &= ~caps::kAgeMask;
  if (!s.has_errmsg) {
    s.has_errmsg = true;
    s.errmsg = "OK";
    u.errmsg = 1;
  }
  if (!s.desc) {
    s.desc = sasAllocDesc();
    u.spectrum = s.desc ? 1 : 0;
  }
  sasSetDesc(s.desc);
  return 0;
}

int sasUnauthorise(const void* arg) {
  if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("Pellorin: sasUnauthorise\n");
  if (sasValidate(arg, nullptr, 0) != 0) return -1;
  USER& u = *user;
  SlotLocal& s = state().slots[slot_index(&u)];
  u.flags &= ~caps::kInUse;
  free_descriptors(s);
  s = SlotLocal{};
  clear_local_markers(u);
  if (state().table->usertotal > 0) state().table->usertotal -= 1;
  return 0;
}

}  // extern "C"
