// The Euroball event-server farm client: the on-line transport of
// ZQsortInputEuroballOnline.  It opens two UDP sockets per farm host (ports
// 16100 and 16101), keeps one 100-byte request outstanding on each, and
// returns whichever answer arrives, asking the same socket for the next
// buffer as soon as one has been taken.
//
//   glintOpen(stream, hosts, port)   hosts: names separated by blanks or
//                                    newlines (the port is not used): 0, also
//                                    for an empty list; -1 when a host does
//                                    not resolve or a socket cannot be set up
//   glintRead(stream, buffer, max)   waits at most 1 s for an answer: its
//                                    length (cut to `max`), 0 when none came,
//                                    -1 when the receive failed
//   glintClose(stream)               closes every socket: 0
//
// Each socket is connected to its host and port, so that it takes answers
// from that peer only; a host that stalls keeps only its own sockets idle,
// and one that has gone away (its port refuses) costs only its own socket.
#pragma once

extern "C" {

int glintOpen(int stream, const char* hosts, int port);
int glintRead(int stream, void* buffer, int maxsize);
int glintClose(int stream);

}  // extern "C"

namespace farm {

constexpr int kSockets = 16;  // two per host: at most 8 hosts
constexpr int kHosts = kSockets / 2;
constexpr int kRequestBytes = 100;
constexpr int kPorts[2] = {16100, 16101};

// Sends socket `index` its next request: 0, or -1 after which the socket
// is closed and out of the rotation.
int send_request(int index);

// The socket entries, for tests: the descriptor (0: none) of socket i.
int socket_of(int index);

}  // namespace farm
