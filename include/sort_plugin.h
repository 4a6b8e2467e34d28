// What the sort's handler processes and the code they load share: the
// buffers and markers of the data path, the Tarquen event stream, and the
// host functions every handler process (ZQsortInput, ZQsortEvent,
// ZQsortOutput) exports to its plug-ins and to the user's sort code.  The
// input and output plug-in contracts are in sort_input_plugin.h and
// sort_output_plugin.h, the user-sort interface in sort_user.h.
//
// Plug-ins and user code are shared objects loaded by name with immediate
// binding; they call the host's functions and use its globals by name (the
// hosts are linked with their symbols exported).  Everything here has C
// linkage with the exact names and types below.  Usable from C and C++.
#ifndef PLOSK_SORT_PLUGIN_H
#define PLOSK_SORT_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include "sort_cntl_struct.h"
#include "ts_block_header.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- buffers and markers -------------------------------------------------------

#define SORT_INPUT_BLOCK_BYTES 66560   // an input buffer, as input_handler_read gets it
#define SORT_EVENT_DATA_BYTES 65536    // event bytes after the 24-byte header of an event buffer
#define SORT_PLUGIN_TEXT 256           // command and statistics texts
#define SORT_TRANSLATED_BLOCK_HWM 2048 // bytes kept free at the end of an event buffer, at start

// A block or event buffer whose data is exactly these four bytes ends the
// data of one input file; a translator never produces a real event buffer
// with that content.  "BOT " heads the first block of a tape (native
// plug-ins) and carries no data.
#define SORT_EOF_MARKER "EOF "
#define SORT_BOT_MARKER "BOT "
#define SORT_MARKER_BYTES 4
// The name in the 24-byte header of every event buffer (the sort's
// block_header, stream words 1).
#define SORT_EVENT_BUFFER_NAME "QXEVENTD"

// ---- the Tarquen event stream (16-bit words in the writer's order) -------------
//
// Writers: an event is 0xFFFF, the event length in bytes from that word to
// the end of the event, then groups of an even number of words each: a data
// group 0x4000 | (n << 8) | id (n 0..63 data words, id 0..255) with its n
// words and, when n is even, one word 0; a long group 0x8000 | n, a group
// number and n words (the event search writes only the time-stamp group 9999
// so, four words an entry: (index << 11) | group id, time bits 47-32, 31-16,
// 15-0).  0xFFFF 0x0000 follows the last event of a block.  No writer puts
// 0xFFFF in a length word.
//
// Readers take items of two words (w, d) after the start and length words
// (length 0: no further event; 0xFFFF: a 32-bit length follows); by bits
// 15-14 of w: 00 parameter w & 0x3FFF with value d; 01 short group w & 0xFF
// of (w >> 8) & 0x3F body words; 10 long group of w & 0x3FFF body words,
// number d; 11 long group w & 0x3FFF of d body words.  A body of n words
// takes (n + 1) / 2 items.  Long groups 256-2047 are data groups, 9999 the
// time stamps {index, bits 47-32, 31-16, 15-0}.
#define TARQUEN_EVENT_START 0xFFFFu
#define TARQUEN_BLOCK_END 0x0000u       // the length word after the last event
#define TARQUEN_LONG_LENGTH 0xFFFFu     // length word: a 32-bit length follows
#define TARQUEN_GROUP_WORD(id, n) (0x4000u | ((unsigned)(n) << 8) | (unsigned)(id))
#define TARQUEN_LONG_GROUP_WORD(n) (0x8000u | (unsigned)(n))
#define TARQUEN_MAX_GROUP_WORDS 63
#define TARQUEN_MAX_PARAMETER 16383
#define TARQUEN_FIRST_LONG_GROUP 256
#define TARQUEN_LAST_LONG_GROUP 2047
#define TARQUEN_TIMESTAMP_GROUP 9999
#define TARQUEN_ITEM_KIND(w) (((unsigned)(w) >> 14) & 3u)  // 0 parameter, 1 short group, 2 and 3 long group

// ---- what every handler process exports --------------------------------------

// The attached control table (the segment at SORT_CONTROL_ADDRESS).
extern sort_cntl_struct* sort_cntl;
// The sort directory of the process's command line (default: PWD);
// plug-ins find their configuration files in it.
extern char basedir[128];

// Prints the text on standard output (raw 0: after the time and two blanks)
// and appends it to the sort log.
void sort_message(const char* text, int raw);
// Hexadecimal dump of `count` bytes in lines of 32; returns the address
// after the last line.
void* print_lines(const void* address, int count);
// Reverses the bytes of each of `count` items of `size` (2, 4 or 8) bytes;
// any other size changes nothing.
void byteswap(void* data, int count, int size);
int wait_abit(unsigned int microseconds, unsigned int seconds);
int wait_msecs(unsigned int milliseconds);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLOSK_SORT_PLUGIN_H
