// The merge engine: one item queue per active link, the classification of
// items, the reconstruction of 48-bit times from sync pulses or extended
// timestamps, and the state machine that emits the items of all links in
// time order into the event buffer, in groups of at most 255 items.
//
// The choice of the next item is a tournament (loser) tree over the queue
// heads keyed by (time, tie rank, queue index): log2(links) comparisons per
// item.  At equal times an extended timestamp goes first, a resume last and,
// with sync pulses in use, a sync pulse after every other item but a resume;
// items of the same rank at equal times keep queue (link) order.
//
// The engine belongs to the main thread; it takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "merge_segment.h"
#include "vkndata.h"

namespace plosk::merge {

// One item as it lies in a queue, in the merge's byte order.
using Item = mergeseg::link_item;

// Item codes: the information codes of the VKN words, and the merge's own.
enum ItemCode : int {
  kAdcData = 0,
  kPileup = vkn::kPileup,
  kPause = vkn::kPause,
  kResume = vkn::kResume,
  kSyncPulse = vkn::kSyncPulse,
  kHob64Discriminator = vkn::kHob64Discriminator,
  kExtendedTimestamp = vkn::kExtendedTimestamp,
  kScanningTable = vkn::kScanningTable,
  kAdcOverRange = vkn::kAdcOverRange,
  kAdcUnderRange = vkn::kAdcUnderRange,
  kAdcOverflow = vkn::kAdcOverflow,
  kAdcUnderflow = vkn::kAdcUnderflow,
  kTriggerSequence = 13,
  kBlockCounter = 14,
  kBlockCounter2 = 15,
  kTraceItem = 32,
  kRawTraceItem = 33,
  kTraceSample = 48,
  kUnknown = -1,
};

// States of syncDesc.
enum SyncState : int {
  WANT_INITIAL_TIMESTAMP = 0,
  WANT_FIRST_SYNC = 1,
  WANT_NEXT_SYNC = 2,
  READY_FOR_DATA = 3,
  OUTPUT_PAUSED = 4,
  OUTPUT_HALTED = 5,
};
const char* state_name(int state);

constexpr int kMaxQueues = 64;
constexpr int64_t kSyncPeriod = 0x40000;
constexpr int64_t kHighMask = 0xFFFFF0000000;
constexpr uint32_t kLowMask = 0xFFFFFFF;
constexpr int kEventSlots = 256;  // event buffer: 2048 bytes
constexpr int kGroupItems = 255;

struct MergeQueue {
  Item* start = nullptr;
  Item* end = nullptr;
  Item* front = nullptr;  // next item to merge
  Item* back = nullptr;   // next free slot
  int64_t syncTime = 0;
  int64_t nextSyncTime = 0;
  int64_t timeBase = 0;
  int64_t nextTimeBase = 0;
  uint32_t syncLow = 0;
  int useSyncBase = 0;
  int64_t itemTime = 0;
  int extHigh = 0;
  int extRepeated = 0;
  int extSeen = 0;
  int asp = 0;
  int full = 0;
  int empty = 1;
  int length = 0;
  int itemCode = kUnknown;
  int expectedTrigSeq = 0;
  int trigSeq = 0;
  int expectedBlockCount = 0;
  int blockCount = 0;
  int previousBlockCount = 0;
};

// Settings the merge copies at set-up and reset.
struct Settings {
  int DontUseSyncs = 0;
  int KeepNonMonotonic = 0;
  int TimeOrderWindow = 0;
  int DontLogOlderThan = 0;
  int OutputTrace = 0;
  int DontCheckTrigSeq = 0;
  int PloskWordOrder = 0;
};

// Receives each group of items handed on (n 32-bit words, two per item).
class GroupSink {
 public:
  virtual ~GroupSink() = default;
  virtual void hand_on(const uint32_t* words, int nwords) = 0;
};

// Where the engine reads and writes the variables it shares with the master.
// Null pointers are skipped.
struct Shared {
  int* stats = nullptr;                    // "MRGE_Stats": 64 counters
  const int* run_state = nullptr;          // "DACQ_State"; items are queued only at 2
  int* event_current = nullptr;            // "Merge_EventCurrent"
  const int* keep_initial_data = nullptr;  // "Merge_KeepInitialData"
  const int* dump_it = nullptr;            // "Merge_DumpIt"
  int* full[kMaxQueues] = {};              // "Merge_Full" element of each link
  int* empty[kMaxQueues] = {};             // "Merge_Empty" element of each link
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Shared shared;
  Settings settings;
  GroupSink* sink = nullptr;

  // --- queues ------------------------------------------------------------
  // Sets up the queues over the given blocks (`length` items each), queue i
  // serving link asps[i]; -1 when a block is missing.
  int Merge_initialiseQueues(Item* const* blocks, const int* asps, int count, int length);
  int queue_count() const { return nq_; }
  MergeQueue& queue(int i) { return Queues[i]; }
  // Copies a link buffer's items into the ring (not yet visible): 1 copied
  // (or dropped, when the run is not going), 0 no room.
  int copyItems(int q, int count, const Item* items, bool swap, uint32_t sequence);
  // Commits copied items: 1 done, 0 refused (the queue is then emptied).
  int Merge_addItems(int q, int count, uint32_t sequence);
  // One link buffer into its queue: 1 accepted, 0 try again later.
  int handle_collate_buffer(const Item* items, int words, int q, bool swap, uint32_t sequence);
  // Closes the dump file of queue q when dumping is off.
  void close_dump_if_off(int q);
  // Empties every queue, item by item with the head checks.
  void DiscardAllData();
  // Empties every queue at once (reset, restart, pause).
  void empty_queues();
  bool any_queue_data() const;

  // --- merging -------------------------------------------------------------
  int Merge_mergeStreams(int state);
  void outputItem(const Item& item);
  // Hands the open group on (also an empty one).
  void hand_on_group();
  void empty_event_buffer();
  int items_in_group() const { return ItemBufferLen; }
  const uint32_t* event_buffer() const { return Output.data(); }
  int event_write_position() const { return static_cast<int>(pOutput - Output.data()); }

  // The running ADC item time etc. are the merge's process-wide state:
  int data_State = OUTPUT_HALTED;
  int64_t LastTime = 0;
  int64_t LastSync = 0;
  int64_t StartTime = 0;
  int64_t PrevExtTime = 0;
  int TraceLen = 0;
  int trqd = 0;
  int OutputThisTrace = 0;
  int lastQueue = 0;
  const Item* lastItem = nullptr;
  int firstWrapSearchDone = 0;
  int noResyncMessage = 0;
  int Again = 0;
  int logStart = 0;
  int pause_found = -1;
  int EventBufferLen = 0;

  // Classification of queue q's head (sets itemCode and itemTime).
  void F_GET_Q_CODE_TIME(MergeQueue& q);

 private:
  void bump(int counter, int by = 1);
  void classify(MergeQueue& q);
  void output(const Item& item);
  void set_full(MergeQueue& q, int v);
  void set_empty(MergeQueue& q, int v);
  void empty_one(MergeQueue& q);
  void take(MergeQueue& q, bool with_head = true);
  void head_checks(MergeQueue& q, bool after_empty);
  int64_t relative(const MergeQueue& q, uint32_t w1) const;
  int free_space(const MergeQueue& q) const;
  bool start_search(int state);
  bool position(MergeQueue& q, int64_t target);
  int merge_loop();
  int serve_trace();
  void sync_step(int qi);
  uint64_t key_of(int qi) const;
  void rebuild_tree();
  void update_tree(int qi);
  void replay_winner();

  void dump(int q, const Item* items, int count, uint32_t sequence);
  static void sequence_check(const char* format, int qi, uint32_t sequence, uint32_t& last);

  std::array<MergeQueue, kMaxQueues> Queues{};
  int nq_ = 0;
  int nempty_ = 0;

  // Tournament tree over the queue heads.
  int leaves_ = 1;
  std::array<uint64_t, 2 * kMaxQueues> tree_{};
  int winner_ = 0;
  bool tree_valid_ = false;
  int spare_stats_[64] = {};

  // Intake state by queue index.
  std::array<int, kMaxQueues> copied_{};
  std::array<uint32_t, kMaxQueues> last_copied_{};
  std::array<uint32_t, kMaxQueues> last_added_{};
  std::array<int, kMaxQueues> last_length_{};
  std::array<int, kMaxQueues> ever_added_{};
  std::array<int, kMaxQueues> oversize_reported_{};
  std::array<int, kMaxQueues> dump_fd_{};
  std::array<uint32_t, kMaxQueues> last_dumped_{};

  std::array<uint32_t, 2 * kEventSlots> Output{};
  uint32_t* pOutput = nullptr;
  int ItemBufferLen = 0;
};

}  // namespace plosk::merge
