// One SOAP request served from memory, for the fuzz entry points of the
// control services: the gSOAP runtime reads the request from a string and
// writes the answer into another, through the service's own serving
// routine.  An input that starts with "POST " or "GET " is the whole HTTP
// request; any other input is the body, sent behind a fixed head.
#pragma once

#include <stdsoap2.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace ebtest {

inline bool whole_request(const std::string& input) { return input.starts_with("POST ") || input.starts_with("GET "); }

// The answer to `input` (at most 1 MiB of it), served by `serve` with the
// standard output silenced.
inline std::string serve_from_memory(const std::string& input, int (*serve)(struct soap*)) {
  struct Exchange {
    std::string request;
    size_t at = 0;
    std::string reply;
  } x;
  x.request = whole_request(input) ? input
                                   : "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml; charset=utf-8\r\n"
                                     "Content-Length: " + std::to_string(input.size()) + "\r\n\r\n" + input;
  struct soap soap;
  soap_init(&soap);
  soap.user = &x;
  soap.frecv = [](struct soap* s, char* buf, size_t len) -> size_t {
    auto* e = static_cast<Exchange*>(s->user);
    const size_t n = std::min(len, e->request.size() - e->at);
    std::memcpy(buf, e->request.data() + e->at, n);
    e->at += n;
    return n;
  };
  soap.fsend = [](struct soap* s, const char* buf, size_t len) -> int {
    auto* e = static_cast<Exchange*>(s->user);
    if (e->reply.size() < (size_t{1} << 20)) e->reply.append(buf, len);
    return SOAP_OK;
  };
  soap.recv_maxlength = 65536;
  {
    plosk::fuzz::QuietStdout quiet;
    serve(&soap);
  }
  soap_destroy(&soap);
  soap_end(&soap);
  soap_done(&soap);
  return x.reply;
}

}  // namespace ebtest
