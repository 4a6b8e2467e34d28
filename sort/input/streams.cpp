// The data path of each input stream: its input thread and its translator
// thread, and the block hand-off the translator calls.
//
// Not built yet: the threads keep the contract of zqinput.h (thread ids,
// leaving on Exiting or on a reload, the restart answer, the set-position
// request while stopped) but open no file and read no block; the hand-off
// gives no block.  The data path replaces this file.
#include <cstdio>

#include "handler_host.h"
#include "zqinput.h"

namespace zqinput {

namespace {

int iokey() { return sort_cntl->zqsort_iosemkey; }

bool leave_asked(const input_stream_struct& r) {
  return run_state() == HS_EXITING ||
         (__atomic_load_n(&input_rerun_state, __ATOMIC_ACQUIRE) != 0 && zqhost::load(&r.command_action) == kActionLeave);
}

}  // namespace

void data_path_init() {}

void new_record_assigned(int) {}

void* input_thread(void* arg) {
  auto* r = static_cast<input_stream_struct*>(arg);
  zqhost::guard_thread();
  const int s = r->stream;
  r->blocks_processed = 0;
  zqhost::store(&r->in_tid, zqhost::thread_id());
  std::printf("Input thread entered: strptr %p stream %d ...\n", static_cast<void*>(r), s);
  for (;;) {
    if (run_state() == HS_EXITING) {
      if (plugin.flush != nullptr) plugin.flush(s, 1);
      zqhost::store(&r->command_action, 0);
      break;
    }
    if (__atomic_load_n(&input_restart, __ATOMIC_ACQUIRE) != 0) {
      if (plugin.flush != nullptr) plugin.flush(s, 0);
      r->blocks_processed = 0;
      inbuf = nullptr;
      if (__atomic_exchange_n(&restart_by_command, 0, __ATOMIC_ACQ_REL) != 0)
        zqhost::answer(&sort_cntl->input_command, SYSSEM_INPUT_ANSWER, 1);
      __atomic_store_n(&input_restart, 0, __ATOMIC_RELEASE);
      continue;
    }
    const int woken = sema_timedwait(iokey(), s, 100);
    if (woken < 0) wait_msecs(100);  // the set is gone: no busy loop
    if (woken != 0) continue;
    if (leave_asked(*r)) break;
    if (run_state() == HS_STOPPED && zqhost::load(&r->command_action) == kActionSetpos) {
      if (plugin.setpos != nullptr) plugin.setpos(s, zqhost::load(&sort_cntl->input_command_data));
      zqhost::store(&r->stream_state, 0);
    }
    zqhost::store(&r->command_action, 0);
  }
  zqhost::store(&r->in_tid, 0);
  return nullptr;
}

void* translator_thread(void* arg) {
  auto* r = static_cast<input_stream_struct*>(arg);
  zqhost::guard_thread();
  const int s = r->stream;
  zqhost::store(&r->tr_tid, zqhost::thread_id());
  std::printf("Input translator thread entered: strptr %p stream %d ...\n", static_cast<void*>(r), s);
  while (run_state() != HS_EXITING && __atomic_load_n(&threads[s - 1].translator_leave, __ATOMIC_ACQUIRE) == 0)
    wait_msecs(10);
  zqhost::store(&r->tr_tid, 0);
  return nullptr;
}

}  // namespace zqinput

extern "C" {

int input_get_next_block(int) { return zqinput::run_state() == HS_EXITING ? -1 : 0; }

int input_return_block(int) {
  inbuf = nullptr;
  return 0;
}

}  // extern "C"
