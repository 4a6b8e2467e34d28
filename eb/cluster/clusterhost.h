// What the cluster stage VKNcluster exports to the hook libraries it loads
// ("cluster_" + type + ".so" from the control block's libdir): its globals
// and functions under their own names.  A hook library includes this header
// and is linked without them; they bind to the stage's exported symbols
// when the stage loads it.
//
// Hooks of a cluster type T, looked up by name in its library:
//   int T_initialise_<name>(void)                     a cluster buffer was opened
//   int T_accept_<name>(int cluster, uint64_t* item)  an item is about to be added
//   int T_viable_<name>(ActionRecord*, int cluster, ClusterData*)  non-zero: worth writing
//   int T_store_<name>(int cluster)                   a record is about to be written
//   int T_action_<name>(ActionRecord*, int cluster, ClusterData*)  0 rejects the record
#pragma once

#include <cstdint>
#include <cstdio>

#include "cluster_records.h"
#include "shared.h"

inline constexpr int CLUSTER_POOL_RECORDS = 512;     // working records
inline constexpr int CLUSTER_QUEUE_SLOTS = 257;      // pending records of a cluster: 256
inline constexpr int CLUSTER_SORT_ENTRIES = 262144;  // buffers of one hand-on
inline constexpr int CLUSTER_LABELS = 4097;

typedef int (*cluster_initialise_fn)(void);
typedef int (*cluster_accept_fn)(int cluster, uint64_t* item);
typedef int (*cluster_viable_fn)(ActionRecord* action, int cluster, ClusterData* record);
typedef int (*cluster_store_fn)(int cluster);
typedef int (*cluster_action_fn)(ActionRecord* action, int cluster, ClusterData* record);

extern "C" {

// ---- the control block and the stage -------------------------------------------

extern EBshared* ebsh;            // the attached control block
extern statistics_record* stats;  // its counters
extern const char* thistask;      // "Cluster"
extern int debug;                 // from the command line (-d)
extern int Logging;               // from the command line (-l)
extern const char* stateStrings[11];

// Statistics spectra (32-bit channels), bound at post-initialise.
extern int32_t* cluster_params_incoming;
extern int32_t* cluster_params_accepted;
extern int32_t* cluster_params_rejected;
extern int32_t* cluster_params_failed;
extern int32_t* cluster_params_vetoed;
extern int32_t* cluster_params_pileup;
extern int32_t* cluster_params_pileupdiff;
extern int32_t* cluster_params_defined;
extern int32_t* cluster_params_undefined;
extern int32_t* clusters_found;
extern int32_t* clusters_rejected;

// The clusters that have a description, in ascending number.
extern int clusters_defined[32];
extern int nclusters_defined;

// ---- the engine ------------------------------------------------------------------

extern TimeStamp64 current_tshi;     // time bits 28-47 of the stream
extern TimeStamp64 currentparamTS;   // the item in hand, adjusted ("now")
extern TimeStamp64 thisparamTS;      // the same before the adjustment
extern TimeStamp64 previousparamTS;  // the last parameter added to a record

// The item in hand.
extern int label;
extern int clusterparamgroup;
extern int clusterparaminstance;
extern int clusterparamoffset;   // its offset in the whole cluster
extern int instanceparamoffset;  // its position in the instance

// Working records: the pool, its circular free list, the current and the
// pending records of each cluster.
extern ClusterData clusterdata_alloc[CLUSTER_POOL_RECORDS];
extern ClusterData* clusterdata_records[CLUSTER_POOL_RECORDS + 1];
extern int clusterdata_records_start;
extern int clusterdata_records_end;
extern ClusterData* clusterdata_current[32];
extern ClusterData* clusterdata[32][CLUSTER_QUEUE_SLOTS];
extern int clusterdata_start[32];
extern int clusterdata_end[32];

// Open cluster buffers.
extern ClusterHeader* cluster_start[32];
extern ClusterOutput* cluster_ptr[32];
extern char* cluster_end[32];
extern ClusterHeader* cluster_closed[32];
extern TimeStamp64 cluster_nextTS[32];

// The hand-on batch.
extern TimeStamp64 sortTS[CLUSTER_SORT_ENTRIES];
extern int sortCL[CLUSTER_SORT_ENTRIES];
extern ClusterHeader* sortPTR[CLUSTER_SORT_ENTRIES];
extern int sortTSorder[CLUSTER_SORT_ENTRIES];
extern int nsortTS;

// Per label: the last data item's unadjusted time, where it was stored and
// in which record.
extern TimeStamp64 keepparamTS[CLUSTER_LABELS];
extern uint64_t* keepparam[CLUSTER_LABELS];
extern ClusterData* keepcdataptr[CLUSTER_LABELS];

int paramcheck(void);
int next_rawdata_buffer(void);
int cluster_timing_ok(int cluster, ClusterData* record);
ClusterData* clusterdata_record_allocate(int cluster);
int clusterdata_record_deallocate(ClusterData* record);
int param_init(void);
int param_reinit(void);
int cluster_init(void);
int cluster_reset(int cluster, ClusterData* record, int which);
ClusterData* cluster_close(int cluster, ClusterData* record);
int cluster_close_old_records(int cluster, TimeStamp64 safeTS, int do_output);
int cluster_close_current(int cluster, int do_output);
int cluster_tidy1(int alloc);
int cluster_tidy(int alloc);
int do_scope_mode(int cluster);

// ---- record output -----------------------------------------------------------------

int cluster_close_one(int cluster, ClusterData* record, int do_output);
ClusterHeader* cluster_buffer_allocate(void);
ClusterOutput* cluster_open(int cluster);
ClusterOutput* cluster_close_slot(int cluster);
ClusterOutput* cluster_output(int cluster, int alloc);

// ---- hooks and actions ---------------------------------------------------------------

int default_clusterinitialise(void);
int default_clusteraccept(int cluster, uint64_t* item);
int default_clusterstore(int cluster);
int default_clusteraction(ActionRecord* action, int cluster, ClusterData* record);
int default_clusterviable(ActionRecord* action, int cluster, ClusterData* record);

int action_null(ActionRecord* action, int cluster, ClusterData* record);
int action_tac(ActionRecord* action, int cluster, ClusterData* record);
int action_tac_indexed(ActionRecord* action, int cluster, ClusterData* record);
int action_histogram_1d_simple(ActionRecord* action, int cluster, ClusterData* record);
int action_histogram_1d_indexed(ActionRecord* action, int cluster, ClusterData* record);
int action_histogram_1d_indexedtotal(ActionRecord* action, int cluster, ClusterData* record);
int action_histogram_2d(ActionRecord* action, int cluster, ClusterData* record);
int action_histogram_2d_simple(ActionRecord* action, int cluster, ClusterData* record);
int action_histogram_2d_indexedX(ActionRecord* action, int cluster, ClusterData* record);
int action_histogram_2d_indexedY(ActionRecord* action, int cluster, ClusterData* record);
int action_histogram_2d_indexedXY(ActionRecord* action, int cluster, ClusterData* record);
int action_generic(ActionRecord* action, int cluster, ClusterData* record);
extern cluster_action_fn action_functions[9];

// ---- the worker -----------------------------------------------------------------------

int decode_args(int argc, char** argv);
void print_usage(void);
int cluster_preinitialise(void);
int cluster_postinitialise(void);
int cluster_loadcode(ClusterDesc* desc, const char* path);
eb_function cluster_connectroutine(ClusterDesc* desc, const char* symbol);

// The set-up reader over this control block: 0, or -1.
int read_clustersetupfile(const char* path);
// The generic action type + "_action_" + action of the library
// libdir/cluster_<type>.so, or null.
eb_function get_generic_action_function(const char* type, const char* action);

// The channel map and gains file (the set-up reader's).
int read_vxiconfig(void);
int read_vxiconfigfile(const char* path);
int VXIlabel(const char* name);
int gainsfile_read(void);

// The runtime library's spectrum functions.
int hist1d_define(const char* name, int* slot, int rangex);
int hist2d_define(const char* name, int* slot, int rangex, int rangey);
int hist_address(void);
int hist1d_inc(int32_t* counts, int channel);
int hist2d_inc(uint16_t* counts, int x, int y, int rangey);
int shmhist_define_spectrum(const char* name, int prec, int xb, int xr, int yb, int yr, int zb, int zr);
int shmhist_address_spectrum(const char* name);

}  // extern "C"

// The stage's program: start-up, then the state loop; returns the exit
// status on the paths that end the process by returning.
int cluster_main(int argc, char** argv);
