// The GOOSY translator: buffer elements of type 4 (subtype 1: one group per
// non-zero data word) and type 10 (VME, CAMAC and type-98 subevents) into
// Tarquen events.  Linked into ZQsortInputGoosyTape and
// ZQsortInputGoosyDisc; its entries are the contract's
// tarquen_translator_init and tarquen_translator.  The handler has put
// every block into the reader's order before the translator sees it.
#pragma once

namespace goosy_translator {

// Unsupported event and subevent types met since the plug-in was loaded.
int unsupported();

}  // namespace goosy_translator
