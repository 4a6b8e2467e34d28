// Stage 1 of the prefilter: the BGO veto filter.
//
// Each input buffer is read by three passes: the veto pass (Compton
// suppression, pileup marks, traces), the fold pass (Ge words that do not
// come in groups), and, once the next buffer has been veto-scanned, the
// output pass that copies what survives.  So a shield hit at the start of
// one buffer still vetoes a Ge word at the end of the one before, which the
// stage holds until then.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "filters.h"
#include "wordops.h"

namespace prefilter {

using namespace words;

struct BgoFilter::State {
  TimeStamp64 keepparamTS[kLabels];
  TimeStamp64 last_recordTS[kLabels][kElements];
  Ref keepParam[kLabels][kElements];
  TimeStamp64 last_energyTS[kLabels];
  TimeStamp64 last_energyTSoutput[kLabels];
};

BgoFilter::BgoFilter(const Tables& tables, const Stage1Counters& counters, Io& io, Variant variant)
    : t_(tables),
      c_(counters),
      io_(io),
      v_(variant),
      out_(io, "Prefilter1-next_prefilter1_buffer"),
      st_(std::make_unique<State>()) {}

BgoFilter::~BgoFilter() = default;

bool BgoFilter::fold_on() const { return !stage2_on() && s_.bgo_filter_fold1mode >= 2; }

void BgoFilter::count_rejected(int label) {
  *c_.params_rejected += 1;
  count(spectra_.rejected, label);
}

void BgoFilter::zap_counted(unsigned char* w, int label) {
  zap(w);
  count_rejected(label);
}

// A veto reaches the word waiting for channel `label`: marked, or zapped.
void BgoFilter::veto_waiting(const Ref& r, int label) {
  if (!valid(r)) return;
  if (s_.bgo_filter_mode == 0) {
    mark(r.word, vkn::kSuppressedMark);
  } else if (!zapped(r.word)) {
    zap_counted(r.word, label);
  }
  if (diag(3)) std::printf("Prefilter: veto label %d addr %p\n", label, static_cast<void*>(r.word));
}

// The time of a word of the veto pass, with the report of a backward jump
// and the channel's offset (the label of a pileup word is its channel).
TimeStamp64 BgoFilter::timed(uint64_t w, unsigned char* where, bool pileup_word) {
  const uint32_t ts = vkn::word_ts(w);
  TimeStamp64 T = vkn::assemble_time(veto_high_, ts);
  if (diag(3) && ts <= vkn::kWrapWindow)
    std::printf("Prefilter TS fix: rawts %x hits %llx nre %llx\n", ts, static_cast<unsigned long long>(veto_high_),
                static_cast<unsigned long long>(T));
  if (previous_recordTS_ > T)
    std::printf("BGOfilter Block %lld: %p TSjump %llx to %llx%s\n", static_cast<long long>(*c_.inputblocks_attached),
                static_cast<void*>(where), static_cast<unsigned long long>(previous_recordTS_),
                static_cast<unsigned long long>(T), pileup_word ? " (pileup)" : "");
  previous_recordTS_ = T;
  return T;
}

// A pileup information word (code 1) of channel module x 32 + info.
void BgoFilter::pileup(unsigned char* p, uint64_t w) {
  const int q = vkn::pileup_channel(w);
  if (q < 0) {
    // No such channel: nothing to mark, no table to look in.
    *c_.pileup_invalid += 1;
    return;
  }
  count(spectra_.pileup, q);
  if (t_.param_type[q] != 1 && t_.bgo_filter_geparam[q][0] != -1) {
    zap(p);
    *c_.pileup_filtered += 1;
  }
  if (s_.bgo_filter_pileup_mode == 0 || t_.bgo_filter_bgoparam[q] == -1) return;
  const TimeStamp64 T = timed(w, p, true) + static_cast<int64_t>(t_.tsadjust[q]);
  const Ref& r = st_->keepParam[q][0];
  if (valid(r)) {
    const int64_t d = static_cast<int64_t>(T - st_->keepparamTS[q]);
    if (d <= kPileupWindow || st_->keepparamTS[q] == 0) {
      mark(r.word, vkn::kPileupMark);
      *c_.pileup_accepted += 1;
      count(spectra_.pileupaccepted, q);
      if (diag(1)) std::printf("Prefilter: Pileup label %d TSdiff %llx\n", q, static_cast<unsigned long long>(d));
    } else {
      *c_.pileup_invalid += 1;
      *c_.pileup_rejected += 1;
      if (diag(1)) std::printf("Prefilter: Pileup label %d\n", q);
    }
  }
  zap(p);
}

size_t BgoFilter::veto_pass(const Buffer& b, uint64_t seq, size_t from) {
  State& st = *st_;
  const size_t n = b.nwords;
  const int W = s_.bgo_filter_width;
  const bool remove = s_.bgo_filter_mode != 0;
  const bool trace3 = diag(3);
  for (size_t i = from; i < n;) {
    unsigned char* p = at(b.data, i);
    const uint64_t w = load(p);
    if (veto_resync_) {
      // After a data break: every word up to the next code 3 or 4 is removed.
      if (vkn::ends_scan(w)) return i;
      if (vkn::is_info(w)) {
        *c_.tokens_incoming += 1;
        if (is_sync(w)) {
          if (sets_high(w)) veto_high_ = vkn::high_part_of(w);
          veto_resync_ = false;
          ++i;
          continue;
        }
      } else {
        *c_.params_incoming += 1;
        *c_.params_rejected += 1;
      }
      zap(p);
      ++i;
      continue;
    }
    if (v_.veto_skips_zapped && zapped(p)) {
      ++i;
      continue;
    }
    const unsigned type = vkn::word_type(w);
    if (type == vkn::kInfo) {
      *c_.tokens_incoming += 1;
      const unsigned code = vkn::info_code(w);
      switch (code) {
        case vkn::kPileup:
          pileup(p, w);
          break;
        case vkn::kResume:
        case vkn::kSyncPulse:
          if (sets_high(w)) {
            veto_high_ = vkn::high_part_of(w);
            if (diag(2))
              std::printf("Prefilter: TSsync %llx module %x\n", static_cast<unsigned long long>(veto_high_),
                          vkn::info_module(w));
          }
          break;
        case vkn::kAdcOverRange:
        case vkn::kAdcUnderRange:
        case vkn::kAdcOverflow:
        case vkn::kAdcUnderflow:
          zap(p);
          break;
        case vkn::kDataBreak:
          veto_resync_ = true;
          if (diag(1)) std::printf("BGOfilter: Re-syncing to %p ...\n", static_cast<void*>(p));
          break;
        case vkn::kInvalid14:
        case vkn::kInvalid15:
          std::printf("%s slow: Info code %d invalid\n", io_.task(), code);
          std::printf("%s: NextGe addr %p %016llx code %d module %d ts 0x%08x\n", io_.task(), static_cast<void*>(p),
                      static_cast<unsigned long long>(w), code, vkn::info_module(w), vkn::word_ts(w));
          break;
        default:
          break;
      }
      ++i;
      continue;
    }
    if (type == vkn::kTrace) {
      const size_t k = item(b.data, n, i);
      if (!stage2_on()) {
        const unsigned l = vkn::word_label(w);
        const TimeStamp64 T = vkn::assemble_time(veto_high_, vkn::word_ts(w)) + static_cast<int64_t>(t_.tsadjust[l]);
        if (T != st.last_energyTS[l])
          for (size_t j = 0; j < k; ++j) zap(at(b.data, i + j));
      }
      i += k;
      continue;
    }
    if (vkn::ends_scan(w)) return i;
    const int l = static_cast<int>(vkn::word_label(w));
    *c_.params_incoming += 1;
    count(spectra_.incoming, l);
    if (vkn::word_fail(w)) count(spectra_.failed, l);
    if (vkn::word_veto(w)) count(spectra_.vetoed, l);
    if (trace3)
      std::printf("Prefilter: NextGe addr %p %016llx label %04x data %04x ts 0x%08x cluster %d stat %d\n",
                  static_cast<void*>(p), static_cast<unsigned long long>(w), l, vkn::word_data(w), vkn::word_ts(w),
                  t_.clusterfromparam[l], t_.param_type[l]);
    if (t_.clusterfromparam[l] < 0) {
      ++i;
      continue;
    }
    const TimeStamp64 T = timed(w, p, false) + static_cast<int64_t>(t_.tsadjust[l]);
    st.keepparamTS[l] = T;
    const int* ge = t_.bgo_filter_geparam[l];
    if (t_.param_type[l] == 1) {
      // A pattern channel: each set bit is a hit of one shield element.
      const uint16_t bits = vkn::word_data(w);
      for (int k = 0; k < kElements; ++k) {
        if (((bits >> k) & 1) == 0) continue;
        const int g = table_label(ge[k]);
        if (g < 0) continue;
        st.last_recordTS[l][k] = T;
        if (within(T, st.last_recordTS[g][0], W)) {
          veto_waiting(st.keepParam[g][0], g);
          if (!zapped(p)) zap_counted(p, l);
          st.keepParam[l][k] = {};
        } else {
          st.keepParam[l][k] = {p, seq};
        }
      }
    } else if (ge[0] == 1) {
      // A Ge channel vetoed by its own veto bit.
      if (t_.bgo_filter_bgoparam[l] != -1) {
        if (vkn::word_veto(w)) {
          if (!remove)
            mark(p, vkn::kSuppressedMark);
          else if (!zapped(p))
            zap_counted(p, l);
        }
        st.keepParam[l][0] = {p, seq};
      }
    } else {
      const int g = ge[0] == -1 ? -1 : table_label(ge[0]);
      if (g >= 0) {
        // A single shield: it vetoes the waiting word of the Ge channel it
        // guards, or waits for that channel's next word.
        st.last_recordTS[l][0] = T;
        if (within(T, st.last_recordTS[g][0], W)) {
          veto_waiting(st.keepParam[g][0], g);
          if (!zapped(p)) zap_counted(p, l);
          st.keepParam[l][0] = {};
        } else {
          st.keepParam[l][0] = {p, seq};
        }
      }
      const int bp = t_.bgo_filter_bgoparam[l];
      const int b16 = bp >= 0 ? table_label(bp / 16) : -1;
      if (b16 >= 0) {
        // A Ge channel guarded by element k of shield channel b.
        const int k = bp % 16;
        st.last_recordTS[l][0] = T;
        if (within(T, st.last_recordTS[b16][k], W)) {
          if (!remove)
            mark(p, vkn::kSuppressedMark);
          else if (!zapped(p))
            zap_counted(p, l);
          if (trace3) std::printf("Prefilter: Ge label %d vetoed by %d.%d\n", l, b16, k);
        }
        st.keepParam[l][0] = {p, seq};
        // A shield hit waits only for the next word of the channel it guards.
        Ref& shield = st.keepParam[b16][k];
        if (valid(shield) && !zapped(shield.word)) zap_counted(shield.word, b16);
        shield = {};
      }
    }
    if (vkn::word_type(load(p)) == vkn::kAdc) st.last_energyTS[l] = T;
    ++i;
  }
  return n;
}

void BgoFilter::fold_pass(const Buffer& b, uint64_t seq, size_t end) {
  const int M = s_.bgo_filter_fold1mode;
  const int F = s_.bgo_filter_fold1width;
  auto reject = [this](const FoldEntry& e) {
    if (valid(e.ref) && !zapped(e.ref.word)) zap_counted(e.ref.word, e.label);
  };
  for (size_t i = 0; i < end && i < b.nwords;) {
    unsigned char* p = at(b.data, i);
    const uint64_t w = load(p);
    if (vkn::ends_scan(w)) return;
    if (fold_resync_) {
      if (is_sync(w)) {
        if (sets_high(w)) fold_high_ = vkn::high_part_of(w);
        fold_resync_ = false;
      }
      ++i;
      continue;
    }
    if (zapped(p)) {
      ++i;
      continue;
    }
    const unsigned type = vkn::word_type(w);
    if (type == vkn::kInfo) {
      if (sets_high(w)) fold_high_ = vkn::high_part_of(w);
      if (vkn::info_code(w) == vkn::kDataBreak) fold_resync_ = true;
      ++i;
      continue;
    }
    if (type == vkn::kTrace) {
      // Traces follow their energy words; a trace block is never split.
      i += item(b.data, b.nwords, i);
      continue;
    }
    const int l = static_cast<int>(vkn::word_label(w));
    if (t_.clusterfromparam[l] >= 0 && t_.bgo_filter_bgoparam[l] != -1) {
      const uint32_t ts = vkn::word_ts(w);
      const TimeStamp64 T = vkn::assemble_time(fold_high_, ts) + static_cast<int64_t>(t_.tsadjust[l]);
      if (diag(3) && ts <= vkn::kWrapWindow)
        std::printf("Prefilter Fold TS fix: rawts %x hits %llx nre %llx\n", ts,
                    static_cast<unsigned long long>(fold_high_), static_cast<unsigned long long>(T));
      fold_.enter(T, Ref{p, seq}, l, M, F, reject);
    }
    ++i;
  }
}

void BgoFilter::fold_tidy() {
  fold_.reject_all([this](const FoldEntry& e) {
    if (valid(e.ref) && !zapped(e.ref.word)) zap_counted(e.ref.word, e.label);
  });
}

bool BgoFilter::output_pass(const Buffer& b) {
  State& st = *st_;
  if (!out_.held() && !out_.next()) return false;
  const size_t n = b.nwords;
  const bool fix = s_.debug > 2;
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
      const unsigned l = vkn::word_label(w);
      if (vkn::assemble_time(out_high_, vkn::word_ts(w)) == st.last_energyTSoutput[l]) {
        if (!out_.put_block(p, k)) return false;
      } else {
        zap(p);
        if (!stage2_on())
          for (size_t j = 1; j < k; ++j) zap(at(b.data, i + j));
      }
      i += k;
      continue;
    }
    if (type == vkn::kAdc) {
      const int l = static_cast<int>(vkn::word_label(w));
      const int* ge = t_.bgo_filter_geparam[l];
      const uint32_t ts = vkn::word_ts(w);
      const TimeStamp64 T = vkn::assemble_time(out_high_, ts);
      if (fix && ts <= vkn::kWrapWindow)
        std::printf("Prefilter TS fix: rawts %x hits %llx nre %llx\n", ts, static_cast<unsigned long long>(out_high_),
                    static_cast<unsigned long long>(T));
      bool withheld = false;
      if (t_.param_type[l] == 1) {
        const uint16_t bits = vkn::word_data(w);
        for (int k = 0; k < kElements; ++k) {
          if (ge[k] == -1) continue;
          withheld = true;
          if ((bits >> k) & 1) st.keepParam[l][k] = {};
        }
      } else if (ge[0] != -1 && ge[0] != 1) {
        withheld = true;
        st.keepParam[l][0] = {};
        st.last_energyTSoutput[l] = 0;
      }
      if (withheld) {
        count_rejected(l);
        ++i;
        continue;
      }
      *c_.params_accepted += 1;
      count(spectra_.accepted, l);
      st.last_energyTSoutput[l] = T;
    }
    if (!out_.put(w)) return false;
    ++i;
  }
  return true;
}

bool BgoFilter::begin_run() {
  State& st = *st_;
  std::memset(st.last_energyTS, 0, sizeof st.last_energyTS);
  std::memset(st.last_energyTSoutput, 0, sizeof st.last_energyTSoutput);
  s_ = io_.settings();
  enable_ = s_.prefilter_enable;
  // References of an earlier run are never followed.
  released_ = seq_;
  fold_.clear();
  // The stage runs from here: its output buffers are taken for this run.
  io_.run_started();
  if (output_on() && !out_.held() && !out_.next()) return false;
  cur_ = prev_ = Buffer{};
  cur_seq_ = prev_seq_ = 0;
  veto_resync_ = fold_resync_ = false;
  previous_recordTS_ = 0;
  return true;
}

// Outputs and gives back the previous buffer, makes the current one the
// previous and takes the next; false at the end of the input.
bool BgoFilter::next_rawdata_buffer() {
  if (prev_.base != nullptr) {
    if (output_on()) output_pass(prev_);
    io_.release_input(prev_.base);
    *c_.inputblocks_freed += 1;
    released_ = prev_seq_;
  }
  prev_ = cur_;
  prev_seq_ = cur_seq_;
  cur_ = Buffer{};
  cur_seq_ = 0;
  Buffer b;
  if (!io_.take_input(b)) return false;
  *c_.inputblocks_attached += 1;
  cur_ = b;
  cur_seq_ = ++seq_;
  s_ = io_.settings();
  s_.prefilter_enable = enable_;
  return true;
}

// Every word before the run's first code 3 or 4 is removed; that word gives
// the passes their high time part.
bool BgoFilter::skip_to_first_sync() {
  for (;;) {
    if (!next_rawdata_buffer()) return false;
    for (size_t i = 0; i < cur_.nwords; ++i) {
      unsigned char* p = at(cur_.data, i);
      const uint64_t w = load(p);
      if (is_sync(w)) {
        veto_high_ = fold_high_ = out_high_ = vkn::high_part_of(w);
        start_ = i;
        return true;
      }
      zap(p);
      *c_.params_rejected += 1;
    }
  }
}

void BgoFilter::end_run() {
  std::printf("%s find_next_ge: ret %d rawdata %p ...\n", io_.task(), 0, cur_.base);
  if (fold_on()) fold_tidy();
  if (prev_.base != nullptr && output_on()) output_pass(prev_);
  std::printf("%s bgofilter_tidy: raw1data_last addr %p\n", io_.task(), prev_.base);
  if (prev_.base != nullptr) {
    io_.release_input(prev_.base);
    *c_.inputblocks_freed += 1;
    released_ = prev_seq_;
  }
  prev_ = Buffer{};
  prev_seq_ = 0;
  std::printf("%s bgofilter_tidy: raw1out_start addr %p\n", io_.task(), static_cast<void*>(out_.base()));
  out_.finish();
}

bool BgoFilter::run() {
  if (!begin_run()) return false;
  if (skip_to_first_sync()) {
    for (;;) {
      const size_t end = veto_pass(cur_, cur_seq_, start_);
      if (fold_on()) fold_pass(cur_, cur_seq_, end);
      start_ = 0;
      if (!next_rawdata_buffer()) break;
    }
  }
  end_run();
  return true;
}

}  // namespace prefilter
