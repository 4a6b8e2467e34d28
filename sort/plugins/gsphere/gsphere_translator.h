// The Gammasphere event translators: Gammasphere events (a header word with
// top bits 8, the trigger words, germanium, BGO-only and auxiliary-detector
// groups, a closing 0xFFFF) from event data records, and the prescan and
// skim events of reduced tapes, into Tarquen events.  Input words are in
// this machine's order (the handler converted them).  Every form writes
// through the checked Tarquen writer: an event that does not fit the room
// left ends the buffer and is translated again at the start of the next
// one, so nothing is written at or past outend whatever the host's reserve.
// Reads are bounded by the event's own last word and the block's end: an
// event whose counts reach past its end is dropped and counted bad.
#pragma once

namespace gsphere {

enum class Form {
  kFormat,         // gsphere-format: 8-word header, the base form
  kFormat10,       // gsphere-format10: 10-word header
  kUball,          // gsphere-format-uball: Microball and neutron blocks
  kFeraOld,        // gsphere-format-feraold: the older FERA decoding
  kFera2003,       // gsphere-format-fera, ion-chamber table of 2003
  kFera2006,       // gsphere-format-fera, ion-chamber table of 2006
  kFmaPrescan,     // gsphere-format-fma-prescan
  kUballPrescan,   // gsphere-format-uball-prescan
  kSkim,           // gsphere-format-skim
};

// tarquen_translator_init of a form: selects the handler's read mode and
// clears the translator's place; 0.
int translator_init(Form form);
// tarquen_translator of a form (Part of the translator contract): the bytes
// written, end marker included, or the host's end value when no event was
// written.
int translate(Form form, int stream, short* out, short* outend);

// The event forms of event data records.
int translate_event(Form form, int stream, short* out, short* outend);
// A new run tells the first cut event in the sort log again.
void forget_told_cut();
// The prescan and skim forms.
int translate_prescan(Form form, int stream, short* out, short* outend);
int translate_skim(int stream, short* out, short* outend);

}  // namespace gsphere
