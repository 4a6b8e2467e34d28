// The loader of the user's sort code (command 10, sortevent_loader), the
// process initialisation after each load (local_init), and the run of the
// user code (event_stream_handler).
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handler_host.h"
#include "libzqsort.h"
#include "zqevent.h"

namespace zqevent {

namespace {

// Handle of the loaded user object, null when none is open. It stays set when a required entry is
// missing, so the next load closes that object before opening another.
void* user_object = nullptr;
pthread_t stream_thread{};
// True from a successful pthread_create until load_user_code has joined the thread, so
// stream_thread is joined once per start.
bool stream_thread_started = false;

int syskey() { return sort_cntl->zqsort_syssemkey; }

// After this user_code_loaded() is false, and an initialise command finds no event_init_ptr and
// counts that as success. It has to run before the object closes, since these pointers lead into
// it.
void clear_entries() {
  perform_autogain_ptr = nullptr;
  event_exec_ptr = nullptr;
  event_init_ptr = nullptr;
  discspecbase_ptr = nullptr;
  discspecblocks_ptr = nullptr;
  autogain_period_ptr = nullptr;
  specnames_ptr = nullptr;
}

// Binds the entry `name`; false (printed) when a required one is missing.
template <class T>
bool bind(T& slot, const char* name, bool required) {
  // The slot is written even when nothing is found, so a missing optional entry leaves it null.
  slot = reinterpret_cast<T>(zqhost::find_entry(user_object, name));
  if (slot != nullptr || !required) return true;
  std::printf("Dynload: Function %s does not exist\n", name);
  return false;
}

// A table of `entries` pointers: allocated on the first load, cleared on
// every load; false when it cannot be had.
bool table(void**& t, size_t entries, const char* failure) {
  if (t == nullptr) t = static_cast<void**>(std::calloc(entries, sizeof(void*)));
  if (t == nullptr) {
    sort_message(failure, 1);
    return false;
  }
  // The allocation is kept from load to load, so without this the table would still hold the
  // pointers stored under the previous user code.
  std::memset(t, 0, entries * sizeof(void*));
  return true;
}

void local_init() {
  sortlog_OK = 1;
  if (qx_init() < 0) {
    std::fprintf(stderr, ">>>unable to access spectrum server... exiting\n");
    close_down_process(8, true);
  }
  autogain_init();
  current_stream = 1;
  clear_flush_hooks();
  if (!table(simples, SORT_SIMPLES_ENTRIES, "Event handler local_init: Error: not enough memory for simples array\n") ||
      !table(simples_addr, SORT_SIMPLES_ENTRIES,
             "Event handler local_init; Error: not enough memory for simples_addr array\n") ||
      !table(groups, SORT_GROUPS_ENTRIES, "Event handler local_init; Error: not enough memory for  groups array\n") ||
      !table(groups_addr, SORT_GROUPS_ENTRIES,
             "Event handler local_init; Error: not enough memory for  groups_addr array\n"))
    close_down_process(8, true);
  stats = &sort_cntl->event_statistics;
  std::memset(stats, 0, sizeof *stats);
  // The counters the block functions count into, until the user code points
  // them elsewhere: the statistics record's, by stream.
  blocks_input = &stats->blocks_read1;
  blocks_output = &stats->blocks_output1;
  events_input = &stats->events_read1;
  events_output = &stats->events_output1;
  // The table has just been cleared, so stream starts out null.
  stream = static_cast<wordstruct*>(simples[16384]);
  ZQ_randinit();
  eventbuf = nullptr;
}

void* stream_thread_main(void* record) {
  zqhost::guard_thread();
  auto* r = static_cast<event_stream_struct*>(record);
  // Stored before the user code runs, because load_user_code polls tid to learn that the thread is
  // up.
  zqhost::store(&r->tid, zqhost::thread_id());
  event_stream_handler(r);
  return nullptr;
}


}  // namespace

// Both conditions count: a load drops the flag first and sets it last, and the pointer is null
// until every required entry has been found.
bool user_code_loaded() { return zqhost::load(&sort_cntl->event_handler_loaded) != 0 && event_exec_ptr != nullptr; }

void event_stream_handler(event_stream_struct* record) {
  std::printf("Event thread: strptr %p ...\n", static_cast<void*>(record));
  // decode_command reads this flag in the single-stream case: while it is 1, a load command is
  // posted again for later and a go command does not start the user code a second time.
  __atomic_store_n(&event_exec_loaded, 1, __ATOMIC_RELEASE);
  const int r = event_exec_ptr != nullptr ? event_exec_ptr() : 0;
  if (r != 0) sort_message("Event handler: Error exit\n", 0);
  __atomic_store_n(&event_exec_loaded, 0, __ATOMIC_RELEASE);
  if (sort_cntl->event_streams_inuse >= 2) {
    // Zero tells load_user_code that the user code has returned, so it comes after the last use of
    // the object's code. With one stream no thread is waited for and tid is left alone.
    zqhost::store(&record->tid, 0);
    std::printf("Event: thread %x  exiting ...\n", static_cast<unsigned>(zqhost::thread_id()));
  }
}

// Returns 1 on success, -1 when the load is refused or fails, and the negated error number when
// the thread cannot be created, so error 11 comes back as -11. decode_command sends this value as
// the reply and, with one stream, starts the user code only on 1.
int load_user_code() {
  // The user code of a previous load leaves first (its get_block returns 0).
  if (stream_thread_started) {
    __atomic_store_n(&event_rerun_state, 1, __ATOMIC_RELEASE);
    int waited = 0;
    // At most 20 waits. If tid is still set after that, the load is refused with the old object
    // left open, because closing it would unmap code that is still running.
    while (zqhost::load(&sort_cntl->event[0].tid) != 0 && waited < 20) {
      zq_long_wait(1000);
      ++waited;
    }
    __atomic_store_n(&event_rerun_state, 0, __ATOMIC_RELEASE);
    if (zqhost::load(&sort_cntl->event[0].tid) != 0) {
      std::printf("Event handler: the user code still runs; the load is refused\n");
      return -1;
    }
    pthread_join(stream_thread, nullptr);
    stream_thread_started = false;
  }
  if (sema_lock(syskey(), SYSSEM_LOAD_LOCK) != 0) {
    std::printf("Load_handler: the plug-in load lock is gone\n");
    return -1;
  }
  // From here until the end of the load user_code_loaded() is false, so a go command starts
  // nothing, also after a failed load.
  zqhost::store(&sort_cntl->event_handler_loaded, 0);
  clear_entries();
  if (user_object != nullptr) {
    // The old code's localdata segment goes with it.
    disconnect_localdata_segment();
    zqhost::close_object(user_object);
    user_object = nullptr;
  }
  char path[160], error[512];
  if (sort_cntl->event_trace >= 2)
    std::printf("Load_handler: %.*s.so ...\n", static_cast<int>(strnlen(sort_cntl->event_loadname, 128)),
                sort_cntl->event_loadname);
  // RTLD_NOW makes an unresolved function fail here with a message instead of in the middle of a
  // run. RTLD_GLOBAL offers the object's symbols to objects loaded later.
  user_object = zqhost::open_object(sort_cntl->event_loadname, sizeof sort_cntl->event_loadname,
                                    RTLD_NOW | RTLD_GLOBAL, path, sizeof path, error, sizeof error);
  if (user_object == nullptr) {
    std::printf("\nDlopen: %s\n\n", error);
    sema_unlock(syskey(), SYSSEM_LOAD_LOCK);
    return -1;
  }
  // The required entries are collected in locals, so the globals stay null unless all of them
  // exist. The optional ones go straight into their globals, and clear_entries() resets them if a
  // later bind fails.
  int (*perform)(void) = nullptr;
  int (*exec)(void) = nullptr;
  int (*init)(void) = nullptr;
  int* period = nullptr;
  const bool bound = bind(perform, "perform_autogain", true) && bind(exec, "event_exec", true) &&
                     bind(init, "event_init", true) && bind(discspecbase_ptr, "discspecbase", false) &&
                     bind(discspecblocks_ptr, "discspecblocks", false) && bind(period, "autogain_period", true) &&
                     bind(specnames_ptr, "specnames", false);
  if (!bound) {
    clear_entries();
    sema_unlock(syskey(), SYSSEM_LOAD_LOCK);
    return -1;
  }
  perform_autogain_ptr = perform;
  event_exec_ptr = exec;
  event_init_ptr = init;
  autogain_period_ptr = period;
  sema_unlock(syskey(), SYSSEM_LOAD_LOCK);
  std::snprintf(linenumber_file, sizeof linenumber_file, "sortfile");
  // Needs to come before the thread starts, since it resets the tables, counters and eventbuf that
  // the user code works with.
  local_init();
  int result = 1;
  if (sort_cntl->event_streams_inuse >= 2) {
    event_stream_struct& r = sort_cntl->event[0];
    if (sort_cntl->event_trace != 0) std::printf("Event handler: stream %d ...\n", r.stream);
    const int rc = pthread_create(&stream_thread, nullptr, stream_thread_main, &r);
    if (rc != 0) {
      std::printf("Event stream %d: Creating thread: %s\n", r.stream, zqhost::thread_error(rc));
      result = -rc;
    } else {
      stream_thread_started = true;
      // Waits up to about a second, 100 times 10 ms, for the thread to store its id. Running out
      // of time is no error; the line below then prints 0.
      for (int i = 0; i < 100 && zqhost::load(&r.tid) == 0; ++i) wait_msecs(10);
      std::printf("Event handler: stream %d thread ID %x\n", r.stream, static_cast<unsigned>(zqhost::load(&r.tid)));
    }
  }
  zqhost::store(&sort_cntl->event_handler_loaded, 1);
  return result;
}

}  // namespace zqevent
