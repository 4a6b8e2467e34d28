// The tape input handler: the medium half of a tape input plug-in over the
// dts library.  It mounts the volume of the stream's run record (waiting
// for the tape), opens the record's file on it, positions, closes and
// releases it.  A plug-in joins it with its own read entry (blocks handed
// to the host, or read by a native translator) and its translator.
// One stream; every call runs on the stream's input thread.
//
// Built with TAPE_HANDLER_OLDER_HOST for a plug-in of the older contract
// over the earlier dts-unlabelled build: no bail-out routine is given to
// the library, and the run record's last_file_name is left alone (the
// library names a wildcard file in actual_file_name).
#pragma once

namespace tapehandler {

struct tape_struct {
  int block_offset;             // the last block read of the open file
  int block_offset_translated;  // cleared at each open
  int tape_open;                // a tape file is open for reading
  int blocklen;                 // of the open file, from its labels
  int reclen;
  int rewind_mode;              // the next open searches from the start
  char current_vol_name[12];    // the mounted volume; empty: none
  char current_file_name[200];  // the record's file name (or list)
};

// What a format's tape handler does differently, set by its plug-in before
// the first open (the defaults are the template's).
struct Options {
  int mount_verbosity = 5;       // the dts library's trace level while it waits for the tape
  int first_wait = 10;           // seconds before the second mount try
  int later_wait = 30;           // and before each later one
  int open_block_offset = 0;     // block_offset of a file just opened
  bool stream_in_trace = false;  // "Input stream N: " before "new vol_name=..." (trace 2)
};

extern tape_struct ti[1];
extern Options options;
extern int nerrs;              // errors in the open file
extern char messagebuf[128];   // text passed to sort_message
extern const char* variant;    // "VKN", "Tarquen": in messages

// Builds the configuration file names, clears the stream, gives the dts
// library the host's bail-out routine, sets the host's handler type
// (tape) and deferred close.
void init(int stream);
// The record's volume mounted and its file opened: 0; 1 when the run was
// stopped while waiting for the tape; -1 on failure; -2 when the end of
// the volume came before the file.
int intape_open(int stream);
// input_handler_open's common part: the open, then the stream marked
// open (0), or nothing to read (1), or the failure.
int open(int stream);
// Positions the open file at block `block` (1: its start).
int setpos(int stream, int block);
// Reads the open file's next block: its length; 0 at the file's end
// ("dev_read: ret=0" from trace level 1); -1 after a failed read ("***error:
// bad block read: stream %d block %d").
int read_block(int stream, void* buffer);
// Closes the open file: mode 0 stands at the next file, 1 rewinds.
void close_file(int stream, int mode);
// input_handler_close: closes the open file (as close_file) and says
// "<variant> stream N: Closed"; 0.
int close_entry(int stream, int mode);
// Releases the tape: mode 1 unloads it, 0 mounts the volume again.
void flush(int stream, int mode);

// The host's trace level for input.
int trace();
// sort_message of a printf-style text (raw 1: without the time).
void message(int raw, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tapehandler
