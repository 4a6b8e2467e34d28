// Fuzz entry point of what Vastrel does with a decoded request: a series of
// requests (tests/support/fuzz/sas_requests.h) served by Vastrel's own
// service routines on the store of port 10230 in this process (private
// namespaces).  Every input starts from an empty store: its spectra and the
// user slot go when it ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mem_ops.h"
#include "memstore.h"
#include "sas_requests.h"
#include "vastrel.h"

namespace {

void set_up() {
  static bool done = false;
  if (done) return;
  done = true;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  if (memSetStoreOwner(MEM_STORE_SERVER, 10230) != 0 || initVastrel() != 0) {
    std::fprintf(stderr, "vastrel_request_fuzz: no store (run it in private namespaces)\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up();
  plosk::fuzz::sas::run(data, size);
  sasDeleteAllSpectra();
  sasUnauthorise();
  return 0;
}
