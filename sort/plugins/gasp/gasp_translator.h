// The GASP translator: GASP events (an event word 0xF000 | n, a header of
// one of four layouts, then germanium and BGO hits of three words each)
// into Tarquen events: a header group 255 (and group 254 for the layouts
// with thirteen header words), one two-item group per hit.  Linked into
// ZQsortInputGaspTape and ZQsortInputGaspDisc; its entries are the
// contract's tarquen_translator_init and tarquen_translator.
#pragma once

namespace gasp_translator {

// The largest event word count of a good event.
inline constexpr unsigned kMaxEventWords = 1024;

}  // namespace gasp_translator
