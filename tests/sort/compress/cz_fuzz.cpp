// Fuzz entry point of the ".cz" decoder: the input is a ".cz" file, decoded
// block by block as ZQsortDeCompressFile does (header checked, payload
// length bounded, three zero bytes after the payload).  The payload and the
// decoder's output each end right before an inaccessible page, so that any
// read past the payload's slack or write past the block's largest content
// faults.  A block that decodes is coded again and must decode to the same
// bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "czblock.h"
#include "fuzz_support.h"

namespace {

plosk::fuzz::GuardedBuffer payload_buffer, output_buffer, again_buffer;
std::vector<unsigned char> coded(cz::kMaxPayload + cz::kPayloadSlack);

void round_trip(const unsigned char* block, int length) {
  int coded_length = length;
  if (do_compress(block, coded.data(), &coded_length, cz::kMaxPayload) != cz::kCzOk) abort();
  std::memset(coded.data() + coded_length, 0, cz::kPayloadSlack);
  unsigned char* again = again_buffer.get(cz::kMaxBlockContent);
  int decoded = 0;
  if (do_decompress(coded.data(), again, &decoded, coded_length, cz::kMaxBlockContent) != cz::kCzOk) abort();
  if (decoded != length || std::memcmp(again, block, static_cast<size_t>(length)) != 0) abort();
}

}  // namespace

// Blocks decoded of one input: more only repeat what the decoder did (each
// block is decoded on its own).
constexpr int kMostBlocks = 8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  for (int block = 0; block < kMostBlocks && size - at >= static_cast<size_t>(cz::kCzHeaderSize); ++block) {
    uint32_t length = 0;
    if (cz::load_cz_header(data + at, &length) != cz::CzHeader::kOk) return 0;
    if (length == 0 || length > static_cast<uint32_t>(cz::kMaxPayload)) return 0;
    at += cz::kCzHeaderSize;
    // A payload cut short is decoded as far as it goes (the expander stops
    // before it; the decoder must stay inside its buffers all the same).
    const size_t stored = std::min<size_t>(length, size - at);
    unsigned char* payload = payload_buffer.get(stored + cz::kPayloadSlack);
    std::memcpy(payload, data + at, stored);
    std::memset(payload + stored, 0, cz::kPayloadSlack);
    at += stored;
    unsigned char* out = output_buffer.get(cz::kMaxBlockContent);
    int decoded = -1;
    const int rc = do_decompress(payload, out, &decoded, static_cast<int>(stored), cz::kMaxBlockContent);
    if (rc != cz::kCzOk && rc != cz::kCzOutputFull && rc != cz::kCzInputOverrun) abort();
    if (decoded < 0 || decoded > cz::kMaxBlockContent) abort();
    if (rc == cz::kCzOk) round_trip(out, decoded);
  }
  return 0;
}
