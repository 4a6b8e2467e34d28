// Fuzz entry point of VKNFilter's control service: a request is read by the
// gSOAP runtime from memory and served as the filter serves it (envelope,
// operation, command classes) against a control block of the process's own
// with small rings.  The input is the request body, sent behind a fixed
// HTTP head; an input that starts with "POST " or "GET " is the whole
// request, head included.  Every request with a fixed head must be answered
// (a response or a SOAP fault), and every index, count, mode and name the
// service writes must stay inside its table or field.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter.h"
#include "soapmemory.h"

namespace {

using vknfilter::sd;

std::string request;
std::string reply;

// A block of the process's own with 4 input and 2 output buffers a queue
// (the rings hold addresses only: the pools need no memory behind them).
void attach_block() {
  if (sd != nullptr) return;
  void* p = mmap(nullptr, sizeof(Serverdata), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  sd = static_cast<Serverdata*>(p);
  static char pool[6][64];
  for (int i = 0; i < 2; ++i) sd->inputbuffers[i] = pool[i];
  for (int i = 0; i < 4; ++i) sd->outputbuffers[i] = pool[2 + i];
  sd->maxinputbuffers = 2;
  sd->maxoutputbuffers = 2;
  if (vknfilter::buffers_init() != 0) abort();
  vknfilter::pool_inputbuffersize = vknfilter::pool_outputbuffersize = 64;
}

bool inside(int v, int lo, int hi) { return v >= lo && v <= hi; }
template <size_t N>
bool ended(const char (&field)[N]) {
  return strnlen(field, N) < N;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "filter_soap_fuzz: %s\nrequest: %s\nreply: %s\n", what, request.c_str(), reply.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  attach_block();
  sd->trace = 0;
  sd->debug = 0;
  request.assign(reinterpret_cast<const char*>(data), size);
  const bool raw = ebtest::whole_request(request);
  reply = ebtest::serve_from_memory(request, vknfilter::serve_request);

  if (!raw && size <= 65536 && reply.empty()) fail("no answer");
  if (strnlen(eb::retstring, eb::RETSTRING_SIZE) == eb::RETSTRING_SIZE) fail("reply text without its end");
  if (!inside(eb::runindex, 0, FILTER_RUNINFO)) fail("run-list cursor outside the lists");
  if (!inside(sd->NInRunInfoRecords, 0, FILTER_RUNINFO)) fail("input run list count outside the list");
  if (!inside(sd->InChannel.handler, 0, 3)) fail("input handler of no handler");
  for (int c = 0; c < FILTER_OUTPUT_CHANNELS; ++c) {
    const IOchannel& ch = sd->OutChannel[c];
    if (!inside(sd->NOutRunInfoRecords[c], 0, FILTER_RUNINFO)) fail("output run list count outside the list");
    if (!inside(ch.enabled, 0, FILTER_OUTPUT_MODES - 1)) fail("output channel of no output mode");
    if (!inside(ch.handler, 0, 3)) fail("output handler of no handler");
    if (!ended(ch.device) || !ended(ch.volname) || !ended(ch.filename)) fail("channel name without its end");
  }
  for (int m = 0; m < FILTER_OUTPUT_MODES; ++m)
    if (!inside(sd->OutModeEnable[m], 0, 1)) fail("mode table word not 0 or 1");
  if (!ended(sd->setupdir) || !ended(sd->cluster_setup_filename) || !ended(sd->experiment) || !ended(sd->specdir) ||
      !ended(sd->basedir) || !ended(sd->configdir) || !ended(sd->libdir) || !ended(sd->bindir))
    fail("directory without its end");
  if (!inside(sd->new_state, NOACTION, EXIT)) fail("pending command of no command");
  if (!inside(sd->outputbuffersize, 0, vknfilter::pool_outputbuffersize)) fail("block size beyond the pool's");
  return 0;
}
