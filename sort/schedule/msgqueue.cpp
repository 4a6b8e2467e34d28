// The message-queue command channel.  The reader thread only moves command
// texts from the queue to a list and wakes the command thread through an
// eventfd; the commands run on the command thread like every SOAP request.
// The queue's mode (0600) lets only the sort's own user and root send: its
// commands are the sort's own user's (the peer the commands see).
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_objects.h"
#include "msgqueue.h"
#include "scheduler.h"
#include "server_shell.h"
#include "sort_msgcomms.h"

namespace zqsched {

namespace {

static_assert((SORT_IPC_MODE & 077) == 0, "the queue's commands are taken as the sort's own user's");

int qid = -1;
int wake = -1;
pthread_t reader;
bool reader_running = false;
std::mutex pending_lock;
std::deque<std::string> pending;

// Longest message the reader takes whole; a longer one is cut (and refused
// as too long, like any command above 255 characters).
constexpr size_t kReceiveMax = 8192;

void* reader_main(void* arg) {
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  std::vector<char> buffer(sizeof(long) + kReceiveMax);
  for (;;) {
    ssize_t n = msgrcv(id, buffer.data(), kReceiveMax, MSGCOMMS_COMMAND, MSG_NOERROR);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the queue is gone
    }
    {
      std::lock_guard<std::mutex> hold(pending_lock);
      pending.emplace_back(buffer.data() + sizeof(long), static_cast<size_t>(n));
    }
    uint64_t one = 1;
    ssize_t w = write(wake, &one, sizeof one);
    (void)w;
  }
  return nullptr;
}

void send_reply(const char* text) {
  msgcomms reply{};
  reply.mtype = MSGCOMMS_REPLY;
  size_t n = strnlen(text, MSGCOMMS_TEXT);
  std::memcpy(reply.mtext, text, n);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (msgsnd(qid, &reply, n, IPC_NOWAIT) == 0) return;
    if (errno != EAGAIN) break;
    // A full queue holds replies nobody took: they are dropped, as every
    // client empties old replies before it sends anyway.
    msgcomms old{};
    while (msgrcv(qid, &old, MSGCOMMS_TEXT, MSGCOMMS_REPLY, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
  }
  std::perror("Comms msgsnd");
}

}  // namespace

void queue_remove_stale(int key) {
  std::string why;
  plosk::ipc::remove_own_set(plosk::ipc::Kind::kQueue, static_cast<key_t>(key), why);
}

bool queue_open(int key) {
  // Made exclusively, a stale queue of this user removed first: a queue of
  // another user's under the key is refused.
  std::string why;
  qid = plosk::ipc::create_set(plosk::ipc::Kind::kQueue, static_cast<key_t>(key), 0, SORT_IPC_MODE, why);
  if (qid < 0) {
    std::printf("Comms msgget: %s\n", why.c_str());
    return false;
  }
  wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    std::perror("Comms eventfd");
    msgctl(qid, IPC_RMID, nullptr);
    qid = -1;
    return false;
  }
  return true;
}

bool queue_start_reader() {
  if (qid < 0) return false;
  if (pthread_create(&reader, nullptr, reader_main, reinterpret_cast<void*>(static_cast<intptr_t>(qid))) != 0) {
    std::perror("Comms reader thread");
    return false;
  }
  reader_running = true;
  return true;
}

int queue_wake_fd() { return wake; }

void queue_serve_pending() {
  uint64_t count = 0;
  ssize_t r = read(wake, &count, sizeof count);
  (void)r;
  plosk::server::Peer sender;
  sender.local = true;
  sender.uid = static_cast<int>(geteuid());
  const plosk::server::PeerScope scope(sender);
  for (;;) {
    std::string text;
    {
      std::lock_guard<std::mutex> hold(pending_lock);
      if (pending.empty()) return;
      text = std::move(pending.front());
      pending.pop_front();
    }
    send_reply(run_command(text.data(), text.size()));
  }
}

void queue_close() {
  if (qid >= 0) {
    msgctl(qid, IPC_RMID, nullptr);
    qid = -1;
  }
  if (reader_running) {
    pthread_join(reader, nullptr);
    reader_running = false;
  }
  if (wake >= 0) {
    close(wake);
    wake = -1;
  }
}

}  // namespace zqsched
