// What the disc input handlers share: the run record's file opened, read,
// positioned and closed through the host's disc reader, and the plug-in
// command that sets the block length.  One stream; every call but the
// command runs on the stream's input thread.
#pragma once

namespace dischandler {

// The host's input trace level.
int trace();
// The file name (or pattern list) of the stream's run record.
const char* record_file(int stream);

// Opens the stream's run record through the disc reader: 0, also when a
// wildcard list is used up (discfd then holds -2 for the host); -1 when the
// file does not open.  "Input: Opening file ..." and the failure's lines
// from input trace level `trace_level`.
int open(int stream, int trace_level);
// A file is open (from a successful open to the next close).
bool is_open();
// Closes the open file (a bzip2 file too); discfd cleared.
void close();
// Reads up to n bytes (the disc reader may give less at a time): the bytes
// read, fewer only at the file's end, or -1.
int read_exact(void* buffer, int n);
// Places a plain file at block `block` of `length` bytes (1: its start):
// 0, or -1 when it cannot be placed (no file, a ".cz" or gzip file).
int setpos(int block, int length);
// Plug-in command 1: a decimal length 1..max in the text sets *length,
// anything else prints "Input handler command: Invalid block length".
// Every command answers 1.
int block_length_command(int command, const char* text, int max, int* length);

}  // namespace dischandler
