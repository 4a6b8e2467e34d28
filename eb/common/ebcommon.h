// Runtime library of the event builder: shared-memory objects at the agreed
// addresses, bounded semaphore waits, logging, dumps, set-up file lookup,
// pid files, the control block and run states, and the buffer rings and
// pools.  Everything lives in namespace eb: the sort has a common library
// with functions of the same names and other behaviour.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <ctime>
#include <span>

#include "process.h"
#include "shared.h"

namespace eb {

// ---- control block -------------------------------------------------------

// The attached control block of this process (null until attached).
extern EBshared* ebsh;

// Creates or attaches "/vkncontrol" at the agreed address; non-zero on success.
int control_space_init();
// Attaches an existing "/vkncontrol" at the agreed address without creating
// it; 0, or the reason (ENOENT: no event builder has made one).
int control_space_attach();

// The acceptance rule of the run commands, one for the control service,
// which writes only an accepted command into `new_state`, and for the
// master's run control, which carries out a command it reads only while it
// is still accepted: INITIALISE unless GOING; GO from INITIALISED on, unless
// GOING; STOP from INITIALISED on; EXIT always; nothing else.
bool command_accepted(int command, int system_state);

// The check of the control service before it writes a command word: 0 when
// `newstate` is accepted in the present system state (and written to
// `new_state`), -1 otherwise.
int state_set(int newstate);

// The version guard of every process other than the master: on a mismatch of
// the block's `version` with `stamp` prints and logs
// "VKN_EB <task> version <ctime of stamp> MISMATCH" and exits with status 8.
void version_check(const char* taskname, std::time_t stamp);

// Name of a run state ("UNINITIALISED" .. "EXITING"), "UNKNOWN" outside.
const char* state_name(int state);

// Reads and writes a state word that other processes or threads poll.
inline int state_read(const volatile int& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
inline void state_write(volatile int& word, int value) { __atomic_store_n(&word, value, __ATOMIC_RELEASE); }

// ---- shared memory -------------------------------------------------------

// Opens or creates the object `name`, maps `size` (raised to a multiple of
// 1024) shared at `address` (null: anywhere) and returns the mapping, or null
// after printing the reason.  An agreed address is never mapped over something
// else.  An existing object keeps its contents and is never shrunk.
void* create_shared_memory(const char* name, void* address, size_t size);
// Maps the existing object `name`, which must be this user's and hold at
// least `size` bytes, at `address` (null: anywhere), creating nothing; null
// with the reason in `*error` when it cannot.
void* attach_shared_memory(const char* name, void* address, size_t size, int* error);
// Removes the objects that create_shared_memory created in this process
// (a start that fails leaves nothing behind).
void remove_created_shared_memory();
int disconnect_shared_memory(const char* name, void* address, size_t length);
int delete_shared_memory(const char* name, void* address, size_t length);

// Mode of the event builder's shared objects: they hold addresses that every
// process follows, so only the processes of the owning user may attach.
inline constexpr int EB_SHM_MODE = 0600;

// ---- waits ---------------------------------------------------------------

// Waits at most `nseconds` x 10 ms; 0 taken, -1 deadline passed, -2 error.
int sema_trywait(sem_t* semaphore, int nseconds);
void wait_msecs(int n);

// ---- logging -------------------------------------------------------------

// While non-zero, logMessage sends to the message logger; cleared for good
// after the first failed send.
extern int logging;

int logMessage(int severity, const char* path, const char* value, const char* errmess);
void debugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bits of the control block's `debug` word that the core reads; the stages
// use further bits of their own.
inline constexpr int EB_DEBUG_TRACE = 0x1;     // trace lines of the master, the service and the library
inline constexpr int EB_DEBUG_SPECTRA = 0x20;  // trace of the statistics spectra
inline constexpr int EB_DEBUG_RINGS = 0x40;    // trace of the buffer rings

// True when trace output of `level` is on: trace above the level and
// EB_DEBUG_TRACE set.
bool trace_on(int level);
// True when the ring trace is on: trace non-zero and EB_DEBUG_RINGS set.
bool ring_trace_on();
// True when the spectrum trace of `level` is on: trace above the level and
// EB_DEBUG_SPECTRA set.
bool spectrum_trace_on(int level);

// ---- dumps ---------------------------------------------------------------

void print_params(const void* address, int n);
void print_lines(const void* address, int n);

// ---- set-up files --------------------------------------------------------

extern char configname1[128];
extern char configname2[128];
const char* locate_configfile(const char* name);

// ---- command line of the analysis stages ---------------------------------

// "-d<c>" sets *debug to c's code & 15 (1 above 9), "-l" sets *logging;
// 0, or -1 after the message of a bad argument.
int decode_stage_args(int argc, char** argv, int* debug, int* logging);
void print_stage_usage();

// ---- pid files -----------------------------------------------------------

extern int this_pid;
// The directory of the pid files (the runtime directory: /run/plosk for
// root, /tmp otherwise, $PLOSK_RUNTIME_DIR when set) and the path of the
// program's pid file (".pid_" + name in it).
const char* pid_directory();
const char* pid_path(const char* program);
int setup_pid(const char* program);
int read_pid(const char* path);
void zap_pid(const char* program);
void remove_pidfile(const char* program);

// ---- buffer pools and rings ----------------------------------------------

int buffer_space_init();
int buffers_init();

int rawdata_buffers_init();
int prefilter_buffers_init();
int cluster_buffers_init();
int output_buffers_init();
int eventsearch_buffers_init();

int rawdata_free_buffer_put(void* buffer);
void* rawdata_free_buffer_get();
int rawdata_ready_buffer_put(void* buffer, int length);
void* rawdata_ready_buffer_get(int* length);

int prefilter1_free_buffer_put(void* buffer);
int prefilter2_free_buffer_put(void* buffer);
void* prefilter1_free_buffer_get();
// The same wait, given up (null) once `stopped` holds while the ring is
// empty.
void* prefilter1_free_buffer_get_unless(bool (*stopped)());
void* prefilter2_free_buffer_get();
int prefilter1_ready_buffer_put(void* buffer, int length);
int prefilter2_ready_buffer_put(void* buffer, int length);
int prefilter_ready_buffer_put(void* buffer, int length);
void* prefilter_ready_buffer_get(int* length);
int prefilter_free_buffer_put(void* buffer);
void* prefilter_free_buffer_get();

int cluster_free_buffer_put(void* buffer);
void* cluster_free_buffer_get();
int cluster_ready_buffer_put(int cluster, void* buffer, TimeStamp64 endTS);
void* cluster_ready_buffer_get(int* cluster, TimeStamp64* endTS);
// The start of a buffer of the cluster pool, as the control block lays it out.
bool is_cluster_buffer(const void* b);

int output_free_buffer_put(void* buffer, int stream);
void* output_free_buffer_get(int stream);
int output_ready_buffer_put(void* buffer, int length, int stream);
void* output_ready_buffer_get(int* length, int* stream);

// The ring report of the raw-data and prefilter-1 rings (read under the
// access lock).
void put_buffer_info();
// Destroys the semaphores of the raw-data, prefilter and cluster rings (the
// exit path), under the access lock, so that no report reads one meanwhile.
void destroy_ring_semaphores();

// The operations of one ring, for a program with rings of its own in a
// control block of its own (VKNFilter): the index record, the slot array
// and the length array (null: none) of `nslots` entries, the count
// semaphore, the count at which an index wraps to 0, and the lock over the
// indices.  The rings of this library use the same operations.
struct RingSlots {
  data_transfer* index;
  void** slots;
  int* lengths;
  int nslots;
  sem_t* count;
  int bound;
  sem_t* access;
};
// Puts a buffer (and its length) at `end` under the lock, then posts the
// count semaphore; the new end index (the post's result in *posted).
int ring_put(const RingSlots& ring, void* buffer, int length, int* posted = nullptr);
// Takes the buffer (and its length) at `start` under the lock, for a caller
// that has taken the count semaphore; the new start index in *newstart.
void* ring_take(const RingSlots& ring, int* length, int* newstart = nullptr);

// Entries queued in a ring of `slots` slots, and the value of a semaphore.
int queued(const data_transfer& d, int slots);
int sem_value(sem_t* s);

// The rings as their reports show them.
enum class RingName {
  RAW_FREE,
  RAW_READY,
  PREFILTER1_FREE,
  PREFILTER1_READY,
  PREFILTER2_FREE,
  PREFILTER2_READY,
  PREFILTER_FREE,
  PREFILTER_READY,
  CLUSTER_FREE,
  CLUSTER_READY,
  OUTPUT_FREE,
  OUTPUT_READY
};
// One ring in a report: its indices, the entries queued and its semaphore.
struct RingState {
  int start, end, queued, semaphore;
};
struct RingPairState {
  RingState free, ready;
};
// The free and the ready ring of a report (output rings: of stream
// `stream`), read together under the access lock, so that a report never
// reads a ring while the master resets it.
RingPairState ring_pair_state(RingName free, RingName ready, int stream = 0);

// The address cluster_ready_buffer_get returns when it stops or fails.
inline void* const EB_NO_BUFFER = reinterpret_cast<void*>(~uintptr_t{0});

// ---- statistics spectra ----------------------------------------------------

// Task name that the library's messages carry ("Main" in the master).
extern const char* thistask;

// Long waits of the event builder (the master's polls of the workers) are
// divided by this value, read once from VKN_EB_WAIT_DIVISOR (default 1, so
// the waits keep their lengths); tests shorten them with it.
int wait_divisor();
// Sleeps n / wait_divisor() milliseconds (at least 1 when n > 0).
void long_wait_msecs(int n);

// The table in the control block.
int shmhist_reset_spectable();
int shmhist_initialise();
int shmhist_detach_segments();
int shmhist_zerospectra();
void shmhist_listaddr(const char* name);

// Bytes of counts of a table entry: (precision x xr, rounded up to 4) x (yr
// rounded up to 4, when above 1) x (zr rounded up to 4, when above 1); -1
// when it does not fit an int.
long long shmhist_space(int prec, int xr, int yr, int zr);

// Server path of a table spectrum ("/" resource "/" specdir "/" name) into
// `out`; false when it does not fit.
bool shmhist_server_path(const spectable& entry, char* out, size_t size);

// Where a spectrum's counts lie in the store's spectrum object.
struct StoreArea {
  int index;   // the store record's index
  int offset;  // byte offset of the counts in the spectrum object
  int size;    // bytes of the counts
};

// What the master's spectrum set-up needs of the spectrum store, through the
// experiment and spectrum client library.  One implementation per build;
// without one, a set-up with spectra in the table fails.
class SpectrumStore {
 public:
  virtual ~SpectrumStore() = default;
  // Connects the experiment, removes the spectra of the spectrum path,
  // creates the table's spectra there (marking `exists`), writes their
  // information text and has the server lay the directory out.  0, or -1
  // after printing the reason.
  virtual int create_spectra() = 0;
  // Key of the store's user object that holds the spectra's records, or -1
  // after printing the reason.
  virtual int store_key() = 0;
  // The record of the spectrum with the server path `path`; false when the
  // store has none.
  virtual bool find_area(const char* path, StoreArea* area) = 0;
};

// Sets the store client of this process (null: none).
void set_spectrum_store(SpectrumStore* store);

// The spectrum table and the words beside it that the spectrum functions
// and the store client use: those of the event builder's control block,
// unless a program with a control block of its own (VKNFilter) names its own.
struct SpectrumWords {
  struct spectable* table;  // EB_MAX_SPECTRA entries
  int* nspectra;
  int* sysShmid;
  int* spectrum_space;
  std::span<const char> specdir, resource, experiment, configdir;
};
// Names this process's words (null: the event builder's block); `words`
// must outlive their use.
void set_spectrum_words(const SpectrumWords* words);
SpectrumWords spectrum_words();

// The master's set-up at INITIALISE: creates the table's spectra through
// the store client (which empties and lays out the server's directory also
// when the table is empty), pairs each entry with its store record by name,
// maps the spectrum object and sets each entry's address.  0 or -1.
int shmhist_setup();

// The counts of table entry `index` when it is a mapped 1-D spectrum of
// 32-bit counts (with its channels) or a 2-D spectrum of 16-bit counts
// (with its ranges); null otherwise, so that an action never writes past a
// spectrum whatever its record says.
int32_t* spectrum_counts1d(int index, int* channels);
uint16_t* spectrum_counts2d(int index, int* xchannels, int* ychannels);

// The host interface of the stages and of the code they load.
extern "C" {
int shmhist_define_spectrum(const char* name, int prec, int xb, int xr, int yb, int yr, int zb, int zr);
int shmhist_address_spectrum(const char* name);
void* shmhist_connect(void);
void hist_init(void);
int hist1d_define(const char* name, int* slot, int rangex);
int hist2d_define(const char* name, int* slot, int rangex, int rangey);
int hist_address(void);
int hist1d_inc(int32_t* counts, int channel);
int hist2d_inc(uint16_t* counts, int x, int y, int rangey);
void map_init(void);
void* map_address(const char* name, int size);
void map_tidy(void);
int unmap_address(int fd, void* address, int size);
int map1d_define(const char* name, unsigned char** slot, int base, int range);
int map2d_define(const char* name, unsigned char** slot, int xbase, int rangex, int ybase, int rangey);
}

namespace detail {
// Drops this process's record of a pool mapping that was unmapped.
void forget_mapping(void* address);
}  // namespace detail

#ifdef EB_PREFILTER_BUILD
// Run states of the prefilter stage's two filter threads (5 running, 7
// flushed, 9 stopped), written by the stage, read by the ready-ring gets.
extern volatile int prefilter1State;
extern volatile int prefilter2State;

void* prefilter1_ready_buffer_get(int* length);
void* prefilter2_ready_buffer_get(int* length);
#endif

}  // namespace eb
