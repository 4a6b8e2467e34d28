// Name listing of the shared-memory server.  The empty path lists the
// directories of the users that have a store, in one reply; any other path
// lists the spectra of the caller's store in record order, a page at a time,
// optionally filtered by a pattern.  A spectrum entry's cookje is its
// ordinal in the listing (from 1); a request that continues with the cookje
// of the last entry it received goes on with the next entry.
//
// Each user keeps where its last listing stopped, recorded only for entries
// that went into a reply: a continuation of that listing resumes at the
// saved record, any other one counts its way from the first record, so
// clients that page at the same time never disturb each other.
//
// The store's records can be written (and the user object shrunk) by other
// processes: names are copied out of the records, bounded, and the walk
// runs under the fault guard.
#include "names.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "fault_guard.h"
#include "korbast.h"
#include "sas_listing.h"
#include "sas_match.h"
#include "shm_store.h"
#include "users.h"

namespace shm = plosk::shm;

namespace {

// Copies of the names of the reply being built; the entries point here
// until the reply is sent.
char names[SAS_LISTING_ENTRIES][shm::kMaxDirectory + 2];

// The directories of the users that have a store, from the control table.
class DirectoryNames final : public sasproto::ListingSource {
 public:
  bool next(RDN_LIST* e) override {
    for (; i_ < shm::kEntries; ++i_) {
      const SHM_SYS_DESC& d = sysShmAddr[i_];
      if (d.uid == 0) continue;
      char* name = names[sent_];
      const size_t n = strnlen(d.directory, shm::kMaxDirectory);
      memcpy(name, d.directory, n);
      name[n] = '\0';
      if (announced_ != i_ && (sasDebug & SAS_DEBUG_LISTING))
        sasDebugMessage("shmGetPathList: i %d uid %d directory %s\n", i_, d.uid, name);
      announced_ = i_;
      e->name = name;
      e->type = SAS_DIRECTORY;
      e->cookje = static_cast<::cookje>(sent_);
      return true;
    }
    return false;
  }
  void sent() override {
    ++i_;
    ++sent_;
  }

 private:
  int i_ = 0;
  int sent_ = 0;
  int announced_ = -1;
};

// The spectra of the current store whose full name matches the path.
class SpectrumNames final : public sasproto::ListingSource {
 public:
  SpectrumNames(const char* path, const char* directory, uint32_t cookie, int start, uint32_t counted)
      : path_(path), directory_(directory), cookie_(cookie), index_(start), count_(counted),
        everything_(!sasproto::is_listing_pattern(path)) {}

  // The next matching record at or after the position whose ordinal is
  // cookie + entries sent; matching records before that ordinal are
  // counted and passed over.
  bool next(RDN_LIST* e) override {
    const uint32_t n = cookie_ + static_cast<uint32_t>(sent_);
    if (sasDebug & SAS_DEBUG_LISTING) sasDebugMessage("sasGetSpName: n=%u start=%d loop=%u %s\n", n, index_, count_, path_);
    for (int i = index_; i < shm::kRecords; ++i) {
      SHM_SPEC_DESC r;
      memcpy(&r, &shmSpecDesc[i], sizeof r);
      // Free records, and records whose length no name can have.
      if (r.chars == 0 || r.chars > shm::kMaxName) continue;
      char* name = names[sent_];
      const size_t len = strnlen(r.name, r.chars);
      memcpy(name, r.name, len);
      name[len] = '\0';
      if (!everything_) {
        snprintf(full_, sizeof full_, "%s/%s", directory_, name);
        if (sasPatternMatch(path_, full_) != 0) continue;
      }
      if (count_ != n) {
        ++count_;
        continue;
      }
      if (sasDebug & SAS_DEBUG_LISTING) sasDebugMessage("sasGetSpName: n=%u loop=%d %s offset %u\n", n, i, name, r.shmdesc_offset);
      found_ = i;
      e->name = name;
      e->type = SAS_SPECTRUM;
      e->cookje = n + 1;
      return true;
    }
    if (sasDebug & SAS_DEBUG_LISTING) sasDebugMessage("sasGetSpName: n=%u loop=%d\n", n, shm::kRecords);
    index_ = shm::kRecords;
    return false;
  }

  void sent() override {
    index_ = found_ + 1;
    ++count_;
    ++sent_;
  }

  void step(int entries, uint32_t remaining) override {
    if (sasDebug & SAS_DEBUG_LISTING) sasDebugMessage("ReadNames: cookie %u n %d count %u\n", cookie_, entries, remaining);
  }

  int index() const { return index_; }
  uint32_t counted() const { return count_; }

 private:
  const char* path_;
  const char* directory_;
  uint32_t cookie_;
  int index_;
  uint32_t count_;
  bool everything_;
  int sent_ = 0;
  int found_ = -1;
  char full_[shm::kMaxDirectory + shm::kMaxName + 3];
};

// Where a listing of `path` in the current store with `cookie` starts:
// the saved position when it continues the user's last listing there,
// else the first record (the skipped ordinals are counted again).
void start_of(const pellorin::ListingPosition* saved, const std::string& directory, const char* path,
              uint32_t cookie, int* index, uint32_t* counted) {
  *index = 0;
  *counted = 0;
  if (cookie == 0 || !saved || !saved->valid) return;
  if (saved->entry != userentry || saved->directory != directory || saved->path != path) return;
  if (saved->count != cookie) return;
  *index = saved->index;
  *counted = saved->count;
}

int shmGetPathList(RDN_LIST* buffer, uint32_t count, bool_t* end) {
  *end = TRUE;
  if (!sysShmAddr) return 0;
  DirectoryNames source;
  sasproto::fill_listing(buffer, SAS_LISTING_ENTRIES, count, sasproto::kShmServerCharge, source);
  return 0;
}

}  // namespace

extern "C" int sasReadNames(const char* path, RDN_LIST* buffer, uint32_t count, bool_t* end, uint32_t cookie) {
  if (!path) path = "";
  SASerrno = 0;
  *end = FALSE;
  memset(buffer, 0, sizeof(RDN_LIST) * SAS_LISTING_ENTRIES);
  if (*path == '\0') return shmGetPathList(buffer, count, end);
  if (!pShmSys || !shmSpecDesc) {
    *end = TRUE;
    return 0;
  }
  const std::string directory(pShmSys->directory, strnlen(pShmSys->directory, shm::kMaxDirectory));
  pellorin::ListingPosition* saved = pellorin::listing_position();
  int index = 0;
  uint32_t counted = 0;
  start_of(saved, directory, path, cookie, &index, &counted);

  SpectrumNames source(path, directory.c_str(), cookie, index, counted);
  sasproto::ListingPage page;
  const bool whole = plosk::server::guarded(
      [&] { page = sasproto::fill_listing(buffer, SAS_LISTING_ENTRIES, count, sasproto::kShmServerCharge, source); });
  if (!whole) {
    memset(buffer, 0, sizeof(RDN_LIST) * SAS_LISTING_ENTRIES);
    if (saved) saved->valid = false;
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, path, "", "Shm segment connection failure");
    return -1;
  }
  if (page.end && (sasDebug & SAS_DEBUG_LISTING))
    sasDebugMessage("ReadNames: cookie %u n %d info NULL\n", cookie, page.entries);
  if (page.too_small()) {
    sasFail(SAS_COUNT_TOO_SMALL, SAS_SEV_WARNING, path, "", "Count too small");
    return -1;
  }
  *end = page.end ? TRUE : FALSE;
  if (saved) {
    saved->valid = true;
    saved->entry = userentry;
    saved->directory = directory;
    saved->path = path;
    saved->index = source.index();
    saved->count = source.counted();
  }
  if (sasDebug & SAS_DEBUG_LISTING)
    sasDebugMessage("SAS: read names returning cookie = %u\n", cookie + static_cast<uint32_t>(page.entries));
  return 0;
}
