// The outside side of the merge program, for tests, benchmarks and demos: a
// fake acquisition master that creates the merge's task segment and buffer
// area and posts actions through the network variables, and front-end link
// tasks that fill link buffers the way the real ones do and wake the merge
// with SIGIO.  Also the link streams they carry: generated VKN data
// (vkngen) in the merge's item form, with sync pulses on a common grid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "merge_segment.h"

namespace mergefeed {

// One link item as the link tasks hand it: the type word, then the time word.
using LinkItem = plosk::mergeseg::link_item;

// A VKN data word W (time in the low 32 bits) as a link item, and back.
constexpr LinkItem link_item(uint64_t w) {
  return {static_cast<uint32_t>(w >> 32), static_cast<uint32_t>(w)};
}
constexpr uint64_t vkn_word(LinkItem it) { return (uint64_t{it.w0} << 32) | it.w1; }

struct SegmentOptions {
  int key = plosk::mergeseg::kDefaultKey;
  int links = 8;           // status word 66
  int buffer_kib = 4;      // status word 0
  uint32_t reporting = 0x80FFF8;
  uint32_t logging = 0x1F0;
  int tables = -1;         // links with a link table (and enabled); -1: all links
};

// The master's segment: "/SHM_<key>" laid out as default_layout, and the
// buffer area "/SHM_<key+1>".  Both are removed when the object goes (unless
// kept).  Every buffer starts free.
class Segment {
 public:
  // Creates the two objects (replacing old ones); with `create` false,
  // attaches those a master made (the options then come from the status
  // table).
  explicit Segment(const SegmentOptions& o, bool create = true);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  void keep() { keep_ = true; }

  const SegmentOptions& options() const { return o_; }
  int32_t* status() { return reinterpret_cast<int32_t*>(seg_); }
  plosk::mergeseg::buffer_table* buffers();
  plosk::mergeseg::link_table* link(int i);
  unsigned char* buffer(int b);
  int buffer_bytes() const { return o_.buffer_kib * 1024; }
  int max_items() const { return (buffer_bytes() - 32) / 8 - 1; }  // room for the end word

 private:
  SegmentOptions o_;
  unsigned char* seg_ = nullptr;
  unsigned char* area_ = nullptr;
  size_t area_size_ = 0;
  bool keep_ = false;
};

// One front-end link task.
class LinkTask {
 public:
  LinkTask(Segment& s, int link, pid_t merge);
  // Hands one buffer of items to the merge: fills a free buffer (header with
  // the next sequence number, the items, a trailing 0xFFFFFFFF word when
  // `end_word`), marks it full, puts it into the ring and sends SIGIO.  False
  // when no buffer is free or the ring is full.
  bool put(std::span<const LinkItem> items, bool end_word = true);
  // put(), waiting up to `timeout` for a free buffer and signalling the merge
  // again every millisecond while it waits.
  bool put_wait(std::span<const LinkItem> items, std::chrono::milliseconds timeout, bool end_word = true);
  // The items byte-swapped per 32-bit word, hdr_endian 256 (a link of the
  // other byte order).
  void set_foreign(bool on) { foreign_ = on; }
  // Override the next buffer's sequence number (gaps, repeats).
  void set_sequence(uint32_t s) { seq_ = s; }
  uint32_t sequence() const { return seq_; }
  // SIGIO to the merge.
  void signal() const;
  // True when the merge has taken every buffer put into the ring.
  bool drained();
  // Puts a raw ring entry (a buffer number that may be bad) and signals.
  void put_raw_entry(int32_t buffer);
  // Fills buffer b (of any link) without handing it over; gives its number.
  void fill(int b, std::span<const LinkItem> items, uint32_t datalength_override = 0);
  int link() const { return link_; }

 private:
  int free_buffer();
  Segment& s_;
  int link_;
  pid_t merge_;
  uint32_t seq_ = 0;
  bool foreign_ = false;
};

// The master's actions: writes the action code (and the parameter) into the
// network variables, sends the signal and waits until the merge has cleared
// "EXEC_Signal" and "EXEC_Action".  False when it did not within `timeout`.
bool post_action(pid_t merge, int sig, int action, const std::string& parameter = "",
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Removes every network variable of this host (a fresh start for a test).
void clear_netvars();

// A network variable, for the master side.
int get_int(const std::string& name, int index = 0);
void set_int(const std::string& name, int value, int index = 0);
void set_string(const std::string& name, const std::string& value);
void set_ulong(const std::string& name, unsigned long value);

// The item stream of one link, from the VKN generator with the sync pulses
// every `grid` ticks from `start` (a multiple of the grid) on.
struct StreamOptions {
  uint64_t seed = 1;
  uint64_t start = uint64_t{5} << 28;
  uint64_t grid = 0x40000;
  double mean_gap = 2000;
  double pileup = 0.01;
  double trace = 0.005;
  double range_error = 0.001;
  int channels = 300;
};
struct Stream {
  std::vector<LinkItem> items;
  std::vector<uint64_t> times;  // true time of each item (a trace block: its header's)
  std::vector<int> item_words;  // 1, or 1 + samples for a trace block
};
class StreamMaker {
 public:
  explicit StreamMaker(const StreamOptions& o);
  // Items up to (about) time `until`.
  void run_until(uint64_t until, Stream& out);
  uint64_t last_time() const;
  // The end of the stream: the sync pulses up to the first grid point at or
  // after `time` (common to all links that end there).
  void finish(uint64_t time, Stream& out);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mergefeed
