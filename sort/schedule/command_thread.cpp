// The command thread: handler messages and message-queue commands until
// close-down, each under the command lock, so that they run strictly one at
// a time with the SOAP requests the server shell serves.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "command_thread.h"
#include "msgqueue.h"
#include "scheduler.h"

namespace zqsched {

namespace {

// One handler message: decoded, answered (unless its sender does not wait)
// and the channel freed for the next one.
void handle_message() {
  const int key = sort_cntl->zqsort_syssemkey;
  char text[kReplySize];
  std::snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof sort_cntl->scheduler_command_message) - 1,
                sort_cntl->scheduler_command_message);
  const int source = __atomic_exchange_n(&sort_cntl->scheduler_command_source, 0, __ATOMIC_ACQ_REL);
  if (trace >= 1) std::printf("Handler Command: %s from %d\n", text, source);
  log_message(text, 0);
  const char* answer = "ERROR";
  bool wants_reply = true;
  if (source != 0) {
    wants_reply = decode_handler_message(text);
    sort_cntl->scheduler_command_message[0] = '\0';
    answer = "OK";
  }
  if (wants_reply) {
    log_message(answer, 0);
    std::snprintf(sort_cntl->scheduler_response_message, sizeof sort_cntl->scheduler_response_message, "%s", answer);
    sema_post(key, SYSSEM_REPLY_READY);
    // A sender that died before taking its reply must not hold the channel.
    if (sema_timedwait(key, SYSSEM_REPLY_TAKEN, 10000) != 0) sema_setval(key, SYSSEM_REPLY_READY, 0);
  }
  sema_post(key, SYSSEM_CHANNEL_FREE);
}

}  // namespace

void* command_thread(void*) {
  std::printf("Command thread entered: ID= %x ...\n", static_cast<unsigned>(syscall(SYS_gettid)));
  while (!closing_down_received) {
    pollfd queue{queue_wake_fd(), POLLIN, 0};
    poll(&queue, 1, 10);
    if (closing_down_received) break;
    std::lock_guard<std::mutex> hold(command_lock);
    reap_handlers();
    if (sema_trywait(sort_cntl->zqsort_syssemkey, 1, SYSSEM_MESSAGE_WAITING) == 0) {
      handle_message();
      run_deferred_work();
      continue;
    }
    if ((queue.revents & POLLIN) != 0) queue_serve_pending();
  }
  std::printf("Scheduler command thread exit ...\n");
  if (!closing_down_received) wake_main();
  return nullptr;
}

}  // namespace zqsched
