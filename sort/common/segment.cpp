// The key file, the control segment and the localdata segment.
//
// The control segment is the POSIX object "/control<K>" or, when that cannot
// be had, the SysV segment K|0x90000000, mapped at SORT_CONTROL_ADDRESS in
// every process.  The agreed address is never mapped over something else:
// when it is taken, the method fails.  Only the scheduler creates and sizes
// the segment; every other process attaches what exists after checking its
// size, so that no process resizes a live sort's segment.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc_objects.h"
#include "zqcommon.h"

namespace {

void* const kControlAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(SORT_CONTROL_ADDRESS));
void* const kLocaldataAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(SORT_LOCALDATA_ADDRESS));

int control_shmid = -1;    // the SysV control segment in use
int localdata_fd_kind = 0; // 1 when this process created the POSIX localdata object

// Maps `fd` at the agreed address, never over an existing mapping.
void* map_fixed(int fd) {
  void* m = mmap(kControlAddress, SORT_CONTROL_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE,
                 fd, 0);
  if (m == MAP_FAILED) return nullptr;
  if (m != kControlAddress) {  // a kernel that took the flag as a hint only
    munmap(m, SORT_CONTROL_SIZE);
    errno = EEXIST;
    return nullptr;
  }
  return m;
}

void attached(void* base, bool posix) {
  sort_cntl = static_cast<sort_cntl_struct*>(base);
  control_using_memory = posix ? 1 : 0;
  if (trace >= 2) std::printf("Control shm segment addr %p\n", base);
  set_buffer_addresses();
}

// Why the last attach refused an object of another user (EPERM) or found
// one in its way (EEXIST): the System V fallback is then not tried, since
// the object the other processes would find first is that one.
int refused_object = 0;

// POSIX object: created exclusively (scheduler; a stale one of this user
// removed first) or only opened and checked to be this user's own
// (everyone else).
bool posix_attach(bool create) {
  char name[64];
  control_object_name(key_template, name, sizeof name);
  std::string why;
  int fd = create ? plosk::ipc::create_object(name, SORT_IPC_MODE, why)
                  : plosk::ipc::open_own_object(name, O_RDWR, why);
  if (fd < 0) {
    if (errno == EEXIST || errno == EPERM) refused_object = errno;
    if (create || errno == EPERM) std::printf("Unable to %s memory %s (%s)\n", create ? "create" : "use", name, why.c_str());
    std::printf("Couldn't find shared memory for %s\n", name);
    return false;
  }
  struct stat st{};
  bool ok = fstat(fd, &st) == 0;
  if (ok && create) {
    if (ftruncate(fd, SORT_CONTROL_SIZE) != 0)
      std::printf("Unable to truncate memory %s (%s)\n", name, std::strerror(errno));
    ok = fstat(fd, &st) == 0;
  }
  if (ok && static_cast<size_t>(st.st_size) != SORT_CONTROL_SIZE) {
    std::printf("Control segment %s holds %lld bytes, not %u\n", name, static_cast<long long>(st.st_size),
                SORT_CONTROL_SIZE);
    ok = false;
  }
  void* base = ok ? map_fixed(fd) : nullptr;
  close(fd);
  if (base == nullptr) {
    if (ok) std::printf("Couldn't find shared memory for %s\n", name);
    return false;
  }
  attached(base, true);
  return true;
}

// Creates the SysV segment of `key` exclusively; a stale one of this user
// that no process has attached is removed first, one of another user is
// refused.  `who` heads the messages ("Scheduler", "Event").  The id, or -1.
int sysv_create(key_t key, size_t size, const char* who) {
  std::string why;
  const int id = plosk::ipc::create_set(plosk::ipc::Kind::kSegment, key, size, SORT_IPC_MODE, why);
  if (id >= 0) return id;
  const int err = errno;
  std::printf("%s shmget: %s\n", who, why.c_str());
  if (err == EINVAL) std::printf("Obtain system admin assistance to configure shared memory segments\n");
  return -1;
}

bool sysv_attach(bool create) {
  const key_t key = SORT_CONTROL_SHM_KEY(key_template);
  int id = -1;
  if (create) {
    id = sysv_create(key, SORT_CONTROL_SIZE, "Scheduler");
    if (id < 0) return false;
  } else {
    std::string why;
    id = plosk::ipc::find_own_set(plosk::ipc::Kind::kSegment, key, why);
    if (id < 0 && errno == EPERM) std::printf("Unable to use memory: %s\n", why.c_str());
    shmid_ds ds{};
    if (id >= 0 && (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz != SORT_CONTROL_SIZE)) id = -1;
    if (id < 0) return false;
  }
  if (trace >= 2) std::printf("Sort control shm table id %x\n", id);
  void* base = shmat(id, kControlAddress, 0);
  if (base == reinterpret_cast<void*>(-1)) {
    std::perror("Scheduler shmat");
    return false;
  }
  control_shmid = id;
  attached(base, false);
  return true;
}

bool offset_fits(int32_t offset) {
  return offset >= SORT_BUFFERS_START && static_cast<uint32_t>(offset) <= SORT_CONTROL_SIZE - SORT_BUFFER_SIZE;
}

}  // namespace

extern "C" {

sort_cntl_struct* sort_cntl = nullptr;
char* input_buffer_address[16];
char* event_buffer_address[16];
char* output_buffer_address[16];
void* localdata = nullptr;
size_t localdata_length = 0;
int key_template = 0;
int control_using_memory = 0;
int localdata_using_memory = 0;

int read_user_key(const char* directory) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/.key", directory);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  // One hexadecimal word of at most 8 digits.
  unsigned long key = 0;
  int digits = 0;
  for (; digits < 8; ++digits, ++p) {
    int c = static_cast<unsigned char>(*p);
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) break;
    key = key * 16 + static_cast<unsigned long>(v);
  }
  return digits > 0 ? static_cast<int>(static_cast<uint32_t>(key)) : 0;
}

void control_object_name(int key, char* name, size_t size) { std::snprintf(name, size, "/control%d", key); }
void localdata_object_name(int key, char* name, size_t size) { std::snprintf(name, size, "/localdata%d", key); }

void set_buffer_addresses(void) {
  char* base = reinterpret_cast<char*>(sort_cntl);
  for (int i = 0; i < 16; ++i) {
    input_buffer_address[i] = event_buffer_address[i] = output_buffer_address[i] = nullptr;
    if (base == nullptr) continue;
    if (offset_fits(sort_cntl->input_buffer_offset[i])) input_buffer_address[i] = base + sort_cntl->input_buffer_offset[i];
    if (offset_fits(sort_cntl->event_buffer_offset[i])) event_buffer_address[i] = base + sort_cntl->event_buffer_offset[i];
    if (offset_fits(sort_cntl->output_buffer_offset[i]))
      output_buffer_address[i] = base + sort_cntl->output_buffer_offset[i];
    if (trace >= 2) {
      std::printf("Sort control input buffer: addr %p\n", static_cast<void*>(input_buffer_address[i]));
      std::printf("Sort control event buffer: addr %p\n", static_cast<void*>(event_buffer_address[i]));
      std::printf("Sort control output buffer: addr %p\n", static_cast<void*>(output_buffer_address[i]));
    }
  }
}

int create_control_table(void) {
  if (sort_cntl != nullptr) return 0;
  refused_object = 0;
  if (posix_attach(true)) return 0;
  if (refused_object == 0 && sysv_attach(true)) return 0;
  return -1;
}

int connect_control_table(void) {
  if (sort_cntl != nullptr) return 0;
  refused_object = 0;
  if (posix_attach(false)) return 0;
  if (refused_object == 0 && sysv_attach(false)) return 0;
  return -1;
}

int disconnect_control_table(void) {
  if (sort_cntl == nullptr) return 0;
  void* base = sort_cntl;
  int ret = control_using_memory ? munmap(base, SORT_CONTROL_SIZE) : shmdt(base);
  if (trace >= 1) std::printf("Disconnect: Control shm segment %p ret %i\n", base, ret);
  sort_cntl = nullptr;
  set_buffer_addresses();
  return ret;
}

int delete_control_table(void) {
  if (sort_cntl == nullptr) return -1;
  void* base = sort_cntl;
  int ret;
  if (control_using_memory) {
    char name[64];
    control_object_name(key_template, name, sizeof name);
    if (munmap(base, SORT_CONTROL_SIZE) != 0) std::printf("Unable to munmap memory %s (%s)\n", name, std::strerror(errno));
    ret = shm_unlink(name);
    if (ret != 0) std::printf("Unable to unlink memory %s (%s)\n", name, std::strerror(errno));
  } else {
    ret = shmctl(control_shmid, IPC_RMID, nullptr);
    if (ret != 0) std::perror("Close_down shmctl");
    shmdt(base);
  }
  if (trace >= 1) std::printf("Delete: Control shm segment %p ret %i\n", base, ret);
  sort_cntl = nullptr;
  set_buffer_addresses();
  return ret;
}

int control_table_scheduler_pid(int key) {
  int32_t pid = 0;
  char name[64];
  control_object_name(key, name, sizeof name);
  // Only an object of this user's tells which sort runs: another user's
  // could name any process.
  std::string why;
  int fd = plosk::ipc::open_own_object(name, O_RDONLY, why);
  if (fd >= 0) {
    struct stat st{};
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      n = pread(fd, &pid, sizeof pid, offsetof(sort_cntl_struct, scheduler_pid));
    close(fd);
    if (n == static_cast<ssize_t>(sizeof pid)) return pid;
    pid = 0;
  }
  int id = plosk::ipc::find_own_set(plosk::ipc::Kind::kSegment, SORT_CONTROL_SHM_KEY(key), why);
  if (id < 0) return 0;
  void* m = shmat(id, nullptr, SHM_RDONLY);
  if (m == reinterpret_cast<void*>(-1)) return 0;
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz >= sizeof(sort_cntl_struct))
    pid = static_cast<const sort_cntl_struct*>(m)->scheduler_pid;
  shmdt(m);
  return pid;
}

// ---- localdata ----------------------------------------------------------------

int create_localdata_segment(int size) {
  if (sort_cntl == nullptr || size <= 0) return -1;
  char name[64];
  localdata_object_name(key_template, name, sizeof name);
  // Made exclusively: an object of another user's (which could be cut
  // short under the sort, or read) is refused, not used.
  std::string why;
  int fd = plosk::ipc::create_object(name, SORT_IPC_MODE, why);
  sort_cntl->localdata_shmid = size;
  if (fd < 0) {
    std::printf("Unable to create memory %s (%s)\n", name, why.c_str());
    if (errno == EEXIST) {
      sort_cntl->localdata_shmid = 0;
      return -1;
    }
  } else {
    if (ftruncate(fd, size) != 0) std::printf("Unable to truncate memory %s (%s)\n", name, std::strerror(errno));
    void* m = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m != MAP_FAILED) {
      localdata = m;
      localdata_length = static_cast<size_t>(size);
      localdata_using_memory = 1;
      localdata_fd_kind = 1;
      sort_cntl->localdata_using_memory = 1;
      if (trace >= 2) std::printf("Event localdata shm segment addr %p\n", m);
      return 0;
    }
    std::printf("Couldn't find shared memory for %s\n", name);
    shm_unlink(name);
  }
  if (trace >= 1) std::printf("Event: create_localdata_segment entered, requesting %d size %d\n", size, size);
  size_t rounded = (static_cast<size_t>(size) + 1023) / 1024 * 1024;
  const key_t key = SORT_LOCALDATA_SHM_KEY(key_template);
  int id = sysv_create(key, rounded, "Event");
  if (id < 0) return -1;
  sort_cntl->localdata_shmid = id;
  if (trace >= 2) std::printf("Event localdata shm segment id %x\n", id);
  void* m = shmat(id, nullptr, 0);
  if (m == reinterpret_cast<void*>(-1)) {
    std::perror("Event shmat");
    return -1;
  }
  localdata = m;
  localdata_length = rounded;
  localdata_using_memory = 0;
  sort_cntl->localdata_using_memory = 0;
  return 0;
}

int connect_localdata_segment(void) {
  if (localdata != nullptr) return 0;
  if (sort_cntl == nullptr || sort_cntl->localdata_shmid <= 0) return -1;
  if (sort_cntl->localdata_using_memory) {
    char name[64];
    localdata_object_name(key_template, name, sizeof name);
    std::string why;
    int fd = plosk::ipc::open_own_object(name, O_RDWR, why);
    if (fd < 0) {
      std::printf("Unable to open memory %s (%s)\n", name, why.c_str());
      return -1;
    }
    // The object's own size bounds every access, whatever the table says.
    struct stat st{};
    size_t length = 0;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
      length = std::min(static_cast<size_t>(st.st_size), static_cast<size_t>(sort_cntl->localdata_shmid));
    void* m = length > 0 ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (m == MAP_FAILED) {
      std::printf("Couldn't find shared memory for %s\n", name);
      return -1;
    }
    localdata = m;
    localdata_length = length;
    localdata_using_memory = 1;
    return 0;
  }
  const int id = sort_cntl->localdata_shmid;
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    std::perror("Event shmat");
    return -1;
  }
  if (const std::string bad = plosk::ipc::distrust(ds.shm_perm); !bad.empty()) {
    std::printf("Event shmat: localdata segment %d %s\n", id, bad.c_str());
    return -1;
  }
  void* m = shmat(id, kLocaldataAddress, 0);
  if (m == reinterpret_cast<void*>(-1)) {
    std::perror("Event shmat");
    return -1;
  }
  localdata = m;
  localdata_length = ds.shm_segsz;
  localdata_using_memory = 0;
  return 0;
}

int disconnect_localdata_segment(void) {
  if (localdata == nullptr) return 0;
  int ret;
  if (localdata_using_memory) {
    ret = munmap(localdata, localdata_length);
    if (localdata_fd_kind == 1) {
      char name[64];
      localdata_object_name(key_template, name, sizeof name);
      shm_unlink(name);
      localdata_fd_kind = 0;
    }
    std::printf("Disconnect: Event localdata shm segment %p ret %i\n", localdata, ret);
  } else {
    ret = shmdt(localdata);
  }
  localdata = nullptr;
  localdata_length = 0;
  return ret;
}

int remove_localdata_segment(int key) {
  // Only this user's: another user's object of the name is left alone.
  int found = 0;
  char name[64];
  localdata_object_name(key, name, sizeof name);
  std::string why;
  if (plosk::ipc::remove_own_object(name, why)) found = 1;
  if (plosk::ipc::remove_own_set(plosk::ipc::Kind::kSegment, SORT_LOCALDATA_SHM_KEY(key), why)) found = 1;
  return found;
}

// ---- version check ------------------------------------------------------------

int check_control_version(const char* program, int* trace_field, int trace_level) {
  if (sort_cntl == nullptr) return -1;
  if (trace_field != nullptr) *trace_field = trace_level;
  const int version = sort_cntl->version;
  if (version == SORT_VERSION) return 0;
  char line[160];
  std::snprintf(line, sizeof line, "%s version %d.%d MISMATCH with Scheduler version %d.%d\n", program,
                SORT_VERSION_MAJOR, SORT_VERSION_MINOR, version >> 16, version & 0xffff);
  sort_message(line, 1);
  return -1;
}

}  // extern "C"
