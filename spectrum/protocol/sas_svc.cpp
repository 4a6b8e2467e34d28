/*
 * Measures the waiting datagram before the RPC library receives it and keeps the length in one
 * variable, which within_datagram later compares with the decoder's position.
 */
#include "sas_svc.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace {
size_t current_length = 0;
}

namespace sasproto {

void prepare_receive(SVCXPRT* transport, size_t buffer_size) {
  current_length = 0;
  if (!transport) return;
  char probe;
  // MSG_TRUNC gives the full length although one byte is read; MSG_PEEK leaves the datagram
  // queued.
  const ssize_t n = recv(transport->xp_fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  current_length = n > 0 ? std::min(static_cast<size_t>(n), buffer_size) : 0;
  // The UDP transport keeps its receive buffer in xp_p1.
  if (transport->xp_p1) memset(transport->xp_p1, 0, buffer_size);
}

size_t datagram_length() { return current_length; }

}  // namespace sasproto
