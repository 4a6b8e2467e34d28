// The run-time actions that the generated search code calls for a node's
// current records: histograms, time differences and the 2-D gate test.
// Each takes its ActionRecord, extracts one value per axis from the
// records, turns it into a channel and counts it in a spectrum of the
// store (or looks it up in a gate map).  Missing parameters pass (1) and
// count nothing; channels out of range go to the last channel.  Every slot
// read is bounded by its group's last entry and by the record's slots.
#include <cstdio>

#include "ebcommon.h"
#include "eshost.h"
#include "recordslots.h"
#include "action_record.h"
#include "vkndata.h"

namespace {

// The values last computed for the x and y axes, by any action.
int last_value[2] = {0, 0};
constexpr int kX = 0;
constexpr int kY = 1;

// Value types of an axis.
constexpr int kData = 0;
constexpr int kInstance = 1;
constexpr int kLabel = 2;
constexpr int kLast = 3;
constexpr int kPosition = 4;

struct Axis {
  int group, instance, offset, type, range, scale;
  int which;  // kX or kY
};

int last_slot(const ClusterOutput* r, int g, int* first) { return es::group_slots(r, g, first); }

int entry_value(const ClusterOutput* r, int slot, int type) {
  const uint64_t w = r->data[slot].param;
  return type == kLabel ? static_cast<int>(vkn::word_label(w)) : static_cast<int>(vkn::word_data(w));
}

int position(const ClusterOutput* r, int which) {
  return static_cast<int>(which == kX ? r->xpos : r->ypos);
}

// The slot of the parameter (group, instance, offset) by instance search;
// -1 when the group is empty, the instance absent or the offset past the
// group.
int find_slot(const ClusterOutput* r, int g, int instance, int offset) {
  int first = 0;
  const int last = last_slot(r, g, &first);
  if (last < 0) return -1;
  for (int e = first; e <= last; ++e)
    if (r->data[e].instance == instance) {
      const int s = e + offset;
      return s >= first && s <= last ? s : -1;
    }
  return -1;
}

// Single form of an axis: false when it has no value.
bool single_value(const ClusterOutput* r, const Axis& a, int* v) {
  switch (a.type) {
    case kInstance:
      *v = a.instance;
      return true;
    case kPosition:
      if (r == nullptr) return false;
      *v = position(r, a.which);
      return true;
    case kLast:
      *v = last_value[a.which];
      return true;
    default: {
      const int s = find_slot(r, a.group, a.instance, a.offset);
      if (s < 0) return false;
      *v = entry_value(r, s, a.type);
      return true;
    }
  }
}

// Channel of a value (stored as the axis's last value).
int channel(const Axis& a, int v) {
  int c = v >> (a.scale & 31);
  if (c < 0 || c >= a.range) c = a.range - 1;
  if (c < 0) c = 0;
  last_value[a.which] = c;
  return c;
}

// Calls f(value) for every value of the indexed form of an axis: one per
// slot of the group; a slot whose parameter lies past the group gives none.
// `skip_zero` leaves out data and label values of 0.  False: empty group.
template <class F>
bool for_each_value(const ClusterOutput* r, const Axis& a, bool skip_zero, F f) {
  int first = 0;
  const int last = last_slot(r, a.group, &first);
  if (last < 0) return false;
  for (int e = first; e <= last; ++e) {
    int v;
    switch (a.type) {
      case kInstance:
        v = r->data[e].instance;
        break;
      case kLast:
        v = last_value[a.which];
        break;
      case kPosition:
        v = position(r, a.which);
        break;
      default: {
        const int s = e + a.offset;
        if (s < first || s > last) continue;
        v = entry_value(r, s, a.type);
        if (skip_zero && v == 0) continue;
        break;
      }
    }
    f(v);
  }
  return true;
}

Axis histogram_x(const ActionRecord* a) { return Axis{a->p1, a->p3, a->p5, a->p7, a->p9, a->p11, kX}; }
Axis histogram_y(const ActionRecord* a) { return Axis{a->p2, a->p4, a->p6, a->p8, a->p10, a->p12, kY}; }

void inc1d(int index, int c) {
  int channels = 0;
  if (int32_t* h = eb::spectrum_counts1d(index, &channels)) eb::hist1d_inc(h, c < channels ? c : channels - 1);
}

void inc2d(int index, int x, int y) {
  int xr = 0, yr = 0;
  if (uint16_t* h = eb::spectrum_counts2d(index, &xr, &yr))
    eb::hist2d_inc(h, x < xr ? x : xr - 1, y < yr ? y : yr - 1, yr);
}

int64_t parameter_time(const ClusterOutput* r, int s) { return es::parameter_time(r, r->data[s].param); }

// The slot of a time-difference parameter: by instance search, or for an
// indexed axis the group's first entry plus the offset.
int tac_slot(const ClusterOutput* r, int g, int instance, int offset, bool indexed) {
  if (!indexed) return find_slot(r, g, instance, offset);
  int first = 0;
  const int last = last_slot(r, g, &first);
  if (last < 0) return -1;
  const int s = first + offset;
  return s >= first && s <= last ? s : -1;
}

int tac(ActionRecord* a, ClusterOutput* cx, ClusterOutput* cy, bool start_indexed, bool stop_indexed) {
  if (a == nullptr || cx == nullptr || cy == nullptr) return 1;
  const int s1 = tac_slot(cx, a->p1, a->p3, a->p5, start_indexed);
  const int s2 = tac_slot(cy, a->p2, a->p4, a->p6, stop_indexed);
  if (s1 < 0 || s2 < 0) return 1;
  const int diff = static_cast<int32_t>(static_cast<uint32_t>(parameter_time(cy, s2) - parameter_time(cx, s1)) +
                                        static_cast<uint32_t>(a->p13));
  last_value[kY] = diff;
  const int c = channel(Axis{0, 0, 0, kData, a->p9, a->p10, kX}, diff);
  inc1d(a->p0, c);
  return a->p7 <= diff && diff <= a->p8 ? 1 : 0;
}

}  // namespace

extern "C" {

int ESaction_histogram_1d_simple(ActionRecord* a, ClusterOutput* cx) {
  if (a == nullptr) return 1;
  const Axis x = histogram_x(a);
  int v;
  if (!single_value(cx, x, &v)) return 1;
  inc1d(a->p0, channel(x, v));
  return 1;
}

int ESaction_histogram_1d_indexed(ActionRecord* a, ClusterOutput* cx) {
  if (a == nullptr) return 1;
  const Axis x = histogram_x(a);
  for_each_value(cx, x, false, [&](int v) { inc1d(a->p0, channel(x, v)); });
  return 1;
}

int ESaction_histogram_2d_simple(ActionRecord* a, ClusterOutput* cx, ClusterOutput* cy) {
  if (a == nullptr) return 1;
  const Axis x = histogram_x(a), y = histogram_y(a);
  int vx, vy;
  if (!single_value(cx, x, &vx) || !single_value(cy, y, &vy)) return 1;
  const int c = channel(x, vx);
  inc2d(a->p0, c, channel(y, vy));
  return 1;
}

int ESaction_histogram_2d_indexedX(ActionRecord* a, ClusterOutput* cx, ClusterOutput* cy) {
  if (a == nullptr) return 1;
  const Axis x = histogram_x(a), y = histogram_y(a);
  int vy;
  if (!single_value(cy, y, &vy)) return 1;
  const int cy_ = channel(y, vy);
  for_each_value(cx, x, false, [&](int v) { inc2d(a->p0, channel(x, v), cy_); });
  return 1;
}

int ESaction_histogram_2d_indexedY(ActionRecord* a, ClusterOutput* cx, ClusterOutput* cy) {
  if (a == nullptr) return 1;
  const Axis x = histogram_x(a), y = histogram_y(a);
  int vx;
  if (!single_value(cx, x, &vx)) return 1;
  const int cx_ = channel(x, vx);
  for_each_value(cy, y, false, [&](int v) { inc2d(a->p0, cx_, channel(y, v)); });
  return 1;
}

int ESaction_histogram_2d_indexedXY(ActionRecord* a, ClusterOutput* cx, ClusterOutput* cy) {
  if (a == nullptr) return 1;
  const Axis x = histogram_x(a), y = histogram_y(a);
  for_each_value(cx, x, true, [&](int vx) {
    const int c = channel(x, vx);
    for_each_value(cy, y, true, [&](int vy) { inc2d(a->p0, c, channel(y, vy)); });
  });
  return 1;
}

int ESaction_histogram_2d(ActionRecord* a, ClusterOutput* cx, ClusterOutput* cy) {
  if (a == nullptr) return 1;
  if (a->p13 && a->p14) return ESaction_histogram_2d_indexedXY(a, cx, cy);
  if (a->p13) return ESaction_histogram_2d_indexedX(a, cx, cy);
  if (a->p14) return ESaction_histogram_2d_indexedY(a, cx, cy);
  return ESaction_histogram_2d_simple(a, cx, cy);
}

int ESaction_tac_simple(ActionRecord* a, ClusterOutput* cx, ClusterOutput* cy) { return tac(a, cx, cy, false, false); }
int ESaction_tac_indexedX(ActionRecord* a, ClusterOutput* cx, ClusterOutput* cy) { return tac(a, cx, cy, true, false); }
int ESaction_tac_indexedY(ActionRecord* a, ClusterOutput* cx, ClusterOutput* cy) { return tac(a, cx, cy, false, true); }
int ESaction_tac_indexedXY(ActionRecord* a, ClusterOutput* cx, ClusterOutput* cy) { return tac(a, cx, cy, true, true); }

int ESaction_gate2d_simple(ActionRecord* a, ClusterOutput* cx, ClusterOutput* cy) {
  if (a == nullptr || a->pptr == nullptr || a->p9 < 1 || a->p10 < 1) return 1;
  const Axis x = histogram_x(a), y = histogram_y(a);
  int vx, vy;
  if (!single_value(cx, x, &vx) || !single_value(cy, y, &vy)) return 1;
  const int c1 = channel(x, vx);
  const int c2 = channel(y, vy);
  const unsigned char* map = static_cast<const unsigned char*>(a->pptr);
  return map[static_cast<long>(c1) * a->p10 + c2] != 0 ? 1 : 0;
}

int ESaction_null(ActionRecord*, ClusterOutput*) { return 1; }

int ESaction_fold(ClusterOutput* record, int fold) {
  std::printf("ESaction_fold: cluster %p Fold %d TS %llx\n", static_cast<void*>(record), fold,
              record != nullptr ? static_cast<unsigned long long>(record->startTS) : 0ULL);
  return 1;
}

}  // extern "C"
