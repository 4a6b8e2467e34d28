// Test fixtures around the cluster stage: channel names and the stage's
// directories for set-up files, a reader and a writer of cluster buffers,
// a reader of the clusters output stream that checks its format, and an
// independent model of what the stage counts of a given input (which items
// are data items with a time, which precede the first time mark).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cluster_records.h"
#include "shared.h"
#include "testsupport.h"
#include "vkndata.h"

namespace clustertest {

// The built-in channel map's name of a label (0..2047): VXI<crate>.c<n>.
inline std::string chan(int label) { return "VXI" + std::to_string(label / 32) + ".c" + std::to_string(label % 32); }

// The stage's directories in the control block, all in `dir`, with the
// hook libraries of the build (cluster_test.so) and the spectrum resource
// "eb"; the set-up file is `dir`/currentsetup.cdef.
inline void stage_directories(EBshared* b, const std::string& dir) {
  auto set = [](auto& field, const std::string& v) { std::snprintf(field, sizeof field, "%s", v.c_str()); };
  set(b->libdir, plosk::test::lib_path("clusterhooks"));
  set(b->configdir, dir);
  set(b->specdir, dir);
  set(b->resource_name, "eb");
  set(b->cluster_setup_filename, dir + "/currentsetup.cdef");
  b->eventsearch_setup_filename[0] = '\0';
}

// ---- cluster buffers -----------------------------------------------------------

struct Record {
  uint64_t startTS = 0;
  int status = 0;
  int ngroups = 0, maxgroups = 0;
  GroupOutput group[CLUSTER_MAX_GROUPS];
  std::vector<InstanceOutput> slots;
};

struct Buffer {
  int number = 0;
  int nitems = 0;
  uint64_t startTS = 0;
  std::vector<Record> records;
  bool ended = false;  // the end separator was found
  std::string error;   // a format fault, empty when none
};

// Walks a cluster buffer of `size` bytes from its header to the end
// separator, checking each record's separator and length.
inline Buffer read_cluster_buffer(const void* buffer, size_t size) {
  Buffer out;
  const auto* base = static_cast<const unsigned char*>(buffer);
  ClusterHeader h;
  std::memcpy(&h, base, sizeof h);
  out.number = h.number;
  out.nitems = h.nitems;
  out.startTS = h.startTS;
  size_t at = sizeof h;
  while (at + CLUSTER_RECORD_HEAD <= size) {
    ClusterOutput head;
    std::memcpy(&head, base + at, CLUSTER_RECORD_HEAD);
    if (head.separator == CLUSTER_BUFFER_END) {
      out.ended = true;
      break;
    }
    if (head.separator != CLUSTER_RECORD_COMPLETE) {
      out.error = "separator " + std::to_string(head.separator) + " at " + std::to_string(at);
      break;
    }
    if (head.length < CLUSTER_RECORD_HEAD || head.length % CLUSTER_SLOT_SIZE != 0 || at + head.length > size) {
      out.error = "length " + std::to_string(head.length) + " at " + std::to_string(at);
      break;
    }
    Record r;
    r.startTS = head.startTS;
    r.status = head.status;
    r.ngroups = head.ngroups;
    r.maxgroups = head.maxgroups;
    std::memcpy(r.group, head.group, sizeof r.group);
    const int n = (head.length - CLUSTER_RECORD_HEAD) / CLUSTER_SLOT_SIZE;
    r.slots.resize(static_cast<size_t>(n));
    std::memcpy(r.slots.data(), base + at + CLUSTER_RECORD_HEAD, static_cast<size_t>(n) * CLUSTER_SLOT_SIZE);
    out.records.push_back(std::move(r));
    at += static_cast<size_t>(head.length);
  }
  if (out.error.empty() && !out.ended) out.error = "no end separator";
  if (out.error.empty() && out.nitems != static_cast<int>(out.records.size()))
    out.error = "nitems " + std::to_string(out.nitems) + " for " + std::to_string(out.records.size()) + " records";
  return out;
}

// One record for write_cluster_buffer: its start time, its data slots and
// its status.
struct MadeRecord {
  uint64_t startTS = 0;
  int slots = 1;
  int status = 0;
};

// Writes a cluster buffer as the cluster stage hands it on: the header
// (cluster number, record count, the first record's start time, or
// `opened` when there is no record), the complete records one after the
// other (data slot i of a record: instance i, item i + 1), then the end
// separator.  The bytes used, or 0 when they do not fit `size`.
inline size_t write_cluster_buffer(void* buffer, size_t size, int number, const std::vector<MadeRecord>& records,
                                   uint64_t opened = 0) {
  auto* base = static_cast<unsigned char*>(buffer);
  size_t need = sizeof(ClusterHeader) + CLUSTER_RECORD_HEAD;
  for (const MadeRecord& r : records) need += static_cast<size_t>(cluster_record_bytes(r.slots));
  if (need > size) return 0;
  ClusterHeader h{number, static_cast<int32_t>(records.size()), records.empty() ? opened : records[0].startTS};
  std::memcpy(base, &h, sizeof h);
  size_t at = sizeof h;
  for (const MadeRecord& r : records) {
    ClusterOutput head{};
    head.separator = CLUSTER_RECORD_COMPLETE;
    head.length = cluster_record_bytes(r.slots);
    head.startTS = r.startTS;
    head.status = r.status;
    head.ngroups = 1;
    head.maxgroups = 1;
    for (GroupOutput& g : head.group) g = GroupOutput{-1, -1, 0};
    head.group[0] = GroupOutput{0, static_cast<int16_t>(r.slots - 1), r.slots};
    std::memcpy(base + at, &head, CLUSTER_RECORD_HEAD);
    for (int i = 0; i < r.slots; ++i) {
      InstanceOutput d{i, 0, static_cast<uint64_t>(i + 1)};
      std::memcpy(base + at + CLUSTER_RECORD_HEAD + static_cast<size_t>(i) * CLUSTER_SLOT_SIZE, &d, sizeof d);
    }
    at += static_cast<size_t>(head.length);
  }
  ClusterOutput end{};
  end.separator = CLUSTER_BUFFER_END;
  std::memcpy(base + at, &end, CLUSTER_RECORD_HEAD);
  return at + CLUSTER_RECORD_HEAD;
}

// The end time the cluster stage hands on with a buffer: one after its
// last record's start (`opened` + 1 without records).
inline uint64_t cluster_buffer_end(const std::vector<MadeRecord>& records, uint64_t opened = 0) {
  return records.empty() ? opened + 1 : records.back().startTS + 1;
}

// ---- the clusters output stream ----------------------------------------------------

struct StreamRecord {
  int cluster = 0;
  uint64_t startTS = 0;
  std::vector<uint64_t> params;  // as written: low 32 bits = time - startTS
};

inline bool is_record_item(uint64_t w) { return (w >> 56 & 0xE0) == 0x80 && (w >> 52 & 0xF) == 0xE; }

// The records of the stream's data (64-bit items after each buffer's first
// 32 bytes, buffers concatenated); `error` names the first item that is
// neither a record item nor follows one.
inline std::vector<StreamRecord> read_cluster_stream(std::span<const uint64_t> items, std::string* error = nullptr) {
  std::vector<StreamRecord> out;
  for (uint64_t w : items) {
    if (is_record_item(w)) {
      StreamRecord r;
      r.cluster = static_cast<int>(w >> 56 & 0x1F);
      r.startTS = w & 0x0000FFFFFFFFFFFFull;
      out.push_back(r);
    } else if (!out.empty()) {
      out.back().params.push_back(w);
    } else if (error != nullptr && error->empty()) {
      *error = "parameter item before any record item";
    }
  }
  return out;
}

// ---- a model of the stage's input ----------------------------------------------------

struct TimedItem {
  unsigned label;
  uint16_t data;
  uint64_t time;  // before the label's adjustment
};

struct InputModel {
  long presync = 0;              // words before the first time mark
  long tokens = 0;               // information items from the first time mark on
  std::vector<TimedItem> items;  // data items with a label, in order
};

// What the cluster stage makes of the blocks fed to it, told from the word
// format alone: words before the first time mark (information code 3 or 4)
// are counted one by one; then information words set the high time part
// (code 4; code 3 past the wrap window; a data break skips to the next
// code 3 or 4 of its block), trace blocks are stepped over, a data word of
// label 4095 or of label 0 and data 0 ends its block, and every other data
// word is an item with its time.
inline InputModel model_input(const std::vector<std::vector<uint64_t>>& blocks) {
  InputModel m;
  bool synced = false;
  uint64_t high = 0;
  for (const auto& block : blocks) {
    std::span<const uint64_t> w(block);
    for (size_t i = 0; i < w.size();) {
      const uint64_t x = w[i];
      const bool info = vkn::is_info(x);
      const unsigned code = info ? vkn::info_code(x) : 0;
      if (!synced && !(info && (code == 3 || code == 4))) {
        ++m.presync;
        ++i;
        continue;
      }
      if (!synced) {
        high = vkn::high_part_of(x);
        synced = true;
      }
      if (info) {
        ++m.tokens;
        if (code == 4 || (code == 3 && vkn::word_ts(x) > vkn::kWrapWindow)) high = vkn::high_part_of(x);
        if (code == 14 || code == 15) high = x & 0x0000FFFFF0000000ull;
        if (code == 13) {
          size_t j = i + 1;
          while (j < w.size() && !(vkn::is_info(w[j]) && (vkn::info_code(w[j]) == 3 || vkn::info_code(w[j]) == 4))) ++j;
          if (j == w.size()) break;
          if (vkn::info_code(w[j]) == 4 || vkn::word_ts(w[j]) > vkn::kWrapWindow) high = vkn::high_part_of(w[j]);
          i = j + 1;
          continue;
        }
        ++i;
        continue;
      }
      if (vkn::word_type(x) == vkn::kTrace) {
        i += vkn::item_words(w, i);
        continue;
      }
      const unsigned label = vkn::word_label(x);
      if (label == 4095 || (label == 0 && vkn::word_data(x) == 0)) break;
      m.items.push_back({label, vkn::word_data(x), vkn::assemble_time(high, vkn::word_ts(x))});
      ++i;
    }
  }
  return m;
}

}  // namespace clustertest
