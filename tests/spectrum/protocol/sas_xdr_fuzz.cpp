// Fuzz entry point of the spectrum access protocol's XDR routines: the
// first byte chooses a message (argument or result of a procedure), the rest
// is decoded as it.  Whatever decodes keeps the protocol's bounds: it encodes
// again into no more bytes than it was decoded from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sas_dispatch.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void round_trip(const uint8_t* data, size_t size, bool_t (*f)(XDR*, T*)) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<u_int>(size), XDR_DECODE);
  T v;
  std::memset(&v, 0, sizeof v);
  if (f(&x, &v)) {
    const u_int used = XDR_GETPOS(&x);
    check(used <= size);
    std::vector<char> out(used + 4);
    XDR e;
    xdrmem_create(&e, out.data(), used, XDR_ENCODE);
    check(f(&e, &v));
    check(XDR_GETPOS(&e) <= used);
    xdr_destroy(&e);
  }
  xdr_free(sas_xdrproc(f), reinterpret_cast<char*>(&v));
  xdr_destroy(&x);
}

using Decoder = void (*)(const uint8_t*, size_t);

#define SAS_DECODERS(proc, argt, rest, fn)                                \
  [](const uint8_t* d, size_t n) { round_trip<argt>(d, n, xdr_##argt); }, \
      [](const uint8_t* d, size_t n) { round_trip<rest>(d, n, xdr_##rest); },
const Decoder kDecoders[] = {SAS_PROCEDURE_LIST(SAS_DECODERS)};
#undef SAS_DECODERS

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No message of the protocol is longer than a datagram of its sockets.
  if (size < 1 || size > SAS_SOCKET_BUFFER + 1) return 0;
  kDecoders[data[0] % (sizeof kDecoders / sizeof kDecoders[0])](data + 1, size - 1);
  return 0;
}
