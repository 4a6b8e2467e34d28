#include "qsmodel.h"

#include <cstdio>
#include <cstdlib>

namespace cz {

void initqsmodel(qsmodel* m, int n, int lg_totf, int rescale, const int* init, int compress) {
  m->n = n;
  m->targetrescale = rescale;
  m->searchshift = lg_totf - kTblShift;
  if (m->searchshift < 0) m->searchshift = 0;
  m->cf.assign(n + 1, 0);
  m->newf.assign(n + 1, 0);
  m->cf[n] = static_cast<uint16_t>(1u << lg_totf);
  m->cf[0] = 0;
  if (compress) {
    m->search.clear();
  } else {
    m->search.assign((1u << kTblShift) + 1, 0);
    m->search[1u << kTblShift] = static_cast<uint16_t>(n - 1);
  }
  resetqsmodel(m, init);
}

void resetqsmodel(qsmodel* m, const int* init) {
  m->rescale = (m->n >> 4) | 2;
  m->nextleft = 0;
  if (init == nullptr) {
    int initval = m->cf[m->n] / m->n;
    int end = m->cf[m->n] % m->n;
    int i = 0;
    for (; i < end; i++) m->newf[i] = static_cast<uint16_t>(initval + 1);
    for (; i < m->n; i++) m->newf[i] = static_cast<uint16_t>(initval);
  } else {
    for (int i = 0; i < m->n; i++) m->newf[i] = static_cast<uint16_t>(init[i]);
  }
  dorescale(m);
}

void deleteqsmodel(qsmodel* m) {
  m->cf.clear();
  m->newf.clear();
  m->search.clear();
}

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
  int cf = m->cf[m->n];
  int missing = cf;
  for (int i = m->n - 1; i; i--) {
    int tmp = m->newf[i];
    cf -= tmp;
    m->cf[i] = static_cast<uint16_t>(cf);
    tmp = (tmp >> 1) | 1;
    missing -= tmp;
    m->newf[i] = static_cast<uint16_t>(tmp);
  }
  if (cf != m->newf[0]) {
    std::fprintf(stderr, "BUG: rescaling left %d total frequency\n", cf);
    deleteqsmodel(m);
    std::exit(1);
  }
  m->newf[0] = static_cast<uint16_t>((m->newf[0] >> 1) | 1);
  missing -= m->newf[0];
  m->incr = missing / m->rescale;
  m->nextleft = missing % m->rescale;
  m->left = m->rescale - m->nextleft;
  if (!m->search.empty()) {
    // Bucket j: the lowest symbol whose cumulative range reaches into it
    // (the symbol whose range starts in or before the bucket).
    int j = 0;
    for (int i = 0; i < m->n; i++) {
      int end = (m->cf[i + 1] - 1) >> m->searchshift;
      while (j <= end) m->search[j++] = static_cast<uint16_t>(i);
    }
  }
}

}  // namespace cz
