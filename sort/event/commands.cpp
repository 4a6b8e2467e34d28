// The command decoder of ZQsortEvent, used by the command loop and, while
// the user code runs, by get_block (check_commands); the user-variable
// commands on the localdata segment.
#include <cstdio>

#include "handler_host.h"
#include "uservar.h"
#include "zqevent.h"

namespace zqevent {

namespace {

int syskey() { return sort_cntl->zqsort_syssemkey; }

void reply(int value) { zqhost::answer(&sort_cntl->event_command, SYSSEM_EVENT_ANSWER, value); }

}  // namespace

int decode_command(bool* start_user) {
  const int code = zqhost::load(&sort_cntl->event_command);
  const bool one_stream = sort_cntl->event_streams_inuse < 2;
  switch (code) {
    case HC_STATUS:
      zqhost::store(&sort_cntl->event_command_data, stream_state());
      reply(1);
      return 1;
    case HC_GO:
      set_stream_state(HS_GOING);
      reply(1);
      if (one_stream && user_code_loaded() && __atomic_load_n(&event_exec_loaded, __ATOMIC_ACQUIRE) == 0)
        *start_user = true;
      return 1;
    case HC_STOP:
      set_stream_state(HS_STOPPED);
      reply(1);
      return 1;
    case HC_INITIALISE: {
      int r = event_init_ptr != nullptr ? event_init_ptr() : 0;
      if (r != 0) {
        sort_message("Event handler: Setup failure\n", 0);
        // A failure code of 1 would read as success.
        if (r == 1) r = -1;
      }
      reply(r == 0 ? 1 : r);
      return 1;
    }
    case HC_DEVICE: {  // the pass-through word
      const int data = zqhost::load(&sort_cntl->event_command_data);
      if (data < 0)
        zqhost::store(&sort_cntl->event_command_data, pass_through);
      else
        pass_through = data;
      reply(1);
      return 1;
    }
    case HC_FLUSH:
      set_stream_state(HS_FLUSHING);
      sort_flush();
      reply(1);
      return 1;
    case HC_EXIT: {
      const bool was_going = stream_state() == HS_GOING;
      reply(was_going ? -1 : 1);
      set_stream_state(HS_EXITING);
      if (was_going) zq_long_wait(1000);
      std::fflush(stderr);
      zqhost::store(&sort_cntl->event_static_handler_loaded, 0);
      return 1;
    }
    case HC_LOAD: {
      if (one_stream && __atomic_load_n(&event_exec_loaded, __ATOMIC_ACQUIRE) != 0) {
        // Taken again by the command loop once the running user code has
        // returned from get_block.
        sema_post(syskey(), SYSSEM_EVENT_COMMAND);
        return 0;
      }
      if (stream_state() == HS_GOING) {
        std::printf("Event Load command returned %d state %d\n", -1, HS_GOING);
        reply(-1);
        return 1;
      }
      const int r = load_user_code();
      reply(r);
      if (one_stream && r == 1) *start_user = true;
      return 1;
    }
    case HC_PAUSE:
    case HC_RESUME: {
      if (code == HC_RESUME) std::printf("Event resume: state %d\n", stream_state());
      const int next = zqhost::pause_or_resume(code, stream_state());
      if (next >= 0) set_stream_state(next);
      reply(next >= 0 ? 1 : -1);
      return 1;
    }
    default: {
      // User commands; codes below 14 that reach here have no meaning.
      const int n = code - HC_USER_BASE;
      int r = -1;
      if (n == 1 || n == 2)
        r = user_variable(sort_cntl->event_command_message, sizeof sort_cntl->event_command_message, n == 2,
                          localdata, localdata_length, sort_cntl->event_trace >= 2);
      reply(r);
      return 1;
    }
  }
}

}  // namespace zqevent

int zqevent::wait_commands(int ms) {
  const int key = sort_cntl->zqsort_syssemkey;
  const int got = sema_timedwait(key, SYSSEM_EVENT_COMMAND, ms);
  if (got < 0) wait_msecs(static_cast<unsigned>(ms));  // the set is gone: no busy loop
  if (got != 0) return 1;
  bool start_user = false;  // the user code runs already
  return zqevent::decode_command(&start_user);
}

extern "C" int check_commands(void) {
  const int key = sort_cntl->zqsort_syssemkey;
  if (sema_val(key, SYSSEM_EVENT_COMMAND) <= 0) return 1;
  if (sema_trywait(key, 0, SYSSEM_EVENT_COMMAND) != 0) return 1;
  bool start_user = false;  // the user code runs already
  return zqevent::decode_command(&start_user);
}
