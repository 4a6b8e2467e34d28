// The command thread: handler messages and message-queue commands until
// close-down, each under the command lock, so that they run strictly one at
// a time with the SOAP requests the server shell serves.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "command_thread.h"
#include "msgqueue.h"
#include "scheduler.h"

namespace zqsched {

namespace {

// Wakes the command thread as a handler message comes: it blocks on system
// semaphore 9 and gives the count straight back (whoever takes handler
// messages still finds it there), writes `wake`, then waits until the
// message has been taken before it looks for the next.
void* message_watcher(void* arg) {
  const int wake = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  const int key = sort_cntl->zqsort_syssemkey;
  while (!closing_down_received) {
    const int got = sema_timedwait(key, SYSSEM_MESSAGE_WAITING, 100);
    if (got < 0) wait_msecs(100);  // the set is gone: no busy loop
    if (got != 0) continue;
    sema_post(key, SYSSEM_MESSAGE_WAITING);
    const uint64_t one = 1;
    ssize_t w = write(wake, &one, sizeof one);
    (void)w;
    while (!closing_down_received && sema_timedwaitzero(key, SYSSEM_MESSAGE_WAITING, 100) == 1) {
    }
  }
  return nullptr;
}

}  // namespace

void* command_thread(void*) {
  std::printf("Command thread entered: ID= %x ...\n", static_cast<unsigned>(syscall(SYS_gettid)));
  // Queue commands and handler messages each wake the thread at once; the
  // time-out (100 ms) leaves it to reap the handlers and see a close-down.
  const int message_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  pthread_t watcher{};
  const bool watching =
      message_wake >= 0 &&
      pthread_create(&watcher, nullptr, message_watcher, reinterpret_cast<void*>(static_cast<intptr_t>(message_wake))) ==
          0;
  if (!watching) std::perror("Scheduler message watcher");
  while (!closing_down_received) {
    pollfd fds[2] = {{queue_wake_fd(), POLLIN, 0}, {watching ? message_wake : -1, POLLIN, 0}};
    poll(fds, 2, watching ? 100 : 10);
    if (closing_down_received) break;
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      ssize_t r = read(message_wake, &count, sizeof count);
      (void)r;
    }
    std::lock_guard<std::mutex> hold(command_lock);
    reap_handlers();
    if (sema_trywait(sort_cntl->zqsort_syssemkey, watching ? 0 : 1, SYSSEM_MESSAGE_WAITING) == 0) {
      handle_message(false);
      run_deferred_work();
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) queue_serve_pending();
  }
  std::printf("Scheduler command thread exit ...\n");
  if (watching) pthread_join(watcher, nullptr);
  if (message_wake >= 0) close(message_wake);
  if (!closing_down_received) wake_main();
  return nullptr;
}

}  // namespace zqsched
