// The Stony Brook FERA translator: events of FERA words (an event header,
// header-part words, then modules: a module header naming the module's
// virtual station number and its data words) into Tarquen events of
// one-item groups, one a word, by fixed rules.  Linked into
// ZQsortInputStonybrookTape; its entries are the contract's
// tarquen_translator_init and tarquen_translator.  The words reach it in
// this machine's order.
#pragma once

namespace stonybrook_translator {

// Empties the per-event state (tests, init).
void reset();

}  // namespace stonybrook_translator
