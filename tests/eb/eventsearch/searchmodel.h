// A plain model of the generated search for the event-search tests: the
// window test of one node over its records in time order, as checknodes
// makes it.  The cursor steps over records before the window and over used
// ones; a record inside the window is used, and clear() gives back the one
// used last when its search fails.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace estest {

struct ModelNode {
  ModelNode() = default;
  explicit ModelNode(std::vector<uint64_t> times) : t(std::move(times)), used(t.size(), false) {}
  std::vector<uint64_t> t;
  std::vector<bool> used;
  size_t p = 0;
  bool check(uint64_t a, long long delay, long long width) {
    if (used.size() != t.size()) used.assign(t.size(), false);
    const long long lo = static_cast<long long>(a) + delay;
    const uint64_t tstart = lo > 0 ? static_cast<uint64_t>(lo) : 0, tend = static_cast<uint64_t>(lo + width);
    while (p < t.size() && (t[p] < tstart || used[p])) ++p;
    if (p < t.size() && t[p] <= tend) return used[p] = true;
    return false;
  }
  void clear() {
    if (p < t.size()) used[p] = false;
  }
};

}  // namespace estest
