// Statistics spectra of the event builder: the spectrum table in the control
// block, the master's set-up that places the table's spectra in the spectrum
// store, the stages' declaration and increment interface, and map files.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "ebcommon.h"
#include "trusted_files.h"

namespace eb {

// Keeps counting spectra in a table whose words come from spectrum_words and whose counts live in
// a separately mapped shared object. Stages declare spectra, which fills table entries and a
// process-local list; shmhist_setup then has the store client lay them out, pairs entries with
// store areas, maps the object and writes the count addresses into the table. hist_address turns
// declared names into table indices, and spectrum_counts1d and spectrum_counts2d turn those into
// typed pointers for the increment calls. Definitions must come before the set-up, because
// redefining a spectrum clears its address. Map files are handled independently of the table.
const char* thistask = "EB";

namespace {

// Null selects the control block's words; otherwise the caller's set, kept by pointer and so
// required to stay alive.
const SpectrumWords* own_words = nullptr;
SpectrumWords sw() { return spectrum_words(); }

// Entries of the table in use, whatever another process left in the count.
int table_count() { return std::min(std::max(*sw().nspectra, 0), EB_MAX_SPECTRA); }

// This process's knowledge of the store: the client, the record paired with
// each table entry (size 0: none) and the mapping of the spectrum object.
SpectrumStore* store_client = nullptr;
StoreArea areas[EB_MAX_SPECTRA];
void* spectra_map = nullptr;
size_t spectra_length = 0;

long long round4(long long v) { return (v + 3) / 4 * 4; }

}  // namespace

void set_spectrum_store(SpectrumStore* store) { store_client = store; }

void set_spectrum_words(const SpectrumWords* words) { own_words = words; }

SpectrumWords spectrum_words() {
  if (own_words != nullptr) return *own_words;
  return {ebsh->spectable,
          &ebsh->nspectra,
          &ebsh->sysShmid,
          &ebsh->spectrum_space,
          std::span<const char>(ebsh->specdir),
          std::span<const char>(ebsh->resource_name),
          std::span<const char>(ebsh->experiment),
          std::span<const char>(ebsh->configdir)};
}

// ---- the table -----------------------------------------------------------

long long shmhist_space(int prec, int xr, int yr, int zr) {
  if (prec <= 0 || xr < 0 || yr < 0 || zr < 0) return -1;
  long long space = round4(static_cast<long long>(prec) * xr);
  // y is rounded as a channel count, x in bytes: 10 by 10 channels of 2 bytes give 20 * 12 = 240,
  // though the counts fill 200. A range of 0 or 1 adds no factor.
  if (yr > 1) space *= round4(yr);
  if (space > INT_MAX) return -1;
  if (zr > 1) space *= round4(zr);
  return space > INT_MAX ? -1 : space;
}

int shmhist_reset_spectable() {
  *sw().nspectra = 0;
  std::memset(sw().table, 0, EB_MAX_SPECTRA * sizeof(spectable));
  std::memset(areas, 0, sizeof areas);
  return 0;
}

int shmhist_initialise() {
  *sw().sysShmid = 0;
  std::memset(areas, 0, sizeof areas);
  return 0;
}

int shmhist_detach_segments() { return 0; }

// Defining a name again overwrites its entry in place, so the index stays the same and the table
// does not grow; the address and the store pairing are lost until the next shmhist_setup.
extern "C" int shmhist_define_spectrum(const char* name, int prec, int xb, int xr, int yb, int yr, int zb,
                                       int zr) {
  if (name == nullptr) return -1;
  if (spectrum_trace_on(1))
    std::printf("%s: shmhist_define: name= <%.*s> prec=%d [%d %d] [%d %d] [%d %d]\n", thistask, 31, name,
                prec, xb, xr, yb, yr, zb, zr);
  // Precisions of the store's count types: 1, 2 and 4 bytes.
  long long space = shmhist_space(prec, xr, yr, zr);
  if ((prec != 1 && prec != 2 && prec != 4) || space < 0) {
    std::printf("%s: shmhist_define: %.*s: invalid precision %d or ranges [%d %d %d]\n", thistask, 63, name,
                prec, xr, yr, zr);
    return -1;
  }
  const int n = table_count();
  // Compares as many characters as an entry can hold, so a name that was cut when stored is still
  // found by its full form.
  int i = 0;
  while (i < n && std::strncmp(sw().table[i].name, name, sizeof sw().table[i].name - 1) != 0) ++i;
  if (i == n) {
    if (n >= EB_MAX_SPECTRA) {
      if (spectrum_trace_on(1)) std::printf("%s:  ... too many spectra\n", thistask);
      return -1;
    }
    *sw().nspectra = n + 1;
  }
  spectable& e = sw().table[i];
  std::memset(&e, 0, sizeof e);
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.precision = prec;
  e.bases[0] = xb;
  e.bases[1] = yb;
  e.bases[2] = zb;
  e.ranges[0] = xr;
  e.ranges[1] = yr;
  e.ranges[2] = zr;
  // Ranges of 0 and 1 both count as an absent dimension, so 1024 by 1 is one-dimensional and
  // spectrum_counts2d refuses it.
  e.dimensions = 1 + (yr > 1 ? 1 : 0) + (zr > 1 ? 1 : 0);
  e.space = static_cast<int>(space);
  areas[i] = StoreArea{};
  if (spectrum_trace_on(1)) std::printf("%s:  ... dim=%d space=%d\n", thistask, e.dimensions, e.space);
  return 0;
}

extern "C" int shmhist_address_spectrum(const char* name) {
  if (spectrum_trace_on(1)) std::printf("%s: shmhist_address_spectrum ... %s\n", thistask, name);
  const int n = table_count();
  for (int i = 0; name != nullptr && i < n; ++i) {
    const spectable& e = sw().table[i];
    // The stored name must end inside its field before strcmp may read it. The match is exact, so
    // a name longer than the field is not found.
    if (strnlen(e.name, sizeof e.name) < sizeof e.name && std::strcmp(e.name, name) == 0) {
      if (spectrum_trace_on(1))
        std::printf("%s: shmhist_address_spectrum %d = %s address %p\n", thistask, i, name, e.address);
      return i;
    }
  }
  std::printf("%s: shmhist_address_spectrum: %s: Not found\n", thistask, name != nullptr ? name : "");
  return -1;
}

int shmhist_zerospectra() {
  // Each spectrum's own area only: the store packs the areas without the
  // gaps that the table's rounded space would cover.
  const int n = table_count();
  for (int i = 0; i < n; ++i) {
    const spectable& e = sw().table[i];
    if (e.address == nullptr || areas[i].size <= 0) continue;
    // The smaller size wins: a 10 by 10 spectrum of 2-byte counts has a table space of 240, but
    // with a store area of 200 bytes just 200 are cleared, sparing whatever follows.
    std::memset(e.address, 0, static_cast<size_t>(std::min(e.space, areas[i].size)));
  }
  return 0;
}

// Builds the path the store knows a spectrum by: resource "r", directory "d" and name "s" give
// "/r/d/s". False when it does not fit, since a cut path could match another record.
bool shmhist_server_path(const spectable& e, char* out, size_t size) {
  const int rlen = static_cast<int>(strnlen(sw().resource.data(), sw().resource.size()));
  const int slen = static_cast<int>(strnlen(sw().specdir.data(), sw().specdir.size()));
  const int nlen = static_cast<int>(strnlen(e.name, sizeof e.name));
  int n =
      std::snprintf(out, size, "/%.*s/%.*s/%.*s", rlen, sw().resource.data(), slen, sw().specdir.data(), nlen, e.name);
  return n > 0 && static_cast<size_t>(n) < size;
}

// sysShmid names the object and spectrum_space gives its length, so both must be set beforehand,
// as shmhist_setup does. On null this process's earlier mapping is gone too.
extern "C" void* shmhist_connect(void) {
  char name[64];
  std::snprintf(name, sizeof name, "/shmspectra.%d", *sw().sysShmid);
  const size_t length = *sw().spectrum_space > 0 ? static_cast<size_t>(*sw().spectrum_space) : 0;
  if (spectrum_trace_on(1))
    std::printf("Connect Spectrum shm segment %s key %d length %d\n", name, *sw().sysShmid, *sw().spectrum_space);
  // The old mapping occupies the same fixed address, and MAP_FIXED_NOREPLACE would refuse the new
  // one with EEXIST while it stands.
  if (spectra_map != nullptr) {
    munmap(spectra_map, spectra_length);
    spectra_map = nullptr;
    spectra_length = 0;
  }
  int fd = shm_open(name, O_RDWR, 0);
  if (fd < 0) {
    std::printf("Connect Spectrum: Unable to connect to memory %s (%s)\n", name, std::strerror(errno));
    std::printf("Connect Spectrum: Couldn't find shared memory for %s\n", name);
    return nullptr;
  }
  // A mapping past the object's end would fault on first use; the store's
  // objects are the spectrum server's (root's) or this user's, never
  // another user's.
  struct stat st{};
  int err = fstat(fd, &st) != 0                                                ? errno
            : st.st_uid != 0 && st.st_uid != geteuid()                         ? EPERM
            : length == 0 || static_cast<size_t>(st.st_size) < length ? EINVAL
                                                                                 : 0;
  void* p = MAP_FAILED;
  if (err == 0) {
    // The address is fixed because the table holds plain pointers into this mapping, which another
    // process can follow only if the object sits at the same place there.
    p = mmap(reinterpret_cast<void*>(EB_SPECTRA_ADDRESS), length, PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if (p == MAP_FAILED) err = errno;
    if (p != MAP_FAILED && p != reinterpret_cast<void*>(EB_SPECTRA_ADDRESS)) {
      munmap(p, length);
      p = MAP_FAILED;
      err = EEXIST;
    }
  }
  close(fd);
  if (p == MAP_FAILED) {
    std::printf("Connect Spectrum: Unable to mmap memory %s (%s)\n", name, std::strerror(err));
    std::printf("Addr %p Length %d\n", reinterpret_cast<void*>(EB_SPECTRA_ADDRESS), *sw().spectrum_space);
    std::printf("Connect Spectrum: Couldn't find shared memory for %s\n", name);
    return nullptr;
  }
  spectra_map = p;
  spectra_length = length;
  if (spectrum_trace_on(1))
    std::printf("%s Connect Spectrum shm segment %s addr %p length %d\n", thistask, name, p, *sw().spectrum_space);
  return p;
}

void shmhist_listaddr(const char* name) {
  const int slen = static_cast<int>(strnlen(sw().specdir.data(), sw().specdir.size()));
  if (slen == 0) return;  // no spectrum directory to write the list into
  char path[512];
  std::snprintf(path, sizeof path, "%.*s/.shm%s", slen, sw().specdir.data(), name);
  // The spectrum directory is a setting: the list is put in place whole,
  // never through a link or over another user's file.
  plosk::files::Replacement list;
  std::string why;
  FILE* f = list.open(path, 0644, why) ? list.stream() : nullptr;
  if (f == nullptr) return;
  std::fprintf(f, "Base segment %d userdir %.*s\n", *sw().sysShmid, slen, sw().specdir.data());
  const int n = table_count();
  for (int i = 0; i < n; ++i) {
    const spectable& e = sw().table[i];
    std::fprintf(f, "  spectrum %d: %.*s seg %d base= %p size=%d\n", i, 63, e.name, areas[i].index, e.address,
                 e.space);
  }
  list.commit(why);
}

// Returns 0, or -1 on failure. The steps depend on one another: the server lays out the spectra
// before records are looked up, the records give the length to map, and the mapping gives the base
// for the addresses.
int shmhist_setup() {
  const int n = table_count();
  if (store_client == nullptr) {
    std::printf("%s main_postinitialise: no spectrum store client for %d spectra\n", thistask, n);
    return -1;
  }
  // The server's directory is emptied and laid out whatever the table
  // holds: a set-up without spectra still needs the server.
  int ret = store_client->create_spectra();
  if (ret != 0) return -1;
  if (n == 0) {
    // No stage declared a spectrum: no store records to find, no counts to map.
    *sw().spectrum_space = 0;
    shmhist_listaddr("main");
    return 0;
  }
  int key = store_client->store_key();
  if (key < 0) return -1;
  *sw().sysShmid = key;
  // Each entry with the store record of its own name, so that records of
  // other spectra in the directory never receive its counts.
  long long end = 0;
  for (int i = 0; i < n; ++i) {
    spectable& e = sw().table[i];
    // Cleared before the lookup, so after a failed mapping no entry in use offers a pointer; the
    // count getters and shmhist_zerospectra treat null as no counts.
    e.address = nullptr;
    char path[128];
    StoreArea a{};
    if (!shmhist_server_path(e, path, sizeof path) || !store_client->find_area(path, &a) || a.offset < 0 ||
        a.size <= 0) {
      std::printf("%s: shmhist_connect_main_spectra: %s has no store record\n", thistask, e.name);
      return -1;
    }
    areas[i] = a;
    // The mapping must reach the end of the furthest area, in whatever order the records lie:
    // offset 65536 with size 200 and offset 0 with size 65536 give 65736.
    end = std::max(end, static_cast<long long>(a.offset) + a.size);
  }
  if (end > INT_MAX) return -1;
  *sw().spectrum_space = static_cast<int>(end);
  char* base = static_cast<char*>(shmhist_connect());
  if (base == nullptr && n > 0) return -1;
  for (int i = 0; i < n; ++i) {
    sw().table[i].address = base + areas[i].offset;
    if (spectrum_trace_on(1))
      std::printf("shmhist_connect_main_spectra: %s = %p size %d\n", sw().table[i].name, sw().table[i].address,
                  areas[i].size);
  }
  shmhist_listaddr("main");
  return 0;
}

// ---- the stages' interface -----------------------------------------------

namespace {
// A declaration waiting for hist_address: the name as cut for the table, and where its index goes.
struct Declared {
  char name[34];
  int* slot;
};
Declared declared[EB_MAX_SPECTRA];
int ndeclared = 0;

// Names count to 33 characters: two that differ later share one table entry, and both slots
// receive its index. The slot is written in hist_address, so it must stay valid until then.
int declare(const char* name, int* slot, int prec, int xr, int yr) {
  if (name == nullptr) return -1;
  char cut[34];
  std::snprintf(cut, sizeof cut, "%.33s", name);
  int ret = shmhist_define_spectrum(cut, prec, 0, xr, 0, yr, 0, 0);
  if (ret != 0) return ret;
  if (ndeclared >= EB_MAX_SPECTRA) {
    std::printf("%s: hist_define: %s: too many spectra declared\n", thistask, cut);
    return -1;
  }
  std::memcpy(declared[ndeclared].name, cut, sizeof cut);
  declared[ndeclared].slot = slot;
  ++ndeclared;
  return 0;
}
}  // namespace

extern "C" void hist_init(void) { ndeclared = 0; }

extern "C" int hist1d_define(const char* name, int* slot, int rangex) {
  int ret = declare(name, slot, 4, rangex != 0 ? rangex : 16384, 0);
  if (spectrum_trace_on(0))
    std::printf("%s hist1d_define: %s ptr %p ret %x\n", thistask, name, static_cast<void*>(slot), ret);
  return ret;
}

// Counts are 2 bytes wide; a range of 0 means 1024, so 0 by 0 takes 2048 * 1024 = 2097152 bytes.
extern "C" int hist2d_define(const char* name, int* slot, int rangex, int rangey) {
  int xr = rangex != 0 ? rangex : 1024;
  int yr = rangey != 0 ? rangey : 1024;
  int ret = declare(name, slot, 2, xr, yr);
  if (spectrum_trace_on(0)) std::printf("%s hist2d_define: %s (%d %d) ret %x\n", thistask, name, xr, yr, ret);
  return ret;
}

extern "C" int hist_address(void) {
  // An all-ones pointer marks a declaration without a slot, as null does; the spectrum must still
  // be in the table.
  int* const none = reinterpret_cast<int*>(~uintptr_t{0});
  for (int k = 0; k < ndeclared; ++k) {
    int i = shmhist_address_spectrum(declared[k].name);
    if (spectrum_trace_on(0)) std::printf("%s hist_address: Spectrum %s ret %d\n", thistask, declared[k].name, i);
    if (i < 0) return -1;
    if (declared[k].slot != none && declared[k].slot != nullptr) *declared[k].slot = i;
    if (spectrum_trace_on(0))
      std::printf("%s hist_address: Spectrum[%d] %s spectable %d %p\n", thistask, k, declared[k].name, i,
                  sw().table[i].address);
  }
  return 0;
}

// No bounds check: channel must lie from 0 to one below the range that spectrum_counts1d reports.
extern "C" int hist1d_inc(int32_t* counts, int channel) {
  counts[channel] += 1;
  return 0;
}

extern "C" int hist2d_inc(uint16_t* counts, int x, int y, int rangey) {
  // y runs fastest: with rangey 1024, x 2 and y 3 land on 2051. rangey must be the defined y
  // range, not the one rounded up for the space. A count goes from 65535 back to 0.
  counts[y + x * rangey] += 1;
  return 0;
}

// Null until shmhist_setup has placed the spectrum, or when the entry is not a one-dimensional one
// of 4-byte counts; *channels is then left unset. The pointer is usable where the spectrum object
// is mapped.
int32_t* spectrum_counts1d(int index, int* channels) {
  if (index <= 0 || index >= table_count()) return nullptr;
  const spectable& e = sw().table[index];
  if (e.address == nullptr || e.precision != 4 || e.dimensions != 1 || e.ranges[0] <= 0) return nullptr;
  *channels = e.ranges[0];
  return static_cast<int32_t*>(e.address);
}

uint16_t* spectrum_counts2d(int index, int* xchannels, int* ychannels) {
  if (index <= 0 || index >= table_count()) return nullptr;
  const spectable& e = sw().table[index];
  if (e.address == nullptr || e.precision != 2 || e.dimensions != 2 || e.ranges[0] <= 0 || e.ranges[1] <= 0)
    return nullptr;
  *xchannels = e.ranges[0];
  *ychannels = e.ranges[1];
  return static_cast<uint16_t*>(e.address);
}

// ---- map files -----------------------------------------------------------

namespace {
// Kept so that map_tidy can undo a mapping: address is the true start, 512 bytes before the
// pointer handed out.
struct Mapped {
  void* address;
  size_t length;
  int fd;
};
Mapped maps[EB_MAX_SPECTRA];
int nmaps = 0;
}  // namespace

extern "C" void map_init(void) { nmaps = 0; }

// Returns a pointer 512 bytes into the file, and size counts the bytes after that: size 100 needs
// a file of at least 612. The file must exist; none is created.
extern "C" void* map_address(const char* name, int size) {
  if (name == nullptr || size < 0) return nullptr;
  char path[512];
  std::snprintf(path, sizeof path, "%.*s/maps/%s", static_cast<int>(strnlen(sw().specdir.data(), sw().specdir.size())),
                sw().specdir.data(), name);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    std::printf("map_address open: filename %s errno %d \n", path, err);
    // printf may have changed errno, which perror reads.
    errno = err;
    std::perror("map_address open");
    return nullptr;
  }
  const size_t length = static_cast<size_t>(size) + 512;
  struct stat st{};
  // A file shorter than the mapping would fault on first use.
  int err = fstat(fd, &st) != 0 ? errno : (static_cast<size_t>(st.st_size) < length ? EINVAL : 0);
  void* p = MAP_FAILED;
  if (err == 0 && nmaps < EB_MAX_SPECTRA) {
    p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) err = errno;
  } else if (err == 0) {
    // The record table is full, and map_tidy could not undo a mapping that has no record.
    err = EMFILE;
  }
  if (p == MAP_FAILED) {
    std::printf("map_address mmap: filename %s errno %d \n", path, err);
    errno = err;
    std::perror("map_address mmap");
    close(fd);
    return nullptr;
  }
  maps[nmaps++] = Mapped{p, length, fd};
  return static_cast<char*>(p) + 512;
}

extern "C" void map_tidy(void) {
  for (int k = 0; k < nmaps; ++k) {
    munmap(maps[k].address, maps[k].length);
    close(maps[k].fd);
  }
  nmaps = 0;
}

// Closes fd even when munmap fails; the result reports the munmap alone.
extern "C" int unmap_address(int fd, void* address, int size) {
  int ret = munmap(address, static_cast<size_t>(size));
  close(fd);
  return ret == 0 ? 0 : -1;
}

extern "C" int map1d_define(const char* name, unsigned char** /*slot*/, int /*base*/, int range) {
  if (spectrum_trace_on(0)) std::printf("%s map1d_define: %s ret %x\n", thistask, name, 0);
  (void)range;
  return 0;
}

extern "C" int map2d_define(const char* name, unsigned char** /*slot*/, int /*xbase*/, int rangex, int /*ybase*/,
                            int rangey) {
  if (spectrum_trace_on(0))
    std::printf("%s map2d_define: %s (%d %d) ret %x\n", thistask, name, rangex != 0 ? rangex : 1024,
                rangey != 0 ? rangey : 1024, 0);
  return 0;
}

}  // namespace eb
