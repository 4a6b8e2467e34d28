// Stage 2 of the prefilter: the time-window filter.
//
// Two cursors walk the same stream of input buffers.  The slow scan finds
// the next word of a slow channel; the fast scan then judges every word from
// its own place up to that slow word, against the window that begins at the
// slow word's time plus the delay.  The fast scan keeps three buffers behind
// it (current, last, held): a buffer is copied out and given back at the
// third move after the one that took the fast cursor into it, so that fold
// decisions can still reach its words.
//
// The input buffers the slow scan has taken are kept in a ring of this
// stage by their sequence numbers, and the fast scan revisits them there.
// The stage holds at most Io::hold_limit() input buffers: when the slow scan
// needs another beyond that (no slow word for a long stretch), the fast scan
// first judges what it can without the next slow word (every word earlier
// than the slow scan's time plus the delay lies before that word's window),
// and if that does not free a buffer, it judges the oldest buffer against
// the slow scan's time as if a slow word stood there.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "filters.h"
#include "wordops.h"

namespace prefilter {

using namespace words;

namespace {
constexpr size_t kRing = 2048;
}

struct WindowFilter::State {
  TimeStamp64 last_energyTS[kLabels];
};

WindowFilter::WindowFilter(const Tables& tables, const Stage2Counters& counters, Io& io, Variant variant)
    : t_(tables),
      c_(counters),
      io_(io),
      v_(variant),
      out_(io, "Prefilter2-next-outbuffer"),
      st_(std::make_unique<State>()),
      ring_(kRing) {}

WindowFilter::~WindowFilter() = default;

void WindowFilter::reject_word(unsigned char* w, int label) {
  zap(w);
  *c_.params_rejected += 1;
  count(spectra_.rejected, label);
}

void WindowFilter::release(uint64_t seq) {
  if (seq == 0 || seq <= released_) return;
  io_.release_input(slot(seq).b.base);
  *c_.inputblocks_freed += 1;
  released_ = seq;
}

bool WindowFilter::next_input_buffer() {
  while (held_count() >= limit_ && relieve()) {
  }
  Buffer b;
  if (!io_.take_input(b)) return false;
  *c_.inputblocks_attached += 1;
  ++seq_;
  slot(seq_) = {b, seq_};
  slow_pos_ = 0;
  slow_limit_ = SIZE_MAX;
  s_ = io_.settings();
  s_.prefilter_enable = enable_;
  return true;
}

bool WindowFilter::begin_run() {
  std::memset(st_->last_energyTS, 0, sizeof st_->last_energyTS);
  s_ = io_.settings();
  enable_ = s_.prefilter_enable;
  limit_ = std::max<size_t>(1, std::min(io_.hold_limit(), kRing - 1));
  // The stage runs from here: its output buffers are taken for this run.
  io_.run_started();
  if (!out_.held() && !out_.next()) return false;
  previous_fold_zone_ = 0;
  fold_.clear();
  released_ = seq_;
  held_seq_ = last_seq_ = fast_seq_ = 0;
  fast_slot_ = seq_;
  slow_resync_ = fast_resync_ = false;
  current_slowTS_ = 0;
  current_fastTS_ = ~TimeStamp64{0};
  input_done_ = false;
  synced_ = false;
  relieved_ = 0;
  // Every word before the first code 3 or 4 is removed; that word gives the
  // scans and the output pass their high time part.
  for (;;) {
    if (!next_input_buffer()) {
      input_done_ = true;
      fast_slot_ = seq_;
      return true;
    }
    Taken& t = slot(seq_);
    for (size_t i = 0; i < t.b.nwords; ++i) {
      unsigned char* p = at(t.b.data, i);
      const uint64_t w = load(p);
      if (is_sync(w)) {
        slow_high_ = fast_high_ = out_high_ = vkn::high_part_of(w);
        slow_pos_ = i;
        fast_seq_ = fast_slot_ = seq_;
        fast_pos_ = i;
        synced_ = true;
        return true;
      }
      zap(p);
      *c_.params_rejected += 1;
    }
    // Nothing of it is kept: it goes back at once.
    fast_slot_ = seq_;
    release(seq_);
  }
}

bool WindowFilter::find_next_slow() {
  for (;;) {
    Taken& t = slot(seq_);
    const size_t n = t.b.nwords;
    while (slow_pos_ < n) {
      unsigned char* p = at(t.b.data, slow_pos_);
      const uint64_t w = load(p);
      if (vkn::ends_scan(w)) break;
      if (slow_resync_) {
        if (is_sync(w)) {
          if (sets_high(w)) slow_high_ = vkn::high_part_of(w);
          slow_resync_ = false;
        } else if (!vkn::is_info(w) && vkn::word_type(w) != vkn::kTrace && !zapped(p)) {
          // Passed on unjudged: counted, as the output pass will count it.
          *c_.params_incoming += 1;
          count(spectra_.incoming, static_cast<int>(vkn::word_label(w)));
        }
        ++slow_pos_;
        continue;
      }
      if (!v_.slow_anchors_zapped && zapped(p)) {
        ++slow_pos_;
        continue;
      }
      const unsigned type = vkn::word_type(w);
      if (type == vkn::kInfo) {
        *c_.tokens_incoming += 1;
        const unsigned code = vkn::info_code(w);
        if (is_sync(w)) {
          if (sets_high(w)) {
            slow_high_ = vkn::high_part_of(w);
            if (diag(2))
              std::printf("Prefilter: TSsync %llx module %x\n", static_cast<unsigned long long>(slow_high_),
                          vkn::info_module(w));
          }
        } else if (vkn::info_code_adc_range(code)) {
          zap(p);
        } else if (code == vkn::kDataBreak) {
          slow_resync_ = true;
          if (diag(1)) std::printf("Prefilter(fnsl): Re-syncing to %p ...\n", static_cast<void*>(p));
        } else if (vkn::info_code_invalid(code)) {
          std::printf("%s slow: Info code %d invalid\n", io_.task(), code);
          std::printf("%s: NextSlow addr %p code %d module %d ts 0x%08x\n", io_.task(), static_cast<void*>(p), code,
                      vkn::info_module(w), vkn::word_ts(w));
        }
        ++slow_pos_;
        continue;
      }
      if (type == vkn::kTrace) {
        slow_pos_ += item(t.b.data, n, slow_pos_);
        continue;
      }
      const int l = static_cast<int>(vkn::word_label(w));
      *c_.params_incoming += 1;
      count(spectra_.incoming, l);
      if (t_.clusterfromparam[l] >= 0) {
        current_slowTS_ = vkn::assemble_time(slow_high_, vkn::word_ts(w));
        if (diag(3))
          std::printf("Prefilter: NextSlow addr %p label %04x data %04x ts 0x%08x cluster %d stat %d\n",
                      static_cast<void*>(p), l, vkn::word_data(w), vkn::word_ts(w), t_.clusterfromparam[l],
                      t_.fast_slow[l]);
        if (t_.fast_slow[l] == 1) {
          // The fast scan may judge up to and with this word.
          slow_limit_ = slow_pos_ + 1;
          return true;
        }
      }
      ++slow_pos_;
    }
    // The end of this buffer's data: the fast scan may now go to its end.
    slow_limit_ = SIZE_MAX;
    if (!next_input_buffer()) {
      input_done_ = true;
      return false;
    }
  }
}

// Moves the fast cursor on: the held buffer is copied out and given back,
// the buffers shift by one, and the fast cursor enters the next buffer the
// slow scan has taken, or stops (no buffer) when it is at the slow scan's.
bool WindowFilter::next_raw2data_buffer() {
  ++moves_;
  if (held_seq_ != 0) {
    filter2_output(slot(held_seq_).b);
    release(held_seq_);
  }
  held_seq_ = last_seq_;
  last_seq_ = fast_seq_;
  fast_seq_ = 0;
  if (fast_slot_ >= seq_) return false;
  ++fast_slot_;
  fast_seq_ = fast_slot_;
  fast_pos_ = 0;
  return true;
}

void WindowFilter::filter2_fold(int zone, int minimum, int width, unsigned char* w, int label) {
  auto reject = [this](const FoldEntry& e) {
    if (!valid(e.ref)) return;  // copied out already
    if (!zapped(e.ref.word)) reject_word(e.ref.word, e.label);
    st_->last_energyTS[e.label] = 0;
  };
  if (zone != previous_fold_zone_) {
    fold_.reject_all(reject);
    previous_fold_zone_ = zone;
  }
  fold_.enter(current_fastTS_, Ref{w, fast_seq_}, label, minimum, width, reject);
}

// The fast scan.  kNormal: up to the first word with the slow word's time
// (and never past the slow word); kEnd: the end of a run, every word left
// judged in zap mode; kUntil: the words earlier than `until`, which lie
// before the window of any later slow word; kRelief: the rest of the fast
// cursor's buffer, judged against the slow scan's time, and one move.
// 1 done, 0 the fast cursor could go no further.
int WindowFilter::scan_for_fast(Scan mode, int64_t until) {
  const bool zap_mode = mode == Scan::kEnd;
  const int64_t base = static_cast<int64_t>(current_slowTS_) + s_.fast_slow_delay;
  State& st = *st_;
  if (fast_seq_ == 0 && !next_raw2data_buffer()) return 0;
  for (;;) {
    if (mode == Scan::kNormal && current_fastTS_ == current_slowTS_) return 1;
    Taken& t = slot(fast_seq_);
    const size_t n = t.b.nwords;
    const size_t bound = fast_seq_ == seq_ && !input_done_ ? slow_limit_ : SIZE_MAX;
    if (fast_pos_ >= bound) return 1;
    bool end_of_data = fast_pos_ >= n;
    if (!end_of_data) {
      unsigned char* p = at(t.b.data, fast_pos_);
      const uint64_t w = load(p);
      if (vkn::ends_scan(w)) {
        end_of_data = true;
      } else if (fast_resync_) {
        if (is_sync(w)) {
          if (sets_high(w)) fast_high_ = vkn::high_part_of(w);
          fast_resync_ = false;
        }
        ++fast_pos_;
        continue;
      } else if (zapped(p)) {
        ++fast_pos_;
        continue;
      } else if (vkn::is_info(w)) {
        const unsigned code = vkn::info_code(w);
        switch (code) {
          case vkn::kPileup:
            count(spectra_.pileup, vkn::pileup_channel(w));
            break;
          case vkn::kPause:
            break;
          case vkn::kResume:
          case vkn::kSyncPulse:
            if (sets_high(w)) fast_high_ = vkn::high_part_of(w);
            break;
          case vkn::kDataBreak:
            fast_resync_ = true;
            if (diag(1)) std::printf("Prefilter(sffa): Re-syncing to %p ...\n", static_cast<void*>(p));
            break;
          case vkn::kInvalid14:
          case vkn::kInvalid15:
            std::printf("%s fast: Info code %d invalid addr %p %016llx module %d ts 0x%08x\n", io_.task(), code,
                        static_cast<void*>(p), static_cast<unsigned long long>(w), vkn::info_module(w),
                        vkn::word_ts(w));
            zap(p);
            break;
          default:
            zap(p);
            break;  // codes 0 and 5-12
        }
        ++fast_pos_;
        continue;
      } else {
        const TimeStamp64 T = vkn::assemble_time(fast_high_, vkn::word_ts(w));
        if (mode == Scan::kUntil && static_cast<int64_t>(T) >= until) return 1;
        current_fastTS_ = T;
        const int l = static_cast<int>(vkn::word_label(w));
        if (diag(3))
          std::printf("Prefilter: NextFast addr %p label %04x data %04x ts 0x%08x cluster %d\n", static_cast<void*>(p),
                      l, vkn::word_data(w), vkn::word_ts(w), t_.clusterfromparam[l]);
        if (vkn::word_type(w) == vkn::kTrace) {
          const size_t k = item(t.b.data, n, fast_pos_);
          if (T != st.last_energyTS[l])
            for (size_t j = 0; j < k; ++j) zap(at(t.b.data, fast_pos_ + j));
          fast_pos_ += k;
          continue;
        }
        if (t_.clusterfromparam[l] < 0) {
          if (diag(5))
            std::printf("Prefilter: fast reject undefined %p %llx\n", static_cast<void*>(p),
                        static_cast<unsigned long long>(T));
          *c_.params_undefined += 1;
          count(spectra_.undefined, l);
          reject_word(p, l);
          ++fast_pos_;
          continue;
        }
        const int fs = t_.fast_slow[l];
        const bool ge = t_.bgo_filter_bgoparam[l] != -1;
        bool kept = true;
        if (fs == 2 && static_cast<int64_t>(T) < base) {
          if (ge && s_.bgo_filter_fold1mode > 1) {
            filter2_fold(1, s_.bgo_filter_fold1mode, s_.bgo_filter_fold1width, p, l);
          } else {
            if (diag(5))
              std::printf("Prefilter: fast reject beforewin %p %llx\n", static_cast<void*>(p),
                          static_cast<unsigned long long>(T));
            reject_word(p, l);
            kept = false;
          }
        } else if (fs == 2) {
          if (ge && s_.bgo_filter_fold2mode > 1)
            filter2_fold(2, s_.bgo_filter_fold2mode, s_.bgo_filter_fold2width, p, l);
          if (zap_mode) {
            if (diag(5))
              std::printf("Prefilter: fast reject zapmode %p %llx\n", static_cast<void*>(p),
                          static_cast<unsigned long long>(T));
            reject_word(p, l);
            kept = false;
          }
        } else if (fs != 1 && zap_mode) {
          if (diag(5))
            std::printf("Prefilter: fast reject zapmode %p %llx\n", static_cast<void*>(p),
                        static_cast<unsigned long long>(T));
          reject_word(p, l);
          kept = false;
        }
        if (kept && vkn::word_type(load(p)) == vkn::kAdc) st.last_energyTS[l] = T;
        ++fast_pos_;
        continue;
      }
    }
    (void)end_of_data;
    // The end of this buffer's data.
    if (!next_raw2data_buffer()) return 0;
    if (mode == Scan::kRelief) return 1;
  }
}

bool WindowFilter::filter2_output(const Buffer& b) {
  State& st = *st_;
  if (!out_.held() && !out_.next()) return false;
  const size_t n = b.nwords;
  for (size_t i = 0; i < n;) {
    unsigned char* p = at(b.data, i);
    const uint64_t w = load(p);
    if (sets_high(w)) out_high_ = vkn::high_part_of(w);
    if (zapped(p)) {
      ++i;
      continue;
    }
    const unsigned type = vkn::word_type(w);
    if (type == vkn::kTrace) {
      const size_t k = item(b.data, n, i);
      if (vkn::assemble_time(out_high_, vkn::word_ts(w)) == st.last_energyTS[vkn::word_label(w)]) {
        if (!out_.put_block(p, k)) return false;
      } else {
        zap(p);
      }
      i += k;
      continue;
    }
    if (type == vkn::kAdc) {
      const int l = static_cast<int>(vkn::word_label(w));
      bool withheld = false;
      if (t_.param_type[l] == 1) {
        const uint16_t bits = vkn::word_data(w);
        for (int k = 0; k < kElements && !withheld; ++k)
          withheld = ((bits >> k) & 1) != 0 && t_.bgo_filter_geparam[l][k] != -1;
      }
      if (withheld) {
        if (diag(5)) std::printf("Prefilter: fast reject pattern %p\n", static_cast<void*>(p));
        *c_.params_rejected += 1;
        count(spectra_.rejected, l);
        ++i;
        continue;
      }
      *c_.params_accepted += 1;
      count(spectra_.accepted, l);
      st.last_energyTS[l] = vkn::assemble_time(out_high_, vkn::word_ts(w));
    }
    if (!out_.put(w)) return false;
    ++i;
  }
  return true;
}

// The slow scan needs another input buffer while the stage holds as many as
// it may: the fast scan moves on towards freeing one.  False when it could
// not move (nothing more can be freed).
bool WindowFilter::relieve() {
  const int64_t delay = s_.fast_slow_delay;
  const int64_t until = static_cast<int64_t>(current_slowTS_) + std::min<int64_t>(delay, 0);
  const size_t before = held_count();
  const uint64_t moves = moves_;
  scan_for_fast(Scan::kUntil, until);
  if (held_count() < before || moves_ != moves) return true;
  if (relieved_++ == 0)
    std::printf("%s: %zu input buffers held without a slow word: judged against time %llx\n", io_.task(), held_count(),
                static_cast<unsigned long long>(current_slowTS_));
  scan_for_fast(Scan::kRelief);
  return moves_ != moves;
}

void WindowFilter::prefilter2_tidy() {
  for (uint64_t* s : {&held_seq_, &last_seq_, &fast_seq_}) {
    if (*s != 0) {
      filter2_output(slot(*s).b);
      release(*s);
    }
    *s = 0;
  }
  fast_slot_ = seq_;
  out_.finish();
}

bool WindowFilter::run() {
  if (!begin_run()) return false;
  int ret = 0;
  if (synced_) {
    while ((ret = find_next_slow() ? 1 : 0) != 0) {
      scan_for_fast(Scan::kNormal);
      ++slow_pos_;  // past the slow word
    }
  }
  std::printf("%s: slow ret %d rawdata %p ...\n", io_.task(), ret, slot(seq_).b.base);
  scan_for_fast(Scan::kEnd);
  prefilter2_tidy();
  return true;
}

}  // namespace prefilter
