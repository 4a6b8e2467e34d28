// What the event-search stage VKNeventsearch exports to the search code it
// generates, builds and loads ("eventsearch.so" of the set-up directory):
// its search primitives and the globals they work on, under their own
// names.  The generated code declares what it uses itself (or through
// "eventsearchso.h"); the stage is linked so that these symbols are in its
// dynamic symbol table.
#pragma once

#include <cstdint>

#include "action_record.h"
#include "cluster_records.h"
#include "esactions.h"
#include "shared.h"

inline constexpr int ES_NODES = EB_MAX_NODES;          // node cursors
inline constexpr int ES_CLUSTERS = EB_MAX_CLUSTERS;    // cluster queues
inline constexpr int ES_QUEUE_SLOTS = EB_CLUSTER_SLOTS;  // slots of a queue: 0 .. 32768

// The five functions of the generated object, looked up by name.
typedef int (*eventsearch_fn)(void);

extern "C" {

// ---- the stage -----------------------------------------------------------------

extern statistics_record* stats;  // the control block's counters
extern const char* thistask;      // "EventSearch"
extern int debug;                 // from the command line (-d)
extern int Logging;               // from the command line (-l)
extern const char* stateStrings[11];

// The loaded search object and its functions (null until a load succeeded).
extern void* dlhandle;
extern eventsearch_fn eventsearch_ptr;
extern eventsearch_fn eventsearch_preinit_ptr;
extern eventsearch_fn eventsearch_postinit_ptr;
extern eventsearch_fn eventsearch_flush_ptr;
extern eventsearch_fn eventsearch_tidy_ptr;
extern char loadfilename[512];

// Counts of the stage's statistics spectra, bound at post-initialise.
extern int32_t* cluster_buffers1;        // "cluster.bufs_range"
extern int32_t* cluster_buffers2;        // "cluster.bufs_nready"
extern int32_t* current_timestamp_hist;  // "current.timestamp"

// The clusters that have a description (ascending), and in the same list
// positions whether the search uses them; the least number of records of a
// node that an event keeps (by node, raised by the generated code).
extern int clusters_defined[ES_CLUSTERS];
extern int nclusters_defined;
extern int clusters_tobeused[ES_CLUSTERS];
extern int clusters_fold[ES_CLUSTERS];
// Set by the generated pre-initialise: the clusters of its list (slots), and
// the number of nodes.
extern int maxdefinedclusters;
extern int definedclusters[ES_CLUSTERS];
extern int maxdefinednodes;

// ---- the search primitives ---------------------------------------------------------

// Node cursors: the current buffer, record, queue slot and record position
// of each node, and whether the next set_start_point examines the current
// record again.
extern ClusterHeader* current_clusstart[ES_NODES];
extern ClusterOutput* current_clusptr[ES_NODES];
extern int current_clusqentry[ES_NODES];
extern int current_clusitementry[ES_NODES];
extern int current_cluskeep[ES_NODES];

extern TimeStamp64 current_startTS;    // start time of the current search
extern TimeStamp64 previous_startTS;   // the start time reached so far
extern TimeStamp64 previous_recordTS;  // window end of the last fetch that waited
extern int earliestTSoffset;           // most negative window offset (set by the generated code)
extern int ClusterQ_current_slot;

ClusterOutput* set_start_point(int node, int cluster);
int checknodes(int startnode, int endnode, TimeStamp64 delay, TimeStamp64 width);
int update_current_startTS(void);
int eventsearch_tidy(void);

// ---- the worker ---------------------------------------------------------------------

int decode_args(int argc, char** argv);
void print_usage(void);
int eventsearch_preinitialise(void);
int eventsearch_loadcode(void);
int eventsearch_postinitialise(void);
int eventsearch_initialise(void);
int eventsearch_dummy(void);

}  // extern "C"

// The stage's program: start-up, then the state loop; returns the exit
// status on the paths that end the process by returning.
int eventsearch_main(int argc, char** argv);
