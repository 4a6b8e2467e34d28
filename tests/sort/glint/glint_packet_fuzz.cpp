// Fuzz entry point of the snooper's packet handlers: the input is cut into
// frames (a 16-bit length before each, and a byte that shortens the
// capture), handed to the UDP or the TCP handler (first byte) as captured
// frames of that length, one frame at a time in a buffer that ends right
// before an inaccessible page.  Whatever the frames say, the handlers must
// stay inside the frame, the fragment store and the stream files, and every
// published slot length must fit its slot.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz_support.h"
#include "glint_snoop.h"
#include "glint_stream.h"

namespace {
plosk::fuzz::GuardedBuffer frame_buffer;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static plosk::fuzz::QuietStdout quiet;
  static const std::string prefix = plosk::fuzz::scratch_dir() + "/stream";
  if (size < 1) return 0;
  glint::debug = data[0] >> 6;  // the trace lines too
  if (glint::fileInit(prefix, 2, 0600) != 0) abort();
  glint::reset_state();
  const auto handler = (data[0] & 1) ? glint::process_packet_tcp : glint::process_packet_udp;
  size_t at = 1;
  while (at + 3 <= size) {
    size_t n = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
    const size_t cut = data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    pcap_pkthdr h{};
    h.len = static_cast<bpf_u_int32>(n);
    h.caplen = static_cast<bpf_u_int32>(cut < n ? n - cut : n);
    unsigned char* frame = frame_buffer.get(h.caplen > 0 ? h.caplen : 1);
    std::memcpy(frame, data + at, h.caplen);
    handler(nullptr, &h, frame);
    at += n;
  }
  glint::fileClose();
  return 0;
}
