// The event builder's control block "/vkncontrol": one definition, used by the
// master and by every worker.  The block is mapped at the same agreed address
// in every process, since it stores raw addresses of pool buffers that every
// process follows as they are.  Layout for x86-64 (LP64): 8-byte pointers,
// 32-byte sem_t, 8-byte members 8-aligned.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "action_record.h"
#include "ebstats.h"

// Run states held in the state words, and the commands held in `new_state`:
// one row each, code and name (the name is also the service's text for it).
#define EB_RUN_STATES(X)     \
  X(UNINITIALISED, 0)        \
  X(INITIALISEREADY, 1)      \
  X(POST_INITIALISEREADY, 2) \
  X(INITIALISED, 3)          \
  X(GOINGREADY, 4)           \
  X(GOING, 5)                \
  X(FLUSHING, 6)             \
  X(FLUSHED, 7)              \
  X(STOPPING, 8)             \
  X(STOPPED, 9)              \
  X(EXITING, 10)

#define EB_COMMANDS(X) \
  X(NOACTION, 0)       \
  X(INITIALISE, 1)     \
  X(GO, 2)             \
  X(STOP, 3)           \
  X(FLUSH, 4)          \
  X(EXIT, 5)

#define EB_CODE_(name, code) name = code,
#define EB_COUNT_(name, code) +1
#define EB_NAME_(name, code) #name,
#define EB_CODE_ONLY_(name, code) code,

enum eb_run_state : int { EB_RUN_STATES(EB_CODE_) N_STATES = 0 EB_RUN_STATES(EB_COUNT_) };
enum eb_command : int { EB_COMMANDS(EB_CODE_) N_COMMANDS = 0 EB_COMMANDS(EB_COUNT_) };

// Names by code ("UNINITIALISED" .. "EXITING", "NOACTION" .. "EXIT").
inline constexpr const char* eb_run_state_names[N_STATES] = {EB_RUN_STATES(EB_NAME_)};
inline constexpr const char* eb_command_names[N_COMMANDS] = {EB_COMMANDS(EB_NAME_)};

// The name tables are indexed by code: the rows run 0, 1, 2, ...
constexpr bool eb_codes_count_up_(std::initializer_list<int> codes) {
  int expected = 0;
  for (int c : codes)
    if (c != expected++) return false;
  return true;
}
static_assert(eb_codes_count_up_({EB_RUN_STATES(EB_CODE_ONLY_)}));
static_assert(eb_codes_count_up_({EB_COMMANDS(EB_CODE_ONLY_)}));
static_assert(N_STATES == 11 && N_COMMANDS == 6);

#undef EB_CODE_
#undef EB_COUNT_
#undef EB_NAME_
#undef EB_CODE_ONLY_

// Output modes (index of OutModeEnable, outdata, outdata_start, outdata_bufend).
enum eb_output_mode : int {
  NULL_CHANNEL = 0,
  RAWDATA_CHANNEL = 1,
  FILTERED_CHANNEL = 2,
  EVENT1_CHANNEL = 3,
  EVENT2_CHANNEL = 4,
  CLUSTERS_CHANNEL = 5,
  MAX_OUTPUT_MODES = 6
};

// Output queues: the four output streams.
enum eb_output_queue : int {
  RAWDATA_QUEUE = 0,
  FILTERED_QUEUE = 1,
  CLUSTERS_QUEUE = 2,
  EVENTS_QUEUE = 3,
  MAX_OUTPUT_QUEUES = 4
};

// Bounds of the tables in the block.
inline constexpr int EB_MAX_RAWDATA_BUFFERS = 1024;
inline constexpr int EB_MAX_PREFILTER_BUFFERS = 256;   // both threads together
inline constexpr int EB_MAX_CLUSTER_BUFFERS = 32768;
inline constexpr int EB_MAX_OUTPUT_BUFFERS = 256;      // all four streams together
inline constexpr int EB_MAX_CLUSTERS = 32;
inline constexpr int EB_MAX_LABELS = 4097;             // labels 0 .. 4096
inline constexpr int EB_MAX_NODES = 64;
inline constexpr int EB_MAX_SPECTRA = 4096;
inline constexpr int EB_MAX_RUNINFO = 128;
inline constexpr int EB_NAME_LENGTH = 31;

// Slots of the ring arrays: one more than the largest ring of each kind.
inline constexpr int EB_RAWDATA_SLOTS = 1025;
inline constexpr int EB_PREFILTER_SLOTS = 257;
inline constexpr int EB_CLUSTER_SLOTS = 32769;
inline constexpr int EB_OUTPUT_SLOTS = 257;

// Bits of `prefilter_enable`.
inline constexpr int EB_PREFILTER_BGO = 0x1;        // option "prefilter1": the BGO veto filter
inline constexpr int EB_PREFILTER_FAST_SLOW = 0x2;  // option "prefilter": the fast/slow filter


// Index record of one buffer ring.
struct data_transfer {
  volatile int start;      // next slot to take
  volatile int end;        // next slot to fill
  volatile int length;     // not used by the ring operations
  volatile int maxlength;  // not used by the ring operations
};
static_assert(sizeof(data_transfer) == 16);

// Per-cluster time-slot queue of the event search.
typedef struct clusterqueue {
  volatile TimeStamp64 slot_endTS[EB_CLUSTER_SLOTS];
  volatile int16_t slot_nentries[EB_CLUSTER_SLOTS];
  void* volatile slot_buffers[EB_CLUSTER_SLOTS];
} ClusterQ;
static_assert(sizeof(clusterqueue) == 589848);
static_assert(offsetof(clusterqueue, slot_nentries) == 262152);
static_assert(offsetof(clusterqueue, slot_buffers) == 327696);

typedef struct param_record {
  char param_name[EB_NAME_LENGTH];
  int param_type;
  int label;
  int required;
  int histogram;
  int dummy;
} ParamRecord;
static_assert(sizeof(param_record) == 52);
static_assert(offsetof(param_record, param_type) == 32);

// The same 52-byte slot read as a pattern entry (param_type 1).
typedef struct pattern_record {
  char param_name[EB_NAME_LENGTH];
  int param_type;
  int group;
  int instance;
  int param;
  int pattern;
} PatternRecord;
static_assert(sizeof(pattern_record) == sizeof(param_record));

typedef struct instance_record {
  int number;
  int nparams;
  int nrequired;
  int clusteroffset;
  ParamRecord param[16];
} InstanceRecord;
static_assert(sizeof(instance_record) == 848);

typedef struct group_record {
  char instance_name[EB_NAME_LENGTH];
  int maxinstances;
  int ninstances;
  int ninstancesrequired;
  union {  // the cluster stage's name for the same word
    int16_t eggroupbase;
    int16_t qxgroupbase;
  };
  int16_t outputmode;
  InstanceRecord instance[256];
  int histlength1d;
  int histscale1d;
  int histlength2d;
  int histscale2d;
} GroupRecord;
static_assert(sizeof(group_record) == 217152);
static_assert(offsetof(group_record, maxinstances) == 32);
static_assert(offsetof(group_record, eggroupbase) == 44);
static_assert(offsetof(group_record, outputmode) == 46);
static_assert(offsetof(group_record, instance) == 48);
static_assert(offsetof(group_record, histlength1d) == 217136);

// ActionRecord (and eb_function) in action_record.h.
static_assert(sizeof(ActionRecord::action_name) == EB_NAME_LENGTH);

typedef struct clusterdesc {
  char cluster_name[EB_NAME_LENGTH];
  char cluster_type[EB_NAME_LENGTH];
  char initialise_name[EB_NAME_LENGTH];
  char accept_name[EB_NAME_LENGTH];
  char viable_name[EB_NAME_LENGTH];
  char store_name[EB_NAME_LENGTH];
  eb_function initialise;
  eb_function accept;
  eb_function viable;
  eb_function store;
  void* dlhandle;
  int length;
  int width;
  int ngroups;
  int nhistograms;
  int nactions;
  int nfailactions;
  int fold;
  GroupRecord group[8];
  ActionRecord action[8];
  ActionRecord failaction[8];
  ActionRecord viableaction;
} ClusterDesc;
static_assert(sizeof(clusterdesc) == 1739520);
static_assert(offsetof(clusterdesc, initialise) == 192);
static_assert(offsetof(clusterdesc, dlhandle) == 224);
static_assert(offsetof(clusterdesc, length) == 232);
static_assert(offsetof(clusterdesc, fold) == 256);
static_assert(offsetof(clusterdesc, group) == 260);
static_assert(offsetof(clusterdesc, action) == 1737480);
static_assert(offsetof(clusterdesc, failaction) == 1738440);
static_assert(offsetof(clusterdesc, viableaction) == 1739400);

typedef struct eventsearchaction {
  char action_name[EB_NAME_LENGTH];
  int type;
  eb_function fn;
  void* p0;
  int p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14, p15;
} EventSearchAction;
static_assert(sizeof(eventsearchaction) == 120);
static_assert(offsetof(eventsearchaction, fn) == 40);
static_assert(offsetof(eventsearchaction, p0) == 48);
static_assert(offsetof(eventsearchaction, p1) == 56);
static_assert(offsetof(eventsearchaction, p15) == 112);

typedef struct eventsearchdesc {
  TimeStamp64 delay;
  TimeStamp64 width;
  char node_name[EB_NAME_LENGTH];
  int cluster_number;
  int cluster_length;
  int weight;
  int nhistograms;
  int ntacs;
  int noutputs;
  int nactions;
  EventSearchAction action[16];
} EventSearchDesc;
static_assert(sizeof(eventsearchdesc) == 2000);
static_assert(offsetof(eventsearchdesc, node_name) == 16);
static_assert(offsetof(eventsearchdesc, cluster_number) == 48);
static_assert(offsetof(eventsearchdesc, nactions) == 72);
static_assert(offsetof(eventsearchdesc, action) == 80);

typedef struct io_channel {
  int enabled;  // output channel: the output mode it carries, 0 = none
  int handler;  // 0 null, 1 net, 2 disc, 3 tape
  int stream;
  int status;
  char device[16];
  char volname[8];
  char filename[128];
} IOchannel;
static_assert(sizeof(io_channel) == 168);

typedef struct runinforecord {
  char vol_name[12];
  char file_name[128];
  int start_block;
  int end_block;  // 2147483647 = to the end
  char last_file_name[20];
  int current_block;
  char assigned;
  char current;
  int16_t filename_pointer;
  // Of an output record: the user whose rights its file is opened with
  // (who named it over the control service), 0 for the server's own.
  uint32_t writer_uid;
  char reserved[4];
} RunInfo;
static_assert(sizeof(runinforecord) == 184);
static_assert(offsetof(runinforecord, start_block) == 140);
static_assert(offsetof(runinforecord, last_file_name) == 148);
static_assert(offsetof(runinforecord, assigned) == 172);
static_assert(offsetof(runinforecord, filename_pointer) == 174);

// One statistics spectrum of the event builder.
struct spectable {
  char name[64];
  int dimensions;
  int precision;
  int type;
  int bases[3];
  int ranges[3];
  int exists;
  int shmid;
  void* address;
  int space;
  int disc_based;
};
static_assert(sizeof(spectable) == 128);
static_assert(offsetof(spectable, address) == 112);

typedef struct ebshared {
  // Run control and options.
  int trace;
  int debug;
  int version;
  int new_state;
  volatile int systemState;
  volatile int inputState;
  volatile int prefilterState;
  volatile int clusterState;
  int eventState;
  int outputState;
  int transmit_state_event;
  int transmit_state_output;
  int transmit_state_cluster;
  int prefilter_enable;
  int enable_clusteroutput;
  int enable_eventsearch;
  int outputblocksize;
  int zero_on_go;
  int stop_on_flag;
  int input_reject_mode;
  Stat* statistics;
  statistics_record stats;
  int scope_mode;
  int trigger_label;
  int trigger_offset;
  int trigger_padding2;
  TimeStamp64 scope_triggerTS;

  // Buffer pools.
  void* rawdatabufferspace;
  int maxrawdatabuffers;
  int maxrawdatabuffersize;
  int rawdatabufferoffset;
  void* prefilterbufferspace;
  int maxprefilterbuffers;
  int maxprefilterbuffersize;
  int prefilterbufferoffset;
  void* clusterbufferspace;
  int maxclusterbuffers;
  int maxclusterbuffersize;
  int maxclusters;
  void* outputbufferspace;
  int maxoutputbuffers;
  int maxoutputbuffersize;
  int outputfilesize;

  // Buffer rings.
  void* rawdatabuffers[EB_MAX_RAWDATA_BUFFERS];
  data_transfer rawdatafree;
  void* rawdatafreebuffers[EB_RAWDATA_SLOTS];
  data_transfer rawdataready;
  void* rawdatareadybuffers[EB_RAWDATA_SLOTS];
  int rawdatalength[EB_RAWDATA_SLOTS];
  void* prefilterbuffers[EB_MAX_PREFILTER_BUFFERS];
  data_transfer prefilter1free;
  void* prefilter1freebuffers[EB_PREFILTER_SLOTS];
  data_transfer prefilter2free;
  void* prefilter2freebuffers[EB_PREFILTER_SLOTS];
  data_transfer prefilter1ready;
  void* prefilter1readybuffers[EB_PREFILTER_SLOTS];
  int prefilter1length[EB_PREFILTER_SLOTS];
  data_transfer prefilter2ready;
  void* prefilter2readybuffers[EB_PREFILTER_SLOTS];
  int prefilter2length[EB_PREFILTER_SLOTS];
  data_transfer prefilterfree;
  void* prefilterfreebuffers[EB_PREFILTER_SLOTS];
  data_transfer prefilterready;
  void* prefilterreadybuffers[EB_PREFILTER_SLOTS];
  int prefilterlength[EB_PREFILTER_SLOTS];
  void* clusterbuffers[EB_MAX_CLUSTER_BUFFERS];
  data_transfer clusterfree;
  void* clusterfreebuffers[EB_CLUSTER_SLOTS];
  data_transfer clusterready;
  volatile int ClusterQ_slot_cluster[EB_CLUSTER_SLOTS];
  void* volatile ClusterQ_slot_buffer[EB_CLUSTER_SLOTS];
  volatile TimeStamp64 ClusterQ_slot_endTS[EB_CLUSTER_SLOTS];
  clusterqueue ClusterQ[EB_MAX_CLUSTERS];
  volatile int ClusterQ_slot_start[EB_MAX_CLUSTERS];
  volatile int ClusterQ_slot_current[EB_MAX_CLUSTERS];
  volatile int ClusterQ_slot_end[EB_MAX_CLUSTERS];
  void* outputbuffers[EB_MAX_OUTPUT_BUFFERS];
  data_transfer outputfree[MAX_OUTPUT_QUEUES];
  void* outputfreebuffers[MAX_OUTPUT_QUEUES][EB_OUTPUT_SLOTS];
  data_transfer outputready[MAX_OUTPUT_QUEUES];
  void* outputreadybuffers[MAX_OUTPUT_QUEUES][EB_OUTPUT_SLOTS];
  int outputlength[MAX_OUTPUT_QUEUES][EB_OUTPUT_SLOTS];

  // Prefilter settings.
  int fast_slow[EB_MAX_LABELS];
  int fast_slow_delay;
  int fast_slow_width;
  int bgo_filter_bgoparam[EB_MAX_LABELS];
  int bgo_filter_geparam[EB_MAX_LABELS][16];
  int bgo_filter_width;
  int bgo_filter_mode;
  int bgo_filter_pileup_mode;
  int bgo_filter_fold1width;
  int bgo_filter_fold1mode;
  int bgo_filter_fold2width;
  int bgo_filter_fold2mode;

  // Cluster and event-search descriptions.
  int nclusters;
  char cluster_type_name[EB_MAX_CLUSTERS][EB_NAME_LENGTH];
  char cluster_name_name[EB_MAX_CLUSTERS][EB_NAME_LENGTH];
  ClusterDesc clusterdesc[EB_MAX_CLUSTERS];
  int clusterfromparam[EB_MAX_LABELS];
  int clusterinstancefromparam[EB_MAX_LABELS];
  int clusteroffsetfromparam[EB_MAX_LABELS];
  int param_type[EB_MAX_LABELS];
  int tsadjust[4096];
  int paramGainEnable[EB_MAX_LABELS];
  float paramGainA[EB_MAX_LABELS];
  float paramGainB[EB_MAX_LABELS];
  float paramGainC[EB_MAX_LABELS];
  int nnodes;
  EventSearchDesc eventsearchdesc[EB_MAX_NODES];

  // Input and output channels.
  IOchannel InChannel;
  IOchannel OutChannel[MAX_OUTPUT_QUEUES];
  RunInfo InRunInfo[EB_MAX_RUNINFO];
  int NInRunInfoRecords;
  int NewInRunInfoRecords;
  RunInfo OutRunInfo[MAX_OUTPUT_QUEUES][EB_MAX_RUNINFO];
  int NOutRunInfoRecords[MAX_OUTPUT_QUEUES];
  int NewOutRunInfoRecords[MAX_OUTPUT_QUEUES];
  int CurrentOutRunInfoRecord[MAX_OUTPUT_QUEUES];
  int OutModeEnable[MAX_OUTPUT_MODES];
  char* outdata[MAX_OUTPUT_MODES];
  char* outdata_start[MAX_OUTPUT_MODES];
  char* outdata_bufend[MAX_OUTPUT_MODES];

  // Spectra, directories and semaphores.
  int sysShmid;
  int spectrum_space;
  int nspectra;
  struct spectable spectable[EB_MAX_SPECTRA];
  char experiment[256];
  char specdir[256];
  char basedir[256];
  char bindir[256];
  char libdir[256];
  char configdir[256];
  char setupdir[256];
  char cluster_setup_filename[256];
  char eventsearch_setup_filename[256];
  char resource_name[32];
  sem_t bufferaccess_sem_key;
  sem_t rawdatabufferfree_sem_key;
  sem_t rawdatabufferready_sem_key;
  sem_t prefilterbufferfree_sem_key;
  sem_t prefilterbufferready_sem_key;
  sem_t prefilter1bufferfree_sem_key;
  sem_t prefilter1bufferready_sem_key;
  sem_t prefilter2bufferfree_sem_key;
  sem_t prefilter2bufferready_sem_key;
  sem_t clusterbufferfree_sem_key;
  sem_t clusterbufferready_sem_key;
  sem_t outputbufferfree_sem_key[MAX_OUTPUT_QUEUES];
  sem_t outputbufferready_sem_key;
} EBshared;

// Agreed addresses (x86-64) of the spectra, the control block and the
// buffer pools: 2 GiB of spectra, then the block and one 256 MiB window for
// each pool, from EB_LAYOUT_BASE.  At 68 GiB the layout is application
// memory for the thread sanitizer too.  AddressSanitizer keeps its shadow
// between 2 GiB and 16 TiB, and no window of the layout's size is free in
// an ordinary process and usable by both sanitizers, so a build with it
// (the fuzz preset) has the same layout above its shadow, at 17 TiB.  The
// block's pointers hold only for processes of one build, which the version
// guard checks.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLOSK_EB_HIGH_LAYOUT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(PLOSK_EB_HIGH_LAYOUT)
inline constexpr uintptr_t EB_LAYOUT_BASE = 0x110000000000;
#else
inline constexpr uintptr_t EB_LAYOUT_BASE = 0x1100000000;
#endif
inline constexpr uintptr_t EB_SPECTRA_ADDRESS = EB_LAYOUT_BASE;
inline constexpr uintptr_t EB_CONTROL_ADDRESS = EB_LAYOUT_BASE + 0x80000000;
inline constexpr uintptr_t EB_RAWDATA_ADDRESS = EB_LAYOUT_BASE + 0x90000000;
inline constexpr uintptr_t EB_PREFILTER_ADDRESS = EB_LAYOUT_BASE + 0xa0000000;
inline constexpr uintptr_t EB_CLUSTER_ADDRESS = EB_LAYOUT_BASE + 0xb0000000;
inline constexpr uintptr_t EB_OUTPUT_ADDRESS = EB_LAYOUT_BASE + 0xc0000000;

static_assert(sizeof(void*) == 8 && sizeof(sem_t) == 32, "the block is laid out for x86-64");
static_assert(std::is_standard_layout_v<ebshared>);
static_assert(sizeof(ebshared) == 77008368);
static_assert(EB_CONTROL_ADDRESS + sizeof(ebshared) <= EB_RAWDATA_ADDRESS);

#define EB_AT(member, off) static_assert(offsetof(ebshared, member) == (off), #member)
EB_AT(trace, 0x0);
EB_AT(debug, 0x4);
EB_AT(version, 0x8);
EB_AT(new_state, 0xc);
EB_AT(systemState, 0x10);
EB_AT(inputState, 0x14);
EB_AT(prefilterState, 0x18);
EB_AT(clusterState, 0x1c);
EB_AT(eventState, 0x20);
EB_AT(outputState, 0x24);
EB_AT(transmit_state_event, 0x28);
EB_AT(transmit_state_output, 0x2c);
EB_AT(transmit_state_cluster, 0x30);
EB_AT(prefilter_enable, 0x34);
EB_AT(enable_clusteroutput, 0x38);
EB_AT(enable_eventsearch, 0x3c);
EB_AT(outputblocksize, 0x40);
EB_AT(zero_on_go, 0x44);
EB_AT(stop_on_flag, 0x48);
EB_AT(input_reject_mode, 0x4c);
EB_AT(statistics, 0x50);
EB_AT(stats, 0x58);
EB_AT(scope_mode, 0x358);
EB_AT(trigger_label, 0x35c);
EB_AT(trigger_offset, 0x360);
EB_AT(trigger_padding2, 0x364);
EB_AT(scope_triggerTS, 0x368);
EB_AT(rawdatabufferspace, 0x370);
EB_AT(maxrawdatabuffers, 0x378);
EB_AT(maxrawdatabuffersize, 0x37c);
EB_AT(rawdatabufferoffset, 0x380);
EB_AT(prefilterbufferspace, 0x388);
EB_AT(maxprefilterbuffers, 0x390);
EB_AT(maxprefilterbuffersize, 0x394);
EB_AT(prefilterbufferoffset, 0x398);
EB_AT(clusterbufferspace, 0x3a0);
EB_AT(maxclusterbuffers, 0x3a8);
EB_AT(maxclusterbuffersize, 0x3ac);
EB_AT(maxclusters, 0x3b0);
EB_AT(outputbufferspace, 0x3b8);
EB_AT(maxoutputbuffers, 0x3c0);
EB_AT(maxoutputbuffersize, 0x3c4);
EB_AT(outputfilesize, 0x3c8);
EB_AT(rawdatabuffers, 0x3d0);
EB_AT(rawdatafree, 0x23d0);
EB_AT(rawdatafreebuffers, 0x23e0);
EB_AT(rawdataready, 0x43e8);
EB_AT(rawdatareadybuffers, 0x43f8);
EB_AT(rawdatalength, 0x6400);
EB_AT(prefilterbuffers, 0x7408);
EB_AT(prefilter1free, 0x7c08);
EB_AT(prefilter1freebuffers, 0x7c18);
EB_AT(prefilter2free, 0x8420);
EB_AT(prefilter2freebuffers, 0x8430);
EB_AT(prefilter1ready, 0x8c38);
EB_AT(prefilter1readybuffers, 0x8c48);
EB_AT(prefilter1length, 0x9450);
EB_AT(prefilter2ready, 0x9854);
EB_AT(prefilter2readybuffers, 0x9868);
EB_AT(prefilter2length, 0xa070);
EB_AT(prefilterfree, 0xa474);
EB_AT(prefilterfreebuffers, 0xa488);
EB_AT(prefilterready, 0xac90);
EB_AT(prefilterreadybuffers, 0xaca0);
EB_AT(prefilterlength, 0xb4a8);
EB_AT(clusterbuffers, 0xb8b0);
EB_AT(clusterfree, 0x4b8b0);
EB_AT(clusterfreebuffers, 0x4b8c0);
EB_AT(clusterready, 0x8b8c8);
EB_AT(ClusterQ_slot_cluster, 0x8b8d8);
EB_AT(ClusterQ_slot_buffer, 0xab8e0);
EB_AT(ClusterQ_slot_endTS, 0xeb8e8);
EB_AT(ClusterQ, 0x12b8f0);
EB_AT(ClusterQ_slot_start, 0x132bbf0);
EB_AT(ClusterQ_slot_current, 0x132bc70);
EB_AT(ClusterQ_slot_end, 0x132bcf0);
EB_AT(outputbuffers, 0x132bd70);
EB_AT(outputfree, 0x132c570);
EB_AT(outputfreebuffers, 0x132c5b0);
EB_AT(outputready, 0x132e5d0);
EB_AT(outputreadybuffers, 0x132e610);
EB_AT(outputlength, 0x1330630);
EB_AT(fast_slow, 0x1331640);
EB_AT(fast_slow_delay, 0x1335644);
EB_AT(fast_slow_width, 0x1335648);
EB_AT(bgo_filter_bgoparam, 0x133564c);
EB_AT(bgo_filter_geparam, 0x1339650);
EB_AT(bgo_filter_width, 0x1379690);
EB_AT(bgo_filter_mode, 0x1379694);
EB_AT(bgo_filter_pileup_mode, 0x1379698);
EB_AT(bgo_filter_fold1width, 0x137969c);
EB_AT(bgo_filter_fold1mode, 0x13796a0);
EB_AT(bgo_filter_fold2width, 0x13796a4);
EB_AT(bgo_filter_fold2mode, 0x13796a8);
EB_AT(nclusters, 0x13796ac);
EB_AT(cluster_type_name, 0x13796b0);
EB_AT(cluster_name_name, 0x1379a90);
EB_AT(clusterdesc, 0x1379e70);
EB_AT(clusterfromparam, 0x488fe70);
EB_AT(clusterinstancefromparam, 0x4893e74);
EB_AT(clusteroffsetfromparam, 0x4897e78);
EB_AT(param_type, 0x489be7c);
EB_AT(tsadjust, 0x489fe80);
EB_AT(paramGainEnable, 0x48a3e80);
EB_AT(paramGainA, 0x48a7e84);
EB_AT(paramGainB, 0x48abe88);
EB_AT(paramGainC, 0x48afe8c);
EB_AT(nnodes, 0x48b3e90);
EB_AT(eventsearchdesc, 0x48b3e98);
EB_AT(InChannel, 0x48d3298);
EB_AT(OutChannel, 0x48d3340);
EB_AT(InRunInfo, 0x48d35e0);
EB_AT(NInRunInfoRecords, 0x48d91e0);
EB_AT(NewInRunInfoRecords, 0x48d91e4);
EB_AT(OutRunInfo, 0x48d91e8);
EB_AT(NOutRunInfoRecords, 0x48f01e8);
EB_AT(NewOutRunInfoRecords, 0x48f01f8);
EB_AT(CurrentOutRunInfoRecord, 0x48f0208);
EB_AT(OutModeEnable, 0x48f0218);
EB_AT(outdata, 0x48f0230);
EB_AT(outdata_start, 0x48f0260);
EB_AT(outdata_bufend, 0x48f0290);
EB_AT(sysShmid, 0x48f02c0);
EB_AT(spectrum_space, 0x48f02c4);
EB_AT(nspectra, 0x48f02c8);
EB_AT(spectable, 0x48f02d0);
EB_AT(experiment, 0x49702d0);
EB_AT(specdir, 0x49703d0);
EB_AT(basedir, 0x49704d0);
EB_AT(bindir, 0x49705d0);
EB_AT(libdir, 0x49706d0);
EB_AT(configdir, 0x49707d0);
EB_AT(setupdir, 0x49708d0);
EB_AT(cluster_setup_filename, 0x49709d0);
EB_AT(eventsearch_setup_filename, 0x4970ad0);
EB_AT(resource_name, 0x4970bd0);
EB_AT(bufferaccess_sem_key, 0x4970bf0);
EB_AT(rawdatabufferfree_sem_key, 0x4970c10);
EB_AT(rawdatabufferready_sem_key, 0x4970c30);
EB_AT(prefilterbufferfree_sem_key, 0x4970c50);
EB_AT(prefilterbufferready_sem_key, 0x4970c70);
EB_AT(prefilter1bufferfree_sem_key, 0x4970c90);
EB_AT(prefilter1bufferready_sem_key, 0x4970cb0);
EB_AT(prefilter2bufferfree_sem_key, 0x4970cd0);
EB_AT(prefilter2bufferready_sem_key, 0x4970cf0);
EB_AT(clusterbufferfree_sem_key, 0x4970d10);
EB_AT(clusterbufferready_sem_key, 0x4970d30);
EB_AT(outputbufferfree_sem_key, 0x4970d50);
EB_AT(outputbufferready_sem_key, 0x4970dd0);
#undef EB_AT

// Statistics words by their index (from 1) as the control service names them.
static_assert(offsetof(statistics_record, clusters_cluster_block) == (33 - 1) * sizeof(Stat));
static_assert(offsetof(statistics_record, test) + 15 * sizeof(Stat) == (96 - 1) * sizeof(Stat));
