// Users, capabilities and host trust.  The server runs as root and takes on
// the ids of a capability's user for each validated request; every step that
// needs root (the shadow database, changing ids, the trust files) returns to
// root first.
#include "users.h"

#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <crypt.h>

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

namespace caps = plosk::caps;

namespace {

USER_TABLE memory_table;
// Points at memory_table until sasOpenCapFile maps a usable file, and goes back to it in
// release_users. Whoever moves it must move userTable and pUsertotal with it, since those alias
// the same table for code outside.
USER_TABLE* table = &memory_table;

// What the process keeps per slot; the slot itself holds only markers.
struct SlotLocal {
  bool has_errmsg = false;
  std::string errmsg;
  // Owned by the slot through a raw pointer: it must go through sasFreeDesc before the slot is
  // reset to SlotLocal{}, or the descriptor is lost.
  SAS_DESC* desc = nullptr;
  bool has_home = false;
  std::string home;
  bool has_groups = false;
  std::vector<gid_t> groups;  // the user's supplementary groups
  // The name directory, from the first store attach until release; it
  // holds where the user's last listing stopped.
  bool has_name_dir = false;
  // Kept between requests, so that a later listing request can go on from where the last one
  // stopped.
  pellorin::ListingPosition listing;
};
// Runs parallel to table->users: slots[i] belongs to table->users[i]. It lives in this process
// only, so after a restart with a capability file a slot can be in use there while its entry here
// is still empty.
SlotLocal slots[caps::kSlots];

// The supplementary groups the process had before its first switch to a user; become_root puts
// them back.
std::vector<gid_t> root_groups;
bool root_groups_saved = false;

void report(const char* text) { sasDebugMessage("Shm Spectrum Server: %s\n", text); }

// Output longer than 511 characters is cut off. The arguments pass through C varargs, so their
// types must match the format and a std::string has to be given as c_str().
template <class... A>
std::string fmt(const char* f, A... a) {
  char buf[512];
  snprintf(buf, sizeof buf, f, a...);
  return buf;
}

bool in_use(const USER& u) { return (u.flags & caps::kInUse) != 0; }
int age(const USER& u) { return static_cast<int>((u.flags & caps::kAgeMask) >> caps::kAgeShift); }

// The pointer must lie in the table now in use; a USER pointer taken before the table was moved
// gives a meaningless index.
int slot_index(const USER* u) { return static_cast<int>(u - table->users); }

// The markers tell which things SlotLocal holds for the slot, so they are cleared whenever that
// state is gone. Capability, ids and flags are left alone.
void clear_local_markers(USER& u) {
  u.errmsg = 0;
  u.spectrum = 0;
  u.home = 0;
  u.time = 0;
  u.directory = 0;
}

bool cap_is_zero(const CAP& c) {
  static const CAP zero{};
  return memcmp(&c, &zero, sizeof c) == 0;
}

// Compares a password with a shadow hash.  Locked, empty and unreadable
// hashes never match.
bool password_matches(const char* pass, const char* hash) {
  if (!pass || !hash || !*hash || *hash == '!' || *hash == '*') return false;
  struct crypt_data data;
  // crypt_r expects its work area to be zeroed before the first use.
  memset(&data, 0, sizeof data);
  // The stored hash doubles as the setting: crypt_r takes method and salt from its start, so an
  // equal password gives back the whole string.
  const char* got = crypt_r(pass, hash, &data);
  if (!got || *got == '*') return false;
  const size_t n = strlen(hash);
  if (strlen(got) != n) return false;
  unsigned diff = 0;
  // Differences are gathered over the full length instead of stopping at the first one, so the
  // time taken does not tell how many leading characters agreed.
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(got[i] ^ hash[i]);
  return diff == 0;
}

// The groups of a user, looked up once per slot.
bool user_groups(SlotLocal& s, const USER& u) {
  // The cached list is used until the slot is reset, so a change to the user's group membership
  // takes effect only after that. A failed lookup is not cached and is tried again with the next
  // request.
  if (s.has_groups) return true;
  struct passwd* pw = getpwuid(static_cast<uid_t>(u.uid));
  if (!pw) return false;
  int n = 64;
  std::vector<gid_t> g(static_cast<size_t>(n));
  // When the array is too small the call fails and sets n to the count needed. For a user in 70
  // groups the first call fails with n = 70, the vector grows to 70 and the second call fills it.
  if (getgrouplist(pw->pw_name, static_cast<gid_t>(u.gid), g.data(), &n) < 0) {
    g.resize(static_cast<size_t>(n));
    if (getgrouplist(pw->pw_name, static_cast<gid_t>(u.gid), g.data(), &n) < 0) return false;
  }
  // On success n is the real number of groups; without this cut the unused zero elements would be
  // passed to setgroups as group 0.
  g.resize(static_cast<size_t>(n));
  s.groups = std::move(g);
  s.has_groups = true;
  return true;
}

// Groups come first, then the group id, and the user id last: once the effective uid is no longer
// root, the process may not change the other two. The caller must have returned to root before.
bool switch_to(SlotLocal& s, const USER& u) {
  // The user's own supplementary groups replace root's.
  const gid_t gid = static_cast<gid_t>(u.gid);
  // (A server not started as root keeps the groups it has.)
  if (getuid() == 0 && (!user_groups(s, u) || setgroups(s.groups.size(), s.groups.data()) != 0)) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, "", "", "Validate error - Setegid not allowed");
    return false;
  }
  if (setegid(gid) != 0) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, "", "", "Validate error - Setegid not allowed");
    return false;
  }
  if (seteuid(static_cast<uid_t>(u.uid)) != 0) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, "", fmt("uid = %d", u.uid).c_str(), "Validate error - Seteuid not allowed");
    return false;
  }
  return true;
}

// Copies the capability out of the request, so the argument needs no particular alignment and
// later checks all see the same bytes. The caller must provide at least sizeof(CAP) readable
// bytes.
bool cap_of(const void* arg, CAP* cap) {
  if (!arg) return false;
  memcpy(cap, arg, sizeof *cap);
  return true;
}

// True when `word` stands alone in the whitespace-separated words of the file.
bool file_holds_word(const std::string& path, const std::string& word, bool owner_check, uid_t owner) {
  // A symbolic link as the last part of the path is refused. The later checks use the open
  // descriptor, so they apply to the very file that is read.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // For a user's own file the owner must be that user or root, and neither group nor others may
  // write it. Mode 0644 passes; 0664 fails because 0664 & 022 is 020.
  if (usable && owner_check)
    usable = (st.st_uid == owner || st.st_uid == 0) && (st.st_mode & 022) == 0;
  std::string text;
  if (usable) {
    // Reading stops once about 1 MiB has been gathered; words beyond that are not looked at.
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!usable) return false;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !isspace(static_cast<unsigned char>(text[j]))) ++j;
    // The whole word has to be equal: "alpha" does not match "alpha2". There is no comment or
    // wildcard syntax, so a "#" or "+" in the file is just another word.
    if (j > i && j - i <= 255 && text.compare(i, j - i, word) == 0) return true;
    i = j;
  }
  return false;
}

// True when the address is one of the named host's addresses.
bool host_has_address(const char* host, const struct sockaddr_in* from) {
  if (!from || from->sin_family != AF_INET) return false;
  struct addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from returning each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
  bool found = false;
  for (struct addrinfo* a = res; a && !found; a = a->ai_next) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(a->ai_addr);
    found = in->sin_addr.s_addr == from->sin_addr.s_addr;
  }
  freeaddrinfo(res);
  return found;
}

}  // namespace

namespace pellorin {

bool become_root() {
  // Without a real uid of root there are no privileges to return to, and nothing is changed.
  if (getuid() != 0) return false;
  // Saved only once. This works because sasValidate calls become_root before switch_to, so the
  // first call still sees the groups the server was started with.
  if (!root_groups_saved) {
    int n = getgroups(0, nullptr);
    root_groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) getgroups(n, root_groups.data());
    root_groups_saved = true;
  }
  // The effective uid must be root first, as the two calls after it need that privilege. Each of
  // them stands before "&& ok" so that it runs even if an earlier one failed.
  bool ok = seteuid(0) == 0;
  ok = setegid(0) == 0 && ok;
  ok = setgroups(root_groups.size(), root_groups.data()) == 0 && ok;
  return ok;
}

USER* valid_user_of(const void* arg) {
  CAP c{};
  if (!cap_of(arg, &c) || c.index == caps::kNoIndex) return nullptr;
  USER& u = table->users[c.index];
  // The index only finds the slot; the complete capability must match the stored one and the slot
  // must be in use. Unlike sasValidate, this sets neither user nor any ids.
  return in_use(u) && memcmp(&u.cap, &c, sizeof c) == 0 ? &u : nullptr;
}

SAS_DESC* current_descriptor() {
  if (!user) return nullptr;
  return slots[slot_index(user)].desc;
}

// Goes through the slots of all users, since several may have the same spectrum mapped. The path
// is compared as plain text, so it must be spelled as the descriptor holds it.
void unmap_path(const char* path) {
  for (SlotLocal& s : slots)
    if (s.desc && s.desc->path && strcmp(s.desc->path, path) == 0) sasUnmapFile(s.desc);
}

ListingPosition* listing_position() {
  if (!user) return nullptr;
  SlotLocal& s = slots[slot_index(user)];
  return s.has_name_dir ? &s.listing : nullptr;
}

// Use flags and capabilities in the table are left as they are, so those in a mapped file can
// still be validated by the next server that opens it.
void release_users() {
  for (int i = 0; i < caps::kSlots; ++i) {
    if (slots[i].desc) sasFreeDesc(slots[i].desc);
    slots[i] = SlotLocal{};
    // The table is still mapped here; its markers have to be written before the munmap below.
    table->users[i].spectrum = 0;
  }
  sasSetDesc(nullptr);
  user = nullptr;
  if (table != &memory_table) {
    munmap(table, caps::kFileSize);
    // All three pointers return to the memory table, or they would keep pointing into the unmapped
    // file.
    table = &memory_table;
    userTable = table->users;
    pUsertotal = &table->usertotal;
  }
}

}  // namespace pellorin

extern "C" {

USER* userTable = memory_table.users;
uint32_t* pUsertotal = &memory_table.usertotal;
USER* user = nullptr;

// Returns the name in every case, so the result does not tell whether the file is used. On each
// failure the table simply stays where it was. Existing contents are accepted only after type,
// size, owner and mode have been checked.
const char* sasOpenCapFile(const char* name) {
  if (!name || !*name) {
    report("No filename supplied, using memory for capabilities.");
    return name;
  }
  // The file holds live capabilities and the ids the server switches to:
  // only the server may read or write it.
  int fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    report(fmt("Could not find %s, creating it.", name).c_str());
    mode_t old = umask(077);
    // O_EXCL makes the call fail if a file of that name has appeared since the first open, instead
    // of taking it over.
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    umask(old);
    // Extending the new file fills it with zeros, which makes every slot free and the user total
    // 0.
    if (fd < 0 || ftruncate(fd, caps::kFileSize) != 0) {
      if (fd >= 0) {
        close(fd);
        unlink(name);
      }
      report(fmt("Could not create %s, using memory for capabilities.", name).c_str());
      return name;
    }
  } else if (fd < 0) {
    report(fmt("Could not open %s, using memory for capabilities.", name).c_str());
    return name;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    report(fmt("Could not open %s, using memory for capabilities.", name).c_str());
    return name;
  }
  // The size must be exact because the file is used directly as a USER_TABLE; touching mapped
  // pages beyond the end of a shorter file would raise SIGBUS.
  if (st.st_size != static_cast<off_t>(caps::kFileSize)) {
    printf("opencapfile: stat_buf.st_size %d len %d\n", static_cast<int>(st.st_size), caps::kFileSize);
    printf("opencapfile: usertotal %d USER %d USERS %d\n", 4, static_cast<int>(sizeof(USER)),
           static_cast<int>(sizeof(USER) * caps::kSlots));
    close(fd);
    report(fmt("%s is not a capabilities file, using memory.", name).c_str());
    return name;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    report(fmt("%s may be read or written by others, using memory for capabilities.", name).c_str());
    return name;
  }
  void* p = mmap(nullptr, caps::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (p == MAP_FAILED) {
    report(fmt("Could not mmap %s, using memory for capabilities.", name).c_str());
    return name;
  }
  table = static_cast<USER_TABLE*>(p);
  userTable = table->users;
  pUsertotal = &table->usertotal;
  // The total comes from the file and is held to the number of slots before anything counts with
  // it.
  if (table->usertotal > caps::kSlots) table->usertotal = caps::kSlots;
  // The markers in the file describe the memory of the process that wrote them. This one holds
  // nothing for any slot yet; sasValidate rebuilds what it needs as requests arrive.
  for (USER& u : table->users) clear_local_markers(u);
  return name;
}

// Gives out a capability after checking the user against the password and shadow databases.
// Returns 0 with *cap filled, or -1 with *cap untouched and the error recorded. Either way there
// is no current user afterwards and the process is left with root's ids, not the user's.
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
  // Copied out at once, because the passwd record is static storage that a later lookup may
  // overwrite.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string home = pw->pw_dir ? pw->pw_dir : "";
  struct spwd* sp = getspnam(id);
  // A shadow entry is required even when the caller is trusted and its password will not be
  // compared.
  if (!sp) {
    if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("Shadow username %s not known.\n", id);
    sasFail(SAS_AUTHENTICATION_FAILURE, SAS_SEV_WARNING, id, "", "Shadow username incorrect");
    return -1;
  }
  // A trusted host spares the password only for the uid its credential
  // names, and never for root or system accounts (credentials of this
  // kind can be forged by any local process).
  const bool trusted = trust == 0 && cred_uid == static_cast<int>(uid) &&
                       uid != 0;
  // A trust value of 0 means trusted, the same convention as the result of sasCheckMachine. For a
  // trusted caller pass is not looked at; otherwise a null pass counts as a wrong password.
  if (!trusted && !password_matches(pass, sp->sp_pwdp)) {
    if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("Password for %s not matched.\n", id);
    sasFail(SAS_AUTHENTICATION_FAILURE, SAS_SEV_WARNING, id, "", "Password incorrect");
    return -1;
  }
  if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("sasCheckUser: Authorisation for %s OK.\n", id);

  // A user who already holds a slot gets the same capability again, so all clients of one uid
  // share it, and a sasUnauthorise by one ends it for the others. The write access stays as first
  // granted; mode has no effect here.
  for (int i = 0; i < caps::kSlots; ++i) {
    USER& u = table->users[i];
    if (in_use(u) && u.uid == static_cast<int>(uid) && !cap_is_zero(u.cap)) {
      *cap = u.cap;
      return 0;
    }
  }
  // Slot 255 is never handed out: index 255 marks a client without a
  // capability.
  int take = -1;
  for (int i = 0; i < caps::kSlots - 1 && take < 0; ++i) {
    const USER& u = table->users[i];
    const bool idle_same_user = u.uid == static_cast<int>(uid) && !slots[i].desc && !slots[i].has_name_dir;
    if (!in_use(u) || idle_same_user || (age(u) == 2 && table->usertotal >= caps::kSlots)) take = i;
  }
  if (take < 0) {
    sasFail(SAS_ALREADY_IN_USE, SAS_SEV_WARNING, "", fmt("Id = %s", id).c_str(), "User space full on server");
    return -1;
  }
  USER& u = table->users[take];
  SlotLocal& s = slots[take];
  // Read before the flags are overwritten below, because the user total may grow only when a free
  // slot is taken.
  const bool was_in_use = in_use(u);
  CAP c{};
  // An unpredictable stamp: a capability cannot be guessed from the time.
  if (getrandom(c.time, sizeof c.time, 0) != static_cast<ssize_t>(sizeof c.time)) {
    const uint32_t t = static_cast<uint32_t>(time(nullptr));
    memcpy(c.time, &t, sizeof t);
  }
  // The index is part of the capability, so validation goes straight to the slot: a capability for
  // slot 3 carries index 3 and is compared with table->users[3] alone.
  c.index = static_cast<uint8_t>(take);
  u.cap = c;
  // A plain assignment, so the age of the former holder is reset too. Bit 0 of mode grants
  // writing: mode 3 gives write access, mode 2 does not.
  u.flags = caps::kInUse | ((mode & 1) ? caps::kWriteAccess : 0);
  u.uid = static_cast<int32_t>(uid);
  u.gid = static_cast<int32_t>(gid);
  u.time = 0;
  if (s.desc) sasFreeDesc(s.desc);
  // Drops everything of the former holder. The cached groups matter most, as switch_to would
  // otherwise give the new user the old one's groups.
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
  if (!was_in_use && table->usertotal < caps::kSlots) table->usertotal += 1;
  *cap = c;
  return 0;
}

// Makes the capability's user the current one, takes on its ids, attaches its store and selects
// its descriptor. A bad capability leaves user null; a later failure leaves it set, so that
// sasSetErrmsg can still store the text for that user.
int sasValidate(const void* arg, const char* path, int write) {
  if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("Pellorin: sasValidate <%s>\n", path ? path : "");
  CAP c{};
  if (!cap_of(arg, &c) || c.index == caps::kNoIndex) {
    user = nullptr;
    sasFail(SAS_CAPABILITY_INVALID, SAS_SEV_WARNING, path ? path : "", "",
            "Validate error - Capability unknown (server not claimed?)");
    return -1;
  }
  USER& u = table->users[c.index];
  user = &u;
  printf("Pellorin1: uid = %d use=%d index=%d path = <%s>\n", u.uid, in_use(u) ? 1 : 0, c.index,
         path ? path : "");
  if (!in_use(u) || memcmp(&u.cap, &c, sizeof c) != 0) {
    user = nullptr;
    sasFail(SAS_CAPABILITY_INVALID, SAS_SEV_WARNING, path ? path : "", "", "Validate error - Capability unknown");
    return -1;
  }
  if (write && !(u.flags & caps::kWriteAccess)) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_WARNING, path ? path : "", fmt("uid = %d", u.uid).c_str(),
            "Validate error - No Write Access");
    return -1;
  }
  // The process may still run with the ids of the previous request's user, from which it could not
  // switch to another one.
  pellorin::become_root();
  SlotLocal& s = slots[c.index];
  // Empty when the slot came from a capability file of an earlier server. The lookup also refuses
  // a capability whose uid no longer exists.
  if (!s.has_home) {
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
  // Without a path only the capability and the ids are dealt with, as sasUnauthorise needs it;
  // store, age and descriptor stay untouched.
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
    // On success pShmSys, userentry and the segment pointers refer to this user's store for the
    // rest of the request.
    if (checkShmUser(&u, directory.c_str()) != 0) {
      printf("cannot initialise segments for Pellorin user\n");
      return -1;
    }
    // Only the first attach starts a fresh position; resetting it each time would lose the place
    // of a listing that runs over several requests.
    if (!s.has_name_dir) {
      s.has_name_dir = true;
      s.listing = pellorin::ListingPosition{};
      u.directory = 1;
    }
  }
  // A request with a path sets the age back to 0, which keeps sasAuthorise from treating the slot
  // as an aged one.
  u.flags &= ~caps::kAgeMask;
  if (!s.has_errmsg) {
    s.has_errmsg = true;
    s.errmsg = "OK";
    u.errmsg = 1;
  }
  // Missing on the first request and again after sasFreeLRUDesc has taken it away. If the
  // allocation fails the marker stays 0 and the next request tries again.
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
  SlotLocal& s = slots[slot_index(&u)];
  // The capability and uid remain in the slot, but without this flag neither sasValidate nor
  // valid_user_of accepts them.
  u.flags &= ~caps::kInUse;
  if (s.desc) {
    // The current descriptor has to be unset before it is freed, or it would be left pointing to
    // released memory.
    if (sasGetDesc() == s.desc) sasSetDesc(nullptr);
    sasFreeDesc(s.desc);
  }
  s = SlotLocal{};
  clear_local_markers(u);
  // The total is unsigned; without the test a count of 0 would wrap round to a huge number.
  if (table->usertotal > 0) table->usertotal -= 1;
  return 0;
}

void sasSetErrmsg(const char* path) {
  if (!user) return;
  SlotLocal& s = slots[slot_index(user)];
  std::string text = std::string(path ? path : "") + ": " + (errmsg ? errmsg : "");
  if (!s.has_errmsg) {
    if (sasLogging) sasLogMessage(SAS_SEV_WARNING, "", "", "No space for user's error message");
    printf("%s\n", "No space for user's error message");
    printf("%s: %s\n", path ? path : "", errmsg ? errmsg : "");
    return;
  }
  // The limit covers path, separator and message together, so a long path shortens the message.
  if (text.size() > 255) text.resize(255);
  s.errmsg = text;
}

// The pointer refers to the slot's own string and holds only until that text is changed or the
// slot is reset.
const char* sasGetErrmsg(void) {
  if (!user) return nullptr;
  SlotLocal& s = slots[slot_index(user)];
  return s.has_errmsg ? s.errmsg.c_str() : nullptr;
}

// Frees one descriptor to gain address space: that of the user whose time is the oldest. Returns
// -1 when there is no candidate.
int sasFreeLRUDesc(SAS_DESC* current) {
  int best = -1;
  for (int i = 0; i < caps::kSlots; ++i) {
    const USER& u = table->users[i];
    // Never the descriptor being mapped.
    if (!in_use(u) || !slots[i].desc || slots[i].desc == current || u.time == 0) continue;
    if (best < 0 || u.time < table->users[best].time) best = i;
  }
  if (best < 0) return -1;
  if (sasLogging) sasLogMessage(SAS_SEV_WARNING, "", "", "No address space left, unmapping another file");
  sasFreeDesc(slots[best].desc);
  // Cleared so that the user's next sasValidate allocates a new descriptor instead of using the
  // freed one.
  slots[best].desc = nullptr;
  table->users[best].spectrum = 0;
  table->users[best].time = 0;
  return 0;
}

// Returns 0 when the caller's host is trusted and -1 otherwise. Only procedure 1 with Unix
// credentials is considered.
int sasCheckMachine(struct svc_req* request) {
  if (!request || request->rq_proc != 1) return -1;
  if (request->rq_cred.oa_flavor == AUTH_NONE) {
    if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("SpectrumServer: Null authentication\n");
    return -1;
  }
  if (request->rq_cred.oa_flavor != AUTH_UNIX || !request->rq_clntcred) return -1;
  if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("SpectrumServer: Unix authentication\n");
  auto* cred = static_cast<struct authunix_parms*>(request->rq_clntcred);
  const char* machine = cred->aup_machname ? cred->aup_machname : "";
  const struct netbuf* from = svc_getrpccaller(request->rq_xprt);
  const auto* from_in = from && from->buf && from->len >= sizeof(struct sockaddr_in)
                            ? static_cast<const struct sockaddr_in*>(from->buf)
                            : nullptr;
  // The machine name is merely what the client says, so it must resolve to the address the request
  // came from before it is looked up anywhere.
  if (!host_has_address(machine, from_in)) return -1;
  // The trust files are read as root, whoever the previous request was.
  pellorin::become_root();
  struct passwd* pw = getpwuid(static_cast<uid_t>(cred->aup_uid));
  std::string home = pw && pw->pw_dir ? pw->pw_dir : "";
  const uid_t owner = pw ? pw->pw_uid : 0;
  char local[33] = {0};
  // One byte less than the zeroed array is passed, so the name is terminated even when it is cut
  // short.
  gethostname(local, 32);
  if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("SpectrumServer: Remote system %s Local %s\n", machine, local);
  if (strcmp(machine, local) == 0) return 0;
  std::vector<std::pair<std::string, bool>> files;
  // The flag asks for the owner and mode check, which applies to the user's own file only. A uid
  // without a password entry has no such file and depends on the two system files.
  if (pw) files.emplace_back(home + "/" + ".rhosts.sas", true);
  files.emplace_back("/etc/hosts.equiv", false);
  files.emplace_back("/etc/hosts.sas", false);
  for (const auto& [file, per_user] : files) {
    if (file_holds_word(file, machine, per_user, owner)) {
      if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("SpectrumServer: Remote system %s found in file %s.\n", machine, file.c_str());
      return 0;
    }
  }
  if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("SpectrumServer: Remote system %s not found in hosts files.\n", machine);
  return -1;
}

// The string must come from the malloc family; null is allowed.
void sasFreeHome(char* home) { free(home); }

}  // extern "C"
