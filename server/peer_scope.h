// The shell's own hook for the peer of a request that it identifies only
// when asked (an RPC request over UDP: the lookup costs a round trip to the
// kernel that most requests of a service without a user check never need).
#pragma once

#include <functional>

#include "server_shell.h"

namespace plosk::server {

// While it lives, current_peer() in this thread calls `find` (which keeps
// what it found for the rest of the request).
class LazyPeerScope {
 public:
  explicit LazyPeerScope(const std::function<const Peer*()>& find);
  ~LazyPeerScope();
  LazyPeerScope(const LazyPeerScope&) = delete;
  LazyPeerScope& operator=(const LazyPeerScope&) = delete;

 private:
  const std::function<const Peer*()>* previous_;
  const Peer* saved_;
};

}  // namespace plosk::server
