// Fuzz entry point of the MPX hand-shake's reply handling: the input
// scripts the simulated device's answers (words, where it stalls, whether
// it answers at all, how long it waits before it starts), and the four
// exchanges and a bare block receive run against it.  Besides surviving,
// the exchanges must give only their three codes, a block receive must stay
// within its maximum, and a register read may succeed only on a reply that
// carried the value word itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "edrapi_sim.h"
#include "fuzz_support.h"
#include "mpx.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mpx_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plosk::fuzz::QuietStdout quiet;
  size_t at = 0;
  auto take = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  const int delay = take() % 120;
  std::vector<edrapi_sim::Reply> replies;
  while (at < size && replies.size() < 6) {
    edrapi_sim::Reply r;
    const uint8_t kind = take();
    r.silent = kind % 7 == 0;
    const size_t n = take() % 24;
    for (size_t i = 0; i < n; ++i) r.words.push_back(static_cast<uint16_t>(take() | take() << 8));
    if (kind % 5 == 1) r.stall = take() % (n + 1);
    replies.push_back(r);
  }
  edrapi_sim::reset(replies, delay);
  mpx::board = 0;

  uint16_t value = 0xBEEF;
  const int rc = mpx::ReadMPX(0x0001, 5, &value);
  require(rc == 0 || rc == -1 || rc == -2, "ReadMPX code");
  if (rc == 0 && !replies.empty()) {
    const edrapi_sim::Reply& r = replies[0];
    const size_t delivered = std::min({r.words.size(), r.stall.value_or(r.words.size()), size_t{20}});
    require(!r.silent && delivered >= 3 && (r.words[0] >> 8) == 0x11 && r.words[1] == 2 && value == r.words[2],
            "ReadMPX took a value the reply did not carry");
  }
  require(delay <= 100 || rc == -1, "the device started after 100 reads and was still heard");
  for (int code : {mpx::WriteMPX(1, 2, 3), mpx::TestMPX(), mpx::ResetMPX()})
    require(code == 0 || code == -1 || code == -2, "exchange code");

  uint16_t words[mpx::kBufferWords];
  const uint16_t request[2] = {0, 0};
  mpx::WriteBlock(2, request);
  int count = 5;
  const int block = mpx::ReadBlock(&count, words);
  require(block == 0 || block == -1 || block == -2, "ReadBlock code");
  require(count >= 0 && count <= 5, "ReadBlock beyond its maximum");
  return 0;
}
