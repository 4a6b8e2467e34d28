/*
 * Coding steps for totals that need not be powers of two, plus raw bytes and shorts coded as
 * equally likely values.
 */
#include "rangecod.h"

namespace cz {

void encode_freq(rangecoder* rc, uint32_t sy_f, uint32_t lt_f, uint32_t tot_f) {
  enc_normalize(rc);
  uint32_t r = rc->range / tot_f;
  uint32_t tmp = r * lt_f;
  rc->low += tmp;
  // The topmost symbol also takes the remainder of the division, so no range is lost.
  if (lt_f + sy_f < tot_f)
    rc->range = r * sy_f;
  else
    rc->range -= tmp;
}

void encode_byte(rangecoder* rc, unsigned value) { encode_shift(rc, 1, value & 0xFF, 8); }
void encode_short(rangecoder* rc, unsigned value) { encode_shift(rc, 1, value & 0xFFFF, 16); }

uint32_t decode_culfreq(rangecoder* rc, uint32_t tot_f) {
  dec_normalize(rc);
  rc->help = rc->range / tot_f;
  uint32_t tmp = rc->low / rc->help;
  // That remainder can push the quotient up to tot_f or beyond, which still means the last symbol.
  // The unit left in help is what decode_update needs next.
  return tmp >= tot_f ? tot_f - 1 : tmp;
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


}  // namespace cz
