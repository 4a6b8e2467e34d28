// Clients of the spectrum access protocol over UDP, with the socket buffers
// of the servers.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>

#include "sas_protocol.h"

namespace sasproto {

// A UDP client of the program at `server` (retries every second), without
// credentials of its own; null when the client cannot be made.
CLIENT* udp_client(const struct sockaddr_in& server, u_long program);

// A client of a server on this host (127.0.0.1) carrying the caller's Unix
// credentials.
CLIENT* loopback_client(int port = SAS_PELLORIN_PORT, u_long program = SAS_PELLORIN_PROG);

}  // namespace sasproto
