// Fuzz entry point of the event builder's control service: a request is
// read by the gSOAP runtime from memory and served as VKNmain serves it
// (envelope, operation, command classes) against a control block of the
// process's own.  The input is the request body, sent behind a fixed HTTP
// head; an input that starts with "POST " or "GET " is the whole request,
// head included.  Every request with a fixed head must be answered (a
// response or a SOAP fault), and the service's cursor and counts must stay
// inside their tables.
#include <semaphore.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ebcommon.h"
#include "ebcontrol.h"
#include "soapmemory.h"
#include "soapops.h"

namespace {

std::string request;
std::string reply;

// The control block the commands read and write, with its access lock free.
void attach_block() {
  if (eb::ebsh != nullptr) return;
  void* p = mmap(nullptr, sizeof(EBshared), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  eb::ebsh = static_cast<EBshared*>(p);
  sem_init(&eb::ebsh->bufferaccess_sem_key, 0, 1);
}

bool inside(int v, int lo, int hi) { return v >= lo && v <= hi; }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "soap_fuzz: %s\nrequest: %s\nreply: %s\n", what, request.c_str(), reply.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  attach_block();
  EBshared* b = eb::ebsh;
  b->trace = 0;
  b->debug = 0;
  request.assign(reinterpret_cast<const char*>(data), size);
  const bool raw = ebtest::whole_request(request);
  reply = ebtest::serve_from_memory(request, ebmaster::serve_control_request);

  if (!raw && size <= 65536 && reply.empty()) fail("no answer");
  if (strnlen(eb::retstring, eb::RETSTRING_SIZE) == eb::RETSTRING_SIZE) fail("reply text without its end");
  if (!inside(eb::runindex, 0, EB_MAX_RUNINFO)) fail("run-list cursor outside the lists");
  if (!inside(b->NInRunInfoRecords, 0, EB_MAX_RUNINFO)) fail("input run list count outside the list");
  for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) {
    if (!inside(b->NOutRunInfoRecords[s], 0, EB_MAX_RUNINFO)) fail("output run list count outside the list");
    if (!inside(b->OutChannel[s].enabled, 0, MAX_OUTPUT_MODES - 1)) fail("output channel of no output mode");
  }
  return 0;
}
