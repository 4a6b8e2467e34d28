// The parts of VKNFilter and the state they share.  The process has seven
// threads around one control block, `serverdata` in "/filtercontrol":
//   main           start-up (VKNFilter.cpp, control.cpp), then the SOAP
//                  service (service.cpp) until a signal or the end;
//   process        starts the five workers, then the run control `vknmain`
//                  (runcontrol.cpp);
//   input, output, BGO filter, slow and fast scan
//                  the workers (workers.cpp), which answer the run
//                  control's requests in their state words and run their
//                  data paths (input.cpp, output.cpp, filters.cpp) between
//                  GO and the end of a run.
// They meet through the block's rings (rings.cpp) under one lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

struct dirent;

#include "ebcommon.h"
#include "ebcontrol.h"
#include "serverdata.h"
#include "settings.h"

struct soap;

namespace vknfilter {

// The attached control block (null until control_space_init).
extern Serverdata* sd;

// The process's own state, apart from the block.
struct Process {
  static constexpr const char* libversion = "VKN Filter Version 3.0 for %s made on %s";
  int soap_port = 15550;
  char configfile[512] = "";
  pid_t pid = 0;
  // Kernel thread ids, published by each thread when it starts.
  std::atomic<int> process_tid{0}, input_tid{0}, output_tid{0}, bgo_tid{0}, slow_tid{0}, fast_tid{0};
  // Run states of the two filter stages (3 initialised, 5 running, 7
  // flushed), written by their threads, read by the run control.
  volatile int prefilter1State = 0;
  volatile int prefilter2State = 0;
  // The run control counts its GO and STOP requests to the filter (before
  // it writes prefilterState GOING or FLUSHING); each stage runs once per
  // GO and answers once per STOP, in `stage_answered` the STOP it answered.
  std::atomic<int> filter_gos{0};
  std::atomic<int> filter_stops{0};
  std::atomic<int> stage_answered[2] = {0, 0};
  // The data-link listen port (the "ebio" item "port", input and output).
  volatile int Tcp_Port = 10305;
  // The tidy-up runs once, whoever asks first.
  std::atomic<bool> tidied{false};
  // Set when a STOP had to force a thread's FLUSHED answer: the input rings
  // were not set up afresh, since that thread may still hold buffers.
  std::atomic<bool> rings_pending{false};
  // Held by the service while it writes, and by the run control while it
  // copies, the set-up file's name and the configuration directory.
  std::mutex setup_names;
  // Threads that have finished, for the end of the process.
  std::atomic<int> input_ended{0}, output_ended{0}, process_ended{0};
};
extern Process process;

// Words other threads write: read and written whole.
inline int get(const volatile int& w) { return eb::state_read(w); }
inline void set(volatile int& w, int v) { eb::state_write(w, v); }
inline int load(const int& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }
inline void store(int& w, int v) { __atomic_store_n(&w, v, __ATOMIC_RELAXED); }

// The debug level that gates every diagnostic line of the process.
inline int debug_level() { return sd != nullptr ? load(sd->debug) : 0; }
inline bool debug_on() { return debug_level() != 0; }

// Adds to a statistics counter (0..63).
inline void count(int counter, Stat n = 1) {
  if (counter >= 0 && counter < FILTER_STATISTICS) __atomic_fetch_add(&sd->statistics[counter], n, __ATOMIC_RELAXED);
}
inline Stat counter(int c) { return __atomic_load_n(&sd->statistics[c], __ATOMIC_RELAXED); }

// Counters of the input, the output and the run control.
inline constexpr int STAT_INPUT_BLOCKS = 8;
inline constexpr int STAT_INPUT_DROPPED = 9;
inline constexpr int STAT_OUTPUT_TAKEN = 20;
inline constexpr int STAT_OUTPUT_WRITTEN = 21;
inline constexpr int STAT_CHANNEL_WRITTEN = 24;  // + channel 0..3

// ---- start-up and end (control.cpp) -----------------------------------------

// Creates or reopens "/filtercontrol" and keeps it for this process only: a
// second VKNFilter finds it in use and is refused.  1 on success; 0 after
// printing why.
int control_space_init();
// The defaults of every start.
void variables_init();
// The command line; prints what it does not accept and stops there.
void decode_args(int argc, char** argv);
// The configuration file "Linux64_filter.cf": the keys' defaults, the
// reading (0, or -1 when it cannot be opened) and the application (false
// after a line for every value below its bound).
void init_config_variables();
int read_configfile(const char* path);
bool set_config_variables();
// The filter's settings: the configuration file's keys and the service's
// options.
std::span<const eb::Setting> filter_settings();
// Buffer sizes in force since the pools were made.
extern int pool_inputbuffersize;
extern int pool_outputbuffersize;
// The three pools and the address tables; 0, or -1 when a pool cannot be made.
int buffer_space_init();
// The spectrum functions of the runtime library on this block's table.
void spectra_init();

// Removes the shared objects (only the process that made them).
void remove_shared_objects();
// Asks the main thread to end the process (after the requests being served)
// with status 0; the first call counts.
void request_end();
// Ends the process: waits a little for the workers' last lines, removes the
// shared objects, flushes the output and exits with `status`.
[[noreturn]] void end_process(int status);

// ---- rings (rings.cpp) -------------------------------------------------------

int buffers_init();
int filter_buffers_init();
int filter2_buffers_init();
int input_buffers_init();
int output_buffers_init();

void* input_free_buffer_get();
int input_free_buffer_put(void* buffer);
int input_ready_buffer_put(void* buffer, int length);
void* input_ready_buffer_get(int* length);
void* output_free_buffer_get(int queue);
int output_free_buffer_put(void* buffer, int queue);
int output_ready_buffer_put(void* buffer, int datalen, int queue);
void* output_ready_buffer_get(int* datalen, int* queue);
int input_freebuffers();
// The free input ring's indices, read together under the lock.
data_transfer input_free_indices();
void put_buffer_info();

// The filter stages' queues: the stage-1 queue from the BGO filter thread to
// the slow thread (an entry without a buffer ends a run), and the stage-2
// queue from the slow thread to the fast thread (`times` -1 ends a run).
// A get waits 10 ms: 1 taken, 0 nothing came, -1 a semaphore error.
struct Filter2Entry {
  void* buffer;
  int length;
  int times;     // slow times listed for the buffer; -1: the end of a run
  int slot;      // its timestamp buffer, -1 none
  int scanmode;
};
int filter1_queue_put(void* buffer, int length);
int filter1_queue_get(void** buffer, int* length);
int filter2_queue_put(const Filter2Entry& e);
int filter2_queue_get(Filter2Entry* e);

// The service's report of the input rings or of output queue 0, into the
// reply.
void ring_report(bool output);

// Entries of a ring of `slots` slots, and a semaphore's value.
int entries(const data_transfer& d, int slots);
int semaphore_value(sem_t* s);

// ---- run control (runcontrol.cpp) --------------------------------------------

void* server_process_thread(void*);
void vknmain();
int main_preinitialise();
int main_postinitialise();
// Tells the workers to end; runs once.
void tidyup();

// The statistics spectra: defined at every INITIALISE, their counts' addresses
// (null: not connected) after post-initialisation.
struct StatisticsSpectrum {
  const char* name;
  int channels;
};
inline constexpr int N_FILTER_SPECTRA = 16;
extern const StatisticsSpectrum filter_spectra[N_FILTER_SPECTRA];
extern int32_t* filter_spectrum_counts[N_FILTER_SPECTRA];

// ---- workers (workers.cpp) and their data paths -------------------------------

void* input_thread(void*);
void* output_thread(void*);
void* bgo_filter_thread(void*);
void* find_slow_thread(void*);
void* scan_fast_thread(void*);

// The data paths, run by the workers between GO and the end of a run
// (input.cpp, output.cpp, filters.cpp).
void input_run();             // from GOINGREADY: sets GOING, returns when the run has left GOING
void input_close();           // at FLUSHING: closes the input handler
void output_preinitialise();  // at INITIALISEREADY: closes all channels
void output_run();            // from GOINGREADY: sets GOING, drains the queues
void output_channels_close();
int stage1_run();             // prefilterState GOING: one run of stage 1 (or the blocks passed on unread); its prefilter_enable
void stage2_run();            // prefilterState GOING with stage 2 on: one run of stage 2
void slow_scan();             // the slow thread between its start and the end of the process

// Input (input.cpp): handlers chosen at GO, the records and wildcard lists.
extern int input_record_index;    // the current input run record
extern int input_wildcard_index;  // 1-based next file of a wildcard list; 0 a single file
RunInfo& current_in();
void input_prego();
int get_next_input_record();
// The data link's decoding: the block length a Restart announces (-1 when
// it is beyond `read_length` or shorter than a header) and its swap flag;
// the data length of a received block of `block_length` bytes (bounded to
// the block), its items reversed when `swap`.
int link_restart_length(const unsigned char* restart, int read_length, bool* swap);
int link_block_data(unsigned char* block, int block_length, bool swap);
int net_input_handler_open(const char* name);
int net_input_handler_read(void* buffer, int length);
int net_input_handler_close();
int get_next_net_input_record();
int input_do_recv(int sock, void* buffer, int length, int flags);
int input_do_send(int sock, const void* buffer, int length, int flags);
int ReadAndRespond(int sock, void* buffer, int length);
int WriteResponse(int sock, const void* buffer, int length);
void input_ReportError();
int get_next_disc_input_record();
int get_next_input_filename();
int split_wildcard(const char* name);
int directory_match();
int dir_select(const struct dirent* entry);
int is_disc_wildcard(const char* text);

// Block files (discio.cpp).  The writer returns 1 for a block written, 0
// for a block written that completed its file, -1 for a block not written.
int disc_max_blocks(int outputfilesize, int outputbuffersize);
int get_next_disc_output_record(int channel);
int disc_output_handler_open(int channel);
int disc_output_handler_write(int channel, void* buffer, int datalen);
int disc_output_handler_close(int channel);
int disc_input_handler_open(const char* path);
int disc_input_handler_read(void* buffer, int length);
int disc_input_handler_close();
// Forgets where a STOP left the open file (new input records were defined).
void disc_input_forget_stop();

// Outputs (output.cpp).
int get_next_output_record(int channel);
int get_next_net_output_record(int channel);
int net_output_handler_open(int channel);
int net_output_handler_write(int channel, void* buffer, int datalen);
int output_channel_open(int channel);
void output_channels_open();
void output_channel_close(int channel);

// ---- the control service (service.cpp) ---------------------------------------

const eb::ControlService& filter_service();
// Reads one request from the context and answers it: the operation's
// response, or a SOAP fault for a request that is not understood.
int serve_request(struct soap* soap);
// Binds the service (false: the fault is printed).
bool bind_service();
// Serves until a terminating signal or request_end(); 0, or the errno of a
// wait that failed.
int serve_service();

}  // namespace vknfilter
