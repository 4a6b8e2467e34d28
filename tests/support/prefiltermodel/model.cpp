/*
 * Computes what the filters should hand on for a list of blocks, in up to two stages that share
 * one Outcome for counts and spectra. A stage drops a word by clearing its top four bits in place,
 * and later passes skip such words. It remembers words by block and index, so a later word can
 * still mark or drop an earlier one, until the earlier block has been copied to the output
 * buffers; low_ then rules the position out. When both stages run, the second reads the output
 * buffers of the first.
 */
#include "model.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <utility>

namespace prefiltermodel {

namespace {

// ---- words, from their bit layout ---------------------------------------------

uint32_t ts_of(uint64_t w) { return static_cast<uint32_t>(w & 0xFFFFFFFFu); }
unsigned type_of(uint64_t w) { return static_cast<unsigned>(w >> 62); }
int label_of(uint64_t w) { return static_cast<int>((w >> 48) & 0xFFF); }
unsigned data_of(uint64_t w) { return static_cast<unsigned>((w >> 32) & 0xFFFF); }
unsigned code_of(uint64_t w) { return static_cast<unsigned>((w >> 52) & 0xF); }
unsigned module_of(uint64_t w) { return static_cast<unsigned>((w >> 56) & 0x3F); }
unsigned info_of(uint64_t w) { return static_cast<unsigned>((w >> 32) & 0xFFFFF); }
bool fail_bit(uint64_t w) { return ((w >> 61) & 1) != 0; }
bool veto_bit(uint64_t w) { return ((w >> 60) & 1) != 0; }
// Clearing the top four bits leaves label, data and time readable. An adc word beginning 0xC003
// becomes 0x0003 and still names label 3.
bool is_zapped(uint64_t w) { return (w >> 60) == 0; }
uint64_t zapped(uint64_t w) { return w & 0x0FFFFFFFFFFFFFFFull; }
bool is_info(uint64_t w) { return type_of(w) == 2; }
// The time and the fail and veto bits play no part, so label 0 with data 0 ends a block's data
// while label 0 with data 1 is an ordinary word.
bool is_end(uint64_t w) { return (type_of(w) == 0 || type_of(w) == 3) && label_of(w) == 0 && data_of(w) == 0; }
bool is_sync(uint64_t w) { return is_info(w) && (code_of(w) == 3 || code_of(w) == 4); }
// A code 3 word with a time of 26 or less leaves the high part alone, because time_of already
// counts such small times into the next period.
bool sets_high(uint64_t w) { return is_sync(w) && (code_of(w) == 4 || ts_of(w) > 26); }
uint64_t high_of(uint64_t w) { return static_cast<uint64_t>(info_of(w)) << 28; }
// Joins the high part with the low 28 bits of the word. With a high part of 5 << 28, time 27 gives
// (5 << 28) + 27, but time 10 gives (6 << 28) + 10, as a word just past the wrap of the low
// counter can come before the new high part.
uint64_t time_of(uint64_t high, uint64_t w) {
  const uint32_t t = ts_of(w);
  const uint64_t low = t & 0x0FFFFFFFu;
  return t > 26 ? (high | low) : ((high + (uint64_t{1} << 28)) | low);
}
// Sets a bit of the data field; bit 15 turns data 100 into 32868.
uint64_t with_mark(uint64_t w, unsigned bit) { return w | (uint64_t{1} << (32 + bit)); }
// Words of the item at i: a trace header and its samples (as many as the
// block holds), or one.
size_t item_length(const std::vector<uint64_t>& b, size_t i) {
  if (type_of(b[i]) != 1) return 1;
  // The header's data divided by 4 is the number of sample words: data 10 gives 2 samples and a
  // length of 3. If the block has just one word left after the header, the length is 2, so callers
  // stay inside the block.
  return 1 + std::min<size_t>(data_of(b[i]) >> 2, b.size() - i - 1);
}

// Position of a word that may still be changed. Block -1 means none, which is also what a fresh
// map entry holds.
struct Loc {
  int block = -1;
  size_t index = 0;
};

struct Counting {
  Outcome& o;
  void add(const char* counter) { o.counts[counter] += 1; }
  void spec(const char* name, int channel) {
    // Channels outside 0 to 4095 are left out of the spectrum without an error.
    if (channel >= 0 && channel < 4096) o.spectra[name][channel] += 1;
  }
};

// The output buffers of a stage, `room` words each: a block that would pass
// the end goes to a fresh buffer; a single word that reaches it closes it.
struct Writer {
  // Words for one buffer, worked out from the fill setting: 392 bytes less 8, divided by 8, gives
  // 48. With room 0 each single word gets a buffer of its own and traces are left out.
  size_t room;
  Blocks done;
  std::vector<uint64_t> now;
  void put(uint64_t w) {
    now.push_back(w);
    if (now.size() >= room) {
      done.push_back(now);
      now.clear();
    }
  }
  void put_block(const std::vector<uint64_t>& b, size_t at, size_t n) {
    if (n > room) return;  // can never fit: left out
    if (now.size() + n > room) {
      done.push_back(now);
      now.clear();
    }
    now.insert(now.end(), b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
  }
  // Files the last buffer even when it is empty, so a stage hands on at least one block.
  void finish() {
    done.push_back(now);
    now.clear();
  }
};

// The fold: pending (time, word, label) entries, at most 63 (a 64th makes
// the ring look empty, which accepts them all).
struct Fold {
  std::vector<std::tuple<uint64_t, Loc, int>> list;
  template <class Reject>
  void enter(uint64_t t, Loc where, int label, int minimum, int width, Reject reject) {
    // With minimum 2 and width 100, times 0 and 50 wait together. Time 120 is too far from 0, and
    // as two entries wait, both are accepted and 120 waits alone. Time 300 then finds one entry,
    // too few, so 120 is rejected and the loop goes round to enter 300.
    for (;;) {
      // The 32-bit signed difference survives a wrap of the low half, and a time before the oldest
      // entry counts as near.
      const bool near =
          !list.empty() &&
          static_cast<int32_t>(static_cast<uint32_t>(t) - static_cast<uint32_t>(std::get<0>(list.front()))) <= width;
      if (list.empty() || near) {
        list.emplace_back(t, where, label);
        if (list.size() == 64) list.clear();
        return;
      }
      // Accepting means forgetting the entries: their words stay as they are.
      if (static_cast<int>(list.size()) >= minimum) {
        list.clear();
        list.emplace_back(t, where, label);
        return;
      }
      reject(list.front());
      list.erase(list.begin());
    }
  }
  // Rejects the entries even when the minimum is reached, since enter settles a group when a
  // later, distant word arrives.
  template <class Reject>
  void reject_all(Reject reject) {
    for (auto& e : list) reject(e);
    list.clear();
  }
};

// The signed difference covers both orders of arrival, and the width itself is inside: times 1000
// and 1020 match for width 20. A negative width matches nothing.
bool in_window(uint64_t a, uint64_t b, int width) {
  const int64_t d = static_cast<int64_t>(a - b);
  return width >= 0 && std::llabs(d) <= width;
}

// ---- stage 1 --------------------------------------------------------------------

class Bgo {
 public:
  Bgo(const Config& c, Blocks& blocks, Outcome& o) : c_(c), b_(blocks), n_{o}, w_{room(c), {}, {}} {}

  Blocks run() {
    const int nb = static_cast<int>(b_.size());
    bool synced = false;
    for (int k = 0; k < nb; ++k) {
      // Taking block k: block k-2 is copied out and handed back.
      n_.add("prefilter1_inputblocks_attached");
      // Happens before block k is looked at, so a word can be changed by words of its own block
      // and the next one, and no later.
      if (k >= 2) hand_back(k - 2);
      size_t start = 0;
      if (!synced) {
        auto& blk = b_[static_cast<size_t>(k)];
        size_t i = 0;
        for (; i < blk.size() && !is_sync(blk[i]); ++i) {
          blk[i] = zapped(blk[i]);
          n_.add("bgofilter_params_rejected");
        }
        if (i == blk.size()) continue;
        synced = true;
        // The veto, fold and output passes stand at different places in the stream, so each has
        // its own high part. All three start from the first time word.
        hv_ = hf_ = ho_ = high_of(blk[i]);
        start = i;
      }
      // The veto pass finishes the block before the fold sees it, so removed words do not count
      // towards a fold.
      const size_t end = veto(k, start);
      if (fold_on()) fold(k, end);
    }
    // The end of the input.
    if (nb >= 2) hand_back(nb - 2);
    // Comes after block nb-2 is copied out and before the last block is, so these rejections reach
    // just the last block; earlier entries fail valid.
    if (fold_on()) fold_.reject_all([&](auto& e) { fold_reject(e); });
    if (nb >= 1) hand_back(nb - 1);
    w_.finish();
    return w_.done;
  }

 private:
  static size_t room(const Config& c) { return static_cast<size_t>(std::max(0, (c.get("fill") - 8) / 8)); }
  // When the second stage follows, the fold is left to it, and so is the first check of traces in
  // the veto pass.
  bool stage2() const { return (c_.get("prefilter_enable") & 2) != 0; }
  bool fold_on() const { return !stage2() && c_.get("bgo_filter_fold1mode") >= 2; }
  bool remove() const { return c_.get("bgo_filter_mode") != 0; }
  // A word of a block already copied out can no longer be changed, so its position counts as none.
  bool valid(const Loc& l) const { return l.block >= 0 && l.block >= low_; }
  uint64_t& word(const Loc& l) { return b_[static_cast<size_t>(l.block)][l.index]; }
  void reject_count(int label) {
    n_.add("bgofilter_params_rejected");
    n_.spec("bgofilter.params.rejected", label);
  }
  // A veto reaches what channel `g` has waiting.
  void veto_waiting(int g) {
    // Indexing creates an empty Loc for a channel without a waiting word, which valid refuses.
    Loc l = waiting_[{g, 0}];
    if (!valid(l)) return;
    uint64_t& x = word(l);
    if (!remove()) {
      x = with_mark(x, 15);
    } else if (!is_zapped(x)) {
      // The zapped test in front keeps a word vetoed twice from being counted twice.
      x = zapped(x);
      reject_count(g);
    }
  }
  void remove_self(uint64_t& w, int label) {
    if (!is_zapped(w)) {
      w = zapped(w);
      reject_count(label);
    }
  }
  uint64_t veto_time(uint64_t w) {
    const uint64_t t = time_of(hv_, w);
    prev_ = t;
    return t;
  }

  // Judges a block's words in stream order and returns the index of the end word, or the block
  // size. Shield and Ge words may come in either order: the first to arrive leaves its time in
  // hit_ and its position in waiting_, and the second compares itself with them.
  size_t veto(int k, size_t from) {
    auto& blk = b_[static_cast<size_t>(k)];
    const int W = c_.get("bgo_filter_width");
    size_t i = from;
    while (i < blk.size()) {
      uint64_t& w = blk[i];
      // After a code 13 word the high part is unknown, so everything up to the next time word is
      // dropped. That time word itself stays.
      if (resync_v_) {
        if (is_end(w)) return i;
        if (is_info(w)) {
          n_.add("bgofilter_tokens_incoming");
          if (is_sync(w)) {
            if (sets_high(w)) hv_ = high_of(w);
            resync_v_ = false;
            ++i;
            continue;
          }
        } else {
          n_.add("bgofilter_params_incoming");
          n_.add("bgofilter_params_rejected");
        }
        w = zapped(w);
        ++i;
        continue;
      }
      if (is_info(w)) {
        n_.add("bgofilter_tokens_incoming");
        const unsigned code = code_of(w);
        // Codes 9 to 12 are dropped. Code 13 stays in the output and starts the resync, and codes
        // not named here pass unchanged.
        if (code == 1)
          pileup(w);
        else if (code == 3 || code == 4) {
          if (sets_high(w)) hv_ = high_of(w);
        } else if (code >= 9 && code <= 12)
          w = zapped(w);
        else if (code == 13)
          resync_v_ = true;
        ++i;
        continue;
      }
      if (type_of(w) == 1) {
        const size_t n = item_length(blk, i);
        if (!stage2()) {
          const int l = label_of(w);
          const uint64_t t = time_of(hv_, w) + static_cast<int64_t>(c_.adjust[static_cast<size_t>(l)]);
          // A trace stays when its time equals that of the last surviving adc word of its label.
          // Both times carry the same adjustment, so the comparison holds.
          if (t != last_e_[l])
            for (size_t j = 0; j < n; ++j) blk[i + j] = zapped(blk[i + j]);
        }
        i += n;
        continue;
      }
      if (is_end(w)) return i;
      const int l = label_of(w);
      const size_t L = static_cast<size_t>(l);
      n_.add("bgofilter_params_incoming");
      n_.spec("bgofilter.params.incoming", l);
      if (fail_bit(w)) n_.spec("bgofilter.params.failed", l);
      if (veto_bit(w)) n_.spec("bgofilter.params.vetoed", l);
      // Labels in no cluster are counted and passed on, but take no part in vetoes.
      if (c_.cluster[L] < 0) {
        ++i;
        continue;
      }
      // The adjustment shifts the time used in comparisons; the word keeps its own.
      const uint64_t t = veto_time(w) + static_cast<int64_t>(c_.adjust[L]);
      keep_ts_[l] = t;
      const Loc here{k, i};
      const auto& ge = c_.ge[L];
      if (c_.type[L] == 1) {
        // Each set data bit is a shield element with its own Ge channel: data 5 stands for
        // elements 0 and 2. Removing the word leaves its data bits, so the remaining elements are
        // still handled.
        for (int e = 0; e < 16; ++e) {
          if (((data_of(w) >> e) & 1) == 0 || ge[static_cast<size_t>(e)] == -1) continue;
          const int g = ge[static_cast<size_t>(e)];
          hit_[{l, e}] = t;
          if (in_window(t, hit_[{g, 0}], W)) {
            veto_waiting(g);
            remove_self(w, l);
            waiting_[{l, e}] = Loc{};
          } else {
            waiting_[{l, e}] = here;
          }
        }
      } else if (ge[0] == 1) {
        // A 1 in ge[0] selects vetoing by the word's own veto bit, with no time comparison.
        if (c_.bgo[L] != -1) {
          if (veto_bit(w)) {
            if (remove())
              remove_self(w, l);
            else
              w = with_mark(w, 15);
          }
          // Kept so that a later pileup word can find and mark this one.
          waiting_[{l, 0}] = here;
        }
      } else {
        if (ge[0] != -1) {
          const int g = ge[0];
          hit_[{l, 0}] = t;
          // The Ge word came first here. At width 20, a Ge word at 1000 is vetoed by a shield word
          // at 1020, and the shield word is dropped in both modes.
          if (in_window(t, hit_[{g, 0}], W)) {
            veto_waiting(g);
            remove_self(w, l);
            waiting_[{l, 0}] = Loc{};
          } else {
            waiting_[{l, 0}] = here;
          }
        }
        if (c_.bgo[L] != -1) {
          // The entry packs shield and element as shield * 16 + element, so 322 is element 2 of
          // shield 20.
          const int s = c_.bgo[L] / 16, e = c_.bgo[L] % 16;
          hit_[{l, 0}] = t;
          // The shield word came first here, and its stored time vetoes the present word.
          if (in_window(t, hit_[{s, e}], W)) {
            if (remove())
              remove_self(w, l);
            else
              w = with_mark(w, 15);
          }
          waiting_[{l, 0}] = here;
          Loc sh = waiting_[{s, e}];
          // The waiting shield word is used up whether or not its time matched. A pattern word can
          // wait under several elements, so the zapped test keeps it from being counted again.
          if (valid(sh) && !is_zapped(word(sh))) {
            word(sh) = zapped(word(sh));
            reject_count(s);
          }
          waiting_[{s, e}] = Loc{};
        }
      }
      // A removed word has type 0 by now and leaves the old time, so its trace fails the
      // comparison above.
      if (type_of(w) == 3) last_e_[l] = t;
      ++i;
    }
    return blk.size();
  }

  void pileup(uint64_t& w) {
    // Channel from module and info: module 1 with info 5 is 37, while module 63 with info 3000
    // gives 5016, which is no channel and is counted as invalid.
    const long q = static_cast<long>(module_of(w)) * 32 + info_of(w);
    if (q > 4095) {
      n_.add("bgofilter_pileup_invalid");
      return;
    }
    const size_t Q = static_cast<size_t>(q);
    n_.spec("bgofilter.params.pileup", static_cast<int>(q));
    if (c_.type[Q] != 1 && c_.ge[Q][0] != -1) {
      w = zapped(w);
      n_.add("bgofilter_params_pileup_filtered");
    }
    // With the pileup rule off, or for a channel without a shield, the word gets no further
    // treatment here and marks nothing.
    if (c_.get("bgo_filter_pileup_mode") == 0 || c_.bgo[Q] == -1) return;
    const uint64_t t = veto_time(w) + static_cast<int64_t>(c_.adjust[Q]);
    Loc l = waiting_[{static_cast<int>(q), 0}];
    if (valid(l)) {
      const int64_t d = static_cast<int64_t>(t - keep_ts_[static_cast<int>(q)]);
      // Marks the waiting word up to 700 after it: at 1000 it takes a pileup word at 1500 but not
      // one at 1800. A stored time of 0 also accepts.
      if (d <= 700 || keep_ts_[static_cast<int>(q)] == 0) {
        word(l) = with_mark(word(l), 14);
        n_.add("bgofilter_pileup_accepted");
        n_.spec("bgofilter.params.pileupaccept", static_cast<int>(q));
      } else {
        n_.add("bgofilter_pileup_invalid");
        n_.add("bgofilter_pileup_rejected");
      }
    }
    // The pileup word is used up even if no word was waiting.
    w = zapped(w);
  }

  void fold_reject(std::tuple<uint64_t, Loc, int>& e) {
    const Loc& l = std::get<1>(e);
    // Entries in blocks already copied out, or dropped by a veto meanwhile, are passed over
    // without a count.
    if (valid(l) && !is_zapped(word(l))) {
      word(l) = zapped(word(l));
      reject_count(std::get<2>(e));
    }
  }

  // Second pass over a block after veto, up to the end it found. Clustered words with a shield
  // enter the fold; the others pass untouched.
  void fold(int k, size_t end) {
    auto& blk = b_[static_cast<size_t>(k)];
    for (size_t i = 0; i < end && i < blk.size();) {
      const uint64_t w = blk[i];
      if (is_end(w)) return;
      if (resync_f_) {
        if (is_sync(w)) {
          if (sets_high(w)) hf_ = high_of(w);
          resync_f_ = false;
        }
        ++i;
        continue;
      }
      if (is_zapped(w)) {
        ++i;
        continue;
      }
      if (is_info(w)) {
        if (sets_high(w)) hf_ = high_of(w);
        if (code_of(w) == 13) resync_f_ = true;
        ++i;
        continue;
      }
      if (type_of(w) == 1) {
        i += item_length(blk, i);
        continue;
      }
      const size_t L = static_cast<size_t>(label_of(w));
      if (c_.cluster[L] >= 0 && c_.bgo[L] != -1)
        fold_.enter(time_of(hf_, w) + static_cast<int64_t>(c_.adjust[L]), Loc{k, i}, label_of(w),
                    c_.get("bgo_filter_fold1mode"), c_.get("bgo_filter_fold1width"), [&](auto& e) { fold_reject(e); });
      ++i;
    }
  }

  // The output pass over block k, which then goes back.
  void hand_back(int k) {
    auto& blk = b_[static_cast<size_t>(k)];
    for (size_t i = 0; i < blk.size();) {
      uint64_t& w = blk[i];
      if (sets_high(w)) ho_ = high_of(w);
      if (is_zapped(w)) {
        ++i;
        continue;
      }
      if (type_of(w) == 1) {
        const size_t n = item_length(blk, i);
        // A trace goes out when it has the time of the last word of its label that went out.
        // Neither side is adjusted here, unlike in veto.
        if (time_of(ho_, w) == last_eo_[label_of(w)]) {
          w_.put_block(blk, i, n);
        } else {
          for (size_t j = 0; j < (stage2() ? 1 : n); ++j) blk[i + j] = zapped(blk[i + j]);
        }
        i += n;
        continue;
      }
      if (type_of(w) == 3) {
        const int l = label_of(w);
        const auto& ge = c_.ge[static_cast<size_t>(l)];
        // Shield words do not go out: those not yet dropped are counted as rejected here, and
        // their waiting entries are cleared so that no later word refers to them.
        bool guarding = false;
        if (c_.type[static_cast<size_t>(l)] == 1) {
          for (int e = 0; e < 16; ++e)
            if (ge[static_cast<size_t>(e)] != -1) {
              guarding = true;
              if ((data_of(w) >> e) & 1) waiting_[{l, e}] = Loc{};
            }
        } else if (ge[0] != -1 && ge[0] != 1) {
          guarding = true;
          waiting_[{l, 0}] = Loc{};
          last_eo_[l] = 0;
        }
        if (guarding) {
          reject_count(l);
          ++i;
          continue;
        }
        n_.add("bgofilter_params_accepted");
        n_.spec("bgofilter.params.accepted", l);
        last_eo_[l] = time_of(ho_, w);
      }
      w_.put(w);
      ++i;
    }
    n_.add("prefilter1_inputblocks_freed");
    // From here on valid refuses positions in this block.
    low_ = k + 1;
  }

  const Config& c_;
  Blocks& b_;
  Counting n_;
  Writer w_;
  int low_ = 0;  // blocks below this one are handed back
  uint64_t hv_ = 0, hf_ = 0, ho_ = 0, prev_ = 0;
  bool resync_v_ = false, resync_f_ = false;
  std::map<int, uint64_t> keep_ts_, last_e_, last_eo_;
  // Last time of each (label, element); Ge channels use element 0. A pair not seen yet reads as 0.
  std::map<std::pair<int, int>, uint64_t> hit_;
  std::map<std::pair<int, int>, Loc> waiting_;
  Fold fold_;
};

// ---- stage 2 --------------------------------------------------------------------

class Window {
 public:
  Window(const Config& c, Blocks& blocks, Outcome& o) : c_(c), b_(blocks), n_{o}, w_{room(c), {}, {}} {}

  Blocks run() {
    nb_ = static_cast<int>(b_.size());
    // Up to the first code 3 or 4; blocks without one go back at once.
    bool synced = false;
    for (sb_ = 0; sb_ < nb_; ++sb_) {
      n_.add("prefilter2_inputblocks_attached");
      auto& blk = b_[static_cast<size_t>(sb_)];
      size_t i = 0;
      for (; i < blk.size() && !is_sync(blk[i]); ++i) {
        blk[i] = zapped(blk[i]);
        n_.add("fastfilter_params_rejected");
      }
      if (i < blk.size()) {
        synced = true;
        hs_ = hfa_ = ho_ = high_of(blk[i]);
        si_ = i;
        cur_ = slot_ = sb_;
        fi_ = i;
        break;
      }
      n_.add("prefilter2_inputblocks_freed");
      // A block before the first time word goes back without output, and its words were counted as
      // rejected above.
      low_ = sb_ + 1;
    }
    if (!synced) {
      w_.finish();
      return w_.done;
    }
    // The slow scan runs ahead to the next slow word, and the fast scan then follows up to it and
    // judges the words between. The index moves past the slow word afterwards, or next_slow would
    // find it again.
    while (next_slow()) {
      fast(false);
      ++si_;
    }
    // Lifts the limit on the fast scan, which now runs to the end of the last block. No slow word
    // follows, so it rejects what remains of the other clustered words, apart from those entering
    // the fold before the window.
    done_ = true;
    fast(true);
    // Oldest block first, which keeps the output in input order.
    for (int* k : {&held_, &last_, &cur_})
      if (*k >= 0) {
        out(*k);
        *k = -1;
      }
    w_.finish();
    return w_.done;
  }

 private:
  static size_t room(const Config& c) { return static_cast<size_t>(std::max(0, (c.get("fill") - 8) / 8)); }
  bool valid(const Loc& l) const { return l.block >= 0 && l.block >= low_; }
  uint64_t& word(const Loc& l) { return b_[static_cast<size_t>(l.block)][l.index]; }
  void reject(uint64_t& w, int label) {
    w = zapped(w);
    n_.add("fastfilter_params_rejected");
    n_.spec("fastfilter.params.rejected", label);
  }

  // Leaves si_ on the next slow word and its time in slow_ts_, or returns false at the end of the
  // last block. Traces and dropped words are stepped over.
  bool next_slow() {
    for (;;) {
      auto& blk = b_[static_cast<size_t>(sb_)];
      while (si_ < blk.size()) {
        uint64_t& w = blk[si_];
        if (is_end(w)) break;
        if (resync_s_) {
          if (is_sync(w)) {
            if (sets_high(w)) hs_ = high_of(w);
            resync_s_ = false;
          } else if (!is_info(w) && type_of(w) != 1 && !is_zapped(w)) {
            n_.add("fastfilter_params_incoming");
            n_.spec("fastfilter.params.incoming", label_of(w));
          }
          ++si_;
          continue;
        }
        if (is_zapped(w)) {
          ++si_;
          continue;
        }
        if (is_info(w)) {
          n_.add("fastfilter_tokens_incoming");
          const unsigned code = code_of(w);
          if (is_sync(w)) {
            if (sets_high(w)) hs_ = high_of(w);
          } else if (code >= 9 && code <= 12) {
            w = zapped(w);
          } else if (code == 13) {
            resync_s_ = true;
          }
          ++si_;
          continue;
        }
        if (type_of(w) == 1) {
          si_ += item_length(blk, si_);
          continue;
        }
        const size_t L = static_cast<size_t>(label_of(w));
        n_.add("fastfilter_params_incoming");
        n_.spec("fastfilter.params.incoming", label_of(w));
        if (c_.cluster[L] >= 0) {
          // Taken from each clustered word, so after the last slow word it goes on to the last
          // clustered one, which the final fast scan uses.
          slow_ts_ = time_of(hs_, w);
          if (c_.fastslow[L] == 1) {
            // One past the slow word, so the fast scan may read it but nothing behind it in this
            // block.
            limit_ = si_ + 1;
            return true;
          }
        }
        ++si_;
      }
      if (sb_ + 1 >= nb_) return false;
      ++sb_;
      si_ = 0;
      limit_ = SIZE_MAX;
      n_.add("prefilter2_inputblocks_attached");
    }
  }

  // The fast cursor's move: the held block is copied out and goes back.
  bool move() {
    // The cursor keeps two blocks behind it open for fold rejections. Moving steadily from block
    // 0, it copies block 0 out on entering block 3.
    if (held_ >= 0) out(held_);
    held_ = last_;
    last_ = cur_;
    cur_ = -1;
    // The fast scan may not pass the slow scan's block. cur_ stays -1, and the next call of fast
    // tries the move again.
    if (slot_ >= sb_) return false;
    ++slot_;
    cur_ = slot_;
    fi_ = 0;
    return true;
  }

  void fold_reject(std::tuple<uint64_t, Loc, int>& e) {
    const Loc& l = std::get<1>(e);
    if (!valid(l)) return;
    if (!is_zapped(word(l))) reject(word(l), std::get<2>(e));
    // No word has time 0 recorded as kept after this, so the rejected word's trace is dropped as
    // well.
    last_e_[std::get<2>(e)] = 0;
  }
  void fold(int zone, const char* mode, const char* width, Loc where, int label) {
    // Words before the window and words inside it must not form a fold together, so a change of
    // zone rejects what is pending.
    if (zone != zone_) {
      fold_.reject_all([&](auto& e) { fold_reject(e); });
      zone_ = zone;
    }
    fold_.enter(fast_ts_, where, label, c_.get(mode), c_.get(width), [&](auto& e) { fold_reject(e); });
  }

  void fast(bool end_of_run) {
    // Start of the window, in signed arithmetic as the delay may be negative. With a slow word at
    // 1000 and delay -100 it is 900: a fast word at 899 is too early, and one at 900 is inside.
    const int64_t base = static_cast<int64_t>(slow_ts_) + c_.get("fast_slow_delay");
    if (cur_ < 0 && !move()) return;
    for (;;) {
      // Stops once the last word read has the slow word's time, even if the cursor stands before
      // the slow word itself.
      if (!end_of_run && fast_ts_ == slow_ts_) return;
      auto& blk = b_[static_cast<size_t>(cur_)];
      if (!done_ && cur_ == sb_ && fi_ >= limit_) return;
      if (fi_ >= blk.size() || is_end(blk[fi_])) {
        if (!move()) return;
        continue;
      }
      uint64_t& w = blk[fi_];
      if (resync_f_) {
        if (is_sync(w)) {
          if (sets_high(w)) hfa_ = high_of(w);
          resync_f_ = false;
        }
        ++fi_;
        continue;
      }
      if (is_zapped(w)) {
        ++fi_;
        continue;
      }
      if (is_info(w)) {
        const unsigned code = code_of(w);
        // Pileup words are counted in the spectrum and stay. Codes other than 1, 2, 3, 4 and 13
        // are dropped.
        if (code == 1) {
          const long q = static_cast<long>(module_of(w)) * 32 + info_of(w);
          if (q <= 4095) n_.spec("fastfilter.params.pileup", static_cast<int>(q));
        } else if (code == 3 || code == 4) {
          if (sets_high(w)) hfa_ = high_of(w);
        } else if (code == 13) {
          resync_f_ = true;
        } else if (code != 2) {
          w = zapped(w);
        }
        ++fi_;
        continue;
      }
      const uint64_t t = time_of(hfa_, w);
      fast_ts_ = t;
      const int l = label_of(w);
      const size_t L = static_cast<size_t>(l);
      if (type_of(w) == 1) {
        const size_t n = item_length(blk, fi_);
        if (t != last_e_[l])
          for (size_t j = 0; j < n; ++j) blk[fi_ + j] = zapped(blk[fi_ + j]);
        fi_ += n;
        continue;
      }
      // Unlike in the first stage, a word in no cluster is rejected here.
      if (c_.cluster[L] < 0) {
        n_.add("fastfilter_params_undefined");
        n_.spec("fastfilter.params.undefined", l);
        reject(w, l);
        ++fi_;
        continue;
      }
      const Loc here{cur_, fi_};
      const bool ge = c_.bgo[L] != -1;
      bool kept = true;
      if (c_.fastslow[L] == 2) {
        if (static_cast<int64_t>(t) < base) {
          // A Ge word before the window gets a second chance through the fold; other fast words
          // there are rejected at once.
          if (ge && c_.get("bgo_filter_fold1mode") > 1) {
            fold(1, "bgo_filter_fold1mode", "bgo_filter_fold1width", here, l);
          } else {
            reject(w, l);
            kept = false;
          }
        } else {
          if (ge && c_.get("bgo_filter_fold2mode") > 1)
            fold(2, "bgo_filter_fold2mode", "bgo_filter_fold2width", here, l);
          if (end_of_run) {
            reject(w, l);
            kept = false;
          }
        }
      } else if (c_.fastslow[L] != 1 && end_of_run) {
        reject(w, l);
        kept = false;
      }
      // Records the time that a following trace must match. A rejected word leaves the old time,
      // so its trace is dropped.
      if (kept && type_of(w) == 3) last_e_[l] = t;
      ++fi_;
    }
  }

  // The output pass over block k, which then goes back.
  void out(int k) {
    auto& blk = b_[static_cast<size_t>(k)];
    for (size_t i = 0; i < blk.size();) {
      uint64_t& w = blk[i];
      if (sets_high(w)) ho_ = high_of(w);
      if (is_zapped(w)) {
        ++i;
        continue;
      }
      if (type_of(w) == 1) {
        const size_t n = item_length(blk, i);
        // A trace follows the last word of its label recorded as kept; if it does not match, it is
        // stepped over whole.
        if (time_of(ho_, w) == last_e_[label_of(w)])
          w_.put_block(blk, i, n);
        else
          w = zapped(w);
        i += n;
        continue;
      }
      if (type_of(w) == 3) {
        const int l = label_of(w);
        const size_t L = static_cast<size_t>(l);
        // A pattern word with a set bit that belongs to a Ge channel does its work as a shield and
        // does not go out.
        bool vetoed = false;
        if (c_.type[L] == 1)
          for (int e = 0; e < 16; ++e)
            vetoed = vetoed || (((data_of(w) >> e) & 1) && c_.ge[L][static_cast<size_t>(e)] != -1);
        if (vetoed) {
          n_.add("fastfilter_params_rejected");
          n_.spec("fastfilter.params.rejected", l);
          ++i;
          continue;
        }
        n_.add("fastfilter_params_accepted");
        n_.spec("fastfilter.params.accepted", l);
        last_e_[l] = time_of(ho_, w);
      }
      w_.put(w);
      ++i;
    }
    n_.add("prefilter2_inputblocks_freed");
    low_ = k + 1;
  }

  const Config& c_;
  Blocks& b_;
  Counting n_;
  Writer w_;
  int nb_ = 0;
  int low_ = 0;  // blocks below this one are handed back
  bool done_ = false;
  // Slow scan: block, index, high part, the time of the last clustered word.
  int sb_ = 0;
  size_t si_ = 0;
  size_t limit_ = SIZE_MAX;
  uint64_t hs_ = 0;
  bool resync_s_ = false;
  uint64_t slow_ts_ = 0;
  // Fast scan: its block (-1 none), the block it is or was last in, the two behind.
  int cur_ = -1, slot_ = 0, last_ = -1, held_ = -1;
  size_t fi_ = 0;
  uint64_t hfa_ = 0;
  bool resync_f_ = false;
  // Starts at a value that no slow word has, so the first fast scan does not stop at once.
  uint64_t fast_ts_ = ~uint64_t{0};
  uint64_t ho_ = 0;
  // Zone of the pending fold entries: 0 at the start, 1 before the window, 2 inside it.
  int zone_ = 0;
  std::map<int, uint64_t> last_e_;
  Fold fold_;
};

}  // namespace

// Bit 0 of prefilter_enable runs the first stage and bit 1 the second, so 3 runs both and 0
// returns the input unchanged. The counters start at 0 so that each one is present even if nothing
// was counted.
Outcome run_model(const Config& config, const Blocks& input) {
  Outcome o;
  for (const std::string& n : counter_names()) o.counts[n] = 0;
  // The stages change words in place, so they work on a copy.
  Blocks blocks = input;
  const int enable = config.get("prefilter_enable");
  if (enable & 1) {
    Bgo stage1(config, blocks, o);
    blocks = stage1.run();
    if (!(enable & 2)) {
      o.output = blocks;
      return o;
    }
  }
  if (enable & 2) {
    Window stage2(config, blocks, o);
    o.output = stage2.run();
    return o;
  }
  o.output = input;
  return o;
}

}  // namespace prefiltermodel
