// The input plug-in contract: the entries ZQsortInput looks up by name in
// the plug-in it loads ("<name>.so"), and the globals and functions it
// exports to the plug-in.  Stream numbers are 1-based; the stream's record is
// sort_cntl->input[stream - 1].  All entries but the two translator ones run
// on the stream's input thread (the command entry on the command thread);
// tarquen_translator runs on the stream's translator thread.
//
// Handles that are pointers on this platform (a gzip file) travel
// pointer-sized: discfd and the handle of the disc reader are intptr_t, in
// the host and in every plug-in.  Usable from C and C++.
#ifndef PLOSK_SORT_INPUT_PLUGIN_H
#define PLOSK_SORT_INPUT_PLUGIN_H

#include "sort_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- entries of an input plug-in ---------------------------------------------------

// Once per load: the number of streams served (below 1: the load fails);
// sets input_handler_type, and where they apply input_deferred_close,
// native_handler and translated_block_hwm.
int input_handler_init(void);
// The stream's run record is opened and positioned at its start: 0; 1:
// nothing to read; below 0: failure (the plug-in has printed why).  Disc
// plug-ins open through discfileopen and keep the handle in discfd; when it
// answers -2 (wildcard list used up) they leave -2 in discfd and return 0.
int input_handler_open(int stream);
// Reads one block into `buffer` (SORT_INPUT_BLOCK_BYTES): the number of data
// bytes, which begin at *data_offset (the translator gets them from inptr
// to inend); 0 at the end of the data; below 0 on a read error.  Always
// sets *data_offset (24 after a block-file header, 32 after a data-link
// header, 0 without a header); offset and data fit the buffer.  (A plug-in
// of the older contract, built with PLOSK_OLDER_INPUT_CONTRACT, has the
// read of sort_input_older_plugin.h instead.)
#ifndef PLOSK_OLDER_INPUT_CONTRACT
int input_handler_read(int stream, void* buffer, int* data_offset);
#endif
// Closes the stream's file; the host passes mode 0.  Result ignored.
int input_handler_close(int stream, int mode);
// Positions the stream so that the next read gives block `block`; block 1
// or less rewinds.  -1: cannot be reached.
int input_handler_setpos(int stream, int block);
// Closes what is open: mode 1 at flush, exit and close-down, 0 at restart
// (tape plug-ins then mount the record's volume again).  Result ignored.
int input_handler_flush(int stream, int mode);
// Plug-in command `command` (the host's code less 14) with its 256-byte
// text: the answer for the scheduler; 0 answers nothing.
int input_handler_command(int command, char* text);
// Optional: the statistics answer, beginning "OK", into the 256-byte text.
int input_handler_statistics(char* text);
// Before each file is opened; below 0: the format's configuration cannot
// be read (the stream's run is skipped).
int tarquen_translator_init(void);
// Writes Tarquen events between `out` and `outend` (an even number of
// bytes, never beyond `outend`) from the input between inptr and inend,
// fetching further blocks with input_get_next_block; the bytes written, 0
// or below when no more data came.  Counts goodevents and badevents.
int tarquen_translator(int stream, short* out, short* outend);

typedef int (*input_handler_init_fn)(void);
typedef int (*input_handler_open_fn)(int stream);
typedef int (*input_handler_read_fn)(int stream, void* buffer, int* data_offset);
typedef int (*input_handler_close_fn)(int stream, int mode);
typedef int (*input_handler_setpos_fn)(int stream, int block);
typedef int (*input_handler_flush_fn)(int stream, int mode);
typedef int (*input_handler_command_fn)(int command, char* text);
typedef int (*input_handler_statistics_fn)(char* text);
typedef int (*tarquen_translator_init_fn)(void);
typedef int (*tarquen_translator_fn)(int stream, short* out, short* outend);

// ---- what ZQsortInput exports --------------------------------------------------------

extern int input_run_state;                     // handler_state: 1 stopped, 4 paused, 5 going, 6 flushing, 7 exiting
extern int input_handler_type;                  // device_handler_type, set by input_handler_init
extern int input_streams_supported_by_handler;  // streams the host serves (1)
extern int input_deferred_close;                // non-zero: the host does not close a file that ends
extern int native_handler;                      // non-zero: the data already are events; cleared at each load
extern int translated_block_hwm;                // bytes kept free at the end of each event buffer
extern short* inbuf;                            // the input block being translated
extern short* inptr;                            // its read position (advanced by the translator)
extern short* inend;                            // the end of its data (exclusive)
extern char* input_buffer_address[16];          // the 16 input buffers in the control segment
extern int goodevents, badevents;               // events accepted and rejected by the translator
extern int goodblocks, badblocks;               // blocks accepted and rejected
extern int input_goodevents_translated, input_badevents_translated;
extern int input_eof_reached, input_eof_code;   // the stream's reading has ended, and its code
extern int translator_eof_reached;              // the translator has passed the end of the data
extern int input_restart;                       // a restart is under way
extern int input_blocks_read;                   // blocks read from the current file
extern intptr_t discfd;                         // the disc reader's handle; -2: no further wildcard file
extern int cz_compressed;                       // the open disc file holds ".cz" blocks
extern int gz_compressed, bz_compressed;        // the open disc file is gzip, bzip2 (discfd is no descriptor)

// Releases the block held in inbuf and makes the next filled block current
// (inbuf, inptr, inend): its data length; 4 for a "BOT " block (inbuf 0);
// 0 when nothing more comes for this call; -1 when the process is exiting.
int input_get_next_block(int stream);
// Gives the block held in inbuf back (nothing when inbuf is 0); 0.
int input_return_block(int stream);
// The disc reader: opens the stream's run record (or the next file of its
// wildcard list): a handle, 0 for a bzip2 file, -1 on failure, -2 when the
// wildcard list is used up.
intptr_t discfileopen(int stream);
// Reads up to `length` bytes (a ".cz" file: one whole decoded block).
int discfileread(intptr_t handle, void* buffer, int length);
void discfileclose(intptr_t handle);
// 1 when the run is not going (long tape operations give up), else 0.
int dts_get_bailout_status(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLOSK_SORT_INPUT_PLUGIN_H
