// Count-array compressors: an array of 65536 one-byte counts (occurrences of
// each 16-bit value) packed into 32-bit words, bits filled from the most
// significant end, the first 8 bits a header byte: 0x10 + b for the
// run-length coder of code width b, 0x20 for the arithmetic coder.
#pragma once

extern "C" {

// M = 2^b - 1 for code widths 3..15, 0 below.
extern const int range_maxs[16];

// Run-length (gap) coder.  compress_1a: 0, or -1 when the stream would pass
// 65536 words ("Output buffer full\n"); `*length` the stream's bytes.
int compress_1a(const unsigned char* counts, unsigned int* out, int* length, int b);
// 0 at the end code; 1, 3 or 5 when the input ran out first (in a code, in
// a 16-bit gap, at the end of the input); 2 or 4 when a gap reached a value
// past 65535.  Adds each decoded occurrence to `counts`.
int decompress_1a(unsigned char* counts, const unsigned int* in, int length, int b);

// Front end: picks the coder from the counts of values 0x6000-0x9FFF (none:
// length 0; up to 3125: run-length with a width by the sum; more:
// arithmetic coder).  `out` holds 65536 words.
int compress(const unsigned char* counts, unsigned int* out, int* length);
// Dispatches on the header byte: 0, or -1 for an unknown header byte.
int decompress(unsigned char* counts, const unsigned int* in, int length);

// Arithmetic coder of the counts: an adaptive model of each count in the
// context of the previous one driving the range coder.  compress_arith
// writes its byte stream at `out` (room for 262143 bytes) and sets
// `*length` to the bytes written; 0, or -1 when it would not fit.
// decompress_arith reads `*length` bytes, leaves a status in `*length`
// (0 good; above 65535 a damaged stream) and returns 0.
int compress_arith(const unsigned char* counts, unsigned char* out, int* length);
int decompress_arith(unsigned char* counts, const unsigned char* in, int* length, int header);
}
