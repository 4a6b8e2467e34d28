// The control block of the stand-alone filter VKNFilter, `serverdata`, in the
// POSIX shared-memory object "/filtercontrol", beside its three buffer pools.
// Only the threads of one VKNFilter process use it: its pointers are
// addresses in that process.  Layout for x86-64 (LP64): 8-byte pointers,
// 32-byte sem_t, 8-byte members 8-aligned.  The channel, run-record, ring
// index and spectrum-table records are those of the event builder.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>

#include "ebstats.h"
#include "shared.h"

// Names of the shared objects.
inline constexpr const char* FILTER_CONTROL_NAME = "/filtercontrol";
inline constexpr const char* FILTER_PROCESS_BUFFERS_NAME = "/filterprocessbuffers";
inline constexpr const char* FILTER_INPUT_BUFFERS_NAME = "/filterinputbuffers";
inline constexpr const char* FILTER_OUTPUT_BUFFERS_NAME = "/filteroutputbuffers";

// Bounds of the tables in the block.
inline constexpr int FILTER_MAX_INPUT_BUFFERS = 32768;  // input (and filter-process) buffer addresses
inline constexpr int FILTER_INPUT_SLOTS = 32769;        // slots of the input rings and the filter queues
inline constexpr int FILTER_MAX_OUTPUT_BUFFERS = 512;   // output buffer addresses, both queues together
inline constexpr int FILTER_MAX_OUTPUT_PER_QUEUE = 256;
inline constexpr int FILTER_OUTPUT_SLOTS = 257;         // slots of an output ring
inline constexpr int FILTER_OUTPUT_QUEUES = 4;          // rings in the block; queues 0 and 1 are used
inline constexpr int FILTER_USED_OUTPUT_QUEUES = 2;
inline constexpr int FILTER_OUTPUT_CHANNELS = 4;
inline constexpr int FILTER_OUTPUT_MODES = 3;           // OutModeEnable: 1 unfiltered copy, 2 filtered
inline constexpr int FILTER_STATISTICS = 64;
inline constexpr int FILTER_LABELS = 4097;
inline constexpr int FILTER_CLUSTERS = 32;
inline constexpr int FILTER_NAME_SIZE = 31;
inline constexpr int FILTER_RUNINFO = 128;

// Output queue 0 (RAWDATA_QUEUE) carries the unfiltered copy of the input,
// output mode 1 (RAWDATA_CHANNEL); queue 1 (FILTERED_QUEUE) the filtered
// data, output mode 2 (FILTERED_CHANNEL).
static_assert(RAWDATA_QUEUE == 0 && FILTERED_QUEUE == 1 && RAWDATA_CHANNEL == 1 && FILTERED_CHANNEL == 2);

typedef struct serverdata {
  int status;
  char experiment[256];
  char basedir[256];
  char setupdir[256];
  char configdir[256];
  char specdir[256];
  int debug;  // debug level of every thread
  int trace;  // trace level of the set-up file reader
  int transmit_state_output;
  int filterbuffersize;
  int inputbuffersize;
  int outputbuffersize;  // also the length of every written block and the input read length
  int outputfilesize;    // GiB
  int maxinputbuffers;
  int maxoutputbuffers;  // per output queue
  int stop_on_flag;
  int zero_on_go;
  int input_reject_mode;
  char inputhost[128];
  int inputport;
  char inputhandler[8];
  char outputhandler[8];
  Stat statistics[FILTER_STATISTICS];
  volatile int new_state;
  volatile int systemState;
  volatile int inputState;
  volatile int prefilterState;
  volatile int outputState;
  char configfile[128];
  int version;
  IOchannel InChannel;
  IOchannel OutChannel[FILTER_OUTPUT_CHANNELS];
  RunInfo InRunInfo[FILTER_RUNINFO];
  int NInRunInfoRecords;
  int NewInRunInfoRecords;
  RunInfo OutRunInfo[FILTER_OUTPUT_CHANNELS][FILTER_RUNINFO];
  int NOutRunInfoRecords[FILTER_OUTPUT_CHANNELS];
  int NewOutRunInfoRecords[FILTER_OUTPUT_CHANNELS];
  int CurrentOutRunInfoRecord[FILTER_OUTPUT_CHANNELS];
  int OutModeEnable[FILTER_OUTPUT_MODES];
  // Per output mode, the producer's current output buffer.
  TimeStamp64* outdata[FILTER_OUTPUT_MODES];
  TimeStamp64* outdata_start[FILTER_OUTPUT_MODES];
  TimeStamp64* outdata_bufend[FILTER_OUTPUT_MODES];
  // Input rings.
  void* inputbuffers[FILTER_MAX_INPUT_BUFFERS];
  data_transfer inputfree;
  void* inputfreebuffers[FILTER_INPUT_SLOTS];
  data_transfer inputready;
  void* inputreadybuffers[FILTER_INPUT_SLOTS];
  int inputlength[FILTER_INPUT_SLOTS];
  int inputbufferoffset;  // 24 block files, 32 data link
  // Output rings.
  void* outputbuffers[FILTER_MAX_OUTPUT_BUFFERS];
  data_transfer outputfree[FILTER_OUTPUT_QUEUES];
  void* outputfreebuffers[FILTER_OUTPUT_QUEUES][FILTER_OUTPUT_SLOTS];
  data_transfer outputready[FILTER_OUTPUT_QUEUES];
  void* outputreadybuffers[FILTER_OUTPUT_QUEUES][FILTER_OUTPUT_SLOTS];
  int outputlength[FILTER_OUTPUT_QUEUES][FILTER_OUTPUT_SLOTS];
  // The filter stages' queues.
  void* filter1buffers[FILTER_INPUT_SLOTS];
  int filter1length[FILTER_INPUT_SLOTS];
  int filter1_queue_start;
  int filter1_queue_end;
  void* filter2TSbuffers[FILTER_INPUT_SLOTS];
  int filter2TS_queue_start;
  int filter2TS_queue_end;
  void* filter2buffers[FILTER_INPUT_SLOTS];
  int filter2length[FILTER_INPUT_SLOTS];
  int filter2_queue_start;
  int filter2_queue_end;
  int filter2TSentries[FILTER_INPUT_SLOTS];
  int filter2TSslot[FILTER_INPUT_SLOTS];
  int filter2scanmode[FILTER_INPUT_SLOTS];
  // Filter settings and the per-label tables of the cluster set-up file.
  int prefilter_enable;
  int fast_slow[FILTER_LABELS];
  int fast_slow_delay;
  int fast_slow_width;
  int bgo_filter_bgoparam[FILTER_LABELS];
  int bgo_filter_geparam[FILTER_LABELS][16];
  int bgo_filter_width;
  int bgo_filter_mode;
  int bgo_filter_pileup_mode;
  int bgo_filter_fold1width;
  int bgo_filter_fold1mode;
  int bgo_filter_fold2width;
  int bgo_filter_fold2mode;
  int nclusters;
  char cluster_type_name[FILTER_CLUSTERS][FILTER_NAME_SIZE];
  char cluster_name_name[FILTER_CLUSTERS][FILTER_NAME_SIZE];
  int clusterfromparam[FILTER_LABELS];
  int clusterinstancefromparam[FILTER_LABELS];
  int clusteroffsetfromparam[FILTER_LABELS];
  int param_type[FILTER_LABELS];
  int tsadjust[FILTER_LABELS - 1];
  // Spectra.
  int sysShmid;
  int spectrum_space;
  int nspectra;
  struct spectable spectable[EB_MAX_SPECTRA];
  char bindir[256];
  char libdir[256];
  char cluster_setup_filename[256];
  // Semaphores: one lock over every ring, and the rings' counts.
  sem_t bufferaccess_sem_key;
  sem_t inputbufferfree_sem_key;
  sem_t inputbufferready_sem_key;
  sem_t filter1bufferfree_sem_key;
  sem_t filter1bufferready_sem_key;
  sem_t filter2bufferfree_sem_key;
  sem_t filter2bufferready_sem_key;
  sem_t outputbufferfree_sem_key[FILTER_USED_OUTPUT_QUEUES];
  sem_t outputbufferready_sem_key;
} Serverdata;

static_assert(sizeof(sem_t) == 32);
static_assert(sizeof(serverdata) == 3409432);

#define FILTER_AT(member, offset) static_assert(offsetof(serverdata, member) == (offset), #member)
FILTER_AT(experiment, 4);
FILTER_AT(basedir, 260);
FILTER_AT(setupdir, 516);
FILTER_AT(configdir, 772);
FILTER_AT(specdir, 1028);
FILTER_AT(debug, 1284);
FILTER_AT(trace, 1288);
FILTER_AT(transmit_state_output, 1292);
FILTER_AT(filterbuffersize, 1296);
FILTER_AT(inputbuffersize, 1300);
FILTER_AT(outputbuffersize, 1304);
FILTER_AT(outputfilesize, 1308);
FILTER_AT(maxinputbuffers, 1312);
FILTER_AT(maxoutputbuffers, 1316);
FILTER_AT(stop_on_flag, 1320);
FILTER_AT(zero_on_go, 1324);
FILTER_AT(input_reject_mode, 1328);
FILTER_AT(inputhost, 1332);
FILTER_AT(inputport, 1460);
FILTER_AT(inputhandler, 1464);
FILTER_AT(outputhandler, 1472);
FILTER_AT(statistics, 1480);
FILTER_AT(new_state, 1992);
FILTER_AT(systemState, 1996);
FILTER_AT(inputState, 2000);
FILTER_AT(prefilterState, 2004);
FILTER_AT(outputState, 2008);
FILTER_AT(configfile, 2012);
FILTER_AT(version, 2140);
FILTER_AT(InChannel, 2144);
FILTER_AT(OutChannel, 2312);
FILTER_AT(InRunInfo, 2984);
FILTER_AT(NInRunInfoRecords, 26536);
FILTER_AT(NewInRunInfoRecords, 26540);
FILTER_AT(OutRunInfo, 26544);
FILTER_AT(NOutRunInfoRecords, 120752);
FILTER_AT(NewOutRunInfoRecords, 120768);
FILTER_AT(CurrentOutRunInfoRecord, 120784);
FILTER_AT(OutModeEnable, 120800);
FILTER_AT(outdata, 120816);
FILTER_AT(outdata_start, 120840);
FILTER_AT(outdata_bufend, 120864);
FILTER_AT(inputbuffers, 120888);
FILTER_AT(inputfree, 383032);
FILTER_AT(inputfreebuffers, 383048);
FILTER_AT(inputready, 645200);
FILTER_AT(inputreadybuffers, 645216);
FILTER_AT(inputlength, 907368);
FILTER_AT(inputbufferoffset, 1038444);
FILTER_AT(outputbuffers, 1038448);
FILTER_AT(outputfree, 1042544);
FILTER_AT(outputfreebuffers, 1042608);
FILTER_AT(outputready, 1050832);
FILTER_AT(outputreadybuffers, 1050896);
FILTER_AT(outputlength, 1059120);
FILTER_AT(filter1buffers, 1063232);
FILTER_AT(filter1length, 1325384);
FILTER_AT(filter1_queue_start, 1456460);
FILTER_AT(filter1_queue_end, 1456464);
FILTER_AT(filter2TSbuffers, 1456472);
FILTER_AT(filter2TS_queue_start, 1718624);
FILTER_AT(filter2TS_queue_end, 1718628);
FILTER_AT(filter2buffers, 1718632);
FILTER_AT(filter2length, 1980784);
FILTER_AT(filter2_queue_start, 2111860);
FILTER_AT(filter2_queue_end, 2111864);
FILTER_AT(filter2TSentries, 2111868);
FILTER_AT(filter2TSslot, 2242944);
FILTER_AT(filter2scanmode, 2374020);
FILTER_AT(prefilter_enable, 2505096);
FILTER_AT(fast_slow, 2505100);
FILTER_AT(fast_slow_delay, 2521488);
FILTER_AT(fast_slow_width, 2521492);
FILTER_AT(bgo_filter_bgoparam, 2521496);
FILTER_AT(bgo_filter_geparam, 2537884);
FILTER_AT(bgo_filter_width, 2800092);
FILTER_AT(bgo_filter_mode, 2800096);
FILTER_AT(bgo_filter_pileup_mode, 2800100);
FILTER_AT(bgo_filter_fold1width, 2800104);
FILTER_AT(bgo_filter_fold1mode, 2800108);
FILTER_AT(bgo_filter_fold2width, 2800112);
FILTER_AT(bgo_filter_fold2mode, 2800116);
FILTER_AT(nclusters, 2800120);
FILTER_AT(cluster_type_name, 2800124);
FILTER_AT(cluster_name_name, 2801116);
FILTER_AT(clusterfromparam, 2802108);
FILTER_AT(clusterinstancefromparam, 2818496);
FILTER_AT(clusteroffsetfromparam, 2834884);
FILTER_AT(param_type, 2851272);
FILTER_AT(tsadjust, 2867660);
FILTER_AT(sysShmid, 2884044);
FILTER_AT(spectrum_space, 2884048);
FILTER_AT(nspectra, 2884052);
FILTER_AT(spectable, 2884056);
FILTER_AT(bindir, 3408344);
FILTER_AT(libdir, 3408600);
FILTER_AT(cluster_setup_filename, 3408856);
FILTER_AT(bufferaccess_sem_key, 3409112);
FILTER_AT(inputbufferfree_sem_key, 3409144);
FILTER_AT(inputbufferready_sem_key, 3409176);
FILTER_AT(filter1bufferfree_sem_key, 3409208);
FILTER_AT(filter1bufferready_sem_key, 3409240);
FILTER_AT(filter2bufferfree_sem_key, 3409272);
FILTER_AT(filter2bufferready_sem_key, 3409304);
FILTER_AT(outputbufferfree_sem_key, 3409336);
FILTER_AT(outputbufferready_sem_key, 3409400);
#undef FILTER_AT

static_assert(sizeof(io_channel) == 168 && sizeof(runinforecord) == 184 && sizeof(data_transfer) == 16);
