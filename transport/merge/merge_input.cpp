/*
 * Decodes raw bytes and parameter text without trusting their form. A link buffer's data pointer
 * is set only after its length has passed the bounds check, and the two text parsers keep the
 * values read before the first field that fails.
 */
#include "merge_input.h"

#include <cerrno>
#include <cstdlib>

#include "data_link.h"
#include "merge_segment.h"

namespace plosk::merge {

LinkBuffer parse_link_buffer(const unsigned char* buffer, size_t buffer_bytes) {
  LinkBuffer r;
  if (buffer_bytes < mergeseg::kLinkBufferHeader) return r;
  datalink::transfer_block_header h = datalink::decode_header(buffer);
  r.sequence = h.hdr_sequence;
  r.datalength = h.hdr_datalength;
  // Subtracting on this side cannot wrap, because shorter buffers returned above. Sequence and
  // length are already stored, so the caller can report them even when ok stays false.
  if (h.hdr_datalength > buffer_bytes - mergeseg::kLinkBufferHeader) return r;
  r.data = reinterpret_cast<const uint32_t*>(buffer + mergeseg::kLinkBufferHeader);
  r.words = static_cast<int>(h.hdr_datalength / 4);
  if (r.words > 0 && r.data[r.words - 1] == 0xFFFFFFFF) --r.words;
  r.swap = h.hdr_endian != 1;
  r.ok = true;
  return r;
}

std::vector<long> parse_numbers(const char* text) {
  std::vector<long> out;
  const char* p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (!*p) break;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 10);
    if (end == p || errno) break;
    out.push_back(v);
    p = end;
  }
  return out;
}

void parse_hex_words(const char* text, uint32_t* out, int* len, int max) {
  const char* p = text;
  while (*len < max) {
    while (*p == ' ') ++p;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(p, &end, 16);
    // strtoul accepts a sign and negates the value, so a signed word is refused here.
    if (end == p || errno || v > 0xFFFFFFFFul || *p == '-' || *p == '+') break;
    out[(*len)++] = static_cast<uint32_t>(v);
    p = end;
  }
}

}  // namespace plosk::merge
