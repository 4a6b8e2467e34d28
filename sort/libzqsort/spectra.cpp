// The spectrum side of libzqsort: the connection to the experiment through
// libqx, the spectrum table, and the store's user and counts objects, in
// which each of the user code's spectra is found by name.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx.h"
#include "shm_client.h"
#include "spectrum_header.h"
#include "zqsort_internal.h"

extern "C" {

struct spectable spectable[ZQ_MAX_SPECTRA];
int nspectra = 0;
int nshmspectra = 0;
char errmsg[128] = "";
char spec_path[256] = "";
char map_path[256] = "";
char map_path1[256] = "";
char map_path2[256] = "";

}  // extern "C"

namespace {

namespace shm = plosk::shm;
using Entry = struct spectable;

constexpr int kExperimentConnected = QX_FACILITY_QX + QX_E_EXPERIMENT_CONNECTED;  // 0x10005
constexpr int kNoExperimentDirectory = 0x1001A;
constexpr int kMaxMappings = 127;
char* const kNoAddress = reinterpret_cast<char*>(-1);

// 1 after qx_init: disc-resident entries are skipped when records are
// matched.
int memory_only = 0;
// Byte width of the last spectrum looked up.
int byteprec = 0;
char errbuf[128] = "";
char specfile[256] = "";

// The store as last mapped: the user object of key `user_key` (its length
// from the address word) and the counts object of `counts_key`,
// `counts_length` bytes.  Mappings stay for the life of the process (user
// code may hold addresses into them); the first ones made are kept here.
struct Store {
  int user_key = -1;
  uint32_t user_length = 0;
  const char* user = nullptr;
  int counts_key = -1;
  uint64_t counts_length = 0;
  char* counts = nullptr;
} store;
void* shmaddr_keep[kMaxMappings];
int nshmaddr = 0;
// The next spectrum_base looks the store up afresh (set by qx_init: a new
// load may name another spectrum directory).
bool first_attach = true;

std::string field(const char* s, size_t size) { return std::string(s, strnlen(s, size)); }

std::string lower(const char* s) {
  std::string out = s != nullptr ? s : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void keep(void* mapping) {
  if (nshmaddr < kMaxMappings) shmaddr_keep[nshmaddr++] = mapping;
}

// Channels of an entry's full array (a 3-D array may be kept as one sixth
// of the cube: assign_address allows for both).
long long channels(const Entry& e) {
  long long n = 1;
  for (int d = 0; d < e.dim && d < 3; ++d) n *= std::max(e.ranges[d], 0);
  return n;
}

// Where the entry's counts lie in the mapped counts object, found by the
// record of its name; false (printed) when it has none there.
bool assign_address(Entry& e) {
  e.address = kNoAddress;
  const std::string name = lower(shm::last_component(e.name));
  SHM_SPEC_DESC r{};
  int i = shm::find_record(store.user, store.user_length, name, &r);
  while (i >= 0 && r.shmdesc_index == -1) i = shm::find_record(store.user, store.user_length, name, &r, i + 1);
  if (i < 0) {
    std::printf("Event: spectrum %s: no record in the spectrum store\n", e.name);
    return false;
  }
  const int width = plosk::spectrum::element_size(static_cast<uint32_t>(e.prec));
  const long long full = channels(e) * width;
  long long lead = shm::counts_lead(r.size, static_cast<uint64_t>(full));
  if (lead < 0 && e.dim == 3) lead = shm::counts_lead(r.size, static_cast<uint64_t>(full / 6));
  if (lead < 0) {
    lead = 0;
    if (r.size < full)
      std::printf("Event: spectrum %s: the store holds %u bytes of counts for %lld\n", e.name, r.size, full);
  }
  const uint64_t end = static_cast<uint64_t>(r.shmdesc_offset) + r.size;
  if (end > store.counts_length) {
    std::printf("Event: spectrum %s: its counts lie beyond the mapped store (%llu > %llu)\n", e.name,
                static_cast<unsigned long long>(end), static_cast<unsigned long long>(store.counts_length));
    return false;
  }
  e.address = store.counts + r.shmdesc_offset + lead;
  if (zqsort::traced(2))
    std::printf("Util_spectra: Shared-memory spectrum %s = %p size %d\n", e.name, static_cast<void*>(e.address),
                static_cast<int>(r.size - lead));
  return true;
}

// The extent of the counts object the placed records use.
uint64_t records_extent() {
  uint64_t extent = 0;
  for (int i = 0; i < shm::kRecords; ++i) {
    SHM_SPEC_DESC r;
    if (!shm::read_record(store.user, store.user_length, i, &r)) break;
    if (r.chars == 0 || r.shmdesc_index == -1 || r.size == 0) continue;
    extent = std::max(extent, static_cast<uint64_t>(r.shmdesc_offset) + r.size);
  }
  return extent;
}

bool takes_part(const Entry& e) { return memory_only == 0 || e.disc_based == 0; }

// Maps `length` bytes of an existing store object, shared; null (printed)
// when it cannot be opened or mapped, or is smaller than `length` (a
// mapping past its end would fault on first use).
void* connect_object(const std::string& name, unsigned int length, bool writable) {
  const shm::Attached a = shm::attach_object(name, length, writable);
  if (a.address != nullptr) return a.address;
  const int err = a.failure == shm::AttachFailure::kTooSmall ? EINVAL : a.error;
  std::printf(a.failure == shm::AttachFailure::kOpen ? "Unable to connect to memory %s (%s)\n"
                                                     : "Connect: Unable to mmap memory %s (%s)\n",
              name.c_str(), std::strerror(err));
  std::printf("Connect: Couldn't find shared memory for %s\n", name.c_str());
  return nullptr;
}

}  // namespace

extern "C" {

void QXinquireError(char* buffer) {
  if (buffer != nullptr) std::snprintf(buffer, 128, ">>>%s (%4X)\n", QXerrorMessage(QXerrno), QXerrno);
  std::printf("Setup exiting due to following error ...\n");
}

int qx_init(void) {
  const std::string specdir = sort_cntl != nullptr ? field(sort_cntl->specdir, sizeof sort_cntl->specdir) : "";
  const std::string sortdir = sort_cntl != nullptr ? field(sort_cntl->sortdir, sizeof sort_cntl->sortdir) : "";
  std::snprintf(spec_path, sizeof spec_path, "/sort/%s%s", specdir.c_str(), specdir.empty() ? "" : "/");
  if (trace != 0) std::printf("setting spectrum path to %s\n", spec_path);
  std::snprintf(map_path1, sizeof map_path1, "/%s%s", sortdir.c_str(), sortdir.empty() ? "" : "/");
  std::snprintf(map_path2, sizeof map_path2, "/%s/maps/", specdir.c_str());
  struct stat st;
  const std::string marker = "/" + sortdir + "/.mapfiles";
  std::snprintf(map_path, sizeof map_path, "%s", stat(marker.c_str(), &st) == 0 ? map_path2 : map_path1);
  if (trace != 0) std::printf("setting maps path to %s\n", map_path);

  QXerrno = kNoExperimentDirectory;
  const char* experiment = std::getenv("EXPERIMENTDIR");
  if (experiment == nullptr || *experiment == '\0') {
    std::fprintf(stderr, "\a>>>error @%4X: can't access experiment directory\n", kNoExperimentDirectory);
    return -1;
  }
  if (trace != 0) std::printf("setting experiment path to %s\n", experiment);
  if (QXsetExperimentPath(experiment) == -1) {
    std::fprintf(stderr, "\a>>>error @%4X: can't set experiment path\n", QXerrno);
    return -1;
  }
  const char* capabilities = std::getenv("CAPABILITIES");
  if (capabilities == nullptr || *capabilities == '\0') capabilities = "capabilities";
  if (QXconnectExperiment(capabilities) == -1 && QXerrno != kExperimentConnected) {
    std::fprintf(stderr, "\a>>>error @%4X: can't connect to experiment\n", QXerrno);
    return -1;
  }
  memory_only = 1;
  nspectra = 0;
  nshmspectra = 0;
  first_attach = true;
  if (trace > 4) {
    std::printf("Setting SpectrumDebug ...\n");
    QXsetSpectrumDebug(-1);
  }
  return 0;
}

void* connect_user_segment(int key, unsigned int length) {
  const std::string name = shm::kUserPrefix + std::to_string(key);
  if (trace != 0) std::printf("Connect User shm segment %s key %d length %d\n", name.c_str(), key, length);
  // Read only: the server keeps its records writable by itself alone.
  void* p = connect_object(name, length, false);
  if (p != nullptr) std::printf("Connect User shm segment %s addr %p\n", name.c_str(), p);
  return p;
}

void* connect_spectrum_segment(int key, unsigned int length) {
  const std::string name = shm::kSpectraPrefix + std::to_string(key);
  if (trace != 0) std::printf("Connect Spectrum shm segment %s key %d length %u\n", name.c_str(), key, length);
  void* p = connect_object(name, length, true);
  if (p != nullptr) std::printf("Connect Spectrum shm segment %s addr %p length %u\n", name.c_str(), p, length);
  return p;
}

int attach_segments(void) {
  int first = -1;
  for (int i = 0; i < nspectra && first < 0; ++i)
    if (takes_part(spectable[i])) first = i;
  if (first < 0) return -1;
  std::snprintf(specfile, sizeof specfile, "%s%s", spec_path, lower(spectable[first].name).c_str());
  std::printf("QXinquireAddress: <%s>\n", specfile);
  int word = 0;
  if (QXinquireAddress(specfile, &word) == -1) {
    const int err = errno;
    QXinquireError(errbuf);
    std::fprintf(stderr, "QXinquireAddress: errno %d QXerrno %x !%s", err, QXerrno, errbuf);
    return -1;
  }
  if (zqsort::traced(2)) std::printf("QXinquireAddress: sysShmid = @%x\n", static_cast<unsigned>(word));
  const int key = shm::address_key(static_cast<uint32_t>(word));
  const uint32_t length = shm::address_size(static_cast<uint32_t>(word));
  // Mapped afresh at each look-up (the server may have made its objects
  // again since); earlier mappings stay.
  void* user = connect_user_segment(key, length);
  if (user == nullptr) return -1;
  keep(user);
  store.user = static_cast<const char*>(user);
  store.user_key = key;
  store.user_length = length;
  store.counts = nullptr;
  store.counts_length = 0;
  SHM_HDR_DESC header;
  std::memcpy(&header, store.user, sizeof header);
  if (header.version <= 0x401) std::printf("Adjusting Pellorin pointer for pre4.2 version\n");
  if (shm::records_offset(header.version) < 0) {
    std::printf("Attach_segments: spectrum store version %x is not known\n", static_cast<unsigned>(header.version));
    return -1;
  }
  SHM_SEG_DESC segment;
  std::memcpy(&segment, store.user + sizeof header, sizeof segment);
  // The counts object is mapped as far as its placed records reach.
  const uint64_t extent = records_extent();
  if (extent == 0) {
    std::printf("Attach_segments: the spectrum store holds no spectrum\n");
    return -1;
  }
  if (extent > 0xFFFFFFFFu) return -1;
  void* counts = connect_spectrum_segment(segment.shmkey, static_cast<unsigned>(extent));
  if (counts == nullptr) return -1;
  keep(counts);
  store.counts = static_cast<char*>(counts);
  store.counts_key = segment.shmkey;
  store.counts_length = extent;
  for (int i = 0; i < nspectra; ++i)
    if (takes_part(spectable[i])) assign_address(spectable[i]);
  if (zqsort::traced(2)) std::printf("Attach_segments completed: SpecBase %p\n", static_cast<void*>(store.counts));
  return 0;
}

int detach_segments(void) {
  if (zqsort::traced(2))
    std::printf("Detach_segments completed: shmSpecDesc %x\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(store.user)));
  return 0;
}

void* spectrum_base(const char* name) {
  if (name == nullptr) return kNoAddress;
  if (zqsort::traced(2)) std::printf(">>>spectrum_base(%s);\n", name);
  std::snprintf(specfile, sizeof specfile, "%s%s", spec_path, lower(name).c_str());
  if (nspectra >= ZQ_MAX_SPECTRA) {
    std::printf("Event: spectrum %s: the spectrum table is full (%d entries)\n", name, ZQ_MAX_SPECTRA);
    return kNoAddress;
  }
  Entry& e = spectable[nspectra++];
  ++nshmspectra;
  std::memset(&e, 0, sizeof e);
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.disc_based = 0;
  e.shmid = -1;
  e.address = kNoAddress;
  int layout = 0, type = 0;
  if (zqsort::traced(2)) std::printf(">>>QXinquireSpectrum...%s\n", specfile);
  const int r = QXinquireSpectrum(specfile, &e.dim, e.bases, e.ranges, &layout, &type);
  if (zqsort::traced(2)) std::printf(">>>QXinquireSpectrum returned...%d\n", r);
  if (r < 0) {
    QXinquireError(errmsg);
    std::fprintf(stderr, "%s: %s", name, errmsg);
    event_close_down();
    return kNoAddress;
  }
  e.prec = type;
  byteprec = plosk::spectrum::element_size(static_cast<uint32_t>(type));
  if (byteprec == 0) byteprec = 2;
  if (first_attach || store.user == nullptr) {
    const int a = attach_segments();
    if (a != 0) return reinterpret_cast<void*>(static_cast<intptr_t>(a));
    first_attach = false;
  } else if (store.counts != nullptr) {
    // A spectrum placed since the counts were mapped: map them further.
    if (!assign_address(e) && records_extent() > store.counts_length && attach_segments() != 0) return kNoAddress;
  }
  if (e.address == kNoAddress) {
    char text[160];
    std::snprintf(text, sizeof text, "Event: ... spectrum %s: Shared memory attach: [%d]", name, nspectra - 1);
    std::perror(text);
    return kNoAddress;
  }
  if (zqsort::traced(2)) {
    long long size = byteprec;
    if (e.dim == 1) size *= e.ranges[0];
    if (e.dim == 2) size *= static_cast<long long>(e.ranges[0]) * e.ranges[1];
    if (e.dim == 3) size *= static_cast<long long>(e.ranges[0]) * e.ranges[1] * e.ranges[2] / 6;
    std::printf("specptr->address (shm %d) = %p, size = %d\n", nshmspectra, static_cast<void*>(e.address),
                static_cast<int>(size));
  }
  if (zqsort::traced(3)) {
    std::printf("byteprec = %d\n", byteprec);
    const int shown = std::min(std::max(e.ranges[0], 0), 20);
    for (int c = 0; c < shown; ++c) {
      unsigned v = 0;
      std::memcpy(&v, e.address + static_cast<ptrdiff_t>(c) * byteprec, std::min(byteprec, 4));
      std::printf("@%X,", v);
    }
    std::printf("\n");
  }
  return e.address;
}

}  // extern "C"
