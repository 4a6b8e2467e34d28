// The socket steps every data-link sender takes: a TCP socket kept off
// descriptor 0 (0 means "not connected" to the senders), socket buffers
// grown in 32 KiB steps, a connect that survives signals, whole sends and
// exact receives.  They print nothing: each sender reports in its own words.
#pragma once

#include <netinet/in.h>

namespace plosk::datalink {

// A new TCP socket (close-on-exec) on a descriptor above 0, or -1 (errno).
int stream_socket();

// Asks for a buffer of 32 KiB, 64 KiB, ... up to `kib` KiB (SO_SNDBUF or
// SO_RCVBUF), stopping at the first refusal; *before and *after get the
// sizes the system reports.  0, or 1 / 2 when reading the size before /
// after failed (errno).
int grow_buffer(int sock, int option, int kib, int* before, int* after);

// connect(), finishing a connect that a signal interrupted.  0, or -1.
int connect_fully(int sock, const sockaddr_in& addr);

// Sends all `length` bytes; *sent counts what went.  `length`, or -1
// (errno; EAGAIN when a send time-out of the socket passed).
int send_all(int sock, const unsigned char* bytes, int length, int* sent);

// Receives exactly `length` bytes: `length`; 0 when the peer closed first
// (*got, when given, tells how many bytes had come); -1 on failure (errno).
// With `wait_when_empty` a non-blocking socket is waited on; without, a
// receive time-out of the socket (EAGAIN) is a failure.
int recv_exact(int sock, unsigned char* bytes, int length, bool wait_when_empty, int* got = nullptr);

}  // namespace plosk::datalink
