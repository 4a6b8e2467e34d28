// The default hooks and the built-in cluster actions: time differences
// (TAC) and 1-D and 2-D histograms of a record's contents, which may also
// reject the record.
#include <cstdio>

#include "engine.h"
#include "vkndata.h"

using namespace clusterstage;

namespace {

// The channel values last computed for the x and y axes, by any action.
int last_x = 0;
// Mode 3 of axis reads these back instead of the record, so the order in which actions run
// matters; they also outlive the record that set them.
int last_y = 0;

// The stored item at (group, instance, position) of R, 0 when not hit.
uint64_t item_at(const ClusterData* R, int g, int i, int p) {
  if (g < 0 || g >= CLUSTER_MAX_GROUPS || i < 0 || i >= CLUSTER_MAX_INSTANCES || p < 0 || p >= CLUSTER_MAX_PARAMS)
    return 0;
  return R->group[g].instance[i].param[p];
}

// The channel of one axis (value by mode, shifted right, a negative value
// or one not below the channels going to the last channel).
int axis(const ClusterData* R, int mode, int g, int i, int p, int shift, int channels, int& last) {
  // At least one channel keeps channels - 1 a valid index for the clamp below.
  if (channels < 1) channels = 1;
  int v;
  switch (mode) {
    case 1:
      v = i;
      break;
    case 2:
      v = static_cast<int>(vkn::word_label(item_at(R, g, i, p)));
      break;
    case 3:
      v = last;
      break;
    default:
      v = vkn::word_data(item_at(R, g, i, p));
      break;
  }
  // A reused channel was already shifted when it was computed, so mode 3 skips this. Large shifts
  // give 0 outright, since shifting an int by its full width or more is undefined.
  if (mode != 3 && shift > 0) v = shift < 31 ? v >> shift : 0;
  // With 200 channels and shift 2, data 400 goes to channel 100 and data 1000, shifted to 250, to
  // channel 199. A reused value is clamped too: 250 becomes 199.
  if (v < 0 || v >= channels) v = channels - 1;
  last = v;
  return v;
}

void inc1d(int index, int channel) {
  int channels = 0;
  // Nothing is counted when counts1d gives no spectrum. The upper end is clamped again because the
  // spectrum may be shorter than the action's channel count; axis and tac_channel already rule out
  // negative channels.
  if (int32_t* h = counts1d(index, &channels)) h[channel < channels ? channel : channels - 1] += 1;
}

void inc2d(int index, int x, int y) {
  int xr = 0, yr = 0;
  // Rows are x, so with yr 100 the point (2, 5) is cell 205. The 16-bit counts wrap to 0 after
  // 65535.
  if (uint16_t* h = counts2d(index, &xr, &yr)) h[(x < xr ? x : xr - 1) * yr + (y < yr ? y : yr - 1)] += 1;
}

// The found instances of group g of R (none for a group outside the record).
const ClusterGroup* found_group(const ClusterData* R, int g) {
  if (g < 0 || g >= CLUSTER_MAX_GROUPS) return nullptr;
  return &R->group[g];
}

int tac_channel(const ActionRecord* a, uint64_t start, uint64_t stop) {
  const int t1 = static_cast<int>(vkn::word_ts(start) & 0x0FFFFFFF);
  const int t2 = static_cast<int>(vkn::word_ts(stop) & 0x0FFFFFFF);
  const int channels = a->p9 > 0 ? a->p9 : 1;
  int c = t2 - t1 + a->p13;
  // With p13 10 and p9 200, a stop 50 after the start gives channel 60; a stop 50 before it gives
  // -40, which goes to channel 199.
  if (c < 0 || c >= channels) c = channels - 1;
  return c;
}

// Both ends belong to the gate, and p7 above p8 lets nothing through. An out-of-range difference
// arrives as the last channel, so a gate that includes that channel accepts it.
bool in_gate(const ActionRecord* a, int c) { return a->p7 <= c && c <= a->p8; }

void trace_action(const char* name, const ActionRecord* a) {
  if (ctrace_bits(0x20))
    std::printf("CL_%s: %s %08x (%d %d %d) (%d %d %d) %d %d %d %d\n", name, a->action_name, a->p0, a->p1, a->p3, a->p5,
                a->p2, a->p4, a->p6, a->p13, a->p7, a->p8, a->p9);
}

}  // namespace

extern "C" {

int default_clusterinitialise(void) { return 1; }
int default_clusteraccept(int, uint64_t*) { return 1; }
int default_clusterstore(int) { return 1; }
int default_clusteraction(ActionRecord*, int, ClusterData*) { return 1; }

int default_clusterviable(ActionRecord*, int cl, ClusterData* R) {
  if (cl < 0 || cl >= 32 || R == nullptr) return 0;
  const ClusterDesc& D = desc(cl);
  int v = 0;
  for (int k = 0; k < R->ngroups && k < CLUSTER_MAX_GROUPS; ++k) {
    const int g = R->groupsfound[k] & 7;
    const GroupRecord& GR = D.group[g];
    if (GR.ninstancesrequired == 0) {
      v += 1;
      continue;
    }
    v = 0;
    const ClusterGroup& G = R->group[g];
    // The found instances are those whose count is not 0.
    for (int j = 0; j < G.ninstances && j < CLUSTER_MAX_INSTANCES; ++j) {
      const int i = G.instancesfound[j] & 255;
      if (i >= GR.maxinstances) continue;
      const int found = G.instance[i].nparamsfound;
      if (ctrace(4))
        std::printf("Paramcheck-default_clusterviable: inst %d nparam %d reqparam %d\n", i, found,
                    GR.instance[i].nrequired);
      if (found != 0 && found == GR.instance[i].nrequired) v += 1;
    }
    if (ctrace(4))
      std::printf("Paramcheck-default_clusterviable %d: ninst %d reqinst %d\n", cl, G.ninstances,
                  GR.ninstancesrequired);
  }
  return v != 0 ? 1 : 0;
}

int action_null(ActionRecord*, int, ClusterData*) { return 1; }

int action_generic(ActionRecord* a, int, ClusterData*) {
  trace_action("action_generic", a);
  return 1;
}

int action_histogram_1d_simple(ActionRecord* a, int, ClusterData* R) {
  trace_action("action_histogram_1d_simple", a);
  inc1d(a->p0, axis(R, a->p7, a->p1, a->p3, a->p5, a->p11, a->p9, last_x));
  return 1;
}

int action_histogram_1d_indexed(ActionRecord* a, int cl, ClusterData* R) {
  // p15 of 0 selects one spectrum for all instances; otherwise instance i has its own at p0 + i,
  // so p0 20 and instance 3 count in spectrum 23.
  if (a->p15 == 0) return action_histogram_1d_indexedtotal(a, cl, R);
  trace_action("action_histogram_1d_indexed", a);
  const ClusterGroup* G = found_group(R, a->p1);
  if (G == nullptr || a->p0 <= 0) return 1;
  for (int j = 0; j < G->ninstances && j < CLUSTER_MAX_INSTANCES; ++j) {
    const int i = G->instancesfound[j];
    inc1d(a->p0 + i, axis(R, a->p7, a->p1, i, a->p5, a->p11, a->p9, last_x));
  }
  return 1;
}

int action_histogram_1d_indexedtotal(ActionRecord* a, int, ClusterData* R) {
  trace_action("action_histogram_1d_indexedtotal", a);
  const ClusterGroup* G = found_group(R, a->p1);
  if (G == nullptr) return 1;
  for (int j = 0; j < G->ninstances && j < CLUSTER_MAX_INSTANCES; ++j) {
    const int i = G->instancesfound[j];
    inc1d(a->p0, axis(R, a->p7, a->p1, i, a->p5, a->p11, a->p9, last_x));
  }
  return 1;
}

int action_histogram_2d_simple(ActionRecord* a, int, ClusterData* R) {
  trace_action("action_histogram_2d_simple", a);
  const int x = axis(R, a->p7, a->p1, a->p3, a->p5, a->p11, a->p9, last_x);
  const int y = axis(R, a->p8, a->p2, a->p4, a->p6, a->p12, a->p10, last_y);
  inc2d(a->p0, x, y);
  return 1;
}

int action_histogram_2d_indexedX(ActionRecord* a, int, ClusterData* R) {
  trace_action("action_histogram_2d_indexedX", a);
  // The y channel is the same for each x instance, so it is computed once; last_y changes even
  // when the group has no instances.
  const int y = axis(R, a->p8, a->p2, a->p4, a->p6, a->p12, a->p10, last_y);
  if (const ClusterGroup* G = found_group(R, a->p1))
    for (int j = 0; j < G->ninstances && j < CLUSTER_MAX_INSTANCES; ++j) {
      const int i = G->instancesfound[j];
      inc2d(a->p0, axis(R, a->p7, a->p1, i, a->p5, a->p11, a->p9, last_x), y);
    }
  return 1;
}

int action_histogram_2d_indexedY(ActionRecord* a, int, ClusterData* R) {
  trace_action("action_histogram_2d_indexedY", a);
  const int x = axis(R, a->p7, a->p1, a->p3, a->p5, a->p11, a->p9, last_x);
  if (const ClusterGroup* G = found_group(R, a->p2))
    for (int j = 0; j < G->ninstances && j < CLUSTER_MAX_INSTANCES; ++j) {
      const int i = G->instancesfound[j];
      inc2d(a->p0, x, axis(R, a->p8, a->p2, i, a->p6, a->p12, a->p10, last_y));
    }
  return 1;
}

int action_histogram_2d_indexedXY(ActionRecord* a, int, ClusterData* R) {
  trace_action("action_histogram_2d_indexedXY", a);
  const ClusterGroup* GX = found_group(R, a->p1);
  const ClusterGroup* GY = found_group(R, a->p2);
  if (GX == nullptr || GY == nullptr) return 1;
  for (int j = 0; j < GX->ninstances && j < CLUSTER_MAX_INSTANCES; ++j) {
    const int i = GX->instancesfound[j];
    const int x = axis(R, a->p7, a->p1, i, a->p5, a->p11, a->p9, last_x);
    // Every x instance is paired with every y instance: 3 and 2 give 6 counts. When p1 and p2 name
    // the same group, an instance is also paired with itself.
    for (int k = 0; k < GY->ninstances && k < CLUSTER_MAX_INSTANCES; ++k) {
      const int i2 = GY->instancesfound[k];
      inc2d(a->p0, x, axis(R, a->p8, a->p2, i2, a->p6, a->p12, a->p10, last_y));
    }
  }
  return 1;
}

int action_histogram_2d(ActionRecord* a, int cl, ClusterData* R) {
  // Here p13 and p14 are flags for stepping through the instances on x and on y, unlike in
  // tac_channel, where p13 is an offset.
  if (a->p13 != 0 && a->p14 != 0) return action_histogram_2d_indexedXY(a, cl, R);
  if (a->p13 != 0) return action_histogram_2d_indexedX(a, cl, R);
  if (a->p14 != 0) return action_histogram_2d_indexedY(a, cl, R);
  return action_histogram_2d_simple(a, cl, R);
}

int action_tac(ActionRecord* a, int cl, ClusterData* R) {
  if (a->p14 != 0) return action_tac_indexed(a, cl, R);
  trace_action("action_tac", a);
  const int c = tac_channel(a, item_at(R, a->p1, a->p3, a->p5), item_at(R, a->p2, a->p4, a->p6));
  // Counted before the gate is applied, so the spectrum also shows the differences of records that
  // are rejected.
  inc1d(a->p0, c);
  return in_gate(a, c) ? 1 : 0;
}

int action_tac_indexed(ActionRecord* a, int, ClusterData* R) {
  trace_action("action_tac_indexed", a);
  const ClusterGroup* G = found_group(R, a->p1);
  // Having nothing to compare does not reject the record; only differences that all miss the gate
  // do.
  if (G == nullptr || G->ninstances == 0) return 1;
  int inside = 0;
  for (int j = 0; j < G->ninstances && j < CLUSTER_MAX_INSTANCES; ++j) {
    const int i = G->instancesfound[j];
    // Start and stop are taken from the same instance number, and only the found list of group p1
    // is stepped through.
    const int c = tac_channel(a, item_at(R, a->p1, i, a->p5), item_at(R, a->p2, i, a->p6));
    // A p0 of 0 or less fills no spectrum, but the gate still applies.
    if (a->p0 > 0) inc1d(a->p0 + i, c);
    if (in_gate(a, c)) ++inside;
  }
  return inside > 0 ? 1 : 0;
}

// An action is selected by its index here, so a new entry in the middle would shift the ones after
// it. action_tac_indexed and action_histogram_1d_indexedtotal are reached through the p14 and p15
// tests of their table entries.
cluster_action_fn action_functions[9] = {
    action_null,
    action_tac,
    action_histogram_1d_simple,
    action_histogram_1d_indexed,
    action_histogram_2d_simple,
    action_histogram_2d_indexedX,
    action_histogram_2d_indexedY,
    action_histogram_2d_indexedXY,
    action_generic,
};

}  // extern "C"
