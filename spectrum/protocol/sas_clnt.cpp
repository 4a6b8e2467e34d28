/*
 * Creates UDP RPC clients for a program at version SAS_VERS, for a given address or for a loopback
 * port with Unix credentials.
 */
#include "sas_clnt.h"

#include <arpa/inet.h>

namespace sasproto {

CLIENT* udp_client(const struct sockaddr_in& server, u_long program) {
  struct sockaddr_in addr = server;
  int sock = RPC_ANYSOCK;
  // Wait between resends; the total time limit is given with each call.
  struct timeval retry {1, 0};
  return clntudp_bufcreate(&addr, program, SAS_VERS, retry, &sock, SAS_SOCKET_BUFFER, SAS_SOCKET_BUFFER);
}

CLIENT* loopback_client(int port, u_long program) {
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CLIENT* c = udp_client(addr, program);
  if (c) c->cl_auth = authunix_create_default();
  return c;
}

}  // namespace sasproto
