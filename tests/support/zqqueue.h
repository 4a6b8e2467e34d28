// A client of the sort's message-queue command channel, as the command tool
// of the sort speaks it: stale replies are emptied first, the command goes
// as a type-1 text without a terminating zero, and the type-2 reply is
// polled for with a time-out.
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "sort_msgcomms.h"

namespace zqtest {

// The reply to `text` from the sort whose key file holds `word`;
// "<no queue>" or "<timeout>" when there is none.
inline std::string queue_command(int word, const std::string& text,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const int id = msgget(MSGCOMMS_KEY(word), 0);
  if (id < 0) return "<no queue>";
  msgcomms m{};
  while (msgrcv(id, &m, MSGCOMMS_TEXT, MSGCOMMS_REPLY, IPC_NOWAIT | MSG_NOERROR) >= 0) {
  }
  struct {
    long mtype;
    char mtext[8192];
  } command{};
  command.mtype = MSGCOMMS_COMMAND;
  const size_t n = text.size() < sizeof command.mtext ? text.size() : sizeof command.mtext;
  text.copy(command.mtext, n);
  if (msgsnd(id, &command, n, 0) != 0) return "<send failed>";
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    ssize_t got = msgrcv(id, &m, MSGCOMMS_TEXT, MSGCOMMS_REPLY, IPC_NOWAIT | MSG_NOERROR);
    if (got >= 0) return std::string(m.mtext, static_cast<size_t>(got));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return "<timeout>";
}

}  // namespace zqtest
