// What the on-line handlers share: the poll period of SORTSLEEPTIME and the
// wait between polls, and the recognition of a data-link block.
#pragma once

#include <sys/time.h>

#include <cstdint>

namespace online {

constexpr int kLinkHeader = 32;  // transfer_block_header in front of a data-link block

// The poll period: SORTSLEEPTIME milliseconds (the integer it starts with;
// 100 when unset), counted in units of 1.024 ms.  Whole seconds and the rest
// in microseconds, at least one unit, so that a large or negative setting
// can neither be refused by the timed wait nor make it spin.
struct PollPeriod {
  int num_sleep_msec = 100;
  timeval select_timeout{0, 102400};
};
PollPeriod poll_period();

// One timed wait of the period, on no descriptors.
void pause_a_period(const PollPeriod& p);

// The common end of an on-line handler's initialisation: the poll period
// into *period, the host told this is a network handler, `message` in the
// sort log; 1 (one stream served).
int start_entry(PollPeriod* period, const char* message);

// The trace dump of a block read: "return code=0x%x" and its first 16
// 32-bit words as "0x%08x " on standard error, then a blank line.
void dump_block(const unsigned char* block, int r);

// The block begins with a transfer_block_header: its words 6 and 7, read
// big-endian, are the data link's id words.
bool is_link_block(const unsigned char* block, int length);

// The sender's byte-order word of a data-link block, as this machine reads
// it: 1 for a sender of this order, 0x0100 for one of the other.
uint16_t link_endian(const unsigned char* block);

// glintOpen of the transport: 0, or its result after "InputHandler Open"
// (with the system's error text) and "Input: Opening online connection %08x".
int open_transport(int stream);

// Empties the transport: reads blocks of `bytes` into a scratch buffer and
// throws them away until a read gives none, at most 65 reads, then prints
// "Input: Opening online connection, flushed N buffers" (N at most 64).
// -1 when the scratch buffer cannot be had, else 0.
int flush_transport(int stream, int bytes);

// Sets the start block of the run records of the streams the handler serves
// to 0 (an on-line stream has no block to start from).
void clear_start_blocks();

}  // namespace online
