/*
 * Packs bytes into a marker-based run-length stream and unpacks it again. RLE_Compress counts the
 * byte values to choose a marker, then walks the input with a current byte and one byte of
 * lookahead, and hands single bytes and runs to two helpers that append through one Writer.
 * RLE_Uncompress takes the marker from the first byte and expands token by token, testing the room
 * left before it reads or writes. No state outlives a call.
 */
#include "rle.h"

#include <cstring>

namespace {

struct Writer {
    unsigned char *out;
    std::uint32_t pos;
    unsigned char marker;
};

// One byte: the marker is written as M, 0; any other byte as itself.
void _RLE_WriteNonRep(Writer &w, unsigned char symbol)
{
    if (symbol == w.marker) {
        w.out[w.pos++] = w.marker;
        w.out[w.pos++] = 0;
    } else {
        w.out[w.pos++] = symbol;
    }
}

// A run of count copies of symbol (count <= RLE_MAX_RUN).
void _RLE_WriteRep(Writer &w, unsigned char symbol, std::uint32_t count)
{
    // Three copies cost three bytes either way, and their n would be 2, which the decoder reads as
    // a run of markers without a symbol byte. So n is at least 3 here.
    if (count >= 4) {
        const std::uint32_t n = count - 1;
        w.out[w.pos++] = w.marker;
        if (n >= 128) {
            // The top bit tells the two-byte form from the short one. 300 copies give n = 299 =
            // 0x12B, written as 0x81, 0x2B; the longest run gives 0xFF, 0xFF.
            w.out[w.pos++] = static_cast<unsigned char>((n >> 8) | 0x80);
            w.out[w.pos++] = static_cast<unsigned char>(n & 0xFF);
        } else {
            w.out[w.pos++] = static_cast<unsigned char>(n);
        }
        w.out[w.pos++] = symbol;
    } else if (symbol == w.marker) {
        // Without this return, count - 1 would wrap for an empty run.
        if (count == 0)
            return;
        w.out[w.pos++] = w.marker;
        w.out[w.pos++] = static_cast<unsigned char>(count - 1);
    } else {
        for (std::uint32_t i = 0; i < count; ++i)
            w.out[w.pos++] = symbol;
    }
}

} // namespace

std::uint32_t RLE_Compress(const unsigned char *in, unsigned char *out,
                           std::uint32_t insize)
{
    if (insize == 0)
        return 0;

    // The marker: the least frequent byte value, the lowest on ties.
    std::uint32_t histogram[256] = {};
    for (std::uint32_t i = 0; i < insize; ++i)
        ++histogram[in[i]];
    unsigned marker = 0;
    for (unsigned v = 1; v < 256; ++v)
        if (histogram[v] < histogram[marker])
            marker = v;

    Writer w{out, 0, static_cast<unsigned char>(marker)};
    out[w.pos++] = w.marker;

    std::uint32_t inpos = 0;
    unsigned char current = in[inpos++];
    std::uint32_t count = 1;

    if (insize >= 2) {
        unsigned char following = in[inpos++];
        // count includes following before it is known to match, so a mismatch leaves a run of
        // count - 1. For A A A B the loop stops at count 4 and writes three A, then B becomes
        // current.
        count = 2;
        do {
            if (current == following) {
                while (inpos < insize && current == following &&
                       count < RLE_MAX_RUN) {
                    following = in[inpos++];
                    ++count;
                }
                if (current == following) {
                    _RLE_WriteRep(w, current, count);
                    if (inpos < insize) {
                        current = in[inpos++];
                        count = 1;
                    } else {
                        // Zero says that no byte is pending, so neither the loop nor the write
                        // after it emits the last byte again.
                        count = 0;
                    }
                } else {
                    // The last byte taken ended the run.
                    _RLE_WriteRep(w, current, count - 1);
                    current = following;
                    count = 1;
                }
            } else {
                _RLE_WriteNonRep(w, current);
                current = following;
                count = 1;
            }
            // With the input used up, a count of 2 still needs one more pass for the final pair,
            // while a count of 1 leaves its byte to the write after the loop.
            if (inpos < insize) {
                following = in[inpos++];
                count = 2;
            }
        } while (inpos < insize || count >= 2);
    }

    if (count == 1)
        _RLE_WriteNonRep(w, current);
    return w.pos;
}

std::int64_t RLE_Uncompress(const unsigned char *in, unsigned char *out,
                            std::uint32_t insize, std::uint32_t outsize)
{
    if (insize == 0)
        return 0;

    const unsigned char marker = in[0];
    std::uint32_t inpos = 1;
    std::uint32_t outpos = 0;

    while (inpos < insize) {
        const unsigned char b = in[inpos++];
        if (b != marker) {
            if (outpos >= outsize)
                return RLE_OVERFLOW;
            out[outpos++] = b;
            continue;
        }
        if (inpos >= insize)
            return RLE_TRUNCATED;
        std::uint32_t n = in[inpos++];
        unsigned char symbol = marker;
        if (n > 2) {
            if (n & 0x80) {
                if (inpos >= insize)
                    return RLE_TRUNCATED;
                // Undoes the two-byte form: 0x81, 0x2B gives n = 299, so 300 copies.
                n = ((n & 0x7F) << 8) | in[inpos++];
            }
            if (inpos >= insize)
                return RLE_TRUNCATED;
            symbol = in[inpos++];
        }
        const std::uint32_t copies = n + 1;
        // outpos never exceeds outsize, so this difference cannot wrap.
        if (copies > outsize - outpos)
            return RLE_OVERFLOW;
        std::memset(out + outpos, symbol, copies);
        outpos += copies;
    }
    return outpos;
}
