// The user-sort interface: the entries ZQsortEvent looks up by name in the
// user's compiled sort code ("<event_loadname>.so", loaded with immediate
// and global binding), and the functions and globals ZQsortEvent exports to
// that code and to libzqsort.  With one event stream the user code runs on
// the process's main thread, started after a load or a go; commands that
// arrive while it runs are served inside get_block.  Usable from C and C++.
#ifndef PLOSK_SORT_USER_H
#define PLOSK_SORT_USER_H

#include "sort_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- entries of the user's sort code ---------------------------------------------------

int perform_autogain(void);  // required: one pass of automatic gain matching
int event_exec(void);        // required: the sort itself, until get_block returns 0; 0 normal end
int event_init(void);        // required: the set-up (command 4); 0 success, else a failure code
extern int autogain_period;  // required: gain-matching period in event blocks (0: none)
// Optional: the disc-resident spectra (first block and 64 KiB blocks of
// each, and their names).
extern int discspecbase[];
extern int discspecblocks[];
extern char* specnames[];

// Where the loader keeps them (read by libzqsort); null while not loaded.
extern int (*perform_autogain_ptr)(void);
extern int (*event_exec_ptr)(void);
extern int (*event_init_ptr)(void);
extern int* discspecbase_ptr;
extern int* discspecblocks_ptr;
extern int* autogain_period_ptr;
extern char** specnames_ptr;

// ---- event unpacking areas (filled by libzqsort's unpacker and the user code) ----------

#define SORT_SIMPLES_ENTRIES 20480  // per parameter address 0..16383 and beyond
#define SORT_GROUPS_ENTRIES 2048    // per group number 0..2047

extern void** simples;        // the item address of each parameter of the current event
extern void** simples_addr;   // the user's slot that receives it (null: not wanted)
extern void** groups;         // reserved for group item addresses
extern void** groups_addr;    // the user's slot that receives a group's header address
extern int simples_found[16384];  // [0] count, then the addresses found
extern int groups_found[8192];    // [0] count, then the group numbers found
extern int64_t TSInEvent[65536];  // time stamps of the event by index
extern int64_t* TS;               // initially TSInEvent
extern void* triggers[256];       // reserved for the user code
extern int trigger_length[256];

// ---- other process state ---------------------------------------------------------------------

extern int linenumber;            // the source line the user code is executing (crash messages)
extern char linenumber_file[128]; // "sortfile" after each load
extern int maxmemspace;           // memory budget of disc-resident spectra (24 MiB)
extern void* localdata;           // the user's localdata segment (create_localdata_segment)
extern int nthgainblock, all_gains_found, nbadspectra;  // shared with gain matching
extern int trace;                 // the process's trace level
extern int soap_port;             // the scheduler's port (command line)

// ---- the current event block and the output streams --------------------------------------

// A user word that get_block tags with the block's stream number.
typedef struct wordstruct {
  int16_t address;
  int16_t data;
} wordstruct;

extern ts_block_header* eventbuf;  // the event buffer held; 0 while none
extern int32_t* eventstart;        // its first event word (eventbuf + 24 bytes)
extern int32_t* eventptr;          // read position of the user code and the unpacker
extern int32_t* eventend;          // end of its data
extern int current_stream;         // 1
extern wordstruct* stream;         // set by the user code: gets current_stream in `data`
extern int pass_through;           // 1: copy blocks to the output unchanged (command 6)

extern char *outbuf1, *outbuf2, *outbuf3, *outbuf4;  // the output block being filled
extern char *outptr1, *outptr2, *outptr3, *outptr4;  // its write position
extern char *outhwm1, *outhwm2, *outhwm3, *outhwm4;  // hand it over once past this
extern char *outend1, *outend2, *outend3, *outend4;  // its end
extern int nblock1, nblock2, nblock3, nblock4;       // blocks handed over per stream
extern ts_block_header out_block_header;             // template of each output block's header

extern statistics_record* stats;  // the table's event_statistics
// Set by the user code before its first get_block: four int64 counters
// each, by stream - 1.
extern int64_t* blocks_input;
extern int64_t* blocks_output;
extern int64_t* events_input;
extern int64_t* events_output;

typedef void (*sort_flush_hook)(void);
extern sort_flush_hook exec_fptr[65];  // hooks sort_flush calls, from entry 0 (at most 16)

// ---- functions exported to the user code -------------------------------------------------

int32_t* get_block(void);  // the next event block (eventptr), or 0: the sort must end
int put_block(char* position, int stream);
int pass_block(void);
void sort_flush(void);
int flush_hook_add(sort_flush_hook function);
void rewind_files(void);
int dummy_event_exec(void);
void event_initialise_outhwm(void);
void event_flush_buffers(void);
int wait_output_buffers_free(void);
void release_current_input_buffer(ts_block_header* buffer);
void buffer_status(void);
void current_runfile_status(void);

int event_sortword_init(int* record, int* blocks);
int set_event_pause(void);
int event_pause(void);
int do_event_pause(void);
int event_close_down(void);
int create_localdata_segment(int size);

// The math library's old error hook (the SVID record): prints at trace
// level above 3, sets the return value to 0 and reports the error handled.
struct exception {
  int type;
  char* name;
  double arg1;
  double arg2;
  double retval;
};
int matherr(struct exception* e);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLOSK_SORT_USER_H
