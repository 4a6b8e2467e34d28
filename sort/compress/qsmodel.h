// Quasi-static adaptive frequency model: coding frequencies (cf) change only
// at rescales, occurrences accumulate in newf in between, so encoder and
// decoder stay in step.  Total frequency is 2^lg_totf.
#pragma once

#include <cstdint>
#include <vector>

namespace cz {

inline constexpr int kTblShift = 7;  // search table: top 7 bits of a cumulative frequency

struct qsmodel {
  int n = 0;
  int left = 0;
  int nextleft = 0;
  int rescale = 0;
  int targetrescale = 0;
  int incr = 0;
  int searchshift = 0;
  std::vector<uint16_t> cf;      // n + 1 cumulative frequencies
  std::vector<uint16_t> newf;    // n + 1 frequency accumulators
  std::vector<uint16_t> search;  // decoder only: 2^kTblShift + 1 entries
};

void initqsmodel(qsmodel* m, int n, int lg_totf, int rescale, const int* init, int compress);
void resetqsmodel(qsmodel* m, const int* init);
void deleteqsmodel(qsmodel* m);

inline void qsgetfreq(const qsmodel* m, int sym, int* sy_f, int* lt_f) {
  *lt_f = m->cf[sym];
  *sy_f = m->cf[sym + 1] - *lt_f;
}

inline int qsgetsym(const qsmodel* m, int lt_f) {
  const uint16_t* tmp = m->search.data() + (lt_f >> m->searchshift);
  int lo = tmp[0];
  int hi = tmp[1] + 1;
  while (lo + 1 < hi) {
    int mid = (lo + hi) >> 1;
    if (lt_f < m->cf[mid])
      hi = mid;
    else
      lo = mid;
  }
  return lo;
}

void dorescale(qsmodel* m);

inline void qsupdate(qsmodel* m, int sym) {
  if (m->left <= 0) dorescale(m);
  m->left--;
  m->newf[sym] = static_cast<uint16_t>(m->newf[sym] + m->incr);
}

}  // namespace cz
