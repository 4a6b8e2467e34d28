// libtrelm: network variables as POSIX shared-memory objects, one per
// variable.  Layout of an object: include/netvar_object.h.
//
// Creation is race-free between processes: the creator makes the object with
// O_CREAT|O_EXCL, reserves its pages, writes the header and publishes it by
// setting the ready state last; everyone else waits for that state.  Growth
// happens under an flock of the object, reserving the pages first and raising
// the count after, so a reader never sees a count the object cannot hold.
// A process never unmaps a mapping it handed out (until freeNetVar): a grown
// variable that outgrows its mapping gets a second, larger mapping of the
// same pages, so every address given out stays valid.
#include "trelm.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "trelm_store.h"

static_assert(NETVAR_STRING_SIZE == plosk::kNetVarStringSize);
static_assert(NETVAR_BLOCK_SIZE == plosk::kNetVarBlockSize);

namespace plosk::trelm {
namespace {

constexpr std::string_view kPrefix = "netvar.";
constexpr const char* kShmDir = "/dev/shm";
// Largest object a variable may become (header included).
constexpr uint64_t kMaxBytes = uint64_t{1} << 30;
// How long an attacher waits for a creator to finish the header.
constexpr auto kReadyWait = std::chrono::seconds(1);

// Keeps errno across clean-up calls.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) {
      ErrnoKeeper keep;
      ::close(fd);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct Mapping {
  void* addr;
  size_t len;
};

// This process's attachment of one variable name.
struct Entry {
  dev_t dev = 0;
  ino_t ino = 0;
  NetVarType type{};
  uint32_t elem_size = 0;
  uint32_t mapped_count = 0;        // elements known to be in the object
  unsigned char* data = nullptr;    // element 0 in the newest mapping
  std::vector<Mapping> maps;        // every mapping ever handed out, newest last
};

std::mutex g_mutex;
std::map<std::string, Entry, std::less<>> g_cache;

bool plain_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint64_t object_bytes(uint32_t elem_size, uint64_t count) {
  return kNetVarDataOffset + uint64_t{elem_size} * count;
}

std::atomic_ref<uint32_t> state_of(NetVarHeader* h) { return std::atomic_ref<uint32_t>(h->state); }
std::atomic_ref<uint32_t> count_of(NetVarHeader* h) { return std::atomic_ref<uint32_t>(h->count); }

// An access of a variable must name its type, or the type's signed or
// unsigned twin of the same width (an int variable read as unsigned int).
bool same_kind(NetVarType a, NetVarType b) {
  auto twin = [](NetVarType t) {
    switch (t) {
      case NetVarType::UChar: return NetVarType::Char;
      case NetVarType::UShort: return NetVarType::Short;
      case NetVarType::UInt: return NetVarType::Int;
      case NetVarType::ULong: return NetVarType::Long;
      default: return t;
    }
  };
  return twin(a) == twin(b);
}

bool valid_type(uint16_t t) {
  return t >= static_cast<uint16_t>(NetVarType::Char) && t <= static_cast<uint16_t>(NetVarType::Block);
}

// Checks a ready header against the object's size.  0, or the errno value.
int check_header(const NetVarHeader& h, uint32_t count, off_t size) {
  if (h.magic != kNetVarMagic || h.version != kNetVarVersion || !valid_type(h.type)) return EPROTO;
  if (h.elem_size != element_size(static_cast<NetVarType>(h.type))) return EPROTO;
  if (count == 0 || object_bytes(h.elem_size, count) > static_cast<uint64_t>(size)) return EPROTO;
  return 0;
}

// Reserves the pages of the first `bytes` bytes (extending the object), so
// that a full file system is an error here rather than a fault later.
int reserve(int fd, uint64_t bytes) {
  int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

// Creates the object with O_EXCL and publishes its header.  The mapping of
// the whole object on success; nullopt with errno (EEXIST: someone else's).
std::optional<Mapping> create_object(const std::string& obj, NetVarType type, uint64_t count,
                                     dev_t* dev, ino_t* ino) {
  int fd = ::shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  uint32_t esize = element_size(type);
  uint64_t bytes = object_bytes(esize, count);
  struct stat st {};
  void* p = MAP_FAILED;
  if (reserve(fd, bytes) == 0 && ::fstat(fd, &st) == 0)
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ErrnoKeeper keep;
    ::shm_unlink(obj.c_str());
    return std::nullopt;
  }
  auto* h = static_cast<NetVarHeader*>(p);
  h->magic = kNetVarMagic;
  h->version = kNetVarVersion;
  h->type = static_cast<uint16_t>(type);
  h->elem_size = esize;
  count_of(h).store(static_cast<uint32_t>(count), std::memory_order_relaxed);
  state_of(h).store(kNetVarReady, std::memory_order_release);
  *dev = st.st_dev;
  *ino = st.st_ino;
  return Mapping{p, bytes};
}

// Waits until the object's creator has published the header; maps the
// header alone.  nullptr with errno on failure.
NetVarHeader* wait_ready(int fd, off_t* size) {
  auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  NetVarHeader* h = nullptr;
  for (;;) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    *size = st.st_size;
    if (!h && st.st_size >= static_cast<off_t>(kNetVarDataOffset)) {
      void* p = ::mmap(nullptr, kNetVarDataOffset, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) return nullptr;
      h = static_cast<NetVarHeader*>(p);
    }
    if (h && state_of(h).load(std::memory_order_acquire) == kNetVarReady) return h;
    uint32_t magic = h ? std::atomic_ref<uint32_t>(h->magic).load(std::memory_order_relaxed) : 0;
    if (magic != kNetVarMagic && magic != 0) {
      ::munmap(h, kNetVarDataOffset);
      errno = EPROTO;
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      if (h) ::munmap(h, kNetVarDataOffset);
      errno = EAGAIN;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Grows the variable to `need` elements under the object's lock.  The count
// after growth, or 0 with errno.
uint32_t grow_to(int fd, NetVarHeader* h, uint64_t need) {
  if (::flock(fd, LOCK_EX) != 0) return 0;
  uint32_t now = count_of(h).load(std::memory_order_acquire);
  int err = 0;
  if (now < need) {
    if (reserve(fd, object_bytes(h->elem_size, need)) == 0) {
      now = static_cast<uint32_t>(need);
      count_of(h).store(now, std::memory_order_release);
    } else {
      err = errno;
    }
  }
  ::flock(fd, LOCK_UN);
  if (err) {
    errno = err;
    return 0;
  }
  return now;
}

View view_of(const Entry& e) { return View{e.type, e.elem_size, e.mapped_count, e.data}; }

void unmap_all(Entry& e) {
  for (auto& m : e.maps) ::munmap(m.addr, m.len);
  e.maps.clear();
  e.data = nullptr;
  e.mapped_count = 0;
}

// Makes `e` describe the object (dev, ino) with a new newest mapping; older
// mappings of the same object stay; mappings of a replaced object are kept
// too, since addresses of it may still be in use.
void record(Entry& e, dev_t dev, ino_t ino, NetVarType type, Mapping m, uint32_t count) {
  e.dev = dev;
  e.ino = ino;
  e.type = type;
  e.elem_size = element_size(type);
  e.maps.push_back(m);
  e.data = static_cast<unsigned char*>(m.addr) + kNetVarDataOffset;
  e.mapped_count = count;
}

std::optional<View> attach_locked(std::string_view name, std::optional<NetVarType> type,
                                  uint64_t need, bool create, bool grow) {
  std::string obj = object_name(name);
  if (obj.empty()) {
    errno = name.empty() ? EINVAL : ENAMETOOLONG;
    return std::nullopt;
  }
  if (create && !type) {
    errno = EINVAL;
    return std::nullopt;
  }
  need = std::max<uint64_t>(need, 1);
  if (type && object_bytes(element_size(*type), need) > kMaxBytes) {
    errno = EFBIG;
    return std::nullopt;
  }
  auto it = g_cache.find(name);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::shm_open(obj.c_str(), O_RDWR, 0);
    if (fd < 0) {
      if (errno != ENOENT || !create) return std::nullopt;
      dev_t dev;
      ino_t ino;
      auto m = create_object(obj, *type, need, &dev, &ino);
      if (!m) {
        if (errno == EEXIST) continue;  // another process was first
        return std::nullopt;
      }
      if (it == g_cache.end()) it = g_cache.emplace(std::string(name), Entry{}).first;
      record(it->second, dev, ino, *type, *m, static_cast<uint32_t>(need));
      return view_of(it->second);
    }
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    bool known = it != g_cache.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino;
    if (known) {
      if (type && !same_kind(it->second.type, *type)) {
        errno = EINVAL;
        return std::nullopt;
      }
      if (it->second.mapped_count >= need) {
        // Someone else's truncation is refused here rather than faulting.
        if (static_cast<uint64_t>(st.st_size) < object_bytes(it->second.elem_size, it->second.mapped_count)) {
          errno = EPROTO;
          return std::nullopt;
        }
        return view_of(it->second);
      }
    }
    off_t size = 0;
    NetVarHeader* h = wait_ready(fd, &size);
    if (!h) return std::nullopt;
    struct HeaderMap {
      NetVarHeader* h;
      ~HeaderMap() {
        ErrnoKeeper keep;
        ::munmap(h, kNetVarDataOffset);
      }
    } hm{h};
    // The size is read after the count: growers extend the object before
    // they raise the count, so this size always covers this count.
    uint32_t count = count_of(h).load(std::memory_order_acquire);
    if (::fstat(fd, &st) != 0) return std::nullopt;
    size = st.st_size;
    if (int err = check_header(*h, count, size)) {
      errno = err;
      return std::nullopt;
    }
    auto vtype = static_cast<NetVarType>(h->type);
    if (type && !same_kind(vtype, *type)) {
      errno = EINVAL;
      return std::nullopt;
    }
    if (object_bytes(h->elem_size, need) > kMaxBytes) {
      errno = EFBIG;
      return std::nullopt;
    }
    if (count < need) {
      if (!grow) {
        errno = EINVAL;
        return std::nullopt;
      }
      count = grow_to(fd, h, need);
      if (count == 0) return std::nullopt;
    }
    size_t bytes = object_bytes(h->elem_size, count);
    size_t len = bytes;
    if (known) {
      size_t newest = it->second.maps.back().len;
      if (bytes <= newest) {
        // The newest mapping already reaches the grown elements.
        it->second.mapped_count = count;
        return view_of(it->second);
      }
      // A variable that grows gets room to grow further in its new mapping,
      // so that a run of small growths costs few mappings.  Only elements
      // below the count, which the object holds, are ever handed out.
      len = std::clamp<uint64_t>(2 * uint64_t{newest}, bytes, kMaxBytes);
    }
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return std::nullopt;
    if (it == g_cache.end()) it = g_cache.emplace(std::string(name), Entry{}).first;
    record(it->second, st.st_dev, st.st_ino, vtype, Mapping{p, len}, count);
    return view_of(it->second);
  }
  errno = EAGAIN;
  return std::nullopt;
}

}  // namespace

std::string object_name(std::string_view name) {
  if (name.empty()) return {};
  std::string out = "/";
  out += kPrefix;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if (plain_char(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() - 1 > NAME_MAX) return {};
  return out;
}

std::optional<std::string> variable_name(std::string_view entry) {
  if (entry.size() <= kPrefix.size() || entry.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string out;
  for (size_t i = kPrefix.size(); i < entry.size(); ++i) {
    char c = entry[i];
    if (c == '%') {
      if (i + 2 >= entry.size()) return std::nullopt;
      int hi = hex_value(entry[i + 1]), lo = hex_value(entry[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
      if (plain_char(b)) return std::nullopt;  // not how this scheme writes it
      out += static_cast<char>(b);
      i += 2;
    } else if (plain_char(static_cast<unsigned char>(c))) {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

const char* type_name(NetVarType t) {
  switch (t) {
    case NetVarType::Char: return "char";
    case NetVarType::UChar: return "uchar";
    case NetVarType::Short: return "short";
    case NetVarType::UShort: return "ushort";
    case NetVarType::Int: return "int";
    case NetVarType::UInt: return "uint";
    case NetVarType::Long: return "long";
    case NetVarType::ULong: return "ulong";
    case NetVarType::Float: return "float";
    case NetVarType::Double: return "double";
    case NetVarType::String: return "string";
    case NetVarType::Block: return "block";
  }
  return "?";
}

std::optional<NetVarType> type_from_name(std::string_view s) {
  for (uint16_t t = 1; t <= static_cast<uint16_t>(NetVarType::Block); ++t)
    if (s == type_name(static_cast<NetVarType>(t))) return static_cast<NetVarType>(t);
  return std::nullopt;
}

uint32_t element_size(NetVarType t) {
  switch (t) {
    case NetVarType::Char:
    case NetVarType::UChar:
    case NetVarType::Block: return 1;
    case NetVarType::Short:
    case NetVarType::UShort: return sizeof(short);
    case NetVarType::Int:
    case NetVarType::UInt: return sizeof(int);
    case NetVarType::Long:
    case NetVarType::ULong: return sizeof(long);
    case NetVarType::Float: return sizeof(float);
    case NetVarType::Double: return sizeof(double);
    case NetVarType::String: return kNetVarStringSize;
  }
  return 0;
}

std::vector<VarInfo> list_variables() {
  std::vector<VarInfo> out;
  DIR* d = ::opendir(kShmDir);
  if (!d) return out;
  while (dirent* de = ::readdir(d)) {
    auto name = variable_name(de->d_name);
    if (!name) continue;
    VarInfo vi;
    vi.name = *name;
    std::string obj = std::string("/") + de->d_name;
    int fd = ::shm_open(obj.c_str(), O_RDONLY, 0);
    if (fd < 0) continue;  // removed meanwhile
    Fd guard(fd);
    struct stat st {};
    NetVarHeader h {};
    // Header first, size after (see attach_locked).
    if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || ::fstat(fd, &st) != 0) {
      vi.problem = "not initialised";
    } else if (std::atomic_ref<uint32_t>(h.state).load() != kNetVarReady) {
      vi.problem = h.magic == kNetVarMagic || h.magic == 0 ? "not initialised" : "not a network variable";
    } else if (check_header(h, h.count, st.st_size) != 0) {
      vi.problem = h.magic == kNetVarMagic ? "damaged (header does not match its size)"
                                           : "not a network variable";
    } else {
      vi.type = static_cast<NetVarType>(h.type);
      vi.elem_size = h.elem_size;
      vi.count = h.count;
    }
    out.push_back(std::move(vi));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const VarInfo& a, const VarInfo& b) { return a.name < b.name; });
  return out;
}

std::optional<View> attach(std::string_view name, std::optional<NetVarType> type, uint64_t need,
                           bool create, bool grow) {
  std::lock_guard lock(g_mutex);
  return attach_locked(name, type, need, create, grow);
}

std::optional<View> find(std::string_view name, NetVarType type, uint64_t need) {
  return attach(name, type, need, false, false);
}

namespace {

// Object ids of an open descriptor and of the object now under the name.
bool same_object(int fd, const std::string& object) {
  struct stat a {}, b {};
  if (fstat(fd, &a) != 0) return false;
  int fd2 = ::shm_open(object.c_str(), O_RDONLY, 0);
  if (fd2 < 0) return false;
  const bool same = fstat(fd2, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  ::close(fd2);
  return same;
}

}  // namespace

int lock_owner(std::string_view name, int* fd_out) {
  const std::string object = object_name(name);
  if (object.empty()) {
    errno = name.empty() ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Apart from the whole-file locks the variables take while they grow.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return 1;
    errno = err;
    return -1;
  }
  // The lock must be on the object now named.
  if (!same_object(fd, object)) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  *fd_out = fd;
  return 0;
}

int remove(std::string_view name) {
  std::string obj = object_name(name);
  if (obj.empty()) {
    errno = name.empty() ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  std::lock_guard lock(g_mutex);
  if (auto it = g_cache.find(name); it != g_cache.end()) {
    unmap_all(it->second);
    g_cache.erase(it);
  }
  // An object of this name that carries something else than a variable
  // header is not ours to remove.
  int fd = ::shm_open(obj.c_str(), O_RDONLY, 0);
  if (fd < 0) return -1;
  {
    Fd guard(fd);
    uint32_t magic = 0;
    ssize_t n = ::pread(fd, &magic, sizeof magic, 0);
    if (n == static_cast<ssize_t>(sizeof magic) && magic != kNetVarMagic && magic != 0) {
      errno = EPROTO;
      return -1;
    }
  }
  return ::shm_unlink(obj.c_str());
}

std::string error_text(int err) {
  switch (err) {
    case EINVAL: return "bad name, index or count, or the variable has another type";
    case ENAMETOOLONG: return "name too long";
    case EPROTO: return "not a sound network variable";
    case EAGAIN: return "not initialised (its creator may have died)";
    case EFBIG: return "variable too large";
    case EOVERFLOW: return "text too long";
    case ENOENT: return "no such variable";
    default: return std::strerror(err);
  }
}

}  // namespace plosk::trelm

// ---------------------------------------------------------------------------
// The C interface.

namespace {

using plosk::NetVarType;
namespace tr = plosk::trelm;

bool args_ok(const char* name, int index, int count, const void* value) {
  if (!name || !value || index < 0 || count <= 0) {
    errno = EINVAL;
    return false;
  }
  return true;
}

template <class T>
int read_net(NetVarType type, const char* name, int index, int count, T* value) {
  if (!args_ok(name, index, count, value)) return -1;
  auto v = tr::attach(name, type, uint64_t(index) + uint64_t(count), true);
  if (!v) return -1;
  std::memcpy(value, v->data + size_t(index) * sizeof(T), size_t(count) * sizeof(T));
  return 0;
}

template <class T>
int assign_net(NetVarType type, const char* name, int index, int count, T value) {
  if (!args_ok(name, index, count, name)) return -1;
  auto v = tr::attach(name, type, uint64_t(index) + uint64_t(count), true);
  if (!v) return -1;
  T* p = reinterpret_cast<T*>(v->data) + index;
  std::fill(p, p + count, value);
  return 0;
}

void* element(NetVarType type, const char* name, int index, uint64_t per, bool create) {
  if (!name || index < 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto v = tr::attach(name, type, (uint64_t(index) + 1) * per, create);
  if (!v) return nullptr;
  return v->data + uint64_t(index) * per * v->elem_size;
}

}  // namespace

extern "C" {

#define PLOSK_TRELM_SCALAR(Name, T, Type)                                     \
  int readNet##Name(const char* name, int index, int count, T* value) {       \
    return read_net<T>(NetVarType::Type, name, index, count, value);          \
  }                                                                           \
  int assignNet##Name(const char* name, int index, int count, T value) {      \
    return assign_net<T>(NetVarType::Type, name, index, count, value);        \
  }

PLOSK_TRELM_SCALAR(Char, char, Char)
PLOSK_TRELM_SCALAR(UChar, unsigned char, UChar)
PLOSK_TRELM_SCALAR(Short, short, Short)
PLOSK_TRELM_SCALAR(UShort, unsigned short, UShort)
PLOSK_TRELM_SCALAR(Int, int, Int)
PLOSK_TRELM_SCALAR(UInt, unsigned int, UInt)
PLOSK_TRELM_SCALAR(Long, long, Long)
PLOSK_TRELM_SCALAR(ULong, unsigned long, ULong)
PLOSK_TRELM_SCALAR(Float, float, Float)
PLOSK_TRELM_SCALAR(Double, double, Double)

#undef PLOSK_TRELM_SCALAR

int readNetString(const char* name, int index, int count, char* value) {
  if (!args_ok(name, index, count, value)) return -1;
  auto v = tr::attach(name, NetVarType::String, uint64_t(index) + uint64_t(count), true);
  if (!v) return -1;
  for (int i = 0; i < count; ++i) {
    const char* slot = reinterpret_cast<const char*>(v->data) + size_t(index + i) * NETVAR_STRING_SIZE;
    size_t n = strnlen(slot, NETVAR_STRING_SIZE - 1);
    char* out = value + size_t(i) * NETVAR_STRING_SIZE;
    std::memcpy(out, slot, n);
    out[n] = '\0';
  }
  return 0;
}

int assignNetString(const char* name, int index, int count, const char* value) {
  if (!args_ok(name, index, count, value)) return -1;
  size_t n = std::strlen(value);
  if (n >= NETVAR_STRING_SIZE) {
    errno = EOVERFLOW;
    return -1;
  }
  auto v = tr::attach(name, NetVarType::String, uint64_t(index) + uint64_t(count), true);
  if (!v) return -1;
  for (int i = 0; i < count; ++i) {
    char* slot = reinterpret_cast<char*>(v->data) + size_t(index + i) * NETVAR_STRING_SIZE;
    std::memcpy(slot, value, n);
    std::memset(slot + n, 0, NETVAR_STRING_SIZE - n);
  }
  return 0;
}

int readNetBlock(const char* name, int index, int count, void* value) {
  return read_net<unsigned char>(NetVarType::Block, name, index, count,
                                 static_cast<unsigned char*>(value));
}

int assignNetBlock(const char* name, int index, int count, int value) {
  return assign_net<unsigned char>(NetVarType::Block, name, index, count,
                                   static_cast<unsigned char>(value));
}

int* getNetIntMem(const char* name) {
  return static_cast<int*>(element(NetVarType::Int, name, 0, 1, true));
}

int* getNetIntArrayMem(const char* name, int index) {
  return static_cast<int*>(element(NetVarType::Int, name, index, 1, true));
}

char* getNetStringMem(const char* name) {
  return static_cast<char*>(element(NetVarType::String, name, 0, 1, true));
}

char* getNetStringArrayMem(const char* name, int index) {
  return static_cast<char*>(element(NetVarType::String, name, index, 1, true));
}

void* getNetBlockMem(const char* name) {
  if (!name) {
    errno = EINVAL;
    return nullptr;
  }
  // An existing block of any size is given as it is; a new one gets
  // NETVAR_BLOCK_SIZE bytes.
  if (auto v = tr::attach(name, NetVarType::Block, 1, false)) return v->data;
  if (errno != ENOENT) return nullptr;
  return element(NetVarType::Block, name, 0, NETVAR_BLOCK_SIZE, true);
}

void* getNetBlockArrayMem(const char* name, int index) {
  return element(NetVarType::Block, name, index, NETVAR_BLOCK_SIZE, true);
}

int freeNetVar(const char* name) {
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  return tr::remove(name);
}

}  // extern "C"
