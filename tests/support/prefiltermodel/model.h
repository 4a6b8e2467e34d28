// A plain single-threaded model of the prefilter's two filters, written
// from their description apart from the program's code: every input block
// is held in a vector, word references are (block, index) pairs, and what a
// filter keeps per channel lives in maps.  It runs one run over the input
// blocks of a fixture and gives what the last stage hands on, with the
// counters and spectra of both stages.
//
// It follows the rules of the event builder's prefilter stage: the veto
// pass takes zapped words as data words, the slow scan steps over them; a
// stage never writes through a reference into a block it has handed back;
// the time-window filter judges every word of the run at its end; a pileup
// word of no channel (above 4095) counts as invalid.
#pragma once

#include "fixture.h"

namespace prefiltermodel {

Outcome run_model(const Config& config, const Blocks& input);

}  // namespace prefiltermodel
