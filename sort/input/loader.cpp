// The plug-in loader of ZQsortInput (command 10): the running stream threads
// leave, the old object is closed, the new one opened with immediate
// binding, its entries bound by name, its init called, and the stream
// threads started on it.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "handler_host.h"
#include "zqinput.h"

namespace zqinput {

namespace {

int syskey() { return sort_cntl->zqsort_syssemkey; }

// Binds `name` into `slot`; a missing entry is reported and stays null.
template <class Fn>
void bind(Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(zqhost::find_entry(plugin.handle, name));
  if (slot == nullptr) std::printf("Dynload: Function %s does not exist\n", name);
}


void unload() {
  if (plugin.handle != nullptr) zqhost::close_object(plugin.handle);
  plugin = Plugin{};
}

// Waits up to `ms` for `pred`; the stream threads announce their entry and
// their end.
template <class Pred>
bool wait_for(Pred pred, long ms) {
  return zqhost::await(pred, static_cast<int>(ms));
}

// Starts the input and the translator thread of `stream`; false when one
// cannot be started (printed).
bool start_threads(int stream) {
  input_stream_struct& r = stream_record(stream);
  StreamThreads& t = threads[stream - 1];
  std::printf("Input handler: Thread %d create %x...\n", stream, static_cast<unsigned>(zqhost::thread_id()));
  t.translator_leave = 0;
  int rc = pthread_create(&t.input, nullptr, input_thread, &r);
  if (rc != 0) {
    std::printf("Input stream %d: Creating input thread: %s\n", stream, zqhost::thread_error(rc));
    return false;
  }
  t.input_started = true;
  rc = pthread_create(&t.translator, nullptr, translator_thread, &r);
  if (rc != 0) {
    std::printf("Input stream %d: Creating translator thread: %s\n", stream, zqhost::thread_error(rc));
    return false;
  }
  t.translator_started = true;
  // Each thread records its id as it starts.
  wait_for([&] { return zqhost::load(&r.in_tid) != 0 && zqhost::load(&r.tr_tid) != 0; }, 1000);
  std::printf("Input handler: stream %d thread ID %x translator ID %x\n", stream,
              static_cast<unsigned>(zqhost::load(&r.in_tid)), static_cast<unsigned>(zqhost::load(&r.tr_tid)));
  return true;
}

}  // namespace

bool stop_stream_threads(int seconds) {
  bool all_gone = true;
  for (int s = 1; s <= kStreams; ++s) {
    StreamThreads& t = threads[s - 1];
    if (!t.input_started && !t.translator_started) continue;
    input_stream_struct& r = stream_record(s);
    zqhost::store(&r.command_action, kActionLeave);
    __atomic_store_n(&t.translator_leave, 1, __ATOMIC_RELEASE);
    sema_post(sort_cntl->zqsort_iosemkey, s);
    const bool gone = wait_for([&] { return !stream_threads_running(s); }, static_cast<long>(seconds) * 1000);
    zqhost::store(&r.command_action, 0);
    if (!gone) {
      std::printf("Input stream %d: thread did not leave (input %x translator %x)\n", s,
                  static_cast<unsigned>(zqhost::load(&r.in_tid)), static_cast<unsigned>(zqhost::load(&r.tr_tid)));
      all_gone = false;
      continue;
    }
    if (t.input_started) pthread_join(t.input, nullptr);
    if (t.translator_started) pthread_join(t.translator, nullptr);
    t.input_started = t.translator_started = false;
  }
  return all_gone;
}

void load_plugin() {
  __atomic_store_n(&input_rerun_state, 1, __ATOMIC_RELEASE);
  statistics_entry = builtin_statistics;
  // The object is never closed under a thread that may still run its code.
  const bool stopped = stop_stream_threads(20);
  __atomic_store_n(&input_rerun_state, 0, __ATOMIC_RELEASE);
  if (!stopped) {
    std::printf("Load_handler: the stream threads still run; the loaded plug-in is kept\n");
    return;
  }
  for (int s = 1; s <= kStreams; ++s) take_back_input_buffers(s);
  if (sema_lock(syskey(), SYSSEM_LOAD_LOCK) != 0) {
    std::printf("Load_handler: the plug-in load lock is gone\n");
    return;
  }
  unload();
  native_handler = 0;
  translated_block_hwm = SORT_TRANSLATED_BLOCK_HWM;  // a plug-in may have lowered it
  char path[160], error[512];
  if (sort_cntl->input_trace > 1)
    std::printf("Load_handler: %.*s.so ...\n", static_cast<int>(strnlen(sort_cntl->input_loadname, 128)),
                sort_cntl->input_loadname);
  plugin.handle = zqhost::open_object(sort_cntl->input_loadname, sizeof sort_cntl->input_loadname, RTLD_NOW, path,
                                      sizeof path, error, sizeof error);
  if (plugin.handle == nullptr) {
    std::printf("Dynload: dlopen %s => error %s\n", path, error);
    sema_unlock(syskey(), SYSSEM_LOAD_LOCK);
    return;
  }
  // The entries decide the contract: translator entries the current one;
  // none, and a read, the older one, whose plug-in is handed the host's
  // input buffers and whose blocks are events already.
  const bool translator_entries = zqhost::find_entry(plugin.handle, "tarquen_translator") != nullptr ||
                                  zqhost::find_entry(plugin.handle, "tarquen_translator_init") != nullptr;
  if (!translator_entries && zqhost::find_entry(plugin.handle, "input_handler_read") == nullptr) {
    std::printf("Load_handler: %s follows neither input plug-in contract: no translator entries, and no "
                "input_handler_read of the older one; not loaded\n",
                path);
    unload();
    sema_unlock(syskey(), SYSSEM_LOAD_LOCK);
    return;
  }
  if (!translator_entries && !older_buffers_present()) {
    std::printf("Load_handler: %s is a plug-in of the older contract, and the control segment gives no input "
                "buffers to hand it; not loaded\n",
                path);
    unload();
    sema_unlock(syskey(), SYSSEM_LOAD_LOCK);
    return;
  }
  plugin.older = !translator_entries;
  bind(plugin.init, "input_handler_init");
  bind(plugin.open, "input_handler_open");
  if (plugin.older)
    bind(plugin.older_read, "input_handler_read");
  else
    bind(plugin.read, "input_handler_read");
  bind(plugin.close, "input_handler_close");
  bind(plugin.setpos, "input_handler_setpos");
  bind(plugin.flush, "input_handler_flush");
  bind(plugin.command, "input_handler_command");
  if (plugin.older) {
    plugin.translator = older_block_translator;
    std::printf("Load_handler: %s follows the older plug-in contract: its blocks are passed on as event blocks\n",
                path);
  } else {
    bind(plugin.translator_init, "tarquen_translator_init");
    bind(plugin.translator, "tarquen_translator");
  }
  plugin.statistics =
      reinterpret_cast<input_handler_statistics_fn>(zqhost::find_entry(plugin.handle, "input_handler_statistics"));
  statistics_entry = plugin.statistics != nullptr ? plugin.statistics : builtin_statistics;
  sema_unlock(syskey(), SYSSEM_LOAD_LOCK);
  // The entries the host calls without looking first must be there.
  const bool reads = plugin.older ? plugin.older_read != nullptr : plugin.read != nullptr;
  if (plugin.init == nullptr || plugin.open == nullptr || !reads || plugin.translator == nullptr) {
    std::printf("Load_handler: %s lacks an entry the input process calls; not loaded\n", path);
    statistics_entry = builtin_statistics;
    unload();
    return;
  }
  // input_buffer_address holds the stream's buffers from the attach on, so
  // an older plug-in's initialisation finds them there.
  const int served = plugin.init();
  if (served < 1) {
    std::printf("Load_handler: %s init returned %d; not loaded\n", path, served);
    statistics_entry = builtin_statistics;
    unload();
    return;
  }
  if (sort_cntl->input_maxstreams > served) sort_cntl->input_maxstreams = served;
  if (sort_cntl->input_streams_inuse > served) sort_cntl->input_streams_inuse = served;
  input_streams_supported_by_handler = 1;
  for (int s = 1; s <= kStreams; ++s) {
    stream_record(s).handler = input_handler_type;
    if (!threads[s - 1].input_started && !start_threads(s)) return;
  }
  zqhost::store(&sort_cntl->input_handler_loaded, 1);
}

}  // namespace zqinput
