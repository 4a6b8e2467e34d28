// Fixtures of the event-search tests: cluster descriptions in a control
// block, node set-up files, and the generator's source read back.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ebcommon.h"
#include "shared.h"
#include "testsupport.h"

namespace estest {

// A control block of this process's own for the node reader and the
// generator (no shared memory), set as the runtime library's block.
inline EBshared* heap_block() {
  static std::unique_ptr<EBshared> b(new EBshared{});
  eb::ebsh = b.get();
  return b.get();
}

inline void set_name(char (&field)[EB_NAME_LENGTH], const std::string& v) {
  std::snprintf(field, sizeof field, "%s", v.c_str());
}

// Empties the cluster descriptions.
inline void clear_clusters(EBshared* b) {
  for (int k = 0; k < EB_MAX_CLUSTERS; ++k) {
    ClusterDesc& d = b->clusterdesc[k];
    d.cluster_name[0] = d.cluster_type[0] = '\0';
    d.ngroups = 0;
    b->cluster_name_name[k][0] = b->cluster_type_name[k][0] = '\0';
  }
  b->nclusters = 0;
}

// A cluster description in the next slot; its slot.
inline int add_cluster(EBshared* b, const std::string& type, const std::string& name) {
  const int k = b->nclusters++;
  ClusterDesc& d = b->clusterdesc[k];
  set_name(d.cluster_type, type);
  set_name(d.cluster_name, name);
  set_name(b->cluster_type_name[k], type);
  set_name(b->cluster_name_name[k], name);
  d.ngroups = 0;
  d.length = 0;
  return k;
}

// A group of `instances` instances, each with the named parameters.
inline void add_group(EBshared* b, int slot, const std::string& instance_name, int instances,
                      const std::vector<std::string>& params) {
  ClusterDesc& d = b->clusterdesc[slot];
  GroupRecord& g = d.group[d.ngroups++];
  set_name(g.instance_name, instance_name);
  g.maxinstances = instances;
  for (int i = 0; i < instances; ++i) {
    InstanceRecord& in = g.instance[i];
    in.number = i;
    in.nparams = static_cast<int>(params.size());
    for (size_t p = 0; p < params.size(); ++p) set_name(in.param[p].param_name, params[p]);
  }
}

// The node set-up of a chain of search nodes above the base node: node k
// (1..n) watches clusters[k-1] with delays[k-1] and widths[k-1].
inline std::string chain_setup(const std::vector<std::string>& clusters, const std::vector<long long>& delays,
                               const std::vector<long long>& widths) {
  std::string s = "node nodebase\nup node1\n";
  const int n = static_cast<int>(clusters.size());
  for (int k = 1; k <= n; ++k) {
    s += "node node" + std::to_string(k) + "\nname n" + std::to_string(k) + "\ndetectors " + clusters[k - 1] + "\n";
    s += k == 1 ? "down nodebase\n" : "down node" + std::to_string(k - 1) + "\n";
    if (k < n) s += "up node" + std::to_string(k + 1) + "\n";
    s += "delay " + std::to_string(delays[k - 1]) + "\nwidth " + std::to_string(widths[k - 1]) + "\n";
  }
  return s;
}

}  // namespace estest

// ---- the primitives over the agreed addresses --------------------------------------

#include "clusterrecords.h"
#include "ebtest.h"
#include "eshost.h"

namespace estest {

// Makes this process the event-search stage over a fresh control block and
// pools (the master's part done here too): `nclusters` cluster
// descriptions C0, C1, ... of type t, all used by the search, and node n
// (1, 2, ...) watching cluster node_clusters[n-1].  Every state is GOING.
inline void primitives_setup(int nclusters, const std::vector<int>& node_clusters, const ebtest::Sizes& sizes) {
  ebtest::master_setup(sizes);
  EBshared* b = eb::ebsh;
  stats = &b->stats;
  std::memset(&b->stats, 0, sizeof b->stats);
  clear_clusters(b);
  for (int k = 0; k < nclusters; ++k) add_cluster(b, "t", "C" + std::to_string(k));
  nclusters_defined = nclusters;
  for (int k = 0; k < nclusters; ++k) {
    clusters_defined[k] = k;
    clusters_tobeused[k] = 1;
  }
  for (int n = 0; n < EB_MAX_NODES; ++n) b->eventsearchdesc[n].cluster_number = -1;
  for (size_t n = 0; n < node_clusters.size(); ++n) b->eventsearchdesc[n + 1].cluster_number = node_clusters[n];
  earliestTSoffset = 0;
  eb::eventsearch_buffers_init();
  eventsearch_initialise();
}

// Puts a cluster buffer of cluster k holding `records` on the ready ring,
// as the cluster stage hands one on; the buffer.
inline void* feed(int k, const std::vector<clustertest::MadeRecord>& records, uint64_t opened = 0) {
  void* b = eb::cluster_free_buffer_get();
  if (b == nullptr) return nullptr;
  const size_t size = static_cast<size_t>(eb::ebsh->maxclusterbuffersize);
  if (clustertest::write_cluster_buffer(b, size, k, records, opened) == 0) return nullptr;
  eb::cluster_ready_buffer_put(k, b, clustertest::cluster_buffer_end(records, opened));
  return b;
}

// The end of a run as the master asks for it: the search stops at the
// first fetch that finds nothing more.
inline void stop_run() {
  eb::state_write(eb::ebsh->systemState, FLUSHING);
  eb::state_write(*const_cast<volatile int*>(&eb::ebsh->eventState), FLUSHING);
}

}  // namespace estest

// ---- hand-made records ------------------------------------------------------------

namespace estest {

// A VKN data item: time field, 16-bit data, 12-bit label.
inline uint64_t item(uint32_t ts, uint16_t data, unsigned label = 0) {
  return uint64_t{ts} | (uint64_t{data} << 32) | (uint64_t{label & 0xFFF} << 48);
}

struct Entry {
  int instance;
  uint64_t param;
};

// A record of the cluster stage; group(g, entries) puts the entries into
// the next slots (groups one after the other), `instances` its found
// instances (default: one per entry).
struct Record {
  ClusterOutput r{};
  int used = 0;
  explicit Record(uint64_t startTS = 0) {
    r.startTS = startTS;
    for (GroupOutput& g : r.group) g = GroupOutput{-1, -1, 0};
    r.maxgroups = 8;
    r.length = cluster_record_bytes(0);
  }
  Record& group(int g, const std::vector<Entry>& entries, int instances = -1) {
    r.group[g] = GroupOutput{static_cast<int16_t>(used), static_cast<int16_t>(used + entries.size() - 1),
                             instances < 0 ? static_cast<int32_t>(entries.size()) : instances};
    for (const Entry& e : entries) r.data[used++] = InstanceOutput{e.instance, 0, e.param};
    r.length = cluster_record_bytes(used);
    return *this;
  }
};

}  // namespace estest
