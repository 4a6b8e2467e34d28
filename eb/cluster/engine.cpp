// The clustering engine: the run loop over the input blocks, the time of
// each item, the mapping of a label to its cluster, group, instance and
// position, the working records and their pending queues, pile-up, gain
// correction, scope mode, the flush and the run reset.
#include <cstdio>
#include <cstring>

#include "ebcommon.h"
#include "engine.h"
#include "vkndata.h"

extern "C" {
EBshared* ebsh = nullptr;
statistics_record* stats = nullptr;

int32_t* cluster_params_incoming = nullptr;
int32_t* cluster_params_accepted = nullptr;
int32_t* cluster_params_rejected = nullptr;
int32_t* cluster_params_failed = nullptr;
int32_t* cluster_params_vetoed = nullptr;
int32_t* cluster_params_pileup = nullptr;
int32_t* cluster_params_pileupdiff = nullptr;
int32_t* cluster_params_defined = nullptr;
int32_t* cluster_params_undefined = nullptr;
int32_t* clusters_found = nullptr;
int32_t* clusters_rejected = nullptr;

int clusters_defined[32];
int nclusters_defined = 0;

TimeStamp64 current_tshi = 0;
TimeStamp64 currentparamTS = 0;
TimeStamp64 thisparamTS = 0;
// Holds times without tsadjust, as data_item compares unadjusted times; a large adjustment
// therefore cannot pass for a time jump.
TimeStamp64 previousparamTS = 0;

int label = 0;
int clusterparamgroup = 0;
int clusterparaminstance = 0;
int clusterparamoffset = 0;
int instanceparamoffset = 0;

ClusterData clusterdata_alloc[CLUSTER_POOL_RECORDS];
ClusterData* clusterdata_records[CLUSTER_POOL_RECORDS + 1];
int clusterdata_records_start = 0;
int clusterdata_records_end = 0;
ClusterData* clusterdata_current[32];
ClusterData* clusterdata[32][CLUSTER_QUEUE_SLOTS];
int clusterdata_start[32];
int clusterdata_end[32];

// Set for each labelled data item, even one that no cluster takes, while keep sets the two
// pointers below only when an item enters a record.
TimeStamp64 keepparamTS[CLUSTER_LABELS];
uint64_t* keepparam[CLUSTER_LABELS];
ClusterData* keepcdataptr[CLUSTER_LABELS];
}

namespace clusterstage {

namespace {

// One slot more than there are records, so start == end can only mean empty: with all 512 records
// free, end stands one slot before start in the circle.
constexpr int kPoolSlots = CLUSTER_POOL_RECORDS + 1;

// ---- kept references ---------------------------------------------------------

// A record's generation grows each time it is written, discarded or freed;
// a label's kept reference is valid while its record's generation is the
// one it was kept at.
unsigned generation[CLUSTER_POOL_RECORDS];
unsigned keptgen[CLUSTER_LABELS];
// Together with keptposition this tells pileup where to write the delay; both are meaningful only
// while kept_valid holds for the label.
ClusterInstance* keptinstance[CLUSTER_LABELS];
int keptposition[CLUSTER_LABELS];

int pool_index(const ClusterData* r) { return static_cast<int>(r - clusterdata_alloc); }
bool in_pool(const ClusterData* r) {
  return r != nullptr && r >= clusterdata_alloc && r < clusterdata_alloc + CLUSTER_POOL_RECORDS;
}

// ---- the block in hand -----------------------------------------------------------

struct Block {
  void* buffer = nullptr;
  bool prefilter = false;  // taken from the prefilter ready ring
  uint64_t* begin = nullptr;
  uint64_t* end = nullptr;
};
Block block;

// The gain dither of this call of the run loop.
float dither = 0.0f;

// A buffer of a pool of `count` buffers of `size` bytes at `base`.
bool pool_buffer(const void* buffer, const void* base, long count, long size) {
  if (base == nullptr || count <= 0 || size <= 0) return false;
  const auto* b = static_cast<const char*>(buffer);
  const auto* p = static_cast<const char*>(base);
  // Only the start of a buffer passes: with 4 buffers of 1000 bytes, offsets 0, 1000, 2000 and
  // 3000 do, while 1500 and 4000 do not.
  return b >= p && b < p + count * size && (b - p) % size == 0;
}

// Returns the block in hand to the ring it came from: a prefilter block to
// the free ring of the prefilter thread whose half of the pool holds it.
void give_back() {
  if (block.buffer == nullptr) return;
  if (block.prefilter) {
    const auto* b = static_cast<const char*>(block.buffer);
    const auto* base = static_cast<const char*>(ebsh->prefilterbufferspace);
    // The prefilter pool holds twice maxprefilterbuffers: with 10, buffers 0 to 9 go back to the
    // first thread's ring and 10 to 19 to the second's. The cast comes first so that the product
    // is computed as a long.
    const long half = static_cast<long>(ebsh->maxprefilterbuffers) * ebsh->maxprefilterbuffersize;
    if (b < base + half) {
      eb::prefilter1_free_buffer_put(block.buffer);
    } else {
      eb::prefilter2_free_buffer_put(block.buffer);
      stats->prefilter_inputblocks_freed += 1;
    }
  } else {
    eb::rawdata_free_buffer_put(block.buffer);
  }
  stats->cluster_inputblocks_freed += 1;
  // Forgets the block, so that a second call cannot put the same buffer into a free ring twice.
  block = Block{};
}

// ---- records ------------------------------------------------------------------------

int next_pool(int i) { return i + 1 >= kPoolSlots ? 0 : i + 1; }
int next_queue(int i) { return i + 1 >= CLUSTER_QUEUE_SLOTS ? 0 : i + 1; }
bool queue_empty(int cl) { return clusterdata_start[cl] == clusterdata_end[cl]; }
// One slot stays unused, so a queue of 257 slots is full at 256 records and does not look empty
// then.
bool queue_full(int cl) { return next_queue(clusterdata_end[cl]) == clusterdata_start[cl]; }
int queue_length(int cl) {
  // Once the end has wrapped the difference is negative: start 250 and end 5 give -245, and adding
  // 257 makes 12.
  int n = clusterdata_end[cl] - clusterdata_start[cl];
  return n < 0 ? n + CLUSTER_QUEUE_SLOTS : n;
}
// Callers test queue_empty or queue_full first; popping an empty queue would hand out an old
// pointer and move start past end.
ClusterData* queue_pop(int cl) {
  ClusterData* r = clusterdata[cl][clusterdata_start[cl]];
  clusterdata_start[cl] = next_queue(clusterdata_start[cl]);
  return r;
}
void queue_push(int cl, ClusterData* r) {
  clusterdata[cl][clusterdata_end[cl]] = r;
  clusterdata_end[cl] = next_queue(clusterdata_end[cl]);
}

// Clears what a record holds, walking its found lists.
void clear_record(ClusterData* r) {
  // Only listed positions are zeroed, so the cost follows the hits and not the size of the record.
  // Whatever stores an item must therefore list it, as add does, or the item would survive into
  // the record's next use.
  for (int k = 0; k < r->ngroups && k < CLUSTER_MAX_GROUPS; ++k) {
    ClusterGroup& G = r->group[r->groupsfound[k] & 7];
    for (int j = 0; j < G.ninstances && j < CLUSTER_MAX_INSTANCES; ++j) {
      ClusterInstance& I = G.instance[G.instancesfound[j] & 255];
      for (int q = 0; q < I.nparamsfound && q < CLUSTER_MAX_PARAMS; ++q) I.param[I.paramsfound[q] & 15] = 0;
      I.nparamsfound = 0;
      I.nrequiredfound = 0;
    }
    G.ninstances = 0;
  }
  r->ngroups = 0;
  r->nparams = 0;
}

// Bit cl: cluster cl has a description (clusters_defined).
uint32_t defined_mask = 0;
// Needs cl in 0 to 31, since a longer shift is undefined. The mask is only as current as the last
// call of note_defined_clusters, which has to follow each change of clusters_defined.
bool cluster_defined(int cl) { return (defined_mask >> cl & 1) != 0; }

// The viable hook of the description; a missing hook counts as not viable.
bool viable(int cl, ClusterData* r) {
  ClusterDesc& D = desc(cl);
  auto fn = reinterpret_cast<cluster_viable_fn>(D.viable);
  return fn != nullptr && fn(&D.viableaction, cl, r) != 0;
}

// Writes (when viable) or discards a record that holds parameters.
void judge(int cl, ClusterData* r, int do_output) {
  if (r->nparams == 0) return;
  if (viable(cl, r))
    cluster_close_one(cl, r, do_output);
  else
    cluster_reset(cl, r, 2);
}

// ---- items ---------------------------------------------------------------------------

// The time of a data or pile-up item: a whole ts of 0..26 lies just after a
// roll-over of the 28-bit counter.
TimeStamp64 item_time(uint64_t w) { return vkn::assemble_time(current_tshi, vkn::word_ts(w)); }

void clear_flags(uint64_t* w) { *w = vkn::zapped(*w); }

// The kept item of a pile-up's label gets the pile-up mark (Algorithm 4b).
void pileup(uint64_t w) {
  const int L = vkn::pileup_channel(w);
  if (L < 0) {  // no channel: nothing is indexed with it
    stats->params_pileup_rejected += 1;
    return;
  }
  count(cluster_params_pileup, L);
  // The record may have been written or emptied since; marking through the old pointer would then
  // hit an unrelated item.
  if (!kept_valid(L)) {
    stats->params_pileup_rejected += 1;
    return;
  }
  const TimeStamp64 now = item_time(w);
  // Subtracting the low 32 bits unsigned and reading the result as signed gives the right small
  // difference across a 32-bit boundary: 0x100000010 less 0xFFFFFFF0 gives 32.
  int diff = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(keepparamTS[L]));
  if (diff > kPileupWindow && keepparamTS[L] != 0) stats->params_pileup_invalid += 1;
  const int channel = diff < 0 ? 0 : diff >= kPileupChannels ? kPileupChannels - 1 : diff;
  count(cluster_params_pileupdiff, channel);
  *keepparam[L] |= uint64_t{vkn::kPileupMark} << 32;
  ClusterInstance* I = keptinstance[L];
  I->pileupdelay[keptposition[L]] = static_cast<uint16_t>(channel + ebsh->tsadjust[L]);
  stats->params_pileup_accepted += 1;
}

// Adds the item at `w` to R (Algorithm 4a step 5).
void add(int cl, ClusterData* R, uint64_t* w, int g, int i, int p) {
  ClusterDesc& D = desc(cl);
  // The hook runs before the item is copied because it gets a pointer and may change the word. Its
  // return value is not used, so it cannot refuse an item.
  if (auto fn = reinterpret_cast<cluster_accept_fn>(D.accept)) fn(cl, w);
  // The first item fixes the start of the time window, and cluster_close_old_records later ages
  // the record by it.
  if (R->nparams == 0) R->startTS = currentparamTS;
  R->nparams += 1;
  ClusterGroup& G = R->group[g];
  if (G.ninstances == 0) R->groupsfound[R->ngroups++] = g;
  ClusterInstance& I = G.instance[i];
  if (I.nparamsfound == 0) {
    G.instancesfound[G.ninstances++] = i;
    I.number = i;
  }
  I.paramsfound[I.nparamsfound++] = static_cast<uint16_t>(p);
  I.pileupdelay[p] = 0;
  I.param[p] = *w;
  I.paramTS[p] = currentparamTS;
  keep(label, R, &I, p);
  if (D.group[g].instance[i].param[p].required != 0) I.nrequiredfound += 1;
  previousparamTS = thisparamTS;
}

bool position_found(const ClusterData* R, int g, int i, int p) {
  const ClusterGroup& G = R->group[g];
  if (G.ninstances == 0) return false;
  const ClusterInstance& I = G.instance[i];
  for (int q = 0; q < I.nparamsfound; ++q)
    if (I.paramsfound[q] == p) return true;
  return false;
}

void count_rejected(int L) {
  stats->cluster_params_rejected += 1;
  count(cluster_params_rejected, L);
}

// The clustering decision for the item at `w` (Algorithm 4a): false when no
// new current record could be had.
bool cluster_item(int cl, uint64_t* w, int g, int i, int p) {
  ClusterData* R = clusterdata_current[cl];
  if (R == nullptr) R = clusterdata_current[cl] = clusterdata_record_allocate(cl);
  if (R->nparams == 0) {
    add(cl, R, w, g, i, p);
    return true;
  }
  // A second hit on a position is settled before the time window is looked at, since a position
  // holds one item.
  if (position_found(R, g, i, p)) {
    ClusterInstance& I = R->group[g].instance[i];
    const ParamRecord& pr = desc(cl).group[g].instance[i].param[p];
    // The merged item gets no place of its own, so it is counted as rejected although its data
    // bits live on: 1 stored and 4 new give 5.
    if (pr.param_type == 1 || ebsh->param_type[label] == 1) {
      // A bit pattern: the hits are merged into the stored item.
      I.param[p] |= uint64_t{vkn::word_data(*w)} << 32;
      count_rejected(label);
      return true;
    }
    if (viable(cl, R)) {
      R = cluster_close(cl, R);
      if (R == nullptr) return false;
      add(cl, R, w, g, i, p);
      return true;
    }
    // Try the new item in place of the stored one.  Each item is counted
    // once: the one that leaves the record as rejected, the other where it
    // ends up.
    const uint64_t old = I.param[p];
    // On trial: the hook judges the record as a whole, so the new word has to be in place before
    // it is asked.
    I.param[p] = *w;
    if (viable(cl, R)) {
      // The hook is given the stored copy, as the word has already been copied and a change to *w
      // would not reach the record.
      if (auto fn = reinterpret_cast<cluster_accept_fn>(desc(cl).accept)) fn(cl, &I.param[p]);
      count_rejected(static_cast<int>(vkn::word_label(old)));
      I.paramTS[p] = currentparamTS;
      I.pileupdelay[p] = 0;
      keep(label, R, &I, p);
      previousparamTS = thisparamTS;
      R = cluster_close(cl, R);
      return R != nullptr;
    }
    // The old word goes back first so that cluster_reset counts its label as rejected; the new
    // item is then added to the emptied record.
    I.param[p] = old;
    cluster_reset(cl, R, 1);
    add(cl, R, w, g, i, p);
    return true;
  }
  if (cluster_timing_ok(cl, R) != 0) {
    add(cl, R, w, g, i, p);
    return true;
  }
  if (viable(cl, R)) {
    R = cluster_close(cl, R);
    if (R == nullptr) return false;
  } else {
    // The reset empties R but leaves it current, so add below starts it again with a new startTS.
    cluster_reset(cl, R, 0);
  }
  add(cl, R, w, g, i, p);
  return true;
}

// The time ran backwards: every cluster is flushed into fresh buffers.
void time_jump(const uint64_t* w) {
  std::printf("Cluster: TS jump ... addr %p block %lld currentTS=%llx previousTs=%llx\n", static_cast<const void*>(w),
              static_cast<long long>(stats->cluster_inputblocks_attached), static_cast<unsigned long long>(thisparamTS),
              static_cast<unsigned long long>(previousparamTS));
  currentparamTS = kFlushAll;
  // This is cluster_tidy1 and not cluster_tidy, because the input block is still being read and
  // must not be given back. It leaves the current records null, which the loop below makes good.
  cluster_tidy1(2);
  for (int k = 0; k < nclusters_defined; ++k) {
    const int cl = clusters_defined[k];
    if (clusterdata_current[cl] == nullptr) clusterdata_current[cl] = clusterdata_record_allocate(cl);
  }
  // Zero lets the item that caused the jump, and the earlier times that follow it, pass without a
  // second flush.
  previousparamTS = 0;
}

// A data item with a label (Algorithm 4): false ends the run loop.
bool data_item(uint64_t* w) {
  const uint64_t item = *w;
  const int L = static_cast<int>(vkn::word_label(item));
  label = L;
  int cl = ebsh->clusterfromparam[L];
  count(cluster_params_incoming, L);
  stats->cluster_params_incoming += 1;
  TimeStamp64 now = item_time(item);
  keepparamTS[L] = now;
  if (vkn::word_fail(item)) count(cluster_params_failed, L);
  if (vkn::word_veto(item)) count(cluster_params_vetoed, L);
  // The label tables come from another process: a value that names no
  // position of a defined cluster counts as undefined.
  const int ci = ebsh->clusterinstancefromparam[L];
  const int co = ebsh->clusteroffsetfromparam[L];
  // Each table value packs two numbers: 0x00020005 means group 2, instance 5, and 0x00030017 means
  // position 3, with offset 23 in the whole cluster.
  const int g = ci >> 16, i = ci & 0xFFFF, p = co >> 16;
  // The order of the tests matters: the cluster is checked before desc(cl) is used, the group
  // before its instances and the instance before its nparams.
  if (cl >= 0 && (cl >= 32 || !cluster_defined(cl) || g < 0 || g >= desc(cl).ngroups || g >= CLUSTER_MAX_GROUPS ||
                  i >= desc(cl).group[g].maxinstances || i >= CLUSTER_MAX_INSTANCES || p < 0 ||
                  p >= desc(cl).group[g].instance[i].nparams || p >= CLUSTER_MAX_PARAMS))
    cl = -1;
  if (cl < 0) {
    count(cluster_params_undefined, L);
    stats->cluster_params_undefined += 1;
    count_rejected(L);
    return true;
  }
  stats->cluster_params_defined += 1;
  count(cluster_params_defined, L);
  clusterparamgroup = g;
  clusterparaminstance = i;
  clusterparamoffset = co & 0xFFFF;
  instanceparamoffset = p;
  const int adjust = L < 4096 ? ebsh->tsadjust[L] : 0;
  thisparamTS = now;
  // This must come before currentparamTS is set, since time_jump overwrites that with kFlushAll.
  // Equal times are not a jump.
  if (now < previousparamTS) time_jump(w);
  // Widening through int64_t keeps the sign, so an adjustment of -5 takes 5 off the time.
  now = thisparamTS + static_cast<TimeStamp64>(static_cast<int64_t>(adjust));
  currentparamTS = now;
  if (ebsh->scope_mode != 0) {
    do_scope_mode(cl);
    return true;
  }
  if (ebsh->paramGainEnable[L] != 0) {
    const float x = static_cast<float>(vkn::word_data(*w)) + dither;
    // With A 1, B 2, C 0 and no dither, data 100 becomes 201.
    const float y = (ebsh->paramGainC[L] * x + ebsh->paramGainB[L]) * x + ebsh->paramGainA[L];
    // The fraction is cut off, and a result below 0 or from 16384 up is stored as 0. The word is
    // changed in the input block itself, in bits 32 to 47 only.
    const uint16_t v = y >= 0.0f && y < 16384.0f ? static_cast<uint16_t>(y) : 0;
    *w = (*w & ~(uint64_t{0xFFFF} << 32)) | (uint64_t{v} << 32);
    // The dither climbs in steps of 0.01 to just below 0.5 and starts again at -0.49, which
    // spreads the effect of cutting off fractions over neighbouring channels.
    dither = static_cast<float>(static_cast<double>(dither) + 0.01);
    if (dither >= 0.5f) dither = -0.49f;
  }
  return cluster_item(cl, w, g, i, p);
}

// An information item (Algorithm 4 step 11); advances `w` over what a data
// break steps over.  False when the rest of the block is to be skipped.
bool info_item(uint64_t*& w, uint64_t* end) {
  const uint64_t item = *w;
  stats->cluster_tokens_incoming += 1;
  switch (vkn::info_code(item)) {
    case vkn::kPileup:
      pileup(item);
      break;
    case vkn::kPause:
      if (ctrace(3)) std::printf("Paramcheck: pause at %llx\n", static_cast<unsigned long long>(current_tshi));
      break;
    case vkn::kResume:
      // A resume whose time is within kWrapWindow leaves the high part as it was, while a sync
      // pulse sets it regardless.
      if (vkn::word_ts(item) > vkn::kWrapWindow) current_tshi = vkn::high_part_of(item);
      break;
    case vkn::kSyncPulse:
      current_tshi = vkn::high_part_of(item);
      break;
    case vkn::kScanningTable:
      if (ctrace(3)) std::printf("Paramcheck: scaler item %llx\n", static_cast<unsigned long long>(item));
      break;
    case vkn::kDataBreak:
      for (uint64_t* q = w + 1; q < end; ++q) {
        const uint64_t v = *q;
        if (!vkn::is_info(v)) continue;
        const unsigned code = vkn::info_code(v);
        if (code == vkn::kSyncPulse || code == vkn::kResume) {
          if (code == vkn::kSyncPulse || vkn::word_ts(v) > vkn::kWrapWindow) current_tshi = vkn::high_part_of(v);
          // That item's time has been taken over already; the caller's ++w steps past it.
          w = q;
          return true;
        }
      }
      // Without a sync pulse or resume the caller leaves this block, and the search does not go on
      // into the next one.
      return false;
    case vkn::kInvalid14:
    case vkn::kInvalid15:
      // The event builder's own record and event marks carry a time in bits
      // 0-47: only its bits 28-47 can be a high part.
      current_tshi = item & 0x0000FFFFF0000000ull;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace

// ---- helpers of the other parts ------------------------------------------------

void note_defined_clusters() {
  defined_mask = 0;
  for (int k = 0; k < nclusters_defined; ++k)
    if (clusters_defined[k] >= 0 && clusters_defined[k] < 32) defined_mask |= 1u << clusters_defined[k];
}

// The trace value must exceed the level: trace 4 passes ctrace(3) and fails ctrace(4). The null
// test allows calls before the control block is attached.
bool ctrace(int level) { return ebsh != nullptr && ebsh->trace > level && (ebsh->debug & 0x2) != 0; }
bool ctrace_bits(int bits) { return ebsh != nullptr && ebsh->trace != 0 && (ebsh->debug & bits) != 0; }

int32_t* counts1d(int index, int* channels) { return eb::spectrum_counts1d(index, channels); }

uint16_t* counts2d(int index, int* xchannels, int* ychannels) {
  return eb::spectrum_counts2d(index, xchannels, ychannels);
}

bool kept_valid(int L) {
  const ClusterData* r = keepcdataptr[L];
  return keepparam[L] != nullptr && in_pool(r) && generation[pool_index(r)] == keptgen[L];
}

void keep(int L, ClusterData* r, ClusterInstance* instance, int position) {
  keepparam[L] = &instance->param[position];
  keepcdataptr[L] = r;
  keptgen[L] = generation[pool_index(r)];
  keptinstance[L] = instance;
  keptposition[L] = position;
}

// Ask kept_valid first: param_reinit does not clear this pointer.
ClusterInstance* kept_instance(int L) { return keptinstance[L]; }
int kept_position(int L) { return keptposition[L]; }

void retire(ClusterData* r) {
  // One increment ends the kept references of all labels to this record, without a walk over the
  // 4097 labels.
  if (in_pool(r)) generation[pool_index(r)] += 1;
}

int record_slots(int cl, const ClusterData* R) {
  const ClusterDesc& D = desc(cl);
  int n = 0;
  for (int k = 0; k < R->ngroups; ++k) {
    const int g = R->groupsfound[k];
    const ClusterGroup& G = R->group[g];
    // Adds the positions an instance has, not its hits: one hit in an instance of 4 positions adds
    // 4.
    for (int j = 0; j < G.ninstances; ++j) n += D.group[g].instance[G.instancesfound[j]].nparams;
  }
  return n;
}

void reject_items(ClusterData* R) {
  // The same walk as clear_record, but each item is counted under its label before it is zeroed.
  // The record stays with its owner and does not go to the free list.
  for (int k = 0; k < R->ngroups && k < CLUSTER_MAX_GROUPS; ++k) {
    ClusterGroup& G = R->group[R->groupsfound[k] & 7];
    for (int j = 0; j < G.ninstances && j < CLUSTER_MAX_INSTANCES; ++j) {
      ClusterInstance& I = G.instance[G.instancesfound[j] & 255];
      for (int q = 0; q < I.nparamsfound && q < CLUSTER_MAX_PARAMS; ++q) {
        uint64_t& item = I.param[I.paramsfound[q] & 15];
        count_rejected(static_cast<int>(vkn::word_label(item)));
        item = 0;
      }
      I.nparamsfound = 0;
      I.nrequiredfound = 0;
    }
    G.ninstances = 0;
  }
  R->ngroups = 0;
  R->nparams = 0;
  retire(R);
}

int largest_record(int cl) {
  const ClusterDesc& D = desc(cl);
  // Takes every instance of every group as found, the largest case of record_slots: 2 groups of 3
  // instances with 4 positions each make 24 slots.
  int n = 0;
  for (int g = 0; g < D.ngroups && g < CLUSTER_MAX_GROUPS; ++g)
    for (int i = 0; i < D.group[g].maxinstances && i < CLUSTER_MAX_INSTANCES; ++i) n += D.group[g].instance[i].nparams;
  return cluster_record_bytes(n);
}

}  // namespace clusterstage

using namespace clusterstage;

// ---- the run loop -----------------------------------------------------------------

extern "C" int next_rawdata_buffer(void) {
  for (;;) {
    give_back();
    int len = 0;
    const int pe = ebsh->prefilter_enable;
    const bool from_prefilter = pe >= 1 && pe <= 3;
    void* b = from_prefilter ? eb::prefilter_ready_buffer_get(&len) : eb::rawdata_ready_buffer_get(&len);
    if (b == nullptr) return 0;
    // Addresses and lengths come from other processes: a buffer that is not
    // one of its pool's is left alone, a length is held inside its buffer.
    const long size = from_prefilter ? ebsh->maxprefilterbuffersize : ebsh->maxrawdatabuffersize;
    const bool ok = from_prefilter ? pool_buffer(b, ebsh->prefilterbufferspace, 2L * ebsh->maxprefilterbuffers, size)
                                   : pool_buffer(b, ebsh->rawdatabufferspace, ebsh->maxrawdatabuffers, size);
    if (!ok) {
      std::printf("%s: input block %p is no buffer of its pool, not used\n", thistask, b);
      // The block in hand is still empty here, so give_back on the next pass does not put this
      // address into a ring.
      continue;
    }
    long offset = ebsh->rawdatabufferoffset;
    if (offset < 0 || offset > size) offset = 0;
    long bytes = len < 0 ? 0 : len;
    // With size 16384, offset 24 and length 20000, 16360 bytes remain, which is 2045 words; a tail
    // under 8 bytes is dropped.
    if (bytes > size - offset) bytes = size - offset;
    block.buffer = b;
    block.prefilter = from_prefilter;
    block.begin = reinterpret_cast<uint64_t*>(static_cast<char*>(b) + offset);
    block.end = block.begin + bytes / 8;
    stats->cluster_inputblocks_attached += 1;
    // With transmit_state_cluster 0 the block is taken, counted and given back unread on the next
    // pass, so the input keeps draining.
    if (ebsh->transmit_state_cluster == 0) continue;
    return 1;
  }
}

extern "C" int paramcheck(void) {
  previousparamTS = 0;
  dither = 0.0f;
  // Kept across blocks but not across calls: each run of the loop rejects what comes before its
  // first resume or sync pulse, as no high part of the time is known yet.
  bool synced = false;
  while (next_rawdata_buffer() != 0) {
    uint64_t* w = block.begin;
    uint64_t* const end = block.end;
    while (w < end) {
      const uint64_t item = *w;
      if (!synced) {
        const unsigned code = vkn::is_info(item) ? vkn::info_code(item) : 0;
        if (!vkn::is_info(item) || (code != vkn::kResume && code != vkn::kSyncPulse)) {
          stats->cluster_params_rejected += 1;
          clear_flags(w);
          ++w;
          continue;
        }
        // The same item then goes on to info_item below, which also counts it as a token.
        current_tshi = vkn::high_part_of(item);
        std::printf("\nParamcheck: Located first sync ... %llx\n", static_cast<unsigned long long>(current_tshi));
        dither = 0.0f;
        synced = true;
      }
      const unsigned type = vkn::word_type(item);
      if (type == vkn::kInfo) {
        if (!info_item(w, end)) break;
        ++w;
      } else if (type == vkn::kTrace) {
        const size_t n = vkn::item_words({w, static_cast<size_t>(end - w)}, 0);
        for (size_t k = 0; k < n; ++k) clear_flags(w + k);
        w += n;
      } else if (vkn::word_label(item) == 4095 || (vkn::word_label(item) == 0 && vkn::word_data(item) == 0)) {
        break;
      } else {
        // The block stays in hand when this returns; the next call of next_rawdata_buffer or
        // cluster_tidy gives it back.
        if (!data_item(w)) return 0;
        ++w;
      }
    }
  }
  return 0;
}

extern "C" int cluster_timing_ok(int cl, ClusterData* R) {
  // The window runs from the first item and does not slide: with start 1000 and width 100, time
  // 1100 still belongs and 1101 does not.
  const TimeStamp64 d = currentparamTS - R->startTS;
  return d <= static_cast<TimeStamp64>(static_cast<int64_t>(desc(cl).width)) ? 1 : 0;
}

// ---- records ------------------------------------------------------------------------

extern "C" ClusterData* clusterdata_record_allocate(int cl) {
  if (clusterdata_records_start == clusterdata_records_end) {
    // Every record is in use: the oldest pending record of the longest
    // queue is written now and taken instead, so that no record in use is
    // handed out twice.
    stats->cluster_overlaps += 1;
    int longest = -1;
    for (int k = 0; k < 32; ++k)
      if (!queue_empty(k) && (longest < 0 || queue_length(k) > queue_length(longest))) longest = k;
    if (ctrace(3))
      std::printf("clusterdata_record_allocate %d: OVERLAP record %p %d %d %llx-%llx\n", cl,
                  static_cast<void*>(clusterdata_records[clusterdata_records_start]), clusterdata_records_start,
                  clusterdata_records_end, static_cast<unsigned long long>(currentparamTS),
                  static_cast<unsigned long long>(previousparamTS));
    if (longest < 0) return nullptr;
    ClusterData* r = queue_pop(longest);
    // The record is written under the cluster it was queued for, not under cl, which takes it over
    // only after it has been cleared.
    if (r->nparams != 0) cluster_close_one(longest, r, 1);
    clear_record(r);
    retire(r);
    r->number = static_cast<uint16_t>(cl);
    return r;
  }
  // Free records are already empty, as clusterdata_record_deallocate and param_reinit clear them
  // before listing them.
  ClusterData* r = clusterdata_records[clusterdata_records_start];
  clusterdata_records_start = next_pool(clusterdata_records_start);
  r->number = static_cast<uint16_t>(cl);
  return r;
}

extern "C" int clusterdata_record_deallocate(ClusterData* R) {
  if (!in_pool(R)) return clusterdata_records_end;
  clear_record(R);
  retire(R);
  // Moving end onto start would make the full list look empty and lose every free record.
  if (next_pool(clusterdata_records_end) == clusterdata_records_start) {
    std::printf("%s: clusterdata_record_deallocate: free list full, record %p not returned\n", thistask,
                static_cast<void*>(R));
    return clusterdata_records_end;
  }
  clusterdata_records[clusterdata_records_end] = R;
  clusterdata_records_end = next_pool(clusterdata_records_end);
  return clusterdata_records_end;
}

extern "C" int cluster_reset(int cl, ClusterData* R, int which) {
  if (ctrace(3))
    std::printf("Cluster_reset %d: record %p (%d) nparams %d\n", cl, static_cast<void*>(R), which, R->nparams);
  // The value of which is only traced: cluster_item passes 0 for an item out of time and 1 for a
  // repeated position, judge passes 2.
  reject_items(R);
  if (cl >= 0 && cl < 32) count(clusters_rejected, cl);
  stats->clusters_rejected += 1;
  return 0;
}

extern "C" ClusterData* cluster_close(int cl, ClusterData* R) {
  // Records wait in the queue until their start lies kSafeDelay back, and while they wait a
  // pile-up can still mark their items.
  cluster_close_old_records(cl, before(currentparamTS, kSafeDelay), 1);
  ClusterData* fresh;
  if (queue_full(cl)) {
    fresh = queue_pop(cl);
    if (fresh->nparams != 0) cluster_close_one(cl, fresh, 1);
    clear_record(fresh);
    retire(fresh);
    fresh->number = static_cast<uint16_t>(cl);
  } else {
    fresh = clusterdata_record_allocate(cl);
    // R is not queued yet, so on failure it is still the current record, and the allocation cannot
    // have picked R itself from a queue.
    if (fresh == nullptr) return nullptr;
  }
  queue_push(cl, R);
  clusterdata_current[cl] = fresh;
  return fresh;
}

// Works as cluster_close does, but without first writing out aged records, and do_output decides
// on the output of a displaced one. A failed allocation leaves R current, and the result is 0
// either way.
extern "C" int cluster_close_current(int cl, int do_output) {
  ClusterData* R = clusterdata_current[cl];
  if (R == nullptr) return 0;
  ClusterData* fresh;
  if (queue_full(cl)) {
    fresh = queue_pop(cl);
    if (fresh->nparams != 0) cluster_close_one(cl, fresh, do_output);
    clear_record(fresh);
    retire(fresh);
    fresh->number = static_cast<uint16_t>(cl);
  } else {
    fresh = clusterdata_record_allocate(cl);
    if (fresh == nullptr) return 0;
  }
  queue_push(cl, R);
  clusterdata_current[cl] = fresh;
  return 0;
}

extern "C" int cluster_close_old_records(int cl, TimeStamp64 safeTS, int do_output) {
  // Stops at the first record that starts after safeTS; those behind it wait, whatever their own
  // start.
  while (!queue_empty(cl) && clusterdata[cl][clusterdata_start[cl]]->startTS <= safeTS) {
    ClusterData* R = queue_pop(cl);
    if (R->nparams != 0) cluster_close_one(cl, R, do_output);
    clusterdata_record_deallocate(R);
  }
  return 0;
}

// ---- flush and run reset -------------------------------------------------------------

extern "C" int cluster_tidy1(int alloc) {
  for (int k = 0; k < nclusters_defined; ++k) {
    const int cl = clusters_defined[k];
    while (!queue_empty(cl)) {
      ClusterData* R = queue_pop(cl);
      judge(cl, R, alloc);
      clusterdata_record_deallocate(R);
    }
    if (ClusterData* R = clusterdata_current[cl]) {
      judge(cl, R, alloc);
      clusterdata_record_deallocate(R);
      // Stays null until a record is allocated again: time_jump does so at once, cluster_item and
      // do_scope_mode when their next item comes.
      clusterdata_current[cl] = nullptr;
    }
    if (cluster_ptr[cl] != nullptr) cluster_output(cl, alloc);
    cluster_closed[cl] = nullptr;
  }
  return 0;
}

extern "C" int cluster_tidy(int alloc) {
  cluster_tidy1(alloc);
  give_back();
  // The clusters stream's last buffer goes on with the run's last records.
  hand_on_stream_buffer();
  return 0;
}

extern "C" int param_init(void) {
  for (int l = 0; l < 4096; ++l) {
    ebsh->clusterfromparam[l] = -1;
    ebsh->clusterinstancefromparam[l] = 0;
    ebsh->clusteroffsetfromparam[l] = 0;
  }
  // Label 4096 (no channel) belongs to no cluster either.
  ebsh->clusterfromparam[4096] = -1;
  std::memset(&ebsh->clusterdesc[0], 0, sizeof ebsh->clusterdesc[0]);
  return 0;
}

extern "C" int param_reinit(void) {
  thisparamTS = previousparamTS = 0;
  ebsh->outdata_start[CLUSTERS_CHANNEL] = nullptr;
  stream_on = false;
  for (int l = 0; l < CLUSTER_LABELS; ++l) {
    keepparamTS[l] = 0;
    keepparam[l] = nullptr;
    keepcdataptr[l] = nullptr;
  }
  // The input rings are made again around a stop: a block still in hand is
  // in its free ring once more.
  block = Block{};
  for (int k = 0; k < CLUSTER_POOL_RECORDS; ++k) {
    // Records in use are taken back too, wherever they were; nothing is written or counted as
    // rejected.
    ClusterData* r = &clusterdata_alloc[k];
    clear_record(r);
    retire(r);
    clusterdata_records[k] = r;
  }
  clusterdata_records[CLUSTER_POOL_RECORDS] = nullptr;
  clusterdata_records_start = 0;
  clusterdata_records_end = CLUSTER_POOL_RECORDS;
  for (int cl = 0; cl < 32; ++cl) {
    clusterdata_start[cl] = clusterdata_end[cl] = 0;
    // Each of the 32 numbers gets a record, defined or not, which leaves 480 of the 512 free.
    clusterdata_current[cl] = clusterdata_record_allocate(cl);
  }
  nsortTS = 0;
  return 0;
}

extern "C" int cluster_init(void) {
  for (int k = 0; k < nclusters_defined; ++k) {
    const int cl = clusters_defined[k];
    if (cluster_ptr[cl] != nullptr) {
      // An open buffer goes back unwritten, so whatever it holds is dropped; a run's last records
      // need cluster_tidy before this.
      eb::cluster_free_buffer_put(cluster_start[cl]);
      cluster_ptr[cl] = nullptr;
      cluster_start[cl] = nullptr;
    }
    cluster_open(cl);
    cluster_closed[cl] = nullptr;
  }
  current_tshi = 0;
  return 0;
}

// ---- scope mode -----------------------------------------------------------------------

namespace {

// The channel of a time in a scope spectrum of `channels` channels.
int scope_channel(TimeStamp64 t, int channels) {
  // The trigger itself lands at trigger_offset: with offset 100 and trigger time 5000, time 5020
  // gives channel 120 and 4950 gives 50. Time 4800 would give -100, which as an unsigned number is
  // huge and goes to the last channel.
  const uint32_t c = static_cast<uint32_t>(t) + static_cast<uint32_t>(ebsh->trigger_offset) -
                     static_cast<uint32_t>(ebsh->scope_triggerTS);
  const uint32_t last = static_cast<uint32_t>((channels < 16384 ? channels : 16384) - 1);
  return static_cast<int>(c > last ? last : c);
}

}  // namespace

extern "C" int do_scope_mode(int cl) {
  const int g = clusterparamgroup, i = clusterparaminstance, p = instanceparamoffset;
  ClusterData* R = clusterdata_current[cl];
  if (R == nullptr) R = clusterdata_current[cl] = clusterdata_record_allocate(cl);
  const ClusterDesc& D = desc(cl);
  int channels = 0;
  if (label != ebsh->trigger_label) {
    R->group[g].instance[i].paramTS[p] = currentparamTS;
    if (int32_t* h = counts1d(D.group[g].instance[i].param[p].histogram, &channels))
      h[scope_channel(currentparamTS, channels)] += 1;
    return 0;
  }
  // Set before the loop over the clusters, so that the stored times are counted relative to this
  // trigger and not the last one.
  ebsh->scope_triggerTS = currentparamTS;
  const int length = D.group[g].histlength1d;
  if (int32_t* h = counts1d(D.group[g].instance[i].param[p].histogram, &channels); h != nullptr && length > 0) {
    // With length 1000, an offset of 200 counts in channel 200, while offsets of -1 or 1000 count
    // in channel 999.
    int c = ebsh->trigger_offset < 0 || ebsh->trigger_offset >= length ? length - 1 : ebsh->trigger_offset;
    if (c >= channels) c = channels - 1;
    h[c] += 1;
  }
  // At each trigger every position that has a spectrum counts once with its last stored time,
  // whether or not it was hit since the trigger before.
  for (int k = 0; k < nclusters_defined; ++k) {
    const int c2 = clusters_defined[k];
    const ClusterDesc& K = desc(c2);
    const ClusterData* RK = clusterdata_current[c2];
    if (RK == nullptr) continue;
    for (int gg = 0; gg < K.ngroups && gg < CLUSTER_MAX_GROUPS; ++gg)
      for (int ii = 0; ii < K.group[gg].maxinstances && ii < CLUSTER_MAX_INSTANCES; ++ii)
        for (int pp = 0; pp < K.group[gg].instance[ii].nparams && pp < CLUSTER_MAX_PARAMS; ++pp)
          if (int32_t* h = counts1d(K.group[gg].instance[ii].param[pp].histogram, &channels))
            h[scope_channel(RK->group[gg].instance[ii].paramTS[pp], channels)] += 1;
  }
  // Stored only after the loop, in which the trigger's own position still held the time it had
  // before.
  R->group[g].instance[i].paramTS[p] = ebsh->scope_triggerTS;
  return 0;
}
