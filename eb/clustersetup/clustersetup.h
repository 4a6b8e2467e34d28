// The cluster set-up reader.  It reads a cluster set-up file ("currentsetup.cdef")
// line by line, collects one cluster at a time in a working record and, when
// a cluster is complete, fills the per-label tables (cluster, group and
// instance, position, pattern sources, prefilter class, BGO veto tables,
// time adjustments) and hands the cluster to a back end that keeps whatever
// else its program needs (the cluster descriptions of the event builder's
// control block, spectra, actions).  The tables and the back end are given
// by the caller, so programs with other control blocks share the reader.
//
// Every line that would reach past a table (a name longer than 30
// characters, more than 8 groups, 256 instances, 16 entries or 8 actions,
// a 33rd cluster, a bit number outside 0..15, an unknown name) is refused
// with a message, and the read ends there.
#pragma once

#include <cstddef>

#include "setupcommon.h"

namespace clustersetup {

inline constexpr int NAME_SIZE = 31;  // names: at most 30 characters
inline constexpr int MAX_CLUSTERS = 32;
inline constexpr int MAX_GROUPS = 8;
inline constexpr int MAX_INSTANCES = 256;
inline constexpr int MAX_ENTRIES = 16;
inline constexpr int MAX_ACTIONS = 8;
inline constexpr int LABELS = 4097;  // labels 0..4096; 4096 is "no channel"
inline constexpr int NO_CHANNEL = 4096;
inline constexpr int MAX_RECORD_SLOTS = 256;

// Action types.
enum ActionType {
  ACTION_NULL = 0,
  ACTION_TAC = 1,
  ACTION_HIST1D = 2,
  ACTION_HIST1D_INDEXED = 3,
  ACTION_HIST2D = 4,
  ACTION_HIST2D_X = 5,
  ACTION_HIST2D_Y = 6,
  ACTION_HIST2D_XY = 7,
  ACTION_GENERIC = 8
};

// ---- the working record -----------------------------------------------------

struct Entry {
  char name[NAME_SIZE];
  int kind;  // 0 parameter, 1 pattern
  // A parameter:
  int label;  // 0..4096
  int required;
  int histogram;  // hist=Y
  // A pattern: the source parameter and the bit.
  int group, instance, entry, source_label;
  int bit;
  int offset;  // running offset in the cluster
};

struct Instance {
  int number;
  int nparams;
  Entry entry[MAX_ENTRIES];
};

struct Group {
  char instance_name[NAME_SIZE];
  int maxinstances;
  int ninstances;
  int ninstancesrequired;
  int outputmode;
  int histlength1d, histscale1d, histlength2d, histscale2d;
  Instance instance[MAX_INSTANCES];
};

struct Action {
  char name[NAME_SIZE];
  int type;
  int p[16];
  char name1[NAME_SIZE];  // the parameter names as given
  char name2[NAME_SIZE];
  void* pptr;
};

struct Cluster {
  char type[NAME_SIZE];
  char name[NAME_SIZE];
  int width;
  int maxgroups;
  int prefilter;   // 0, 1 slow, 2 fast
  int bgocluster;  // 0, 1 adc, 2 pattern
  int fold;
  int ngroups;
  Group group[MAX_GROUPS];
  int nactions;
  Action action[MAX_ACTIONS];
  char initialise_name[NAME_SIZE];
  char accept_name[NAME_SIZE];
  char viable_name[NAME_SIZE];
  char store_name[NAME_SIZE];
  int offset;  // running offset of the next entry
};

// Largest record of a cluster: every entry of every instance of every group.
int record_slots(const Cluster& c);

// ---- what a read fills ------------------------------------------------------

// The per-label tables (LABELS entries each; tsadjust 4096) and the cluster
// slot names.
struct LabelTables {
  int* clusterfromparam;
  int* clusterinstancefromparam;
  int* clusteroffsetfromparam;
  int* param_type;
  int* fast_slow;
  int* bgo_filter_bgoparam;
  int (*bgo_filter_geparam)[16];
  int* tsadjust;
  int* nclusters;
  char (*cluster_type_name)[NAME_SIZE];
  char (*cluster_name_name)[NAME_SIZE];
};

// A program's back end: what it keeps of each accepted cluster beyond the
// label tables.
class Descriptions {
 public:
  virtual ~Descriptions() = default;
  // At the start of each read.
  virtual void reset() {}
  // The cluster accepted into `slot` (0..31): 0, or -1 to fail the read
  // (after printing why).
  virtual int accept(int slot, const Cluster& c) = 0;
};

// How a program's reader differs.
struct Variant {
  bool outputmode = true;        // the keyword "outputmode" exists
  bool viable_fold = true;       // "viable" takes a word and a fold after the hook name
  bool pattern_position = true;  // the BGO pattern tables add the entry position
};

// Reads `path` into the tables and the back end (which may be null).
// `vxifile` (or null) becomes the channel-map file's name VXIfile.  0 when
// the file was read and every cluster accepted, -1 on any failure (the
// clusters accepted so far stay).
int read_setup_file(const char* path, const LabelTables& tables, Descriptions* back_end, const Variant& variant = {},
                    const char* vxifile = nullptr);

// Resolves a parameter name over the cluster being read (read_setup_file's
// working record): "name" (type 0) is the first entry of that name, groups,
// instances and entries in order; "a.b" (type 1) is entry b of the first
// instance with entries of the group whose instance name is a, instance 0.
// 1 when found; otherwise 0 and only `type` is set.
int find_param_offset(const char* name, int* group, int* instance, int* entry, int* type);

}  // namespace clustersetup
