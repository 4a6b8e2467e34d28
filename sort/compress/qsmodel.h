// Quasi-static adaptive frequency model: coding frequencies (cf) change only
// at rescales, occurrences accumulate in newf in between, so encoder and
// decoder stay in step.  Total frequency is 2^lg_totf.
#pragma once

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace cz {

// Symbols of a model, at most (the .cz models: 256 bytes and the end).
inline constexpr int kMaxSymbols = 257;
// The symbol search goes by groups of 16 symbols: first the group, then the
// symbol in it.
inline constexpr int kGroup = 16;

// One model in one piece of memory, so that a symbol's search touches few
// cache lines: the counters and the group starts share the first line, and
// the 16 frequencies a search step reads never straddle two lines.
struct alignas(64) qsmodel {
  int n = 0;
  int left = 0;
  int nextleft = 0;
  int rescale = 0;
  int targetrescale = 0;
  int incr = 0;
  // cf[16 g] for g = 1..16 (0xFFFF past cf[n]): the first cumulative
  // frequency of each group after the first.
  alignas(16) uint16_t group[kGroup] = {};
  // n + 1 cumulative frequencies from cf() on, then 0xFFFF: the search
  // reads the 16 after any group's start.  cf()[1] is 32-byte aligned.
  alignas(32) uint16_t cf_store[kGroup + kMaxSymbols + 1 + kGroup] = {};
  uint16_t newf[kMaxSymbols + 1] = {};  // n frequency accumulators

  uint16_t* cf() { return cf_store + kGroup - 1; }
  const uint16_t* cf() const { return cf_store + kGroup - 1; }
};

// n is at most kMaxSymbols.
void initqsmodel(qsmodel* m, int n, int lg_totf, int rescale, const int* init, int compress);
void resetqsmodel(qsmodel* m, const int* init);
void deleteqsmodel(qsmodel* m);

inline void qsgetfreq(const qsmodel* m, int sym, int* sy_f, int* lt_f) {
  const uint16_t* cf = m->cf();
  *lt_f = cf[sym];
  *sy_f = cf[sym + 1] - *lt_f;
}

// How many of the 16 non-decreasing entries from p on are not above v.
inline int leading_not_above(const uint16_t* p, int v) {
#ifdef __SSE2__
  // Unsigned 16-bit order through the signed compare: both sides biased.
  const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i x = _mm_xor_si128(_mm_set1_epi16(static_cast<short>(v)), bias);
  const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bias);
  const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), bias);
  const __m128i above = _mm_packs_epi16(_mm_cmpgt_epi16(a, x), _mm_cmpgt_epi16(b, x));
  return __builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(above)) | 0x10000u);
#else
  int k = 0;
  while (k < 16 && p[k] <= v) ++k;
  return k;
#endif
}

// The symbol whose range holds lt_f: the last one whose cumulative
// frequency is not above it.  Two steps without a branch: the group (the
// groups whose first frequency is not above lt_f), then the symbol in it
// (the next group's first frequency is above lt_f, so at most 15 on).
inline int qsgetsym(const qsmodel* m, int lt_f) {
  const int base = leading_not_above(m->group, lt_f) * kGroup;
  return base + leading_not_above(m->cf() + base + 1, lt_f);
}

void dorescale(qsmodel* m);

inline void qsupdate(qsmodel* m, int sym) {
  if (m->left <= 0) dorescale(m);
  m->left--;
  m->newf[sym] = static_cast<uint16_t>(m->newf[sym] + m->incr);
}

}  // namespace cz
