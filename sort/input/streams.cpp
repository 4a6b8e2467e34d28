// The data path of each input stream: its input thread (run records and
// wildcard lists opened through the plug-in, raw blocks read into free input
// buffers and queued), its translator thread (queued blocks turned into
// Tarquen events in event buffers, queued for the event process), and the
// block hand-off the plug-in's translator calls.
//
// Blocks and event buffers travel as addresses in the rings of the control
// segment; every index change is made under the ring lock (buffer semaphore
// 0), and the counting semaphores 7-10 carry the number of entries.  Waits
// are blocking semaphore waits of at most 10 ms, so that the threads see
// state changes as often as the polls of the design and wake at once when a
// buffer comes.  A count is taken together with the lock and a post is made
// together with its unlock (rings.h); the translator gives its block back in
// the call that takes the next one when that one is queued already.  A
// thread waiting for a queued block looks at the ring a few microseconds
// before it sleeps; one waiting for a free buffer sleeps until several are
// free.
//
// A stop keeps what was read: the rings are left as they are, and a go that
// gives the stream the same record at the same block carries on in the open
// file.  The command decoder answers a stop at once; from then on no block
// is counted until the stream goes again (a block whose read was under way
// waits in its buffer), so that the run record's progress the scheduler
// writes back after the answer is the next block to read.  Only a restart
// (command 7, the rewind of the gain matching) empties the rings.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "handler_host.h"
#include "rings.h"
#include "zqinput.h"

extern "C" {

// The event block length chosen from the first block read (0 until then).
int event_blocklength_set = 0;
// The translator thread must fetch a block before it calls the translator.
int input_record_needed = 1;
// The translator's flags: the end of a file was found in the blocks, and a
// flush stopped the hand-off.
int translator_eof_found = 0;
int translator_flushing = 0;
int input_blocks_translated = 0;
int input_blocks_translating = 0;
// The event buffer being filled by the translator, its write position and
// the limit handed to the translator.
char* translator_event_buffer = nullptr;
short* translator_outptr = nullptr;
short* translator_outend = nullptr;
// The number of the last run record opened.
int input_last_record_opened = 0;

}  // extern "C"

namespace zqinput {

namespace {

int iokey() { return sort_cntl->zqsort_iosemkey; }
int action(const input_stream_struct& r) { return zqhost::load(&r.command_action); }
void set_action(input_stream_struct& r, int a) { zqhost::store(&r.command_action, a); }
int flag(const int* f) { return __atomic_load_n(f, __ATOMIC_ACQUIRE); }
// A flag another thread may wait on: a change is announced.
void set_flag(int* f, int v) {
  if (__atomic_exchange_n(f, v, __ATOMIC_ACQ_REL) != v) zqhost::announce();
}

// 1 while the translator thread waits between event buffers (it holds no
// buffer and no block).
int translator_idle = 0;
// 1 while the translator thread passes on what its translator still holds
// at the end of a file (a translator that keeps hits or events across
// calls may have more than one buffer of them): input_get_next_block then
// answers the end again at once, and the end-of-file buffer follows the
// first call that writes nothing.  Translator thread only.
int translator_draining = 0;
// Orders the stop against the counting of blocks: the decoder sets the
// Stopped state and takes the stop point under it, the threads count a
// block (queue it and advance the record's progress) under it only while
// the stream is not Stopped.  Held for no wait.
std::mutex progress_lock;
// A new record was assigned: the input thread drops any wildcard list in
// progress before it opens anything.
int list_reset_pending = 0;

void take_list_reset() {
  if (__atomic_exchange_n(&list_reset_pending, 0, __ATOMIC_ACQ_REL) != 0) wildcard_filename = 0;
}
// Records given by the scheduler (counted by the decoder before it sets the
// action and posts the stream semaphore) and the count the input thread has
// taken: a file is opened for a record given since, never for a wake-up
// alone (a record carried on in its open file leaves its post behind).
unsigned records_given = 0;
unsigned records_taken = 0;  // input thread

unsigned given() { return __atomic_load_n(&records_given, __ATOMIC_ACQUIRE); }
void take_records() { records_taken = given(); }

// The record of the open file, as the input thread opened it (the
// scheduler rewrites the shared record when it gives one, also while the
// file is open), and the one whose end it last told the scheduler.  A go
// that gives that record again before the scheduler has taken its end (the
// message waits while the scheduler carries out a command) gives nothing to
// read: opened, it would end a second time and the scheduler would mark the
// record after it finished, unread.
struct RecordName {
  bool valid = false;
  int nth = 0;
  char vol[12];
  char file[200];
  char actual[200];
};
RecordName opened_record, told_end;  // input thread

// Taken as the record is given and again as a file of it is opened; the
// file name the open found is added once it is open.
void note_record(const input_stream_struct& r) {
  const datarec& d = r.data_record;
  opened_record.valid = true;
  opened_record.nth = r.nth_record;
  std::memcpy(opened_record.vol, d.vol_name, sizeof opened_record.vol);
  std::memcpy(opened_record.file, d.file_name, sizeof opened_record.file);
  std::memcpy(opened_record.actual, d.actual_file_name, sizeof opened_record.actual);
}

bool ended_already(const input_stream_struct& r) {
  const datarec& d = r.data_record;
  return told_end.valid && r.nth_record == told_end.nth &&
         std::memcmp(told_end.vol, d.vol_name, sizeof told_end.vol) == 0 &&
         std::memcmp(told_end.file, d.file_name, sizeof told_end.file) == 0;
}
// What the stream stood at when a stop was answered: a go that gives it the
// same record at the same block carries on in the open file (under
// progress_lock).
struct StopPoint {
  bool valid = false;
  char vol[12];
  char file[200];
  char actual[200];
  int32_t block = 0;
} stop_point;

// Where each block came from, so that the input can say at close-down which
// block of its record is the first whose events have not all reached the
// event process: the run record (its number) and the record block number of
// the block in each input buffer, of the block the translator works on, and
// of the first block whose events each event buffer holds.
struct BlockMark {
  int32_t record = 0;
  int32_t block = 0;  // 0: none
};
BlockMark in_buffer[SORT_INPUT_BUFFERS];
BlockMark in_event[SORT_EVENT_BUFFERS];
BlockMark translating;      // the block in inbuf (translator thread)
BlockMark buffer_first;     // the event buffer being filled (translator thread)
BlockMark abandoned;        // the first block of what a leaving translator gave up
bool translator_filling = false;

void abandon(const BlockMark& m) {
  if (m.block > 0 && (abandoned.block == 0 || abandoned.record != m.record || m.block < abandoned.block)) abandoned = m;
}

int index_in(char* const* table, const void* p) {
  for (int i = 0; i < 16; ++i)
    if (table[i] == p) return i;
  return -1;
}

bool leave_asked(const input_stream_struct& r) {
  return run_state() == HS_EXITING || (flag(&input_rerun_state) != 0 && action(r) == kActionLeave);
}

bool translator_leave_asked(int s) {
  return run_state() == HS_EXITING || flag(&threads[s - 1].translator_leave) != 0;
}

void tell_scheduler(const char* format, int a, int b) {
  char message[256];
  message[0] = '<';
  std::snprintf(message + 1, sizeof message - 1, format, a, b);
  send_command(message);
}

// Tells the scheduler that the record ends (it marks it finished and gives
// the next): noted first, the scheduler may give the next at once.
void tell_record_end(const char* format, int s, int code) {
  told_end = opened_record;
  tell_scheduler(format, s, code);
}

// The record's block range as the run file means it: start 0 is block 1,
// end 0 is the last block there is.
int32_t first_of(const datarec& d) { return d.start_block < 1 ? 1 : d.start_block; }
int32_t last_of(const datarec& d) { return d.end_block == 0 ? 0x7fffffff : d.end_block; }

// ---- rings ----------------------------------------------------------------------------

// Free buffers a producer that must wait asks for: several when its free
// ring is empty (it is then woken once for a batch), else one.
int free_batch(const int32_t* start, const int32_t* end) {
  return zqring::entries(start, end, SORT_RING_SLOTS) == 0 ? zqring::kFreeBatch : 1;
}

// Takes a free input buffer, its count taken with the lock (held by the
// caller, given back here).
char* take_free_input_locked() {
  zqring::Lock lock(iokey(), zqring::Lock::Adopt{});
  char* b = nullptr;
  zqring::take(sort_cntl->input_buffer_free, &sort_cntl->input_buffer_free_start, SORT_RING_SLOTS,
               input_buffer_address, &b);
  return b;
}

void give_free_input(char* b) {
  zqring::Lock lock(iokey());
  zqring::put(sort_cntl->input_buffer_free, &sort_cntl->input_buffer_free_end, SORT_RING_SLOTS, b);
  lock.unlock_post(BUFSEM_INPUT_FREE);
}

void queue_input(char* b, int length, int offset) {
  zqring::Lock lock(iokey());
  const int at = zqring::index_of(&sort_cntl->input_buffer_ready_end, SORT_RING_SLOTS);
  if (at >= 0) {
    zqring::store(&sort_cntl->input_data_length[at], length);
    zqring::store(&sort_cntl->input_data_offset[at], offset);
  }
  zqring::put(sort_cntl->input_buffer_ready, &sort_cntl->input_buffer_ready_end, SORT_RING_SLOTS, b);
  lock.unlock_post(BUFSEM_INPUT_FILLED);
}

void give_free_event(char* b) {
  zqring::Lock lock(iokey());
  zqring::put(sort_cntl->event_buffer_free, &sort_cntl->event_buffer_free_end, SORT_RING_SLOTS, b);
  lock.unlock_post(BUFSEM_EVENT_FREE);
}

void queue_event(char* b, int length) {
  zqring::Lock lock(iokey());
  const int at = zqring::index_of(&sort_cntl->event_buffer_ready_end, SORT_RING_SLOTS);
  if (at >= 0) zqring::store(&sort_cntl->event_data_length[at], length);
  zqring::put(sort_cntl->event_buffer_ready, &sort_cntl->event_buffer_ready_end, SORT_RING_SLOTS, b);
  lock.unlock_post(BUFSEM_EVENT_FILLED);
}

// Takes a free event buffer once its count has been taken with the lock
// (held by the caller, given back here).
char* take_free_event_locked() {
  zqring::Lock lock(iokey(), zqring::Lock::Adopt{});
  char* b = nullptr;
  zqring::take(sort_cntl->event_buffer_free, &sort_cntl->event_buffer_free_start, SORT_RING_SLOTS,
               event_buffer_address, &b);
  return b;
}

void print_ring_state(const char* place) {
  zqring::Lock lock(iokey());
  const int k = iokey();
  std::printf("Input buffers: %s sema_val %d/%d free (%d/%d) ready (%d/%d)\n", place, sema_val(k, BUFSEM_INPUT_FREE),
              sema_val(k, BUFSEM_INPUT_FILLED), sort_cntl->input_buffer_free_start, sort_cntl->input_buffer_free_end,
              sort_cntl->input_buffer_ready_start, sort_cntl->input_buffer_ready_end);
  std::printf("Event buffers: %s sema_val %d/%d free (%d/%d) ready (%d/%d)\n", place, sema_val(k, BUFSEM_EVENT_FREE),
              sema_val(k, BUFSEM_EVENT_FILLED), sort_cntl->event_buffer_free_start, sort_cntl->event_buffer_free_end,
              sort_cntl->event_buffer_ready_start, sort_cntl->event_buffer_ready_end);
}

// With the ring lock held, once neither thread of the stream holds an input
// buffer (the input thread is the caller, the translator waits, or both
// have left): every input buffer in neither ring goes back to the free
// ring.  A translator that keeps blocks across calls (CAEN holds the last
// two it was given) may be left holding some when a restart or a flush ends
// its work, and its next initialisation forgets them: given back here, no
// buffer is lost.  The number given back.
int reclaim_input_buffers_locked() {
  const int k = iokey();
  bool placed[SORT_INPUT_BUFFERS] = {};
  auto mark = [&](const sort_addr* ring, const int32_t* start, const int32_t* end) {
    const int first = zqring::index_of(start, SORT_RING_SLOTS), last = zqring::index_of(end, SORT_RING_SLOTS);
    if (first < 0 || last < 0) return;
    for (int at = first; at != last; at = (at + 1) % SORT_RING_SLOTS) {
      const int i = index_in(input_buffer_address, zqring::address(__atomic_load_n(&ring[at], __ATOMIC_ACQUIRE)));
      if (i >= 0 && i < SORT_INPUT_BUFFERS) placed[i] = true;
    }
  };
  mark(sort_cntl->input_buffer_free, &sort_cntl->input_buffer_free_start, &sort_cntl->input_buffer_free_end);
  mark(sort_cntl->input_buffer_ready, &sort_cntl->input_buffer_ready_start, &sort_cntl->input_buffer_ready_end);
  int given = 0;
  for (int i = 0; i < SORT_INPUT_BUFFERS; ++i) {
    if (placed[i] || input_buffer_address[i] == nullptr) continue;
    if (zqring::put(sort_cntl->input_buffer_free, &sort_cntl->input_buffer_free_end, SORT_RING_SLOTS,
                    input_buffer_address[i]) < 0)
      break;
    sema_post(k, BUFSEM_INPUT_FREE);
    in_buffer[i] = BlockMark{};
    ++given;
  }
  inbuf = inptr = inend = nullptr;
  return given;
}

int reclaim_input_buffers(int s) {
  int given;
  {
    zqring::Lock lock(iokey());
    given = reclaim_input_buffers_locked();
  }
  if (given > 0) std::printf("Input stream %d: %d input buffers the translator kept taken back\n", s, given);
  return given;
}

// Ring reset at restart: every queued block and event buffer goes back to
// its free ring, and so does every block a waiting translator still holds
// (the translator owns its event buffer and gives it back itself).
void reset_rings(int s, bool translator_waits) {
  const int k = iokey();
  zqring::Lock lock(k);
  while (sema_trywait(k, 0, BUFSEM_INPUT_FILLED) == 0) {
    char* b = nullptr;
    zqring::take(sort_cntl->input_buffer_ready, &sort_cntl->input_buffer_ready_start, SORT_RING_SLOTS,
                 input_buffer_address, &b);
    if (b == nullptr) continue;
    zqring::put(sort_cntl->input_buffer_free, &sort_cntl->input_buffer_free_end, SORT_RING_SLOTS, b);
    sema_post(k, BUFSEM_INPUT_FREE);
  }
  if (translator_waits) {
    const int given = reclaim_input_buffers_locked();
    if (given > 0) std::printf("Input stream %d: %d input buffers the translator kept taken back\n", s, given);
  }
  while (sema_trywait(k, 0, BUFSEM_EVENT_FILLED) == 0) {
    char* b = nullptr;
    zqring::take(sort_cntl->event_buffer_ready, &sort_cntl->event_buffer_ready_start, SORT_RING_SLOTS,
                 event_buffer_address, &b);
    if (b == nullptr) continue;
    zqring::put(sort_cntl->event_buffer_free, &sort_cntl->event_buffer_free_end, SORT_RING_SLOTS, b);
    sema_post(k, BUFSEM_EVENT_FREE);
  }
}

// ---- stop, restart -------------------------------------------------------------------

void forget_stop_point() {
  std::lock_guard<std::mutex> lock(progress_lock);
  stop_point.valid = false;
}

// A new record while a file is open after a stop: the same record at the
// block the stream stopped at carries on in the open file.
bool same_as_stop_point(input_stream_struct& r) {
  std::lock_guard<std::mutex> lock(progress_lock);
  if (!stop_point.valid) return false;
  datarec& d = r.data_record;
  const bool same = std::memcmp(stop_point.vol, d.vol_name, sizeof stop_point.vol) == 0 &&
                    std::memcmp(stop_point.file, d.file_name, sizeof stop_point.file) == 0 &&
                    first_of(d) == stop_point.block;
  stop_point.valid = false;
  if (same) {
    take_records();
    // The wildcard list in progress goes on with its next file.
    __atomic_store_n(&list_reset_pending, 0, __ATOMIC_RELEASE);
    zqhost::store(&r.last_block, last_of(d));
    std::memcpy(d.actual_file_name, stop_point.actual, sizeof d.actual_file_name);
  }
  return same;
}

// A new record for the stream while its file is open ends the file, unless
// it is the record the stream stopped in, at the block it stopped at.
bool new_record_ends_file(input_stream_struct& r) {
  if (action(r) != kActionNewRecord) return false;
  if (!same_as_stop_point(r)) return true;
  set_action(r, 0);
  return false;
}

// The record given again at the stop point once its file has been read to
// the end: nothing is left to read, the file ends as it would have.  True
// when so; the file then stands as the stream's open file (state 1) until
// it ends, so that the scheduler can name the go's output file after it.
bool carry_on_at_end(input_stream_struct& r) {
  if (action(r) != kActionNewRecord || !same_as_stop_point(r)) return false;
  set_action(r, 0);
  zqhost::store(&r.stream_state, 1);
  return true;
}

// The translator thread waits (it holds no block and no event buffer) or
// has left.
bool translator_waiting(const input_stream_struct& r) {
  return flag(&translator_idle) != 0 || zqhost::load(&r.tr_tid) == 0;
}

// Waits (bounded) until the translator thread waits; true when it does.
bool wait_for_translator(const input_stream_struct& r) {
  for (int i = 0; i < 100 && !translator_waiting(r); ++i) wait_msecs(10);
  return translator_waiting(r);
}

void restart(input_stream_struct& r) {
  const int s = r.stream;
  if (plugin.flush != nullptr) plugin.flush(s, 0);
  if (s == 1) {
    // The translator gives up its block and event buffer when it sees the
    // restart; the rings are emptied once it waits.
    wait_for_translator(r);
    zq_long_wait(1000);
    std::printf("Resetting input/event buffer semaphores ...\n");
    reset_rings(s, translator_waiting(r));
    if (sort_cntl->input_trace != 0) print_ring_state("AfterReset");
  }
  set_flag(&input_record_needed, 1);
  set_flag(&translator_flushing, 0);
  set_flag(&translator_eof_reached, 0);
  set_flag(&input_eof_reached, 0);
  input_last_record_opened = 0;
  abandoned = BlockMark{};
  wildcard_filename = 0;
  told_end = RecordName{};
  forget_stop_point();
  r.blocks_processed = 0;
  if (__atomic_exchange_n(&restart_by_command, 0, __ATOMIC_ACQ_REL) != 0)
    zqhost::answer(&sort_cntl->input_command, SYSSEM_INPUT_ANSWER, 1);
  set_flag(&input_restart, 0);
}

// ---- opening the next file -------------------------------------------------------------

// Result: 0 opened, 1 nothing to read, -2 the wildcard list is used up,
// other negative values failures.
int open_next_file(input_stream_struct& r) {
  const int s = r.stream;
  datarec& d = r.data_record;
  take_records();
  note_record(r);
  const int nth = r.nth_record;
  if (nth < input_last_record_opened) {
    std::printf("Input stream %d: Runfile record %d less than previous %d\n", s, nth, input_last_record_opened);
    return -1;
  }
  if (!zqhost::medium_fits(input_handler_type, d.vol_name, sizeof d.vol_name)) {
    std::printf("Input stream %d: Open for wrong handler type %.12s\n", s, d.vol_name);
    return -1;
  }
  if (wildcard_filename > 0)
    ++wildcard_filename;
  else if (d.file_name[sizeof d.file_name - 1] == '\0' && is_wildcard(d.file_name))
    wildcard_filename = 1;
  const bool in_list = wildcard_filename > 0;
  if (first_of(d) > last_of(d)) return -1;
  set_flag(&input_eof_reached, 0);
  input_eof_code = 0;
  set_flag(&translator_eof_reached, 0);
  set_flag(&input_blocks_read, 0);
  set_flag(&input_blocks_translated, 0);
  set_flag(&input_blocks_translating, 0);
  const int rc = plugin.open(s);
  if (rc < 0) {
    zqhost::store(&r.stream_state, 0);
    if (sort_cntl->input_trace != 0) std::printf("InputHandler Open returned %d\n", rc);
    return rc;
  }
  if (rc == 1) {
    zqhost::store(&r.stream_state, 0);
    return 1;
  }
  if (in_list && discfd == -2) return -2;
  if (!in_list || wildcard_filename == 1) {
    zqhost::store(&r.first_block, first_of(d));
    zqhost::store(&r.last_block, last_of(d));
    if (first_of(d) >= 2) {
      if (plugin.setpos == nullptr || plugin.setpos(s, first_of(d)) == -1) {
        if (plugin.close != nullptr) plugin.close(s, 0);
        zqhost::store(&r.stream_state, 0);
        return -1;
      }
      set_flag(&input_blocks_read, first_of(d));
    }
  }
  {
    // Under the stop's lock: a stop takes the name and the state whole,
    // those of the file before or of this one.
    std::lock_guard<std::mutex> lock(progress_lock);
    if (in_list && input_handler_type != TAPE_HANDLER)
      std::snprintf(d.actual_file_name, sizeof d.actual_file_name, "%.127s", discfname);
    else if (in_list && plugin.older) {
      // The older run record: the plug-in's tape library named the file in
      // actual_file_name.
    } else if (in_list)
      std::snprintf(d.actual_file_name, sizeof d.actual_file_name, "%.20s", d.last_file_name);
    else  // both fields hold 200 characters, the file name may fill its own
      std::memcpy(d.actual_file_name, d.file_name, sizeof d.actual_file_name);
    std::memcpy(opened_record.actual, d.actual_file_name, sizeof opened_record.actual);
    zqhost::store(&r.stream_state, 1);
    // A stop taken between files stood at no point of this one.
    stop_point.valid = false;
  }
  input_last_record_opened = nth;
  // A new file lets a translator that a flush stopped carry on.
  set_flag(&translator_flushing, 0);
  char line[600];
  std::snprintf(line, sizeof line, "Input stream %d: record %d file (%.12s) %.200s opened, start block %d\n", s, nth,
                d.vol_name, d.actual_file_name, d.start_block);
  sort_message(line, 0);
  if (sort_cntl->input_trace != 0) print_ring_state("AfterOpen");
  return 0;
}

// ---- the input thread's steps -----------------------------------------------------------

enum class Next { kFile, kLoop, kLeave };

// End of a file with `code` (step 9).
void end_of_file(input_stream_struct& r, int code) {
  const int s = r.stream;
  // The action that ended the file decides what the scheduler hears, also
  // when the close below clears it: a new record must not be reported
  // finished in place of the file it replaces.
  const int ended_by = action(r);
  const bool revoked = ended_by == kActionRevoke;
  if (revoked || input_deferred_close == 0) {
    if (plugin.close != nullptr) plugin.close(s, 0);
    zqhost::store(&r.stream_state, 0);
    set_action(r, 0);
  }
  char line[600];
  std::snprintf(line, sizeof line, "Input stream %d: file (%.12s) %.200s completed, upto block %d retcode %d\n", s,
                opened_record.vol, opened_record.actual, r.data_record.start_block - 1, code);
  sort_message(line, 0);
  forget_stop_point();
  const bool quiet = ended_by == kActionNewRecord || action(r) == kActionNewRecord || flag(&input_restart) != 0 ||
                     run_state() == HS_FLUSHING;
  if (code < 0) {
    wildcard_filename = 0;
    set_action(r, 0);
    tell_record_end("i read %d %d", s, code);
  } else if (quiet) {
    set_action(r, 0);
  } else if (wildcard_filename > 0) {
    set_action(r, kActionNewRecord);
    sema_post(iokey(), s);
  } else {
    set_action(r, 0);
    tell_record_end("i eof %d %d", s, 1);
  }
}

// The first block after start-up decides the event block length.
void choose_event_block_length(int n) {
  if (event_blocklength_set != 0) return;
  const int length = n <= 16384 ? 16384 : n <= 32768 ? 32768 : 65536;
  __atomic_store_n(&event_blocklength_set, length, __ATOMIC_RELEASE);
  std::printf("Input handler: Event block length set to %dbytes ...\n", length);
}

// The input buffer the read loop holds: empty, taken for the next read, or
// holding a block that was read while a stop came (pending: neither queued
// nor counted, so that the progress written back at the stop is this block).
struct Held {
  char* buffer = nullptr;
  bool pending = false;
  int length = 0;
  int offset = 0;
  void give_back() {
    if (buffer != nullptr) give_free_input(buffer);
    *this = Held{};
  }
};

// Waits while the stream is stopped inside a file (steps 8.1 and 5): the
// code to end the file with, or kLoop/kLeave through `next`, or 1 to go on.
// `held` is the read loop's buffer (null outside a file).
int wait_while_stopped(input_stream_struct& r, Held* held, Next* next) {
  const int s = r.stream;
  const bool in_file = held != nullptr;
  // The count of changes is taken before each look (zqhost::changes).
  for (unsigned long seen = zqhost::changes(); run_state() == HS_STOPPED || run_state() == HS_PAUSED;
       seen = zqhost::changes()) {
    if (run_state() == HS_PAUSED && in_file) break;  // a paused stream goes on reading into the rings
    if (leave_asked(r)) {
      *next = Next::kLeave;
      return 0;
    }
    if (flag(&input_restart) != 0) {
      *next = Next::kLoop;
      return 0;
    }
    if (in_file && new_record_ends_file(r)) return -100;  // end the file, code 0
    const int a = action(r);
    if (a == kActionRevoke) return -100;
    if (a == kActionSetpos) {
      // Repositioned: an open file goes on from the block asked for, and
      // the record's progress says so; a block read before is dropped.
      if (held != nullptr && held->pending) held->give_back();
      const int block = zqhost::load(&sort_cntl->input_command_data);
      if (plugin.setpos != nullptr && plugin.setpos(s, block) != -1 && in_file) r.data_record.start_block = block;
      zqhost::store(&r.stream_state, 0);
      set_action(r, 0);
      continue;
    }
    if (a == kActionFlushing) {
      *next = Next::kLoop;
      return 0;
    }
    zqhost::wait_for_change(100, seen);
  }
  return 1;
}

// Queues the block in `h` and counts it as read; false, with the block kept
// pending in `h`, when the stream was stopped while it was read.  An end of
// file marker is queued in any state: it counts nothing.  Sets `*last` when
// the block was the record's last.
bool count_block(input_stream_struct& r, Held& h, bool* last) {
  const bool eof = flag(&input_eof_reached) != 0;
  std::lock_guard<std::mutex> lock(progress_lock);
  if (!eof && run_state() == HS_STOPPED) {
    h.pending = true;
    return false;
  }
  const int i = index_in(input_buffer_address, h.buffer);
  if (i >= 0) in_buffer[i] = eof ? BlockMark{} : BlockMark{r.nth_record, r.data_record.start_block};
  // Counted before it is queued: the user code may have the block before
  // this thread runs again, and no count may lag a block it has seen.
  *last = false;
  if (!eof && native_handler == 0) {
    datarec& d = r.data_record;
    ++d.start_block;
    ++r.blocks_processed;
    ++sort_cntl->event_statistics.blocks_input1;
    __atomic_add_fetch(&input_blocks_read, 1, __ATOMIC_ACQ_REL);
    *last = d.start_block > zqhost::load(&r.last_block);
  }
  queue_input(h.buffer, h.length, h.offset);
  h = Held{};
  zqring::store_addr(&r.current_buffer, 0);
  return true;
}

// The read loop of an open file (step 8): the file-loop code.
int read_loop(input_stream_struct& r, Next* next) {
  const int s = r.stream;
  Held held;
  for (;;) {
    const int w = wait_while_stopped(r, &held, next);
    if (*next != Next::kFile || w == -100 || new_record_ends_file(r)) {
      held.give_back();
      return 0;
    }
    if (held.buffer == nullptr) {
      int got;
      for (int batch = free_batch(&sort_cntl->input_buffer_free_start, &sort_cntl->input_buffer_free_end);;
           batch = 1) {
        got = sema_timedwait_lock(iokey(), BUFSEM_INPUT_FREE, batch, BUFSEM_RING_LOCK, 10);
        if (got == 0) break;
        const int st = run_state();
        // A load asks the threads to leave also while the rings are full.
        if (leave_asked(r) || got < 0) {
          *next = Next::kLeave;
          return 0;
        }
        if (flag(&input_restart) != 0) return 0;
        if (st == HS_FLUSHING) return 0;
        if (new_record_ends_file(r)) return 0;
      }
      held.buffer = take_free_input_locked();
      if (held.buffer == nullptr) {
        std::printf("Input stream %d: free input ring holds no buffer at its start\n", s);
        return -1;
      }
      zqring::store_addr(&r.current_buffer, zqring::word(held.buffer));
    }
    if (!held.pending) {
      int offset = 0;
      int n = read_block(s, held.buffer, &offset);
      if (flag(&input_restart) != 0) {
        zqring::store_addr(&r.current_buffer, 0);
        held.give_back();
        return 0;
      }
      if (n > SORT_INPUT_BLOCK_BYTES || offset < 0 || (n > 0 && offset > SORT_INPUT_BLOCK_BYTES - n)) {
        std::printf("Input stream %d: plug-in read gave %d bytes at offset %d; the file ends here\n", s, n, offset);
        n = -1;
      }
      if (n <= 0) {
        set_flag(&input_eof_reached, 1);
        input_eof_code = n;
        zqhost::store(&r.stream_state, 3);
        if (native_handler != 0) {
          // The buffer is kept for the next file.
          zqring::store_addr(&r.current_buffer, 0);
          held.give_back();
          return n;
        }
        std::memcpy(held.buffer, SORT_EOF_MARKER, SORT_MARKER_BYTES);
        n = SORT_MARKER_BYTES;
        offset = 0;
      }
      choose_event_block_length(n);
      held.length = n;
      held.offset = offset;
    }
    bool last = false;
    if (!count_block(r, held, &last)) continue;
    if (last) {
      // The record's last block: the file ends here as at its end, so
      // the event stage hears of it.
      char* b = nullptr;
      if (zqring::wait_count_locked(iokey(), BUFSEM_INPUT_FREE, 1, [&] { return leave_asked(r); }) == 0)
        b = take_free_input_locked();
      if (b != nullptr) {
        std::memcpy(b, SORT_EOF_MARKER, SORT_MARKER_BYTES);
        set_flag(&input_eof_reached, 1);
        input_eof_code = 0;
        queue_input(b, SORT_MARKER_BYTES, 0);
      }
    }
    if (flag(&input_eof_reached) != 0) {
      // Every block of the file reaches the translator before it ends.
      const int state = zqhost::load(&r.stream_state);
      bool carried = false;
      int code = -2;
      for (unsigned long seen = zqhost::changes(); flag(&translator_eof_reached) == 0; seen = zqhost::changes()) {
        if (leave_asked(r)) {
          *next = Next::kLeave;
          code = 0;
          break;
        }
        if (flag(&input_restart) != 0 || run_state() == HS_FLUSHING) {
          code = 0;
          break;
        }
        carried |= carry_on_at_end(r);
        zqhost::wait_for_change(100, seen);
      }
      if (code == -2) {
        carried |= carry_on_at_end(r);
        code = last ? 0 : input_eof_code;
      }
      if (carried) zqhost::store(&r.stream_state, state);
      return code;
    }
    if (run_state() == HS_EXITING) {
      *next = Next::kLeave;
      return 0;
    }
  }
}

}  // namespace

void take_back_input_buffers(int s) { reclaim_input_buffers(s); }

int32_t first_undelivered_block(const input_stream_struct& r) {
  int32_t first = r.data_record.start_block;
  auto consider = [&](const BlockMark& m) {
    if (m.block > 0 && m.record == r.nth_record && m.block < first) first = m.block;
  };
  const int k = iokey();
  zqring::Lock lock(k);
  // Event buffers the event process has not taken, oldest first.
  const int events = sema_val(k, BUFSEM_EVENT_FILLED);
  int at = zqring::index_of(&sort_cntl->event_buffer_ready_start, SORT_RING_SLOTS);
  for (int i = 0; at >= 0 && i < events && i < SORT_EVENT_BUFFERS; ++i, at = (at + 1) % SORT_RING_SLOTS) {
    const int e = index_in(event_buffer_address, zqring::address(sort_cntl->event_buffer_ready[at]));
    if (e >= 0) consider(in_event[e]);
  }
  // What the translator was filling and the block it held.
  if (translator_event_buffer != nullptr) consider(buffer_first);
  if (inbuf != nullptr && inptr < inend) consider(translating);
  consider(abandoned);
  // Blocks not translated yet.
  const int blocks = sema_val(k, BUFSEM_INPUT_FILLED);
  at = zqring::index_of(&sort_cntl->input_buffer_ready_start, SORT_RING_SLOTS);
  for (int i = 0; at >= 0 && i < blocks && i < SORT_INPUT_BUFFERS; ++i, at = (at + 1) % SORT_RING_SLOTS) {
    const int b = index_in(input_buffer_address, zqring::address(sort_cntl->input_buffer_ready[at]));
    if (b >= 0) consider(in_buffer[b]);
  }
  return first;
}

void data_path_init() {
  set_flag(&input_record_needed, 1);
  event_blocklength_set = 0;
}

void new_record_assigned(int) {
  __atomic_add_fetch(&records_given, 1, __ATOMIC_ACQ_REL);
  __atomic_store_n(&list_reset_pending, 1, __ATOMIC_RELEASE);
}

void stop_reading() {
  std::lock_guard<std::mutex> lock(progress_lock);
  // A stop while stopped keeps the point of the first: the record may have
  // been given again since.
  if (run_state() == HS_STOPPED) return;
  set_run_state(HS_STOPPED);
  const input_stream_struct& r = stream_record(1);
  const datarec& d = r.data_record;
  // A file open, or read to its end while the translator has not reached
  // its end yet (its last blocks wait in the rings): the go that gives the
  // record again at this block carries on in it, so that the file is not
  // opened again and its end is told once.  Between files the point is
  // never looked at, and the next open forgets it.
  const int state = zqhost::load(&r.stream_state);
  stop_point.valid = state == 1 || state == 3;
  std::memcpy(stop_point.vol, d.vol_name, sizeof stop_point.vol);
  std::memcpy(stop_point.file, d.file_name, sizeof stop_point.file);
  std::memcpy(stop_point.actual, d.actual_file_name, sizeof stop_point.actual);
  stop_point.block = d.start_block;
}

void* input_thread(void* arg) {
  auto* r = static_cast<input_stream_struct*>(arg);
  zqhost::guard_thread();
  const int s = r->stream;
  r->blocks_processed = 0;
  zqhost::store(&r->in_tid, zqhost::thread_id());
  zqhost::announce();
  std::printf("Input thread entered: strptr %p stream %d ...\n", static_cast<void*>(r), s);
  for (;;) {
    if (run_state() == HS_EXITING) {
      if (plugin.flush != nullptr) plugin.flush(s, 1);
      set_action(*r, 0);
      break;
    }
    if (flag(&input_restart) != 0) {
      restart(*r);
      continue;
    }
    if (wildcard_filename == 0) {
      const int woken = sema_timedwait(iokey(), s, 100);
      if (woken < 0) wait_msecs(100);  // the set is gone: no busy loop
      if (woken != 0) {
        if (leave_asked(*r)) break;
        continue;
      }
      if (leave_asked(*r)) break;
      if (given() == records_taken) continue;  // a wake-up with no record given since
      if (ended_already(*r)) {
        take_records();
        std::printf("Input stream %d: record %d given again after its end was told: nothing to read\n", s,
                    r->nth_record);
        if (action(*r) != kActionRevoke) set_action(*r, 0);
        continue;
      }
      note_record(*r);
    }
    if (leave_asked(*r)) break;
    take_list_reset();
    if (run_state() == HS_FLUSHING) {
      if (plugin.flush != nullptr) plugin.flush(s, 1);
      set_action(*r, 0);
      wildcard_filename = 0;
      // A record given now is kept for the next go (a go after the sort
      // has ended gives the record before the go itself): once the stream
      // is no longer flushing, its wake-up is posted again.
      if (given() != records_taken) {
        for (unsigned long seen = zqhost::changes();
             run_state() == HS_FLUSHING && !leave_asked(*r) && flag(&input_restart) == 0; seen = zqhost::changes())
          zqhost::wait_for_change(100, seen);
        sema_post(iokey(), s);
      }
      continue;
    }
    if (action(*r) != kActionRevoke) set_action(*r, 0);
    Next next = Next::kFile;
    if (wait_while_stopped(*r, nullptr, &next) == -100) {
      end_of_file(*r, 0);
      continue;
    }
    if (next == Next::kLeave) break;
    if (next == Next::kLoop || run_state() != HS_GOING) continue;
    set_flag(&input_blocks_translated, 0);
    set_flag(&input_blocks_read, 0);
    // A flush stopped the translator: the blocks it kept go back before its
    // initialisation forgets them.
    if (flag(&translator_flushing) != 0 && wait_for_translator(*r)) reclaim_input_buffers(s);
    if (plugin.translator_init != nullptr) {
      const int t = plugin.translator_init();
      if (t < 0) {
        if (sort_cntl->input_trace != 0) std::printf("InputHandler Stream %d translator init returned %d\n", s, t);
        continue;
      }
    }
    const int second_or_later = wildcard_filename > 0;
    const int rc = open_next_file(*r);
    if (wildcard_filename > 0 && rc == -2) {
      wildcard_filename = 0;
      set_action(*r, 0);
      tell_record_end("i eof %d %d", s, 1);
      continue;
    }
    if (rc == 1) {
      if (action(*r) == kActionRevoke) set_action(*r, 0);
      end_of_file(*r, 1);
      continue;
    }
    if (rc == 0 && second_or_later) tell_scheduler("i eof %d %d", s, 0);
    tell_scheduler("i open %d %d", s, rc);
    if (rc < 0) {
      if (wildcard_filename > 0) {
        wildcard_filename = 0;
        set_action(*r, 0);
        tell_record_end("i eof %d %d", s, -1);
      }
      continue;
    }
    set_action(*r, 0);
    const int code = read_loop(*r, &next);
    if (next == Next::kLeave) {
      if (zqhost::load(&r->stream_state) != 0 && plugin.close != nullptr && input_deferred_close == 0)
        plugin.close(s, 0);
      if (run_state() == HS_EXITING && plugin.flush != nullptr) plugin.flush(s, 1);
      break;
    }
    end_of_file(*r, code);
  }
  zqhost::store(&r->in_tid, 0);
  zqhost::announce();
  return nullptr;
}

namespace {

// A restart or a leave while the translator holds event buffer `b`: what
// was translated into it is not passed on; true when so.
bool given_up(int s, char* b) {
  if (flag(&input_restart) == 0 && !translator_leave_asked(s)) return false;
  abandon(buffer_first.block > 0 ? buffer_first : inbuf != nullptr && inptr < inend ? translating : BlockMark{});
  input_return_block(s);
  set_flag(&input_record_needed, 1);
  give_free_event(b);
  translator_event_buffer = nullptr;
  translator_draining = 0;
  return true;
}

// A native plug-in's block has been queued (under progress_lock).
void count_native_block(input_stream_struct& r) {
  datarec& d = r.data_record;
  ++d.start_block;
  ++r.blocks_processed;
  ++sort_cntl->event_statistics.blocks_input1;
  const int read = __atomic_add_fetch(&input_blocks_read, 1, __ATOMIC_ACQ_REL);
  if (sort_cntl->input_trace != 0 && read % 1000 == 0)
    std::printf("Input stream %d: read blocks %d \n", r.stream, read);
  if (d.start_block > zqhost::load(&r.last_block)) {
    set_flag(&input_eof_reached, 1);
    input_eof_code = 0;
    set_flag(&translator_eof_reached, 1);
    std::printf("Input stream %d: last block %d \n", r.stream, d.start_block - 1);
  }
}

}  // namespace

void* translator_thread(void* arg) {
  auto* r = static_cast<input_stream_struct*>(arg);
  zqhost::guard_thread();
  const int s = r->stream;
  zqhost::store(&r->tr_tid, zqhost::thread_id());
  zqhost::announce();
  std::printf("Input translator thread entered: strptr %p stream %d ...\n", static_cast<void*>(r), s);
  const int k = iokey();
  for (;;) {
    const unsigned long seen = zqhost::changes();
    if (translator_leave_asked(s)) break;
    // 1: between files, after a flush, while stopped or restarting.
    if (flag(&translator_eof_reached) != 0 || flag(&translator_flushing) != 0 || run_state() == HS_STOPPED ||
        flag(&input_restart) != 0) {
      if (flag(&input_restart) != 0) translator_draining = 0;
      set_flag(&translator_idle, 1);
      zqhost::wait_for_change(10, seen);
      continue;
    }
    set_flag(&translator_idle, 0);
    set_flag(&translator_eof_found, 0);
    // 2
    if (flag(&input_record_needed) != 0) {
      const int got = input_get_next_block(s);
      if (got == -1) break;
      if (got == 0) {
        zqhost::wait_for_change(10, seen);
        continue;
      }
      set_flag(&input_record_needed, 0);
    }
    // 3: a free event buffer.
    const int w = zqring::wait_count_locked(
        k, BUFSEM_EVENT_FREE, free_batch(&sort_cntl->event_buffer_free_start, &sort_cntl->event_buffer_free_end),
        [&] { return translator_leave_asked(s) || flag(&input_restart) != 0; });
    if (w != 0) {
      if (w < 0 || translator_leave_asked(s)) {
        if (inbuf != nullptr && inptr < inend) abandon(translating);
        break;
      }
      input_return_block(s);
      set_flag(&input_record_needed, 1);
      continue;
    }
    char* b = take_free_event_locked();
    if (b == nullptr) {
      std::printf("InputHandler Stream %d: free event ring holds no buffer at its start\n", s);
      wait_msecs(10);
      continue;
    }
    zqring::store_addr(&r->current_translator_buffer, zqring::word(b));
    const int length = flag(&event_blocklength_set) != 0 ? flag(&event_blocklength_set) : 32768;
    int room = length - translated_block_hwm;
    if (room > SORT_EVENT_DATA_BYTES) room = SORT_EVENT_DATA_BYTES;
    if (room < 0) room = 0;
    room &= ~1;
    translator_event_buffer = b;
    translator_outptr = reinterpret_cast<short*>(b + TS_BLOCK_HEADER_SIZE);
    translator_outend = reinterpret_cast<short*>(b + TS_BLOCK_HEADER_SIZE + room);
    // 4
    // A block read to its end gives this buffer nothing.
    buffer_first = inbuf != nullptr && inptr < inend ? translating : BlockMark{};
    translator_filling = true;
    int n = plugin.translator(s, translator_outptr, translator_outend);
    translator_filling = false;
    if (given_up(s, b)) continue;
    // 5: a native plug-in's end of data.  Only an empty buffer becomes the
    // end-of-file buffer; one that holds data is passed on and the end of
    // file follows in a buffer of its own (step 8).
    if ((flag(&translator_eof_found) != 0 || n <= 0) && native_handler != 0 && flag(&translator_eof_reached) == 0) {
      set_flag(&input_record_needed, 1);
      if (n <= 0) {
        std::memcpy(translator_outptr, SORT_EOF_MARKER, SORT_MARKER_BYTES);
        set_flag(&translator_eof_reached, 1);
        set_flag(&translator_eof_found, 0);
        n = SORT_MARKER_BYTES;
      }
    }
    // The end of a file met by a translator that wrote events: it is
    // called again until a call writes nothing, so that nothing it holds
    // stays behind the end-of-file buffer (a flush ends the hand-off).
    if (native_handler == 0 && flag(&translator_eof_found) != 0)
      translator_draining = n > SORT_MARKER_BYTES && flag(&translator_flushing) == 0 ? 1 : 0;
    // 6
    if (n > SORT_EVENT_DATA_BYTES) {
      std::printf("InputHandler Stream %d block %d translator returned length %d Truncated!\n", s,
                  flag(&input_blocks_translated), n);
      n = SORT_EVENT_DATA_BYTES;
    }
    // 7: an empty result is no event buffer.  A native plug-in's block is
    // counted as it is queued, never while the stream is stopped: then the
    // buffer waits for the next go.
    if (n > 0) {
      const bool counts = native_handler != 0 && n > SORT_MARKER_BYTES;
      std::unique_lock<std::mutex> lock(progress_lock, std::defer_lock);
      if (counts) {
        lock.lock();
        bool gave_up = false;
        while (run_state() == HS_STOPPED && !gave_up) {
          lock.unlock();
          gave_up = given_up(s, b);
          if (!gave_up) wait_msecs(10);
          lock.lock();
        }
        if (gave_up) continue;
      }
      const int i = index_in(event_buffer_address, b);
      if (i >= 0) in_event[i] = buffer_first;
      // Counted before it is queued, as a block read (count_block).
      if (counts) count_native_block(*r);
      queue_event(b, n);
    } else {
      give_free_event(b);
    }
    translator_event_buffer = nullptr;
    // 8
    if (flag(&translator_eof_found) != 0 && translator_draining == 0) {
      if (zqring::wait_count_locked(k, BUFSEM_EVENT_FREE, 1, [&] { return translator_leave_asked(s); }) != 0) break;
      char* e = take_free_event_locked();
      std::printf("InputHandler Stream %d translator eof: goodevents %d badevents %d\n", s, goodevents, badevents);
      if (e != nullptr) {
        std::memcpy(e + TS_BLOCK_HEADER_SIZE, SORT_EOF_MARKER, SORT_MARKER_BYTES);
        const int i = index_in(event_buffer_address, e);
        if (i >= 0) in_event[i] = BlockMark{};
        queue_event(e, SORT_MARKER_BYTES);
      }
      set_flag(&translator_eof_reached, 1);
    }
    // 9 (a native plug-in's block was counted in 7)
    if (native_handler == 0) {
      const int translated = __atomic_add_fetch(&input_blocks_translated, 1, __ATOMIC_ACQ_REL);
      if (sort_cntl->input_trace != 0 && translated % 1000 == 0)
        std::printf("Input stream %d: translated blocks %d goodevents %d badevents %d\n", s, translated, goodevents,
                    badevents);
    }
  }
  set_flag(&translator_idle, 1);
  zqhost::store(&r->tr_tid, 0);
  zqhost::announce();
  return nullptr;
}

}  // namespace zqinput

extern "C" {

int input_get_next_block(int stream) {
  using namespace zqinput;
  const int k = sort_cntl->zqsort_iosemkey;
  // The block held goes back to the free ring first, unless the next one
  // is queued already: then both happen under one take of the lock.
  auto queued = [] {
    return zqring::entries(&sort_cntl->input_buffer_ready_start, &sort_cntl->input_buffer_ready_end,
                           SORT_RING_SLOTS) > 0;
  };
  if (!queued()) input_return_block(stream);
  for (;;) {
    // 2: a filled block.
    int got;
    for (;;) {
      if (flag(&input_restart) != 0) {
        input_return_block(stream);
        set_flag(&input_record_needed, 1);
        return 0;
      }
      if (run_state() == HS_EXITING || (stream >= 1 && stream <= kStreams && flag(&threads[stream - 1].translator_leave))) {
        input_return_block(stream);
        return -1;
      }
      if (translator_draining != 0) {
        // Still the end of the file: the next file's blocks wait.
        input_return_block(stream);
        set_flag(&translator_eof_found, 1);
        return 0;
      }
      if (inbuf == nullptr) zqring::spin_until(queued);
      got = sema_timedwait_lock(k, BUFSEM_INPUT_FILLED, 1, BUFSEM_RING_LOCK, 10);
      if (got == 0) break;
      // A wait that did not end at once: the block held goes back now.
      input_return_block(stream);
      if (got < 0) return -1;
      if (run_state() == HS_FLUSHING) {
        set_flag(&input_record_needed, 1);
        set_flag(&translator_flushing, 1);
        set_flag(&translator_eof_found, 1);
        return 0;
      }
    }
    // 3 (the count and the lock taken)
    char* b = nullptr;
    int length = 0, offset = 0;
    {
      zqring::Lock lock(k, zqring::Lock::Adopt{});
      const bool giving_back = inbuf != nullptr;
      if (giving_back) {
        zqring::put(sort_cntl->input_buffer_free, &sort_cntl->input_buffer_free_end, SORT_RING_SLOTS,
                    reinterpret_cast<char*>(inbuf));
        inbuf = inptr = inend = nullptr;
      }
      const int at = zqring::take(sort_cntl->input_buffer_ready, &sort_cntl->input_buffer_ready_start,
                                  SORT_RING_SLOTS, input_buffer_address, &b);
      if (at >= 0) {
        length = zqring::load(&sort_cntl->input_data_length[at]);
        offset = zqring::load(&sort_cntl->input_data_offset[at]);
      }
      if (giving_back) lock.unlock_post(BUFSEM_INPUT_FREE);
    }
    if (b == nullptr) {
      std::printf("Input stream %d: ready input ring holds no buffer at its start\n", stream);
      continue;
    }
    if (length < 0 || length > SORT_INPUT_BLOCK_BYTES || offset < 0 || offset > SORT_INPUT_BLOCK_BYTES - length) {
      std::printf("Input stream %d: block of %d bytes at offset %d dropped\n", stream, length, offset);
      length = offset = 0;
    }
    // 4: the end of a file.
    if (length == SORT_MARKER_BYTES && std::memcmp(b, SORT_EOF_MARKER, SORT_MARKER_BYTES) == 0) {
      give_free_input(b);
      if ((sort_cntl->output_style & 4) != 0) {
        set_flag(&translator_eof_found, 1);
        return 0;
      }
      set_flag(&translator_eof_reached, 1);
      continue;
    }
    // 5: the beginning of a tape.
    if (length >= SORT_MARKER_BYTES && std::memcmp(b, SORT_BOT_MARKER, SORT_MARKER_BYTES) == 0) {
      give_free_input(b);
      return SORT_MARKER_BYTES;
    }
    if (length <= 0) {
      give_free_input(b);
      continue;
    }
    // 6: the data are the `length` bytes from the offset.
    const int data = length & ~1;
    inbuf = reinterpret_cast<short*>(b);
    inptr = reinterpret_cast<short*>(b + offset);
    inend = reinterpret_cast<short*>(b + offset + data);
    if (stream >= 1 && stream <= kStreams) zqring::store_addr(&stream_record(stream).current_translator_buffer, zqring::word(b));
    __atomic_add_fetch(&input_blocks_translating, 1, __ATOMIC_ACQ_REL);
    {
      const int i = index_in(input_buffer_address, b);
      translating = i >= 0 ? in_buffer[i] : BlockMark{};
      if (translator_filling && buffer_first.block == 0) buffer_first = translating;
    }
    return data;
  }
}

int input_return_block(int) {
  if (inbuf == nullptr) return 0;
  char* b = reinterpret_cast<char*>(inbuf);
  inbuf = inptr = inend = nullptr;
  zqinput::give_free_input(b);
  return 0;
}

}  // extern "C"
