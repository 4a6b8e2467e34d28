// The search primitives of the event search.  Cluster buffers from the
// cluster ready ring are queued per cluster number (32 circular queues of
// 32769 slots in the control block, written only by this process); each
// search node has a cursor (its current buffer and record).  set_start_point
// moves a node to its next complete record not yet used and makes it the
// start of a search; checknodes looks for a record not yet used of another
// node inside a window relative to that start; update_current_startTS
// hands back buffers that no later search can use; eventsearch_tidy hands
// back everything at the end of a run.
//
// A record is read only inside the buffer its header heads: the walk stops
// at a record whose length does not lead to a further record of the
// buffer, and a node's cursor is dropped when its buffer goes back to the
// free ring, so that no record of a buffer the cluster stage may be
// writing again is read.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ebcommon.h"
#include "eshost.h"
#include "nodesetup.h"

extern "C" {
ClusterHeader* current_clusstart[ES_NODES];
ClusterOutput* current_clusptr[ES_NODES];
int current_clusqentry[ES_NODES];
int current_clusitementry[ES_NODES];
int current_cluskeep[ES_NODES];
TimeStamp64 current_startTS = 0;
TimeStamp64 previous_startTS = 0;
TimeStamp64 previous_recordTS = 0;
int earliestTSoffset = 0;
int ClusterQ_current_slot = 0;
}

namespace {

using eb::ebsh;

constexpr int kRecordHead = CLUSTER_RECORD_HEAD;

// ---- queues ---------------------------------------------------------------------

int next_slot(int s) { return s >= ES_QUEUE_SLOTS - 1 ? 0 : s + 1; }
bool valid_cluster(int k) { return k >= 0 && k < ES_CLUSTERS; }
bool valid_node(int n) { return n >= 0 && n < ES_NODES; }

int qstart(int k) { return ebsh->ClusterQ_slot_start[k]; }
int qend(int k) { return ebsh->ClusterQ_slot_end[k]; }

bool queued(int k, int s) {
  const int start = qstart(k), end = qend(k);
  if (start < end) return start <= s && s < end;
  if (start > end) return s < end || s >= start;
  return false;
}

int nqueued(int k) {
  const int n = qend(k) - qstart(k);
  return qstart(k) > qend(k) ? n + ES_QUEUE_SLOTS : n;
}

ClusterHeader* slot_buffer(int k, int s) { return static_cast<ClusterHeader*>(ebsh->ClusterQ[k].slot_buffers[s]); }

int event_state() { return eb::state_read(*const_cast<volatile int*>(&ebsh->eventState)); }
int system_state() { return eb::state_read(ebsh->systemState); }
bool stopping() { return system_state() != GOING && event_state() > GOING; }
bool ready_ring_empty() { return eb::sem_value(&ebsh->clusterbufferready_sem_key) <= 0; }

void count_record(int node) {
  if (node >= 0 && node < 8) stats->eventsearch_node_records[node] += 1;
}

// Node cursors into a buffer that goes back (its buffer or its record) are
// dropped; a fresh fetch of such a node starts at its queue's head.
void forget_buffer(const void* b) {
  const auto* lo = static_cast<const char*>(b);
  const auto* hi = lo + ebsh->maxclusterbuffersize;
  for (int n = 0; n < ES_NODES; ++n) {
    const auto* r = reinterpret_cast<const char*>(current_clusptr[n]);
    if (current_clusstart[n] == b || (r >= lo && r < hi)) {
      current_clusstart[n] = nullptr;
      current_clusptr[n] = nullptr;
      current_clusitementry[n] = 0;
      current_clusqentry[n] = -1;
    }
  }
}

// Hands the head buffer of queue k back and advances the head.
void release_head(int k) {
  clusterqueue& q = ebsh->ClusterQ[k];
  const int s = qstart(k);
  void* b = q.slot_buffers[s];
  q.slot_buffers[s] = nullptr;
  forget_buffer(b);
  eb::cluster_free_buffer_put(b);
  stats->eventsearch_inputblocks_freed += 1;
  ebsh->ClusterQ_slot_start[k] = next_slot(s);
}

bool is_defined(int k) {
  for (int i = 0; i < nclusters_defined; ++i)
    if (clusters_defined[i] == k) return true;
  return false;
}

// ---- records --------------------------------------------------------------------

ClusterOutput* first_record(ClusterHeader* h) { return reinterpret_cast<ClusterOutput*>(h + 1); }

// The record lies in the buffer that h heads, with its head and (for a
// complete record) its whole length.
[[gnu::always_inline]] inline bool record_in_buffer(const ClusterHeader* h, const ClusterOutput* r) {
  if (h == nullptr || r == nullptr) return false;
  const auto* lo = reinterpret_cast<const char*>(h + 1);
  const auto* hi = reinterpret_cast<const char*>(h) + ebsh->maxclusterbuffersize;
  const auto* p = reinterpret_cast<const char*>(r);
  if (p < lo || p + kRecordHead > hi) return false;
  if (r->separator != CLUSTER_RECORD_COMPLETE) return true;
  return r->length >= kRecordHead && r->length % CLUSTER_SLOT_SIZE == 0 && p + r->length <= hi;
}

// A complete record that the search may use.
[[gnu::always_inline]] inline bool complete(const ClusterHeader* h, const ClusterOutput* r) {
  return record_in_buffer(h, r) && r->separator == CLUSTER_RECORD_COMPLETE;
}

ClusterOutput* following(const ClusterOutput* r) {
  return reinterpret_cast<ClusterOutput*>(reinterpret_cast<char*>(const_cast<ClusterOutput*>(r)) + r->length);
}

void enter_buffer(int node, int k, int slot, int item) {
  current_clusqentry[node] = slot;
  current_clusstart[node] = slot_buffer(k, slot);
  current_clusptr[node] = first_record(current_clusstart[node]);
  current_clusitementry[node] = item;
}

// ---- ring to queues -------------------------------------------------------------

int count_buffers(int label) {
  int n = 0;
  for (int i = 0; i < nclusters_defined; ++i) n += nqueued(clusters_defined[i]);
  if (event_state() > GOING) std::printf("Count buffers %d: n %d\n", label, n);
  return n;
}

// The oldest queue heads go back when the queues hold nearly every buffer
// while the wanted cluster does not come.
void relieve_queues() {
  TimeStamp64 minTS = ~TimeStamp64{0};
  for (int i = 0; i < nclusters_defined; ++i) {
    const int k = clusters_defined[i];
    if (nqueued(k) == 0) continue;
    const TimeStamp64 e = ebsh->ClusterQ[k].slot_endTS[qstart(k)];
    if (e != 0 && e < minTS) minTS = e;
  }
  for (int i = 0; i < nclusters_defined; ++i) {
    const int k = clusters_defined[i];
    if (nqueued(k) == 0) continue;
    if (ebsh->ClusterQ[k].slot_endTS[qstart(k)] <= minTS) release_head(k);
  }
  // With no time at any head the search start stays where it is.
  if (minTS != ~TimeStamp64{0} && minTS > current_startTS) current_startTS = minTS;
}

// Pulls ready buffers into the queues until one of the wanted cluster
// arrives: 1, or -1 when the ring fails or the run stops.
int accept_records(int cluster_wanted, const TimeStamp64* testTS) {
  (void)testTS;
  int count = 0;
  for (;;) {
    int k = -1;
    TimeStamp64 endTS = 0;
    void* b = eb::cluster_ready_buffer_get(&k, &endTS);
    if (b == eb::EB_NO_BUFFER) return -1;
    if (b != nullptr) {
      ++count;
      if (!eb::is_cluster_buffer(b)) {
        std::printf("%s accept_records: buffer %p of cluster %d is no cluster buffer, not used\n", es::task, b, k);
      } else if (!valid_cluster(k) || !is_defined(k) || next_slot(qend(k)) == qstart(k)) {
        // A buffer of a cluster without a description (or of a full
        // queue) has no search: it goes straight back.
        std::printf("%s accept_records: buffer %p of cluster %d handed back\n", es::task, b, k);
        eb::cluster_free_buffer_put(b);
        stats->eventsearch_inputblocks_attached += 1;
        stats->eventsearch_inputblocks_freed += 1;
      } else {
        clusterqueue& q = ebsh->ClusterQ[k];
        const int e = qend(k);
        q.slot_buffers[e] = b;
        q.slot_endTS[e] = endTS;
        ebsh->ClusterQ_slot_end[k] = next_slot(e);
        stats->eventsearch_inputblocks_attached += 1;
        if (es::estrace(3))
          std::printf("%s accept_records: cluster %d slot %d buffer %p end %llx\n", es::task, k, e, b,
                      static_cast<unsigned long long>(endTS));
        if (k == cluster_wanted) return 1;
      }
    } else if (stopping()) {
      return -1;
    }
    if (count > 100 || event_state() > GOING) {
      const int n = count_buffers(0);
      if (n + 99 >= ebsh->maxclusterbuffers || event_state() > GOING) {
        relieve_queues();
        return 1;
      }
    }
  }
}

// Makes sure that `slot` of the cluster's queue holds a buffer: the slot,
// -1 when the ring fails or the run stops, -2 when the caller's window ends
// before the window of an earlier fetch that had to wait.
int get_next_record(int cluster, const TimeStamp64* testTS, int slot) {
  if (queued(cluster, slot)) return slot;
  for (;;) {
    if (accept_records(cluster, testTS) == -1) return -1;
    if (queued(cluster, slot)) {
      update_current_startTS();
      previous_recordTS = *testTS;
      // Data that came is used also while the run stops: the buffers that
      // the cluster stage handed on last are searched too.
      return slot;
    }
    update_current_startTS();
    const int start = qstart(cluster), end = qend(cluster);
    if (start == end || (start < end && slot < start)) slot = start;
    if (*testTS != 0 && *testTS < previous_recordTS) return -2;
  }
}

void free_old_cluster_buffers(TimeStamp64 baseTS) {
  for (int i = 0; i < nclusters_defined; ++i) {
    const int k = clusters_defined[i];
    if (!valid_cluster(k)) continue;
    while (nqueued(k) > 1) {
      if (clusters_tobeused[i] != 0 && ebsh->ClusterQ[k].slot_endTS[qstart(k)] >= baseTS) break;
      release_head(k);
    }
  }
}

}  // namespace

extern "C" int update_current_startTS(void) {
  previous_startTS = std::max(previous_startTS, current_startTS);
  // Before the first times of a run the base stays at 0.
  const int64_t base = static_cast<int64_t>(previous_startTS) + earliestTSoffset;
  free_old_cluster_buffers(base > 0 ? static_cast<TimeStamp64>(base) : 0);
  return 0;
}

extern "C" ClusterOutput* set_start_point(int node, int cluster) {
  if (!valid_node(node) || !valid_cluster(cluster)) {
    std::printf("%s set_start_point: no node %d or cluster %d ...\n", es::task, node, cluster);
    return nullptr;
  }
  const TimeStamp64 zero = 0;
  ClusterOutput* clus = current_clusptr[node];
  ClusterHeader* chdr = current_clusstart[node];
  int slot = current_clusqentry[node];
  if (clus != nullptr && chdr != nullptr && chdr->number != cluster)
    std::printf("%s set_start_point0: Wrong cluster %d chdr %p clus %p curr %p ... cluster=%d ... %llx\n", es::task,
                chdr->number, static_cast<void*>(chdr), static_cast<void*>(clus), static_cast<void*>(clus), cluster,
                static_cast<unsigned long long>(current_startTS));
  enum { STEP, EXAMINE, NEXT_SLOT } step = STEP;
  if (clus == nullptr || chdr == nullptr) {
    // First fetch of the node (or after its buffer went back).
    if (!queued(cluster, slot)) slot = nqueued(cluster) > 0 ? qstart(cluster) : qend(cluster);
    for (;;) {
      if (event_state() > GOING && count_buffers(1) == 0 && ready_ring_empty()) return nullptr;
      const int r = get_next_record(cluster, &zero, slot);
      if (r == -1) return nullptr;
      if (r == -2) {
        if (event_state() > GOING && count_buffers(2) == 0 && ready_ring_empty()) return nullptr;
        continue;
      }
      slot = r;
      break;
    }
    enter_buffer(node, cluster, slot, 1);
    chdr = current_clusstart[node];
    clus = current_clusptr[node];
    step = chdr->nitems <= 0 ? NEXT_SLOT : EXAMINE;
  }
  for (;;) {
    switch (step) {
      case STEP:
        if (current_cluskeep[node] == 0) {
          current_clusitementry[node] += 1;
          clus = complete(chdr, clus) ? following(clus) : nullptr;
        }
        current_cluskeep[node] = 0;
        step = EXAMINE;
        break;
      case EXAMINE:
        // The buffer's records end at its end separator, at a record that
        // is not complete, or past its item count.
        if (chdr->nitems <= 0 || !complete(chdr, clus) || current_clusitementry[node] > chdr->nitems) {
          step = NEXT_SLOT;
          break;
        }
        if (clus->status == 1) {
          step = STEP;
          break;
        }
        current_clusptr[node] = clus;
        previous_startTS = current_startTS;
        current_startTS = clus->startTS;
        count_record(node);
        return clus;
      case NEXT_SLOT: {
        const int s = next_slot(slot);
        int r;
        do {
          r = get_next_record(cluster, &zero, s);
          if (r == -1) return nullptr;
        } while (r == -2);
        chdr = slot_buffer(cluster, r);
        current_clusstart[node] = chdr;
        slot = r;
        if (chdr->nitems <= 0) {
          current_startTS = chdr->startTS;
          update_current_startTS();
          break;
        }
        if (chdr->number != cluster) {
          if (system_state() != GOING &&
              (eb::state_read(ebsh->clusterState) == FLUSHED || event_state() > GOING))
            return nullptr;
          std::printf("%s set_start_point: Wrong cluster %d for %d (n %d) curslot %d (%d %d) ...\n", es::task,
                      chdr->number, cluster, chdr->nitems, slot, qstart(cluster), qend(cluster));
          std::printf("%s set_start_point: queue entry %p end %llx\n", es::task, static_cast<void*>(chdr),
                      static_cast<unsigned long long>(ebsh->ClusterQ[cluster].slot_endTS[slot]));
          eb::print_lines(chdr, 16);
        }
        clus = first_record(chdr);
        current_clusitementry[node] = 1;
        current_clusqentry[node] = slot;
        current_clusptr[node] = clus;
        step = EXAMINE;
        break;
      }
    }
  }
}

extern "C" int checknodes(int startnode, int endnode, TimeStamp64 delay, TimeStamp64 width) {
  (void)startnode;
  if (!valid_node(endnode)) return 0;
  const int k2 = ebsh->eventsearchdesc[endnode].cluster_number;
  if (!valid_cluster(k2)) return 0;
  // The window in signed arithmetic: a negative delay before the first
  // times of a run does not wrap to the end of time.
  const int64_t lo = static_cast<int64_t>(current_startTS) + static_cast<int64_t>(delay);
  const int64_t hi = lo + static_cast<int64_t>(width);
  if (hi < 0) return 0;
  const TimeStamp64 tstart = lo > 0 ? static_cast<TimeStamp64>(lo) : 0;
  const TimeStamp64 tend = static_cast<TimeStamp64>(hi);
  int slot = current_clusqentry[endnode];
  if (!queued(k2, slot)) slot = qstart(k2);
  ClusterOutput* clus = current_clusptr[endnode];
  ClusterHeader* chdr = current_clusstart[endnode];
  bool scan = true;
  if (clus == nullptr || chdr == nullptr) {
    // The node's first buffer: fetched without a window end.
    const TimeStamp64 zero = 0;
    const int r = get_next_record(k2, &zero, slot);
    if (r < 0) return 0;
    slot = r;
    enter_buffer(endnode, k2, slot, 0);
  } else if (!record_in_buffer(chdr, clus) || clus->separator == CLUSTER_BUFFER_END ||
             (chdr->nitems > 0 && current_clusitementry[endnode] > chdr->nitems)) {
    scan = false;
  }
  for (;;) {
    if (scan) {
      // The node's cursor kept in locals while it walks the buffer.
      chdr = current_clusstart[endnode];
      clus = current_clusptr[endnode];
      int entry = current_clusitementry[endnode];
      const int nitems = chdr->nitems;
      int found = -1;
      while (entry < nitems && complete(chdr, clus)) {
        const TimeStamp64 T = clus->startTS;
        if (tstart <= T) {
          if (T > tend) {  // the records are in time order
            found = 0;
            break;
          }
          if (clus->status != 1) {
            found = 1;
            break;
          }
        }
        ++entry;
        clus = following(clus);
      }
      current_clusitementry[endnode] = entry;
      current_clusptr[endnode] = clus;
      if (found == 0) return 0;
      if (found == 1) {
        current_clusqentry[endnode] = slot;
        clus->status = 1;
        count_record(endnode);
        return 1;
      }
    }
    // The next buffer that may hold a record of the window.
    scan = true;
    int r = get_next_record(k2, &tend, next_slot(slot));
    if (r < 0) return 0;
    slot = r;
    for (;;) {
      ClusterHeader* h = slot_buffer(k2, slot);
      current_clusitementry[endnode] = 0;
      current_clusstart[endnode] = h;
      const TimeStamp64 E = ebsh->ClusterQ[k2].slot_endTS[slot];
      if (tstart < E) {
        current_clusqentry[endnode] = slot;
        current_clusptr[endnode] = first_record(h);
        break;
      }
      if (h->startTS > E) return 0;  // time went backwards
      r = get_next_record(k2, &tend, next_slot(slot));
      if (r < 0) return 0;
      slot = r;
    }
  }
}

extern "C" int eventsearch_tidy(void) {
  while (eb::sema_trywait(&ebsh->clusterbufferready_sem_key, 1) == 0) {
  }
  for (int i = 0; i < nclusters_defined; ++i) {
    const int k = clusters_defined[i];
    if (!valid_cluster(k)) continue;
    while (qstart(k) != qend(k)) {
      clusterqueue& q = ebsh->ClusterQ[k];
      const int s = qstart(k);
      void* b = q.slot_buffers[s];
      if (eb::cluster_free_buffer_put(b) == 0) return 0;
      q.slot_buffers[s] = nullptr;
      stats->eventsearch_inputblocks_freed += 1;
      ebsh->ClusterQ_slot_start[k] = next_slot(s);
    }
  }
  for (int n = 0; n < ES_NODES; ++n) {
    current_clusstart[n] = nullptr;
    current_clusptr[n] = nullptr;
    current_clusqentry[n] = 0;
    current_clusitementry[n] = 0;
  }
  return 0;
}
