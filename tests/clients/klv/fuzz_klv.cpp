// Fuzz entry point of the KLV client's decoders: the XDR filters of every
// reply (the first byte chooses which) and the state-file parser.  Whatever
// decodes must respect the protocol's bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "klv.h"
#include "klv_tools.h"

namespace {

// Converts a typed filter for xdr_free, passing through void (*)() as a neutral function pointer
// type. Decoding itself calls the filter with its real type.
template <class F>
xdrproc_t filter(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// Aborts so that the fuzzer records the input, also in builds where assert is compiled out.
void check(bool ok) {
  if (!ok) std::abort();
}

void check_text(const char* s) { check(s && std::strlen(s) <= KLV_MAX_STRING); }

// Decodes one reply, shows it to inspect only if the filter accepted it, and releases it in either
// case.
template <class T, class F, class C>
void decode(const uint8_t* data, size_t size, F f, C inspect) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<u_int>(size),
                XDR_DECODE);
  T v;
  // XDR filters allocate where they find a null pointer, so the result must start as zeros. It
  // also lets xdr_free handle a reply whose decoding stopped halfway.
  std::memset(&v, 0, sizeof v);
  if (f(&x, &v)) inspect(v);
  xdr_free(filter(f), reinterpret_cast<char*>(&v));
  xdr_destroy(&x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Values 0 to 4 choose a reply filter and 5 the state parser; the choosing byte is then removed
  // from the input.
  const int kind = data[0] % 6;
  ++data;
  --size;
  switch (kind) {
    case 0:
      decode<RTN_VL>(data, size, xdr_RTN_VL, [](const RTN_VL& r) {
        // The list is the valid union member only when the status is KLV_OK.
        if (r.status != KLV_OK) return;
        for (const V_LIST* e = r.RTN_VL_u.ok.list; e; e = e->next) {
          check_text(e->reg);
          check(e->value.OPQUE_len <= KLV_MAX_VALUE);
        }
      });
      break;
    case 1:
      decode<RTN_RL>(data, size, xdr_RTN_RL, [](const RTN_RL& r) {
        if (r.status != KLV_OK) return;
        for (const R_LIST* e = r.RTN_RL_u.ok.list; e; e = e->next) check_text(e->reg);
      });
      break;
    case 2:
      decode<RTN_V>(data, size, xdr_RTN_V, [](const RTN_V& r) {
        if (r.status == KLV_OK) check(r.RTN_V_u.value.OPQUE_len <= KLV_MAX_VALUE);
      });
      break;
    case 3:
      decode<RTN_C>(data, size, xdr_RTN_C, [](const RTN_C&) {});
      break;
    case 4:
      decode<int>(data, size, xdr_int, [](const int&) {});  // the plain status reply
      break;
    default: {
      std::vector<klvStateEntry> entries;
      int line = 0;
      const char* why = nullptr;
      if (klvParseState(std::string(reinterpret_cast<const char*>(data), size), &entries, &line,
                        &why)) {
        // Entries are checked only after the parser accepted the whole text.
        for (const klvStateEntry& e : entries) {
          check(e.port >= 0 && e.port <= 65535);
          check(e.capability.size() == 16);
        }
      }
      break;
    }
  }
  return 0;
}
