// The Mini-VENLA translator: events of two or three header words and ADC
// modules (LeCroy, Ortec, Silena, Gannelec, chosen by the module's virtual
// station number) into Tarquen events: the header words as groups 192 to
// 194, each module as a short group numbered by its vsn with one item per
// slot.  Linked into ZQsortInputVenlaTapeMini and ZQsortInputVenlaDiscMini;
// its entries are the contract's tarquen_translator_init and
// tarquen_translator, over words that the handler has put into this
// machine's order.
#pragma once

#include <cstdint>

namespace minivenla_translator {

// The kind of module a vsn names, and how its words are read.
struct Kind {
  const char* name;       // in trace lines; nullptr: no kind (vsn 0, above 40)
  unsigned slots;         // item slots (the group's word count)
  unsigned wc_shift, wc_mask;      // word count in the module header
  unsigned item_shift, item_mask;  // item number in a data word
  uint16_t value_mask;             // value in a data word
  bool pattern;                    // a pattern word follows the header
};

const Kind& kind_of(unsigned vsn);

}  // namespace minivenla_translator
