// Helpers for the servers of the spectrum access protocol over the RPC
// library's UDP transport.  The transport decodes against its whole receive
// buffer, not the datagram it received, so a short datagram would be decoded
// with bytes of an earlier request.  Before each receive the server calls
// prepare_receive, and wraps each argument routine in within_datagram, so
// that a request can only ever be decoded from its own bytes.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>

namespace sasproto {

// Records the length of the next datagram waiting on the transport and
// clears the transport's receive buffer (`buffer_size` bytes).
void prepare_receive(SVCXPRT* transport, size_t buffer_size);

// Length of the datagram being served.
size_t datagram_length();

// An argument routine that fails when its decoding went past the datagram.
template <class T, bool_t (*F)(XDR*, T*)>
bool_t within_datagram(XDR* x, T* v) {
  if (!F(x, v)) return FALSE;
  if (x->x_op == XDR_DECODE && XDR_GETPOS(x) > datagram_length()) return FALSE;
  return TRUE;
}

}  // namespace sasproto
