// The event output of the event search: accepted events written in place
// into buffers of output ring 3, on event channel 1 or 2 (streams 3 and 4),
// in the 64-bit item format or the Tarquen event format.  Every write is
// checked against the buffer's write limit: an event that does not fit is
// dropped whole (and counted), never written past the buffer; an event
// that a search left open (the filtered-cluster outputs write no end) is
// closed when the channel starts its next event or is flushed.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ebcommon.h"
#include "eshost.h"
#include "recordslots.h"

using eb::ebsh;

namespace {

constexpr int kEventsQueue = EVENTS_QUEUE;
constexpr int kTables = 8192;        // groups and time entries of one event
constexpr int kMaxTimeEntries = 4095;  // 4 words each must fit the group's 14-bit count
constexpr uint64_t kPeriodMask = 0xFFFFFFFFFFFFull;

int max_event_length = 128;  // the largest event so far plus 32 (bytes)
TimeStamp64 eventstartTS = 0;
long dropped_events = 0;

struct GroupEntry {
  int id;
  uint16_t* data;  // its first data word
  int n;
};

struct TimeEntry {
  uint64_t time;
  uint16_t address;
};

// Writer state of one channel (index e - 1).
struct Channel {
  bool open = false;        // an event is being written
  bool has_first = false;   // the event's first record is written
  bool overflow = false;    // a write did not fit: the event is dropped
  long wanted = 0;          // bytes the event needed beyond the limit
  uint16_t* qx_start = nullptr;  // where the event begins (Tarquen: its two header words)
  int ngroups = 0;
  GroupEntry groups[kTables];
  int ntimes = 0;
  TimeEntry times[kTables];
};
Channel channels[2];

bool estrace_output() { return ebsh != nullptr && ebsh->trace > 1 && (ebsh->debug & 0x4) != 0; }

bool valid_channel(int e) { return e == 1 || e == 2; }
int stream_of(int e) { return e + 2; }
Channel& state(int e) { return channels[e - 1]; }

int buffer_size() {
  int size = ebsh->outputblocksize;
  if (size <= 64 || size > ebsh->maxoutputbuffersize) size = ebsh->maxoutputbuffersize;
  return size;
}

bool in_output_pool(const void* p) {
  const char* base = static_cast<const char*>(ebsh->outputbufferspace);
  const long size = ebsh->maxoutputbuffersize;
  const long count = static_cast<long>(MAX_OUTPUT_QUEUES) * ebsh->maxoutputbuffers;
  const char* c = static_cast<const char*>(p);
  return base != nullptr && size > 0 && c >= base && c < base + count * size && (c - base) % size == 0;
}

// Takes a free buffer of ring 3 for stream s.
bool take_buffer(int s) {
  void* b = eb::output_free_buffer_get(kEventsQueue);
  if (b == nullptr) return false;
  if (!in_output_pool(b)) {
    std::printf("%s: output buffer %p is no buffer of its pool, not used\n", thistask, b);
    return false;
  }
  char* start = static_cast<char*>(b);
  ebsh->outdata_start[s] = start;
  ebsh->outdata[s] = start + 32;
  ebsh->outdata_bufend[s] = start + buffer_size() - 32;
  return true;
}

// Hands the buffer of stream s on with `bytes` after its head.
void hand_on(int s, long bytes) {
  char* start = ebsh->outdata_start[s];
  const uint64_t mode = static_cast<uint64_t>(s);
  std::memcpy(start, &mode, sizeof mode);
  eb::output_ready_buffer_put(start, static_cast<int>(bytes), kEventsQueue);
  ebsh->outdata_start[s] = nullptr;
  ebsh->outdata[s] = nullptr;
  ebsh->outdata_bufend[s] = nullptr;
}

void note_length(long length) {
  if (length > max_event_length) max_event_length = static_cast<int>(length > 0x3FFFFFFF ? 0x3FFFFFFF : length) + 32;
}

void count_drop(int e, long bytes) {
  ++dropped_events;
  std::printf("%s output %d: an event of %ld bytes does not fit an output buffer, dropped (%ld so far)\n", thistask, e,
              bytes, dropped_events);
}

const ClusterOutput* node_record(int node) {
  if (node < 0 || node >= ES_NODES) return nullptr;
  return current_clusptr[node];
}

int node_cluster(int node) {
  if (node < 0 || node >= EB_MAX_NODES) return 0;
  return ebsh->eventsearchdesc[node].cluster_number;
}

// ---- 64-bit item format ----------------------------------------------------------

bool put64(int s, Channel& c, uint64_t w) {
  char*& at = ebsh->outdata[s];
  if (at + 8 > ebsh->outdata_bufend[s]) {
    c.overflow = true;
    c.wanted += 8;
    return false;
  }
  std::memcpy(at, &w, 8);
  at += 8;
  return true;
}

uint64_t info_word(int cluster, unsigned code, TimeStamp64 time) {
  return (uint64_t{2} << 62) | (static_cast<uint64_t>(cluster & 0x3F) << 56) | (uint64_t{code & 0xF} << 52) |
         (time & kPeriodMask);
}

void write64(int e, int node, int cluster, bool first) {
  const int s = stream_of(e);
  Channel& c = state(e);
  if (!c.open || ebsh->outdata_start[s] == nullptr) return;
  const ClusterOutput* r = node_record(node);
  if (r == nullptr) return;
  if (!c.has_first) first = true;  // a record without a start record before it starts the event
  if (first) eventstartTS = r->startTS;
  c.has_first = true;
  put64(s, c, info_word(cluster, first ? 0xF : 0xE, first ? r->startTS : eventstartTS));
  const int groups = r->maxgroups < CLUSTER_MAX_GROUPS ? r->maxgroups : CLUSTER_MAX_GROUPS;
  for (int g = 0; g < groups; ++g) {
    if (r->group[g].ninstances <= 0) continue;
    int firstslot = 0;
    const int last = es::group_slots(r, g, &firstslot);
    for (int k = firstslot; k <= last && k >= 0; ++k)
      if (r->data[k].param != 0) put64(s, c, r->data[k].param);
  }
}

void end64(int e) {
  const int s = stream_of(e);
  Channel& c = state(e);
  if (!c.open) return;
  c.open = false;
  if (ebsh->outdata_start[s] == nullptr) return;
  // The event began where start() recorded it.
  char* event = reinterpret_cast<char*>(c.qx_start);
  const long length = ebsh->outdata[s] - event;
  if (c.overflow) {
    note_length(length + c.wanted);
    count_drop(e, length + c.wanted);
    ebsh->outdata[s] = event;
    return;
  }
  note_length(length);
}

// ---- Tarquen event format ----------------------------------------------------------

uint16_t* qx_at(int s) { return reinterpret_cast<uint16_t*>(ebsh->outdata[s]); }
void qx_advance(int s, long words) { ebsh->outdata[s] += 2 * words; }
void qx_set(int s, uint16_t* p) { ebsh->outdata[s] = reinterpret_cast<char*>(p); }
uint16_t* qx_limit(int s) { return reinterpret_cast<uint16_t*>(ebsh->outdata_bufend[s]); }

bool room(int s, Channel& c, long words) {
  if (qx_at(s) + words <= qx_limit(s)) return true;
  c.overflow = true;
  c.wanted += 2 * words;
  return false;
}

void discard_qx(int s, Channel& c) {
  if (c.qx_start != nullptr) qx_set(s, c.qx_start);
  c.ngroups = 0;
  c.ntimes = 0;
  c.has_first = false;
  c.overflow = false;
  c.wanted = 0;
}

// Words of group id: a short group (id 0-255, one header word, n data
// words, a fill word when n is even) or a long one (ids 256-2047: header
// 0x8000 | n and the group number, n words, a fill word when n is odd).
struct GroupShape {
  bool ok;
  int head;
  long words;
};
GroupShape group_shape(int id, int n) {
  if (n < 0 || n > 63 || id < 0 || id > 2047) return {false, 0, 0};
  if (id <= 255) return {true, 1, 1 + n + (n % 2 == 0 ? 1 : 0)};
  return {true, 2, 2 + n + (n % 2 == 1 ? 1 : 0)};
}

long skipped_groups = 0;

GroupEntry* qx_group(int s, Channel& c, int id, int n, bool* created) {
  *created = false;
  for (int k = 0; k < c.ngroups; ++k)
    if (c.groups[k].id == id) return &c.groups[k];
  const GroupShape shape = group_shape(id, n);
  if (!shape.ok) {
    if (skipped_groups++ == 0 || estrace_output())
      std::printf("%s output: group %d of %d words does not fit the event format, not written (%ld so far)\n",
                  thistask, id, n, skipped_groups);
    return nullptr;
  }
  if (c.ngroups >= kTables) {
    c.overflow = true;
    return nullptr;
  }
  if (!room(s, c, shape.words)) return nullptr;
  uint16_t* w = qx_at(s);
  std::memset(w, 0, static_cast<size_t>(shape.words) * 2);
  if (shape.head == 1) {
    w[0] = static_cast<uint16_t>(0x4000 | (n << 8) | id);
  } else {
    w[0] = static_cast<uint16_t>(0x8000 | n);
    w[1] = static_cast<uint16_t>(id);
  }
  qx_advance(s, shape.words);
  c.groups[c.ngroups] = GroupEntry{id, w + shape.head, n};
  *created = true;
  return &c.groups[c.ngroups++];
}

// The data words of group g of the description's instance 0.
int group_words(const GroupRecord& d) {
  int n = d.instance[0].nparams;
  if (n < 0) n = 0;
  if (n > 16) n = 16;
  for (int i = 0; i < n; ++i)
    if (d.instance[0].param[i].param_type != 0) --n;
  return n;
}

void qx_put_group(int s, Channel& c, const ClusterOutput* r, const GroupRecord& d, int id, int first, int last) {
  const int n = group_words(d);
  bool created = false;
  GroupEntry* G = qx_group(s, c, id, n, &created);
  if (G == nullptr) return;
  for (int p = 0; p < n && first + p <= last; ++p) {
    const uint64_t item = r->data[first + p].param;
    if (item == 0) continue;
    const uint16_t v = vkn::word_data(item);
    if (d.outputmode == 0)
      G->data[p] = v;
    else
      G->data[p] |= v;
    if (created) {
      if (c.ntimes >= kMaxTimeEntries) {
        c.overflow = true;
        continue;
      }
      c.times[c.ntimes++] = TimeEntry{static_cast<uint64_t>(es::parameter_time(r, item)) & kPeriodMask,
                                      static_cast<uint16_t>((p << 11) | id)};
    }
  }
}

void writeqx(int e, const ClusterOutput* r, int cluster) {
  const int s = stream_of(e);
  Channel& c = state(e);
  if (!c.open || ebsh->outdata_start[s] == nullptr || r == nullptr) return;
  if (!c.has_first) {
    c.qx_start = qx_at(s);
    if (room(s, c, 2)) {
      qx_at(s)[0] = 0;
      qx_at(s)[1] = 0;
      qx_advance(s, 2);
    }
    c.has_first = true;
  }
  if (cluster < 0 || cluster >= EB_MAX_CLUSTERS) return;
  const ClusterDesc& D = ebsh->clusterdesc[cluster];
  const int groups = r->maxgroups < CLUSTER_MAX_GROUPS ? r->maxgroups : CLUSTER_MAX_GROUPS;
  for (int g = 0; g < groups; ++g) {
    if (r->group[g].ninstances <= 0) continue;
    int first = 0;
    const int last = es::group_slots(r, g, &first);
    if (last < 0) continue;
    const GroupRecord& d = D.group[g];
    if (d.maxinstances == 1) {
      qx_put_group(s, c, r, d, d.qxgroupbase, first, last);
      continue;
    }
    const int per = d.instance[0].nparams;
    if (per < 1) continue;
    for (int j = 0; j < r->group[g].ninstances; ++j) {
      const int at = first + j * per;
      if (at > last) break;
      qx_put_group(s, c, r, d, d.qxgroupbase + r->data[at].instance, at, last < at + per - 1 ? last : at + per - 1);
    }
  }
}

void endqx(int e) {
  const int s = stream_of(e);
  Channel& c = state(e);
  if (!c.open) return;
  c.open = false;
  if (ebsh->outdata_start[s] == nullptr || !c.has_first) return;
  const int m = c.ntimes;
  if (m > 0 && room(s, c, 2 + 4L * m)) {
    uint16_t* w = qx_at(s);
    w[0] = static_cast<uint16_t>(0x8000 | (4 * m));
    w[1] = 9999;
    for (int k = 0; k < m; ++k) {
      const uint64_t t = c.times[k].time;
      w[2 + 4 * k] = c.times[k].address;
      w[3 + 4 * k] = static_cast<uint16_t>(t >> 32);
      w[4 + 4 * k] = static_cast<uint16_t>(t >> 16);
      w[5 + 4 * k] = static_cast<uint16_t>(t);
    }
    qx_advance(s, 2 + 4 * m);
  }
  const long length = (qx_at(s) - c.qx_start) * 2;
  if (c.overflow || length > 0xFFFF) {
    note_length(length + c.wanted);
    count_drop(e, length + c.wanted);
    discard_qx(s, c);
    return;
  }
  note_length(length);
  if (length > 8) {
    c.qx_start[0] = 0xFFFF;
    c.qx_start[1] = static_cast<uint16_t>(length);
  } else {
    qx_set(s, c.qx_start);
  }
}

// Starts an event in channel e (both formats): `factor` times the largest
// event must fit, else the buffer is handed on with its end of block.
int start(int e, bool qx) {
  if (!valid_channel(e) || ebsh == nullptr) return 0;
  const int s = stream_of(e);
  if (ebsh->OutModeEnable[s] == 0) return 0;
  Channel& c = state(e);
  if (c.open) qx ? endqx(e) : end64(e);
  if (qx) c.ngroups = 0;
  if (ebsh->outdata_start[s] == nullptr && !take_buffer(s)) return 0;
  const long need = static_cast<long>(qx ? 2 : 8) * max_event_length;
  if (ebsh->outdata_bufend[s] < ebsh->outdata[s] + need) {
    char* data = ebsh->outdata_start[s] + 32;
    if (ebsh->outdata[s] > data) {
      if (qx) {
        qx_at(s)[0] = 0xFFFF;
        qx_at(s)[1] = 0x0000;
        ebsh->outdata[s] += 4;
      } else {
        std::memset(ebsh->outdata[s], 0, 8);
        ebsh->outdata[s] += 8;
      }
      hand_on(s, ebsh->outdata[s] - data);
      if (!take_buffer(s)) return 0;
    }
    // An empty buffer takes the event whatever its size; a write that
    // does not fit drops the event.
  }
  c.open = true;
  c.has_first = false;
  c.overflow = false;
  c.wanted = 0;
  c.ngroups = 0;
  c.ntimes = 0;
  c.qx_start = reinterpret_cast<uint16_t*>(ebsh->outdata[s]);
  return 1;
}

int flush(int e, bool qx) {
  if (!valid_channel(e) || ebsh == nullptr) return 0;
  const int s = stream_of(e);
  if (ebsh->OutModeEnable[s] == 0 || ebsh->outdata_start[s] == nullptr) return 0;
  Channel& c = state(e);
  if (c.open) qx ? endqx(e) : end64(e);
  char* start = ebsh->outdata_start[s];
  char* at = ebsh->outdata[s];
  if (qx) {
    if (at == start + 32) return 1;  // nothing written: the buffer is kept
    reinterpret_cast<uint16_t*>(at)[0] = 0xFFFF;
    reinterpret_cast<uint16_t*>(at)[1] = 0x0000;
    at += 4;
  } else {
    std::memset(at, 0, 8);
    at += 8;
  }
  const int size = buffer_size();
  char* end = start + size;
  const long words = (end - at) / 8;
  if (words > 0) std::memset(at, 0, static_cast<size_t>(words) * 8);
  hand_on(s, size - 32);
  return 1;
}

}  // namespace

extern "C" {

int ESoutputStart(int e) { return start(e, false); }

int ESoutputevent(int e, int node, int cluster) {
  if (valid_channel(e)) write64(e, node, cluster, true);
  return 0;
}

int ESoutputcluster(int e, int node, int cluster) {
  if (valid_channel(e)) write64(e, node, cluster, false);
  return 0;
}

int ESoutputclusters(int e, int node) {
  if (valid_channel(e)) write64(e, node, node_cluster(node), false);
  return 0;
}

int ESoutputEnd(int e) {
  if (valid_channel(e)) end64(e);
  return 0;
}

int ESoutputFlush(int e) { return flush(e, false); }

int ESoutputQXStart(int e) { return start(e, true); }

int ESoutputQXevent(int e, int node, int cluster) {
  if (valid_channel(e)) writeqx(e, node_record(node), cluster);
  return 0;
}

int ESoutputQXclusters(int e, int node) {
  if (valid_channel(e)) writeqx(e, node_record(node), node_cluster(node));
  return 0;
}

int ESoutputQXcluster(int e, int node, int cluster) {
  if (!valid_channel(e)) return 0;
  const ClusterOutput* r = node_record(node);
  writeqx(e, r, cluster);
  if (r == nullptr) return 0;
  const TimeStamp64 first = r->startTS;
  int count = 1;
  const int fold = node >= 0 && node < ES_CLUSTERS ? clusters_fold[node] : 0;
  for (;;) {
    const ClusterOutput* next = set_start_point(node, cluster);
    if (next == nullptr) return -1;
    if (next->startTS - first > 50) {
      if (count >= fold) return 0;
      Channel& c = state(e);
      discard_qx(stream_of(e), c);
      c.open = false;
      return 1;
    }
    ++count;
    writeqx(e, next, cluster);
  }
}

int ESoutputQXend(int e) {
  if (valid_channel(e)) endqx(e);
  return 0;
}

int ESoutputQXFlush(int e) { return flush(e, true); }

}  // extern "C"
