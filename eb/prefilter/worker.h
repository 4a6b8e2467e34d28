// VKNprefilter, the prefilter stage of the event builder: its two filter
// threads over the event builder's rings, and the main thread that answers
// the master's run states in `prefilterState` and hands every filtered block
// on, to the cluster stage (option "clusterinput") or back to its free ring,
// with a copy to output stream 1 when channel 2 (FILTERED_CHANNEL) is on.
//
// Rings, by `prefilter_enable` as the run began:
//   1  raw data -> stage 1 -> prefilter1 ring -> main thread
//   2  raw data -> stage 2 -> prefilter2 ring -> main thread
//   3  raw data -> stage 1 -> prefilter1 ring -> stage 2 -> prefilter2 ring -> main thread
//   0  no filtering (the cluster stage reads the raw-data ring itself)
#pragma once

#include "ebcommon.h"
#include "filters.h"

namespace prefilterstage {

// The program: start-up and the state loop.  The exit status.
int prefilter_main();

// Takes the next filtered block and hands it on: 1 handed on, 0 nothing
// could be taken (the stages are finished or the run is over).
int put_block();

// Connects the spectrum store and looks the statistics spectra up: 0, or -1
// (the spectra not found are not counted into).
int prefilter_postinitialise();

// The stages' view of the control block: tables, settings, counters.
prefilter::Tables control_block_tables(EBshared* b);
prefilter::Stage1Counters stage1_counters(statistics_record* s);
prefilter::Stage2Counters stage2_counters(statistics_record* s);

// Bytes of a prefilter buffer the stages fill, counted from its start: the
// option "outputblocksize" held to the prefilter buffers, and to what an
// output buffer of stream 1 takes (its data start 32 bytes in).
int stage_fill(const EBshared* b, int offset);
// The data offset of raw-data and prefilter buffers, 0 when it leaves no room.
int buffer_offset(const EBshared* b);

}  // namespace prefilterstage
