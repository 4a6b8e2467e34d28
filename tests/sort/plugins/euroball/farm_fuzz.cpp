// Fuzz entry point of the farm client's reply reader: the input is cut
// into datagrams (a 16-bit length before each, at most 65000 bytes) that a
// stand-in farm host sends in answer to the client's requests; each is read
// with a caller's size taken from the length's top bits into a buffer that
// ends right before an inaccessible page.  A read never gives more than
// the caller's size or the datagram.  Fixed farm ports: run isolated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "farm_client.h"
#include "farm_standin.h"
#include "fuzz_support.h"

namespace {

plosk::fuzz::GuardedBuffer buffer;
std::unique_ptr<farmtest::FarmHost> host;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plosk::fuzz::QuietStdout quiet;
  if (!host) {
    host = std::make_unique<farmtest::FarmHost>("127.0.0.2");
    if (glintOpen(1, "127.0.0.2", 0) != 0) abort();
    // One request each side is outstanding; port 16101 stays silent.
  }
  static const int sizes[] = {1, 100, 32768, 65536};
  std::size_t at = 0;
  while (at + 2 <= size) {
    const unsigned head = static_cast<unsigned>(data[at]) | (static_cast<unsigned>(data[at + 1]) << 8);
    at += 2;
    std::size_t n = (head & 0x3FFF) * 4;
    if (n > size - at) n = size - at;
    farmtest::Bytes d(data + at, data + at + n);
    at += n;
    const int max = sizes[head >> 14];
    host->reply(0, d);
    int r = 0;
    for (int tries = 0; tries < 3 && r == 0; ++tries) {
      r = glintRead(1, buffer.get(static_cast<size_t>(max)), max);
      if (n == 0) break;
    }
    if (r < 0 || r > max || static_cast<std::size_t>(r) > n) abort();
    if (n > 0 && r != static_cast<int>(n < static_cast<std::size_t>(max) ? n : static_cast<std::size_t>(max))) abort();
  }
  host->forget_requests();
  return 0;
}
