// The raw VXI translator: address/data word pairs (trigger words, data
// words, end words) into Tarquen events with one short group per group
// met, the address word carrying group (low byte) and item (bits 8-13).
// Needs no configuration.  Linked into ZQsortInputRawVXITape and
// ZQsortInputRawVXIDisc; its entries are the contract's
// tarquen_translator_init and tarquen_translator.  The words reach it in
// this machine's order.
#pragma once

namespace rawvxi_translator {

// Empties the per-event state (tests, init).
void reset();

}  // namespace rawvxi_translator
