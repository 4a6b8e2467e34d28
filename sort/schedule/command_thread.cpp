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

void* command_thread(void*) {
  std::printf("Command thread entered: ID= %x ...\n", static_cast<unsigned>(syscall(SYS_gettid)));
  while (!closing_down_received) {
    pollfd queue{queue_wake_fd(), POLLIN, 0};
    poll(&queue, 1, 10);
    if (closing_down_received) break;
    std::lock_guard<std::mutex> hold(command_lock);
    reap_handlers();
    if (sema_trywait(sort_cntl->zqsort_syssemkey, 1, SYSSEM_MESSAGE_WAITING) == 0) {
      handle_message(false);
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
