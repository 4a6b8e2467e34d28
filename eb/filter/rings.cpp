// The buffer rings of VKNFilter: buffer addresses move between the threads
// through slot arrays of the control block, each with a take index, a put
// index and a counting semaphore; one semaphore used as a lock guards every
// index update.  The rings hold addresses only, no data are copied.
#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "ebcontrol.h"
#include "filter.h"

namespace vknfilter {

namespace {

// Set once the semaphores have been made: later set-ups of a ring empty its
// semaphores in place, since a thread may be waiting on them.
bool semaphores_made = false;

// One slot more than there are buffers, so that a full ring differs from an empty one. With 8
// buffers the indices wrap at 9: start 0 and end 8 mean full, start equal to end means empty.
int output_bound() { return std::clamp(sd->maxoutputbuffers, 0, FILTER_OUTPUT_SLOTS - 1) + 1; }

// A free ring has no lengths, hence the nullptr. The input rings wrap at the full array size,
// unlike the output rings, which wrap at output_bound().
eb::RingSlots input_free() {
  return {&sd->inputfree,          sd->inputfreebuffers, nullptr, FILTER_INPUT_SLOTS, &sd->inputbufferfree_sem_key,
          FILTER_INPUT_SLOTS, &sd->bufferaccess_sem_key};
}
eb::RingSlots input_ready() {
  return {&sd->inputready,          sd->inputreadybuffers, sd->inputlength, FILTER_INPUT_SLOTS,
          &sd->inputbufferready_sem_key, FILTER_INPUT_SLOTS, &sd->bufferaccess_sem_key};
}
eb::RingSlots output_free(int q) {
  return {&sd->outputfree[q], sd->outputfreebuffers[q], nullptr, FILTER_OUTPUT_SLOTS,
          &sd->outputbufferfree_sem_key[q], output_bound(), &sd->bufferaccess_sem_key};
}
// Each queue has its own slots and indices, but both share one ready semaphore, so its count is
// the sum over the queues and does not tell which one holds the buffer.
eb::RingSlots output_ready(int q) {
  return {&sd->outputready[q], sd->outputreadybuffers[q], sd->outputlength[q], FILTER_OUTPUT_SLOTS,
          &sd->outputbufferready_sem_key, output_bound(), &sd->bufferaccess_sem_key};
}

bool valid_queue(int q) { return q >= 0 && q < FILTER_USED_OUTPUT_QUEUES; }

bool ring_trace() { return debug_on(); }

// The index lock, for the few reads that need two indices at once.
class Lock {
 public:
  // The wait is repeated when a signal interrupts it, since the lock is not held then. The
  // semaphore does not know its holder: a thread that takes a second Lock while it has one waits
  // for itself forever.
  Lock() {
    while (sem_wait(&sd->bufferaccess_sem_key) != 0 && errno == EINTR) {
    }
  }
  ~Lock() { sem_post(&sd->bufferaccess_sem_key); }
  // A copy would post the semaphore a second time on destruction and let two threads in at once.
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// The lock once it exists (the first set-up runs before any other thread).
class LockOnceMade {
 public:
  // Before the first set-up is complete the lock semaphore is not initialised and must not be
  // waited on.
  LockOnceMade() {
    if (semaphores_made) lock_.emplace();
  }

 private:
  // Stays empty when no lock was taken, so the destructor then posts nothing.
  std::optional<Lock> lock_;
};

// A ring's indices for a trace line, read together under the lock: the
// other threads move them meanwhile.
data_transfer indices(const data_transfer& d) {
  // Callers must have released their own Lock before they come here, or this wait never ends.
  Lock lock;
  return {d.start, d.end, 0, 0};
}

void reset_semaphore(sem_t* s) {
  if (!semaphores_made) {
    // The 1 makes the semaphore usable between processes that share the control block.
    sem_init(s, 1, 0);
  } else {
    // Takes counts until none is left, which brings the value to 0 without touching threads that
    // wait.
    while (sem_trywait(s) == 0) {
    }
  }
}
void post_n(sem_t* s, int n) {
  for (int k = 0; k < n; ++k) sem_post(s);
}

// A wait of 10 ms on a ring's count: 0 taken, -1 none came, -2 error.
int wait_count(sem_t* s) { return eb::sema_trywait(s, 1); }

}  // namespace

// A negative difference means that end has wrapped. With 9 slots, start 7 and end 2 give -5, then
// 4 entries: slots 7, 8, 0 and 1. The slots argument must be the bound at which that ring wraps.
int entries(const data_transfer& d, int slots) {
  const int n = d.end - d.start;
  return n < 0 ? n + slots : n;
}

// Only a snapshot: another thread may post or take before the caller uses the value.
int semaphore_value(sem_t* s) {
  int v = 0;
  sem_getvalue(s, &v);
  return v;
}

// ---- initialisation -----------------------------------------------------------

int filter_buffers_init() {
  // Keeps the count below the array size, so that one slot stays spare when all buffers sit in one
  // ring.
  sd->maxinputbuffers = std::min(sd->maxinputbuffers, FILTER_MAX_INPUT_BUFFERS - 1);
  reset_semaphore(&sd->filter1bufferfree_sem_key);
  reset_semaphore(&sd->filter1bufferready_sem_key);
  post_n(&sd->filter1bufferfree_sem_key, sd->maxinputbuffers);
  post_n(&sd->filter2bufferfree_sem_key, sd->maxinputbuffers);
  {
    // The lock ends with this block, because filter2_buffers_init takes it again and would
    // otherwise wait for its own caller.
    LockOnceMade lock;
    sd->filter1_queue_start = 0;
    sd->filter1_queue_end = 0;
  }
  return filter2_buffers_init();
}

int filter2_buffers_init() {
  reset_semaphore(&sd->filter2bufferfree_sem_key);
  reset_semaphore(&sd->filter2bufferready_sem_key);
  LockOnceMade lock;
  sd->filter2_queue_start = 0;
  sd->filter2_queue_end = 0;
  sd->filter2TS_queue_start = 0;
  // Unlike the queue above, this one does not start empty: with 10 input buffers it runs from 0 to
  // 9.
  sd->filter2TS_queue_end = sd->maxinputbuffers - 1;
  return 0;
}

int input_buffers_init() {
  // The same limit as in filter_buffers_init, repeated so that this set-up also holds when it is
  // called by itself.
  sd->maxinputbuffers = std::min(sd->maxinputbuffers, FILTER_MAX_INPUT_BUFFERS - 1);
  const int m = sd->maxinputbuffers;
  reset_semaphore(&sd->inputbufferfree_sem_key);
  reset_semaphore(&sd->inputbufferready_sem_key);
  {
    LockOnceMade lock;
    // The first m slots get the buffer addresses and the rest are cleared, so no address from an
    // earlier set-up stays behind. All buffers begin as free and the ready ring begins empty.
    for (int i = 0; i < FILTER_INPUT_SLOTS; ++i) sd->inputfreebuffers[i] = i < m ? sd->inputbuffers[i] : nullptr;
    sd->inputfree.start = 0;
    sd->inputfree.end = m;
    sd->inputready.start = 0;
    sd->inputready.end = 0;
  }
  // Posted only after the slots and indices are in place: a thread woken by a count may take from
  // the ring at once. The m counts match the m entries.
  post_n(&sd->inputbufferfree_sem_key, m);
  return 0;
}

int output_buffers_init() {
  sd->maxoutputbuffers = std::min(sd->maxoutputbuffers, FILTER_MAX_OUTPUT_PER_QUEUE - 1);
  const int m = sd->maxoutputbuffers;
  for (sem_t* s : {&sd->outputbufferfree_sem_key[0], &sd->outputbufferfree_sem_key[1], &sd->outputbufferready_sem_key})
    reset_semaphore(s);
  {
    LockOnceMade lock;
    for (int q = 0; q < FILTER_USED_OUTPUT_QUEUES; ++q) {
      // Each queue owns its own run of m buffers. With m = 4, queue 0 gets buffers 0 to 3 and
      // queue 1 gets 4 to 7, so slot 2 of queue 1 holds buffer 6. A buffer must therefore go back
      // to the queue it came from.
      for (int i = 0; i < FILTER_OUTPUT_SLOTS; ++i)
        sd->outputfreebuffers[q][i] = i < m ? sd->outputbuffers[q * m + i] : nullptr;
      sd->outputfree[q].start = 0;
      sd->outputfree[q].end = m;
      sd->outputready[q].start = 0;
      sd->outputready[q].end = 0;
    }
  }
  for (int q = 0; q < FILTER_USED_OUTPUT_QUEUES; ++q) post_n(&sd->outputbufferfree_sem_key[q], m);
  return 0;
}

// The ring set-ups run before the lock is made, which works the first time because LockOnceMade
// then takes nothing.
int buffers_init() {
  if (filter_buffers_init() != 0) {
    std::printf("VKN process filter_buffers_init failure\n");
    return -1;
  }
  if (input_buffers_init() != 0) {
    std::printf("VKN process input_buffers_init failure\n");
    return -1;
  }
  if (output_buffers_init() != 0) {
    std::printf("VKN process output_buffers_init failure\n");
    return -1;
  }
  // Made with 0 and posted once, so exactly one thread can hold it.
  sem_init(&sd->bufferaccess_sem_key, 1, 0);
  sem_post(&sd->bufferaccess_sem_key);
  // Set last: after a failed first set-up the flag is still false, and the next attempt
  // initialises the semaphores instead of draining them.
  semaphores_made = true;
  return 0;
}

// ---- input rings ----------------------------------------------------------------

void* input_free_buffer_get() {
  for (;;) {
    // A count is won first and the slot is taken afterwards, so each successful wait stands for
    // one entry. The state is tested only after a timeout, so a buffer that is already free is
    // still handed out when the input is ending.
    const int rc = wait_count(&sd->inputbufferfree_sem_key);
    if (rc == 0) {
      int i = 0;
      void* b = eb::ring_take(input_free(), nullptr, &i);
      if (ring_trace()) std::printf("Input_free_buffer_get: i %d addr %08lx ready\n", i, reinterpret_cast<unsigned long>(b));
      return b;
    }
    if (rc == -2) {
      std::printf("Input_free_buffer_get: sema_trywait errno\n");
      return nullptr;
    }
    // The input takes buffers only while it runs.
    if (get(sd->inputState) > GOING) return nullptr;
  }
}

int input_free_buffer_put(void* buffer) {
  int ret = 0;
  const int i = eb::ring_put(input_free(), buffer, 0, &ret);
  if (ring_trace())
    std::printf("Input_free_buffer_put: ret %d i %d addr %08lx\n", ret, i, reinterpret_cast<unsigned long>(buffer));
  return 1;
}

// The length travels in the array beside the slots and comes back from input_ready_buffer_get with
// the address. Nothing is posted here: ring_put gets the ready semaphore through RingSlots.
int input_ready_buffer_put(void* buffer, int length) {
  int ret = 0;
  const int i = eb::ring_put(input_ready(), buffer, length, &ret);
  if (ring_trace())
    std::printf("Input_ready_buffer_put: ret %d i %d addr %08lx\n", ret, i, reinterpret_cast<unsigned long>(buffer));
  return 1;
}

void* input_ready_buffer_get(int* length) {
  for (;;) {
    // The input queues its last block before it reports the end: once the
    // end is seen the ring is looked at once more.
    const bool ended = get(sd->inputState) > FLUSHING;
    // The state must be read before this wait. If it were read after a timeout, the input could
    // queue its last block and report the end in between, and that block would be left in the
    // ring. Once the end is seen, a look without waiting is enough.
    const int rc =
        ended ? eb::sema_trywait(&sd->inputbufferready_sem_key, 0) : wait_count(&sd->inputbufferready_sem_key);
    if (rc == 0) {
      int i = 0;
      void* b = eb::ring_take(input_ready(), length, &i);
      if (ring_trace()) std::printf("Input_ready_buffer_get: i %d addr %08lx ready\n", i, reinterpret_cast<unsigned long>(b));
      return b;
    }
    if (rc == -2) {
      if (ring_trace()) std::printf("Input_ready_buffer_get: trywait errno=%d\n", errno);
      return nullptr;
    }
    if (ended) {
      if (ring_trace()) std::printf("Input_ready_buffer_get: Not going!\n");
      return nullptr;
    }
  }
}

int input_freebuffers() {
  Lock lock;
  return entries(sd->inputfree, FILTER_INPUT_SLOTS);
}

data_transfer input_free_indices() { return indices(sd->inputfree); }

// ---- output rings -------------------------------------------------------------------

void* output_free_buffer_get(int queue) {
  if (!valid_queue(queue)) return nullptr;
  // Flushing does not end this wait, since the output thread still returns buffers while it
  // drains; only a semaphore error or EXITING gives up.
  for (;;) {
    const int rc = wait_count(&sd->outputbufferfree_sem_key[queue]);
    if (rc == 0) {
      int i = 0;
      void* b = eb::ring_take(output_free(queue), nullptr, &i);
      if (ring_trace()) {
        // Read after the take has finished, so the figures may already include moves by other
        // threads.
        const data_transfer at = indices(sd->outputfree[queue]);
        std::printf("Output_free_buffer_get %d: addr %08lx i %d ready (start=%d end=%d)\n", queue,
                    reinterpret_cast<unsigned long>(b), i, at.start, at.end);
      }
      return b;
    }
    if (rc == -2) {
      if (ring_trace()) {
        const data_transfer at = indices(sd->outputfree[queue]);
        std::printf("Output_free_buffer_get %d: ret %d errno %d (start=%d end=%d)\n", queue, rc, errno,
                    at.start, at.end);
      }
      return nullptr;
    }
    // No buffer comes back once the process ends.
    if (get(sd->systemState) == EXITING) return nullptr;
  }
}

int output_free_buffer_put(void* buffer, int queue) {
  // The 0 for an unknown queue is the one failure reported here, and output_run ends its loop on
  // it.
  if (!valid_queue(queue)) return 0;
  int ret = 0;
  const int i = eb::ring_put(output_free(queue), buffer, 0, &ret);
  if (ring_trace()) {
    const data_transfer at = indices(sd->outputfree[queue]);
    std::printf("Output_free_buffer_put %d: ret %d i %d addr %08lx (start=%d end=%d)\n", queue, ret, i,
                reinterpret_cast<unsigned long>(buffer), at.start, at.end);
  }
  return 1;
}

int output_ready_buffer_put(void* buffer, int datalen, int queue) {
  if (!valid_queue(queue)) return 0;
  int ret = 0;
  const int i = eb::ring_put(output_ready(queue), buffer, datalen, &ret);
  if (ring_trace()) {
    const data_transfer at = indices(sd->outputready[queue]);
    std::printf("Output_ready_buffer_put %d: addr %08lx ret %d i %d (start=%d end=%d)\n", queue,
                reinterpret_cast<unsigned long>(buffer), ret, i, at.start, at.end);
  }
  return 1;
}

void* output_ready_buffer_get(int* datalen, int* queue) {
  for (;;) {
    // Ends only when the output is past GOING and nothing is queued, so buffers that are ready are
    // still drained while flushing. In GOING an empty ring just means another round.
    if (get(sd->outputState) > GOING && semaphore_value(&sd->outputbufferready_sem_key) == 0) return nullptr;
    const int rc = wait_count(&sd->outputbufferready_sem_key);
    // Goes back to the top so that a change of state is noticed after each short wait.
    if (rc == -1) continue;
    if (rc == -2) {
      if (ring_trace()) std::printf("Output_ready_buffer_get: addr %08x ret %d errno %d\n", 0, rc, errno);
      return nullptr;
    }
    // Queue 0 before queue 1: the choice and the take under one lock.
    int q = 0, i = 0, length = 0;
    void* b = nullptr;
    {
      Lock lock;
      // The count won above covers both queues, so if queue 0 is empty the entry must be in queue
      // 1. With 0 and 3 entries queue 1 is served; with 1 and 3 it is queue 0.
      q = entries(sd->outputready[0], output_bound()) > 0 ? 0 : 1;
      const eb::RingSlots r = output_ready(q);
      const int start = r.index->start;
      // Keeps an index outside the array from reaching past the slots.
      const int at = std::clamp(start, 0, r.nslots - 1);
      b = r.slots[at];
      length = r.lengths[at];
      // Wraps at the ring's bound, not at the array size: with a bound of 9, slot 8 is followed by
      // slot 0. The put side has to use the same bound.
      i = at + 1 >= r.bound ? 0 : at + 1;
      r.index->start = i;
    }
    if (datalen != nullptr) *datalen = length;
    if (queue != nullptr) *queue = q;
    if (ring_trace()) {
      // Placed after the locked block on purpose, since indices takes the lock itself.
      const data_transfer at = indices(sd->outputready[q]);
      std::printf("Output_ready_buffer_get %d: addr %08lx i %d ready (start=%d end=%d)\n", q,
                  reinterpret_cast<unsigned long>(b), i, at.start, at.end);
    }
    return b;
  }
}

// ---- the filter stages' queues ------------------------------------------------------

namespace {

// The stage queues wrap at the full array size, whatever the number of buffers in use.
int queue_next(int i) { return i + 1 >= FILTER_INPUT_SLOTS ? 0 : i + 1; }
int queue_slot(int i) { return std::clamp(i, 0, FILTER_INPUT_SLOTS - 1); }

}  // namespace

// There is no test for a full queue. Fewer than FILTER_INPUT_SLOTS entries may be waiting, because
// one more put would make end equal to start and the queue would look empty.
int filter1_queue_put(void* buffer, int length) {
  {
    Lock lock;
    const int at = queue_slot(sd->filter1_queue_end);
    sd->filter1buffers[at] = buffer;
    sd->filter1length[at] = length;
    sd->filter1_queue_end = queue_next(at);
  }
  // Posted after the entry is complete and the lock released, so the woken thread finds valid data
  // and need not wait for this one.
  sem_post(&sd->filter1bufferready_sem_key);
  return 1;
}

int filter1_queue_get(void** buffer, int* length) {
  const int rc = wait_count(&sd->filter1bufferready_sem_key);
  // Turns the wait's codes into this queue's own: a timeout becomes 0, so the caller can check its
  // state and try again, and an error becomes -1. In both cases the outputs are left unchanged.
  if (rc != 0) return rc == -1 ? 0 : -1;
  Lock lock;
  const int at = queue_slot(sd->filter1_queue_start);
  *buffer = sd->filter1buffers[at];
  *length = sd->filter1length[at];
  sd->filter1_queue_start = queue_next(at);
  return 1;
}

// One entry is spread over five parallel arrays at the same index. They are written under a single
// lock, so a reader never sees fields of two different entries together.
int filter2_queue_put(const Filter2Entry& e) {
  {
    Lock lock;
    const int at = queue_slot(sd->filter2_queue_end);
    sd->filter2buffers[at] = e.buffer;
    sd->filter2length[at] = e.length;
    sd->filter2TSentries[at] = e.times;
    sd->filter2TSslot[at] = e.slot;
    sd->filter2scanmode[at] = e.scanmode;
    sd->filter2_queue_end = queue_next(at);
  }
  sem_post(&sd->filter2bufferready_sem_key);
  return 1;
}

// Gives 1, 0 or -1 as filter1_queue_get does, and fills *e only with the 1.
int filter2_queue_get(Filter2Entry* e) {
  const int rc = wait_count(&sd->filter2bufferready_sem_key);
  if (rc != 0) return rc == -1 ? 0 : -1;
  Lock lock;
  const int at = queue_slot(sd->filter2_queue_start);
  *e = {sd->filter2buffers[at], sd->filter2length[at], sd->filter2TSentries[at], sd->filter2TSslot[at],
        sd->filter2scanmode[at]};
  sd->filter2_queue_start = queue_next(at);
  return 1;
}

// ---- reports --------------------------------------------------------------------------

void ring_report(bool output) {
  Lock lock;
  // Calls entries directly and not input_freebuffers, which would ask for the lock already held
  // here.
  auto figures = [](const data_transfer& d, int slots, sem_t* s) {
    return eb::rows::RingFigures{d.start, d.end, entries(d, slots), semaphore_value(s)};
  };
  // The output report covers queue 0 only, but the ready semaphore counts both queues: with 2
  // buffers ready in queue 0 and 3 in queue 1 it shows 2 entries and a count of 5.
  if (!output)
    eb::rows::ring_report(figures(sd->inputfree, FILTER_INPUT_SLOTS, &sd->inputbufferfree_sem_key),
                          figures(sd->inputready, FILTER_INPUT_SLOTS, &sd->inputbufferready_sem_key),
                          FILTER_MAX_INPUT_BUFFERS);
  else
    eb::rows::ring_report(figures(sd->outputfree[0], output_bound(), &sd->outputbufferfree_sem_key[0]),
                          figures(sd->outputready[0], output_bound(), &sd->outputbufferready_sem_key),
                          sd->maxoutputbuffers);
}

void put_buffer_info() {
  Lock lock;
  // Each pair in brackets is the entries by index, then the semaphore's value. They can differ for
  // a moment, as 5/4, when a thread has won a count but not yet moved the index.
  std::printf(" InputBuffers: Free start %4d end %4d (%4d/%4d) : Ready start %4d end %4d (%4d/%4d)\n",
              sd->inputfree.start, sd->inputfree.end, entries(sd->inputfree, FILTER_INPUT_SLOTS),
              semaphore_value(&sd->inputbufferfree_sem_key), sd->inputready.start, sd->inputready.end,
              entries(sd->inputready, FILTER_INPUT_SLOTS), semaphore_value(&sd->inputbufferready_sem_key));
  // For the two prefilter queues the second figure is the free semaphore's, so it is not a check
  // on the number of entries beside it.
  std::printf(" Prefilter1Buffers: start %4d end %4d (%4d/%4d)\n", sd->filter1_queue_start, sd->filter1_queue_end,
              entries({sd->filter1_queue_start, sd->filter1_queue_end, 0, 0}, FILTER_INPUT_SLOTS),
              semaphore_value(&sd->filter1bufferfree_sem_key));
  std::printf(" Prefilter2Buffers: start %4d end %4d (%4d/%4d)\n", sd->filter2_queue_start, sd->filter2_queue_end,
              entries({sd->filter2_queue_start, sd->filter2_queue_end, 0, 0}, FILTER_INPUT_SLOTS),
              semaphore_value(&sd->filter2bufferfree_sem_key));
  std::printf(" OutputBuffers:  Free start %4d end %4d (%4d/%4d) : Ready start %4d end %4d (%4d/%4d)\n",
              sd->outputfree[0].start, sd->outputfree[0].end, entries(sd->outputfree[0], output_bound()),
              semaphore_value(&sd->outputbufferfree_sem_key[0]), sd->outputready[0].start, sd->outputready[0].end,
              entries(sd->outputready[0], output_bound()), semaphore_value(&sd->outputbufferready_sem_key));
}

}  // namespace vknfilter
