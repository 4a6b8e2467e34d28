// The sort's control segment: the control table `sort_cntl_struct` at its
// head, followed by 48 buffers of 0x10400 bytes (16 input, 16 event and 16
// output buffers).  The scheduler ZQsortSchedule creates it, the handler
// processes, their plug-ins, the user's sort code and the dump tools read and
// write it in place.
//
// Layout 4.7 with 4-byte pointers: the segment is mapped at SORT_CONTROL_ADDRESS
// (below 4 GiB) in every process, so a buffer's absolute address fits the
// 32-bit `sort_addr` fields of the rings and stream records; thread ids are
// 32-bit kernel thread ids.  64-bit integers are 8-aligned.  Integers are in
// the native order (one sort runs on one host).  Usable from C and C++.
#ifndef PLOSK_SORT_CNTL_STRUCT_H
#define PLOSK_SORT_CNTL_STRUCT_H

#include <stddef.h>
#include <stdint.h>

#include "sort_runfile.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- the segment ---------------------------------------------------------

#define SORT_CONTROL_ADDRESS 0x62000000u  // agreed address in every sort process
#define SORT_LOCALDATA_ADDRESS 0x63000000u  // the scheduler's SysV localdata attach
#define SORT_CONTROL_SIZE 0x30e000u       // 8192 + 48 x 0x10400
#define SORT_BUFFERS_START 8192
#define SORT_BUFFER_SIZE 0x10400          // 64 KiB plus 1 KiB
#define SORT_INPUT_BUFFERS 16
#define SORT_EVENT_BUFFERS 16
#define SORT_OUTPUT_BUFFERS 16
#define SORT_OUTPUT_STREAMS 4
#define SORT_OUTPUT_BUFFERS_PER_STREAM 4
#define SORT_RING_SLOTS 17                // input and event rings: 16 buffers
#define SORT_OUTPUT_RING_SLOTS 5          // output rings: 4 buffers a stream

#define SORT_VERSION_MAJOR 4
#define SORT_VERSION_MINOR 7
#define SORT_VERSION ((SORT_VERSION_MAJOR << 16) | SORT_VERSION_MINOR)  // 0x00040007

// IPC keys of the sort of key K (the scheduler's port, or a time-based key).
#define SORT_SYSTEM_SEM_KEY(k) ((int32_t)((uint32_t)(k) | 0x40000000u))
#define SORT_BUFFER_SEM_KEY(k) ((int32_t)((uint32_t)(k) | 0x50000000u))
#define SORT_CONTROL_SHM_KEY(k) ((int32_t)((uint32_t)(k) | 0x90000000u))
#define SORT_LOCALDATA_SHM_KEY(k) ((int32_t)(((uint32_t)(k) & 0x0fffffffu) | 0x80000000u))
#define SORT_SYSTEM_SEMS 18
#define SORT_BUFFER_SEMS 19

// Roles of the system semaphore set.
enum sort_system_semaphore {
  SYSSEM_LOAD_LOCK = 0,       // held while a handler unloads and loads a plug-in
  SYSSEM_WAKEUP = 1,          // makes the scheduler close the sort down
  SYSSEM_LOG_LOCK = 2,        // held while a line is appended to "sortlog" or "ZQlog"
  SYSSEM_INPUT_COMMAND = 3,   // a command waits for the input process
  SYSSEM_EVENT_COMMAND = 4,
  SYSSEM_OUTPUT_COMMAND = 5,
  SYSSEM_INPUT_ANSWER = 6,    // the input process has answered
  SYSSEM_EVENT_ANSWER = 7,
  SYSSEM_OUTPUT_ANSWER = 8,
  SYSSEM_MESSAGE_WAITING = 9, // a handler message waits in scheduler_command_message
  SYSSEM_CHANNEL_FREE = 10,   // the handler message channel is free
  SYSSEM_REPLY_READY = 11,    // the reply is in scheduler_response_message
  SYSSEM_REPLY_TAKEN = 12,    // the handler has taken the reply
  SYSSEM_EVENT_SYNC = 13,     // posted as event_buffer_sync is set (an input file's end reached the event process)
  SYSSEM_DISC_FILLED = 15,    // disc-resident spectra: filled update buffers
  SYSSEM_DISC_FREED = 16,     // disc-resident spectra: update buffers freed
  SYSSEM_DISC_ENDED = 17      // disc-resident spectra: the update thread has ended
};

// Roles of the buffer semaphore set.
enum sort_buffer_semaphore {
  BUFSEM_RING_LOCK = 0,       // every change of any ring's slots or indices
  BUFSEM_INPUT_STREAM1 = 1,   // wake-up of input stream n's thread (n = 1..6)
  BUFSEM_INPUT_FREE = 7,      // free input buffers
  BUFSEM_INPUT_FILLED = 8,    // filled input buffers
  BUFSEM_EVENT_FREE = 9,
  BUFSEM_EVENT_FILLED = 10,
  BUFSEM_OUTPUT_FREE1 = 11,   // free output buffers of stream s: 10 + s
  BUFSEM_OUTPUT_FILLED1 = 15  // filled output buffers of stream s: 14 + s
};

// ---- enumerations of the table ----------------------------------------------

enum buffer_state { FREE = 0, FILLING = 1, FULL = 2, CLEARING = 3, OLD = 4, INVALID = 5, N_STATES = 6 };

enum handler_kind {
  SCHEDULER = 0,
  INPUTHANDLER = 1,
  EVENTHANDLER = 2,
  OUTPUTHANDLER = 3,
  INPUTSTATICHANDLER = 4,
  EVENTSTATICHANDLER = 5,
  OUTPUTSTATICHANDLER = 6,
  N_HANDLERTYPES = 7
};

enum device_handler_type { NULL_HANDLER = 0, TAPE_HANDLER = 1, DISC_HANDLER = 2, NET_HANDLER = 3 };

// Run state of a handler process or stream, as named in `handler_states`.
enum handler_state {
  HS_UNINITIALISED = 0,
  HS_STOPPED = 1,
  HS_OPENING = 2,
  HS_OPENED = 3,
  HS_PAUSED = 4,
  HS_GOING = 5,
  HS_FLUSHING = 6,
  HS_EXITING = 7,
  N_HANDLER_STATES = 8
};

// Command codes the scheduler writes into a handler's command word; the
// handler answers in the same word (1 done, -1 refused, or a value).  Command
// n (1 to 11) of a plug-in or of the user's sort code is HC_USER_BASE + n.
enum sort_handler_command {
  HC_STATUS = 0,      // answer 1, run state into the command's data word
  HC_GO = 1,
  HC_STOP = 2,
  HC_SETPOS = 3,      // position of a stream to the block in the data word
  HC_NEWRECORD = 4,   // a new run record has been given to the stream
  HC_INITIALISE = 4,  // (event process) run the user code's set-up
  HC_REVOKE = 5,      // the stream's run record is withdrawn
  HC_DEVICE = 6,      // new device (input, output); pass number (event)
  HC_RESTART = 7,
  HC_FLUSH = 8,
  HC_EXIT = 9,
  HC_LOAD = 10,       // load the plug-in or the user code named in the table
  HC_STATISTICS = 11, // statistics text into the command message
  HC_PAUSE = 12,
  HC_RESUME = 13,
  HC_USER_BASE = 14
};
#define SORT_USER_COMMANDS 11

// An absolute address inside the segment, as stored in the table.
typedef uint32_t sort_addr;
// A 32-bit kernel thread id.
typedef int32_t sort_tid;

// ---- the records -----------------------------------------------------------

typedef struct input_stream_struct {
  int32_t enabled;
  int32_t stream;
  int32_t stream_state;     // 0 no file open, 1 file open, 3 reading has ended
  int32_t handler;          // device_handler_type of the loaded plug-in
  int32_t command_action;
  int32_t first_block;
  int32_t last_block;
  sort_tid in_tid;
  sort_tid tr_tid;
  sort_addr current_buffer;
  sort_addr current_translator_buffer;
  datarec data_record;
  int32_t nth_record;       // 1-based number of data_record in the run file
  char device[32];
  int64_t blocks_processed;
} input_stream_struct;

typedef struct output_stream_struct {
  int32_t enabled;
  int32_t stream;
  int32_t stream_state;     // handler_state
  int32_t handler;          // device_handler_type of the stream's plug-in
  int32_t command_action;
  int32_t first_block;
  int32_t last_block;
  sort_tid tid;
  char current_volume[12];
  char current_file[200];
  sort_addr current_buffer;
  datarec data_record;
  int32_t nth_record;
  char device[32];
  int64_t blocks_processed;
  uint32_t device_writer_uid;       // who named `device` (0: the sort's own rights)
  int32_t output_buffer_offset[4];  // reserved
  int32_t output_data_length[5];    // reserved
} output_stream_struct;

typedef struct event_stream_struct {
  int32_t enabled;
  int32_t stream;
  int32_t stream_state;     // handler_state of the event process
  int32_t command_action;
  int32_t first_block;
  int32_t last_block;
  sort_tid tid;
  char current_volume[12];
  char current_file[200];
  int32_t current_buffer;   // index into the event ready ring
  sort_addr eventstart;     // start of the current event
  sort_addr eventptr;       // read position in it
  sort_addr eventend;       // its end
} event_stream_struct;

// The sort's event statistics (a record of its own, not the event builder's).
typedef struct statistics_record {
  int64_t blocks_input1, blocks_input2, blocks_input3, blocks_input4;
  int64_t blocks_read1, blocks_read2, blocks_read3, blocks_read4;
  int64_t blocks_output1, blocks_output2, blocks_output3, blocks_output4;
  int64_t events_read1, events_read2, events_read3, events_read4;
  int64_t events_output1, events_output2, events_output3, events_output4;
  int64_t bad_address;
  int64_t bad_blockstart;
  int64_t no_blockend;
  int64_t repeated_word;
  int64_t internal_error;
  int64_t no_startevent;
  int64_t unexpected_data;
  int64_t no_endevent;
  int64_t no_endsubevent;
  int64_t no_triggerwords;
  int64_t bad_startevent;
  int64_t spare1;
} statistics_record;

typedef struct sort_cntl_struct {
  int32_t version;                      // SORT_VERSION
  int32_t input_trace;
  int32_t event_trace;
  int32_t output_trace;
  int32_t buffers_start;                // 8192
  int32_t output_style;                 // output file naming bits, 7 at creation
  int32_t scheduler_pid;
  int32_t sleep_time;                   // reserved
  int32_t input_static_handler_loaded;  // 1 once the process is up
  int32_t event_static_handler_loaded;
  int32_t output_static_handler_loaded;
  int32_t input_handler_loaded;
  int32_t event_handler_loaded;
  int32_t event_buffer_sync;            // end-of-file hand-shake of the event process
  int32_t output_handler_loaded[4];     // bits 16-31: the plug-in's device_handler_type
  int32_t input_maxstreams;
  int32_t input_streams_inuse;
  int32_t event_maxstreams;
  int32_t event_streams_inuse;
  int32_t output_maxstreams;
  int32_t output_streams_inuse;
  int32_t output_blocklength;
  int32_t zqsort_syssemkey;
  int32_t zqsort_iosemkey;
  int32_t comms_port;
  int32_t control_using_memory;         // reserved
  int32_t localdata_using_memory;       // 1 POSIX object, 0 SysV segment
  int64_t output_maxfileoffset;         // output_maxfile GiB minus 65536
  int32_t output_maxfile;               // GiB
  int32_t event_pause;
  input_stream_struct input[1];
  int32_t input_buffer_offset[16];
  int32_t input_data_length[17];
  int32_t input_data_offset[17];
  int32_t event_buffer_offset[17];
  int32_t event_data_length[17];
  output_stream_struct output[4];
  event_stream_struct event[1];
  int32_t localdata_shmid;              // POSIX: length; SysV: segment id
  sort_addr input_buffer_ready[17];
  int32_t input_buffer_ready_start;
  int32_t input_buffer_ready_end;
  sort_addr input_buffer_free[17];
  int32_t input_buffer_free_start;
  int32_t input_buffer_free_end;
  sort_addr event_buffer_ready[17];
  int32_t event_buffer_ready_start;
  int32_t event_buffer_ready_end;
  sort_addr event_buffer_free[17];
  int32_t event_buffer_free_start;
  int32_t event_buffer_free_end;
  sort_addr output_buffer_ready[4][5];
  int32_t output_buffer_ready_start[4];
  int32_t output_buffer_ready_end[4];
  sort_addr output_buffer_free[4][5];
  int32_t output_buffer_free_start[4];
  int32_t output_buffer_free_end[4];
  int32_t output_buffer_offset[17];
  int32_t output_data_length[4][5];
  char scheduler_command_message[256];  // handler-to-scheduler message
  int32_t scheduler_command_source;     // 1 on every handler message
  char scheduler_response_message[256];
  int32_t input_command;                // command word; the answer comes back here
  int32_t input_command_stream;
  int32_t input_command_data;
  char input_command_message[256];
  int32_t event_command;
  int32_t event_command_stream;
  int32_t event_command_data;
  char event_command_message[256];
  int32_t output_command;
  int32_t output_command_stream;
  int32_t output_command_data;
  char output_command_message[256];
  char input_loadname[128];             // plug-in path without ".so"
  char output_loadname[4][128];
  char event_loadname[128];
  statistics_record event_statistics;
  char divider[128];                    // separator line of the sort log
  char basedir[128];
  char sortdir[128];
  char specdir[128];
  char sortlog_file[128];
  headerrec1 agptr;                     // the run file's gain flags
  int32_t autogain_badpeak;
} sort_cntl_struct;

// The users whose rights the sort's files in the directories named over a
// control service are written with (0: the sort's own rights), kept in the
// bytes after the table and before the buffers (the table's layout is the
// agreed one): every process of the sort writes there.
typedef struct sort_writers_struct {
  uint32_t basedir_uid;  // s basedir: sortlog, ZQlog, sort-pid, ZQdump, the handlers' pid files
  uint32_t sortdir_uid;  // s dir: rundata (written in place), auto_gains, ZQspeccopy's run
  uint32_t specdir_uid;  // s specdir: the spectrum files the user code writes, ZQspeccopy's run
} sort_writers_struct;

#define SORT_WRITERS(cntl) ((sort_writers_struct*)((char*)(cntl) + sizeof(sort_cntl_struct)))

#ifdef __cplusplus
}  // extern "C"
#define PLOSK_CNTL_STATIC_ASSERT static_assert
#else
#define PLOSK_CNTL_STATIC_ASSERT _Static_assert
#endif

#define PLOSK_CNTL_AT(type, field, offset) \
  PLOSK_CNTL_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " at " #offset)

PLOSK_CNTL_STATIC_ASSERT(sizeof(input_stream_struct) == 544, "input_stream_struct is 544 bytes");
PLOSK_CNTL_AT(input_stream_struct, stream_state, 8);
PLOSK_CNTL_AT(input_stream_struct, handler, 12);
PLOSK_CNTL_AT(input_stream_struct, command_action, 16);
PLOSK_CNTL_AT(input_stream_struct, first_block, 20);
PLOSK_CNTL_AT(input_stream_struct, last_block, 24);
PLOSK_CNTL_AT(input_stream_struct, in_tid, 28);
PLOSK_CNTL_AT(input_stream_struct, tr_tid, 32);
PLOSK_CNTL_AT(input_stream_struct, current_buffer, 36);
PLOSK_CNTL_AT(input_stream_struct, current_translator_buffer, 40);
PLOSK_CNTL_AT(input_stream_struct, data_record, 44);
PLOSK_CNTL_AT(input_stream_struct, nth_record, 500);
PLOSK_CNTL_AT(input_stream_struct, device, 504);
PLOSK_CNTL_AT(input_stream_struct, blocks_processed, 536);

PLOSK_CNTL_STATIC_ASSERT(sizeof(output_stream_struct) == 792, "output_stream_struct is 792 bytes");
PLOSK_CNTL_AT(output_stream_struct, stream_state, 8);
PLOSK_CNTL_AT(output_stream_struct, handler, 12);
PLOSK_CNTL_AT(output_stream_struct, command_action, 16);
PLOSK_CNTL_AT(output_stream_struct, first_block, 20);
PLOSK_CNTL_AT(output_stream_struct, last_block, 24);
PLOSK_CNTL_AT(output_stream_struct, tid, 28);
PLOSK_CNTL_AT(output_stream_struct, current_volume, 32);
PLOSK_CNTL_AT(output_stream_struct, current_file, 44);
PLOSK_CNTL_AT(output_stream_struct, current_buffer, 244);
PLOSK_CNTL_AT(output_stream_struct, data_record, 248);
PLOSK_CNTL_AT(output_stream_struct, nth_record, 704);
PLOSK_CNTL_AT(output_stream_struct, device, 708);
PLOSK_CNTL_AT(output_stream_struct, blocks_processed, 744);
PLOSK_CNTL_AT(output_stream_struct, device_writer_uid, 752);
PLOSK_CNTL_AT(output_stream_struct, output_buffer_offset, 756);
PLOSK_CNTL_AT(output_stream_struct, output_data_length, 772);

PLOSK_CNTL_STATIC_ASSERT(sizeof(event_stream_struct) == 256, "event_stream_struct is 256 bytes");
PLOSK_CNTL_AT(event_stream_struct, stream_state, 8);
PLOSK_CNTL_AT(event_stream_struct, command_action, 12);
PLOSK_CNTL_AT(event_stream_struct, first_block, 16);
PLOSK_CNTL_AT(event_stream_struct, last_block, 20);
PLOSK_CNTL_AT(event_stream_struct, tid, 24);
PLOSK_CNTL_AT(event_stream_struct, current_volume, 28);
PLOSK_CNTL_AT(event_stream_struct, current_file, 40);
PLOSK_CNTL_AT(event_stream_struct, current_buffer, 240);
PLOSK_CNTL_AT(event_stream_struct, eventstart, 244);
PLOSK_CNTL_AT(event_stream_struct, eventptr, 248);
PLOSK_CNTL_AT(event_stream_struct, eventend, 252);

PLOSK_CNTL_STATIC_ASSERT(sizeof(statistics_record) == 256, "statistics_record is 256 bytes");
PLOSK_CNTL_AT(statistics_record, blocks_read1, 32);
PLOSK_CNTL_AT(statistics_record, blocks_output1, 64);
PLOSK_CNTL_AT(statistics_record, events_read1, 96);
PLOSK_CNTL_AT(statistics_record, events_output1, 128);
PLOSK_CNTL_AT(statistics_record, events_output4, 152);
PLOSK_CNTL_AT(statistics_record, bad_address, 160);
PLOSK_CNTL_AT(statistics_record, no_startevent, 200);
PLOSK_CNTL_AT(statistics_record, bad_startevent, 240);
PLOSK_CNTL_AT(statistics_record, spare1, 248);

PLOSK_CNTL_STATIC_ASSERT(sizeof(sort_cntl_struct) == 8120, "sort_cntl_struct is 8120 bytes");
PLOSK_CNTL_AT(sort_cntl_struct, input_trace, 4);
PLOSK_CNTL_AT(sort_cntl_struct, event_trace, 8);
PLOSK_CNTL_AT(sort_cntl_struct, output_trace, 12);
PLOSK_CNTL_AT(sort_cntl_struct, buffers_start, 16);
PLOSK_CNTL_AT(sort_cntl_struct, output_style, 20);
PLOSK_CNTL_AT(sort_cntl_struct, scheduler_pid, 24);
PLOSK_CNTL_AT(sort_cntl_struct, sleep_time, 28);
PLOSK_CNTL_AT(sort_cntl_struct, input_static_handler_loaded, 32);
PLOSK_CNTL_AT(sort_cntl_struct, event_static_handler_loaded, 36);
PLOSK_CNTL_AT(sort_cntl_struct, output_static_handler_loaded, 40);
PLOSK_CNTL_AT(sort_cntl_struct, input_handler_loaded, 44);
PLOSK_CNTL_AT(sort_cntl_struct, event_handler_loaded, 48);
PLOSK_CNTL_AT(sort_cntl_struct, event_buffer_sync, 52);
PLOSK_CNTL_AT(sort_cntl_struct, output_handler_loaded, 56);
PLOSK_CNTL_AT(sort_cntl_struct, input_maxstreams, 72);
PLOSK_CNTL_AT(sort_cntl_struct, input_streams_inuse, 76);
PLOSK_CNTL_AT(sort_cntl_struct, event_maxstreams, 80);
PLOSK_CNTL_AT(sort_cntl_struct, event_streams_inuse, 84);
PLOSK_CNTL_AT(sort_cntl_struct, output_maxstreams, 88);
PLOSK_CNTL_AT(sort_cntl_struct, output_streams_inuse, 92);
PLOSK_CNTL_AT(sort_cntl_struct, output_blocklength, 96);
PLOSK_CNTL_AT(sort_cntl_struct, zqsort_syssemkey, 100);
PLOSK_CNTL_AT(sort_cntl_struct, zqsort_iosemkey, 104);
PLOSK_CNTL_AT(sort_cntl_struct, comms_port, 108);
PLOSK_CNTL_AT(sort_cntl_struct, control_using_memory, 112);
PLOSK_CNTL_AT(sort_cntl_struct, localdata_using_memory, 116);
PLOSK_CNTL_AT(sort_cntl_struct, output_maxfileoffset, 120);
PLOSK_CNTL_AT(sort_cntl_struct, output_maxfile, 128);
PLOSK_CNTL_AT(sort_cntl_struct, event_pause, 132);
PLOSK_CNTL_AT(sort_cntl_struct, input, 136);
PLOSK_CNTL_AT(sort_cntl_struct, input_buffer_offset, 680);
PLOSK_CNTL_AT(sort_cntl_struct, input_data_length, 744);
PLOSK_CNTL_AT(sort_cntl_struct, input_data_offset, 812);
PLOSK_CNTL_AT(sort_cntl_struct, event_buffer_offset, 880);
PLOSK_CNTL_AT(sort_cntl_struct, event_data_length, 948);
PLOSK_CNTL_AT(sort_cntl_struct, output, 1016);
PLOSK_CNTL_AT(sort_cntl_struct, event, 4184);
PLOSK_CNTL_AT(sort_cntl_struct, localdata_shmid, 4440);
PLOSK_CNTL_AT(sort_cntl_struct, input_buffer_ready, 4444);
PLOSK_CNTL_AT(sort_cntl_struct, input_buffer_ready_start, 4512);
PLOSK_CNTL_AT(sort_cntl_struct, input_buffer_ready_end, 4516);
PLOSK_CNTL_AT(sort_cntl_struct, input_buffer_free, 4520);
PLOSK_CNTL_AT(sort_cntl_struct, input_buffer_free_start, 4588);
PLOSK_CNTL_AT(sort_cntl_struct, input_buffer_free_end, 4592);
PLOSK_CNTL_AT(sort_cntl_struct, event_buffer_ready, 4596);
PLOSK_CNTL_AT(sort_cntl_struct, event_buffer_ready_start, 4664);
PLOSK_CNTL_AT(sort_cntl_struct, event_buffer_ready_end, 4668);
PLOSK_CNTL_AT(sort_cntl_struct, event_buffer_free, 4672);
PLOSK_CNTL_AT(sort_cntl_struct, event_buffer_free_start, 4740);
PLOSK_CNTL_AT(sort_cntl_struct, event_buffer_free_end, 4744);
PLOSK_CNTL_AT(sort_cntl_struct, output_buffer_ready, 4748);
PLOSK_CNTL_AT(sort_cntl_struct, output_buffer_ready_start, 4828);
PLOSK_CNTL_AT(sort_cntl_struct, output_buffer_ready_end, 4844);
PLOSK_CNTL_AT(sort_cntl_struct, output_buffer_free, 4860);
PLOSK_CNTL_AT(sort_cntl_struct, output_buffer_free_start, 4940);
PLOSK_CNTL_AT(sort_cntl_struct, output_buffer_free_end, 4956);
PLOSK_CNTL_AT(sort_cntl_struct, output_buffer_offset, 4972);
PLOSK_CNTL_AT(sort_cntl_struct, output_data_length, 5040);
PLOSK_CNTL_AT(sort_cntl_struct, scheduler_command_message, 5120);
PLOSK_CNTL_AT(sort_cntl_struct, scheduler_command_source, 5376);
PLOSK_CNTL_AT(sort_cntl_struct, scheduler_response_message, 5380);
PLOSK_CNTL_AT(sort_cntl_struct, input_command, 5636);
PLOSK_CNTL_AT(sort_cntl_struct, input_command_stream, 5640);
PLOSK_CNTL_AT(sort_cntl_struct, input_command_data, 5644);
PLOSK_CNTL_AT(sort_cntl_struct, input_command_message, 5648);
PLOSK_CNTL_AT(sort_cntl_struct, event_command, 5904);
PLOSK_CNTL_AT(sort_cntl_struct, event_command_stream, 5908);
PLOSK_CNTL_AT(sort_cntl_struct, event_command_data, 5912);
PLOSK_CNTL_AT(sort_cntl_struct, event_command_message, 5916);
PLOSK_CNTL_AT(sort_cntl_struct, output_command, 6172);
PLOSK_CNTL_AT(sort_cntl_struct, output_command_stream, 6176);
PLOSK_CNTL_AT(sort_cntl_struct, output_command_data, 6180);
PLOSK_CNTL_AT(sort_cntl_struct, output_command_message, 6184);
PLOSK_CNTL_AT(sort_cntl_struct, input_loadname, 6440);
PLOSK_CNTL_AT(sort_cntl_struct, output_loadname, 6568);
PLOSK_CNTL_AT(sort_cntl_struct, event_loadname, 7080);
PLOSK_CNTL_AT(sort_cntl_struct, event_statistics, 7208);
PLOSK_CNTL_AT(sort_cntl_struct, divider, 7464);
PLOSK_CNTL_AT(sort_cntl_struct, basedir, 7592);
PLOSK_CNTL_AT(sort_cntl_struct, sortdir, 7720);
PLOSK_CNTL_AT(sort_cntl_struct, specdir, 7848);
PLOSK_CNTL_AT(sort_cntl_struct, sortlog_file, 7976);
PLOSK_CNTL_AT(sort_cntl_struct, agptr, 8104);
PLOSK_CNTL_AT(sort_cntl_struct, autogain_badpeak, 8112);

PLOSK_CNTL_STATIC_ASSERT(SORT_BUFFERS_START + 48 * SORT_BUFFER_SIZE == SORT_CONTROL_SIZE,
                         "the last output buffer ends at the end of the segment");
PLOSK_CNTL_STATIC_ASSERT(sizeof(sort_cntl_struct) + sizeof(sort_writers_struct) <= SORT_BUFFERS_START,
                         "the table and its writers fit before the buffers");
PLOSK_CNTL_STATIC_ASSERT(SORT_CONTROL_ADDRESS + SORT_CONTROL_SIZE <= 0xffffffffu,
                         "buffer addresses fit 32 bits");

#undef PLOSK_CNTL_AT

#endif  // PLOSK_SORT_CNTL_STRUCT_H
