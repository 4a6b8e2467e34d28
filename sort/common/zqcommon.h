// The sort's common library (libzqcommon), linked into every sort process and
// into the dump tools: the control and localdata segments, System V
// semaphores by key, the handler-to-scheduler message channel, the sort log,
// pid files, whole-file mapping, byte swapping, a wildcard test, sleeps and a
// hexadecimal dump.  These are the sort's own routines: the like-named
// routines of the event builder's library (namespace eb) are distinct.
//
// Everything has C linkage: the handler processes export sort_message,
// print_lines, byteswap, wait_msecs, wait_abit, create_localdata_segment and
// sort_cntl to the plug-ins and to the user's sort code, which bind to them by
// name.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sort_cntl_struct.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- per-process state -------------------------------------------------------

extern int trace;              // this process's trace level
extern char errmessage[128];   // text of the last mapping error
extern int sortlog_OK;         // 1 while the sort log may be written
extern int this_pid;           // the process id recorded by setup_pid

extern sort_cntl_struct* sort_cntl;  // the attached control table (null until attached)
extern char* input_buffer_address[16];
extern char* event_buffer_address[16];
extern char* output_buffer_address[16];
extern void* localdata;              // the attached localdata segment (null until attached)
extern size_t localdata_length;      // its length in bytes (0 until attached)
extern int key_template;             // this process's sort key
extern int control_using_memory;     // 1 POSIX object, 0 SysV segment
extern int localdata_using_memory;

// Mode of the sort's shared objects, semaphore sets and message queue: they
// hold addresses that every sort process follows and commands it obeys, so
// only processes of the sort's own user may attach.
#define SORT_IPC_MODE 0600

// ---- key, control segment and localdata segment --------------------------------

// The key in the file ".key" of `directory` (hexadecimal, with or without
// "0x"); 0 when the file cannot be read.
int read_user_key(const char* directory);

// Name of the control segment's POSIX object of `key` ("/control" + key).
void control_object_name(int key, char* name, size_t size);
// Name of the localdata segment's POSIX object of `key` ("/localdata" + key).
void localdata_object_name(int key, char* name, size_t size);

// The scheduler: creates (or re-sizes a stale) control segment of
// key_template, POSIX first and SysV second, maps it at SORT_CONTROL_ADDRESS,
// sets sort_cntl and the buffer address tables; 0 or -1.  Only the scheduler
// creates the segment.
int create_control_table(void);
// Every other process: attaches the existing segment of key_template (it is
// never created nor re-sized here) after checking its size; 0 or -1.
int connect_control_table(void);
int disconnect_control_table(void);
// The scheduler's close-down: detaches and removes the segment.
int delete_control_table(void);
// The process id the existing control segment of `key` names as its
// scheduler, without attaching it; 0 when there is no segment.
int control_table_scheduler_pid(int key);
// Fills the buffer address tables from the offsets of the attached table;
// an offset outside the segment leaves a null address.
void set_buffer_addresses(void);

// The event process: creates and attaches a localdata segment of `size`
// bytes (POSIX first, SysV second) and records it in the table; 0 or -1.
int create_localdata_segment(int size);
// The scheduler: attaches the localdata segment the table records; 0 or -1.
int connect_localdata_segment(void);
// Detaches it; the event process's POSIX form also removes the object.
int disconnect_localdata_segment(void);
// Removes any localdata segment of `key`, POSIX and SysV (scheduler
// close-down); 0 when nothing was left.
int remove_localdata_segment(int key);

// The users whose rights the sort's files in its base, sort and spectrum
// directories are written with (who named each over a control service; 0:
// the sort's own rights, also without a table).
// They lie after the table in the control segment only (a table of a
// program's own, elsewhere, has none).
static inline sort_writers_struct* sort_writers_of(void) {
  return sort_cntl != NULL && (uintptr_t)sort_cntl == (uintptr_t)SORT_CONTROL_ADDRESS ? SORT_WRITERS(sort_cntl) : NULL;
}
static inline uint32_t sort_basedir_writer(void) { return sort_writers_of() != NULL ? sort_writers_of()->basedir_uid : 0; }
static inline uint32_t sort_sortdir_writer(void) { return sort_writers_of() != NULL ? sort_writers_of()->sortdir_uid : 0; }
static inline uint32_t sort_specdir_writer(void) { return sort_writers_of() != NULL ? sort_writers_of()->specdir_uid : 0; }

// The handler's version check right after attaching: writes `trace_level`
// into the program's trace field; on a mismatch prints and logs
// "<program> version 4.7 MISMATCH with Scheduler version M.m" and returns -1.
int check_control_version(const char* program, int* trace_field, int trace_level);

// Names of handler_state values ("Uninitialised" .. "Exiting") and of
// buffer_state values; a value outside the table gives "Unknown".
extern const char* const handler_states[N_HANDLER_STATES];
extern const char* const buffer_states[N_STATES];
const char* handler_state_name(int state);

// ---- semaphores by key ---------------------------------------------------------

int sema_init(int key, int count);
int sema_wait(int key, int n);
int sema_trywait(int key, int tries, int n);
int sema_post(int key, int n);
int sema_val(int key, int n);
int sema_getvalue(int key, int n);
int sema_posted(int key, int tries, int n);
int sema_delete(int key);
// A lock that the same process takes and gives back (the load lock and the
// log lock of the system set, the ring lock of the buffer set): taken and
// released with SEM_UNDO, so a process that dies holding it releases it.
int sema_lock(int key, int n);
int sema_unlock(int key, int n);
// Sets a semaphore's value (counts and locks are set, never just posted,
// when their owner initialises them).
int sema_setval(int key, int n, int value);
// A blocking P operation that gives up after `msecs`; 0 taken, 1 timed out,
// -1 error.
int sema_timedwait(int key, int n, int msecs);
// Waits up to `msecs` for semaphore n to be 0: 0 it is, 1 timed out, -1
// error.
int sema_timedwaitzero(int key, int n, int msecs);
// The hand-offs of the buffer rings in one system call each.  Waits up to
// `msecs` until count semaphore n holds at least `at_least` (1 or more) and
// lock semaphore `lock` is free, then takes one count and the lock (SEM_UNDO)
// together: 0 taken, 1 timed out (nothing taken), -1 error.  A waiter that
// asks for more than one count sleeps until that many are there: woken once
// for several hand-offs.
int sema_timedwait_lock(int key, int n, int at_least, int lock, int msecs);
// Gives the lock back and posts count semaphore n together: 0 or -1.
int sema_unlock_post(int key, int lock, int n);

// ---- handler message channel (handler side) ---------------------------------------

// `buffer` (at least 256 bytes) holds "<" and the message; the scheduler
// receives the text without the "<".  On return the buffer holds "<" and the
// reply ("OK", or "ERROR").  0 or -1.
int send_command(char* buffer);
// The same without waiting for the reply (exit and crash paths).
int send_command_nowait(char* buffer);

// ---- sort log ------------------------------------------------------------------

// Prints the line (raw: alone; otherwise after the ctime text and two
// blanks) and appends it to the table's sort log under the log lock.
void sort_message(const char* text, int raw);
// The 24-character local time text of ctime, without its newline.
void sort_time_text(char out[26]);

// ---- pid files -------------------------------------------------------------------

int read_pid(const char* path);
int setup_pid(const char* program);
void remove_pidfile(const char* program);
void zap_pid(const char* program);
// Path of the program's pid file (".pid_" + program in the table's basedir).
void pid_file_path(const char* program, char* path, size_t size);

// ---- mapping -------------------------------------------------------------------

typedef struct PATH_DESCR {
  char* path;
  int fd;
  char* mapping;
} PDESC;

int mapfile(PDESC* descriptor);
int unmapfile(PDESC* descriptor);

// ---- utilities (exported to plug-ins and user code) --------------------------------

void byteswap(void* data, int count, int size);
int is_wildcard(const char* name);
int wait_msecs(unsigned int ms);
int wait_abit(unsigned int microseconds, unsigned int seconds);
void* print_lines(const void* address, int count);

// The sort's long waits (command answers, handler start-up, end-of-file
// sync, flush sleeps) are divided by ZQSORT_WAIT_DIVISOR (read once; 1 when
// unset), which the tests set to shorten them.
int zq_wait_divisor(void);
// Sleeps `ms` milliseconds divided by the wait divisor (at least 1 us).
void zq_long_wait(int ms);
// A count of polls divided by the wait divisor (at least 1).
int zq_long_count(int count);

#ifdef __cplusplus
}  // extern "C"
#endif
