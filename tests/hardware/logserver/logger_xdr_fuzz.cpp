// Fuzz entry point of the message-logger protocol as logserver takes it in:
// the first byte chooses the message (the argument record, or the result a
// client decodes); a decoded argument keeps the protocol's bounds and
// becomes exactly one log line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log_file.h"
#include "logger_protocol.h"

namespace {

using namespace plosk::logger;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T, class Inspect>
void decode(const uint8_t* data, size_t size, bool_t (*f)(XDR*, T*), Inspect inspect) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<u_int>(size), XDR_DECODE);
  T v;
  std::memset(&v, 0, sizeof v);
  if (f(&x, &v)) {
    check(XDR_GETPOS(&x) <= size);
    inspect(v);
  }
  xdr_free(xdrproc(f), reinterpret_cast<char*>(&v));
  xdr_destroy(&x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    decode<log_message_args>(data + 1, size - 1, xdr_log_message_args, [](const log_message_args& a) {
      check(a.source && a.text);
      check(std::strlen(a.source) <= kSourceMax && std::strlen(a.text) <= kTextMax);
      std::tm tm{};
      tm.tm_mday = 1;
      const std::string line = plosk::logserver::format_log_line(tm, a.msgclass, a.severity, a.source, a.text);
      check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
    });
  } else {
    decode<log_message_result>(data + 1, size - 1, xdr_log_message_result, [](const log_message_result&) {});
  }
  return 0;
}
