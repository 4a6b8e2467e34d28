// The layout of a store entry: areas in record order, the spectrum object
// attached at the new size, counts of areas that keep their size moved
// with them and new areas cleared.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fault_guard.h"
#include "korbast.h"
#include "shm_store_internal.h"

using namespace pellorin::store;

namespace {

// Zeroes bytes of a shared mapping; whole pages are handed back to the
// object's file system instead of being written.
void clear_range(uint8_t* base, uint64_t mapped, uint64_t offset, uint64_t length) {
  if (offset >= mapped || length == 0) return;
  length = std::min(length, mapped - offset);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t first = (offset + page - 1) / page * page;
  uint64_t last = (offset + length) / page * page;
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
  std::vector<bool> carried(shm::kRecords, false);
  std::vector<int> down, up;
  for (int i = 0; i < shm::kRecords; ++i) {
    const Area& o = old[i];
    const Area& n = next[i];
    if (!n.placed || !o.placed || o.size != n.size || uint64_t(o.offset) + o.size > old_len) continue;
    carried[i] = true;
    if (n.offset < o.offset) down.push_back(i);
    if (n.offset > o.offset) up.push_back(i);
  }
  for (int i : down) memmove(base + next[i].offset, base + old[i].offset, next[i].size);
  for (auto it = up.rbegin(); it != up.rend(); ++it)
    memmove(base + next[*it].offset, base + old[*it].offset, next[*it].size);
  for (int i = 0; i < shm::kRecords; ++i) {
    if (!next[i].placed || carried[i] || next[i].offset >= old_len) continue;
    const uint64_t end = std::min<uint64_t>(uint64_t(next[i].offset) + next[i].size, old_len);
    clear_range(base, mapped, next[i].offset, end - next[i].offset);
  }
}

}  // namespace

namespace pellorin::store {

// Lays out the current entry's areas in record order and attaches (and with
// `create` creates) the spectrum object at the new size.  Counts of areas
// that keep their size move with them; newly placed areas start zeroed.
int lay_out(bool create) {
  Local* l = current_local();
  if (!l) return kSegmentFailure;
  const int key = userentry;
  UserObject* u = l->user;
  std::vector<Area> next(shm::kRecords);
  uint64_t total = 0;
  for (int i = 0; i < shm::kRecords; ++i) {
    SHM_SPEC_DESC& r = u->spectrum[i];
    if (r.chars == 0) {
      if (create) r.shmdesc_offset = 0;
      continue;
    }
    next[i] = Area{static_cast<uint32_t>(total), r.size, true};
    total += r.size;
    // A first attach logs its records only with logging on; "CreateAll"
    // always does.
    if (create || sasLogging)
      log_line(2, "Shared memory segment creation", fmt("size=%08x [spec %d]", r.size, i).c_str(), "");
  }
  if (total > UINT32_MAX) {
    errmsg = "Shared memory segment creation";
    log_line(4, "Shared memory segment creation", fmt("size=%llx", (unsigned long long)total).c_str(), "");
    return kSegmentFailure;
  }

  // Where the present counts are: this process's own layout, or (after a
  // restart) the offsets recorded in the object's records, each checked
  // against the object's size before a byte is moved.
  const std::string name = object_name(shm::kSpectraPrefix, key);
  std::vector<Area> old = l->areas;
  uint64_t old_len = l->spectra_len;
  if (!l->spectra) {
    old.assign(shm::kRecords, Area{});
    old_len = 0;
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_uid == geteuid() || st.st_uid == 0)) {
      // Areas lie within 32-bit offsets: nothing beyond is carried along.
      old_len = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), UINT32_MAX);
      for (int i = 0; i < shm::kRecords; ++i) {
        const SHM_SPEC_DESC& r = u->spectrum[i];
        if (r.chars != 0 && r.shmdesc_index == 0) old[i] = Area{r.shmdesc_offset, r.size, true};
      }
    }
    if (fd >= 0) close(fd);
  }
  // Attach at the larger of the two sizes with every page reserved, move
  // the areas in place, clear what is new, then give the object its final
  // size.  A store the file system cannot hold fails here, before anything
  // moved: the present layout and mapping stay as they are.
  const uint64_t work = std::max<uint64_t>(total, old_len);
  last_object_error = 0;
  void* p = connect_spectra(key, static_cast<uint32_t>(work), true);
  if (!p && create && last_object_error == 0) p = create_spectrum_segment(key, static_cast<uint32_t>(total));
  if (!p) {
    if (last_object_error == ENOSPC)
      sasSetError(kSegmentFailure & 0xFFFF,
                  fmt("Shared memory segment creation failed: /dev/shm cannot hold the store (%llu bytes); "
                      "free space there or delete spectra, then lay out the store again",
                      static_cast<unsigned long long>(work))
                      .c_str());
    else
      errmsg = "Shared memory segment creation";
    return kSegmentFailure;
  }
  forget_spectra(*l);
  if (!plosk::server::guarded([&] { move_areas(static_cast<uint8_t*>(p), work, old, old_len, next); })) {
    // The object was shrunk by someone else while the areas moved.
    munmap(p, map_length(static_cast<uint32_t>(work)));
    p = connect_spectra(key, static_cast<uint32_t>(total), false);
  } else if (work != total) {
    munmap(p, map_length(static_cast<uint32_t>(work)));
    p = connect_spectra(key, static_cast<uint32_t>(total), false);
  }
  // Clearing handed pages back: take them again.
  const bool backed = p && reserve_spectra(key, static_cast<uint32_t>(total)) == 0;

  for (int i = 0; i < shm::kRecords; ++i) {
    SHM_SPEC_DESC& r = u->spectrum[i];
    if (!next[i].placed) continue;
    r.shmdesc_offset = next[i].offset;
    r.shmdesc_index = 0;
  }
  pShmSeg->addr = marker(p);
  pShmSeg->shmkey = key;
  pShmSeg->size = static_cast<uint32_t>(total);
  log_line(2, "Shared memory segment creation", fmt("size=%08x [seg %d]", static_cast<uint32_t>(total), key).c_str(),
           "");
  if (!p) {
    keep_records(*l);
    errmsg = "Shared memory segment creation";
    return kSegmentFailure;
  }
  l->spectra = static_cast<uint8_t*>(p);
  l->spectra_len = static_cast<uint32_t>(total);
  l->mapped_len = map_length(static_cast<uint32_t>(total));
  l->areas = std::move(next);
  keep_records(*l);
  if (!backed) {
    sasSetError(kSegmentFailure & 0xFFFF,
                "Shared memory segment creation failed: /dev/shm cannot hold the store; free space there, then "
                "lay out the store again");
    return kSegmentFailure;
  }
  return 0;
}

}  // namespace pellorin::store

extern "C" {

int attachSpectrumBase(void) { return lay_out(false); }

int shmCreateSegments(void) {
  if (!current_local()) return kSegmentFailure;
  pShmSys->usage = 1;
  return lay_out(true);
}

}  // extern "C"
