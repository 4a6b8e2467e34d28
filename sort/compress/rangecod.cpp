#include "rangecod.h"

namespace cz {

void start_range_encoding(rangecoder* rc, unsigned char first, uint32_t initial_count) {
  rc->low = 0;
  rc->range = kTop;
  rc->buffer = first;
  rc->help = 0;
  rc->bytecount = initial_count;
}

void encode_shift(rangecoder* rc, uint32_t sy_f, uint32_t lt_f, int shift) {
  enc_normalize(rc);
  uint32_t r = rc->range >> shift;
  uint32_t tmp = r * lt_f;
  rc->low += tmp;
  if ((lt_f + sy_f) >> shift)
    rc->range -= tmp;
  else
    rc->range = r * sy_f;
}

void encode_freq(rangecoder* rc, uint32_t sy_f, uint32_t lt_f, uint32_t tot_f) {
  enc_normalize(rc);
  uint32_t r = rc->range / tot_f;
  uint32_t tmp = r * lt_f;
  rc->low += tmp;
  if (lt_f + sy_f < tot_f)
    rc->range = r * sy_f;
  else
    rc->range -= tmp;
}

void encode_byte(rangecoder* rc, unsigned value) { encode_shift(rc, 1, value & 0xFF, 8); }
void encode_short(rangecoder* rc, unsigned value) { encode_shift(rc, 1, value & 0xFFFF, 16); }

uint32_t done_range_encoding(rangecoder* rc) {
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

int start_range_decoding(rangecoder* rc) {
  int first = inbyte(rc);  // the leading byte given to the encoder's start
  rc->buffer = inbyte(rc);
  rc->low = static_cast<uint32_t>(rc->buffer) >> (8 - kExtraBits);
  rc->range = uint32_t{1} << kExtraBits;
  return first;
}

uint32_t decode_culshift(rangecoder* rc, int shift) {
  dec_normalize(rc);
  rc->help = rc->range >> shift;
  uint32_t tmp = rc->low / rc->help;
  return (tmp >> shift) ? (uint32_t{1} << shift) - 1 : tmp;
}

uint32_t decode_culfreq(rangecoder* rc, uint32_t tot_f) {
  dec_normalize(rc);
  rc->help = rc->range / tot_f;
  uint32_t tmp = rc->low / rc->help;
  return tmp >= tot_f ? tot_f - 1 : tmp;
}

void decode_update(rangecoder* rc, uint32_t sy_f, uint32_t lt_f, uint32_t tot_f) {
  uint32_t tmp = rc->help * lt_f;
  rc->low -= tmp;
  if (lt_f + sy_f < tot_f)
    rc->range = rc->help * sy_f;
  else
    rc->range -= tmp;
}

unsigned decode_byte(rangecoder* rc) {
  uint32_t v = decode_culshift(rc, 8);
  decode_update(rc, 1, v, uint32_t{1} << 8);
  return v;
}

unsigned decode_short(rangecoder* rc) {
  uint32_t v = decode_culshift(rc, 16);
  decode_update(rc, 1, v, uint32_t{1} << 16);
  return v;
}

void done_range_decoding(rangecoder* rc) { dec_normalize(rc); }

}  // namespace cz
