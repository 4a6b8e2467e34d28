// The event-block walk and the output streams of the user code: get_block,
// put_block, pass_block, sort_flush and their companions, with the globals
// they keep.  Everything here runs on the thread of the user code.
//
// Event buffers are taken from the ready event ring and given back to the
// free one under the ring lock (buffer semaphore 0): the count taken with
// the lock, the post made with the unlock (rings.h).  While the sort goes
// and the next buffer is queued already, the one the user code had goes
// back under the same take of the lock; otherwise it goes back first, and
// get_block looks at the ring a few microseconds before it sleeps.  Each output stream
// holds one of its four buffers as its current block; put_block hands it to
// ZQsortOutput through the stream's ready ring and takes a free one back.
// The output rings have one writer per index (this process the ready end
// and the free start, ZQsortOutput the ready start and the free end), so
// they are changed without the lock.  Addresses, indices and lengths read
// from the segment are checked before use.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "handler_host.h"
#include "libzqsort.h"
#include "rings.h"
#include "zqevent.h"

extern "C" {

ts_block_header* eventbuf = nullptr;
int32_t* eventstart = nullptr;
int32_t* eventptr = nullptr;
int32_t* eventend = nullptr;
int current_stream = 1;
wordstruct* stream = nullptr;
int pass_through = 0;
char *outbuf1 = nullptr, *outbuf2 = nullptr, *outbuf3 = nullptr, *outbuf4 = nullptr;
char *outptr1 = nullptr, *outptr2 = nullptr, *outptr3 = nullptr, *outptr4 = nullptr;
char *outhwm1 = nullptr, *outhwm2 = nullptr, *outhwm3 = nullptr, *outhwm4 = nullptr;
char *outend1 = nullptr, *outend2 = nullptr, *outend3 = nullptr, *outend4 = nullptr;
int nblock1 = 0, nblock2 = 0, nblock3 = 0, nblock4 = 0;
ts_block_header out_block_header;
statistics_record* stats = nullptr;
int64_t* blocks_input = nullptr;
int64_t* blocks_output = nullptr;
int64_t* events_input = nullptr;
int64_t* events_output = nullptr;
sort_flush_hook exec_fptr[65];

// Gain matching of libzqsort, called when the library provides it.
[[gnu::weak]] void print_autogain_headers(void);
[[gnu::weak]] void print_autogain_footers(void);
[[gnu::weak]] int determine_initial_gains(void);

}  // extern "C"

namespace {

using zqevent::stream_state;

char** const outbuf[4] = {&outbuf1, &outbuf2, &outbuf3, &outbuf4};
char** const outptr[4] = {&outptr1, &outptr2, &outptr3, &outptr4};
char** const outhwm[4] = {&outhwm1, &outhwm2, &outhwm3, &outhwm4};
char** const outend[4] = {&outend1, &outend2, &outend3, &outend4};
int* const nblock[4] = {&nblock1, &nblock2, &nblock3, &nblock4};

// The ready-ring slot of the held event buffer.
int held_slot = -1;
// The output block length is chosen on the first event block only.
bool output_length_chosen = false;

int iokey() { return sort_cntl->zqsort_iosemkey; }
int trace_level() { return sort_cntl->event_trace; }

// The output block length in use, within what a buffer holds.
int block_length() {
  int n = zqring::load(&sort_cntl->output_blocklength);
  if (n < 4096) n = 4096;
  if (n > 65536) n = 65536;
  return n;
}

// Stream s's buffer j, and whether `p` is one of stream s's buffers.
char* stream_buffer(int s, int j) { return output_buffer_address[4 * (s - 1) + j]; }
bool is_stream_buffer(int s, const char* p) {
  for (int j = 0; j < SORT_OUTPUT_BUFFERS_PER_STREAM; ++j)
    if (p != nullptr && stream_buffer(s, j) == p) return true;
  return false;
}

void set_pointers(int s, char* b) {
  *outbuf[s - 1] = b;
  *outptr[s - 1] = b + TS_BLOCK_HEADER_SIZE;
  *outend[s - 1] = b + block_length();
  *outhwm[s - 1] = *outend[s - 1] - 1024;
}

void fill_header(ts_block_header& h) {
  std::memcpy(h.name, TS_BLOCK_DATA_NAME, sizeof h.name);
  h.QXdatastreamno = h.streamno = h.TSEndian = h.DataEndian = 1;
}

// Takes a free buffer of stream s (its free ring's start), waiting for
// one; null when the process is exiting or the ring is damaged.
char* take_free_output(int s) {
  const int k = iokey();
  const int w = zqring::wait_count(k, BUFSEM_OUTPUT_FREE1 - 1 + s, [] { return stream_state() == HS_EXITING; });
  if (w != 0) return nullptr;
  char* b = nullptr;
  zqring::take(sort_cntl->output_buffer_free[s - 1], &sort_cntl->output_buffer_free_start[s - 1],
               SORT_OUTPUT_RING_SLOTS, output_buffer_address, &b);
  if (b != nullptr && !is_stream_buffer(s, b)) b = nullptr;
  if (b == nullptr) std::printf("EventOutput %d: free output ring holds no buffer of the stream\n", s);
  return b;
}

void count(int64_t* counters, int s) {
  if (counters != nullptr) ++counters[s - 1];
}

void print_event_rings(const char* format) {
  const int k = iokey();
  std::printf(format, sema_val(k, BUFSEM_EVENT_FREE), sema_val(k, BUFSEM_EVENT_FILLED),
              sort_cntl->event_buffer_free_start, sort_cntl->event_buffer_free_end,
              sort_cntl->event_buffer_ready_start, sort_cntl->event_buffer_ready_end);
}

void print_words(const char* format, const int32_t* from, const int32_t* limit) {
  const char* p = reinterpret_cast<const char*>(from);
  for (int line = 0; line < 8 && p + 32 <= reinterpret_cast<const char*>(limit); ++line, p += 32) {
    uint16_t w[16];
    std::memcpy(w, p, sizeof w);
    std::printf(format, static_cast<const void*>(p), w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9],
                w[10], w[11], w[12], w[13], w[14], w[15]);
  }
}

// Step 9 of get_block: the gain matching of the run file's flags.  True
// when the input was rewound (the walk goes back to waiting).
bool gain_matching() {
  if (sort_cntl->agptr.autogain_requested == 0 || autogain_period_ptr == nullptr || *autogain_period_ptr <= 0 ||
      perform_autogain_ptr == nullptr)
    return false;
  const int period = *autogain_period_ptr;
  ++nthgainblock;
  if (nthgainblock % period != 0) return false;
  nbadspectra = 0;
  if (sort_cntl->agptr.init_autogain_flag == 0) {
    if (print_autogain_headers != nullptr) print_autogain_headers();
    perform_autogain_ptr();
    if (print_autogain_footers != nullptr) print_autogain_footers();
    return false;
  }
  if (nthgainblock / period <= 2) {
    all_gains_found = 1;
    perform_autogain_ptr();
    if (all_gains_found == 0) return false;
  }
  if (determine_initial_gains == nullptr) return false;
  determine_initial_gains();
  return true;
}

// The first event block's length chooses the output block length.
void choose_output_length(int length) {
  if (output_length_chosen) return;
  output_length_chosen = true;
  int n = length > 32768 ? 65536 : length > 16384 ? 32768 : 16384;
  if (pass_through == 0 && n == 16384) n = 32768;
  zqring::store(&sort_cntl->output_blocklength, n);
  std::printf("Event handler: Output block length set to %dbytes ...\n", n);
  event_initialise_outhwm();
}

// put_block's hand-over of stream s's current block of `length` bytes.
void hand_over(int s, char* b, int length) {
  const int k = iokey();
  const int at = zqring::index_of(&sort_cntl->output_buffer_ready_end[s - 1], SORT_OUTPUT_RING_SLOTS);
  if (at < 0) {
    std::printf("EventOutput %d: ready output ring end %d is outside the ring; block dropped\n", s,
                sort_cntl->output_buffer_ready_end[s - 1]);
    ++sort_cntl->event_statistics.internal_error;
    return;
  }
  zqring::store(&sort_cntl->output_data_length[s - 1][at], length);
  zqring::put(sort_cntl->output_buffer_ready[s - 1], &sort_cntl->output_buffer_ready_end[s - 1],
              SORT_OUTPUT_RING_SLOTS, b);
  if (trace_level() > 3)
    std::printf("EventOutput %d: Writing buffer %p length %d ... (%d/%d)\n", s, static_cast<void*>(b), length,
                sema_val(k, BUFSEM_OUTPUT_FREE1 - 1 + s), sema_val(k, BUFSEM_OUTPUT_FILLED1 - 1 + s));
  sema_post(k, BUFSEM_OUTPUT_FILLED1 - 1 + s);
  char* next = take_free_output(s);
  if (next == nullptr) return;  // exiting: the block stays the current one
  zqring::store_addr(&sort_cntl->output[s - 1].current_buffer, zqring::word(next));
  set_pointers(s, next);
}

}  // namespace

extern "C" {

int32_t* get_block(void) {
  if (trace_level() > 3) std::printf("Event: get_block() entered, eventbuf=%p\n", static_cast<void*>(eventbuf));
  auto queued = [] {
    return zqring::entries(&sort_cntl->event_buffer_ready_start, &sort_cntl->event_buffer_ready_end,
                           SORT_RING_SLOTS) > 0;
  };
  // The buffer the user code had, until it goes back (at the next take, or
  // before any wait).
  char* done = reinterpret_cast<char*>(eventbuf);
  eventbuf = nullptr;
  if (done != nullptr && !zqring::is_buffer(done, event_buffer_address)) {
    release_current_input_buffer(reinterpret_cast<ts_block_header*>(done));  // says so
    done = nullptr;
  }
  auto give_back = [&done] {
    if (done == nullptr) return;
    release_current_input_buffer(reinterpret_cast<ts_block_header*>(done));
    done = nullptr;
  };
  if (stream_state() != HS_GOING || !queued()) give_back();
  const int k = iokey();
  // Since when the end of a file has been passed on with no block after it
  // (0: not): what comes next is the scheduler's command (the flush at the
  // end of the sort, a go, a stop) or the next file's first block, so for a
  // while the command is waited for, taken as it comes, and the ring looked
  // at every millisecond.
  long long file_ended = 0;
  constexpr long long kCommandFirstNs = 200'000'000;
  for (;;) {
    // 2: waiting while not going.
    if (stream_state() != HS_GOING) give_back();
    while (stream_state() != HS_GOING) {
      if (trace_level() > 4)
        std::printf("Event: get_block() looping, outptr1=%p outbuf1 %p\n", static_cast<void*>(outptr1),
                    static_cast<void*>(outbuf1));
      if (event_restart != 0 && sort_cntl->agptr.autogain_requested != 0)
        event_restart = 0;
      else
        event_flush_buffers();
      if (stream_state() == HS_EXITING) {
        if (trace_level() != 0) std::printf("Event: get_block() state %d\n", stream_state());
        return nullptr;
      }
      if (__atomic_load_n(&event_rerun_state, __ATOMIC_ACQUIRE) != 0) {
        if (trace_level() != 0) std::printf("Event: get_block() rerun exit ...");
        return nullptr;
      }
      // A command (the go among them) is taken as soon as it comes.
      if (zqevent::wait_commands(100) == 0) return nullptr;
    }
    // 3: a filled event buffer.
    if (trace_level() > 4) std::printf("Event: get_block() read block ... state=%d\n", stream_state());
    bool stopped = false;
    for (;;) {
      if (file_ended != 0 && !queued() && zqring::now_ns() - file_ended < kCommandFirstNs) {
        if (zqevent::wait_commands(1) == 0) return nullptr;
        if (stream_state() == HS_EXITING || __atomic_load_n(&event_rerun_state, __ATOMIC_ACQUIRE) != 0)
          return nullptr;
        if (stream_state() != HS_GOING) {
          stopped = true;
          break;
        }
        continue;
      }
      if (done == nullptr) zqring::spin_until(queued);
      const int r = sema_timedwait_lock(k, BUFSEM_EVENT_FILLED, 1, BUFSEM_RING_LOCK, 10);
      if (r == 0) break;
      // A wait that did not end at once: the buffer held goes back now.
      give_back();
      if (r < 0 || stream_state() == HS_EXITING) return nullptr;
      if (__atomic_load_n(&event_rerun_state, __ATOMIC_ACQUIRE) != 0) return nullptr;
      if (check_commands() == 0) return nullptr;
      if (trace_level() != 0)
        print_event_rings("Event: get_block() looping sema_val %d/%d free (%d/%d) ready (%d/%d)\n");
      if (stream_state() != HS_GOING) {
        stopped = true;
        break;
      }
    }
    if (stopped) continue;
    // 4 (the count and the lock taken)
    char* b = nullptr;
    int length = 0;
    {
      zqring::Lock lock(k, zqring::Lock::Adopt{});
      const bool giving_back = done != nullptr;
      if (giving_back)
        zqring::put(sort_cntl->event_buffer_free, &sort_cntl->event_buffer_free_end, SORT_RING_SLOTS, done);
      held_slot = zqring::take(sort_cntl->event_buffer_ready, &sort_cntl->event_buffer_ready_start, SORT_RING_SLOTS,
                               event_buffer_address, &b);
      if (held_slot >= 0) length = zqring::load(&sort_cntl->event_data_length[held_slot]);
      if (giving_back) lock.unlock_post(BUFSEM_EVENT_FREE);
    }
    if (done != nullptr && trace_level() >= 2)
      std::printf("Event: get_block() freed buffer %p\n", static_cast<void*>(done));
    done = nullptr;
    if (b == nullptr) {
      std::printf("Event: ready event ring holds no buffer at its start\n");
      ++sort_cntl->event_statistics.internal_error;
      continue;
    }
    if (length < 0 || length > SORT_EVENT_DATA_BYTES) {
      std::printf("Event: event buffer %p of %d bytes dropped\n", static_cast<void*>(b), length);
      ++sort_cntl->event_statistics.internal_error;
      length = 0;
    }
    // 5
    eventbuf = reinterpret_cast<ts_block_header*>(b);
    current_stream = 1;
    eventstart = eventptr = reinterpret_cast<int32_t*>(b + TS_BLOCK_HEADER_SIZE);
    eventend = reinterpret_cast<int32_t*>(b + TS_BLOCK_HEADER_SIZE + (length & ~3));
    // 6: the end of an input file.
    if (length == SORT_MARKER_BYTES && std::memcmp(eventstart, SORT_EOF_MARKER, SORT_MARKER_BYTES) == 0) {
      if ((sort_cntl->output_style & 4) != 0) {
        event_flush_buffers();
        wait_output_buffers_free();
      }
      release_current_input_buffer(eventbuf);
      __atomic_store_n(&sort_cntl->event_buffer_sync, 1, __ATOMIC_RELEASE);
      sema_post(sort_cntl->zqsort_syssemkey, SYSSEM_EVENT_SYNC);
      eventbuf = nullptr;
      file_ended = zqring::now_ns();
      continue;
    }
    if (length == 0) {
      release_current_input_buffer(eventbuf);
      eventbuf = nullptr;
      continue;
    }
    // 7
    event_stream_struct& e = sort_cntl->event[0];
    zqhost::store(&e.current_buffer, held_slot);
    zqring::store_addr(&e.eventstart, zqring::word(eventstart));
    zqring::store_addr(&e.eventptr, zqring::word(eventptr));
    zqring::store_addr(&e.eventend, zqring::word(eventend));
    // 8
    choose_output_length(length);
    // 9
    if (gain_matching()) {
      release_current_input_buffer(eventbuf);
      eventbuf = nullptr;
      continue;
    }
    // 10
    if (trace_level() > 3) {
      std::printf("GetBlock: eventstart %p eventptr %p eventend %p\n", static_cast<void*>(eventstart),
                  static_cast<void*>(eventptr), static_cast<void*>(eventend));
      print_words("GetBlock %p: %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x\n", eventptr,
                  eventend);
    }
    if (stream != nullptr) stream->data = static_cast<int16_t>(current_stream);
    return eventptr;
  }
}

void release_current_input_buffer(ts_block_header* buffer) {
  if (buffer == nullptr) return;
  char* b = reinterpret_cast<char*>(buffer);
  if (!zqring::is_buffer(b, event_buffer_address)) {
    std::printf("Event: %p is no event buffer; not released\n", static_cast<void*>(b));
    return;
  }
  const int k = iokey();
  int at;
  {
    zqring::Lock lock(k);
    at = zqring::put(sort_cntl->event_buffer_free, &sort_cntl->event_buffer_free_end, SORT_RING_SLOTS, b);
    lock.unlock_post(BUFSEM_EVENT_FREE);
  }
  if (trace_level() >= 2)
    std::printf("Event: get_block() freed buffer %p index %d (%d %d) n %lld/%lld\n", static_cast<void*>(b), at,
                sort_cntl->event_buffer_free_start, sort_cntl->event_buffer_free_end,
                static_cast<long long>(blocks_input != nullptr ? blocks_input[0] : 0),
                static_cast<long long>(events_input != nullptr ? events_input[0] : 0));
}

int put_block(char* position, int s) {
  if (s < 1 || s > SORT_OUTPUT_STREAMS) {
    std::printf(">>>Write error: invalid stream number: %d\n", s);
    return 0;
  }
  char* b = *outbuf[s - 1];
  if (b == nullptr) return 0;
  if (trace_level() > 2)
    std::printf("Put_block stream=%d: block start %p ptr=%p, length=%x\n", s, static_cast<void*>(b),
                static_cast<void*>(position), static_cast<unsigned>(position - (b + TS_BLOCK_HEADER_SIZE)));
  ++*nblock[s - 1];
  char* data = b + TS_BLOCK_HEADER_SIZE;
  // A position outside the block's data area (before it, or past what its
  // buffer holds with the closing word pair) is refused: nothing is passed
  // on and the block starts again.
  if (position < data || position + 4 > b + SORT_BUFFER_SIZE) {
    std::printf(">>>Write error: stream %d write position %p outside its block %p\n", s,
                static_cast<void*>(position), static_cast<void*>(b));
    ++sort_cntl->event_statistics.internal_error;
    *outptr[s - 1] = data;
    return 0;
  }
  const int length = static_cast<int>(position + 4 - data);
  *outptr[s - 1] = data;
  fill_header(out_block_header);
  out_block_header.blockno = *nblock[s - 1];
  out_block_header.nbytes = length;
  std::memcpy(b, &out_block_header, sizeof out_block_header);
  const output_stream_struct& o = sort_cntl->output[s - 1];
  if (length > 4 && zqhost::load(&o.enabled) != 0 && zqhost::load(&o.tid) != 0) hand_over(s, b, length);
  set_pointers(s, *outbuf[s - 1]);
  return 1;
}

int pass_block(void) {
  int result = 0;
  if (eventptr == nullptr || eventend == nullptr || eventend < eventptr) return 0;
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    if (zqhost::load(&sort_cntl->output[s - 1].enabled) == 0 || *outbuf[s - 1] == nullptr) continue;
    // The block is appended at the write position and handed over at once;
    // one that does not fit is carried on in the blocks that follow, so
    // that nothing is written past the block's end.
    const char* from = reinterpret_cast<const char*>(eventptr);
    size_t left = static_cast<size_t>(eventend - eventptr) * 4;
    do {
      char* at = *outptr[s - 1];
      const size_t room = static_cast<size_t>(*outend[s - 1] - at) & ~size_t{3};
      if (room < 8 && at > *outbuf[s - 1] + TS_BLOCK_HEADER_SIZE) {
        result = put_block(at, s);
        continue;
      }
      const size_t n = left < room - 4 ? left : room - 4;
      std::memcpy(at, from, n);
      from += n;
      left -= n;
      result = put_block(at + n, s);
      if (stats != nullptr) ++(&stats->blocks_output1)[s - 1];
    } while (left > 0);
  }
  return result;
}

void event_flush_buffers(void) {
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    char* b = *outbuf[s - 1];
    char* p = *outptr[s - 1];
    if (b == nullptr || p - b <= TS_BLOCK_HEADER_SIZE + 4 || p + 4 > b + SORT_BUFFER_SIZE) continue;
    const uint16_t end[2] = {0xFFFF, 0x0000};
    std::memcpy(p, end, sizeof end);
    put_block(p, s);
    count(blocks_output, s);
  }
}

int wait_output_buffers_free(void) {
  // Up to 20 looks over about 2 s; between two looks the wait is for the
  // first stream that still holds filled buffers to have none.
  const int k = iokey();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int sum = 0;
  for (int i = 0; i < 20; ++i) {
    int v[4];
    sum = 0;
    int busy = -1;
    for (int s = 0; s < 4; ++s) {
      v[s] = sema_val(k, BUFSEM_OUTPUT_FILLED1 + s);
      if (v[s] > 0) {
        sum += v[s];
        if (busy < 0) busy = s;
      }
    }
    if (trace_level() != 0) std::printf("Wait_output_buffers_free: %d %d %d %d ...\n", v[0], v[1], v[2], v[3]);
    if (sum == 0) return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (sema_timedwaitzero(k, BUFSEM_OUTPUT_FILLED1 + busy, static_cast<int>(std::min<long long>(left, 100))) < 0)
      wait_msecs(100);
  }
  return sum;
}

int flush_hook_add(sort_flush_hook function) {
  if (trace_level() != 0) std::printf("Event: flush_hook_add() execptr=%p\n", reinterpret_cast<void*>(function));
  int i = 0;
  for (; i < 16 && exec_fptr[i] != nullptr; ++i) {
    if (trace_level() >= 2)
      std::printf("Event: ... <loop> tptr=%p, *tptr=%p\n", static_cast<void*>(&exec_fptr[i]),
                  reinterpret_cast<void*>(exec_fptr[i]));
    if (exec_fptr[i] == function) return 0;
  }
  if (i == 16) {
    std::printf("funcarray full, cannot add exec routine address `%p'\n", reinterpret_cast<void*>(function));
    return -1;
  }
  exec_fptr[i] = function;
  return 1;
}

void sort_flush(void) {
  if (stream_state() == HS_EXITING) {
    if (trace_level() != 0) std::printf(">>>sort_flush() ... exiting\n");
    zqevent::close_down_process(8, true);
  }
  zqevent::set_stream_state(HS_STOPPED);
  if (trace_level() != 0) std::printf("Event: sort_flush() ... flushing\nFlush output buffer(s)...\n");
  autogain_flush();
  event_flush_buffers();
  if (trace_level() != 0) {
    buffer_status();
    std::printf("Event:  ... executing hook routines\n");
  }
  for (int i = 0; i < 16 && exec_fptr[i] != nullptr; ++i) {
    if (trace_level() != 0)
      std::printf("Event: ... tptr=%p, *tptr=%p\n", static_cast<void*>(&exec_fptr[i]),
                  reinterpret_cast<void*>(exec_fptr[i]));
    exec_fptr[i]();
  }
  // The localdata segment stays with the loaded code (a later go uses it);
  // it goes at the next load or at close-down.
  sort_message("Sort finished\n", 0);
  sort_message(sort_cntl->divider, 1);
}

void rewind_files(void) {
  zqevent::set_stream_state(HS_STOPPED);
  release_current_input_buffer(eventbuf);
  eventbuf = nullptr;
  char message[256] = "<e restart";
  send_command(message);
  std::printf("Event: Restarting files ... \n");
  if (blocks_input != nullptr) blocks_input[current_stream - 1] = 0;
  if (events_input != nullptr) events_input[current_stream - 1] = 0;
  event_restart = 1;
}

int dummy_event_exec(void) {
  while (get_block() != nullptr) {
    count(blocks_input, current_stream);
    if (pass_through != 0) pass_block();
  }
  sort_flush();
  return 0;
}

void event_initialise_outhwm(void) {
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s)
    if (*outbuf[s - 1] != nullptr) set_pointers(s, *outbuf[s - 1]);
}

void buffer_status(void) {
  const int k = iokey();
  if (sema_lock(k, BUFSEM_RING_LOCK) != 0) return;
  std::printf("Input buffers: InEvent sema_val %d/%d free (%d/%d) ready (%d/%d)\n", sema_val(k, BUFSEM_INPUT_FREE),
              sema_val(k, BUFSEM_INPUT_FILLED), sort_cntl->input_buffer_free_start, sort_cntl->input_buffer_free_end,
              sort_cntl->input_buffer_ready_start, sort_cntl->input_buffer_ready_end);
  print_event_rings("Event buffers: InEvent sema_val %d/%d free (%d/%d) ready (%d/%d)\n");
  sema_unlock(k, BUFSEM_RING_LOCK);
}

void current_runfile_status(void) {
  sort_message("Current Input runfile status ...\n", 0);
  for (int s = 0; s < sort_cntl->input_streams_inuse && s < 1; ++s) {
    const datarec& r = sort_cntl->input[s].data_record;
    char line[400];
    std::snprintf(line, sizeof line, "   Stream %u: Volume=%.12s file=%.200s block=%d\n", static_cast<unsigned>(s + 1),
                  r.vol_name, r.file_name, r.start_block);
    sort_message(line, 0);
  }
}

}  // extern "C"

namespace zqevent {

void event_initialise() {
  const int k = iokey();
  fill_header(out_block_header);
  out_block_header.blockno = 0;
  out_block_header.nbytes = 0;
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    for (int j = 0; j < SORT_OUTPUT_BUFFERS_PER_STREAM; ++j) {
      char* b = stream_buffer(s, j);
      if (b != nullptr) std::memcpy(b, &out_block_header, sizeof out_block_header);
      zqring::store_addr(&sort_cntl->output_buffer_free[s - 1][j], zqring::word(b));
    }
    zqring::store_addr(&sort_cntl->output_buffer_free[s - 1][SORT_OUTPUT_BUFFERS_PER_STREAM], 0);
    zqring::store(&sort_cntl->output_buffer_free_start[s - 1], 0);
    zqring::store(&sort_cntl->output_buffer_free_end[s - 1], SORT_OUTPUT_BUFFERS_PER_STREAM);
    zqring::store(&sort_cntl->output_buffer_ready_start[s - 1], 0);
    zqring::store(&sort_cntl->output_buffer_ready_end[s - 1], 0);
    // The counts are set, never just posted, so that a process started
    // again after one that ended leaves them right.
    sema_setval(k, BUFSEM_OUTPUT_FILLED1 - 1 + s, 0);
    sema_setval(k, BUFSEM_OUTPUT_FREE1 - 1 + s, SORT_OUTPUT_BUFFERS_PER_STREAM);
  }
  for (int s = SORT_OUTPUT_STREAMS; s >= 1; --s) {
    char* b = take_free_output(s);
    zqring::store_addr(&sort_cntl->output[s - 1].current_buffer, zqring::word(b));
    if (b != nullptr) set_pointers(s, b);
  }
  event_restart = 0;
}

void clear_flush_hooks() { std::memset(exec_fptr, 0, sizeof exec_fptr); }

}  // namespace zqevent
