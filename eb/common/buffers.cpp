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

namespace eb {

namespace {

// ---- pools ---------------------------------------------------------------

enum Pool { RAW, OUTPUT, PREFILTER, CLUSTER, NPOOLS };

struct PoolMap {
  const char* name;
  uintptr_t address;
  void* mapped;
  size_t length;
};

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
  size_t rounded = (length + 1023) / 1024 * 1024;
  if (p.mapped != nullptr && p.length == rounded) return p.mapped;
  if (p.mapped != nullptr) munmap(p.mapped, p.length);
  p.mapped = create_shared_memory(p.name, reinterpret_cast<void*>(p.address), length);
  p.length = p.mapped != nullptr ? rounded : 0;
  return p.mapped;
}

bool in_pool(Pool k, const void* buffer, size_t bytes) {
  const auto* b = static_cast<const char*>(buffer);
  const auto* base = static_cast<const char*>(pools[k].mapped);
  return base != nullptr && b >= base && b + bytes <= base + pools[k].length;
}

void clamp(int& value, int lo, int hi, const char* what) {
  int v = std::clamp(value, lo, hi);
  if (v != value) {
    std::printf("EB buffers: %s %d out of range, using %d\n", what, value, v);
    value = v;
  }
}

// ---- rings ---------------------------------------------------------------

struct Ring {
  data_transfer* idx;
  void** slots;
  int* lengths;  // null for rings without data lengths
  int nslots;    // entries of the slot array
  sem_t* sem;
  int bound;     // an index wraps to 0 when it reaches the bound
  bool locked;   // the get takes the access lock
};

int wrap_bound(int count, int nslots) { return std::clamp(count, 0, nslots - 1) + 1; }

Ring raw_free() {
  return {&ebsh->rawdatafree, ebsh->rawdatafreebuffers, nullptr, 1025,
          &ebsh->rawdatabufferfree_sem_key, 1025, true};
}
Ring raw_ready() {
  return {&ebsh->rawdataready, ebsh->rawdatareadybuffers, ebsh->rawdatalength, 1025,
          &ebsh->rawdatabufferready_sem_key, 1025, true};
}
int prefilter_bound() { return wrap_bound(ebsh->maxprefilterbuffers, 257); }
Ring prefilter1_free() {
  return {&ebsh->prefilter1free, ebsh->prefilter1freebuffers, nullptr, 257,
          &ebsh->prefilter1bufferfree_sem_key, prefilter_bound(), false};
}
Ring prefilter2_free() {
  return {&ebsh->prefilter2free, ebsh->prefilter2freebuffers, nullptr, 257,
          &ebsh->prefilter2bufferfree_sem_key, prefilter_bound(), false};
}
[[maybe_unused]] Ring prefilter1_ready() {
  return {&ebsh->prefilter1ready, ebsh->prefilter1readybuffers, ebsh->prefilter1length, 257,
          &ebsh->prefilter1bufferready_sem_key, prefilter_bound(), false};
}
[[maybe_unused]] Ring prefilter2_ready() {
  return {&ebsh->prefilter2ready, ebsh->prefilter2readybuffers, ebsh->prefilter2length, 257,
          &ebsh->prefilter2bufferready_sem_key, prefilter_bound(), false};
}
Ring prefilter_ready() {
  return {&ebsh->prefilterready, ebsh->prefilterreadybuffers, ebsh->prefilterlength, 257,
          &ebsh->prefilterbufferready_sem_key, prefilter_bound(), true};
}
Ring prefilter_free() {
  return {&ebsh->prefilterfree, ebsh->prefilterfreebuffers, nullptr, 257,
          &ebsh->prefilterbufferfree_sem_key, prefilter_bound(), false};
}
Ring cluster_free() {
  return {&ebsh->clusterfree, ebsh->clusterfreebuffers, nullptr, 32769,
          &ebsh->clusterbufferfree_sem_key, 32769, true};
}
Ring output_free(int s) {
  return {&ebsh->outputfree[s], ebsh->outputfreebuffers[s], nullptr, 257,
          &ebsh->outputbufferfree_sem_key[s], 257, true};
}
Ring output_ready(int s) {
  return {&ebsh->outputready[s], ebsh->outputreadybuffers[s], ebsh->outputlength[s], 257,
          &ebsh->outputbufferready_sem_key, wrap_bound(ebsh->maxoutputbuffers, 257), true};
}

void lock() {
  while (sem_wait(&ebsh->bufferaccess_sem_key) != 0 && errno == EINTR) {
  }
}
void unlock() { sem_post(&ebsh->bufferaccess_sem_key); }

// An index read from the block, kept inside the slot array whatever another
// process left there.
int slot_index(int i, int nslots) { return i >= 0 && i < nslots ? i : 0; }
int advance(int i, int bound) { return i + 1 >= bound ? 0 : i + 1; }

struct Put {
  int ret;  // result of the semaphore post
  int i;    // new end index
};

Put put(const Ring& r, void* buffer, int length) {
  lock();
  int i = slot_index(r.idx->end, r.nslots);
  r.slots[i] = buffer;
  if (r.lengths != nullptr) r.lengths[i] = length;
  int e = advance(i, r.bound);
  r.idx->end = e;
  unlock();
  return {sem_post(r.sem), e};
}

// Takes the slot at `start`; the lock only for rings whose get holds it.
void* take(const Ring& r, int* length, int* newstart) {
  if (r.locked) lock();
  int i = slot_index(r.idx->start, r.nslots);
  void* buffer = r.slots[i];
  if (length != nullptr) *length = r.lengths != nullptr ? r.lengths[i] : 0;
  int s = advance(i, r.bound);
  r.idx->start = s;
  if (r.locked) unlock();
  *newstart = s;
  return buffer;
}

enum class Got { TAKEN, STOPPED, FAILED };
enum class StopTest { NONE, BEFORE, AFTER };

struct Get {
  Got what;
  void* buffer;
  int i;    // new start index
  int err;  // errno of a failed wait
};

// Waits in 10-ms slices for a filled slot.  The stop condition is tested
// before every slice (producers asking for free buffers stop at once) or
// after every empty slice (consumers drain what is queued first).
template <class Stop>
Get get(const Ring& r, int* length, StopTest when, Stop stop) {
  for (;;) {
    if (when == StopTest::BEFORE && stop()) return {Got::STOPPED, nullptr, 0, 0};
    int rc = sema_trywait(r.sem, 1);
    if (rc == 0) {
      Get g{Got::TAKEN, nullptr, 0, 0};
      g.buffer = take(r, length, &g.i);
      return g;
    }
    if (rc == -2) return {Got::FAILED, nullptr, 0, errno};
    if (when == StopTest::AFTER && stop()) return {Got::STOPPED, nullptr, 0, 0};
  }
}

int system_state() { return state_read(ebsh->systemState); }
bool flushed_or_stopping() {
  int s = system_state();
  return s == FLUSHED || s == STOPPING;
}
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


// A semaphore of a ring set up afresh: initialised at the master's set-up;
// emptied in place when a ring is reset while other processes may wait on
// it (initialising a semaphore that has waiters is undefined).
void reset_semaphore(sem_t* s, bool fresh) {
  if (fresh) {
    sem_init(s, 1, 0);
  } else {
    while (sem_trywait(s) == 0) {
    }
  }
}
void post_n(sem_t* s, int n) {
  for (int k = 0; k < n; ++k) sem_post(s);
}

int rawdata_init(bool fresh) {
  clamp(ebsh->maxrawdatabuffers, 0, 1023, "maxrawdatabuffers");
  const int max = ebsh->maxrawdatabuffers;
  reset_semaphore(&ebsh->rawdatabufferfree_sem_key, fresh);
  reset_semaphore(&ebsh->rawdatabufferready_sem_key, fresh);
  for (int k = 0; k < 1025; ++k) ebsh->rawdatafreebuffers[k] = k < max ? ebsh->rawdatabuffers[k] : nullptr;
  ebsh->rawdatafree.start = 0;
  ebsh->rawdatafree.end = max;
  ebsh->rawdataready.start = 0;
  ebsh->rawdataready.end = 0;
  post_n(&ebsh->rawdatabufferfree_sem_key, max);
  return 0;
}

int prefilter_init(bool fresh) {
  // Both threads' buffers share the 256 entries of the address table.
  clamp(ebsh->maxprefilterbuffers, 0, EB_MAX_PREFILTER_BUFFERS / 2, "maxprefilterbuffers");
  const int max = ebsh->maxprefilterbuffers;
  for (sem_t* s : {&ebsh->prefilterbufferfree_sem_key, &ebsh->prefilterbufferready_sem_key,
                   &ebsh->prefilter1bufferfree_sem_key, &ebsh->prefilter1bufferready_sem_key,
                   &ebsh->prefilter2bufferfree_sem_key, &ebsh->prefilter2bufferready_sem_key})
    reset_semaphore(s, fresh);
  for (int k = 0; k < 257; ++k) {
    ebsh->prefilter1freebuffers[k] = k < max ? ebsh->prefilterbuffers[k] : nullptr;
    ebsh->prefilter2freebuffers[k] = k < max ? ebsh->prefilterbuffers[max + k] : nullptr;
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
  clamp(ebsh->maxclusters, 0, EB_MAX_CLUSTERS, "maxclusters");
  for (int c = 0; c < ebsh->maxclusters; ++c) {
    ebsh->ClusterQ_slot_start[c] = 0;
    ebsh->ClusterQ_slot_current[c] = -1;
    ebsh->ClusterQ_slot_end[c] = 0;
  }
}

int cluster_init(bool fresh) {
  clamp(ebsh->maxclusterbuffers, 0, 32767, "maxclusterbuffers");
  const int max = ebsh->maxclusterbuffers;
  reset_semaphore(&ebsh->clusterbufferfree_sem_key, fresh);
  reset_semaphore(&ebsh->clusterbufferready_sem_key, fresh);
  for (int k = 0; k < 32769; ++k) {
    void* b = k < max ? ebsh->clusterbuffers[k] : nullptr;
    ebsh->clusterfreebuffers[k] = b;
    // Only a buffer of this process's mapping of the pool is written.
    if (b != nullptr && in_pool(CLUSTER, b, sizeof(int32_t))) *static_cast<int32_t*>(b) = -1;
  }
  ebsh->clusterfree.start = 0;
  ebsh->clusterfree.end = max;
  for (int k = 0; k < 32769; ++k) {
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
  // The four streams share the 256 entries of the address table.
  clamp(ebsh->maxoutputbuffers, 0, EB_MAX_OUTPUT_BUFFERS / MAX_OUTPUT_QUEUES, "maxoutputbuffers");
  const int max = ebsh->maxoutputbuffers;
  for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) reset_semaphore(&ebsh->outputbufferfree_sem_key[s], fresh);
  reset_semaphore(&ebsh->outputbufferready_sem_key, fresh);
  for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) {
    for (int k = 0; k < 257; ++k)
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

int queued(const data_transfer& d, int slots) {
  int n = d.end - d.start;
  return d.end < d.start ? n + slots : n;
}

int sem_value(sem_t* s) {
  int v = 0;
  sem_getvalue(s, &v);
  return v;
}

void detail::forget_mapping(void* address) {
  for (PoolMap& p : pools)
    if (p.mapped == address) {
      p.mapped = nullptr;
      p.length = 0;
    }
}

// ---- pools ---------------------------------------------------------------

void clamp_buffer_counts() {
  clamp(ebsh->maxrawdatabuffers, 0, 1023, "maxrawdatabuffers");
  clamp(ebsh->maxrawdatabuffersize, 0, 65536, "maxrawdatabuffersize");
  clamp(ebsh->maxprefilterbuffers, 0, EB_MAX_PREFILTER_BUFFERS / 2, "maxprefilterbuffers");
  clamp(ebsh->maxprefilterbuffersize, 0, 65536, "maxprefilterbuffersize");
  clamp(ebsh->maxclusterbuffers, 0, 32767, "maxclusterbuffers");
  clamp(ebsh->maxclusterbuffersize, 0, 8192, "maxclusterbuffersize");
  clamp(ebsh->maxclusters, 0, EB_MAX_CLUSTERS, "maxclusters");
  clamp(ebsh->maxoutputbuffers, 0, EB_MAX_OUTPUT_BUFFERS / MAX_OUTPUT_QUEUES, "maxoutputbuffers");
  clamp(ebsh->maxoutputbuffersize, 0, 65536, "maxoutputbuffersize");
}

int buffer_space_init() {
  clamp_buffer_counts();
  auto bytes = [](int a, int b, int c = 1) {
    return static_cast<size_t>(a) * static_cast<size_t>(b) * static_cast<size_t>(c);
  };
  void* p = attach_pool(RAW, bytes(ebsh->maxrawdatabuffersize, ebsh->maxrawdatabuffers));
  if (p == nullptr) return -1;
  ebsh->rawdatabufferspace = p;
  p = attach_pool(OUTPUT, bytes(ebsh->maxoutputbuffers, ebsh->maxoutputbuffersize, 4));
  if (p == nullptr) return -1;
  ebsh->outputbufferspace = p;
  p = attach_pool(PREFILTER, bytes(ebsh->maxprefilterbuffers, ebsh->maxprefilterbuffersize, 2));
  if (p == nullptr) return -1;
  ebsh->prefilterbufferspace = p;
  p = attach_pool(CLUSTER, bytes(ebsh->maxclusterbuffersize, ebsh->maxclusterbuffers));
  if (p == nullptr) return -1;
  ebsh->clusterbufferspace = p;
  return 0;
}

int buffers_init() {
  clamp_buffer_counts();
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
  if (ring_trace_on()) put_buffer_info();
  sem_init(&ebsh->bufferaccess_sem_key, 1, 0);
  sem_post(&ebsh->bufferaccess_sem_key);
  return 0;
}

// ---- initialisers --------------------------------------------------------

int rawdata_buffers_init() { return rawdata_init(false); }
int prefilter_buffers_init() { return prefilter_init(false); }
int cluster_buffers_init() { return cluster_init(false); }
int output_buffers_init() { return output_init(false); }

int eventsearch_buffers_init() {
  clamp(ebsh->maxclusterbuffers, 0, 32767, "maxclusterbuffers");
  reset_cluster_queues();
  for (int c = 0; c < ebsh->maxclusters; ++c) {
    clusterqueue& q = ebsh->ClusterQ[c];
    for (int k = 0; k < 32769; ++k) {
      q.slot_endTS[k] = 0;
      q.slot_nentries[k] = 0;
      q.slot_buffers[k] = nullptr;
    }
  }
  for (int k = 0; k < 32769; ++k) ebsh->ClusterQ_slot_cluster[k] = 0;
  return 0;
}

// ---- raw data ------------------------------------------------------------

int rawdata_free_buffer_put(void* buffer) {
  Put p = put(raw_free(), buffer, 0);
  trace_put("Rawdata_free_buffer_put", p, buffer);
  return 1;
}

void* rawdata_free_buffer_get() {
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
  if (ring_trace_on()) std::printf("Rawdata_free_buffer_get: i %d addr %p ready\n", g.i, g.buffer);
  return g.buffer;
}

int rawdata_ready_buffer_put(void* buffer, int length) {
  Put p = put(raw_ready(), buffer, length);
  trace_put("Rawdata_ready_buffer_put", p, buffer);
  return 1;
}

void* rawdata_ready_buffer_get(int* length) {
  Get g = get(raw_ready(), length, StopTest::AFTER, [] { return not_going_and(ebsh->inputState); });
  trace_get("Rawdata_ready_buffer_get", g);
  return g.what == Got::TAKEN ? g.buffer : nullptr;
}

// ---- prefilter -----------------------------------------------------------

int prefilter1_free_buffer_put(void* buffer) {
  Put p = put(prefilter1_free(), buffer, 0);
  trace_put("Prefilter1_free_buffer_put", p, buffer);
  return 1;
}

int prefilter2_free_buffer_put(void* buffer) {
  Put p = put(prefilter2_free(), buffer, 0);
  trace_put("Prefilter2_free_buffer_put", p, buffer);
  return 1;
}

void* prefilter1_free_buffer_get() {
  Get g = get(prefilter1_free(), nullptr, StopTest::NONE, [] { return false; });
  if (g.what != Got::TAKEN) return nullptr;
  if (ring_trace_on()) std::printf("Prefilter1_free_buffer_get: i %d addr %p ready\n", g.i, g.buffer);
  return g.buffer;
}

void* prefilter2_free_buffer_get() {
  Get g = get(prefilter2_free(), nullptr, StopTest::BEFORE,
              [] { return not_going_and(ebsh->prefilterState); });
  if (g.what != Got::TAKEN) return nullptr;
  if (ring_trace_on()) std::printf("Prefilter2_free_buffer_get: i %d addr %p ready\n", g.i, g.buffer);
  return g.buffer;
}

int prefilter1_ready_buffer_put(void* buffer, int length) {
  Put p = put(prefilter1_ready(), buffer, length);
  trace_put("Prefilter1_ready_buffer_put", p, buffer);
  return 1;
}

int prefilter2_ready_buffer_put(void* buffer, int length) {
  Put p = put(prefilter2_ready(), buffer, length);
  trace_put("Prefilter2_ready_buffer_put", p, buffer);
  return 1;
}

int prefilter_ready_buffer_put(void* buffer, int length) {
  Put p = put(prefilter_ready(), buffer, length);
  trace_put("Prefilter_ready_buffer_put", p, buffer);
  return 1;
}

void* prefilter_ready_buffer_get(int* length) {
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
  Put p = put(prefilter_free(), buffer, 0);
  trace_put("Prefilter_free_buffer_put", p, buffer);
  return 1;
}

void* prefilter_free_buffer_get() {
  Get g = get(prefilter_free(), nullptr, StopTest::BEFORE,
              [] { return not_going_and(ebsh->prefilterState); });
  if (g.what != Got::TAKEN) return nullptr;
  if (ring_trace_on()) std::printf("Prefilter_free_buffer_get: i %d addr %p ready\n", g.i, g.buffer);
  return g.buffer;
}

#ifdef EB_PREFILTER_BUILD
volatile int prefilter1State = 0;
volatile int prefilter2State = 0;

void* prefilter1_ready_buffer_get(int* length) {
  Get g = get(prefilter1_ready(), length, StopTest::AFTER, [] { return not_going_and(prefilter1State); });
  trace_get("Prefilter1_ready_buffer_get", g);
  return g.what == Got::TAKEN ? g.buffer : nullptr;
}

void* prefilter2_ready_buffer_get(int* length) {
  Get g = get(prefilter2_ready(), length, StopTest::AFTER, [] { return not_going_and(prefilter2State); });
  trace_get("Prefilter2_ready_buffer_get", g);
  return g.what == Got::TAKEN ? g.buffer : nullptr;
}
#endif

// ---- cluster -------------------------------------------------------------

int cluster_free_buffer_put(void* buffer) {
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

int cluster_ready_buffer_put(int cluster, void* buffer, TimeStamp64 endTS) {
  lock();
  int i = slot_index(ebsh->clusterready.end, 32769);
  ebsh->ClusterQ_slot_cluster[i] = cluster;
  ebsh->ClusterQ_slot_buffer[i] = buffer;
  ebsh->ClusterQ_slot_endTS[i] = endTS;
  int e = advance(i, 32769);
  ebsh->clusterready.end = e;
  int start = ebsh->clusterready.start;
  unlock();
  sem_post(&ebsh->clusterbufferready_sem_key);
  if (ring_trace_on() && system_state() != GOING && state_read(ebsh->clusterState) >= FLUSHING)
    std::printf("Cluster_ready_buffer_put: %p start %d newend %d cluster %d TS %llx\n", buffer, start, e,
                cluster, static_cast<unsigned long long>(endTS));
  return 1;
}

void* cluster_ready_buffer_get(int* cluster, TimeStamp64* endTS) {
  // Outcomes of this process's calls: taken, stopped, failed, empty.
  static int cc1 = 0, cc2 = 0, cc3 = 0, cc4 = 0;
  if (system_state() > GOING && ring_trace_on())
    std::printf("cc1 %d cc2 %d cc3 %d cc4 %d acc %d\n", cc1, cc2, cc3, cc4,
                static_cast<int>(ebsh->stats.eventsearch_inputblocks_attached));
  int empty = 0;
  while (system_state() == GOING || ebsh->eventState < FLUSHED) {
    int rc = sema_trywait(&ebsh->clusterbufferready_sem_key, 1);
    if (rc == 0) {
      lock();
      int i = slot_index(ebsh->clusterready.start, 32769);
      int c = ebsh->ClusterQ_slot_cluster[i];
      TimeStamp64 ts = ebsh->ClusterQ_slot_endTS[i];
      void* buffer = ebsh->ClusterQ_slot_buffer[i];
      int s = advance(i, 32769);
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
    if (rc == -1) continue;
    // One semaphore counts the entries of all four streams: take from the
    // first stream that has one.
    void* buffer = nullptr;
    int found = -1, i = 0, len = 0;
    lock();
    for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) {
      Ring r = output_ready(s);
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

void put_buffer_info() {
  std::printf(" RawDataBuffers: Free start %4d end %4d (%4d/%4d) : Ready start %4d end %4d (%4d/%4d)\n",
              ebsh->rawdatafree.start, ebsh->rawdatafree.end, queued(ebsh->rawdatafree, 1025),
              sem_value(&ebsh->rawdatabufferfree_sem_key), ebsh->rawdataready.start, ebsh->rawdataready.end,
              queued(ebsh->rawdataready, 1025), sem_value(&ebsh->rawdatabufferready_sem_key));
  const int pb = prefilter_bound();
  std::printf(" Prefilter1Buffers: Free start %4d end %4d (%4d/%4d) : Ready start %4d end %4d (%4d/%4d)\n",
              ebsh->prefilter1free.start, ebsh->prefilter1free.end, queued(ebsh->prefilter1free, pb),
              sem_value(&ebsh->prefilter1bufferfree_sem_key), ebsh->prefilter1ready.start,
              ebsh->prefilter1ready.end, queued(ebsh->prefilter1ready, pb),
              sem_value(&ebsh->prefilter1bufferready_sem_key));
}

}  // namespace eb
