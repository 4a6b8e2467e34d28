// Record output: a closed working record judged by the cluster's actions
// and written into its cluster's open buffer; buffers opened, closed and
// handed on in the order of their end times; the clusters output stream.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "ebcommon.h"
#include "engine.h"
#include "vkndata.h"

extern "C" {
// An open buffer has both its start and its write place set; closing clears both together, so a
// null cluster_ptr means the cluster has nowhere to write until cluster_open succeeds.
ClusterHeader* cluster_start[32];
ClusterOutput* cluster_ptr[32];
char* cluster_end[32];
ClusterHeader* cluster_closed[32];
// The start time of the cluster's last written record plus 1, taken as the end time of its buffer
// when that is closed.
TimeStamp64 cluster_nextTS[32];

TimeStamp64 sortTS[CLUSTER_SORT_ENTRIES];
int sortCL[CLUSTER_SORT_ENTRIES];
ClusterHeader* sortPTR[CLUSTER_SORT_ENTRIES];
// Sorting moves only these indices, so entry e of sortTS, sortCL and sortPTR keeps describing the
// same buffer.
int sortTSorder[CLUSTER_SORT_ENTRIES];
int nsortTS = 0;
}

namespace clusterstage {

bool stream_on = false;

namespace {

// Room left for records in a cluster's open buffer.
long room(int cl) { return cluster_end[cl] - reinterpret_cast<char*>(cluster_ptr[cl]); }

// From here the batch holds the buffer, so callers clear cluster_start afterwards; otherwise
// release_cluster_buffers would return it twice.
void add_to_batch(TimeStamp64 endTS, int cl, ClusterHeader* buffer) {
  if (buffer == nullptr) return;
  if (nsortTS >= CLUSTER_SORT_ENTRIES) {
    // More closed buffers than the pool can hold: one is a stray.
    std::printf("%s: hand-on batch full, buffer %p returned\n", thistask, static_cast<void*>(buffer));
    eb::cluster_free_buffer_put(buffer);
    return;
  }
  sortTS[nsortTS] = endTS;
  sortCL[nsortTS] = cl;
  sortPTR[nsortTS] = buffer;
  ++nsortTS;
}

// Hands on every buffer of the batch in ascending end time (equal times in
// the order they were closed).
void hand_on_batch() {
  // End times 500, 300, 500 give the order 1, 0, 2: the stable sort keeps entry 0 ahead of entry
  // 2.
  std::iota(sortTSorder, sortTSorder + nsortTS, 0);
  std::stable_sort(sortTSorder, sortTSorder + nsortTS, [](int a, int b) { return sortTS[a] < sortTS[b]; });
  // Read once, so the whole batch goes the same way even if the event state changes meanwhile.
  const bool to_search = ebsh->transmit_state_event != 0;
  for (int k = 0; k < nsortTS; ++k) {
    const int e = sortTSorder[k];
    if (to_search) {
      eb::cluster_ready_buffer_put(sortCL[e], sortPTR[e], sortTS[e]);
      stats->cluster_blocks_transmitted += 1;
    } else {
      eb::cluster_free_buffer_put(sortPTR[e]);
    }
    if (ctrace(1))
      std::printf("Cluster_output: cluster %d buffer %p end %llx %s\n", sortCL[e], static_cast<void*>(sortPTR[e]),
                  static_cast<unsigned long long>(sortTS[e]), to_search ? "handed on" : "returned");
    if (sortCL[e] >= 0 && sortCL[e] < 32) cluster_closed[sortCL[e]] = nullptr;
  }
  nsortTS = 0;
}

// Accepts only an address inside the pool that is also the start of a buffer: with buffers of
// 16384 bytes an offset of 32768 passes and 32800 does not.
bool in_output_pool(const void* b) {
  const auto* p = static_cast<const char*>(ebsh->outputbufferspace);
  const auto* q = static_cast<const char*>(b);
  const long size = ebsh->maxoutputbuffersize;
  return p != nullptr && size > 0 && q >= p && q < p + 4L * ebsh->maxoutputbuffers * size && (q - p) % size == 0;
}

int cluster_state() { return eb::state_read(ebsh->clusterState); }

bool stream_full_reported = false;

}  // namespace

// During the flush currentparamTS holds kFlushAll, which is no real time, so the buffer gets
// thisparamTS instead.
TimeStamp64 open_time() { return currentparamTS == kFlushAll ? thisparamTS : currentparamTS; }

// Covers both places a buffer can be held, open in cluster_start or closed in the batch. Closing
// moves it from one to the other, so none is put into the ring twice.
void release_cluster_buffers() {
  for (int cl = 0; cl < 32; ++cl) {
    if (cluster_start[cl] != nullptr) eb::cluster_free_buffer_put(cluster_start[cl]);
    cluster_start[cl] = nullptr;
    cluster_ptr[cl] = nullptr;
    cluster_closed[cl] = nullptr;
  }
  for (int k = 0; k < nsortTS; ++k) eb::cluster_free_buffer_put(sortPTR[k]);
  nsortTS = 0;
}

// Putting the buffers back here as well would enter them in the new ring a second time.
void forget_cluster_buffers() {
  for (int cl = 0; cl < 32; ++cl) {
    cluster_start[cl] = nullptr;
    cluster_ptr[cl] = nullptr;
    cluster_closed[cl] = nullptr;
  }
  nsortTS = 0;
}

void hand_on_stream_buffer() {
  char* buffer = ebsh->outdata_start[CLUSTERS_CHANNEL];
  if (buffer == nullptr) return;
  // The first 32 bytes are the block's head and do not count as data; a block with nothing behind
  // them goes back to the free ring instead of being handed on.
  const long bytes = ebsh->outdata[CLUSTERS_CHANNEL] - (buffer + 32);
  const uint64_t mode = CLUSTERS_CHANNEL;
  std::memcpy(buffer, &mode, sizeof mode);
  if (bytes > 0)
    eb::output_ready_buffer_put(buffer, static_cast<int>(bytes), CLUSTERS_QUEUE);
  else
    eb::output_free_buffer_put(buffer, CLUSTERS_QUEUE);
  ebsh->outdata_start[CLUSTERS_CHANNEL] = nullptr;
}

// Makes room for the whole record before its first item is written, since stream_param does not
// check. A false return only leaves the record out of the stream; cluster_close_one still writes
// it to the cluster buffer.
bool stream_begin(int cl, const ClusterData* R, int items) {
  // A reference, so the null that hand_on_stream_buffer stores is seen by the next test and a
  // fresh buffer is fetched.
  char*& start = ebsh->outdata_start[CLUSTERS_CHANNEL];
  const long need = 8L * items;
  if (start != nullptr && ebsh->outdata_bufend[CLUSTERS_CHANNEL] - ebsh->outdata[CLUSTERS_CHANNEL] < need)
    hand_on_stream_buffer();
  if (start == nullptr) {
    if (cluster_state() > FLUSHING) return false;
    void* b = eb::output_free_buffer_get(CLUSTERS_QUEUE);
    if (b == nullptr) return false;
    if (!in_output_pool(b)) {
      std::printf("%s: output buffer %p is no buffer of its pool, not used\n", thistask, b);
      return false;
    }
    int size = ebsh->outputblocksize;
    // 32 bytes are kept at each end, so a size of 64 or less would leave no room for data. A block
    // of 16384 bytes takes 16320 bytes, or 2040 items.
    if (size <= 64 || size > ebsh->maxoutputbuffersize) size = ebsh->maxoutputbuffersize;
    start = static_cast<char*>(b);
    ebsh->outdata[CLUSTERS_CHANNEL] = start + 32;
    ebsh->outdata_bufend[CLUSTERS_CHANNEL] = start + size - 32;
  }
  // Still too little room here means that even an empty block cannot take the record. The message
  // is printed once, but each such record is left out.
  if (ebsh->outdata_bufend[CLUSTERS_CHANNEL] - ebsh->outdata[CLUSTERS_CHANNEL] < need) {
    if (!stream_full_reported)
      std::printf("%s: a record of %d stream items does not fit an output block; its items are not written\n", thistask,
                  items);
    stream_full_reported = true;
    return false;
  }
  // The upper half marks the head item and carries the cluster number from bit 24 up: cluster 5
  // gives 0x85E00000.
  const uint64_t head = (uint64_t{0x80E00000u | static_cast<uint32_t>(cl) << 24} << 32) | R->startTS;
  std::memcpy(ebsh->outdata[CLUSTERS_CHANNEL], &head, 8);
  ebsh->outdata[CLUSTERS_CHANNEL] += 8;
  return true;
}

void stream_param(uint64_t item, TimeStamp64 paramTS, TimeStamp64 startTS) {
  // The upper half of the item is kept and the lower half becomes the time since the record's
  // start: 1250 in a record starting at 1000 is stored as 250.
  const uint64_t w = (item & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(paramTS - startTS);
  std::memcpy(ebsh->outdata[CLUSTERS_CHANNEL], &w, 8);
  ebsh->outdata[CLUSTERS_CHANNEL] += 8;
}

}  // namespace clusterstage

using namespace clusterstage;

// Returns 1 when the record was written or an action refused it, and 0 when there was no place for
// it. On each path the record is dealt with, either by cluster_reset or by being emptied while it
// is copied.
extern "C" int cluster_close_one(int cl, ClusterData* R, int do_output) {
  ClusterDesc& D = desc(cl);
  const int nactions = std::clamp(D.nactions, 0, 8);
  for (int a = 0; a < nactions; ++a) {
    auto fn = reinterpret_cast<cluster_action_fn>(D.action[a].fn);
    if (fn != nullptr && fn(&D.action[a], cl, R) == 0) {
      stats->clusters_actionfails += 1;
      cluster_reset(cl, R, 3);
      return 1;
    }
  }
  const int n = clusterstage::record_slots(cl, R);
  const long need = cluster_record_bytes(n);
  // Tested before anything is written: the slot limit bounds the record, and without an open
  // buffer there is no room to measure.
  if (n > CLUSTER_MAX_SLOTS || cluster_ptr[cl] == nullptr) {
    cluster_reset(cl, R, 4);
    return 0;
  }
  if (room(cl) < need) {
    // With do_output set, cluster_output also closes the old records of the other clusters and
    // hands the batch on. Without it only this cluster's buffer is exchanged, and the full one
    // waits in the batch.
    ClusterOutput* fresh = do_output != 0 ? cluster_output(cl, 1) : cluster_close_slot(cl);
    // A record that cannot be written is counted as rejected, item by item.
    if (fresh == nullptr || room(cl) < need) {
      if (fresh != nullptr)
        std::printf("%s: a record of %ld bytes does not fit a cluster buffer of %d bytes\n", thistask, need,
                    ebsh->maxclusterbuffersize);
      cluster_reset(cl, R, 5);
      return 0;
    }
  }
  if (cl < 8) stats->clusters_cluster_records[cl] += 1;
  // Runs while R still holds its items; the copy below clears them.
  if (auto fn = reinterpret_cast<cluster_store_fn>(D.store)) fn(cl);
  // The stream items of the record follow each other: its buffer is known
  // to take them before any of them is written.
  int found = 0;
  for (int k = 0; k < R->ngroups; ++k) {
    const ClusterGroup& G = R->group[R->groupsfound[k]];
    for (int j = 0; j < G.ninstances; ++j) found += G.instance[G.instancesfound[j]].nparamsfound;
  }
  // One item more than the parameters found, for the head item that stream_begin writes.
  stream_on = ebsh->OutModeEnable[CLUSTERS_CHANNEL] != 0 && stream_begin(cl, R, 1 + found);

  // Taken only now, because the exchange of buffers above may have changed both pointers.
  ClusterOutput* P = cluster_ptr[cl];
  ClusterHeader* H = cluster_start[cl];
  P->startTS = R->startTS;
  // The first record replaces the time at which the buffer was opened.
  if (H->nitems == 0) H->startTS = R->startTS;
  // The loop below sets only the groups found, so the others keep these values as their mark of
  // absence.
  for (GroupOutput& go : P->group) go = GroupOutput{-1, -1, 0};
  // Next free slot of the record. A first group with instances of 4 and 3 parameters moves it from
  // 0 to 4 to 7 and gets the offsets 0 to 6; the next group starts at 7.
  int s = 0;
  for (int k = 0; k < R->ngroups; ++k) {
    const int g = R->groupsfound[k];
    ClusterGroup& G = R->group[g];
    const GroupRecord& GR = D.group[g];
    P->group[g].startoffset = static_cast<int16_t>(s);
    P->group[g].ninstances = G.ninstances;
    for (int j = 0; j < G.ninstances; ++j) {
      const int i = G.instancesfound[j];
      ClusterInstance& I = G.instance[i];
      const InstanceRecord& IR = GR.instance[i];
      const int m = IR.nparams;
      // Each position of the instance gets a slot, found or not, so a parameter sits at s + pos
      // and a missing one reads 0.
      for (int t = 0; t < m; ++t) P->data[s + t] = InstanceOutput{i, 0, 0};
      for (int q = 0; q < I.nparamsfound; ++q) {
        const int pos = I.paramsfound[q];
        const uint64_t item = I.param[pos];
        if (stream_on) stream_param(item, I.paramTS[pos], R->startTS);
        P->data[s + pos].param = item;
        int channels = 0;
        if (GR.histlength1d > 0)
          if (int32_t* h = counts1d(IR.param[pos].histogram, &channels)) {
            int v = vkn::word_data(item);
            // Values too high are counted in the last channel that both limits allow: with length
            // 4096 and 2048 channels, 5000 becomes 4095 and then 2047.
            if (v >= GR.histlength1d) v = GR.histlength1d - 1;
            if (v >= channels) v = channels - 1;
            h[v] += 1;
          }
        count(cluster_params_accepted, static_cast<int>(vkn::word_label(item)));
        stats->cluster_params_accepted += 1;
        // Clearing only the positions found empties the record for its next use without a pass
        // over all its slots.
        I.param[pos] = 0;
      }
      s += m;
      I.nparamsfound = 0;
      I.nrequiredfound = 0;
    }
    P->group[g].endoffset = static_cast<int16_t>(s - 1);
    G.ninstances = 0;
  }
  P->ngroups = static_cast<int16_t>(R->ngroups);
  P->maxgroups = static_cast<int16_t>(D.ngroups);
  P->status = 0;
  H->nitems += 1;
  R->ngroups = 0;
  R->nparams = 0;
  count(clusters_found, cl);
  stats->clusters_found += 1;
  cluster_nextTS[cl] = R->startTS + 1;
  P->length = cluster_record_bytes(s);
  // The next place is marked before this record is marked complete, so a complete record is
  // followed by a valid separator. If the record fills the room exactly, that mark lies in the
  // bytes kept free behind cluster_end.
  auto* next = reinterpret_cast<ClusterOutput*>(reinterpret_cast<char*>(P) + P->length);
  next->separator = CLUSTER_RECORD_NEXT;
  next->length = 0;
  P->separator = CLUSTER_RECORD_COMPLETE;
  cluster_ptr[cl] = next;
  // The items have left R, so references kept for the pile-up rule must no longer lead into it.
  retire(R);
  if (ctrace(2))
    std::printf("Cluster_close_one %d: record %p slots %d nitems %d\n", cl, static_cast<void*>(P), s, H->nitems);
  return 1;
}

// Returns null when the stage is past its flush with too few buffers free, or is exiting with none
// to take; callers must expect that.
extern "C" ClusterHeader* cluster_buffer_allocate(void) {
  sem_t* const free_count = &ebsh->clusterbufferfree_sem_key;
  for (;;) {
    // Some buffers are always left free; the wait ends once the stage is
    // past its flush.  Buffers closed but not yet handed on are handed on
    // first: the stage would otherwise wait for buffers that it holds itself.
    // While too few are free the wait takes each count the ring is posted
    // (this stage alone takes from it) and gives them back once enough are.
    int held = 0;
    // A count taken moves from the semaphore to held and leaves the sum alone, so only new posts
    // raise it. With 12 free, eight more make 20 and end the wait.
    while (eb::sem_value(free_count) + held <= kFreeBuffersKept) {
      if (nsortTS > 0) {
        hand_on_batch();
        continue;
      }
      if (cluster_state() > FLUSHING) break;
      const int rc = eb::sema_trywait(free_count, 1);
      if (rc == 0) ++held;
      if (rc == -2) eb::wait_msecs(10);
    }
    for (; held > 0; --held) sem_post(free_count);
    // Needed again because the wait can also end by the stage's state, with too few buffers free.
    if (eb::sem_value(free_count) <= kFreeBuffersKept) return nullptr;
    void* b = eb::cluster_free_buffer_get();
    if (b == nullptr) {
      if (cluster_state() == EXITING) return nullptr;
      eb::wait_msecs(10);
      continue;
    }
    if (!eb::is_cluster_buffer(b)) {
      std::printf("%s: cluster buffer %p is no buffer of its pool, not used\n", thistask, b);
      continue;
    }
    const int first = *static_cast<int32_t*>(b);
    // A free buffer must begin with -1. One that does not is printed and passed over, without
    // going back to the ring, and the next is tried.
    if (first != -1) {
      std::printf("cluster_buffer_allocate: Used buffer %p c=%d n=%d ...\n", b, first,
                  static_cast<int>(stats->cluster_blocks_transmitted));
      std::printf("TS= %llx ninblks=%d ...\n", static_cast<unsigned long long>(currentparamTS),
                  static_cast<int>(stats->input_blocks_attached));
      eb::print_lines(b, 64);
      continue;
    }
    if (ctrace(2)) std::printf("Paramcheck-cluster_buffer_allocate: buffer %p\n", b);
    return static_cast<ClusterHeader*>(b);
  }
}

// Calling it for a cluster with an open buffer changes nothing and returns the current write
// place.
extern "C" ClusterOutput* cluster_open(int cl) {
  if (cluster_ptr[cl] != nullptr) return cluster_ptr[cl];
  ClusterHeader* H = cluster_buffer_allocate();
  if (H == nullptr) return nullptr;
  H->number = cl;
  H->nitems = 0;
  H->startTS = open_time();
  auto* P = reinterpret_cast<ClusterOutput*>(H + 1);
  // Makes the empty buffer a valid chain at once, with an unwritten place as its first record.
  P->separator = CLUSTER_RECORD_NEXT;
  P->status = 0;
  P->ngroups = 0;
  cluster_start[cl] = H;
  cluster_end[cl] = reinterpret_cast<char*>(H) + ebsh->maxclusterbuffersize - kBufferReserve;
  cluster_ptr[cl] = P;
  if (auto fn = reinterpret_cast<cluster_initialise_fn>(desc(cl).initialise)) fn();
  return P;
}

// Does not hand the old buffer on; it stays in the batch until the next hand_on_batch. If no new
// buffer comes, cluster_ptr stays null and later records of the cluster are rejected.
extern "C" ClusterOutput* cluster_close_slot(int cl) {
  if (cluster_ptr[cl] != nullptr) {
    cluster_ptr[cl]->separator = CLUSTER_BUFFER_END;
    add_to_batch(cluster_nextTS[cl], cl, cluster_start[cl]);
    cluster_closed[cl] = cluster_start[cl];
    cluster_ptr[cl] = nullptr;
    cluster_start[cl] = nullptr;
  }
  ClusterOutput* next = cluster_open(cl);
  if (cl < 8) stats->clusters_cluster_block[cl] += 1;
  if (ctrace(1)) std::printf("Cluster_close_slot %d: new record place %p\n", cl, static_cast<void*>(next));
  return next;
}

extern "C" ClusterOutput* cluster_output(int cl, int alloc) {
  if (cluster_ptr[cl] != nullptr) cluster_ptr[cl]->separator = CLUSTER_BUFFER_END;
  // While the run goes on, records of the last 700 ticks stay open: at 10000 the limit is 9300, at
  // 500 it is 0. Without a new buffer the limit is the current time itself.
  const TimeStamp64 safeTS = alloc != 0 ? before(currentparamTS, kSafeDelay) : currentparamTS;
  // Done before the hand-on, so that buffers closed on the way join the batch and are sorted with
  // this one. Cluster cl is left out because its buffer already carries the end mark, which
  // another record would overwrite.
  for (int k = 0; k < nclusters_defined; ++k)
    if (clusters_defined[k] != cl) cluster_close_old_records(clusters_defined[k], safeTS, 0);
  if (cluster_start[cl] != nullptr) {
    add_to_batch(cluster_nextTS[cl], cl, cluster_start[cl]);
    cluster_closed[cl] = cluster_start[cl];
  }
  cluster_ptr[cl] = nullptr;
  cluster_start[cl] = nullptr;
  ClusterOutput* next = alloc != 0 ? cluster_open(cl) : nullptr;
  if (cl < 8) stats->clusters_cluster_block[cl] += 1;
  hand_on_batch();
  return next;
}
