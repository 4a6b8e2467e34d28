/*
 * Merges the item streams of several links, one ring per link, into one time-ordered stream of
 * groups. Intake goes through handle_collate_buffer, which copies a link buffer behind the ring's
 * back pointer and then commits it by moving that pointer. Merge_mergeStreams first lines up the
 * ring heads on a common start in start_search, then lets merge_loop emit the head with the
 * smallest key. The two sides meet in the empty and full flags, the count of empty queues and
 * tree_valid_. A head has to be classified before its key is computed, and a change of head has to
 * reach the tree.
 */
#include "merge_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "taskfw.h"
#include "trusted_files.h"

namespace plosk::merge {

namespace fw = plosk::taskfw;

const char* state_name(int state) {
  switch (state) {
    case WANT_INITIAL_TIMESTAMP: return "WANT_INITIAL_TIMESTAMP";
    case WANT_FIRST_SYNC: return "WANT_FIRST_SYNC";
    case WANT_NEXT_SYNC: return "WANT_NEXT_SYNC";
    case READY_FOR_DATA: return "READY_FOR_DATA";
    case OUTPUT_PAUSED: return "OUTPUT_PAUSED";
    case OUTPUT_HALTED: return "OUTPUT_HALTED";
  }
  // An unlisted value still gives a printable string, never null.
  return "UNKNOWN";
}

namespace {

// Keys from key_of stay below 2^63, so this value pads unused leaves without beating a real queue.
constexpr uint64_t kNoKey = UINT64_MAX;

// Bits 24 to 29 of w0 are ignored, and the top four bits of w1 must be clear.
inline bool is_sync_item(const Item& it) {
  return (it.w0 & 0xC0F00000) == 0x80400000 && it.w1 < 0x10000000;
}
// The low 20 bits of w0 become bits 28 to 47 of the time and w1 supplies the rest: a low part of 1
// with w1 = 5 gives 0x10000005.
inline int64_t absolute_time(const Item& it) {
  return (static_cast<int64_t>(it.w0 & 0xFFFFF) << 28) + it.w1;
}

}  // namespace

// Descriptor 0 is a valid file, so "not open" has to be marked by -1 and not by the zero of the
// array's initialiser.
Engine::Engine() : pOutput(Output.data()) { dump_fd_.fill(-1); }

Engine::~Engine() {
  for (int& fd : dump_fd_)
    if (fd >= 0) close(fd);
}

// The spare array stands in when no shared counters are attached, so callers need no test. The sum
// is done unsigned because signed overflow would be undefined.
[[gnu::always_inline]] inline void Engine::bump(int counter, int by) {
  int* s = shared.stats ? shared.stats : spare_stats_;
  s[counter] = static_cast<int>(static_cast<uint32_t>(s[counter]) + static_cast<uint32_t>(by));
}

// The shared copy is indexed by link number, not queue index; a link number outside the table
// changes the local flag only.
[[gnu::always_inline]] inline void Engine::set_full(MergeQueue& q, int v) {
  q.full = v;
  if (q.asp >= 0 && q.asp < kMaxQueues && shared.full[q.asp]) *shared.full[q.asp] = v;
}

// nempty_ moves only when the flag really changes, so repeated calls do not miscount. v must be 0
// or 1. merge_loop relies on this count instead of looking at every queue.
[[gnu::always_inline]] inline void Engine::set_empty(MergeQueue& q, int v) {
  if (q.empty != v) nempty_ += v ? 1 : -1;
  q.empty = v;
  if (q.asp >= 0 && q.asp < kMaxQueues && shared.empty[q.asp]) *shared.empty[q.asp] = v;
}

// The queue count stays 0 until every block is accepted, so a failed set-up leaves nothing to
// merge. A bad count or length also gives -1. The blocks remain the caller's: the engine keeps
// pointers into them and does not free them.
int Engine::Merge_initialiseQueues(Item* const* blocks, const int* asps, int count, int length) {
  nq_ = 0;
  nempty_ = 0;
  tree_valid_ = false;
  if (count < 0 || count > kMaxQueues || length <= 0) return -1;
  for (int i = 0; i < count; ++i) {
    if (!blocks[i]) return -1;
    MergeQueue& q = Queues[i];
    q = MergeQueue{};
    q.start = q.front = q.back = blocks[i];
    q.end = blocks[i] + length;
    q.length = length;
    q.asp = asps[i];
    q.empty = 0;  // counted by set_empty below
    set_empty(q, 1);
    set_full(q, 0);
    copied_[i] = 0;
    last_copied_[i] = last_added_[i] = last_dumped_[i] = 0;
    ever_added_[i] = 0;
    oversize_reported_[i] = 0;
  }
  nq_ = count;
  TraceLen = 0;
  return 0;
}

// With front equal to back the result is the whole length, for an empty and for a full ring alike,
// so callers must test q.full too. With length 8, front at 2 and back at 5, the difference -3
// becomes 5 free slots.
int Engine::free_space(const MergeQueue& q) const {
  long d = static_cast<long>(q.front - q.back);
  if (d <= 0) d += q.length;
  return static_cast<int>(d);
}

bool Engine::any_queue_data() const {
  for (int i = 0; i < nq_; ++i)
    if (!Queues[i].empty) return true;
  return false;
}

// --- classification --------------------------------------------------------

[[gnu::always_inline]] inline int64_t Engine::relative(const MergeQueue& q, uint32_t w1) const {
  // An item carries only the low 28 bits of its time. Low bits at or below those of the last sync
  // pulse mean that the 28-bit range has rolled over since. After a pulse at 0xFFC0000, w1 = 0x10
  // becomes 0x10000010, while w1 = 0xFFC0005 keeps the old base.
  if (!settings.DontUseSyncs && q.useSyncBase && (w1 & kLowMask) <= q.syncLow) return q.nextTimeBase + w1;
  return q.timeBase + w1;
}

// Sets the code and, where the item has one, the time of the head. Trigger sequences, trace items,
// samples, block counters and unknown items leave itemTime as it was, so they sort with the item
// before them. Block counters also shift the stored counts, so classifying the same head twice is
// not neutral.
[[gnu::always_inline]] inline void Engine::classify(MergeQueue& q) {
  Item& it = *q.front;
  const uint32_t w0 = it.w0;
  const uint32_t w1 = it.w1;
  const bool valid = w1 < 0x10000000;
  const uint32_t family = w0 & 0xC0F00000;
  if ((w0 >> 30) == 3 && valid) {
    q.itemCode = kAdcData;
    q.itemTime = relative(q, w1);
    return;
  }
  if (family == 0x80700000 && valid) {
    q.itemCode = kExtendedTimestamp;
    q.itemTime = absolute_time(it);
    int high = static_cast<int>(w0 & 0xFFFFF);
    // A timestamp with the same high 20 bits as the one already merged since the last sync pulse
    // or search is marked, and merge_loop then drops it.
    if (q.extSeen && high == q.extHigh) {
      q.extRepeated = 1;
    } else {
      q.extRepeated = 0;
      q.extHigh = high;
    }
    return;
  }
  if (family == 0x80D00000 && valid) {
    q.itemCode = kTriggerSequence;
    q.trigSeq = static_cast<int>(w0 & 0xFFFFF);
    return;
  }
  if ((w0 & 0xF0000000) == 0x40000000 && valid) {
    q.itemCode = (w0 & 0xF0100000) == 0x40100000 ? kRawTraceItem : kTraceItem;
    // A trace header without a time gets the low 28 bits of the preceding item's time, written
    // into the ring itself so that the output carries it.
    if (q.itemCode == kTraceItem && w1 == 0) it.w1 = static_cast<uint32_t>(q.itemTime) & kLowMask;
    return;
  }
  // Both top bits of all four half-words must be clear, which leaves room for four samples in one
  // item.
  if ((w0 & 0xC000C000) == 0 && (w1 & 0xC000C000) == 0) {
    q.itemCode = kTraceSample;
    return;
  }
  if (valid) {
    switch (family) {
      case 0x80100000: q.itemCode = kPileup; q.itemTime = relative(q, w1); return;
      case 0x80600000: q.itemCode = kHob64Discriminator; q.itemTime = relative(q, w1); return;
      case 0x80800000: q.itemCode = kScanningTable; q.itemTime = relative(q, w1); return;
      case 0x80900000: q.itemCode = kAdcOverRange; q.itemTime = relative(q, w1); return;
      case 0x80A00000: q.itemCode = kAdcUnderRange; q.itemTime = relative(q, w1); return;
      case 0x80B00000: q.itemCode = kAdcOverflow; q.itemTime = relative(q, w1); return;
      case 0x80C00000: q.itemCode = kAdcUnderflow; q.itemTime = relative(q, w1); return;
      case 0x80400000:
        q.itemCode = kSyncPulse;
        q.itemTime = absolute_time(it);
        q.extSeen = q.extRepeated = 0;
        return;
      case 0x80300000: q.itemCode = kResume; q.itemTime = absolute_time(it); return;
      case 0x80200000: q.itemCode = kPause; q.itemTime = absolute_time(it); return;
      case 0x80E00000:
        q.itemCode = kBlockCounter;
        q.previousBlockCount = q.blockCount;
        q.blockCount = static_cast<int>(w1);
        return;
      default: break;
    }
    // The low three bits are free, so eight values of w0 match. head_checks does not compare this
    // counter.
    if ((w0 & 0xFFFFFFF8) == 0xBFF00000) {
      q.itemCode = kBlockCounter2;
      q.previousBlockCount = q.blockCount;
      q.blockCount = static_cast<int>(w1);
      return;
    }
  }
  q.itemCode = kUnknown;
}

// Call this once for each new head: it moves the expected value on, so a second call for the same
// item would report a mismatch. After a gap the expectation follows the value seen, so one gap
// gives one report. Block counts wrap after 0xFFFFFFF, trigger sequences after 0xFFFFF.
[[gnu::always_inline]] inline void Engine::head_checks(MergeQueue& q, bool after_empty) {
  if (q.itemCode == kBlockCounter) {
    if (q.blockCount != q.expectedBlockCount) {
      if (after_empty)
        std::printf("ASP %d: Block counter not as expected after Q was empty, %d != %d (prev %d)\n", q.asp,
                    q.blockCount, q.expectedBlockCount, q.previousBlockCount);
      else
        std::printf("ASP %d: Block counter not as expected when Q not empty, expected %d, saw %d (prev %d)\n",
                    q.asp, q.expectedBlockCount, q.blockCount, q.previousBlockCount);
    }
    q.expectedBlockCount = (q.blockCount + 1) & static_cast<int>(kLowMask);
  } else if (q.itemCode == kTriggerSequence && !settings.DontCheckTrigSeq) {
    if (q.trigSeq != q.expectedTrigSeq) {
      std::printf("ASP %d: Trigger Sequence not as expected %s, expected %d, saw %d\n", q.asp,
                  after_empty ? "when Q was empty" : "when Q not empty", q.expectedTrigSeq, q.trigSeq);
      std::printf("ASP %d: Trigger Sequence now set to %d (0x%x)\n", q.asp, q.trigSeq, q.trigSeq);
    }
    q.expectedTrigSeq = (q.trigSeq + 1) & 0xFFFFF;
  }
}

// --- queues ------------------------------------------------------------------

[[gnu::always_inline]] inline void Engine::take(MergeQueue& q, bool with_head) {
  // The queue must not be empty here. With with_head false the new head is left unclassified, as
  // for samples inside a trace.
  ++q.front;
  if (q.front == q.end) q.front = q.start;
  if (q.full) set_full(q, 0);
  // Having just removed an item, the ring cannot be full, so equal pointers mean empty. Code and
  // time then still describe the item taken.
  if (q.front == q.back) {
    set_empty(q, 1);
    return;
  }
  if (with_head) {
    classify(q);
    head_checks(q, false);
  }
}

// The front moves to the back and not the other way round, so items already copied behind the back
// pointer can still be committed by a retry.
void Engine::empty_one(MergeQueue& q) {
  q.front = q.back;
  set_full(q, 0);
  set_empty(q, 1);
}

void Engine::empty_queues() {
  for (int i = 0; i < nq_; ++i) {
    empty_one(Queues[i]);
    // Forgets a buffer that was copied but not committed; when it is offered again it is copied
    // anew.
    copied_[i] = 0;
  }
  TraceLen = 0;
  tree_valid_ = false;
}

// Taking items one at a time keeps the expected block and trigger counts in step with the data
// thrown away, which the quick empty_queues does not do.
void Engine::DiscardAllData() {
  for (int i = 0; i < nq_; ++i) {
    MergeQueue& q = Queues[i];
    while (!q.empty) take(q);
  }
  TraceLen = 0;
  tree_valid_ = false;
}

// A non-zero sequence number that does not follow the last one is
// reported (one line); the last one then becomes it.
void Engine::sequence_check(const char* format, int qi, uint32_t sequence, uint32_t& last) {
  // Zero is not checked, yet it is stored, so the next non-zero number is then expected to be 1.
  if (sequence != 0 && sequence != last + 1) {
    char line[120];
    std::snprintf(line, sizeof line, format, qi, sequence, last);
    std::puts(line);
  }
  last = sequence;
}

int Engine::copyItems(int qi, int count, const Item* items, bool swap, uint32_t sequence) {
  if (!shared.run_state || *shared.run_state != 2) return 1;  // the run is not going: dropped
  MergeQueue& q = Queues[qi];
  if (q.full) {
    std::printf("Merge: Trying to add items to Q index %d (Link %d) but queue already full\n", qi, q.asp);
    return 0;
  }
  // This test relies on the full test above, because free_space reports a full ring as wholly
  // free.
  if (free_space(q) < count) return 0;
  // Only this local pointer advances. q.back stays put, so the merge cannot see the new items
  // until Merge_addItems runs.
  Item* dst = q.back;
  for (int i = 0; i < count; ++i) {
    Item it = items[i];
    if (swap) {
      // Bytes are reversed within each word; the order of the two words does not change.
      it.w0 = __builtin_bswap32(it.w0);
      it.w1 = __builtin_bswap32(it.w1);
    }
    *dst = it;
    if (++dst == q.end) dst = q.start;
  }
  sequence_check("copyItems: queue %d, maybe copied in wrong buffer: sequence %u, last %u", qi, sequence,
                 last_copied_[qi]);
  return 1;
}

// Publishes items that copyItems has already placed at the back pointer, so count must be the one
// used there.
int Engine::Merge_addItems(int qi, int count, uint32_t sequence) {
  if (!shared.run_state || *shared.run_state != 2) return 1;
  MergeQueue& q = Queues[qi];
  int space = free_space(q);
  if (q.full) {
    std::printf("BUG - trying to add items but already full\n");
    std::printf("items %d: %x, (front - back) %x\n", count, count, static_cast<unsigned>(q.front - q.back));
    empty_one(q);
    tree_valid_ = false;
    return 0;
  }
  if (space < count) {
    std::printf("BUG - pointers say not enough space\n");
    std::printf("Queue %d: items %x, front %p, back %p, (front - back) %x, limit %x\n", qi, count,
                static_cast<void*>(q.front), static_cast<void*>(q.back), static_cast<unsigned>(q.front - q.back),
                space);
    empty_one(q);
    tree_valid_ = false;
    return 0;
  }
  // Must come before the pointers are compared below: adding nothing to an empty ring would
  // otherwise mark it full.
  if (count == 0) return 1;
  // Compares the last item of the previous buffer with the first of this one. ever_added_ guards
  // the look backwards, since before the first commit the slot behind the back pointer holds no
  // item.
  if (qi != 0 && ever_added_[qi]) {
    const Item& before = q.back == q.start ? q.end[-1] : q.back[-1];
    const Item& first = *q.back;
    if (is_sync_item(before) && is_sync_item(first) && absolute_time(first) - absolute_time(before) != kSyncPeriod) {
      std::printf("Old time : %llx\t", static_cast<unsigned long long>(absolute_time(before)));
      std::printf("New time : %llx\n", static_cast<unsigned long long>(absolute_time(first)));
    }
  }
  ever_added_[qi] = 1;
  bool was_empty = q.empty;
  // With length 8, back at 5 and 4 items, position 9 wraps to 1.
  long pos = (q.back - q.start) + count;
  if (pos >= q.length) pos -= q.length;
  q.back = q.start + pos;
  if (q.back == q.front) {
    bump(36);
    set_full(q, 1);
  }
  // Only a queue that was empty gets a new head. Otherwise the old head and its key still stand
  // and the tree remains usable.
  if (was_empty) {
    set_empty(q, 0);
    classify(q);
    head_checks(q, true);
    tree_valid_ = false;
  }
  bump(21, count);
  sequence_check("Merge_addItems: queue %d, maybe added wrong buffer: sequence %u, last %u", qi, sequence,
                 last_added_[qi]);
  return 1;
}

// A missing dump flag counts as off.
void Engine::close_dump_if_off(int qi) {
  if ((!shared.dump_it || *shared.dump_it == 0) && dump_fd_[qi] >= 0) {
    close(dump_fd_[qi]);
    dump_fd_[qi] = -1;
  }
}

// Writes the items as the link delivered them, since any byte swap is applied to the ring's copy
// alone.
void Engine::dump(int qi, const Item* items, int count, uint32_t sequence) {
  if (dump_fd_[qi] < 0) {
    // A fixed name in a shared directory: never follow a link, never write
    // into a file of somebody else.
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/Stream%d", Queues[qi].asp);
    std::string why;
    const int fd = plosk::files::create_file(name, O_WRONLY | O_TRUNC, 0600, why);
    if (fd < 0) {
      fw::report(fw::kWarning, "handle_collate_buffer: cannot open dump file %s", why.c_str());
      return;
    }
    dump_fd_[qi] = fd;
    // Makes the first buffer of a newly opened file pass the sequence check below.
    last_dumped_[qi] = sequence - 1;
  }
  if (sequence != 0 && sequence != last_dumped_[qi] + 1)
    fw::report(fw::kWarning, "handle_collate_buffer: index %d, maybe dumping wrong buffer: sequence %u, last %u", qi,
               sequence, last_dumped_[qi]);
  last_dumped_[qi] = sequence;
  const char* p = reinterpret_cast<const char*>(items);
  size_t left = static_cast<size_t>(count) * sizeof(Item);
  // A short write continues with the remainder and an interrupted one is repeated. After any other
  // failure the rest of this buffer is left out and merging goes on.
  while (left > 0) {
    ssize_t w = write(dump_fd_[qi], p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

// On 0 the caller has to offer the same buffer again. words counts 32-bit words, two to an item,
// so 512 words make 256 items.
int Engine::handle_collate_buffer(const Item* items, int words, int qi, bool swap, uint32_t sequence) {
  int count = words / 2;
  if (words != last_length_[qi]) {
    fw::report(fw::kDebug, "%d items (%d bytes) per buffer from Asp %d", count, words * 4, qi);
    last_length_[qi] = words;
  }
  MergeQueue& q = Queues[qi];
  if (count > q.length && shared.run_state && *shared.run_state == 2) {
    // It could never fit: waiting for room would stop the link for good.
    if (!oversize_reported_[qi]) {
      fw::report(fw::kWarning, "Queue %d (link %d): buffer of %d items is larger than the queue (%d items); dropped",
                 qi, q.asp, count, q.length);
      oversize_reported_[qi] = 1;
    }
    return 1;
  }
  // Remembers that the copy is done, so that a retry after a refused commit goes straight to
  // Merge_addItems and does not copy again.
  if (!copied_[qi]) {
    copied_[qi] = copyItems(qi, count, items, swap, sequence);
    if (!copied_[qi]) return 0;
  }
  if (!Merge_addItems(qi, count, sequence)) return 0;
  if (shared.dump_it && *shared.dump_it) dump(qi, items, count, sequence);
  else close_dump_if_off(qi);
  copied_[qi] = 0;
  return 1;
}

// --- output ------------------------------------------------------------------

void Engine::empty_event_buffer() {
  pOutput = Output.data();
  ItemBufferLen = 0;
}

void Engine::hand_on_group() {
  EventBufferLen = ItemBufferLen * 2;
  // The sink gets a pointer into the engine's own buffer, which is refilled from its start
  // afterwards, so it must be finished with the words when it returns.
  if (sink) sink->hand_on(Output.data(), EventBufferLen);
  empty_event_buffer();
  if (shared.event_current) *shared.event_current = 0;
}

[[gnu::always_inline]] inline void Engine::output(const Item& item) {
  if (settings.PloskWordOrder) {
    pOutput[0] = item.w1;
    pOutput[1] = item.w0;
  } else {
    pOutput[0] = item.w0;
    pOutput[1] = item.w1;
  }
  pOutput += 2;
  ++ItemBufferLen;
  bump(30);
  // Handing on at 255 items, or 510 words, keeps the write position inside the 512-word buffer.
  if (ItemBufferLen >= kGroupItems) hand_on_group();
}

void Engine::F_GET_Q_CODE_TIME(MergeQueue& q) { classify(q); }
void Engine::outputItem(const Item& item) { output(item); }

// --- tournament tree -----------------------------------------------------------

[[gnu::always_inline]] inline uint64_t Engine::key_of(int qi) const {
  const MergeQueue& q = Queues[qi];
  // Tie rank: extended timestamps first, resumes last, sync pulses (when in
  // use) after every other item.
  uint64_t rank = q.itemCode == kExtendedTimestamp ? 0
                  : q.itemCode == kResume          ? 3
                  : q.itemCode == kSyncPulse && !settings.DontUseSyncs ? 2
                                                                       : 1;
  // Item times lie in 0 .. 2^49 by construction; anything else is kept in
  // range so that the key order stays the time order.
  int64_t t = std::clamp<int64_t>(q.itemTime, 0, (int64_t{1} << 55) - 1);
  // Time sits above bit 8, rank in bits 6 and 7, queue index below, so one integer comparison
  // settles all three. Time 0x10 with rank 1 in queue 3 gives 0x1043. Six index bits are enough
  // for the 64 queues allowed.
  return (static_cast<uint64_t>(t) << 8) | (rank << 6) | static_cast<uint64_t>(qi);
}

// The tournament tree: node n holds the smallest key below it (leaves at
// leaves_ + queue index); the key's low 6 bits name its queue.
void Engine::rebuild_tree() {
  // The leaf count is a power of two and at least 2, so each inner node has two children even with
  // one queue. Five queues use eight leaves, three of them padded.
  leaves_ = 2;
  while (leaves_ < nq_) leaves_ <<= 1;
  for (int i = 0; i < leaves_; ++i) tree_[leaves_ + i] = i < nq_ ? key_of(i) : kNoKey;
  for (int n = leaves_ - 1; n >= 1; --n) tree_[n] = std::min(tree_[2 * n], tree_[2 * n + 1]);
  winner_ = static_cast<int>(tree_[1] & 63);
  tree_valid_ = true;
}

// The winner's head changed: replay its matches up to the root.
[[gnu::always_inline]] inline void Engine::replay_winner() {
  uint64_t v = key_of(winner_);
  int m = leaves_ + winner_;
  tree_[m] = v;
  // m ^ 1 is the sibling and m >> 1 the parent. With 8 leaves and winner 5 the path is 13, 6, 3,
  // 1, compared with nodes 12, 7 and 2. Siblings are read as stored, so no other leaf may have
  // changed.
  while (m > 1) {
    v = std::min(v, tree_[m ^ 1]);
    m >>= 1;
    tree_[m] = v;
  }
  winner_ = static_cast<int>(v & 63);
}

// Callers skip this for a queue that has just run empty. Its old key then stays in the tree, which
// does no harm: merge_loop stops while a queue is empty, and Merge_addItems invalidates the tree
// when it refills one.
void Engine::update_tree(int qi) {
  if (tree_valid_ && qi == winner_) replay_winner();
  else tree_valid_ = false;  // any other leaf: the tree is built anew when next needed
}

// --- state machine ---------------------------------------------------------------

bool Engine::position(MergeQueue& q, int64_t target) {
  // Drops items until the head is a sync pulse, or an extended timestamp when syncs are not used,
  // at or after the target. False means the queue ran out first. The head must already be
  // classified.
  const int wanted = settings.DontUseSyncs ? kExtendedTimestamp : kSyncPulse;
  while (!q.empty) {
    if (q.itemCode == wanted && q.itemTime >= target) return true;
    // Samples follow their header four to an item, so a header announcing 8 samples takes 2 more
    // items with it. If the queue runs out midway, samples arriving later are dropped one by one.
    if ((q.itemCode == kTraceItem || q.itemCode == kRawTraceItem) && (q.front->w0 & 0xFFFF) % 4 == 0) {
      int samples = static_cast<int>(q.front->w0 & 0xFFFF) / 4;
      take(q);
      for (int i = 0; i < samples && !q.empty; ++i) take(q);
    } else {
      take(q);
    }
  }
  return false;
}

// Returns true once every queue stands at a usable starting item. On false, items before the
// target may already be gone, and the next call carries on from there.
bool Engine::start_search(int state) {
  if (nq_ == 0) return false;
  const bool syncs = !settings.DontUseSyncs;
  int64_t target = StartTime;
  if (state == WANT_NEXT_SYNC) {
    if (settings.KeepNonMonotonic) {
      target = 0;
    } else {
      target = std::max(LastTime, LastSync) + 1;
      if (((target >> 16) & 0xFFFFFFFF) == 0xFFFFFFFF) {
        // Within 2^16 of the end of the 48-bit range: the first search keeps
        // the target, the next one searches from 0.
        if (firstWrapSearchDone == 0) {
          firstWrapSearchDone = 1;
        } else {
          if (firstWrapSearchDone == 1) noResyncMessage = 0;
          firstWrapSearchDone = 2;
          target = 0;
        }
      } else {
        firstWrapSearchDone = 0;
      }
    }
    if (noResyncMessage == 0) {
      std::printf("Merge: %sttempting resynchronisation to timestamp %llx or greater\n", Again ? "Still a" : "A",
                  static_cast<unsigned long long>(target));
      if (!Again && syncs) {
        std::printf("Merge: Last sync pulse time: %llx\n", static_cast<unsigned long long>(LastSync));
        std::printf("Merge: Last timestamp seen: %llx\n", static_cast<unsigned long long>(LastTime));
      }
      Again = 1;
    }
    // Counts searches modulo 1024 so that the message appears once in 1024 attempts. With
    // DontLogOlderThan set the value stays at 1 and the message is held back.
    noResyncMessage = settings.DontLogOlderThan ? 1 : (noResyncMessage + 1) % 1024;
  }
  for (int i = 0; i < nq_; ++i)
    if (Queues[i].empty) return false;
  for (int i = 0; i < nq_; ++i) {
    classify(Queues[i]);
    // Without this, the first timestamp after the restart could pass for a repeat of one seen
    // before it.
    Queues[i].extSeen = Queues[i].extRepeated = 0;
  }
  tree_valid_ = false;
  for (;;) {
    for (int i = 0; i < nq_; ++i)
      if (!position(Queues[i], target)) return false;
    // With extended timestamps each queue may start at its own time; only sync pulses must agree.
    if (!syncs) break;
    int64_t latest = target;
    bool same = true;
    for (int i = 0; i < nq_; ++i) {
      latest = std::max(latest, Queues[i].itemTime);
      if (Queues[i].itemTime != Queues[0].itemTime) same = false;
    }
    if (same) break;
    // Queues at 0x40000 and 0x80000 make the target 0x80000: the first moves on and the second
    // stays. Unequal times leave at least one queue behind the new target, so each further round
    // consumes items.
    target = latest;
  }
  // Align.
  Again = 0;
  noResyncMessage = settings.DontLogOlderThan;
  int64_t sync_target = Queues[0].itemTime;
  if (syncs && sync_target < LastSync)
    std::printf("Merge: Synchronising to a timestamp earlier than the previous one\n");
  int64_t smallest_ext = INT64_MAX;
  for (int i = 0; i < nq_; ++i) {
    MergeQueue& q = Queues[i];
    classify(q);
    if (q.itemCode == kBlockCounter) std::printf("ASP %d: Counter after found FirstSync (%d)\n", q.asp, q.blockCount);
    int64_t s = q.itemTime;
    if (q.itemCode == kSyncPulse && syncs) {
      // The state is set as if the pulse one period earlier had just passed, which makes the pulse
      // at the head the next expected one. For s = 0x10000000, timeBase is 0, nextTimeBase
      // 0x10000000 and syncLow 0xFFC0000.
      q.syncTime = s - kSyncPeriod;
      q.nextSyncTime = s;
      q.useSyncBase = 1;
      q.timeBase = (s - kSyncPeriod) & kHighMask;
      q.nextTimeBase = (s + 0xFFC0000) & kHighMask;
      q.syncLow = static_cast<uint32_t>((s - kSyncPeriod) & kLowMask);
    } else {
      q.syncTime = s;
      q.useSyncBase = 0;
      q.timeBase = s & kHighMask;
      if (q.itemCode == kExtendedTimestamp) smallest_ext = std::min(smallest_ext, s);
    }
  }
  // Without syncs the smallest timestamp is taken, so that no queue's first item looks older than
  // the previous one.
  LastTime = syncs ? sync_target : smallest_ext;
  if (state == WANT_NEXT_SYNC || logStart) {
    std::printf("Merge: %starting at timestamp %llx\n", state == WANT_NEXT_SYNC ? "Res" : "S",
                static_cast<unsigned long long>(LastTime));
    if (state == WANT_FIRST_SYNC) logStart = 0;
  }
  firstWrapSearchDone = 0;
  return true;
}

// Handles a pulse that has won the tree. With syncs in use, one copy is output for all queues
// holding a pulse of the same time, and each of them gets its new time base.
void Engine::sync_step(int qi) {
  MergeQueue& chosen = Queues[qi];
  const int64_t time = chosen.itemTime;
  if (settings.DontUseSyncs) {
    chosen.syncTime = time;
    chosen.useSyncBase = 0;
    chosen.timeBase = time & kHighMask;
    output(*chosen.front);
    take(chosen);
    if (!chosen.empty) update_tree(qi);
    return;
  }
  // Counter 33 counts every pulse off its expected time, 34 the late ones and 35 the early ones.
  if (time != chosen.nextSyncTime) {
    bump(33);
    bump(time > chosen.nextSyncTime ? 34 : 35);
  }
  // Has to precede the loop, which also takes the chosen queue's own pulse and so moves its front.
  output(*chosen.front);
  for (int i = 0; i < nq_; ++i) {
    MergeQueue& q = Queues[i];
    if (q.empty || q.itemCode != kSyncPulse || q.itemTime != time) continue;
    q.syncTime = time;
    q.timeBase = time & kHighMask;
    q.nextTimeBase = (time + 0x10000000) & kHighMask;
    q.useSyncBase = 1;
    q.nextSyncTime = time + kSyncPeriod;
    q.syncLow = static_cast<uint32_t>(time & kLowMask);
    take(q);
    if (!q.empty) update_tree(i);
  }
  LastSync = time;
}

// Passes on or drops the samples that belong to the last trace header. If the queue runs out,
// TraceLen and trqd keep the place and the next call continues there.
int Engine::serve_trace() {
  MergeQueue& q = Queues[trqd];
  while (TraceLen > 0) {
    if (q.empty) return 3;
    if (OutputThisTrace) output(*q.front);
    // Samples are not classified; the item after the last one is, because it becomes a real head.
    take(q, TraceLen == 1);
    --TraceLen;
  }
  if (!q.empty && tree_valid_) update_tree(trqd);
  return 0;
}

// Emits items until it cannot go on and returns the state to enter next: 3 to wait for data, 2 to
// resynchronise, 1 to start again with a first search.
int Engine::merge_loop() {
  for (;;) {
    // Comes before the empty-queue test because a trace's samples follow their header whatever the
    // other queues hold.
    if (TraceLen > 0) {
      int r = serve_trace();
      if (r) return r;
      continue;
    }
    if (nq_ == 0) return 1;
    // An empty queue might still receive the earliest item, so nothing is emitted until each one
    // has a head.
    if (nempty_ > 0) {
      bump(31);
      return 3;
    }
    if (!tree_valid_) rebuild_tree();
    const int qi = winner_;
    MergeQueue& q = Queues[qi];
    const int64_t time = q.itemTime;
    // The late item stays at its queue's head; the search that follows disposes of it.
    if (LastTime - time > settings.TimeOrderWindow) {
      bump(20);
      if (!settings.DontLogOlderThan)
        std::printf("Merge: Timestamp (%llx)[Q %d, Stream %d] is older than previous (%llx) [Q %d, Stream %d]\n",
                    static_cast<unsigned long long>(time), qi, q.asp, static_cast<unsigned long long>(LastTime),
                    lastQueue, Queues[lastQueue].asp);
      return 2;
    }
    LastTime = time;
    lastQueue = qi;
    lastItem = q.front;
    switch (q.itemCode) {
      case kAdcData: bump(22); output(*q.front); break;
      case kPileup: bump(37); output(*q.front); break;
      case kPause:
        bump(28);
        pause_found = q.asp;
        output(*q.front);
        break;
      case kResume:
        bump(29);
        if (!settings.DontUseSyncs) {
          // Rebuilds the last pulse before the resume from the pulses' fixed phase, the low 18
          // bits of syncLow. For time 0x80010 and phase 0x20 the first result, 0x80020, lies after
          // the resume, so one period is subtracted, giving 0x40020.
          int64_t s = (time & ~int64_t{0x3FFFF}) | (q.syncLow & 0x3FFFF);
          if ((q.syncLow & 0x3FFFF) > (time & 0x3FFFF)) s -= kSyncPeriod;
          q.syncTime = s;
          q.nextSyncTime = s + kSyncPeriod;
          q.timeBase = s & kHighMask;
          q.nextTimeBase = (s + 0x10000000) & kHighMask;
          q.syncLow = static_cast<uint32_t>(s & kLowMask);
          q.useSyncBase = 1;
          LastSync = s;
        } else {
          q.syncTime = time;
          q.useSyncBase = 0;
          q.timeBase = time & kHighMask;
        }
        output(*q.front);
        break;
      case kSyncPulse:
        bump(27);
        sync_step(qi);
        continue;
      case kHob64Discriminator:
      case kScanningTable:
      case kAdcOverRange:
      case kAdcUnderRange:
      case kAdcOverflow:
      case kAdcUnderflow:
      case kTriggerSequence:
        output(*q.front);
        break;
      case kExtendedTimestamp:
        bump(40);
        if (!q.extRepeated) {
          q.syncTime = time;
          q.useSyncBase = 0;
          q.timeBase = time & kHighMask;
          // PrevExtTime is shared by all queues, so the same timestamp arriving on several links
          // in turn is output once, while each queue still sets its own time base. Time 0 is
          // exempt.
          if (!(time == PrevExtTime && time != 0)) output(*q.front);
          PrevExtTime = time;
          q.extSeen = 1;
        }
        break;
      // Block counters serve the continuity check and are not output.
      case kBlockCounter:
      case kBlockCounter2:
        break;
      case kTraceItem:
      case kRawTraceItem: {
        bump(41);
        TraceLen = static_cast<int>(q.front->w0 & 0xFFFF) / 4;
        // Bit 0 of OutputTrace enables trace items, bit 1 raw trace items.
        OutputThisTrace = (settings.OutputTrace >> (q.itemCode == kTraceItem ? 0 : 1)) & 1;
        // Keeps a header and its samples in one group where they fit: 200 items waiting and a
        // trace of 60 sample items make 261, so the group goes out first. A trace longer than a
        // group is still split by output.
        if (OutputThisTrace && ItemBufferLen + TraceLen + 1 > 254) hand_on_group();
        if (OutputThisTrace) output(*q.front);
        trqd = qi;
        // If samples follow, classifying the new head and updating the tree are left to
        // serve_trace.
        take(q, TraceLen == 0);
        if (TraceLen == 0 && !q.empty) update_tree(qi);
        continue;
      }
      case kTraceSample:
        // A sample without a header is removed here, so that the new search does not meet it
        // again.
        take(q);
        std::printf("Merge: Unexpected sample trace data (internal logic error?)\n");
        tree_valid_ = false;
        return 1;
      default:  // kUnknown: the item stays; the next start search skips it
        return 1;
    }
    take(q);
    if (!q.empty) update_tree(qi);
  }
}

// Runs the states until data runs short or output is off, and returns the state to pass to the
// next call.
int Engine::Merge_mergeStreams(int state) {
  for (;;) {
    switch (state) {
      case WANT_INITIAL_TIMESTAMP:
        // A missing keep flag means discard.
        if (!shared.keep_initial_data || *shared.keep_initial_data == 0) DiscardAllData();
        return state;
      case OUTPUT_PAUSED:
      case OUTPUT_HALTED:
        DiscardAllData();
        return state;
      case WANT_FIRST_SYNC:
      case WANT_NEXT_SYNC:
        if (!start_search(state)) return state;
        state = READY_FOR_DATA;
        break;
      case READY_FOR_DATA: {
        int r = merge_loop();
        if (r == READY_FOR_DATA) return r;
        // A result of 1 or 2 leads straight into a new search within the same call.
        state = r;
        break;
      }
      default:
        return state;
    }
  }
}

}  // namespace plosk::merge
