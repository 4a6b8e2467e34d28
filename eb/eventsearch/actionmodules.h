// The per-node data of the action set-up modules (histograms, time
// differences, 2-D gates, position sets and matches, outputs), read from
// the node set-up's "action" lines and used while the search code is
// written.
#pragma once

#include "inpoly.h"
#include "nodesetup.h"

namespace es {

inline constexpr int kGates = 8;          // polygons of one gate action
inline constexpr int kGatePoints = 32;    // points of one polygon
inline constexpr int kMapRowCells = 16384;  // y channels of a gate map

// A resolved parameter address and its axis settings.
struct param_ref {
  int type, node, cluster, group, instance, offset, range, scale, indexed;
};

struct histogram_struct {
  char name[kNameSize], x[kNameSize], y[kNameSize];
  int dimension;  // 1 or 2
  param_ref px, py;
};

struct tac_struct {
  char name[kNameSize], start[kNameSize], stop[kNameSize];
  param_ref px, py;  // start, stop
  int delay, gate1, gate2;
};

struct gate2d_struct {
  char name[kNameSize], x[kNameSize], y[kNameSize];
  param_ref px, py;
  int ngates;
  int npairs[kGates];
  plosk::gates::window coords[kGates][kGatePoints];
};

struct xyset_struct {
  char name[kNameSize];
  int type, node, cluster;
  int groupx1, instancex1, offsetx1, groupx2, instancex2, offsetx2;
  int groupy1, instancey1, offsety1, groupy2, instancey2, offsety2;
  int map, widthx, widthy;
};

struct xymatch_struct {
  char name[kNameSize];
  int node1, node2, widthx, widthy;
};

struct output_struct {
  char name[kNameSize];
  int channel;
  int output_type;  // 0 event, 1 filtered clusters, 2 filtered clusters plus up nodes
  int output_mode;  // 0 64-bit items, 1 Tarquen events
};

extern histogram_struct hist[kNodes][kNodeActions];
extern tac_struct tac[kNodes][kNodeActions];
extern gate2d_struct gate2d[kNodes][kNodeActions];
extern xyset_struct xyset[kNodes];
extern xymatch_struct xymatch[kNodes];
extern output_struct output[kNodes][kNodeActions];

// Puts the modules' hooks into the kind table (rows 1-6 and 9).
void install_action_modules();

}  // namespace es
