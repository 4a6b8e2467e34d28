// Byte-oriented range coder (32-bit low and range, carry handled through a
// held-back byte and a count of pending 0xFF bytes).  Output and input are
// bounded buffers: the encoder never writes past its capacity (it records
// the overflow), the decoder reads zeros past the end of its input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cz {

struct rangecoder {
  uint32_t low = 0;
  uint32_t range = 0;
  uint32_t help = 0;       // pending bytes (encoding), range unit (decoding)
  unsigned char buffer = 0;  // byte held back for a possible carry
  uint32_t bytecount = 0;  // output positions counted by the encoder
  // Encoder output.
  unsigned char* out = nullptr;
  std::size_t outcap = 0;
  std::size_t outpos = 0;
  // Decoder input.
  const unsigned char* in = nullptr;
  std::size_t inlen = 0;
  std::size_t inpos = 0;

  void set_output(unsigned char* p, std::size_t cap) { out = p; outcap = cap; outpos = 0; }
  void set_input(const unsigned char* p, std::size_t len) { in = p; inlen = len; inpos = 0; }
  bool overflowed() const { return outpos > outcap; }
};

inline constexpr uint32_t kTop = uint32_t{1} << 31;
inline constexpr uint32_t kBottom = uint32_t{1} << 23;
inline constexpr int kShiftBits = 23;
inline constexpr int kExtraBits = 7;

// Encoding and decoding steps of the other forms; the start, the end and
// the per-symbol steps of the coders' loops are inline, below.
void encode_freq(rangecoder* rc, uint32_t sy_f, uint32_t lt_f, uint32_t tot_f);
void encode_byte(rangecoder* rc, unsigned value);
void encode_short(rangecoder* rc, unsigned value);

// Decoding.
uint32_t decode_culfreq(rangecoder* rc, uint32_t tot_f);
unsigned decode_byte(rangecoder* rc);
unsigned decode_short(rangecoder* rc);

// --- inline hot paths ------------------------------------------------------

inline void outbyte(rangecoder* rc, unsigned char b) {
  if (rc->outpos < rc->outcap) rc->out[rc->outpos] = b;
  ++rc->outpos;
}

inline unsigned char inbyte(rangecoder* rc) {
  unsigned char b = rc->inpos < rc->inlen ? rc->in[rc->inpos] : 0;
  ++rc->inpos;
  return b;
}

inline void enc_normalize(rangecoder* rc) {
  while (rc->range <= kBottom) {
    if (rc->low < (uint32_t{0xFF} << kShiftBits)) {
      outbyte(rc, rc->buffer);
      for (; rc->help; rc->help--) outbyte(rc, 0xFF);
      rc->buffer = static_cast<unsigned char>(rc->low >> kShiftBits);
    } else if (rc->low & kTop) {
      outbyte(rc, static_cast<unsigned char>(rc->buffer + 1));
      for (; rc->help; rc->help--) outbyte(rc, 0);
      rc->buffer = static_cast<unsigned char>(rc->low >> kShiftBits);
    } else {
      rc->help++;
    }
    rc->range <<= 8;
    rc->low = (rc->low << 8) & (kTop - 1);
    rc->bytecount++;
  }
}

inline void dec_normalize(rangecoder* rc) {
  while (rc->range <= kBottom) {
    rc->low = (rc->low << 8) | ((static_cast<uint32_t>(rc->buffer) << kExtraBits) & 0xFF);
    rc->buffer = inbyte(rc);
    rc->low |= static_cast<uint32_t>(rc->buffer) >> (8 - kExtraBits);
    rc->range <<= 8;
  }
}

// The start and end of a coding and the per-symbol steps, inline: a coder
// whose address never leaves its loop's function stays in registers.
inline void start_range_encoding(rangecoder* rc, unsigned char first, uint32_t initial_count) {
  rc->low = 0;
  rc->range = kTop;
  rc->buffer = first;
  rc->help = 0;
  rc->bytecount = initial_count;
}

inline uint32_t done_range_encoding(rangecoder* rc) {
  enc_normalize(rc);
  rc->bytecount += 5;
  uint32_t tmp;
  if ((rc->low & (kBottom - 1)) < ((rc->bytecount & 0xFFFFFF) >> 1))
    tmp = rc->low >> kShiftBits;
  else
    tmp = (rc->low >> kShiftBits) + 1;
  if (tmp > 0xFF) {
    outbyte(rc, static_cast<unsigned char>(rc->buffer + 1));
    for (; rc->help; rc->help--) outbyte(rc, 0);
  } else {
    outbyte(rc, rc->buffer);
    for (; rc->help; rc->help--) outbyte(rc, 0xFF);
  }
  outbyte(rc, static_cast<unsigned char>(tmp & 0xFF));
  outbyte(rc, static_cast<unsigned char>((rc->bytecount >> 16) & 0xFF));
  outbyte(rc, static_cast<unsigned char>((rc->bytecount >> 8) & 0xFF));
  outbyte(rc, static_cast<unsigned char>(rc->bytecount & 0xFF));
  return rc->bytecount;
}

// After done_range_encoding: whether the output still decodes exactly when
// its last `dropped` bytes (0 to 3, the end of the closing count) are read
// as 0.  The decoder then sees t followed by the count with those bytes
// cleared (t at bits 23-30, the count shifted right by one below it); that
// value never passes the top of the coder's final range, but it must not
// fall below its low.  When t was rounded up it never does; when it was not,
// the value falls below as soon as the zeros take away more than low's
// bits under t's place.
inline bool decodes_without_last_bytes(const rangecoder& rc, int dropped) {
  const uint32_t count = rc.bytecount & 0xFFFFFF;
  const uint64_t t = (rc.low & (kBottom - 1)) < (count >> 1) ? rc.low >> kShiftBits : (rc.low >> kShiftBits) + 1;
  const uint32_t kept = dropped >= 3 ? 0 : count & ~((uint32_t{1} << (8 * dropped)) - 1);
  return (t << kShiftBits) + (kept >> 1) >= rc.low;
}

inline int start_range_decoding(rangecoder* rc) {
  int first = inbyte(rc);  // the leading byte given to the encoder's start
  rc->buffer = inbyte(rc);
  rc->low = static_cast<uint32_t>(rc->buffer) >> (8 - kExtraBits);
  rc->range = uint32_t{1} << kExtraBits;
  return first;
}

inline void done_range_decoding(rangecoder* rc) { dec_normalize(rc); }

inline void encode_shift(rangecoder* rc, uint32_t sy_f, uint32_t lt_f, int shift) {
  enc_normalize(rc);
  uint32_t r = rc->range >> shift;
  uint32_t tmp = r * lt_f;
  rc->low += tmp;
  if ((lt_f + sy_f) >> shift)
    rc->range -= tmp;
  else
    rc->range = r * sy_f;
}

inline uint32_t decode_culshift(rangecoder* rc, int shift) {
  dec_normalize(rc);
  rc->help = rc->range >> shift;
  uint32_t tmp = rc->low / rc->help;
  return (tmp >> shift) ? (uint32_t{1} << shift) - 1 : tmp;
}

inline void decode_update(rangecoder* rc, uint32_t sy_f, uint32_t lt_f, uint32_t tot_f) {
  uint32_t tmp = rc->help * lt_f;
  rc->low -= tmp;
  if (lt_f + sy_f < tot_f)
    rc->range = rc->help * sy_f;
  else
    rc->range -= tmp;
}

}  // namespace cz
