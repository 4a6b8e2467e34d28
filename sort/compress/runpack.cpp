/*
 * Packs a table of 65536 byte counts into a bit stream of gaps, and adds such a stream back into a
 * table. compress_1a walks the values upwards and hands each gap to emit, which fills 32-bit words
 * from the top bit down; decompress_1a draws the same codes with take. The width b is not read
 * back from the stream, so both sides must be given the same one. The coder state is shared by the
 * whole process, so calls must not overlap.
 */
#include <cstdio>

#include "countpack.h"

extern "C" const int range_maxs[16] = {0,    0,    0,    7,    15,    31,    63,   127,
                                       255,  511,  1023, 2047, 4095,  8191, 16383, 32767};

namespace {

constexpr int kMaxWords = 65536;
constexpr int kValues = 65536;

// Process-wide coder state.
int rangebits = 0;
int rangemax = 0;
int bitpos = 0;            // bits used in the current word
unsigned int curword = 0;  // word being filled
unsigned int* outwords = nullptr;
int nwords = 0;
bool full = false;
const unsigned int* indata = nullptr;
int inwords = 0;
int inword = 0;  // index of the word being read
int inbit = 0;   // bits of it already read

void emit(unsigned int value, int nbits) {
  while (nbits > 0 && !full) {
    int space = 32 - bitpos;
    int take = nbits < space ? nbits : space;
    // The highest remaining bits go first. With bitpos 30, the 3-bit value 5 puts 10 into the last
    // two bits and 1 at the top of the next word.
    unsigned int part = (value >> (nbits - take)) & ((take == 32) ? ~0u : ((1u << take) - 1));
    curword |= part << (space - take);
    bitpos += take;
    nbits -= take;
    if (bitpos == 32) {
      if (nwords >= kMaxWords) {
        full = true;
        return;
      }
      outwords[nwords++] = curword;
      curword = 0;
      bitpos = 0;
    }
  }
}

// Reads nbits; false when the input ends first (`partial` tells whether
// some of the bits were there).
bool take(int nbits, unsigned int& value, bool& partial) {
  value = 0;
  partial = false;
  int got = 0;
  while (got < nbits) {
    if (inword >= inwords) {
      partial = got > 0;
      return false;
    }
    int avail = 32 - inbit;
    int n = nbits - got < avail ? nbits - got : avail;
    unsigned int w = indata[inword];
    unsigned int bits = (w >> (avail - n)) & ((n == 32) ? ~0u : ((1u << n) - 1));
    value = (n == 32) ? bits : ((value << n) | bits);
    got += n;
    inbit += n;
    if (inbit == 32) {
      ++inword;
      inbit = 0;
    }
  }
  return true;
}

}  // namespace

extern "C" int compress_1a(const unsigned char* counts, unsigned int* out, int* length, int b) {
  if (b < 3 || b > 15) {
    std::printf("Invalid code width %d\n", b);
    return -1;
  }
  rangebits = b;
  rangemax = range_maxs[b];
  outwords = out;
  nwords = 0;
  full = false;
  curword = static_cast<unsigned int>(0x10 + b) << 24;
  bitpos = 8;
  unsigned int g = 0;
  for (int v = 0; v < kValues && !full; ++v) {
    for (int k = 0; k < counts[v]; ++k) {
      // Repeats of a value give gap 0: a count of 2 at value 3 and 1 at value 5 give the codes 3,
      // 0, 2. With b 3, gaps up to 5 are codes, 6 announces a 16-bit gap and 7 ends the stream.
      if (g <= static_cast<unsigned int>(rangemax - 2)) {
        emit(g, rangebits);
      } else {
        emit(static_cast<unsigned int>(rangemax - 1), rangebits);
        emit(g, 16);
      }
      g = 0;
    }
    ++g;
  }
  emit(static_cast<unsigned int>(rangemax), rangebits);
  if (!full && bitpos > 0) {
    if (nwords >= kMaxWords)
      full = true;
    else
      outwords[nwords++] = curword;
  }
  if (full) {
    std::printf("Output buffer full\n");
    return -1;
  }
  *length = 4 * nwords;
  return 0;
}

extern "C" int decompress_1a(unsigned char* counts, const unsigned int* in, int length, int b) {
  rangebits = b;
  rangemax = (b >= 0 && b < 16) ? range_maxs[b] : 0;
  indata = in;
  inwords = length > 0 ? (length + 3) / 4 : 0;
  inword = 0;
  inbit = 8;
  if (inwords == 0) return 5;
  long pos = 0;
  for (;;) {
    unsigned int code;
    bool partial;
    // Input that stops between two codes gives 5, input that stops inside one gives 1.
    if (!take(rangebits, code, partial)) return partial ? 1 : 5;
    if (code == static_cast<unsigned int>(rangemax)) return 0;
    if (code == static_cast<unsigned int>(rangemax - 1)) {
      unsigned int gap;
      if (!take(16, gap, partial)) return 3;
      pos += gap;
      if (pos >= kValues) return 4;
    } else {
      pos += code;
      if (pos >= kValues) return 2;
    }
    // The counts are added to what the table already holds, and those added before an error return
    // stay there.
    counts[pos] = static_cast<unsigned char>(counts[pos] + 1);
  }
}
