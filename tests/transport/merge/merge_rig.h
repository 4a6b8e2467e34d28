// A merge program under a fake master, with link tasks and a data-link
// receiver on loopback, and the decoding of what the receiver got.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mergefeed.h"
#include "recording.h"
#include "testsupport.h"

namespace mergetest {

using namespace plosk::test;
using mergefeed::LinkItem;

// Read when the Rig is built, so later changes to the caller's copy have no effect. The defaults
// give two merged links, Tarquen format and a receiver.
struct RigOptions {
  int links = 2;            // configured
  std::vector<int> active;  // merged links (default: all)
  int buffer_kib = 4;
  int block_size = 16384;   // Output_BufferSize in bytes (above 1024) or KiB
  int format = 3;
  uint32_t reporting = 0x80FFF8;
  std::vector<std::string> receiver_args;
  std::map<std::string, int> netvars;  // set before the merge starts
  bool receiver = true;
};

class Rig {
 public:
  explicit Rig(RigOptions o) : o_(std::move(o)) {
    if (o_.active.empty())
      for (int i = 0; i < o_.links; ++i) o_.active.push_back(i);
    // Comes first so that nothing set by an earlier test remains. The segment, the receiver and
    // the settings must all be in place before start runs the program.
    mergefeed::clear_netvars();
    mergefeed::SegmentOptions so;
    so.links = o_.links;
    so.buffer_kib = o_.buffer_kib;
    so.reporting = o_.reporting;
    seg_ = std::make_unique<mergefeed::Segment>(so);
    if (o_.receiver) {
      rx_ = std::make_unique<Receiver>(dir_, 10305, o_.receiver_args);
      EXPECT_TRUE(rx_->ready());
      mergefeed::set_string("TS_Server", "127.0.0.1");
    }
    mergefeed::set_int("DACQ_TxEnable", 1);
    mergefeed::set_int("Output_BufferSize", o_.block_size);
    mergefeed::set_int("Format_Option", o_.format);
    mergefeed::set_int("Merge_OutputTrace", 3);
    // The variable holds the time without its low 16 bits: 0x50000000 becomes 0x5000.
    mergefeed::set_ulong("Merge_InitialTimeStamp", (uint64_t{5} << 28) >> 16);
    for (int l : o_.active) mergefeed::set_int("Merge_AspsInUse", 1, l);
    // Applied last, so an entry here overrides the settings above.
    for (auto& [k, v] : o_.netvars) mergefeed::set_int(k, v);
  }
  ~Rig() {
    if (merge_ && merge_->running()) merge_->stop(SIGTERM);
  }

  void start() {
    merge_ = std::make_unique<Background>(std::vector<std::string>{bin_path("merge")}, dir_.path());
    EXPECT_TRUE(eventually([&] { return out().find("now ready to be initialised and started") != std::string::npos; }))
        << out() << err();
    // A link task needs the merge's process number, so it can't be made earlier. Tasks are kept in
    // the order of active: with active = {3, 5}, task(0) is link 3.
    for (int l : o_.active) tasks_.push_back(std::make_unique<mergefeed::LinkTask>(*seg_, l, merge_->pid()));
  }
  pid_t pid() const { return merge_->pid(); }
  bool post(int sig, int action, const std::string& param = "") {
    bool ok = mergefeed::post_action(merge_->pid(), sig, action, param);
    if (!ok) ADD_FAILURE() << "action " << action << " not completed; the merge's threads:\n" << threads();
    return ok;
  }
  // The signal state of the merge's threads, for failure reports.
  std::string threads() const {
    std::string out;
    std::string dir = "/proc/" + std::to_string(merge_->pid()) + "/task";
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      std::string st = read_file(e.path().string() + "/status");
      out += e.path().filename().string() + ":";
      size_t p = 0;
      // p stands on the line break before the line to be read, so the first line of the status
      // file is passed over. Behind the last line break q is npos, which ends the loop.
      while ((p = st.find('\n', p)) != std::string::npos) {
        size_t q = st.find('\n', p + 1);
        std::string line = st.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
        if (line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd", 0) == 0 || line.rfind("State", 0) == 0) out += " " + line;
        p = q;
      }
      out += " wchan " + read_file(e.path().string() + "/wchan") + "\n";
    }
    return out;
  }
  // Set-up, stop, go and start: the merge is then searching for its start.
  void begin_run() {
    // The order matters: a go straight after set-up does not change the run state. A failed step
    // skips the later ones but returns only from this function.
    ASSERT_TRUE(post(SIGUSR1, 3)) << out() << err();
    ASSERT_TRUE(post(SIGUSR1, 1)) << out() << err();
    ASSERT_TRUE(post(SIGUSR1, 2)) << out() << err();
    ASSERT_TRUE(post(SIGUSR2, 16)) << out() << err();
  }
  // Stop, then close the connection so the receiver's record is complete.
  std::string end_run() {
    // The signal is part of the command: action 1 stops the run with SIGUSR1 and closes the
    // connection with SIGUSR2. EXPECT is used because ASSERT can't stand in a function that
    // returns a value. The rig must have been built with a receiver.
    EXPECT_TRUE(post(SIGUSR1, 1));
    EXPECT_TRUE(post(SIGUSR2, 1));
    return rx_->connection(0);
  }
  // True as well when there are no tasks yet, that is before start.
  bool drained() {
    for (auto& t : tasks_)
      if (!t->drained()) return false;
    return true;
  }
  mergefeed::LinkTask& task(size_t i) { return *tasks_[i]; }
  mergefeed::Segment& segment() { return *seg_; }
  std::string out() const { return merge_ ? merge_->out() : ""; }
  std::string err() const { return merge_ ? merge_->err() : ""; }
  // The counters lie in variables of 64 each, and the first has no number in its name: counter 70
  // is element 6 of MRGE_Stats1.
  int stat(int j) const { return mergefeed::get_int(j < 64 ? "MRGE_Stats" : "MRGE_Stats" + std::to_string(j / 64), j % 64); }
  int stop_merge(int sig) { return merge_->stop(sig); }
  Background& merge() { return *merge_; }
  const RigOptions& options() const { return o_; }
  TempDir& dir() { return dir_; }
  Receiver& receiver() { return *rx_; }

 private:
  // Members are destroyed from the last to the first: the link tasks go before the segment they
  // refer to, and the directory goes last.
  RigOptions o_;
  TempDir dir_;
  std::unique_ptr<mergefeed::Segment> seg_;
  std::unique_ptr<Receiver> rx_;
  std::unique_ptr<Background> merge_;
  std::vector<std::unique_ptr<mergefeed::LinkTask>> tasks_;
};

// The blocks of a recorded connection (Restart first), each cut to its
// hdr_datalength.
inline std::vector<std::vector<uint32_t>> blocks_of(const std::string& bytes, int block_size) {
  std::vector<std::vector<uint32_t>> out;
  Recording r = cut(bytes, true, static_cast<size_t>(block_size));
  EXPECT_EQ(r.rest, "");
  for (auto& b : r.blocks) {
    // The length is big-endian at byte 16 of the 32-byte header, while the data words behind it
    // are copied in the machine's own order. With a block size of 4096 at most 4064 bytes, or 1016
    // words, are valid.
    uint32_t len = be32_at(b, 16);
    EXPECT_LE(len, static_cast<uint32_t>(block_size - 32));
    std::vector<uint32_t> w(len / 4);
    std::memcpy(w.data(), b.data() + 32, w.size() * 4);
    out.push_back(std::move(w));
  }
  return out;
}

// Tarquen blocks into groups of items; every block must end with the end
// marker right after its last event.
inline std::vector<std::vector<LinkItem>> tarquen_groups(const std::vector<std::vector<uint32_t>>& blocks) {
  std::vector<std::vector<LinkItem>> groups;
  for (auto& b : blocks) {
    size_t i = 0;
    while (i < b.size() && b[i] != 0xFFFF0000u) {
      EXPECT_EQ(b[i] >> 16, 0xFFFFu) << "event header " << std::hex << b[i];
      uint32_t bytes = b[i] & 0xFFFF;
      // Four bytes of header and eight for each item always leave a remainder of 4: 2044 is 255 x
      // 8 + 4.
      EXPECT_EQ(bytes % 8, 4u);
      size_t n = (bytes - 4) / 4;
      EXPECT_LE(i + 1 + n, b.size());
      std::vector<LinkItem> g;
      // EXPECT does not stop the function, so the loop checks the block's end itself in case the
      // length in the header is wrong.
      for (size_t k = 0; k + 1 < n && i + 2 + k < b.size(); k += 2) g.push_back({b[i + 1 + k], b[i + 2 + k]});
      groups.push_back(std::move(g));
      i += 1 + n;
    }
    // The marker must be the very last word. A block with no words at all fails here too.
    EXPECT_EQ(i + 1, b.size()) << "block does not end with 0xFFFF0000 after its last event";
  }
  return groups;
}

// The mask leaves out bits 24 to 29, which hold the module number, so a pulse of any module is
// recognised.
inline bool is_sync(const LinkItem& it) { return (it.w0 & 0xC0F00000) == 0x80400000 && it.w1 < 0x10000000; }
inline uint64_t sync_time(const LinkItem& it) { return (uint64_t{it.w0 & 0xFFFFF} << 28) + it.w1; }
inline bool is_trace_header(const LinkItem& it) { return (it.w0 & 0xF0000000) == 0x40000000; }

// Checks that the merged items are exactly the links' items: every item
// once, each common sync pulse once, trace samples right behind their
// header, times (rebuilt from the sync pulses) non-decreasing and equal to
// the items' true times.  Returns the number of items checked.
inline size_t expect_conserved(const std::vector<mergefeed::Stream>& links, const std::vector<LinkItem>& merged) {
  using Key = std::tuple<uint32_t, uint32_t, uint64_t, std::vector<uint64_t>>;
  // Counts and not just presence: two equal items on the links must arrive twice.
  std::map<Key, int> want;
  std::map<uint64_t, int> want_syncs;
  for (size_t l = 0; l < links.size(); ++l) {
    const auto& s = links[l];
    // k counts whole items and pos the pairs of words. A trace header and its samples are one
    // item, so pos moves on by item_words[k].
    size_t pos = 0;
    std::map<uint64_t, int> syncs;
    for (size_t k = 0; k < s.item_words.size(); ++k) {
      const LinkItem& it = s.items[pos];
      if (is_sync(it)) {
        ++syncs[sync_time(it)];
      } else {
        std::vector<uint64_t> samples;
        for (int j = 1; j < s.item_words[k]; ++j) samples.push_back(mergefeed::vkn_word(s.items[pos + size_t(j)]));
        ++want[Key{it.w0, it.w1, s.times[k], samples}];
      }
      pos += size_t(s.item_words[k]);
    }
    // The merged data is compared with a single set of pulses, which is possible only if all links
    // carry the same ones.
    if (l == 0) want_syncs = syncs;
    else EXPECT_EQ(syncs, want_syncs) << "link " << l << " has other sync pulses";
  }
  size_t checked = 0;
  bool have_base = false;
  uint64_t base = 0, next = 0, low = 0, last = 0;
  std::map<uint64_t, int> got_syncs;
  for (size_t i = 0; i < merged.size(); ++i) {
    const LinkItem& it = merged[i];
    uint64_t t;
    if (is_sync(it)) {
      t = sync_time(it);
      ++got_syncs[t];
      base = t & 0xFFFFF0000000;
      next = (t + 0x10000000) & 0xFFFFF0000000;
      low = t & 0xFFFFFFF;
      have_base = true;
    } else {
      EXPECT_TRUE(have_base) << "item " << i << " before the first sync pulse";
      // An item has 28 bits of time, so one that is not above the last pulse's low bits belongs to
      // the next 2^28 range. After a pulse at 0x5FFFFFF0, the item time 0xFFFFFF8 means 0x5FFFFFF8
      // and 0x10 means 0x60000010.
      t = ((it.w1 & 0xFFFFFFF) <= low ? next : base) + it.w1;
      std::vector<uint64_t> samples;
      if (is_trace_header(it)) {
        size_t n = (it.w0 & 0xFFFF) / 4;
        for (size_t j = 1; j <= n && i + j < merged.size(); ++j) samples.push_back(mergefeed::vkn_word(merged[i + j]));
        // Steps over the samples, whose words could otherwise be taken for items or pulses.
        i += n;
      }
      auto f = want.find(Key{it.w0, it.w1, t, samples});
      // A count that is already down to 0 means that the item came once too often.
      if (f == want.end() || f->second == 0) {
        ADD_FAILURE() << "item " << i << " (" << std::hex << it.w0 << " " << it.w1 << ", time " << t
                      << ") not carried by any link, or merged twice";
      } else {
        --f->second;
      }
    }
    EXPECT_GE(t, last) << "item " << i << " goes back in time";
    last = t;
    // Pulses count as well, but a trace counts once however many samples it has.
    ++checked;
  }
  EXPECT_EQ(got_syncs, want_syncs);
  size_t missing = 0;
  for (auto& [k, n] : want) missing += size_t(n);
  EXPECT_EQ(missing, 0u) << "items the links carried that never arrived";
  return checked;
}

}  // namespace mergetest
