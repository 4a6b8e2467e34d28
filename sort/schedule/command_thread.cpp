// The command thread: handler messages, SOAP requests and message-queue
// commands, strictly one at a time, until close-down.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "command_thread.h"
#include "msgqueue.h"
#include "scheduler.h"
#include "soap_service.h"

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
    pollfd fds[2] = {{soap_listen_fd(), POLLIN, 0}, {queue_wake_fd(), POLLIN, 0}};
    poll(fds, 2, 10);
    if (closing_down_received) break;
    reap_handlers();
    if (sema_trywait(sort_cntl->zqsort_syssemkey, 1, SYSSEM_MESSAGE_WAITING) == 0) {
      handle_message();
      run_deferred_work();
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0) queue_serve_pending();
    if ((fds[0].revents & POLLIN) != 0) soap_serve_connection();
  }
  std::printf("Scheduler command thread exit ...\n");
  if (!closing_down_received) wake_main();
  return nullptr;
}

}  // namespace zqsched
