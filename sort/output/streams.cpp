// The thread of one output stream: it loads the stream's plug-in, opens
// the stream's output record when the process goes, and hands every filled
// output buffer of the stream to the plug-in, until its file is full or a
// write fails.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "handler_host.h"
#include "rings.h"
#include "trusted_files.h"
#include "zqoutput.h"

namespace zqoutput {

namespace {

int iokey() { return sort_cntl->zqsort_iosemkey; }
int syskey() { return sort_cntl->zqsort_syssemkey; }

bool asked_to_leave(int s) { return __atomic_load_n(&streams[s - 1].leave, __ATOMIC_ACQUIRE) != 0; }

void reply(int value) {
  zqhost::answer(&sort_cntl->output_command, SYSSEM_OUTPUT_ANSWER, value);
  if (sort_cntl->output_trace > 1) std::printf("Output command returned %d\n", value);
}

void send(const char* format, int s) {
  char message[256];
  std::snprintf(message, sizeof message, format, s);
  send_command(message);
}

// Loads the stream's plug-in; false (the load answered -1) when it cannot.
bool load(int s) {
  Stream& st = streams[s - 1];
  while (sema_lock(syskey(), SYSSEM_LOAD_LOCK) != 0) {
    if (errno == EIDRM || errno == EINVAL || errno == ENOENT) return false;
  }
  std::lock_guard<std::mutex> hold(st.lock);
  if (st.handle != nullptr) zqhost::close_object(st.handle);
  st.handle = nullptr;
  st.init = nullptr;
  st.open = nullptr;
  st.write = nullptr;
  st.close = nullptr;
  st.setpos = nullptr;
  st.flush = nullptr;
  st.command = nullptr;
  const char* name = sort_cntl->output_loadname[s - 1];
  char path[160], error[512];
  if (sort_cntl->output_trace > 1)
    std::printf("Output %d Load_handler: %.*s.so ...\n", s, static_cast<int>(strnlen(name, 128)), name);
  void* handle = zqhost::open_object(name, 128, RTLD_NOW, path, sizeof path, error, sizeof error);
  if (handle == nullptr) {
    std::printf("Dynload: %s %s\n", path, error);
    sema_unlock(syskey(), SYSSEM_LOAD_LOCK);
    return false;
  }
  struct Entry {
    const char* name;
    void** slot;
  };
  void* found[7] = {};
  const Entry entries[] = {{"output_handler_init", &found[0]},  {"output_handler_open", &found[1]},
                           {"output_handler_write", &found[2]}, {"output_handler_close", &found[3]},
                           {"output_handler_setpos", &found[4]}, {"output_handler_flush", &found[5]},
                           {"output_handler_command", &found[6]}};
  for (const Entry& e : entries) {
    *e.slot = zqhost::find_entry(handle, e.name);
    if (*e.slot == nullptr) {
      std::printf("Dynload: Function %s does not exist\n", e.name);
      // The object stays open until the stream's next load closes it.
      st.handle = handle;
      sema_unlock(syskey(), SYSSEM_LOAD_LOCK);
      return false;
    }
  }
  st.handle = handle;
  st.init = reinterpret_cast<output_handler_init_fn>(found[0]);
  st.open = reinterpret_cast<output_handler_open_fn>(found[1]);
  st.write = reinterpret_cast<output_handler_write_fn>(found[2]);
  st.close = reinterpret_cast<output_handler_close_fn>(found[3]);
  st.setpos = reinterpret_cast<output_handler_setpos_fn>(found[4]);
  st.flush = reinterpret_cast<output_handler_flush_fn>(found[5]);
  st.command = reinterpret_cast<output_handler_command_fn>(found[6]);
  sema_unlock(syskey(), SYSSEM_LOAD_LOCK);
  st.init(s);
  output_stream_struct& r = record(s);
  r.handler = output_handler_type;
  zqhost::store(&sort_cntl->output_handler_loaded[s - 1], static_cast<int>((static_cast<unsigned>(r.handler) << 16) | 1u));
  return true;
}

enum class Open { Opened, Failed, Finished };

// Reported once for each finished record met.
bool finished_reported[SORT_OUTPUT_STREAMS];

// Opens the stream's output record: Failed (state Stopped) when it cannot;
// Finished when the record has been written to its end already (its file
// is not opened again: the stream waits for its next record).
Open open_next(int s) {
  Stream& st = streams[s - 1];
  output_stream_struct& r = record(s);
  const datarec& d = r.data_record;
  if (d.start_block > d.end_block) {
    if (!finished_reported[s - 1])
      std::printf("Output stream %d: record (%.12s) %.200s is finished; waiting for the next\n", s, d.vol_name,
                  d.file_name);
    finished_reported[s - 1] = true;
    return Open::Finished;
  }
  finished_reported[s - 1] = false;
  if (!zqhost::medium_fits(r.handler, d.vol_name, sizeof d.vol_name)) {
    set_run_state(HS_STOPPED);
    std::printf("Output stream %d: Open for wrong handler type %.12s\n", s, d.vol_name);
    return Open::Failed;
  }
  zqhost::store(&r.stream_state, 0);
  // The plug-in opens the record's file (or the stream's device) with the
  // rights of whoever named it over the sort's control service: a user may
  // not have the sort write where they could not.
  const uint32_t writer = d.writer_uid != 0 ? d.writer_uid : r.device_writer_uid;
  int rc = -1;
  {
    plosk::files::FileRights rights(writer);
    if (rights.ok())
      rc = st.open(s);
    else
      std::printf("Output stream %d: cannot take the rights of uid %u to open %.200s\n", s, writer, d.file_name);
  }
  if (rc != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "OutputHandler Open for stream %d returned %d", s, rc);
    std::perror(text);
    set_run_state(HS_STOPPED);
    return Open::Failed;
  }
  __atomic_store_n(&output_file_open[s - 1], 1, __ATOMIC_RELEASE);
  r.first_block = 0;
  r.last_block = d.end_block;
  std::snprintf(r.current_volume, sizeof r.current_volume, "%.11s", d.vol_name);
  std::snprintf(r.current_file, sizeof r.current_file, "%.199s", d.file_name);
  char line[400];
  std::snprintf(line, sizeof line, "Output stream %d: file (%.12s) %s opened, start %d end %d\n", s, d.vol_name,
                r.handler == NULL_HANDLER ? "    " : r.current_file, d.start_block, d.end_block);
  sort_message(line, 0);
  return Open::Opened;
}

// The end of the stream's file with the result `result` of its last write
// (0: the file is full).
void end_file(int s, int result) {
  Stream& st = streams[s - 1];
  if (output_deferred_close[s - 1] == 0) {
    st.close(s);
    put_completed(s);
    __atomic_store_n(&output_file_open[s - 1], 0, __ATOMIC_RELEASE);
  }
  if (result == 0) st.flush(s);
  if (__atomic_load_n(&newrunfile[s - 1], __ATOMIC_ACQUIRE) == 0) send("<o eof %d", s);
  std::printf("Output handler: mainloopend\n");
}

// The stream's four buffers: `address` is one of them.
bool stream_buffer(int s, sort_addr address) {
  for (int j = 0; j < SORT_OUTPUT_BUFFERS_PER_STREAM; ++j) {
    const char* b = output_buffer_address[SORT_OUTPUT_BUFFERS_PER_STREAM * (s - 1) + j];
    if (b != nullptr && reinterpret_cast<uintptr_t>(b) == address) return true;
  }
  return false;
}

void give_back(int s, sort_addr buffer) {
  int32_t& end = sort_cntl->output_buffer_free_end[s - 1];
  sort_cntl->output_buffer_free[s - 1][end] = buffer;
  zqhost::store(&end, (end + 1) % SORT_OUTPUT_RING_SLOTS);
  sema_post(iokey(), BUFSEM_OUTPUT_FREE1 - 1 + s);
}

// Hands the stream's filled buffers to the plug-in while the process goes.
void write_loop(int s) {
  Stream& st = streams[s - 1];
  output_stream_struct& r = record(s);
  const int filled = BUFSEM_OUTPUT_FILLED1 - 1 + s;
  for (;;) {
    // One quick try, then a wait that takes a filled buffer as soon as it
    // is posted; every 10 ms the state is looked at again.
    const int got = sema_trywait(iokey(), 1, filled) == 0 ? 0 : sema_timedwait(iokey(), filled, 10);
    int32_t& start = sort_cntl->output_buffer_ready_start[s - 1];
    // A count taken with the ring empty was a wake-up (wake_stream): the
    // event process puts each buffer into the ring before it posts it.
    const bool woken = got == 0 && zqring::entries(&start, &sort_cntl->output_buffer_ready_end[s - 1],
                                                   SORT_OUTPUT_RING_SLOTS) == 0;
    if (got != 0 || woken) {
      if (run_state() != HS_GOING || asked_to_leave(s)) {
        std::printf("Output handler: mainloopend\n");
        return;
      }
      if (got < 0) wait_msecs(10);  // the set is gone: no busy loop
      continue;
    }
    const sort_addr buffer = sort_cntl->output_buffer_ready[s - 1][start];
    const int n = sort_cntl->output_data_length[s - 1][start];
    // What the event process left in the ring is checked before use.
    if (!stream_buffer(s, buffer) || n < 0 || n > SORT_BUFFER_SIZE - TS_BLOCK_HEADER_SIZE) {
      std::printf("Output stream %d: buffer %x length %d in the ready ring is not the stream's, dropped\n", s,
                  static_cast<unsigned>(buffer), n);
      zqhost::store(&start, (start + 1) % SORT_OUTPUT_RING_SLOTS);
      if (stream_buffer(s, buffer)) give_back(s, buffer);
      ++sort_cntl->event_statistics.internal_error;
      continue;
    }
    char* data = reinterpret_cast<char*>(static_cast<uintptr_t>(buffer));
    const int bytes = n + TS_BLOCK_HEADER_SIZE;
    errno = 0;
    const int written = st.write(s, data, bytes);
    // A disc plug-in writes the whole block length, at least the bytes given.
    if (written >= bytes) {
      zqhost::store(&start, (start + 1) % SORT_OUTPUT_RING_SLOTS);
      ++r.first_block;
      ++r.data_record.start_block;
      ++r.blocks_processed;
      give_back(s, buffer);
      if (sort_cntl->output_trace > 2)
        std::printf("Output stream %d buffer %p length %x\n", s, static_cast<void*>(data), static_cast<unsigned>(n));
      if (r.data_record.start_block > r.last_block) {
        end_file(s, 0);
        return;
      }
      continue;
    }
    // A failed write, a short one included: the buffer stays queued for
    // the next file.
    int err = errno;
    if (written < 0) {
      std::perror("OutputHandler Write");
    } else if (written > 0) {
      std::printf("OutputHandler Write: stream %d wrote %d of %d bytes\n", s, written, bytes);
    }
    const bool full = r.handler == DISC_HANDLER && written < 0 && (err == EFBIG || err == ENOSPC);
    zqhost::store(&r.stream_state, full ? err : written == 0 ? EFBIG : 1);
    set_run_state(HS_STOPPED);
    sema_post(iokey(), filled);
    end_file(s, full ? 0 : written);
    return;
  }
}

}  // namespace

void wake_stream(int s) { sema_post(iokey(), BUFSEM_OUTPUT_FILLED1 - 1 + s); }

void put_completed(int s) {
  const output_stream_struct& r = record(s);
  char line[400];
  std::snprintf(line, sizeof line, "Output stream %d file (%.12s) %.200s completed: upto block %d\n", s,
                r.current_volume, r.current_file, r.first_block);
  sort_message(line, 0);
}

void* stream_thread(void* arg) {
  auto* r = static_cast<output_stream_struct*>(arg);
  const int s = r->stream;
  zqhost::guard_thread();
  stream_pid[s - 1] = static_cast<int>(getpid());
  zqhost::store(&r->tid, zqhost::thread_id());
  zqhost::store(&streams[s - 1].entered, zqhost::load(&r->tid));
  zqhost::announce();
  std::printf("Output thread entered: strptr %p stream %d (pid %d) ...\n", static_cast<void*>(r), s,
              stream_pid[s - 1]);
  if (!load(s)) {
    // A refused load is answered at once: the scheduler's command thread
    // would otherwise wait for it.
    reply(-1);
    zqhost::store(&r->tid, 0);
    zqhost::announce();
    return nullptr;
  }
  reply(1);
  r->blocks_processed = 0;
  Stream& st = streams[s - 1];
  while (!asked_to_leave(s)) {
    if (run_state() != HS_GOING) {
      // About a second, ended early by a change of state; an open file is
      // flushed at once when the process is flushing.
      const int was = run_state();
      if (was != HS_FLUSHING || output_file_open[s - 1] == 0)
        zqhost::await([&] { return run_state() != was || asked_to_leave(s); }, 1000);
      const int now = run_state();
      if (now == HS_FLUSHING && output_file_open[s - 1] != 0) {
        st.flush(s);
        __atomic_store_n(&output_file_open[s - 1], 0, __ATOMIC_RELEASE);
        put_completed(s);
        zqhost::announce();
      }
      if (now == HS_EXITING) break;
      continue;
    }
    if (__atomic_exchange_n(&newrunfile[s - 1], 0, __ATOMIC_ACQ_REL) != 0 && output_file_open[s - 1] != 0) {
      st.close(s);
      put_completed(s);
      __atomic_store_n(&output_file_open[s - 1], 0, __ATOMIC_RELEASE);
    }
    if (output_file_open[s - 1] == 0) {
      const Open opened = open_next(s);
      if (opened == Open::Finished) {
        zqhost::await([&] { return run_state() != HS_GOING || asked_to_leave(s); }, 100);
        continue;
      }
      if (opened == Open::Failed) {
        send("<o error %d open", s);
        if (sort_cntl->output_trace > 0) std::printf("Output %d: file open error\n", s);
        std::printf("Output handler: mainloopend\n");
        continue;
      }
    }
    write_loop(s);
  }
  zqhost::store(&r->tid, 0);
  zqhost::announce();
  return nullptr;
}

bool stop_stream_thread(int s, int seconds) {
  Stream& st = streams[s - 1];
  if (!st.started) return true;
  __atomic_store_n(&st.leave, 1, __ATOMIC_RELEASE);
  zqhost::announce();
  const output_stream_struct& r = record(s);
  if (!zqhost::await([&] { return zqhost::load(&r.tid) == 0; }, seconds * 1000)) {
    std::printf("Output stream %d: thread %x did not leave\n", s, static_cast<unsigned>(zqhost::load(&r.tid)));
    return false;
  }
  pthread_join(st.thread, nullptr);
  st.started = false;
  __atomic_store_n(&st.leave, 0, __ATOMIC_RELEASE);
  return true;
}

}  // namespace zqoutput
