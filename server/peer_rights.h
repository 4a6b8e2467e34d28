// Whose rights a root server writes with at the word of the request being
// served: the local peer's, when it is a user other than root and the
// server's own (see trusted_files.h, FileRights).
#pragma once

#include <unistd.h>

#include <cstdint>

#include "server_shell.h"

namespace plosk::server {

// A local peer's uid when it is neither root nor this process's user; 0
// (the server's own rights) for those, for a remote peer (trusted as the
// allowed hosts list it) and where no request is served (a command the
// server gives itself).
inline uint32_t commanding_writer() {
  const Peer* peer = current_peer();
  if (peer == nullptr || !peer->local || peer->uid <= 0 || static_cast<uid_t>(peer->uid) == geteuid()) return 0;
  return static_cast<uint32_t>(peer->uid);
}

}  // namespace plosk::server
