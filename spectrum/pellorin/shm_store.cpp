// The shared-memory spectrum store.  The control table and the user objects
// can be written by other processes (the user objects are 0666 so that
// histogramming programs can use them), so the server never addresses
// memory through what it reads there: it keeps its own record of every
// mapping and of the offsets and sizes of its last layout, and checks each
// access against them.
#include "shm_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "fault_guard.h"
#include "korbast.h"

using plosk::shm::UserObject;
namespace shm = plosk::shm;

extern "C" {

// Keeps one spectrum store per user and directory in POSIX shared memory, and tracks the selected
// store in these globals. initShmSystem has to map the control table first; checkShmUser then
// picks or claims an entry and maps its user object. shmAllocateSpectrumSpace only reserves
// records, and shmCreateSegments gives them their places through lay_out. From then on shm_area
// and shmGetMemBase turn a name into an address, working from the process-private `local` array
// rather than the offsets in shared memory.
SHM_SYS_DESC* sysShmAddr = nullptr;
uint32_t sysShmSize = shm::kControlSize;
SHM_SYS_DESC* pShmSys = nullptr;
// Index of the selected table entry, -1 for none. The same number indexes `local` and is the key
// in the names of the entry's two objects.
int userentry = -1;
uint32_t userShmSize = shm::kUserSize;
SHM_HDR_DESC* shmHdrDesc = nullptr;
SHM_SEG_DESC* shmSegDesc = nullptr;
SHM_SEG_DESC* pShmSeg = nullptr;
SHM_SPEC_DESC* shmSpecDesc = nullptr;
// Written into the header of each user object created here; attachUserBase checks the version it
// finds before using an existing one.
int32_t thisVersion = shm::kVersion;
int32_t AllocateSpectrumHeader = 0;
// Optional: shmInitTable tests it for null before calling it with the full path of each record it
// drops.
shmUnmapPathFn shmUnmapPathHook = nullptr;

}  // extern "C"

namespace {

// Returned by shmAllocateSpectrumSpace for a size conflict or an overlong name; its other failures
// return -1.
constexpr int32_t kCreationFailure = 0x01010022;
constexpr int32_t kSegmentFailure = 0x01010023;

// One spectrum's byte range within the spectrum object. `placed` is needed because offset 0 is a
// valid place and so is size 0, so neither can stand for "no area".
struct Area {
  uint32_t offset = 0;
  uint32_t size = 0;
  bool placed = false;
};

// What this process holds of one entry's objects.
struct Local {
  // Also the sign that the entry is attached: whenever this is set, `areas` holds kRecords
  // elements, so record numbers can index it without a size check.
  UserObject* user = nullptr;
  uint8_t* spectra = nullptr;
  // Differs from mapped_len for an empty layout: this is 0 while one byte is mapped. Bounds checks
  // use this one, munmap uses the other.
  uint32_t spectra_len = 0;  // bytes of the object as laid out
  size_t mapped_len = 0;     // bytes actually mapped
  std::vector<Area> areas;   // by record number, as of the last layout
};

// Indexed by entry number. Mappings stay here when another entry is selected, so coming back to an
// entry does not attach its user object again.
Local local[shm::kEntries];

std::string object_name(const char* prefix, int key) { return prefix + std::to_string(key); }

// A 4-byte marker for the "address" fields of the shared records: non-zero
// while mapped.  The real address stays in this process.
uint32_t marker(const void* p) {
  // The low half of a real address can be zero, as in 0x7f1200000000, and would then read as "not
  // mapped"; 1 is stored in that case.
  if (!p) return 0;
  uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  return low ? low : 1;
}

// mmap refuses a length of zero, so an empty object is mapped as one byte. Unmapping has to go
// through the same rule to pass the same length.
size_t map_length(uint32_t length) { return length ? length : 1; }

// Turns MAP_FAILED into null so that callers test one value. The mapping outlives the descriptor,
// which is why they close it straight afterwards.
void* map_fd(int fd, uint32_t length, const std::string& name) {
  void* p = mmap(nullptr, map_length(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    printf("Connect: Unable to mmap memory %s (%s)\n", name.c_str(), strerror(errno));
    return nullptr;
  }
  return p;
}

// Refuses an object planted by someone else or smaller than what will be
// used: a root server must not follow another user's object.
bool object_acceptable(int fd, const std::string& name, uint64_t need, bool private_mode) {
  struct stat st;
  // Looks at the open descriptor and not at the name, so the checks apply to the very object that
  // is mapped next, even if the name is rebound meanwhile.
  if (fstat(fd, &st) != 0) {
    printf("Unable to connect to memory %s (%s)\n", name.c_str(), strerror(errno));
    return false;
  }
  const uid_t me = geteuid();
  // Root's objects pass here as well as this user's own; private_mode narrows that to this user
  // alone.
  if (st.st_uid != me && st.st_uid != 0) {
    printf("Unable to connect to memory %s (%s)\n", name.c_str(), "owned by another user");
    return false;
  }
  // 022 is the write bits of group and others: mode 0644 leaves 0 and passes, mode 0666 leaves 022
  // and is refused.
  if (private_mode && (st.st_uid != me || (st.st_mode & 022) != 0)) {
    printf("Unable to connect to memory %s (%s)\n", name.c_str(), "writable by others");
    return false;
  }
  // Touching a mapped page that lies past the end of the object raises SIGBUS, so a short object
  // is refused before mapping. A `need` of 0 switches the test off for callers that set the size
  // themselves.
  if (static_cast<uint64_t>(st.st_size) < need) {
    printf("Unable to connect to memory %s (%s)\n", name.c_str(), "object too small");
    return false;
  }
  return true;
}

int open_existing(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) {
    if (errno == ENOENT)
      printf("Connect: Couldn't find shared memory for %s\n", name.c_str());
    else
      printf("Unable to connect to memory %s (%s)\n", name.c_str(), strerror(errno));
  }
  return fd;
}

// Creates a new object (never one that exists: a planted object is not
// taken over).  `strict` makes a failed permission or size change fatal.
void* create_object(const std::string& name, uint32_t length, mode_t mode, bool strict) {
  // O_EXCL makes this fail with EEXIST when the name is taken. Callers that fall back to creating
  // after a refused attach therefore get null, and the existing object stays untouched.
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    if (errno == ENOENT)
      printf("Create: Couldn't find shared memory for %s\n", name.c_str());
    else
      printf("Unable to create memory %s (%s)\n", name.c_str(), strerror(errno));
    return nullptr;
  }
  bool ok = true;
  // The mode given to shm_open is reduced by the umask: 0666 under umask 022 comes out as 0644.
  // Setting it again on the descriptor gives the full mode.
  if (fchmod(fd, mode) != 0) {
    printf("Unable to chmod memory %s (%s)\n", name.c_str(), strerror(errno));
    ok = !strict;
  }
  // A new object has length 0 and must be sized before it is mapped. The bytes this adds read as
  // zero.
  if (ok && ftruncate(fd, length) != 0) {
    // An object without its size cannot be used, whatever the kind.
    printf("Unable to truncate memory %s (%s)\n", name.c_str(), strerror(errno));
    ok = false;
  }
  void* p = ok ? map_fd(fd, length, name) : nullptr;
  close(fd);
  // Takes the half-made object away again; left in place, its name would make every later
  // exclusive create fail.
  if (!p) shm_unlink(name.c_str());
  return p;
}

// A null address counts as already unmapped and gives 0, so the delete functions go on to unlink
// the name.
int unmap(void* address, size_t length, const char* name) {
  if (!address) return 0;
  int ret = munmap(address, length);
  if (ret != 0) printf("Unable to munmap memory %s (%s)\n", name, strerror(errno));
  return ret;
}

int unlink_object(const std::string& name) {
  int ret = shm_unlink(name.c_str());
  if (ret != 0) printf("Unable to unlink memory %s (%s)\n", name.c_str(), strerror(errno));
  return ret;
}

void log_line(int severity, const char* name, const char* detail, const char* text) {
  sasLogMessage(severity, name, detail, text);
}

template <class... A>
std::string fmt(const char* f, A... a) {
  // Text beyond 511 characters is cut. The result is a temporary, so its c_str() may be used only
  // within the calling expression.
  char buf[512];
  snprintf(buf, sizeof buf, f, a...);
  return buf;
}

// Zeroes bytes of a shared mapping; whole pages are handed back to the
// object's file system instead of being written.
void clear_range(uint8_t* base, uint64_t mapped, uint64_t offset, uint64_t length) {
  // The subtraction on the next line is unsigned, so an offset at or past the end has to be turned
  // away first.
  if (offset >= mapped || length == 0) return;
  length = std::min(length, mapped - offset);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down to whole pages. With 4096-byte pages, offset 5000 and
  // length 10000 give first 8192 and last 12288: that page is released, and 3192 bytes before it
  // and 2712 after it are written with zeros.
  uint64_t first = (offset + page - 1) / page * page;
  uint64_t last = (offset + length) / page * page;
  // MADV_REMOVE punches a hole that reads back as zeros. When the range holds no whole page, or
  // the file system refuses, the plain memset below does all the work.
  if (last > first && madvise(base + first, last - first, MADV_REMOVE) == 0) {
    memset(base + offset, 0, first - offset);
    memset(base + last, 0, offset + length - last);
    return;
  }
  memset(base + offset, 0, length);
}

// Moves the areas that keep their size from their old to their new
// offsets in a mapping of `mapped` bytes, and clears the new areas.  The
// areas keep their order, so moving down in ascending and up in descending
// order never overwrites an area that has not moved yet.
void move_areas(uint8_t* base, uint64_t mapped, const std::vector<Area>& old, uint64_t old_len,
                const std::vector<Area>& next) {
  // Marks the areas whose counts survive. Placed areas left unmarked are cleared at the end, after
  // the moves, because until then their new range may still hold counts waiting to be moved.
  std::vector<bool> carried(shm::kRecords, false);
  std::vector<int> down, up;
  for (int i = 0; i < shm::kRecords; ++i) {
    const Area& o = old[i];
    const Area& n = next[i];
    // After a restart the old offsets come from shared records, so each is held against the
    // object's old length. The sum is made in 64 bits, as a 32-bit one could wrap round and pass.
    if (!n.placed || !o.placed || o.size != n.size || uint64_t(o.offset) + o.size > old_len) continue;
    carried[i] = true;
    if (n.offset < o.offset) down.push_back(i);
    if (n.offset > o.offset) up.push_back(i);
  }
  // Suppose sizes 100, 200 and 300 at offsets 0, 100 and 300, and the first is dropped: the second
  // moves to 0, then the third to 200, each landing on bytes already vacated. memmove is needed
  // because an area can overlap its own old place.
  for (int i : down) memmove(base + next[i].offset, base + old[i].offset, next[i].size);
  // If the first area instead grows from 100 to 150, the second goes from 100 to 150 and the third
  // from 300 to 350. Moving the second first would overwrite bytes 300 to 349 of the third, hence
  // the reverse order.
  for (auto it = up.rbegin(); it != up.rend(); ++it)
    memmove(base + next[*it].offset, base + old[*it].offset, next[*it].size);
  for (int i = 0; i < shm::kRecords; ++i) {
    // Bytes from old_len on were added by ftruncate and are zero already, so only the part of a
    // new area below old_len is cleared.
    if (!next[i].placed || carried[i] || next[i].offset >= old_len) continue;
    const uint64_t end = std::min<uint64_t>(uint64_t(next[i].offset) + next[i].size, old_len);
    clear_range(base, mapped, next[i].offset, end - next[i].offset);
  }
}

// Both fields are tested because root's uid is 0: an entry of root with a directory is still in
// use through its `chars`. Freeing an entry means zeroing both.
bool entry_in_use(const SHM_SYS_DESC& e) { return e.uid != 0 || e.chars != 0; }

std::string entry_directory(const SHM_SYS_DESC& e) {
  // strnlen bounds the read to the field, since the shared bytes may lack a terminator.
  return std::string(e.directory, strnlen(e.directory, sizeof e.directory));
}

// The record's name when it is a used record with a sound length, else "".
std::string record_name(const SHM_SPEC_DESC& r) {
  if (r.chars == 0 || r.chars > shm::kMaxName) return "";
  return std::string(r.name, strnlen(r.name, r.chars));
}

// The common precondition of the store operations: null unless an entry is selected and its user
// object is mapped. Callers may use `user` and index `areas` freely once this is non-null.
Local* current_local() {
  if (!pShmSys || userentry < 0 || userentry >= shm::kEntries) return nullptr;
  Local& l = local[userentry];
  return l.user ? &l : nullptr;
}

// Record number of the used record that carries the name, or -1.
int find_record(const UserObject* u, const char* name) {
  const size_t n = strlen(name);
  // An empty name is never found; otherwise it could match unused records, whose `chars` is 0.
  if (n == 0 || n > static_cast<size_t>(shm::kMaxName)) return -1;
  for (int i = 0; i < shm::kRecords; ++i) {
    const SHM_SPEC_DESC& r = u->spectrum[i];
    // The length is compared first as the cheap test. The name is compared too because stored
    // bytes with an early terminator give a shorter string than `chars` says.
    if (r.chars == n && record_name(r) == name) return i;
  }
  return -1;
}

// Drops the mapping and the places but keeps the length of `areas`, so indexing by record number
// goes on working. Calling it twice does no harm, since the pointer is null the second time.
void forget_spectra(Local& l) {
  if (l.spectra) munmap(l.spectra, l.mapped_len);
  l.spectra = nullptr;
  l.spectra_len = 0;
  l.mapped_len = 0;
  for (Area& a : l.areas) a = Area{};
}

// Lays out the current entry's areas in record order and attaches (and with
// `create` creates) the spectrum object at the new size.  Counts of areas
// that keep their size move with them; newly placed areas start zeroed.
int lay_out(bool create) {
  Local* l = current_local();
  if (!l) return kSegmentFailure;
  const int key = userentry;
  UserObject* u = l->user;
  // Built completely before anything is unmapped or moved, so the size check below can return with
  // the present mapping and its places intact.
  std::vector<Area> next(shm::kRecords);
  uint64_t total = 0;
  for (int i = 0; i < shm::kRecords; ++i) {
    SHM_SPEC_DESC& r = u->spectrum[i];
    if (r.chars == 0) {
      if (create) r.shmdesc_offset = 0;
      continue;
    }
    // The offset is the sum of the sizes before it. Sizes 0x100 and 0x200, a free record, then
    // 0x80 give offsets 0, 0x100 and 0x300 and a total of 0x380: free records leave no gap.
    next[i] = Area{static_cast<uint32_t>(total), r.size, true};
    total += r.size;
    // A first attach logs its records only with logging on; "CreateAll"
    // always does.
    if (create || sasLogging)
      log_line(2, "Shared memory segment creation", fmt("size=%08x [spec %d]", r.size, i).c_str(), "");
  }
  // The sum is kept in 64 bits so that going over the 32-bit offset range shows here instead of
  // wrapping. Offsets cut short by the cast above are discarded with `next`.
  if (total > UINT32_MAX) {
    errmsg = "Shared memory segment creation";
    log_line(4, "Shared memory segment creation", fmt("size=%llx", (unsigned long long)total).c_str(), "");
    return kSegmentFailure;
  }

  // Where the present counts are: this process's own layout, or (after a
  // restart) the offsets recorded in the object's records, each checked
  // against the object's size before a byte is moved.
  const std::string name = object_name(shm::kSpectraPrefix, key);
  // Has to be copied before forget_spectra below, which resets every area of the entry.
  std::vector<Area> old = l->areas;
  uint64_t old_len = l->spectra_len;
  if (!l->spectra) {
    old.assign(shm::kRecords, Area{});
    old_len = 0;
    // Opened read-only, just to learn the size; the attach further down opens it again for
    // writing. If it is absent or has another owner, old_len stays 0 and nothing is carried over.
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_uid == geteuid() || st.st_uid == 0)) {
      // Areas lie within 32-bit offsets: nothing beyond is carried along.
      old_len = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), UINT32_MAX);
      for (int i = 0; i < shm::kRecords; ++i) {
        const SHM_SPEC_DESC& r = u->spectrum[i];
        // Index 0 marks a record that an earlier layout placed. Records allocated since then carry
        // -1, and their offset says nothing about where counts are.
        if (r.chars != 0 && r.shmdesc_index == 0) old[i] = Area{r.shmdesc_offset, r.size, true};
      }
    }
    if (fd >= 0) close(fd);
  }
  forget_spectra(*l);

  // Attach at the larger of the two sizes, move the areas in place, clear
  // what is new, then give the object its final size.
  const uint64_t work = std::max<uint64_t>(total, old_len);
  // This call also sets the object's size to the length given. The cast is exact, as both sizes
  // were held to UINT32_MAX above.
  void* p = connect_spectrum_segment(key, static_cast<uint32_t>(work));
  if (p && !plosk::server::guarded([&] { move_areas(static_cast<uint8_t*>(p), work, old, old_len, next); })) {
    // The object was shrunk by someone else while the areas moved.
    munmap(p, map_length(static_cast<uint32_t>(work)));
    p = connect_spectrum_segment(key, static_cast<uint32_t>(total));
  } else if (p) {
    if (work != total) {
      // The first mapping has the working length, so it is replaced by one of the final length;
      // attaching again does the truncation.
      munmap(p, map_length(static_cast<uint32_t>(work)));
      p = connect_spectrum_segment(key, static_cast<uint32_t>(total));
    }
  } else if (create) {
    // Reached only when attaching failed and the caller allows creation. A fresh object is all
    // zeros, so no area needs clearing.
    p = create_spectrum_segment(key, static_cast<uint32_t>(total));
  }

  for (int i = 0; i < shm::kRecords; ++i) {
    SHM_SPEC_DESC& r = u->spectrum[i];
    if (!next[i].placed) continue;
    // Published for other processes and for the next server process, which reads these offsets to
    // find the counts. This process goes by its own `areas`.
    r.shmdesc_offset = next[i].offset;
    r.shmdesc_index = 0;
  }
  pShmSeg->addr = marker(p);
  pShmSeg->shmkey = key;
  pShmSeg->size = static_cast<uint32_t>(total);
  log_line(2, "Shared memory segment creation",
           fmt("size=%08x [seg %d]", static_cast<uint32_t>(total), key).c_str(), "");
  if (!p) {
    errmsg = "Shared memory segment creation";
    return kSegmentFailure;
  }
  // The process's own record is filled in only on success. After a failure it stays as
  // forget_spectra left it, so lookups return null instead of an old address.
  l->spectra = static_cast<uint8_t*>(p);
  l->spectra_len = static_cast<uint32_t>(total);
  l->mapped_len = map_length(static_cast<uint32_t>(total));
  l->areas = std::move(next);
  return 0;
}

// Changes the working directory as a side effect. "/data/run7/spec1", a file, fails the first
// chdir and is cut to "/data/run7", which is tried next. The buffer is edited in place and
// returned; null means the parent could not be entered either and the error has been set.
const char* cut_or_fail(char* buf, int status_code, const char* path) {
  if (chdir(buf) == 0) return buf;
  if (sasDebug & 4) sasDebugMessage("Pellorin process_directory: errno %d <%s>\n", errno, buf);
  char* slash = strrchr(buf, '/');
  if (!slash) {
    // A bare name: no directory of its own.
    buf[0] = '\0';
    return buf;
  }
  // For a path such as "/spec1" the slash itself is the parent, so it is kept and the result is
  // "/" rather than an empty string.
  if (slash == buf)
    buf[1] = '\0';
  else
    *slash = '\0';
  if (chdir(buf) == 0) return buf;
  if (sasDebug & 4) sasDebugMessage("Pellorin process_directory: errno %d <%s>\n", errno, buf);
  sasFail(status_code, 5, path, "", "Validate error - Unable to chdir");
  if (!sasLogging) log_line(5, path, "", errmsg);
  return nullptr;
}

// Shared by both directory functions: a result lasts until the next call of either, and longer
// paths are cut to 511 characters.
char directory_buffer[512];

const char* resolve_directory(const char* path, int status_code, bool table) {
  snprintf(directory_buffer, sizeof directory_buffer, "%s", path ? path : "");
  size_t n = strlen(directory_buffer);
  // One trailing slash is dropped so that "/data/run7/" equals the table's "/data/run7"; a lone
  // "/" is left as it is.
  if (n > 1 && directory_buffer[n - 1] == '/') directory_buffer[n - 1] = '\0';
  if (table && sysShmAddr) {
    for (int i = 0; i < shm::kEntries; ++i) {
      const SHM_SYS_DESC& e = sysShmAddr[i];
      // A directory of the table is answered from the table alone: the entry number is selected
      // and there is no chdir.
      if (entry_in_use(e) && e.chars && entry_directory(e) == directory_buffer) {
        userentry = i;
        return directory_buffer;
      }
    }
  }
  // An empty path is handed back as it came, leaving the working directory alone and setting no
  // error.
  if (directory_buffer[0] == '\0') return directory_buffer;
  return cut_or_fail(directory_buffer, status_code, path);
}

}  // namespace

extern "C" {

// ---- Object primitives ------------------------------------------------------

void* create_control_segment(uint32_t length) {
  // Mode 0644 lets other users read the table but not write it, which is also what
  // connect_control_segment demands of an existing one.
  printf("Create: Control shared memory for %s size %d\n", shm::kControlName, length);
  void* p = create_object(shm::kControlName, length, 0644, true);
  printf("Create Control  shm segment addr %p\n", p);
  return p;
}

void* connect_control_segment(uint32_t length) {
  printf("Connect Control shm segment %s length %d\n", shm::kControlName, length);
  int fd = open_existing(shm::kControlName);
  if (fd < 0) return nullptr;
  void* p = nullptr;
  if (object_acceptable(fd, shm::kControlName, length, true)) p = map_fd(fd, length, shm::kControlName);
  close(fd);
  printf("Connect Control shm segment addr %p\n", p);
  return p;
}

void* create_spectrum_segment(int key, uint32_t length) {
  const std::string name = object_name(shm::kSpectraPrefix, key);
  printf("Create: Spectrum shared memory for %s size %d\n", name.c_str(), length);
  void* p = create_object(name, length, 0666, true);
  printf("Create Spectrum shm segment addr %p\n", p);
  return p;
}

// Sets the object's size as well as mapping it: a smaller length discards the bytes beyond it, a
// larger one adds zeros. That is why no minimum size is asked for, and why lay_out moves the
// counts before it asks for a smaller size.
void* connect_spectrum_segment(int key, uint32_t length) {
  const std::string name = object_name(shm::kSpectraPrefix, key);
  printf("Connect Spectrum shm segment %s key %d length %d\n", name.c_str(), key, length);
  int fd = open_existing(name);
  if (fd < 0) return nullptr;
  void* p = nullptr;
  if (object_acceptable(fd, name, 0, false)) {
    if (ftruncate(fd, length) != 0)
      printf("Unable to truncate memory %s (%s)\n", name.c_str(), strerror(errno));
    else
      p = map_fd(fd, length, name);
  }
  close(fd);
  printf("Connect Spectrum shm segment addr %p length %d\n", p, length);
  return p;
}

// `length` must be the length of the mapping; map_length turns 0 into 1 here just as it does when
// mapping.
int disconnect_spectrum_segment(int key, void* address, uint32_t length) {
  const std::string name = object_name(shm::kSpectraPrefix, key);
  printf("Disconnect: Spectrum shm segment %s\n", name.c_str());
  int ret = unmap(address, map_length(length), name.c_str());
  printf("Disconnect: Spectrum shm segment %p ret %i\n", address, ret);
  return ret;
}

int delete_spectrum_segment(int key, void* address, uint32_t length) {
  int ret = disconnect_spectrum_segment(key, address, length);
  // The name is removed only once the unmapping has worked, so a failed call leaves the object to
  // be found again. Other processes that have it mapped keep their mapping after the unlink.
  if (ret == 0) ret = unlink_object(object_name(shm::kSpectraPrefix, key));
  printf("Delete: Spectrum shm segment %p size %d ret %i\n", address, length, ret);
  return ret;
}

void* create_user_segment(int key, uint32_t length) {
  const std::string name = object_name(shm::kUserPrefix, key);
  printf("Create: Spectrum shared memory for %s size %d\n", name.c_str(), length);
  // Not strict: if the mode cannot be set, the object is still used with the mode the umask left
  // it.
  void* p = create_object(name, length, 0666, false);
  printf("Create User shm segment addr %p\n", p);
  return p;
}

void* connect_user_segment(int key, uint32_t length) {
  const std::string name = object_name(shm::kUserPrefix, key);
  printf("Connect User shm segment %s key %d length %d\n", name.c_str(), key, length);
  int fd = open_existing(name);
  if (fd < 0) return nullptr;
  void* p = nullptr;
  // Never resizes, unlike the spectrum object: one shorter than `length` is refused, because its
  // records would not all be there.
  if (object_acceptable(fd, name, length, false)) p = map_fd(fd, length, name);
  close(fd);
  printf("Connect User shm segment addr %p length %d\n", p, length);
  return p;
}

int disconnect_user_segment(int key, void* address, uint32_t length) {
  const std::string name = object_name(shm::kUserPrefix, key);
  int ret = unmap(address, length, name.c_str());
  printf("Disconnect: User shm segment %p ret %i\n", address, ret);
  return ret;
}

int delete_user_segment(int key, void* address, uint32_t length) {
  int ret = disconnect_user_segment(key, address, length);
  if (ret == 0) ret = unlink_object(object_name(shm::kUserPrefix, key));
  printf("Delete: User shm segment %p ret %i\n", address, ret);
  return ret;
}

// ---- Table and area operations ------------------------------------------------

int initShmSystem(void) {
  // An existing table is taken up first, so entries and their directories survive a server
  // restart.
  auto* table = static_cast<SHM_SYS_DESC*>(connect_control_segment(shm::kControlSize));
  if (table) {
    // Addresses of an earlier server process mean nothing now.
    for (int i = 0; i < shm::kEntries; ++i) table[i].shmaddr = 0;
  } else {
    // Also tried when a table exists but was refused. The exclusive create then fails too, and the
    // result is -1 with that table unchanged.
    table = static_cast<SHM_SYS_DESC*>(create_control_segment(shm::kControlSize));
    if (!table) return -1;
    for (int i = 0; i < shm::kEntries; ++i) {
      table[i].uid = 0;
      table[i].shmkey = 0;
      table[i].shmaddr = 0;
      table[i].chars = 0;
      table[i].directory[0] = '\0';
    }
  }
  sysShmAddr = table;
  sysShmSize = shm::kControlSize;
  printf("Shm Spectrum Server: tablesize %d addr %p\n", shm::kControlSize, static_cast<void*>(table));
  return 0;
}

// Selects the entry of this user and directory, claiming a free one if there is none, and makes
// sure its user object is mapped. The old selection is dropped first, so every failure return
// leaves no entry selected.
int checkShmUser(USER* user, const char* directory) {
  userShmSize = shm::kUserSize;
  pShmSys = nullptr;
  userentry = -1;
  shmHdrDesc = nullptr;
  shmSegDesc = pShmSeg = nullptr;
  shmSpecDesc = nullptr;
  if (!sysShmAddr || !user || !directory) {
    sasSetError(SAS_DATA_ACCESS_ERROR, "Shm segment connection failure");
    return -1;
  }
  const size_t len = strlen(directory);
  // Checked before any entry is touched, since the directory is copied into a fixed field further
  // down.
  if (len > static_cast<size_t>(shm::kMaxDirectory)) {
    sasSetError(SAS_DATA_ACCESS_ERROR, "Shm segment connection failure");
    log_line(4, "Shm segment connection failure", "[initShm]",
             fmt("Path length exceeded (%d > %d)", static_cast<int>(len), shm::kMaxDirectory).c_str());
    return -1;
  }
  int found = -1;
  for (int i = 0; i < shm::kEntries && found < 0; ++i) {
    const SHM_SYS_DESC& e = sysShmAddr[i];
    // User and directory must both match, so two users working in one directory get separate
    // entries and separate objects.
    if (entry_in_use(e) && e.uid == user->uid && e.chars == len && entry_directory(e) == directory)
      found = i;
  }
  if (found < 0) {
    printf("Pellorin checkShmUser: uid %d path %s does not exist\n", user->uid, directory);
    for (int i = 0; i < shm::kEntries && found < 0; ++i)
      if (!entry_in_use(sysShmAddr[i])) found = i;
  }
  if (found < 0) {
    sasSetError(SAS_DATA_ACCESS_ERROR, "Shm segment connection failure");
    log_line(4, "Shm segment connection failure", "[initShm]", "No free use slot");
    return -1;
  }
  SHM_SYS_DESC& e = sysShmAddr[found];
  // A copy to put back if attaching fails; otherwise a claimed slot would stay taken by a store
  // that does not exist.
  const SHM_SYS_DESC before = e;
  e.uid = user->uid;
  e.shmkey = found;
  memset(e.directory, 0, sizeof e.directory);
  memcpy(e.directory, directory, len);
  e.chars = static_cast<uint8_t>(len);
  // Both have to be set before attachUserBase, which takes the key from userentry and writes its
  // marker through pShmSys.
  pShmSys = &e;
  userentry = found;
  if (!local[found].user && attachUserBase(user) != 0) {
    e = before;  // a failed attach leaves the table as it was
    pShmSys = nullptr;
    userentry = -1;
    sasSetError(SAS_DATA_ACCESS_ERROR, "Shm segment connection failure");
    return -1;
  }
  UserObject* u = local[found].user;
  // Another process may have shrunk the user object since it was mapped: a
  // store whose records are no longer all there is let go, not touched.
  if (!plosk::server::guarded([u] {
        // Reading the first and the last byte shows whether the mapping is still backed up to its
        // end. volatile keeps the compiler from dropping reads whose values go unused.
        const volatile uint8_t* b = reinterpret_cast<const volatile uint8_t*>(u);
        const uint8_t first = b[0], last = b[shm::kUserSize - 1];
        (void)first;
        (void)last;
      })) {
    printf("checkShmUser: user object of entry %d has shrunk\n", found);
    Local& l = local[found];
    // Clears the whole local record, so the next request for this entry attaches the user object
    // afresh instead of using the dead mapping.
    forget_spectra(l);
    munmap(u, shm::kUserSize);
    l.user = nullptr;
    l.areas.clear();
    e.shmaddr = 0;
    pShmSys = nullptr;
    userentry = -1;
    sasSetError(SAS_DATA_ACCESS_ERROR, "Shm segment connection failure");
    return -1;
  }
  shmHdrDesc = &u->header;
  shmSegDesc = pShmSeg = &u->segment;
  shmSpecDesc = u->spectrum;
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  user->time = now;
  shmHdrDesc->time = now;
  // The result is ignored on purpose: a new store has no spectrum object yet, and the selection is
  // still good for allocating records. shmCreateSegments makes the object later.
  if (!local[found].spectra) attachSpectrumBase();
  return 0;
}

int attachUserBase(USER* /*user*/) {
  const int key = userentry;
  if (key < 0 || !pShmSys) return -1;
  Local& l = local[key];
  // Null covers both "no such object" and "refused". For a refused one the create below fails on
  // the existing name, so the attach fails without replacing it.
  auto* u = static_cast<UserObject*>(connect_user_segment(key, shm::kUserSize));
  if (u) {
    printf("attachUserBase: not creating ...UserBase %p  SpecBase addr %p\n", static_cast<void*>(u),
           reinterpret_cast<void*>(static_cast<uintptr_t>(u->segment.addr)));
    // The record layout and the number of records must be those this code indexes with; anything
    // else would put the records at wrong offsets.
    if (shm::records_offset(u->header.version) != static_cast<int>(shm::kRecordsOffset) ||
        u->header.maxShmSpec != shm::kRecords) {
      // A store of another version or a damaged one: its records cannot be
      // used in place.
      printf("attachUserBase: store version 0x%x not usable\n", u->header.version);
      munmap(u, shm::kUserSize);
      return -1;
    }
    // The marker is that of an earlier attachment; lay_out writes a new one when the counts are
    // mapped.
    u->segment.addr = 0;
  } else {
    u = static_cast<UserObject*>(create_user_segment(key, shm::kUserSize));
    if (!u) return -1;
    memset(u, 0, sizeof *u);
    u->header.maxShmSegSize = shm::kMaxSegSize;
    u->header.numShmSpec = 0;
    u->header.maxShmSpec = shm::kRecords;
    u->header.version = thisVersion;
    u->segment.shmkey = key;
  }
  l.user = u;
  // Nothing is placed yet. It also gives `areas` its full length, which every user of
  // current_local relies on.
  l.areas.assign(shm::kRecords, Area{});
  pShmSys->shmaddr = marker(u);
  return 0;
}

// Takes up an existing spectrum object and never creates one, so it fails for a store whose
// segments were never made.
int attachSpectrumBase(void) { return lay_out(false); }

// Reserves a record for the spectrum but no memory: a new or resized one has no address until
// shmCreateSegments has run. Returns 0, -1 without a store or a free record, or kCreationFailure.
int shmAllocateSpectrumSpace(const char* path, uint32_t size) {
  Local* l = current_local();
  const char* name = prunetail(path ? path : "");
  if (sasDebug & 0x20)
    sasDebugMessage("pellorinCreateSpectrum: entering shmAllocateSpectrumSpace specbase %p\n",
                    l ? static_cast<void*>(l->spectra) : nullptr);
  if (!l) return -1;
  UserObject* u = l->user;
  int index = find_record(u, name);
  bool was_free = false;
  if (index >= 0) {
    const uint32_t had = u->spectrum[index].size;
    // A named record may be asked for again only at the same size. With 0x1000 recorded, 0x1000
    // goes on and keeps its counts, while 0x2000 is refused; a recorded size of 0 accepts any.
    if (had != 0 && had != size) {
      errmsg = "Shm segment creation failure";
      log_line(4, errmsg, fmt("size=%08x/newsize=%08x/errno=%d", had, size, errno).c_str(), "");
      return kCreationFailure;
    }
  } else {
    for (int i = 0; i < shm::kRecords && index < 0; ++i)
      if (u->spectrum[i].chars == 0) index = i;
    if (index < 0) return -1;
    was_free = true;
  }
  const size_t n = strlen(name);
  // find_record reports an overlong name as not found, so it gets this far. It is turned away
  // before the record is written, and the chosen slot stays free.
  if (n > static_cast<size_t>(shm::kMaxName)) {
    errmsg = "Shm segment creation failure";
    log_line(4, errmsg, fmt("chars=%08x/errno=%d", static_cast<unsigned>(n), errno).c_str(), "");
    return kCreationFailure;
  }
  SHM_SPEC_DESC& r = u->spectrum[index];
  // Must be worked out before r.size is overwritten below.
  const bool resized = r.size != size;
  r.chars = static_cast<uint8_t>(n);
  memset(r.name, 0, sizeof r.name);
  memcpy(r.name, name, n);
  r.size = size;
  u->header.numShmSpec += 1;
  // An existing record of the same size skips this and keeps its area, so its counts stay
  // reachable without a new layout.
  if (was_free || resized) {
    // No place until the next layout.
    r.shmdesc_index = -1;
    l->areas[index] = Area{};
  }
  if (sasDebug & 0x20)
    log_line(2, "Allocate spectrum space", fmt("pShmSpec %08x Index=%d/Result=%d", marker(&r), index, 0).c_str(),
             "");
  return 0;
}

int shmDeallocateSpectrumSpace(const char* path) {
  Local* l = current_local();
  if (!l) return -1;
  int index = find_record(l->user, prunetail(path ? path : ""));
  if (index < 0) return -1;
  SHM_SPEC_DESC& r = l->user->spectrum[index];
  // Only the record is released; the other areas stay where they are and the gap closes at the
  // next layout. Forgetting the area below makes lookups fail at once.
  r.shmdesc_index = -1;
  r.chars = 0;
  memset(r.name, 0, sizeof r.name);
  r.size = 0;
  l->areas[index] = Area{};
  return 0;
}

int shmCreateSegments(void) {
  if (!current_local()) return kSegmentFailure;
  // shmListTable prints the segment and its records only for entries with this set; shmInitTable
  // and zapShmUser clear it.
  pShmSys->usage = 1;
  return lay_out(true);
}

void* shmGetMemBase(const char* path) {
  uint32_t length = 0;
  void* p = pellorin::shm_area(path, &length);
  if (!p) {
    errmsg = "ShmGetMemBase";
    const std::string dir = pShmSys ? entry_directory(*pShmSys) : std::string();
    log_line(2, dir.c_str(), fmt("base=%p", static_cast<void*>(nullptr)).c_str(), errmsg);
    // Failure is the address -1, not null, so callers have to compare with that.
    // shmSpectrumCreated and shm_area return null instead.
    return reinterpret_cast<void*>(-1);
  }
  return p;
}

// The quiet lookup: null when the spectrum has no place yet, without setting an error or writing
// to the log.
void* shmSpectrumCreated(const char* path) {
  Local* l = current_local();
  if (!l || !l->spectra) return nullptr;
  int index = find_record(l->user, prunetail(path ? path : ""));
  if (index < 0 || !l->areas[index].placed) return nullptr;
  const Area& a = l->areas[index];
  // Summed in 64 bits, so an offset and size near the 32-bit limit cannot wrap round and pass.
  if (uint64_t(a.offset) + a.size > l->spectra_len) return nullptr;
  return l->spectra + a.offset;
}

int checkShmName(const char* name) {
  Local* l = current_local();
  // The name is compared as given, with no directory cut off, so callers pass the bare spectrum
  // name.
  if (l && find_record(l->user, name ? name : "") >= 0) return 0;
  sasSetError(SAS_PATHNAME_INVALID, "Spectrum has no record in the shared memory store");
  return -1;
}

// Removes the selected store altogether: counts first, then records, then the table entry. If the
// counts cannot be deleted it returns -1 with the entry still in the table. No selection counts as
// success.
int zapShmUser(void) {
  Local* l = current_local();
  if (!l) return 0;
  const int key = userentry;
  if (sasDebug & 0x20)
    sasDebugMessage("Detaching directory segment key %d at %x\n", key, marker(l->user));
  if (l->spectra) {
    if (delete_spectrum_segment(key, l->spectra, static_cast<uint32_t>(l->mapped_len)) != 0) return -1;
    // The mapping is gone already; with the pointer null, forget_spectra below does not unmap it a
    // second time.
    l->spectra = nullptr;
  } else {
    // An object may exist under this key without being mapped here, so its name is removed too.
    // There may equally be none, so the result is not looked at.
    shm_unlink(object_name(shm::kSpectraPrefix, key).c_str());
  }
  forget_spectra(*l);
  delete_user_segment(key, l->user, shm::kUserSize);
  l->user = nullptr;
  l->areas.clear();
  // Bound before pShmSys is reset below. With uid and chars both zero, checkShmUser sees the slot
  // as free again.
  SHM_SYS_DESC& e = *pShmSys;
  memset(e.directory, 0, sizeof e.directory);
  e.chars = 0;
  e.shmaddr = 0;
  e.usage = 0;
  e.uid = 0;
  e.shmkey = 0;
  pShmSys = nullptr;
  userentry = -1;
  shmHdrDesc = nullptr;
  shmSegDesc = pShmSeg = nullptr;
  shmSpecDesc = nullptr;
  return 0;
}

// Empties the selected store but keeps its table entry and user object, so records can be
// allocated again straight away. `sig` is passed through unchanged.
int shmInitTable(int sig) {
  Local* l = current_local();
  if (!l) return sig;
  const int key = userentry;
  const std::string dir = entry_directory(*pShmSys);
  UserObject* u = l->user;
  for (int i = 0; i < shm::kRecords; ++i) {
    SHM_SPEC_DESC& r = u->spectrum[i];
    const std::string name = record_name(r);
    // Runs before the name is erased, because the path is built from it. Records with an empty or
    // unsound name are passed over.
    if (!name.empty() && shmUnmapPathHook) shmUnmapPathHook((dir + "/" + name).c_str());
    r.chars = 0;
    memset(r.name, 0, sizeof r.name);
    r.size = 0;
    r.shmdesc_index = -1;
    r.shmdesc_offset = 0;
  }
  u->header.numShmSpec = 0;
  if (l->spectra) {
    delete_spectrum_segment(key, l->spectra, static_cast<uint32_t>(l->mapped_len));
    l->spectra = nullptr;
  }
  // Needed even when nothing was mapped or the mapping is already gone, as it also resets the
  // areas and lengths.
  forget_spectra(*l);
  u->segment.addr = 0;
  u->segment.size = 0;
  pShmSys->usage = 0;
  printf("Shm Spectrum Server: shmInitTable user %d\n", key);
  fflush(stdout);
  return sig;
}

int shmListTable(int sig) {
  sasDebugMessage("Pellorin base: base=%08x size=%d id=%d\n", marker(sysShmAddr), sysShmSize, 0);
  if (!sysShmAddr) return sig;
  for (int i = 0; i < shm::kEntries; ++i) {
    const SHM_SYS_DESC& e = sysShmAddr[i];
    const Local& l = local[i];
    // Lists only entries whose user object this process has mapped; others in the table have no
    // records here to read.
    if (!entry_in_use(e) || !l.user) continue;
    const UserObject* u = l.user;
    sasDebugMessage("Pellorin entry %d: uid %d base=%p key=%d path %s\n", i, e.uid,
                    static_cast<const void*>(u), e.shmkey, entry_directory(e).c_str());
    sasDebugMessage("  Segment configuration: maxsize %08x key %d\n", u->header.maxShmSegSize,
                    u->segment.shmkey);
    if (!e.usage) continue;
    sasDebugMessage("    segment %d: base=%p size=%d id=%d usage %d\n", i, static_cast<void*>(l.spectra),
                    l.spectra_len, 0, e.usage);
    sasDebugMessage("  Spectrum configuration: %d/%d \n", u->header.numShmSpec, u->header.maxShmSpec);
    for (int n = 0; n < shm::kRecords; ++n) {
      const SHM_SPEC_DESC& r = u->spectrum[n];
      if (r.chars == 0 && r.size == 0) continue;
      const Area& a = l.areas[n];
      // The base comes from this process's own layout, while the offset printed beside it is the
      // one in the shared record. It is null for a spectrum not yet placed.
      const void* base = a.placed && l.spectra ? l.spectra + a.offset : nullptr;
      sasDebugMessage("    spectrum %d: %s/%s offset %d base=%p size=%d\n", n, entry_directory(e).c_str(),
                      record_name(r).c_str(), r.shmdesc_offset, base, r.size);
    }
  }
  return sig;
}

// Looks through the control table before the file system; process_directory goes straight to chdir
// and reports a different error code.
const char* process_shm_directory(const char* path) {
  return resolve_directory(path, SAS_DATA_ACCESS_ERROR, true);
}

const char* process_directory(const char* path) {
  return resolve_directory(path, SAS_PATHNAME_INVALID, false);
}

const char* shmGetPath(const char* name) {
  static std::string buffer;
  if (!name) name = "";
  // A name with a slash is taken as a path already and returned itself. Otherwise "spec1" in an
  // entry for "/data/run7" gives "/data/run7/spec1", held in a static buffer until the next call
  // that joins a name.
  if (strchr(name, '/') || !pShmSys) return name;
  buffer = entry_directory(*pShmSys) + "/" + name;
  return buffer.c_str();
}

const char* prunetail(const char* path) {
  if (!path) return "";
  const char* slash = strrchr(path, '/');
  // "/data/spec1" gives "spec1", but "/spec1" is returned whole, slash included, and "/data/"
  // gives an empty string.
  if (!slash || slash == path) return path;
  return slash + 1;
}

}  // extern "C"

namespace pellorin {

// Finds a spectrum's counts by the last part of its path. Null means no store, no record or no
// place yet, and *length is then 0, having been cleared first.
uint8_t* shm_area(const char* path, uint32_t* length) {
  if (length) *length = 0;
  Local* l = current_local();
  if (!l) return nullptr;
  int index = find_record(l->user, prunetail(path ? path : ""));
  if (index < 0) return nullptr;
  // Areas are placed only while this process has the object mapped at the
  // size of its layout.
  if (!l->spectra) return nullptr;
  const Area& a = l->areas[index];
  // The range is checked against the length of this process's layout, not against the offset and
  // size in the shared record.
  if (!a.placed || uint64_t(a.offset) + a.size > l->spectra_len) return nullptr;
  if (sasDebug & 0x20)
    sasDebugMessage("pellorinGetMemBase: %s returning %p (%d)\n", path, static_cast<void*>(l->spectra + a.offset),
                    index);
  if (length) *length = a.size;
  return l->spectra + a.offset;
}

// Drops the selection only; the mappings stay in `local` for the next checkShmUser of the same
// entry.
void shm_forget_current() {
  pShmSys = nullptr;
  userentry = -1;
  shmHdrDesc = nullptr;
  shmSegDesc = pShmSeg = nullptr;
  shmSpecDesc = nullptr;
}

// Unmaps everything but unlinks nothing, so the objects remain for a later process to attach. The
// table goes last, because the loop still clears the markers in it.
void shm_detach_all() {
  for (int i = 0; i < shm::kEntries; ++i) {
    Local& l = local[i];
    forget_spectra(l);
    if (l.user) munmap(l.user, shm::kUserSize);
    l.user = nullptr;
    l.areas.clear();
    if (sysShmAddr) sysShmAddr[i].shmaddr = 0;
  }
  if (sysShmAddr) munmap(sysShmAddr, sysShmSize);
  sysShmAddr = nullptr;
  pShmSys = nullptr;
  userentry = -1;
}

}  // namespace pellorin
