// libzqsort, the library the user's sort code and ZQsortEvent share: the
// spectra of the shared-memory store, the sort's data files (gate maps,
// gate masks, gate, integer, float and gain arrays, control peaks), the
// spherical gate lists, name case routines, the Tarquen event unpacker and
// small utilities.  The library finds the event process's own exports by
// name at run time: the control table `sort_cntl`, `trace`, `sort_message`,
// `print_lines`, `event_close_down`, the current event block (`eventptr`,
// `eventend`, `eventstart`), the unpacking areas and `stats`.
//
// Spectra.  `spectrum_base` returns the address of a spectrum's first count
// in the store's counts object; the user code adds to the counts there with
// plain stores (element width 1, 2 or 4 bytes by the array type), without
// any lock, while the spectrum server and other programs read them.  Each
// name is found among the store's records by name, whatever order the user
// code asks in; a server that keeps a 512-byte lead before each area's
// counts is allowed for.  Failures return (void*)-1.
//
// Unpacker.  A slot is a pointer variable of the user code whose address
// the user code puts into simples_addr[parameter] or groups_addr[group]:
// tarquen_unpack sets it to the address of the matching 4-byte item
// (wordstruct: address word, data word) inside the event buffer, and back
// to null before the next event.  Nothing is copied, and nothing is read
// outside [eventptr, eventend).
#pragma once

#include <stdint.h>

#include "sort_runfile.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZQ_MAX_SPECTRA 4096

// One spectrum the user code asked for, in call order.
struct spectable {
  char name[32];    // as passed by the user code
  int dim;          // dimension (spectrum service)
  int prec;         // array type code of the counts
  int bases[3];     // base of each axis
  int ranges[3];    // channels of each axis
  char* address;    // the first count in the mapped counts object; (char*)-1 none
  int shmid;        // descriptor of a disc-resident spectrum's file
  int disc_based;   // 1 disc-resident, 0 shared-memory spectrum
};
extern struct spectable spectable[ZQ_MAX_SPECTRA];
extern int nspectra;     // entries used
extern int nshmspectra;  // shared-memory spectra looked up
extern char errmsg[128]; // text of the last error

// ---- spectrum service -----------------------------------------------------------------

// Sets the spectrum and maps paths and connects the experiment: 0, or -1
// (the event process then closes down).  Called at each load.
int qx_init(void);
// The address of the spectrum's first count, the store attached on first
// use; (void*)-1 when it cannot be had.  A spectrum the service does not
// know closes the event process down.
void* spectrum_base(const char* name);
int attach_segments(void);
int detach_segments(void);
// Maps the existing store object "/shmuser."+key (read only: the records)
// or "/shmspectra."+key (read-write: the counts), shared: the address, or
// null.
void* connect_user_segment(int key, unsigned int length);
void* connect_spectrum_segment(int key, unsigned int length);
// ">>>" + the service's text of QXerrno + " (" QXerrno ")\n" into buffer
// (128 bytes).
void QXinquireError(char* buffer);

// ---- data files (spectrum file format): 0, or -1 with a sort-log line ----------------

int readgatemap1d(const char* name, void* data);
int writegatemap1d(const char* name, void* data);
int readgatemap2d(const char* name, void* data);
int writegatemap2d(const char* name, void* data);
// The mask: a 16-bit channel count (the map's first range) and the data.
int readgatemapmask(const char* name, void* data);
int writegatemapmask(const char* name, void* data);
int readgatearray(const char* name, void* data);
int writegatearray(const char* name, void* data);
int readintarray(const char* name, void* data);
int writeintarray(const char* name, void* data);
int readfloatarray(const char* name, void* data);
int writefloatarray(const char* name, void* data);
int readgainarray(const char* name, void* data);
int writegainarray(const char* name, void* data);
int autogain_readpeaks(const char* name, void* data);
int autogain_writepeaks(const char* name, void* data);
// Spherical gate lists (text): 4 ints a gate (x y rx ry), 6 in 3-D.
int readgates2dsp(const char* name, int* array);
int readgates3dsp(const char* name, int* array);

// ---- names and messages -------------------------------------------------------------

void downstring(const char* in, char* out, int length);
void upstring(const char* in, char* out, int length);
void lower_case(char* text, int length);
void upper_case(char* text, int length);
// The maps path chosen at qx_init.
const char* get_map_path(void);
// "Event handler: <routine>: text1 text2" to the sort log.
void putmsg(const char* text1, const char* text2);

// ---- gain matching ------------------------------------------------------------------------
//
// Each detector has coefficients (calibrated = a + b*x + c*x*x) and a gain
// spectrum of calibrated values the user code fills.  Every
// autogain_period event blocks the user's perform_autogain calls autogain
// once per gain spectrum: the centroids of two control peaks are found near
// their last positions and, when a peak has moved, the coefficients are
// rescaled so that both peaks fall back on their control values.  Drift
// correction (run file flag init_autogain_flag 0) logs each change and
// clears the spectrum; initial determination accumulates up to three
// periods, writes the first coefficients and restarts the input.

typedef struct gaintable {
  float a, b, c;
} gaintable;
typedef struct peaktable {
  float peak;   // expected (current) channel
  float width;  // half-width of the search window
} peaktable;
typedef struct peaktable4 {
  float peak1, width1, peak2, width2;
} peaktable4;

extern const char* format3_header;
extern const char* format3_control;
extern const char* format3a;
extern const char* format3b;
extern const char* format3c;
extern const char* format1;
extern const char* format2;
extern gaintable sortgains[256];
extern headerrec1 ag_header;
extern int resolve_initial_autogains;  // 1 during the final pass of initial determination
extern int ngainshifts;
extern char output_gainfile[128];      // sortdir + "/auto_gains"

// At each load: counters reset, the coefficient file path set.
void autogain_init(void);
// The control peaks (values and centroid half-widths), the area (printed
// only) and the largest centroid change taken as converged: 0.
int autogain_set(peaktable4 peaks, float peakarea, float deviation);
// One spectrum's gain matching: 0, or -1 when a peak was not found.
int autogain(int group, const char* name, int* spectrum, int nchans, gaintable* gains, peaktable* peaks,
             peaktable* saved);
// New coefficients that map the measured centroids onto the control
// values: 0, or -1 (g unchanged) when the peaks cannot be told apart.
int calcgain(const double* control, const double* measured, gaintable* g);
void print_autogain_headers(void);
void print_autogain_footers(void);
// The final pass of initial determination; clears init_autogain_flag and
// restarts the input: 0.
int determine_initial_gains(void);
// The run file's init_autogain_flag.
int autogain_initialising(void);
void autogain_flush(void);

// ---- disc-resident spectra -------------------------------------------------------------------
//
// Spectra kept in files of the spectrum directory (a 512-byte header, then
// the counts), changed on disc through per-block update buffers and an
// update thread.  The spectrum number s indexes the spectrum table and the
// user code's discspecbase and discspecblocks: enter disc spectra with
// disc_specinit for s = 0, 1, ... before any other spectrum.

extern int disc_block_updates;  // blocks written back
extern int disc_block_opens;
extern int disc_block_reads;
extern int disc_updates_lost;   // update words that did not reach their file
extern int disc_updating_thread_started;

// Buffers for nblocks global 64 KiB blocks within maxmemspace; starts the
// update thread and registers disc_flush as a flush hook.
void disc_sortinit(int nblocks);
// Enters disc spectrum s (specnames[s], element width 1, 2 or 4 bytes) into
// the spectrum table: its index, or -1.
int disc_specinit(int s, int space, int width);
// One update of an element: mode 0 increment, 1 set to value, -1
// decrement.  0 queued (or an unknown mode); -1 outside the spectrum.
int disc_update(int spectrum, int offset, int mode, int value);
// Ends the update thread and applies the remaining updates.
void disc_flush(void);
// Applies at most count update words to global block n of the file: 0 or -1.
int block_update(int* words, int spectrum, int n, int count);
// Opens a spectrum's file, closing the longest-open one of 16: 0 or -1.
int open_disk_file(int spectrum);
void error_update(void);

// ---- Tarquen unpacker and utilities -------------------------------------------------------

int tarquen_unpack_init(void);
// 1: an event was unpacked (eventptr at the next start word); 0: no
// further event in the block.
int tarquen_unpack(void);
extern int TSfound[2048];  // [0] time stamps found, then their indices
int nbit(int word);
// list[0] holds n (as an integer); counts the entries list[1..n] that point
// at a non-zero 32-bit word.
int list_length(void** list);
int ZQ_irandom(void);
float ZQ_random(void);
int ZQ_randinit(void);
void sync_spectrum(const char* name);

#ifdef __cplusplus
}  // extern "C"
#endif
