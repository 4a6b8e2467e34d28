// Bounded reads of a cluster record as the event search's actions and
// event output take them: the data slots of a group, never past the
// group's last entry or the record's own slots, and the full time of a
// parameter.
#pragma once

#include <cstdint>

#include "cluster_records.h"
#include "vkndata.h"

namespace es {

// The slots first .. return value of group g of r that may be read; -1 when
// the group is empty or outside the record.
inline int group_slots(const ClusterOutput* r, int g, int* first) {
  if (r == nullptr || g < 0 || g >= CLUSTER_MAX_GROUPS) return -1;
  const GroupOutput& G = r->group[g];
  if (G.startoffset < 0 || G.startoffset > G.endoffset) return -1;
  int slots = CLUSTER_MAX_SLOTS;
  if (r->length >= CLUSTER_RECORD_HEAD) {
    const int n = (r->length - CLUSTER_RECORD_HEAD) / CLUSTER_SLOT_SIZE;
    if (n < slots) slots = n;
  }
  const int last = G.endoffset < slots - 1 ? G.endoffset : slots - 1;
  if (G.startoffset > last) return -1;
  *first = G.startoffset;
  return last;
}

// The time of a parameter item of r: the item's low 28 bits, the higher
// bits from the record's start time, in the 28-bit period nearest to that
// start time (an item just after a roll-over of the counter belongs to the
// next period).
inline int64_t parameter_time(const ClusterOutput* r, uint64_t item) {
  constexpr int64_t kPeriod = int64_t{1} << 28;
  const int64_t start = static_cast<int64_t>(r->startTS & 0xFFFFFFFFFFFFull);
  const int64_t low = vkn::word_ts(item) & (kPeriod - 1);
  int64_t t = (start & ~(kPeriod - 1)) | low;
  if (t - start < -kPeriod / 2) t += kPeriod;
  if (t - start > kPeriod / 2 && t >= kPeriod) t -= kPeriod;
  return t;
}

}  // namespace es
