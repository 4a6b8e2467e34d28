// The two filters of the prefilter, as a library that the event builder's
// prefilter stage and the stand-alone filter both link:
//
//   BgoFilter     stage 1: BGO (Compton) veto of Ge words, pileup marks,
//                 the Ge fold, traces that follow their energy words;
//   WindowFilter  stage 2: fast words kept only in the time window before
//                 the next slow word, Ge folds before and inside the window,
//                 words of channels in no cluster removed.
//
// Both work in place on buffers of VKN words and copy what survives into
// output buffers.  What they need of their program is given to them: the
// per-label tables and the counters (as pointers), the spectra (null: not
// counted), and an Io object for the scalar settings and the buffers (take
// an input buffer, give it back, take a free output buffer, hand a filled one
// on).  A buffer taken is given back exactly once, in the order taken.
//
// A word reference kept across words (the waiting Ge and shield hits of the
// veto, the entries of a fold) is valid only while its buffer is held by the
// stage; a reference into a buffer already given back, or left from an
// earlier run, is never written through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ebstats.h"
#include "vkndata.h"

namespace prefilter {

inline constexpr int kLabels = 4097;    // labels 0..4096 index the tables
inline constexpr int kChannels = 4096;  // channels of the statistics spectra
inline constexpr int kElements = 16;    // shield elements of a pattern channel
inline constexpr int kFoldSlots = 64;
inline constexpr int64_t kPileupWindow = 700;  // ticks from a Ge word to its pileup word

// The per-label configuration (filled by the cluster set-up reader).
struct Tables {
  const int* clusterfromparam;          // [4097]: < 0 no cluster
  const int* param_type;                // [4097]: 1 pattern channel
  const int* fast_slow;                 // [4097]: 1 slow, 2 fast
  const int* bgo_filter_bgoparam;       // [4097]: b x 16 + k guards it, -1 none
  const int (*bgo_filter_geparam)[16];  // [4097][16]
  const int* tsadjust;                  // [4096]: ticks added to the times of a channel
};

// The scalar settings, read by the stages at every input buffer.
struct Settings {
  int prefilter_enable = 0;  // bit 0 stage 1, bit 1 stage 2
  int bgo_filter_width = 0;
  int bgo_filter_mode = 0;  // 0 mark, else remove
  int bgo_filter_pileup_mode = 0;
  int bgo_filter_fold1width = 0;
  int bgo_filter_fold1mode = 0;
  int bgo_filter_fold2width = 0;
  int bgo_filter_fold2mode = 0;
  int fast_slow_delay = 0;
  // Output buffers: data from `offset`; the stage fills them up to `fill`
  // bytes from the buffer start (the last word 8 bytes before), so that a
  // filled buffer's data never exceed fill - offset bytes.
  int offset = 0;
  int fill = 0;
  int trace = 0;
  int debug = 0;
};

// The filter settings from a control block that holds them under their
// names (the event builder's and the stand-alone filter's): `s` keeps its
// enable bits, offsets and diagnostics.
template <class Block>
void read_filter_settings(const Block& b, Settings& s) {
  auto get = [](const int& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); };
  s.bgo_filter_width = get(b.bgo_filter_width);
  s.bgo_filter_mode = get(b.bgo_filter_mode);
  s.bgo_filter_pileup_mode = get(b.bgo_filter_pileup_mode);
  s.bgo_filter_fold1width = get(b.bgo_filter_fold1width);
  s.bgo_filter_fold1mode = get(b.bgo_filter_fold1mode);
  s.bgo_filter_fold2width = get(b.bgo_filter_fold2width);
  s.bgo_filter_fold2mode = get(b.bgo_filter_fold2mode);
  s.fast_slow_delay = get(b.fast_slow_delay);
}

// How the stand-alone filter's passes differ.
struct Variant {
  // The veto pass steps over zapped words (the prefilter stage takes them
  // as data words of type 0).
  bool veto_skips_zapped = false;
  // The slow scan takes a zapped word of a slow channel as a slow word; by
  // default it steps over zapped words, which the fast scan never meets.
  bool slow_anchors_zapped = false;
  // When stage 2 runs, stage 1 gives each input buffer back as its veto
  // pass left it (words zapped and marked in place) for stage 2 to read,
  // without an output pass and without output buffers of its own.
  bool stage2_reads_input = false;
};

// One input buffer: `nwords` words from `data` (buffer start + offset).
struct Buffer {
  void* base = nullptr;
  unsigned char* data = nullptr;
  size_t nwords = 0;
};

// What a stage needs of its program.
class Io {
 public:
  virtual ~Io() = default;
  virtual Settings settings() = 0;
  // The next input buffer; false at the end of the input.
  virtual bool take_input(Buffer& b) = 0;
  virtual void release_input(void* base) = 0;
  // A free output buffer, or null when none can be had.
  virtual char* take_output() = 0;
  // False when an output buffer just taken came after the run was over; it
  // is then given back with return_output.
  virtual bool output_going() { return true; }
  virtual void return_output(char* base) = 0;
  // A filled output buffer with `length` data bytes (after the offset).
  virtual void hand_on(char* base, int length) = 0;
  // The run begins (before the stage takes its first output buffer).
  virtual void run_started() {}
  // Input buffers the stage may hold at once (stage 2).
  virtual size_t hold_limit() { return SIZE_MAX; }
  virtual int system_state() { return 5; }
  virtual const char* task() { return "PreFilter"; }
};

struct Stage1Counters {
  Stat* inputblocks_attached;
  Stat* inputblocks_freed;
  Stat* tokens_incoming;
  Stat* params_incoming;
  Stat* params_rejected;
  Stat* params_accepted;
  Stat* pileup_filtered;
  Stat* pileup_accepted;
  Stat* pileup_rejected;
  Stat* pileup_invalid;
};

struct Stage1Spectra {
  int32_t* incoming = nullptr;
  int32_t* accepted = nullptr;
  int32_t* rejected = nullptr;
  int32_t* failed = nullptr;
  int32_t* vetoed = nullptr;
  int32_t* pileup = nullptr;
  int32_t* pileupaccepted = nullptr;
};

struct Stage2Counters {
  Stat* inputblocks_attached;
  Stat* inputblocks_freed;
  Stat* tokens_incoming;
  Stat* params_incoming;
  Stat* params_rejected;
  Stat* params_undefined;
  Stat* params_accepted;
};

struct Stage2Spectra {
  int32_t* incoming = nullptr;
  int32_t* accepted = nullptr;
  int32_t* rejected = nullptr;
  int32_t* pileup = nullptr;
  int32_t* undefined = nullptr;
};

// A word kept by reference: valid while its buffer (by its sequence
// number) has not been given back.
struct Ref {
  unsigned char* word = nullptr;
  uint64_t seq = 0;
};

// The fold list: a ring of 64 (time, word) entries.
struct FoldEntry {
  TimeStamp64 ts;
  Ref ref;
  int label;
};
class FoldList {
 public:
  void clear() { start_ = end_ = 0; }
  bool empty() const { return start_ == end_; }
  // Enters a word with time `ts`: appended while it lies within `width` of
  // the oldest entry; otherwise a pending group of at least `minimum`
  // entries is accepted and the list restarts with this word, or the
  // oldest entry is rejected (reject(entry)) and the test repeats.
  template <class Reject>
  void enter(TimeStamp64 ts, Ref ref, int label, int minimum, int width, Reject&& reject);
  // Rejects every entry and empties the list.
  template <class Reject>
  void reject_all(Reject&& reject);

 private:
  void append(TimeStamp64 ts, Ref ref, int label);
  FoldEntry e_[kFoldSlots]{};
  int start_ = 0, end_ = 0;
};

// Writes the words a stage keeps into output buffers.
class Output {
 public:
  Output(Io& io, const char* name) : io_(io), name_(name) {}
  // Hands the buffer in hand on and takes a free one; false when none.
  bool next();
  bool held() const { return base_ != nullptr; }
  // Copies one word; a buffer that reaches its end is handed on and the
  // next taken.  False when no buffer can be had.
  bool put(uint64_t w);
  // Copies a block of n words that must not be split (a trace block): when
  // it does not fit before the end, a zero word is written at the write
  // position and the next buffer taken.  A block that does not fit an empty
  // buffer is left out after a message, and the pass goes on.  False when
  // no buffer can be had.
  bool put_block(const unsigned char* words, size_t n);
  // Hands the buffer in hand on, possibly empty.
  void finish();
  char* base() const { return base_; }
  int length() const;

 private:
  Io& io_;
  const char* name_;
  char* base_ = nullptr;
  unsigned char* data_ = nullptr;
  unsigned char* write_ = nullptr;
  unsigned char* end_ = nullptr;
};

// ---- stage 1 ----------------------------------------------------------------

class BgoFilter {
 public:
  BgoFilter(const Tables& tables, const Stage1Counters& counters, Io& io, Variant variant = {});
  ~BgoFilter();
  BgoFilter(const BgoFilter&) = delete;
  BgoFilter& operator=(const BgoFilter&) = delete;

  void set_spectra(const Stage1Spectra& s) { spectra_ = s; }
  // One run, from the first input buffer to the end of the input: false
  // when it could not begin (no output buffer).
  bool run();

  // The parts of a run, for drivers of another form.
  bool begin_run();
  // Veto pass over `b` from word `from` to the end of its data; returns the
  // end of the data (the index of the end-of-data word, or nwords).
  size_t veto_pass(const Buffer& b, uint64_t seq, size_t from);
  void fold_pass(const Buffer& b, uint64_t seq, size_t end);
  void fold_tidy();
  // Output pass over the whole of `b`; false when no output buffer could be had.
  bool output_pass(const Buffer& b);
  void end_run();

 private:
  struct State;
  bool next_rawdata_buffer();
  bool skip_to_first_sync();
  bool fold_on() const;
  bool stage2_on() const { return (s_.prefilter_enable & 2) != 0; }
  bool output_on() const { return !(v_.stage2_reads_input && stage2_on()); }
  bool diag(int level) const { return (s_.debug & 0x80) != 0 && s_.trace >= level; }
  void count_rejected(int label);
  void zap_counted(unsigned char* w, int label);
  void veto_waiting(const Ref& r, int label);
  void pileup(unsigned char* w, uint64_t word);
  TimeStamp64 timed(uint64_t word, unsigned char* where, bool pileup_word);
  bool valid(const Ref& r) const { return r.word != nullptr && r.seq > released_; }

  Tables t_;
  Stage1Counters c_;
  Stage1Spectra spectra_;
  Io& io_;
  Variant v_;
  Settings s_;
  int enable_ = 0;  // prefilter_enable as the run began
  Output out_;
  std::unique_ptr<State> st_;
  // The buffers in hand: the current (veto and fold) and the previous
  // (waiting for its output pass).
  Buffer cur_, prev_;
  uint64_t cur_seq_ = 0, prev_seq_ = 0;
  uint64_t seq_ = 0;       // sequence number of the last buffer taken
  uint64_t released_ = 0;  // every buffer up to this number is given back
  size_t start_ = 0;       // where the veto pass begins in the current buffer
  TimeStamp64 veto_high_ = 0, fold_high_ = 0, out_high_ = 0;
  bool veto_resync_ = false, fold_resync_ = false;
  TimeStamp64 previous_recordTS_ = 0;
  FoldList fold_;
};

// ---- stage 2 ----------------------------------------------------------------

class WindowFilter {
 public:
  WindowFilter(const Tables& tables, const Stage2Counters& counters, Io& io, Variant variant = {});
  ~WindowFilter();
  WindowFilter(const WindowFilter&) = delete;
  WindowFilter& operator=(const WindowFilter&) = delete;

  void set_spectra(const Stage2Spectra& s) { spectra_ = s; }
  bool run();
  // Times the stage had to judge held words before their slow word came,
  // because it held as many input buffers as it may (this run).
  long relieved() const { return relieved_; }

 private:
  struct State;
  enum class Scan { kNormal, kEnd, kUntil, kRelief };
  struct Taken {
    Buffer b;
    uint64_t seq = 0;
  };
  bool begin_run();
  bool next_input_buffer();
  bool find_next_slow();
  int scan_for_fast(Scan mode, int64_t until = 0);
  bool next_raw2data_buffer();
  bool filter2_output(const Buffer& b);
  void filter2_fold(int zone, int minimum, int width, unsigned char* w, int label);
  void prefilter2_tidy();
  bool relieve();
  void release(uint64_t seq);
  void reject_word(unsigned char* w, int label);
  Taken& slot(uint64_t seq) { return ring_[seq % ring_.size()]; }
  bool valid(const Ref& r) const { return r.word != nullptr && r.seq > released_; }
  bool diag(int level) const { return (s_.debug & 0x80) != 0 && s_.trace >= level; }
  size_t held_count() const { return static_cast<size_t>(seq_ - released_); }

  Tables t_;
  Stage2Counters c_;
  Stage2Spectra spectra_;
  Io& io_;
  Variant v_;
  Settings s_;
  int enable_ = 0;
  Output out_;
  std::unique_ptr<State> st_;
  std::vector<Taken> ring_;  // the input buffers in hand, by sequence number
  size_t limit_ = 1;         // input buffers the stage may hold
  uint64_t seq_ = 0;         // the slow scan's buffer (the last taken)
  uint64_t released_ = 0;    // every buffer up to this number is given back
  bool synced_ = false;      // the run's first code 3 or 4 was found
  bool input_done_ = false;
  // Slow scan: its place in its buffer, and how far the fast scan may go in
  // that buffer (to and with the slow word, or to the end once it is read).
  size_t slow_pos_ = 0;
  size_t slow_limit_ = SIZE_MAX;
  TimeStamp64 slow_high_ = 0;
  bool slow_resync_ = false;
  TimeStamp64 current_slowTS_ = 0;  // time of the last word of a cluster it passed
  // Fast scan: its buffer (0 none), the buffer it is or was last in, its
  // place, and the two buffers behind it.
  uint64_t fast_seq_ = 0, fast_slot_ = 0;
  uint64_t last_seq_ = 0, held_seq_ = 0;
  size_t fast_pos_ = 0;
  TimeStamp64 fast_high_ = 0;
  bool fast_resync_ = false;
  TimeStamp64 current_fastTS_ = 0;
  TimeStamp64 out_high_ = 0;
  int previous_fold_zone_ = 0;
  FoldList fold_;
  long relieved_ = 0;
  uint64_t moves_ = 0;  // moves of the fast cursor
};

// ---- the fold list ------------------------------------------------------------

inline void FoldList::append(TimeStamp64 ts, Ref ref, int label) {
  e_[end_] = {ts, ref, label};
  end_ = (end_ + 1) % kFoldSlots;
}

template <class Reject>
void FoldList::enter(TimeStamp64 ts, Ref ref, int label, int minimum, int width, Reject&& reject) {
  for (;;) {
    if (start_ == end_) {
      append(ts, ref, label);
      return;
    }
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(ts) - static_cast<uint32_t>(e_[start_].ts));
    if (d <= width) {
      append(ts, ref, label);
      return;
    }
    int n = end_ - start_;
    if (n < 0) n += kFoldSlots;
    if (n >= minimum) {
      start_ = end_;
      append(ts, ref, label);
      return;
    }
    reject(e_[start_]);
    start_ = (start_ + 1) % kFoldSlots;
  }
}

template <class Reject>
void FoldList::reject_all(Reject&& reject) {
  while (start_ != end_) {
    reject(e_[start_]);
    start_ = (start_ + 1) % kFoldSlots;
  }
  clear();
}

}  // namespace prefilter
