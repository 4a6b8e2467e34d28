// Decoders of what the merge takes from outside: the head of a link buffer
// in the task segment, and the texts of "EXEC_Parameter".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plosk::merge {

// A link buffer as the merge reads it: its items and how to take them.
struct LinkBuffer {
  bool ok = false;          // false: the header describes more data than the buffer holds
  uint32_t sequence = 0;    // hdr_sequence
  uint32_t datalength = 0;  // hdr_datalength
  int words = 0;            // item words, a trailing 0xFFFFFFFF not counted
  bool swap = false;        // items in the other byte order (hdr_endian not 1)
  const uint32_t* data = nullptr;
};
LinkBuffer parse_link_buffer(const unsigned char* buffer, size_t buffer_bytes);

// The decimal numbers of a text, separated by blanks, tabs or commas, up to
// the first field that is no number.
std::vector<long> parse_numbers(const char* text);

// Hexadecimal words separated by blanks (leading blanks skipped), appended
// to out[*len] while *len is below max; parsing stops at the first word
// that does not read as a 32-bit hexadecimal number.
void parse_hex_words(const char* text, uint32_t* out, int* len, int max);

}  // namespace plosk::merge
