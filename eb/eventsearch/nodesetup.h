// The node set-up of the event search: the node records read from
// "currentsetup.ndef", the stage's cluster list, the name lookups of the
// action set-up modules, and the diagnostics switch of the stage.  All of
// it is process-local to VKNeventsearch and rebuilt at every
// pre-initialise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared.h"

namespace es {

inline constexpr int kNodes = EB_MAX_NODES;  // node records; 0 is the base node
inline constexpr int kUpLinks = 4;
inline constexpr int kNodeClusters = 8;  // detector clusters of a node
inline constexpr int kNameSize = EB_NAME_LENGTH;
inline constexpr int kListSize = EB_MAX_CLUSTERS;  // the stage cluster list
inline constexpr int kNodeActions = 8;

// One action of a node, in the order of the set-up lines: the action
// number (the kind) and its entry in the kind's data.
struct action_struct {
  int type;
  int index;
};

// The set-up record of one node.  The action set-up modules keep their
// per-kind data of the node beside it (their own tables, by node).
struct eventdata {
  int64_t width;
  int64_t delay;
  int weight;
  int down;
  int up[kUpLinks];
  int nup;
  int nhistograms, ntacs, ngate2d, nxyset, nxymatch, noutputs, nclusters, nactions;
  char name[kNameSize];
  char xyparam1[kNameSize], xyparam2[kNameSize], xyparam3[kNameSize], xyparam4[kNameSize];
  char clusters[kNodeClusters][kNameSize];
  int fold;
  action_struct action[kNodeActions];
};

extern eventdata nodelist[kNodes];
extern int nnodes;        // highest node number seen, plus 1
extern int current_node;  // the node the set-up lines describe
// The stage cluster list: each cluster a node watches, once: its type, its
// name and its slot in the control block.
extern char clusterlist[kListSize][kNameSize];
extern char clusternamelist[kListSize][kNameSize];
extern int clusterslotlist[kListSize];
extern int nclusters;

// Task name of the stage's lines ("EventSearch").
extern const char* task;

// Diagnostics of the event search: the control block's trace above
// `level` with its debug bit 0x4.
bool estrace(int level);
inline constexpr int kDebugEventSearch = 0x4;

// Reads directory/currentsetup.ndef in two passes and generates
// eventsearch.c in `code_directory` (null: in `directory`): 0, or -1 after
// a message.
int read_eventsearchsetupfile(const char* directory, const char* code_directory = nullptr);

// Node by name: "=node<n>" gives n (below nnodes), otherwise the first node
// of that name; -1.
int find_node_from_name(const char* name);
// First cluster slot of the control block named `name`, or -1.
int get_cluster_number(const char* name);
// The slot of the node's first detector cluster, or -1.
int find_cluster_from_node(int node);

// A parameter name of an action ("[!&@]" type, "node:" prefix, "=xpos",
// "=ypos", "instance.param"): its node, cluster, group, instance, offset
// (entry of the instance), type (0-4) and index flag; 1 found, 0 not.
int find_param_offset(const char* name, int* node, int* cluster, int* group, int* instance, int* offset, int* type,
                      int* index);

// The next line of the set-up file being read (blank lines and '#' lines
// skipped, the newline removed), for a module whose action takes further
// lines; false at the end of the file or outside a read.
bool next_setup_line(char* out, size_t size);

// True when `s` is a name the generated C text may carry as an identifier:
// a letter or "_", then letters, digits and "_", at most 30 characters, and
// no keyword of C.
bool code_identifier(const char* s);

}  // namespace es
