// Intake: link buffers from the task segment into the merge's queues, and
// the link-alive bookkeeping.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "merge_input.h"
#include "merge_program.h"
#include "taskfw.h"
#include "trelm.h"

namespace plosk::merge {

namespace fw = plosk::taskfw;
using namespace plosk::mergeseg;

namespace {

// The acquire load of an index pairs with a release store by the writer of the ring, so that the
// entries written before the index moved are visible. The release store below gives the other side
// the same order: the merge is done with an entry before its slot shows as free.
int load_acquire(const int32_t& v) { return std::atomic_ref<const int32_t>(v).load(std::memory_order_acquire); }
void store_release(int32_t& v, int32_t x) { std::atomic_ref<int32_t>(v).store(x, std::memory_order_release); }

int net_int_value(const char* name) {
  int v = 0;
  readNetInt(name, 0, 1, &v);
  return v;
}

}  // namespace

// The link table of a link, or null when the status table gives none (an
// offset of 0) or one that does not lie inside the segment.
link_table* MergeProgram::link_table_of(int link) {
  const int32_t* status = reinterpret_cast<const int32_t*>(segment_);
  int32_t off = status[kLinkTableOffset0 + link];
  if (off == 0) return nullptr;
  // The table must start behind the status words and on a 4-byte boundary, since its fields are
  // accessed as 32-bit atomics. The sum is taken in 64 bits, so an offset near the int limit
  // cannot wrap past the check. The reported flag limits the warning to one per link and is shared
  // with the ring index check in check_for_data.
  if (off < kStatusWords * 4 || off % 4 != 0 || uint64_t(off) + sizeof(link_table) > kSegmentSize) {
    if (!link_reported_[link]) {
      fw::report(fw::kWarning, "Link %d: link table offset %d lies outside the segment; link ignored", link, off);
      link_reported_[link] = true;
    }
    return nullptr;
  }
  return reinterpret_cast<link_table*>(segment_ + off);
}

// Sets the link's countdown back to the full value; Merge_LinkPulseThread lowers it by one a
// second. With a refill of 5, a link that brings nothing reads 0 after about five ticks.
void MergeProgram::refill_alive(int link) {
  if (link < links_ && Merge_LinkAlive[link])
    std::atomic_ref<int>(*Merge_LinkAlive[link]).store(refill_, std::memory_order_relaxed);
}

void MergeProgram::release(int link, int buffer, bool pending) {
  if (fw::release_data_buffer(link, buffer) != 0)
    fw::report(fw::kWarning, pending ? "link %d, pending buffer already released: index %d"
                                     : "link %d, new buffer already released: index %d",
               link, buffer);
}

// Offers buffer `buffer` of `link` to queue qi: true when accepted (the
// buffer may then be released).  *bad is set for a buffer that cannot be
// read (it is to be released unread).
bool MergeProgram::offer_buffer(int qi, int link, int buffer, bool pending, bool* bad) {
  *bad = false;
  // Buffer numbers run over the areas of all links together, so the limit is links_ *
  // kBuffersPerLink and not one link's share. The check must come before the address is formed
  // from the number.
  if (buffer < 0 || buffer >= links_ * kBuffersPerLink) {
    fw::report(fw::kWarning, "Link %d: ring names buffer %d, outside the buffer area; entry skipped", link, buffer);
    *bad = true;
    return false;
  }
  const unsigned char* b = buffers_ + static_cast<size_t>(buffer) * static_cast<size_t>(buffer_bytes_);
  LinkBuffer lb = parse_link_buffer(b, static_cast<size_t>(buffer_bytes_));
  uint32_t seq = lb.sequence;
  // A sequence jump is only reported; the buffer is still offered. The sum is unsigned, so after
  // 4294967295 the next expected number is 0.
  if (pending ? seq != lastseq_[link] + 1 : (seq != 0 && seq != lastseq_[link] + 1))
    fw::report(fw::kWarning,
               pending ? "check_for_data: index %d, unexpected header sequence number in pending data, found %u, last %u"
                       : "check_for_data: index %d, unexpected header sequence number in new data, found %u, last %u",
               qi, seq, lastseq_[link]);
  if (!lb.ok) {
    fw::report(fw::kWarning, "Link %d: buffer %d says %u data bytes, more than it holds (%zu); released unread", link,
               buffer, lb.datalength, static_cast<size_t>(buffer_bytes_) - kLinkBufferHeader);
    *bad = true;
    return false;
  }
  const uint32_t* w = lb.data;
  int words = lb.words;
  bool swap = lb.swap;
  // False with *bad unset means the queue did not take the buffer. lastseq_ then stays as it was,
  // so the retry is compared with the same predecessor.
  if (!engine_.handle_collate_buffer(reinterpret_cast<const Item*>(w), words, qi, swap, seq)) return false;
  lastseq_[link] = seq;
  return true;
}

// Serves each merged link in turn: first the buffer left pending by an earlier call, then new ring
// entries, at most two buffers per link in one call so that one busy link does not hold up the
// others. The two intake flags tell merge_server whether anything moved and whether anything
// remains.
void MergeProgram::check_for_data() {
  intake_progress_ = false;
  intake_left_ = false;
  for (size_t qi = 0; qi < aspNums.size(); ++qi) {
    const int link = aspNums[qi];
    engine_.close_dump_if_off(static_cast<int>(qi));
    link_table* lt = link_table_of(link);
    if (!lt) {
      // The limit of links_ warnings holds for all queues and calls together, not for each link.
      if (no_table_reports_ < links_) {
        ++no_table_reports_;
        fw::report(fw::kWarning, "Queue %zu, (link %d): enabled but no link task configured", qi, link);
      }
      continue;
    }
    int rd = load_acquire(lt->read_index);
    int wr = load_acquire(lt->write_index);
    if (rd < 0 || rd >= kRingEntries || wr < 0 || wr >= kRingEntries) {
      if (!link_reported_[link]) {
        fw::report(fw::kWarning, "Link %d: ring indices %d and %d lie outside the ring; link ignored", link, rd, wr);
        link_reported_[link] = true;
      }
      continue;
    }
    int taken = 0;
    // A pending buffer still occupies the ring entry at the read index, which was not advanced
    // when the queue refused it. It must go first to keep the link's order, and if it is refused
    // again the link is left for the next call.
    if (pending_[link]) {
      bool bad = false;
      bool ok = offer_buffer(static_cast<int>(qi), link, buf_index_[link], true, &bad);
      if (!ok && !bad) {
        intake_left_ = true;
        continue;
      }
      pending_[link] = 0;
      // A bad buffer with a valid number is released unread; one with a number out of range has
      // nothing to release. In both cases the read index moves on, otherwise the bad entry would
      // block the ring.
      if (!bad || (buf_index_[link] >= 0 && buf_index_[link] < links_ * kBuffersPerLink))
        release(link, buf_index_[link], true);
      rd = rd == kRingEntries - 1 ? 0 : rd + 1;
      store_release(lt->read_index, rd);
      intake_progress_ = true;
      ++taken;
    }
    // Equal indices mean an empty ring. With the read index on the last entry and the write index
    // at 1, the difference is 2 - kRingEntries, and adding kRingEntries gives the 2 entries
    // waiting.
    int avail = wr - rd;
    if (avail < 0) avail += kRingEntries;
    if (avail > 0 && !pending_[link]) refill_alive(link);
    while (avail > 0 && taken < 2) {
      int buffer = load_acquire(lt->ring[rd]);
      // Marked pending before the offer, so that leaving the loop on a refusal keeps the buffer's
      // number for the next call.
      pending_[link] = 1;
      buf_index_[link] = buffer;
      bool bad = false;
      bool ok = offer_buffer(static_cast<int>(qi), link, buffer, false, &bad);
      if (!ok && !bad) break;  // the queue has no room: the buffer stays pending
      pending_[link] = 0;
      if (!bad || (buffer >= 0 && buffer < links_ * kBuffersPerLink)) release(link, buffer, false);
      rd = rd == kRingEntries - 1 ? 0 : rd + 1;
      store_release(lt->read_index, rd);
      intake_progress_ = true;
      ++taken;
      --avail;
    }
    if (avail > 0 || pending_[link]) intake_left_ = true;
  }
  // Links that are not merged: their data is thrown away.
  for (int link : inactive_) {
    link_table* lt = link_table_of(link);
    if (!lt || lt->enabled != 1) continue;
    // The write index is read once, so entries added during the loop wait for the next call. The
    // read index is published once, after the whole batch is released, and the countdown is
    // refilled although the data is discarded.
    int rd = load_acquire(lt->read_index);
    int wr = load_acquire(lt->write_index);
    if (rd < 0 || rd >= kRingEntries || wr < 0 || wr >= kRingEntries) continue;
    if (rd == wr) continue;
    while (rd != wr) {
      int buffer = load_acquire(lt->ring[rd]);
      if (buffer >= 0 && buffer < links_ * kBuffersPerLink) fw::release_data_buffer(link, buffer);
      rd = rd == kRingEntries - 1 ? 0 : rd + 1;
    }
    store_release(lt->read_index, rd);
    refill_alive(link);
  }
}

// Ticks once a second for the life of the process. A changed Merge_RepeatAlive is copied to
// refill_, from which refill_alive takes its value, so a new setting takes effect within about a
// second. Countdowns stop at 0.
void* MergeProgram::Merge_LinkPulseThread(void* arg) {
  auto* self = static_cast<MergeProgram*>(arg);
  int refill = std::atomic_ref<int>(*self->Merge_RepeatAlive).load(std::memory_order_relaxed);
  for (;;) {
    sleep(1);
    int v = std::atomic_ref<int>(*self->Merge_RepeatAlive).load(std::memory_order_relaxed);
    if (v != refill) {
      refill = v;
      std::atomic_ref<int>(self->refill_).store(v, std::memory_order_relaxed);
    }
    for (int i = 0; i < self->links_; ++i) {
      int* e = self->Merge_LinkAlive[i];
      if (!e) continue;
      std::atomic_ref<int> a(*e);
      int cur = a.load(std::memory_order_relaxed);
      if (cur > 0) a.store(cur - 1, std::memory_order_relaxed);
    }
  }
  return nullptr;
}

void MergeProgram::start_link_alive_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int r = fw::create_task_thread(&t, &attr, &Merge_LinkPulseThread, this);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    // pthread-style calls return the error code instead of setting errno, and perror reads errno.
    errno = r;
    std::perror("Error in pthread_create:");
    std::printf("Failed to start \"Links alive\" thread: This must be fixed\n");
    std::fflush(stdout);
    std::exit(16);
  }
}

// Sets up the shared variables, then loops for good. The link-alive thread must start after
// Merge_RepeatAlive, refill_ and the Merge_LinkAlive pointers are set, because it reads
// Merge_RepeatAlive through its pointer without a null check.
void MergeProgram::merge_server() {
  if (nice(2) == -1 && errno != 0) fw::report(fw::kWarning, "nice(2) failed: %s", std::strerror(errno));
  DACQ_exec();
  int repeat = net_int_value("Merge_RepeatAlive");
  // A value of 0 would leave every link's countdown at 0 even while data flows, so it is replaced
  // by 5 and written back for other readers.
  if (repeat == 0) {
    repeat = 5;
    assignNetInt("Merge_RepeatAlive", 0, 1, repeat);
  }
  Merge_RepeatAlive = getNetIntMem("Merge_RepeatAlive");
  refill_ = repeat;
  for (int i = 0; i < links_; ++i) {
    // Countdowns start at 0: a link counts as alive only once its data has been seen.
    assignNetInt("Merge_LinkAlive", i, 1, 0);
    Merge_LinkAlive[i] = getNetIntArrayMem("Merge_LinkAlive", i);
  }
  assignNetInt("Merge_LinksAvailable", 0, 1, links_);
  net_int_value("Merge_DumpIt");
  assignNetInt("Merge_DumpIt", 0, 1, 0);
  Merge_DumpIt = getNetIntMem("Merge_DumpIt");
  engine_.shared.dump_it = Merge_DumpIt;
  if (!Merge_RepeatAlive || !Merge_DumpIt) {
    fw::report(fw::kError, "Network variables of the link controls cannot be had: %s - exiting.", std::strerror(errno));
    std::exit(1);
  }
  start_link_alive_thread();
  for (;;) {
    std::atomic_ref<int>(*DACQ_Alive).fetch_add(1, std::memory_order_relaxed);
    int data = fw::wait_for_io();
    if (data) check_for_data();
    // Signals are handled on every wake-up, with or without data, and after the intake.
    int sig = fw::Signal;
    DACQ_handle_signal(sig);
    // A wake-up that moved data and left more in the rings wakes the merge
    // again, so that data never waits for a link task's next signal.
    if (data && intake_progress_ && intake_left_) kill(fw::mypid, SIGIO);
  }
}

}  // namespace plosk::merge
