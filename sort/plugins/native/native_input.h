// What the two native Tarquen input plug-ins share: their medium already
// holds Tarquen event blocks, so the translator reads the medium itself and
// the input thread only hands the host one "BOT " block per file and then
// waits for the translator to reach the file's end.
#pragma once

#include "sort_input_plugin.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// 1 from an open until the first read (exported: the host may look at it).
extern "C" __attribute__((visibility("default"))) int input_just_opened;

namespace native {

// The read entry of both: the "BOT " block with the run record number
// after an open, then the wait for the end flags (0 on a restart, else the
// end code).
int bot_then_wait(int stream, void* buffer, int* data_offset);

// Puts the block header at `block` in the reader's byte order as its
// TSEndian and DataEndian ask, the 16-bit data words after it included:
// the block's data length (`length` bytes were read), or -1 for a header
// whose order words mean nothing (`padding_length`, when given, receives
// the length the next padding block is taken to have).
int check_block(char* block, int length, bool tape);

// Ends the translator's file with `code` (0 the end, -1 an error).
void end_of_input(int code);

}  // namespace native
