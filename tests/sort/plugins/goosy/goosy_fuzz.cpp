// Fuzz entry point of the GOOSY translator and buffer handling.  The
// input's first byte chooses the event buffer size, whether the blocks are
// whole buffers (the first one looked at as a file header, each prepared as
// the handlers do: byte order, header layout, split events) or bare element
// data, and the trace level; the rest is cut into blocks (a 16-bit count of
// 8-byte units before each).  Each event buffer ends right before an
// inaccessible page; every buffer returned must read back as a well-formed
// Tarquen buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "goosy_handler.h"
#include "input_host.h"
#include "translator_runs.h"

namespace {

plosk::fuzz::GuardedBuffer out_buffer;
sort_cntl_struct cntl;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (sort_cntl == nullptr) {
    sort_cntl = &cntl;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) abort();
  }
  cntl.input_trace = (data[0] >> 5) & 7;
  goosy_handler::state = goosy_handler::State{};
  if (tarquen_translator_init() != 0) abort();
  inbuf = inptr = inend = nullptr;
  input_host::queue_blocks(data + 1, size - 1);
  if (data[0] & 4) {
    std::deque<std::vector<uint64_t>> buffers;
    buffers.swap(input_host::queued);
    for (auto& b : buffers) {
      auto* bytes = reinterpret_cast<unsigned char*>(b.data());
      int n = static_cast<int>(b.size() * 8);
      if (!goosy_handler::state.file_header_block && n >= 48) {
        goosy_handler::state.file_header_block = true;
        const goosy_handler::FileHeader h = goosy_handler::file_header(bytes);
        if (h.is_header) {
          if (h.length >= n) continue;
          bytes += h.length;
          n -= h.length;
        }
      }
      int offset = 0;
      const int length = goosy_handler::data_buffer(bytes, n, &offset);
      if (length <= 0) continue;
      if (offset < 0 || offset + length > n) abort();
      std::vector<uint64_t> d(static_cast<size_t>(length) / 8);
      if (d.empty()) continue;
      std::memcpy(d.data(), bytes + offset, d.size() * 8);
      input_host::queued.push_back(std::move(d));
    }
  }
  static const int sizes[] = {64, 1000, 8192, 65536};
  const int bytes = sizes[data[0] & 3];
  translator_runs::fuzz_buffers(out_buffer, bytes);
  return 0;
}
