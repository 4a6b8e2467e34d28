/*
 * Turns chosen signals into a descriptor to poll: open() blocks and registers them, take() drains
 * those pending and handles them in registration order.
 */
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server_shell.h"

namespace plosk::server {

Signals::~Signals() {
  if (fd_ >= 0) ::close(fd_);
}

bool Signals::open(std::initializer_list<int> answered) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : answered) {
    sigaddset(&set, sig);
    if (std::find(order_.begin(), order_.end(), sig) == order_.end()) order_.push_back(sig);
  }
  // Unblocked, a signal would take its usual disposition instead of waiting for the descriptor.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  const int fd = signalfd(fd_, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  return true;
}

bool Signals::take(const std::function<bool(int)>& handle) {
  if (fd_ < 0) return true;
  std::vector<int> arrived;
  signalfd_siginfo info;
  while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (std::find(arrived.begin(), arrived.end(), sig) == arrived.end()) arrived.push_back(sig);
  }
  // With order_ {SIGTERM, SIGCHLD}, arrivals CHLD, TERM, CHLD give TERM, then CHLD once; a false
  // from handle drops the rest, already read.
  for (int sig : order_)
    if (std::find(arrived.begin(), arrived.end(), sig) != arrived.end() && !handle(sig)) return false;
  return true;
}

}  // namespace plosk::server
