// Fuzz entry point of the GASP translator and record reader.  The input's
// first byte chooses the event buffer size, whether the blocks are whole
// records (a 32-byte record header first, classified and turned as the disc
// or tape handler does) or bare event words, and which handler's mark rule
// applies; the rest is cut into blocks (a 16-bit count of 8-byte units
// before each).  Each event buffer ends right before an inaccessible page;
// every buffer returned must read back as a well-formed Tarquen buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gasp_records.h"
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
  cntl.input_trace = (data[0] >> 5) & 7;  // every trace line, too
  if (tarquen_translator_init() != 0) abort();
  inbuf = inptr = inend = nullptr;
  input_host::queue_blocks(data + 1, size - 1);
  if (data[0] & 4) {
    // Records: the data part of each data record goes on, turned as needed.
    gasp::RecordState state;
    const bool disc = (data[0] & 8) != 0;
    std::deque<std::vector<uint64_t>> records;
    records.swap(input_host::queued);
    for (auto& r : records) {
      if (r.size() * 8 < GASP_RECORD_HEADER_BYTES) continue;
      auto* bytes = reinterpret_cast<unsigned char*>(r.data());
      if (gasp::classify(bytes, state, disc) == gasp::Record::skip) continue;
      if (state.wrong_endian)
        gasp::swap_words(bytes + GASP_RECORD_HEADER_BYTES, (r.size() * 8 - GASP_RECORD_HEADER_BYTES) / 2);
      input_host::queued.emplace_back(r.begin() + GASP_RECORD_HEADER_BYTES / 8, r.end());
    }
  }
  static const int sizes[] = {64, 1000, 8192, 65536};
  const int bytes = sizes[data[0] & 3];
  translator_runs::fuzz_buffers(out_buffer, bytes);
  return 0;
}
