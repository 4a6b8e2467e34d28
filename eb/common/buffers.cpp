// Buffer pools and the rings that hand pool buffers from producers to
// consumers.  A ring is an index record, a slot array (and a length array
// where the ring carries data) in the control block and a counting semaphore
// whose value is the number of filled slots.  One semaphore used as a lock
// guards the indices of every ring.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ebcommon.h"
#include "settings.h"

namespace eb {

namespace {

// ---- pools ---------------------------------------------------------------

enum Pool { RAW, OUTPUT, PREFILTER, CLUSTER, NPOOLS };

// This process's view of one shared pool. Ring slots carry plain pointers into the pools, so
// processes that exchange buffers need a pool at the same address; that is why a wanted address is
// kept beside the one obtained.
struct PoolMap {
  const char* name;
  uintptr_t address;
  void* mapped;
  size_t length;
};

// Indexed by Pool, so the rows must stay in the order of the enumerators.
PoolMap pools[NPOOLS] = {
    {"/vknrawdatabuffers", EB_RAWDATA_ADDRESS, nullptr, 0},
    {"/vknoutputbuffers", EB_OUTPUT_ADDRESS, nullptr, 0},
    {"/vknprefilterbuffers", EB_PREFILTER_ADDRESS, nullptr, 0},
    {"/vknclusterbuffers", EB_CLUSTER_ADDRESS, nullptr, 0},
};

// Maps a pool of `length` bytes, reusing this process's mapping of it when
// the length is unchanged.
void* attach_pool(Pool k, size_t length) {
  PoolMap& p = pools[k];
  // Lengths are compared in steps of 1024 bytes: 1500 becomes 2048, so a later request for 2000
  // bytes keeps the mapping and one for 2049 replaces it.
  size_t rounded = (length + 1023) / 1024 * 1024;
  if (p.mapped != nullptr && p.length == rounded) return p.mapped;
  // The old mapping goes first, as the new one is asked for at the same address.
  if (p.mapped != nullptr) munmap(p.mapped, p.length);
  p.mapped = create_shared_memory(p.name, reinterpret_cast<void*>(p.address), length);
  // A failed mapping leaves null and 0, so the next call tries again and in_pool answers false
  // meanwhile.
  p.length = p.mapped != nullptr ? rounded : 0;
  return p.mapped;
}

// True when all of the bytes lie inside this process's mapping; false for a pool this process has
// not mapped.
bool in_pool(Pool k, const void* buffer, size_t bytes) {
  const auto* b = static_cast<const char*>(buffer);
  const auto* base = static_cast<const char*>(pools[k].mapped);
  return base != nullptr && b >= base && b + bytes <= base + pools[k].length;
}

}  // namespace

// Works from the pool base and sizes in the control block, not from this process's own mapping
// record. The pointer must be the start of a buffer: with buffers of 1000 bytes an offset of 2000
// passes and 2500 does not.
bool is_cluster_buffer(const void* b) {
  const auto* p = static_cast<const char*>(ebsh->clusterbufferspace);
  const auto* q = static_cast<const char*>(b);
  const long size = ebsh->maxclusterbuffersize;
  return p != nullptr && size > 0 && q >= p && q < p + static_cast<long>(ebsh->maxclusterbuffers) * size &&
         (q - p) % size == 0;
}

namespace {

// ---- rings ---------------------------------------------------------------

struct Ring {
  // A short-lived view built for each operation. It points at the indices, slots and semaphore in
  // the control block, so copying a Ring copies no ring state and a change made through one view
  // is seen through the others.
  data_transfer* idx;
  void** slots;
  int* lengths;  // null for rings without data lengths
  int nslots;    // entries of the slot array
  sem_t* sem;
  int bound;     // an index wraps to 0 when it reaches the bound
  // When false, the get moves start without the lock, so such a ring can have just one taker at a
  // time; two would read the same slot.
  bool locked;   // the get takes the access lock
};

// One position more than there are buffers, so that a ring holding all of them does not end with
// start equal to end, which would look empty. A count of 10 in 64 slots gives 11; a count of 100
// is held at the array size and gives 64.
int wrap_bound(int count, int nslots) { return std::clamp(count, 0, nslots - 1) + 1; }

Ring raw_free() {
  return {&ebsh->rawdatafree, ebsh->rawdatafreebuffers, nullptr, EB_RAWDATA_SLOTS,
          &ebsh->rawdatabufferfree_sem_key, EB_RAWDATA_SLOTS, true};
}
Ring raw_ready() {
  return {&ebsh->rawdataready, ebsh->rawdatareadybuffers, ebsh->rawdatalength, EB_RAWDATA_SLOTS,
          &ebsh->rawdatabufferready_sem_key, EB_RAWDATA_SLOTS, true};
}
// Worked out from the setting at each use, so a changed setting moves the wrap point at once;
// prefilter_init sets the indices back to match the setting it has bounded.
int prefilter_bound() { return wrap_bound(ebsh->maxprefilterbuffers, EB_PREFILTER_SLOTS); }
Ring prefilter1_free() {
  return {&ebsh->prefilter1free, ebsh->prefilter1freebuffers, nullptr, EB_PREFILTER_SLOTS,
          &ebsh->prefilter1bufferfree_sem_key, prefilter_bound(), false};
}
Ring prefilter2_free() {
  return {&ebsh->prefilter2free, ebsh->prefilter2freebuffers, nullptr, EB_PREFILTER_SLOTS,
          &ebsh->prefilter2bufferfree_sem_key, prefilter_bound(), false};
}
Ring prefilter1_ready() {
  return {&ebsh->prefilter1ready, ebsh->prefilter1readybuffers, ebsh->prefilter1length, EB_PREFILTER_SLOTS,
          &ebsh->prefilter1bufferready_sem_key, prefilter_bound(), false};
}
Ring prefilter2_ready() {
  return {&ebsh->prefilter2ready, ebsh->prefilter2readybuffers, ebsh->prefilter2length, EB_PREFILTER_SLOTS,
          &ebsh->prefilter2bufferready_sem_key, prefilter_bound(), false};
}
// Unlike the other prefilter rings, this one has its get take the access lock.
Ring prefilter_ready() {
  return {&ebsh->prefilterready, ebsh->prefilterreadybuffers, ebsh->prefilterlength, EB_PREFILTER_SLOTS,
          &ebsh->prefilterbufferready_sem_key, prefilter_bound(), true};
}
Ring prefilter_free() {
  return {&ebsh->prefilterfree, ebsh->prefilterfreebuffers, nullptr, EB_PREFILTER_SLOTS,
          &ebsh->prefilterbufferfree_sem_key, prefilter_bound(), false};
}
Ring cluster_free() {
  return {&ebsh->clusterfree, ebsh->clusterfreebuffers, nullptr, EB_CLUSTER_SLOTS,
          &ebsh->clusterbufferfree_sem_key, EB_CLUSTER_SLOTS, true};
}
// The cluster ready ring's slots are the three ClusterQ_slot arrays, which
// its own put and get handle; this record serves its reports.
Ring cluster_ready() {
  return {&ebsh->clusterready, nullptr, nullptr, EB_CLUSTER_SLOTS, &ebsh->clusterbufferready_sem_key,
          EB_CLUSTER_SLOTS, true};
}
Ring output_free(int s) {
  return {&ebsh->outputfree[s], ebsh->outputfreebuffers[s], nullptr, EB_OUTPUT_SLOTS,
          &ebsh->outputbufferfree_sem_key[s], EB_OUTPUT_SLOTS, true};
}
// Each stream has its own indices and slots, but all streams post the same semaphore. Its value is
// therefore the sum over the streams, and a taker has to search for the stream that holds the
// entry.
Ring output_ready(int s) {
  return {&ebsh->outputready[s], ebsh->outputreadybuffers[s], ebsh->outputlength[s], EB_OUTPUT_SLOTS,
          &ebsh->outputbufferready_sem_key, wrap_bound(ebsh->maxoutputbuffers, EB_OUTPUT_SLOTS), true};
}

// The stream matters for the two output rings alone and must already be in range there, as it
// indexes the per-stream arrays.
Ring ring_of(RingName ring, int stream) {
  switch (ring) {
    case RingName::RAW_FREE: return raw_free();
    case RingName::RAW_READY: return raw_ready();
    case RingName::PREFILTER1_FREE: return prefilter1_free();
    case RingName::PREFILTER1_READY: return prefilter1_ready();
    case RingName::PREFILTER2_FREE: return prefilter2_free();
    case RingName::PREFILTER2_READY: return prefilter2_ready();
    case RingName::PREFILTER_FREE: return prefilter_free();
    case RingName::PREFILTER_READY: return prefilter_ready();
    case RingName::CLUSTER_FREE: return cluster_free();
    case RingName::CLUSTER_READY: return cluster_ready();
    case RingName::OUTPUT_FREE: return output_free(stream);
    case RingName::OUTPUT_READY: return output_ready(stream);
  }
  // Reached by a value that is none of the enumerators.
  return raw_free();
}

// A signal can interrupt the wait; without the repeat the caller would go on as if it held the
// lock.
void lock(sem_t* access) {
  while (sem_wait(access) != 0 && errno == EINTR) {
  }
}
void unlock(sem_t* access) { sem_post(access); }
void lock() { lock(&ebsh->bufferaccess_sem_key); }
void unlock() { unlock(&ebsh->bufferaccess_sem_key); }

// The access lock for work outside the puts and gets (resets of rings that
// are in use, reports, the semaphores' end), waited for at most 1 s: a
// worker killed while it held the lock must not stop a STOP, a report or the
// exit path for good.  False when the work goes on without it.
constexpr int kOtherLockSlices = 100;
bool lock_bounded() { return sema_trywait(&ebsh->bufferaccess_sem_key, kOtherLockSlices) == 0; }

// Holds the access lock for a reset of rings that other threads and
// processes use (not for the master's first set-up, which comes before the
// lock exists).
// The ring report (report section below).
void print_buffer_info(bool locked);

class ResetLock {
 public:
  // A fresh set-up and a wait that ran out both leave held_ false, so the destructor posts only a
  // lock that was taken. An extra post would raise the lock's count to 2 and let two holders in
  // together.
  explicit ResetLock(bool fresh) : held_(!fresh && lock_bounded()) {}
  ~ResetLock() {
    if (held_) unlock();
  }
  ResetLock(const ResetLock&) = delete;
  ResetLock& operator=(const ResetLock&) = delete;

 private:
  bool held_;
};

// An index read from the block, kept inside the slot array whatever another
// process left there.
int slot_index(int i, int nslots) { return i >= 0 && i < nslots ? i : 0; }
// With a bound of 11, index 9 goes to 10 and 10 goes to 0. The test is >= so that an index left
// beyond a lowered bound also returns to 0.
int advance(int i, int bound) { return i + 1 >= bound ? 0 : i + 1; }

struct Put {
  int ret;  // result of the semaphore post
  int i;    // new end index
};

// Fills the slot at end and moves end under the lock, then posts. The post has to come last: a
// taker woken by it goes straight to the slot. There is no test for a full ring, so the buffers in
// circulation must not outnumber the ring's positions.
Put put_under(sem_t* access, const Ring& r, void* buffer, int length) {
  lock(access);
  int i = slot_index(r.idx->end, r.nslots);
  r.slots[i] = buffer;
  if (r.lengths != nullptr) r.lengths[i] = length;
  int e = advance(i, r.bound);
  r.idx->end = e;
  unlock(access);
  return {sem_post(r.sem), e};
}
Put put(const Ring& r, void* buffer, int length) { return put_under(&ebsh->bufferaccess_sem_key, r, buffer, length); }

// Takes the slot at `start`, under the lock when `access` is given.
void* take_under(sem_t* access, const Ring& r, int* length, int* newstart) {
  // The caller must already have taken one count from the ring's semaphore; nothing here checks
  // that the slot is filled.
  if (access != nullptr) lock(access);
  int i = slot_index(r.idx->start, r.nslots);
  void* buffer = r.slots[i];
  // A ring without a length array reports 0.
  if (length != nullptr) *length = r.lengths != nullptr ? r.lengths[i] : 0;
  int s = advance(i, r.bound);
  r.idx->start = s;
  if (access != nullptr) unlock(access);
  *newstart = s;
  return buffer;
}
// The lock only for rings whose get holds it.
void* take(const Ring& r, int* length, int* newstart) {
  return take_under(r.locked ? &ebsh->bufferaccess_sem_key : nullptr, r, length, newstart);
}

enum class Got { TAKEN, STOPPED, FAILED };
enum class StopTest { NONE, BEFORE, AFTER };

// The buffer and i have meaning after TAKEN, err after FAILED; otherwise they are null and 0.
struct Get {
  Got what;
  void* buffer;
  int i;    // new start index
  int err;  // errno of a failed wait
};

// Waits in 10-ms slices for a filled slot.  The stop condition is tested
// before every slice (producers asking for free buffers stop at once) or
// after every empty slice (consumers drain what is queued first: a producer
// queues its last buffer before it ends its run, so once the end is seen
// the ring is looked at once more, and what came meanwhile is taken).
template <class Stop>
Get get(const Ring& r, int* length, StopTest when, Stop stop) {
  for (;;) {
    if (when == StopTest::BEFORE && stop()) return {Got::STOPPED, nullptr, 0, 0};
    // The stop is sampled before the ring is looked at. Sampled afterwards, a buffer queued
    // between the look and the test would be left behind. With three buffers queued and the stop
    // already true, three calls return them and the fourth answers STOPPED.
    const bool ended = when == StopTest::AFTER && stop();
    int rc = sema_trywait(r.sem, ended ? 0 : 1);
    if (rc == 0) {
      Get g{Got::TAKEN, nullptr, 0, 0};
      g.buffer = take(r, length, &g.i);
      return g;
    }
    // -2 is a failed wait, and errno is saved at once because later calls may change it. Another
    // non-zero result is an empty slice, and the loop goes round again unless the end was seen.
    if (rc == -2) return {Got::FAILED, nullptr, 0, errno};
    if (ended) return {Got::STOPPED, nullptr, 0, 0};
  }
}

int system_state() { return state_read(ebsh->systemState); }
bool flushed_or_stopping() {
  int s = system_state();
  return s == FLUSHED || s == STOPPING;
}
// Both conditions are needed: a consumer goes on waiting while the system is GOING, and also
// afterwards until the stage named by the word is past FLUSHING, because that stage may still
// queue buffers.
bool not_going_and(const volatile int& word) {
  return system_state() != GOING && state_read(word) > FLUSHING;
}

// Same trace shape for most rings.
void trace_put(const char* name, const Put& p, void* buffer) {
  if (ring_trace_on()) std::printf("%s: ret %d i %d addr %p\n", name, p.ret, p.i, buffer);
}
void trace_get(const char* name, const Get& g) {
  if (!ring_trace_on()) return;
  if (g.what == Got::TAKEN)
    std::printf("%s: i %d addr %p ready\n", name, g.i, g.buffer);
  else if (g.what == Got::FAILED)
    std::printf("%s: trywait errno=%d\n", name, g.err);
  else
    std::printf("%s: Not going!\n", name);
}

// The members of the family: a put queues, traces and answers 1; a free-ring
// get answers what it took (traced) or null; a ready-ring get traces its
// outcome and answers what it took or null.
int put_traced(const char* name, const Ring& r, void* buffer, int length = 0) {
  // The result of the semaphore post shows in the trace and nowhere else.
  trace_put(name, put(r, buffer, length), buffer);
  return 1;
}
void* free_taken(const char* name, const Get& g) {
  if (g.what != Got::TAKEN) return nullptr;
  if (ring_trace_on()) std::printf("%s: i %d addr %p ready\n", name, g.i, g.buffer);
  return g.buffer;
}
void* ready_taken(const char* name, const Get& g) {
  trace_get(name, g);
  return g.what == Got::TAKEN ? g.buffer : nullptr;
}

// A semaphore of a ring set up afresh: initialised at the master's set-up;
// emptied in place when a ring is reset while other processes may wait on
// it (initialising a semaphore that has waiters is undefined).
void reset_semaphore(sem_t* s, bool fresh) {
  if (fresh) {
    sem_init(s, 1, 0);
  } else {
    // Takes counts until none is left, so that the posts that follow start from 0 and the value
    // again equals the number of filled slots.
    while (sem_trywait(s) == 0) {
    }
  }
}
// One post for each slot filled by hand, as these slots did not go through put; a count of 0 posts
// nothing.
void post_n(sem_t* s, int n) {
  for (int k = 0; k < n; ++k) sem_post(s);
}

// Puts all raw buffers back on the free ring and empties the ready ring. With 8 buffers, slots
// 0..7 are filled, the free end is 8 and the free semaphore 8. No stage may still hold a buffer
// when this runs, or its later put would queue that buffer a second time.
int rawdata_init(bool fresh) {
  ResetLock held(fresh);
  // Bounded before it is read, since max limits the slots filled, the end index and the number of
  // posts.
  bound_pool_setting(&ebsh->maxrawdatabuffers);
  const int max = ebsh->maxrawdatabuffers;
  reset_semaphore(&ebsh->rawdatabufferfree_sem_key, fresh);
  reset_semaphore(&ebsh->rawdatabufferready_sem_key, fresh);
  for (int k = 0; k < EB_RAWDATA_SLOTS; ++k) ebsh->rawdatafreebuffers[k] = k < max ? ebsh->rawdatabuffers[k] : nullptr;
  ebsh->rawdatafree.start = 0;
  // If max is the whole slot array this end lies one past it, and slot_index turns it into 0 at
  // the next put.
  ebsh->rawdatafree.end = max;
  ebsh->rawdataready.start = 0;
  ebsh->rawdataready.end = 0;
  // Posted last, so that a waiting taker wakes to slots and indices that are already set.
  post_n(&ebsh->rawdatabufferfree_sem_key, max);
  return 0;
}

// Splits one pool between the two prefilters and empties the four other rings. With a setting of
// 10, prefilter 1 gets buffers 0..9 and prefilter 2 gets 10..19, which is why the pool holds twice
// the setting.
int prefilter_init(bool fresh) {
  ResetLock held(fresh);
  bound_pool_setting(&ebsh->maxprefilterbuffers);
  const int max = ebsh->maxprefilterbuffers;
  for (sem_t* s : {&ebsh->prefilterbufferfree_sem_key, &ebsh->prefilterbufferready_sem_key,
                   &ebsh->prefilter1bufferfree_sem_key, &ebsh->prefilter1bufferready_sem_key,
                   &ebsh->prefilter2bufferfree_sem_key, &ebsh->prefilter2bufferready_sem_key})
    reset_semaphore(s, fresh);
  for (int k = 0; k < EB_PREFILTER_SLOTS; ++k) {
    ebsh->prefilter1freebuffers[k] = k < max ? ebsh->prefilterbuffers[k] : nullptr;
    ebsh->prefilter2freebuffers[k] = k < max ? ebsh->prefilterbuffers[max + k] : nullptr;
    // This free ring starts empty, with no posts; it gains buffers through
    // prefilter_free_buffer_put alone.
    ebsh->prefilterfreebuffers[k] = nullptr;
  }
  ebsh->prefilter1free.start = 0;
  ebsh->prefilter1free.end = max;
  ebsh->prefilter2free.start = 0;
  ebsh->prefilter2free.end = max;
  for (data_transfer* d : {&ebsh->prefilter1ready, &ebsh->prefilter2ready, &ebsh->prefilterready,
                           &ebsh->prefilterfree}) {
    d->start = 0;
    d->end = 0;
  }
  post_n(&ebsh->prefilter1bufferfree_sem_key, max);
  post_n(&ebsh->prefilter2bufferfree_sem_key, max);
  return 0;
}

void reset_cluster_queues() {
  // Bounds the setting before it limits the loop over the per-cluster arrays.
  bound_pool_setting(&ebsh->maxclusters);
  for (int c = 0; c < ebsh->maxclusters; ++c) {
    ebsh->ClusterQ_slot_start[c] = 0;
    ebsh->ClusterQ_slot_current[c] = -1;
    ebsh->ClusterQ_slot_end[c] = 0;
  }
}

// Sets the cluster free ring to all buffers and the ready ring to empty, and resets the
// per-cluster slot indices with them, so that no index refers to entries from before the reset.
int cluster_init(bool fresh) {
  ResetLock held(fresh);
  bound_pool_setting(&ebsh->maxclusterbuffers);
  const int max = ebsh->maxclusterbuffers;
  reset_semaphore(&ebsh->clusterbufferfree_sem_key, fresh);
  reset_semaphore(&ebsh->clusterbufferready_sem_key, fresh);
  for (int k = 0; k < EB_CLUSTER_SLOTS; ++k) {
    // A free cluster buffer carries -1 in its first 32 bits; cluster_free_buffer_put writes the
    // same mark when a buffer comes back.
    void* b = k < max ? ebsh->clusterbuffers[k] : nullptr;
    ebsh->clusterfreebuffers[k] = b;
    // Only a buffer of this process's mapping of the pool is written.
    if (b != nullptr && in_pool(CLUSTER, b, sizeof(int32_t))) *static_cast<int32_t*>(b) = -1;
  }
  ebsh->clusterfree.start = 0;
  ebsh->clusterfree.end = max;
  for (int k = 0; k < EB_CLUSTER_SLOTS; ++k) {
    ebsh->ClusterQ_slot_cluster[k] = 0;
    ebsh->ClusterQ_slot_endTS[k] = 0;
  }
  ebsh->clusterready.start = 0;
  ebsh->clusterready.end = 0;
  reset_cluster_queues();
  post_n(&ebsh->clusterbufferfree_sem_key, max);
  return 0;
}

int output_init(bool fresh) {
  ResetLock held(fresh);
  bound_pool_setting(&ebsh->maxoutputbuffers);
  const int max = ebsh->maxoutputbuffers;
  for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) reset_semaphore(&ebsh->outputbufferfree_sem_key[s], fresh);
  reset_semaphore(&ebsh->outputbufferready_sem_key, fresh);
  for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) {
    for (int k = 0; k < EB_OUTPUT_SLOTS; ++k)
      ebsh->outputfreebuffers[s][k] = k < max ? ebsh->outputbuffers[s * max + k] : nullptr;
    ebsh->outputfree[s].start = 0;
    ebsh->outputfree[s].end = max;
    ebsh->outputready[s].start = 0;
    ebsh->outputready[s].end = 0;
    post_n(&ebsh->outputbufferfree_sem_key[s], max);
  }
  return 0;
}

}  // namespace

// The put for rings described by the caller, with the caller's own lock and semaphore in place of
// the control block's. The lock is taken unconditionally, so slots.access must not be null here.
// Returns the new end index; the result of the post goes to posted.
int ring_put(const RingSlots& slots, void* buffer, int length, int* posted) {
  const Ring r{slots.index, slots.slots, slots.lengths, slots.nslots, slots.count, slots.bound, true};
  const Put p = put_under(slots.access, r, buffer, length);
  if (posted != nullptr) *posted = p.ret;
  return p.i;
}

// Does not wait: the caller must first have taken a count from slots.count. A null slots.access is
// accepted and means that the slot is taken without a lock.
void* ring_take(const RingSlots& slots, int* length, int* newstart) {
  const Ring r{slots.index, slots.slots, slots.lengths, slots.nslots, slots.count, slots.bound, true};
  int start = 0;
  void* buffer = take_under(slots.access, r, length, &start);
  if (newstart != nullptr) *newstart = start;
  return buffer;
}

// Entries between start and end, where slots is the wrap bound. Start 9 and end 3 with a bound of
// 11 give 3 - 9 + 11 = 5. Equal indices give 0, even for a ring filled to its bound, so reports
// show the semaphore value as well.
int queued(const data_transfer& d, int slots) {
  int n = d.end - d.start;
  return d.end < d.start ? n + slots : n;
}

// A momentary value; other processes may change it before the caller uses it.
int sem_value(sem_t* s) {
  int v = 0;
  sem_getvalue(s, &v);
  return v;
}

// Drops the record of a mapping without unmapping it, so that attach_pool maps the pool anew and
// does not hand out an address that is no longer valid.
void detail::forget_mapping(void* address) {
  for (PoolMap& p : pools)
    if (p.mapped == address) {
      p.mapped = nullptr;
      p.length = 0;
    }
}

// ---- pools ---------------------------------------------------------------

int buffer_space_init() {
  // The counts are clamped before the pool lengths are worked out from them. When a pool cannot be
  // attached the answer is -1 and the pools attached before it stay; a repeated call reuses them
  // if their lengths are unchanged.
  clamp_buffer_counts();
  // Each factor is widened before multiplying, as the product of int counts and sizes can exceed
  // an int.
  auto bytes = [](int a, int b, int c = 1) {
    return static_cast<size_t>(a) * static_cast<size_t>(b) * static_cast<size_t>(c);
  };
  void* p = attach_pool(RAW, bytes(ebsh->maxrawdatabuffersize, ebsh->maxrawdatabuffers));
  if (p == nullptr) return -1;
  ebsh->rawdatabufferspace = p;
  // The factor 4 gives each output stream its own set of buffers.
  p = attach_pool(OUTPUT, bytes(ebsh->maxoutputbuffers, ebsh->maxoutputbuffersize, 4));
  if (p == nullptr) return -1;
  ebsh->outputbufferspace = p;
  // The factor 2 covers the halves of prefilter 1 and prefilter 2.
  p = attach_pool(PREFILTER, bytes(ebsh->maxprefilterbuffers, ebsh->maxprefilterbuffersize, 2));
  if (p == nullptr) return -1;
  ebsh->prefilterbufferspace = p;
  p = attach_pool(CLUSTER, bytes(ebsh->maxclusterbuffersize, ebsh->maxclusterbuffers));
  if (p == nullptr) return -1;
  ebsh->clusterbufferspace = p;
  // Noted after all four pools are attached, so a failed set-up leaves the former values.
  pool_rawdatabuffersize = ebsh->maxrawdatabuffersize;
  pool_outputbuffersize = ebsh->maxoutputbuffersize;
  return 0;
}

// Cuts the attached pools into buffers and sets all rings up for the first time. buffer_space_init
// must have run before, because a pool without a base address gives a table of null pointers. The
// tables come before the rings, which copy their pointers from them.
int buffers_init() {
  clamp_buffer_counts();
  // Entry i points i x size bytes into the pool: with size 1000, entry 3 is at offset 3000.
  // Entries from count on are set to null, so no pointer from an earlier, larger setting stays.
  auto fill = [](void** table, int entries, int count, void* base, int size) {
    for (int i = 0; i < entries; ++i)
      table[i] = base != nullptr && i < count ? static_cast<char*>(base) + static_cast<size_t>(i) * size
                                              : nullptr;
  };
  fill(ebsh->rawdatabuffers, EB_MAX_RAWDATA_BUFFERS, ebsh->maxrawdatabuffers,
       ebsh->rawdatabufferspace, ebsh->maxrawdatabuffersize);
  fill(ebsh->prefilterbuffers, EB_MAX_PREFILTER_BUFFERS, 2 * ebsh->maxprefilterbuffers,
       ebsh->prefilterbufferspace, ebsh->maxprefilterbuffersize);
  fill(ebsh->clusterbuffers, EB_MAX_CLUSTER_BUFFERS, ebsh->maxclusterbuffers,
       ebsh->clusterbufferspace, ebsh->maxclusterbuffersize);
  fill(ebsh->outputbuffers, EB_MAX_OUTPUT_BUFFERS, MAX_OUTPUT_QUEUES * ebsh->maxoutputbuffers,
       ebsh->outputbufferspace, ebsh->maxoutputbuffersize);
  rawdata_init(true);
  prefilter_init(true);
  cluster_init(true);
  output_init(true);
  eventsearch_buffers_init();
  if (ring_trace_on()) print_buffer_info(false);  // the lock does not exist yet
  // Created at 0 and then posted, which leaves the lock free with a value of 1. It comes after the
  // ring set-up, which therefore runs with fresh true and takes no lock.
  sem_init(&ebsh->bufferaccess_sem_key, 1, 0);
  sem_post(&ebsh->bufferaccess_sem_key);
  return 0;
}

// ---- initialisers --------------------------------------------------------

int rawdata_buffers_init() { return rawdata_init(false); }
// Like the raw-data reset above, these resets pass false: the semaphores already exist and are
// emptied in place, with the access lock held if it can be had in time.
int prefilter_buffers_init() { return prefilter_init(false); }
int cluster_buffers_init() { return cluster_init(false); }
int output_buffers_init() { return output_init(false); }

// Clears the per-cluster queues. It takes no lock itself, and buffers_init calls it before the
// lock exists.
int eventsearch_buffers_init() {
  bound_pool_setting(&ebsh->maxclusterbuffers);
  // Also bounds maxclusters, which the loop below relies on to stay inside ClusterQ.
  reset_cluster_queues();
  for (int c = 0; c < ebsh->maxclusters; ++c) {
    clusterqueue& q = ebsh->ClusterQ[c];
    for (int k = 0; k < EB_CLUSTER_SLOTS; ++k) {
      q.slot_endTS[k] = 0;
      q.slot_nentries[k] = 0;
      q.slot_buffers[k] = nullptr;
    }
  }
  for (int k = 0; k < EB_CLUSTER_SLOTS; ++k) ebsh->ClusterQ_slot_cluster[k] = 0;
  return 0;
}

// ---- raw data ------------------------------------------------------------

int rawdata_free_buffer_put(void* buffer) { return put_traced("Rawdata_free_buffer_put", raw_free(), buffer); }

void* rawdata_free_buffer_get() {
  // Keeps the state that ended the wait, so the message prints that value and not a later reading.
  int seen = 0;
  Get g = get(raw_free(), nullptr, StopTest::BEFORE, [&] {
    seen = system_state();
    return seen == FLUSHED || seen == STOPPING;
  });
  if (g.what == Got::STOPPED) {
    std::printf("Rawdata_free_buffer_get: systemState > FLUSHING = %d\n", seen);
    return nullptr;
  }
  if (g.what == Got::FAILED) {
    std::printf("Rawdata_free_buffer_get: sem_timedwait errno\n");
    return nullptr;
  }
  return free_taken("Rawdata_free_buffer_get", g);
}

int rawdata_ready_buffer_put(void* buffer, int length) {
  return put_traced("Rawdata_ready_buffer_put", raw_ready(), buffer, length);
}

// Gives null once the run has ended and the ring is empty, or when the wait fails; length is then
// left as it was.
void* rawdata_ready_buffer_get(int* length) {
  return ready_taken("Rawdata_ready_buffer_get",
                     get(raw_ready(), length, StopTest::AFTER, [] { return not_going_and(ebsh->inputState); }));
}

// ---- prefilter -----------------------------------------------------------

int prefilter1_free_buffer_put(void* buffer) {
  return put_traced("Prefilter1_free_buffer_put", prefilter1_free(), buffer);
}

int prefilter2_free_buffer_put(void* buffer) {
  return put_traced("Prefilter2_free_buffer_put", prefilter2_free(), buffer);
}

// Has no stop condition, so it waits as long as it takes and gives null only when the wait itself
// fails.
void* prefilter1_free_buffer_get() {
  return free_taken("Prefilter1_free_buffer_get",
                    get(prefilter1_free(), nullptr, StopTest::NONE, [] { return false; }));
}

// The test comes with AFTER, so a buffer that is already free is still handed out when stopped
// answers true; null then means that the ring was empty.
void* prefilter1_free_buffer_get_unless(bool (*stopped)()) {
  return free_taken("Prefilter1_free_buffer_get", get(prefilter1_free(), nullptr, StopTest::AFTER, stopped));
}

// Stops before looking at the ring, so after the end of the run it gives null even when free
// buffers are queued.
void* prefilter2_free_buffer_get() {
  return free_taken("Prefilter2_free_buffer_get", get(prefilter2_free(), nullptr, StopTest::BEFORE, [] {
                      return not_going_and(ebsh->prefilterState);
                    }));
}

int prefilter1_ready_buffer_put(void* buffer, int length) {
  return put_traced("Prefilter1_ready_buffer_put", prefilter1_ready(), buffer, length);
}

int prefilter2_ready_buffer_put(void* buffer, int length) {
  return put_traced("Prefilter2_ready_buffer_put", prefilter2_ready(), buffer, length);
}

int prefilter_ready_buffer_put(void* buffer, int length) {
  return put_traced("Prefilter_ready_buffer_put", prefilter_ready(), buffer, length);
}

void* prefilter_ready_buffer_get(int* length) {
  // A local length, so that the caller's is set in every outcome: 0 when nothing was taken, unlike
  // in rawdata_ready_buffer_get.
  int len = 0;
  Get g = get(prefilter_ready(), &len, StopTest::AFTER,
              [] { return not_going_and(ebsh->prefilterState); });
  if (length != nullptr) *length = len;
  if (g.what == Got::TAKEN) {
    if (ring_trace_on())
      std::printf("Prefilter_ready_buffer_get: i %d addr %p len %d ready val %d\n", g.i, g.buffer, len,
                  sem_value(&ebsh->prefilterbufferready_sem_key));
    return g.buffer;
  }
  trace_get("Prefilter_ready_buffer_get", g);
  return nullptr;
}

int prefilter_free_buffer_put(void* buffer) {
  return put_traced("Prefilter_free_buffer_put", prefilter_free(), buffer);
}

void* prefilter_free_buffer_get() {
  return free_taken("Prefilter_free_buffer_get", get(prefilter_free(), nullptr, StopTest::BEFORE, [] {
                      return not_going_and(ebsh->prefilterState);
                    }));
}

#ifdef EB_PREFILTER_BUILD
// The two ready gets below end by these variables of the process, not by a state in the control
// block.
volatile int prefilter1State = 0;
volatile int prefilter2State = 0;

void* prefilter1_ready_buffer_get(int* length) {
  return ready_taken("Prefilter1_ready_buffer_get",
                     get(prefilter1_ready(), length, StopTest::AFTER, [] { return not_going_and(prefilter1State); }));
}

void* prefilter2_ready_buffer_get(int* length) {
  return ready_taken("Prefilter2_ready_buffer_get",
                     get(prefilter2_ready(), length, StopTest::AFTER, [] { return not_going_and(prefilter2State); }));
}
#endif

// ---- cluster -------------------------------------------------------------

int cluster_free_buffer_put(void* buffer) {
  // Null is refused with 0. The -1 mark is written before the put, because once queued the buffer
  // may already belong to another process.
  if (buffer == nullptr) return 0;
  *static_cast<int32_t*>(buffer) = -1;
  Put p = put(cluster_free(), buffer, 0);
  if (ring_trace_on())
    std::printf("Cluster_free_buffer_put: start %d newend %d addr %p\n", ebsh->clusterfree.start, p.i,
                buffer);
  return 1;
}

void* cluster_free_buffer_get() {
  Get g = get(cluster_free(), nullptr, StopTest::BEFORE, flushed_or_stopping);
  if (g.what == Got::FAILED) {
    // Restored from the saved value, since perror reads errno and it may have changed after the
    // wait.
    errno = g.err;
    std::perror("cluster_free_buffer_get");
    return nullptr;
  }
  if (g.what != Got::TAKEN) return nullptr;
  if (ring_trace_on())
    std::printf("Cluster_free_buffer_get: newstart %d end %d addr %p ready\n", g.i, ebsh->clusterfree.end,
                g.buffer);
  return g.buffer;
}

// Queues a buffer with its cluster number and end time in three parallel arrays. All three are
// written at one index under one hold of the lock, so a taker cannot see the parts of two
// different entries.
int cluster_ready_buffer_put(int cluster, void* buffer, TimeStamp64 endTS) {
  lock();
  int i = slot_index(ebsh->clusterready.end, EB_CLUSTER_SLOTS);
  ebsh->ClusterQ_slot_cluster[i] = cluster;
  ebsh->ClusterQ_slot_buffer[i] = buffer;
  ebsh->ClusterQ_slot_endTS[i] = endTS;
  int e = advance(i, EB_CLUSTER_SLOTS);
  ebsh->clusterready.end = e;
  // Copied while the lock is held, so the trace shows a start that belongs with the new end.
  int start = ebsh->clusterready.start;
  unlock();
  sem_post(&ebsh->clusterbufferready_sem_key);
  if (ring_trace_on() && system_state() != GOING && state_read(ebsh->clusterState) >= FLUSHING)
    std::printf("Cluster_ready_buffer_put: %p start %d newend %d cluster %d TS %llx\n", buffer, start, e,
                cluster, static_cast<unsigned long long>(endTS));
  return 1;
}

// The caller tells the outcomes apart by the pointer and the cluster number. A real pointer comes
// with its cluster; null with -2 means nothing came for now and the call may be repeated;
// EB_NO_BUFFER with -1 means the run has ended; EB_NO_BUFFER with cluster unchanged means the wait
// failed.
void* cluster_ready_buffer_get(int* cluster, TimeStamp64* endTS) {
  // Outcomes of this process's calls: taken, stopped, failed, empty.
  static int cc1 = 0, cc2 = 0, cc3 = 0, cc4 = 0;
  if (system_state() > GOING && ring_trace_on())
    std::printf("cc1 %d cc2 %d cc3 %d cc4 %d acc %d\n", cc1, cc2, cc3, cc4,
                static_cast<int>(ebsh->stats.eventsearch_inputblocks_attached));
  int empty = 0;
  // Tested before each wait: once the system has left GOING and eventState has reached FLUSHED,
  // the call ends without looking at the ring.
  while (system_state() == GOING || state_read(ebsh->eventState) < FLUSHED) {
    int rc = sema_trywait(&ebsh->clusterbufferready_sem_key, 1);
    if (rc == 0) {
      lock();
      int i = slot_index(ebsh->clusterready.start, EB_CLUSTER_SLOTS);
      int c = ebsh->ClusterQ_slot_cluster[i];
      TimeStamp64 ts = ebsh->ClusterQ_slot_endTS[i];
      void* buffer = ebsh->ClusterQ_slot_buffer[i];
      int s = advance(i, EB_CLUSTER_SLOTS);
      ebsh->clusterready.start = s;
      int end = ebsh->clusterready.end;
      unlock();
      if (cluster != nullptr) *cluster = c;
      if (endTS != nullptr) *endTS = ts;
      ++cc1;
      if (ring_trace_on())
        std::printf("Cluster_ready_buffer_get: cluster %d start %d end %d TS %llx addr %p \n", c, s, end,
                    static_cast<unsigned long long>(ts), buffer);
      return buffer;
    }
    if (rc == -2) {
      ++cc3;
      return EB_NO_BUFFER;
    }
    // Returns after the second empty slice, about 20 ms, so the caller can do other work between
    // calls.
    if (++empty >= 2) {
      if (cluster != nullptr) *cluster = -2;
      ++cc4;
      return nullptr;
    }
  }
  if (cluster != nullptr) *cluster = -1;
  ++cc2;
  return EB_NO_BUFFER;
}

// ---- output --------------------------------------------------------------

namespace {
// Guards the per-stream arrays: a number outside 0..MAX_OUTPUT_QUEUES - 1 gets a message and
// false.
bool valid_stream(int stream, const char* what) {
  if (stream >= 0 && stream < MAX_OUTPUT_QUEUES) return true;
  std::printf("%s: no output stream %d\n", what, stream);
  return false;
}
}  // namespace

int output_free_buffer_put(void* buffer, int stream) {
  if (!valid_stream(stream, "Output_free_buffer_put")) return 0;
  Put p = put(output_free(stream), buffer, 0);
  if (ring_trace_on())
    std::printf("Output_free_buffer_put %d: ret %d i %d addr %p (start=%d end=%d)\n", stream, p.ret, p.i,
                buffer, ebsh->outputfree[stream].start, ebsh->outputfree[stream].end);
  return 1;
}

void* output_free_buffer_get(int stream) {
  if (!valid_stream(stream, "Output_free_buffer_get")) return nullptr;
  // Kept for the traces: idx points into the control block, so the start and end printed below are
  // those after the take.
  Ring r = output_free(stream);
  Get g = get(r, nullptr, StopTest::BEFORE, flushed_or_stopping);
  if (g.what == Got::FAILED) {
    if (ring_trace_on())
      std::printf("Output_free_buffer_get %d: addr %p ret %d errno %d (start=%d end=%d)\n", stream,
                  static_cast<void*>(nullptr), -2, g.err, r.idx->start, r.idx->end);
    return nullptr;
  }
  if (g.what != Got::TAKEN) return nullptr;
  if (ring_trace_on())
    std::printf("Output_free_buffer_get %d: addr %p i %d ready (start=%d end=%d)\n", stream, g.buffer, g.i,
                r.idx->start, r.idx->end);
  return g.buffer;
}

// Queues on the given stream's ring but posts the semaphore common to all streams, the one
// output_ready_buffer_get waits on.
int output_ready_buffer_put(void* buffer, int length, int stream) {
  if (!valid_stream(stream, "Output_ready_buffer_put")) return 0;
  Put p = put(output_ready(stream), buffer, length);
  if (ring_trace_on())
    std::printf("Output_ready_buffer_put %d: addr %p ret %d i %d (start=%d end=%d)\n", stream, buffer, p.ret,
                p.i, ebsh->outputready[stream].start, ebsh->outputready[stream].end);
  return 1;
}

void* output_ready_buffer_get(int* length, int* stream) {
  for (;;) {
    // The semaphore is part of the stop test, so entries still queued are handed out first and
    // null comes when the last one is gone.
    if (system_state() != GOING && state_read(ebsh->outputState) > GOING &&
        sem_value(&ebsh->outputbufferready_sem_key) == 0)
      return nullptr;  // all drained
    int rc = sema_trywait(&ebsh->outputbufferready_sem_key, 1);
    if (rc == -2) {
      if (ring_trace_on())
        std::printf("Output_ready_buffer_get: addr %p ret %d errno %d\n", static_cast<void*>(nullptr), rc,
                    errno);
      return nullptr;
    }
    // An empty slice; the stop test above is made again before the next wait.
    if (rc == -1) continue;
    // One semaphore counts the entries of all four streams: take from the
    // first stream that has one.
    void* buffer = nullptr;
    int found = -1, i = 0, len = 0;
    lock();
    // Streams are searched from 0 upwards each time: with entries on streams 0 and 2, those of
    // stream 0 go first and stream 2 waits until it is empty. Search and take share one hold of
    // the lock, so two takers cannot pick the same entry.
    for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) {
      Ring r = output_ready(s);
      // Unequal indices mean a filled slot; the extra position from wrap_bound keeps this true
      // when all of a stream's buffers are queued.
      if (r.idx->start != r.idx->end) {
        int idx = slot_index(r.idx->start, r.nslots);
        buffer = r.slots[idx];
        len = r.lengths[idx];
        i = advance(idx, r.bound);
        r.idx->start = i;
        found = s;
        break;
      }
    }
    unlock();
    // If no stream had an entry although the semaphore gave a count, the result is null and length
    // and stream stay as they were.
    if (found >= 0) {
      if (length != nullptr) *length = len;
      if (stream != nullptr) *stream = found;
      if (ring_trace_on())
        std::printf("Output_ready_buffer_get %d: addr %p i %d ready (start=%d end=%d)\n", found, buffer, i,
                    ebsh->outputready[found].start, ebsh->outputready[found].end);
    }
    return buffer;
  }
}

// ---- report --------------------------------------------------------------

namespace {
// Gives the fill level twice, from the indices and from the semaphore. The two can differ for a
// moment, because a put moves the index under the lock and posts after releasing it.
RingState state_of(const Ring& r) {
  RingState s{r.idx->start, r.idx->end, 0, sem_value(r.sem)};
  s.queued = queued(*r.idx, r.bound);
  return s;
}

RingPairState pair_state(RingName free, RingName ready, int stream, bool locked) {
  const int st = stream >= 0 && stream < MAX_OUTPUT_QUEUES ? stream : 0;
  // Both rings are read under one hold of the lock so that their indices belong together. If the
  // lock cannot be had in time the values are read without it, and unlock is skipped.
  const bool held = locked && lock_bounded();
  RingPairState p{state_of(ring_of(free, st)), state_of(ring_of(ready, st))};
  if (held) unlock();
  return p;
}

void put_ring_info(const char* what, RingName free, RingName ready, bool locked) {
  const RingPairState p = pair_state(free, ready, 0, locked);
  std::printf(" %s: Free start %4d end %4d (%4d/%4d) : Ready start %4d end %4d (%4d/%4d)\n", what, p.free.start,
              p.free.end, p.free.queued, p.free.semaphore, p.ready.start, p.ready.end, p.ready.queued,
              p.ready.semaphore);
}

void print_buffer_info(bool locked) {
  put_ring_info("RawDataBuffers", RingName::RAW_FREE, RingName::RAW_READY, locked);
  put_ring_info("Prefilter1Buffers", RingName::PREFILTER1_FREE, RingName::PREFILTER1_READY, locked);
}
}  // namespace

RingPairState ring_pair_state(RingName free, RingName ready, int stream) {
  return pair_state(free, ready, stream, true);
}

void put_buffer_info() { print_buffer_info(true); }

// Ends the listed semaphores at shutdown. No process may still be waiting on one of them, as
// destroying a semaphore with waiters is undefined, and they need initialising again before
// further use. The access lock is not in the list, since it is still posted below.
void destroy_ring_semaphores() {
  const bool held = lock_bounded();
  for (sem_t* s : {&ebsh->rawdatabufferfree_sem_key, &ebsh->rawdatabufferready_sem_key,
                   &ebsh->prefilterbufferfree_sem_key, &ebsh->prefilterbufferready_sem_key,
                   &ebsh->prefilter1bufferfree_sem_key, &ebsh->prefilter1bufferready_sem_key,
                   &ebsh->prefilter2bufferfree_sem_key, &ebsh->prefilter2bufferready_sem_key,
                   &ebsh->clusterbufferfree_sem_key, &ebsh->clusterbufferready_sem_key})
    sem_destroy(s);
  if (held) unlock();
}

}  // namespace eb
