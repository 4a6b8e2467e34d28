// ".cz" block compression: each block (its 24-byte header and nbytes of
// data) is coded on its own with 256 order-1 context models (257 symbols,
// symbol 256 ends the block, total frequency 4096) driving the range coder.
// A compressed block is a 24-byte "WUXACOMP" header and its payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cz {

inline constexpr int kCzHeaderSize = 24;
inline constexpr const char* kCzName = "WUXACOMP";
// Longest uncompressed block content: header and the largest data area.
inline constexpr int kMaxBlockContent = 65536;
// Longest payload a block can give: every symbol costs at most 12 bits (each
// frequency is at least 1 of 4096) plus the coder's closing bytes; rounded
// up generously.  Buffers that hold a payload use this, plus three zero
// bytes the decoder may read past it.
inline constexpr int kMaxPayload = 99328;
inline constexpr int kPayloadSlack = 3;

// Results of do_compress / do_decompress.
inline constexpr int kCzOk = 0;
inline constexpr int kCzOutputFull = -1;   // output would pass its capacity
inline constexpr int kCzInputOverrun = -2;  // decoding ran past the payload (damaged)

// Stored payload length for a coder output of `n` bytes: rounded down to a
// multiple of 4 (the dropped bytes are closing-count bytes that decode as
// 0), except from 65536 bytes on, where the count's first byte is not 0 and
// must be kept: rounded up, the caller pads with zeros.  do_compress also
// rounds up, whole output stored, in the rare block whose last symbol needs
// the count bytes that rounding down would leave out (the coder's final low
// just above t's place, see decodes_without_last_bytes).
constexpr int stored_payload_length(int n) { return n < 65536 ? (n & ~3) : ((n + 3) & ~3); }

// Header of a compressed block, byte-order words as this machine writes them.
void store_cz_header(unsigned char* p, uint32_t payload_length);
enum class CzHeader { kOk, kNotCompressed, kBadOrder };
// Reads a compressed-block header: checks the name and the word at 16 (1 as
// written, 256 from a machine of the other order: the length is swapped).
CzHeader load_cz_header(const unsigned char* p, uint32_t* payload_length);

}  // namespace cz

extern "C" {
// Codes `*length` bytes of `input` into `output` (capacity `outcap`); sets
// `*length` to the stored payload length (zero-padded when rounded up).
// Returns kCzOk or kCzOutputFull.
int do_compress(const unsigned char* input, unsigned char* output, int* length, int outcap);
// Decodes the payload of `inlen` bytes at `input` into `output` (capacity
// `outcap`) up to the end symbol; bytes past the payload read as 0.  Sets
// `*length` to the bytes decoded.  Returns kCzOk, kCzOutputFull or
// kCzInputOverrun; nothing is read or written outside the
// buffers.
int do_decompress(const unsigned char* input, unsigned char* output, int* length, int inlen,
                  int outcap);
// Model sets: created by the first block of a thread, reset for every later
// one, freed by do_compress_tidy.  Each thread has its own sets, one per
// direction.
void do_compress_init(int compress);
void do_compress_reinit(void);
void do_compress_tidy(void);
}

namespace cz {
// Coder output length of the last do_compress of this thread (before the
// stored length was rounded) and bytes the last do_decompress read; tests
// check that the decoder reads exactly the coder's output.
uint32_t last_coder_output();
std::size_t last_decoder_read();
}  // namespace cz
