// Run-length coder of the spectrum access package.
//
// Stream: byte 0 is the marker M (the least frequent byte of the input, the
// lowest such value on ties), then tokens back to back:
//   b (b != M)             one literal byte b
//   M n       (n <= 2)     n + 1 copies of M
//   M n s     (3..127)     n + 1 copies of s
//   M h l s   (h >= 0x80)  ((h & 0x7F) * 256 + l) + 1 copies of s
// The stream carries neither the uncompressed length nor an end mark.  This
// is the run-length format of the Basic Compression Library, which clients
// outside the system decode, so it must not change.
#pragma once

#include <cstdint>

// Longest run one token holds.
inline constexpr std::uint32_t RLE_MAX_RUN = 32768;

// Output room RLE_Compress needs for an input of n bytes: n + n/256 + 1.
constexpr std::uint64_t RLE_MaxCompressedSize(std::uint64_t n)
{
    return n + n / 256 + 1;
}

// Encodes insize bytes of in into out, which holds at least
// RLE_MaxCompressedSize(insize) bytes.  Gives the number of bytes written,
// marker included; 0 (nothing written) for an empty input.
std::uint32_t RLE_Compress(const unsigned char *in, unsigned char *out,
                           std::uint32_t insize);

// Results of RLE_Uncompress besides a length.
inline constexpr std::int64_t RLE_TRUNCATED = -1;  // last token cut short
inline constexpr std::int64_t RLE_OVERFLOW = -2;   // output would exceed outsize

// Decodes the insize bytes of a stream into out, which holds outsize bytes.
// Gives the number of bytes decoded (0 for an empty stream), RLE_TRUNCATED
// when the stream ends inside a token, or RLE_OVERFLOW when the decoded data
// do not fit outsize.  Never reads past in + insize nor writes past
// out + outsize; on an error out holds what was decoded before it.
std::int64_t RLE_Uncompress(const unsigned char *in, unsigned char *out,
                            std::uint32_t insize, std::uint32_t outsize);
