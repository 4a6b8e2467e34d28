// The cluster stage's process-local helpers shared by the engine, the record
// output, the actions and the worker (not part of what hook libraries see).
#pragma once

#include <cstdint>

#include "clusterhost.h"

namespace clusterstage {

// The time the flush after a time jump runs with: every pending record is
// older than it.
inline constexpr TimeStamp64 kFlushAll = ~TimeStamp64{0};
// Records older than this before the time in hand are written.
inline constexpr TimeStamp64 kSafeDelay = 700;
// Pile-up differences above this many ticks are invalid.
inline constexpr int kPileupWindow = 700;
inline constexpr int kPileupChannels = 16384;
// Free cluster buffers that must be left before one is taken.
inline constexpr int kFreeBuffersKept = 19;
// Bytes kept free at the end of every cluster buffer.
inline constexpr int kBufferReserve = 1024;

inline ClusterDesc& desc(int cl) { return ebsh->clusterdesc[cl]; }

// After clusters_defined changed.
void note_defined_clusters();

// Diagnostics of the stage: trace above `level` with debug bit 0x2.
bool ctrace(int level);
// trace not 0 with `bits` of debug.
bool ctrace_bits(int bits);

// The record a time "now - delay" selects, held at 0 before the start.
inline TimeStamp64 before(TimeStamp64 now, TimeStamp64 delay) { return now > delay ? now - delay : 0; }

// ---- spectra --------------------------------------------------------------

// One count into a 1-D statistics spectrum of `channels` channels (nothing
// when it is not bound).
inline void count(int32_t* spectrum, int channel) {
  if (spectrum != nullptr) spectrum[channel] += 1;
}

// The counts of a spectrum-table entry that a description names (index 0
// names none, since the stage's statistics spectra come first): a 1-D
// spectrum of 32-bit channels, or a 2-D one of 16-bit channels, with its
// channels; null when the entry is not such a spectrum or has no counts in
// the store.
int32_t* counts1d(int index, int* channels);
uint16_t* counts2d(int index, int* xchannels, int* ychannels);

// ---- records --------------------------------------------------------------

// The kept reference of `label` is valid: it points into a record that is
// still current or pending since it was kept.
bool kept_valid(int label);
// The item `label` was stored at (record, instance, position) kept for the
// pile-up rule.
void keep(int label, ClusterData* record, ClusterInstance* instance, int position);
ClusterInstance* kept_instance(int label);
int kept_position(int label);
// A record was written, discarded or freed: its kept references are dead.
void retire(ClusterData* record);
// The number of data slots the description gives the found instances of R.
int record_slots(int cl, const ClusterData* record);
// Counts every stored item of R as rejected and clears R (without counting
// the record itself).
void reject_items(ClusterData* record);

// ---- buffers --------------------------------------------------------------

// The time a freshly opened buffer carries.
TimeStamp64 open_time();
// Returns the cluster buffers this stage holds to the free ring.
void release_cluster_buffers();
// Forgets them (the free ring was made again and holds them already).
void forget_cluster_buffers();
// Hands the clusters-stream buffer in hand on (or back when it holds no
// data).
void hand_on_stream_buffer();
// The stream items of one record: begin (room for `items` 8-byte items),
// add one parameter, record item.
bool stream_begin(int cl, const ClusterData* record, int items);
void stream_param(uint64_t item, TimeStamp64 paramTS, TimeStamp64 startTS);
// The record in hand has stream items.
extern bool stream_on;

// Largest record of a defined cluster's description, in bytes.
int largest_record(int cl);

}  // namespace clusterstage
