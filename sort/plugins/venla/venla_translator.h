// The VENLA translator: events of a group mask and one data word for each
// set bit into Tarquen events of one-word groups 1..32.  Linked into
// ZQsortInputVenlaTape and ZQsortInputVenlaDisc; its entries are the
// contract's tarquen_translator_init and tarquen_translator, over words
// that the handler has put into this machine's order.
#pragma once

namespace venla_translator {

// The largest count of data words an event may give.
inline constexpr unsigned kMaxCount = 32;

}  // namespace venla_translator
