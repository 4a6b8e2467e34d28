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

// ---- gain matching (reset and end of a sort) --------------------------------------------

void autogain_init(void);
void autogain_flush(void);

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
