// The output plug-in contract: the seven entries ZQsortOutput looks up by
// name in the plug-in each output stream loads ("<name>.so"; all seven are
// required), and the globals and functions it exports to the plug-ins.
// Stream numbers are 1 to 4; the stream's record is sort_cntl->output[stream
// - 1], and per-stream arrays are indexed by stream - 1.  Every entry runs on
// the stream's thread, except setpos and command, which run on the command
// thread.  Usable from C and C++.
#ifndef PLOSK_SORT_OUTPUT_PLUGIN_H
#define PLOSK_SORT_OUTPUT_PLUGIN_H

#include "sort_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- entries of an output plug-in ----------------------------------------------------

// Once per load, after the entries are bound; sets output_handler_type and
// may set output_deferred_close[stream - 1].  Result ignored.
int output_handler_init(int stream);
// The stream's output record is opened for writing: 0; anything else:
// failure.
int output_handler_open(int stream);
// Writes one block: `buffer` holds its 24-byte header and its data, `bytes`
// = data length + 24.  The bytes written (above 0); 0 or below on failure
// with errno set for a negative result (a disc plug-in reports a full file
// with EFBIG or ENOSPC).
int output_handler_write(int stream, void* buffer, int bytes);
// Close the file; write out and close what is pending.  Results ignored.
int output_handler_close(int stream);
int output_handler_flush(int stream);
// The answer for the scheduler to a set-position command (0: none).
int output_handler_setpos(int stream, int position);
// Plug-in command `command` (the host's code less 14) with its 256-byte
// text: the answer (0: none).
int output_handler_command(int command, char* text);

typedef int (*output_handler_init_fn)(int stream);
typedef int (*output_handler_open_fn)(int stream);
typedef int (*output_handler_write_fn)(int stream, void* buffer, int bytes);
typedef int (*output_handler_close_fn)(int stream);
typedef int (*output_handler_flush_fn)(int stream);
typedef int (*output_handler_setpos_fn)(int stream, int position);
typedef int (*output_handler_command_fn)(int command, char* text);

// ---- what ZQsortOutput exports -------------------------------------------------------

extern int output_run_state;          // handler_state of the process, shared by all streams
extern int output_handler_type;       // device_handler_type, set by output_handler_init
extern int output_deferred_close[4];  // 1: the plug-in closes its own files
extern intptr_t discfd[4];            // a disc plug-in's descriptor or gzip handle
extern int output_file_open[4];       // a file of the stream is open
extern int newrunfile[4];             // a new output record has been given to the stream
extern int newdevice[4];              // a new device has been named for the stream
extern int revokerunfile;             // the stream's record has been withdrawn
extern int stream_pid[4];             // process of each stream's thread

// The gzip output plug-in writes through the host's zlib: gzopen, gzwrite
// and gzclose are those of the zlib linked into ZQsortOutput.

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLOSK_SORT_OUTPUT_PLUGIN_H
