/*
 * Builds the cumulative table that coding reads from the counts gathered since the last rebuild,
 * then halves those counts so older symbols weigh less. Initialising sets the total and hands over
 * to the reset, which seeds the counts and runs the first rebuild. After that, qsupdate calls
 * dorescale whenever its countdown runs out. Encoder and decoder must make the same updates in the
 * same order, or their tables part.
 */
#include "qsmodel.h"

#include <cstdio>
#include <cstdlib>

namespace cz {

void initqsmodel(qsmodel* m, int n, int lg_totf, int rescale, const int* init, int /*compress*/) {
  if (n < 2 || n > kMaxSymbols) {
    std::fprintf(stderr, "BUG: a model of %d symbols\n", n);
    std::exit(1);
  }
  m->n = n;
  m->targetrescale = rescale;
  // The search compares whole groups of 16, so entries beyond cf[n] must stay above any looked-up
  // value.
  for (uint16_t& c : m->cf_store) c = 0xFFFF;
  uint16_t* cf = m->cf();
  for (int i = 0; i < n; i++) cf[i] = 0;
  cf[n] = static_cast<uint16_t>(1u << lg_totf);
  for (uint16_t& f : m->newf) f = 0;
  for (uint16_t& g : m->group) g = 0xFFFF;
  resetqsmodel(m, init);
}

void resetqsmodel(qsmodel* m, const int* init) {
  m->rescale = (m->n >> 4) | 2;
  // Zero here makes dorescale below do a full rebuild instead of just entering a second phase.
  m->nextleft = 0;
  if (init == nullptr) {
    int initval = m->cf()[m->n] / m->n;
    int end = m->cf()[m->n] % m->n;
    int i = 0;
    // With 257 symbols and total 4096, the first 241 get 16 and the other 16 get 15.
    for (; i < end; i++) m->newf[i] = static_cast<uint16_t>(initval + 1);
    for (; i < m->n; i++) m->newf[i] = static_cast<uint16_t>(initval);
  } else {
    for (int i = 0; i < m->n; i++) m->newf[i] = static_cast<uint16_t>(init[i]);
  }
  dorescale(m);
}

void deleteqsmodel(qsmodel* m) { m->n = 0; }

void dorescale(qsmodel* m) {
  if (m->nextleft) {  // second phase of the interval: one more per update
    m->incr++;
    m->left = m->nextleft;
    m->nextleft = 0;
    return;
  }
  if (m->rescale < m->targetrescale) {
    m->rescale <<= 1;
    if (m->rescale > m->targetrescale) m->rescale = m->targetrescale;
  }
  const int n = m->n;
  uint16_t* cfs = m->cf();
  uint16_t* newf = m->newf;
  const int totf = cfs[n];
  // One pass over the counts: cf[i + 1] is the sum of the counts up to i
  // (which, with counts that add up to the total, is the total less the
  // counts above i), and the counts are halved.
  int total = 0, halved = 0;
  int i = 0;
  uint16_t sum = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  __m128i carry = zero, totals = zero, halves = zero;
  for (; i + 8 <= n; i += 8) {
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(newf + i));
    // Three shift-and-add steps give running sums within the eight lanes; carry then adds the last
    // sum of the previous eight.
    __m128i x = _mm_add_epi16(f, _mm_slli_si128(f, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi16(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cfs + i + 1), x);
    carry = _mm_shufflehi_epi16(x, 0xFF);
    carry = _mm_unpackhi_epi64(carry, carry);
    const __m128i h = _mm_or_si128(_mm_srli_epi16(f, 1), one);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(newf + i), h);
    totals = _mm_add_epi32(totals, _mm_add_epi32(_mm_unpacklo_epi16(f, zero), _mm_unpackhi_epi16(f, zero)));
    halves = _mm_add_epi32(halves, _mm_add_epi32(_mm_unpacklo_epi16(h, zero), _mm_unpackhi_epi16(h, zero)));
  }
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), totals);
  total = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), halves);
  halved = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  if (i > 0) sum = cfs[i];
#endif
  for (; i < n; i++) {
    const uint16_t f = newf[i];
    total += f;
    sum = static_cast<uint16_t>(sum + f);
    cfs[i + 1] = sum;
    // The low bit keeps every halved count at least 1, so no symbol becomes uncodable.
    const uint16_t h = static_cast<uint16_t>((f >> 1) | 1);
    halved += h;
    newf[i] = h;
  }
  if (total != totf) {
    std::fprintf(stderr, "BUG: rescaling left %d total frequency\n", totf - (total - cfs[1]));
    deleteqsmodel(m);
    std::exit(1);
  }
  // The updates of the next interval must add exactly what halving removed. From the even start
  // above, 1815 is missing over 36 updates: 21 add 50, then 15 add 51.
  const int missing = totf - halved;
  m->incr = missing / m->rescale;
  m->nextleft = missing % m->rescale;
  m->left = m->rescale - m->nextleft;
  // The first frequency of each group, for the symbol search.
  for (int g = 1; g <= kGroup && g * kGroup <= n; g++) m->group[g - 1] = cfs[g * kGroup];
}

}  // namespace cz
