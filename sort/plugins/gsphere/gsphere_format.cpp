// The Gammasphere event translators of event data records (gsphere-format,
// gsphere-format10, gsphere-format-uball, gsphere-format-feraold,
// gsphere-format-fera with its two ion-chamber tables).
#include <cstdio>
#include <cstring>

#include "gsphere_input.h"
#include "gsphere_translator.h"

namespace gsphere {

namespace {

using tarquen::Writer;

// What distinguishes the forms.
struct Traits {
  int header_words;   // 8 or 10
  // Zero also selects another way of finding headers in translate_event and of going on after an
  // event, so it is more than a missing limit.
  int max_nwords;     // header check (0: the event's place is checked, not its header)
  // Nine trigger words end with header word 9 and so need a header_words of 10; five end with word
  // 7 and fit either header.
  int trigger_words;  // 5 or 9
  int fixed_words;    // germanium words after the detector word
  int twenty_words;   // words of mode flag 0x20
  bool bgo_as_ge;     // BGO-only groups laid out (and checked) as germanium groups
  enum Tail { kNone, kMicroball, kFeraOld, kFera } tail;
  bool resume_after_ffff;  // after an event: resume behind the next 0xFFFF
};

// The default serves kFera2003 and any form without a case of its own; which ion table applies is
// settled later, in fera_block.
Traits traits_of(Form f) {
  switch (f) {
    case Form::kFormat: return {8, 128, 5, 1, 3, true, Traits::kNone, true};
    case Form::kFormat10: return {10, 128, 5, 1, 3, true, Traits::kNone, true};
    case Form::kUball: return {10, 128, 9, 2, 2, true, Traits::kMicroball, true};
    case Form::kFeraOld: return {10, 256, 9, 2, 2, true, Traits::kFeraOld, false};
    default: return {10, 0, 9, 2, 2, false, Traits::kFera, false};
  }
}

// Channel tables: slot of each channel (or sub-address), -1 not kept.
constexpr int cp_fera[16] = {0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
constexpr int cp_old[16] = {0, 1, 2, 3, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// Sub-addresses 1 to 4 go to slots 0 to 3. Slot 4 of that group comes from sub-address 5 of
// station 24, which fera_block carries over.
constexpr int ion2003[8] = {-1, 0, 1, 2, 3, -1, -1, -1};
constexpr int ion2006[8] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr int ion_old[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1, -1, 1, 2, 3, 4};

// The translator's state (the translator thread only).
struct State {
  bool seek_ffff = false;  // the older forms: passing over words up to a 0xFFFF
  GroupsFound found;
  // Pointers to groups already written in the current event, null where a detector has none yet.
  // They must be cleared before the next event uses them, or its values would land in an earlier
  // event's words.
  uint16_t* mball_groups[96];
  uint16_t* nwall_groups[32];
  // The entries of the two tables set since they were last cleared (an
  // event clears those, not the whole tables).
  uint16_t** set_groups[96 + 32];
  // A slot is entered when it turns from null to a group, so at most once between two clears, and
  // 96 + 32 entries are enough.
  int n_set_groups = 0;
  void clear_detector_groups() {
    for (int k = 0; k < n_set_groups; ++k) *set_groups[k] = nullptr;
    n_set_groups = 0;
  }
  uint16_t cde[32], cdt[32];
  // The sub-address 5 value of station 24, held until station 25's group is made; 0 means that
  // nothing is held.
  int keepword5 = 0;
  uint16_t* ic_outgroup = nullptr;
  int num_elements = 0;
};
State st;

// An event that would end beyond its record's data (events never continue
// into the next record) is dropped: it counts bad, and the first of a run
// is told in the sort log.
bool told_cut = false;
void cut_event() {
  ++badevents;
  if (told_cut) return;
  told_cut = true;
  sort_message("Gsphere-format: events cut off by the end of their record are dropped; each is counted bad\n", 0);
}

// One event on its way from the record to the writer. The reader r stops at the event's closing
// word, and o keeps the first failure; the loops test o, so several callers ignore the bool a
// method returns.
struct Event {
  const Traits& t;
  Form form;
  int flags;
  int trace;
  EventReader r;
  Writer& w;
  Outcome o = Outcome::kGood;

  // Turns a read beyond the event's end into a bad outcome, without replacing a failure already
  // noted. Reads don't stop by themselves, so this has to be asked before the words just read are
  // used for a group.
  bool failed() {
    if (r.short_read && o == Outcome::kGood) o = Outcome::kBad;
    return o != Outcome::kGood;
  }

  // A germanium group (and, in the older forms, a BGO-only group): the
  // detector word, the fixed words, then the optional words of the mode
  // flags at their fixed places; the count reaches the last place filled.
  bool ge_group(const char* kind) {
    uint16_t words[8] = {};
    const uint16_t d = r.get();
    const unsigned g = d & 0xFF;
    words[0] = d;
    unsigned n = 1;
    for (int i = 0; i < t.fixed_words; ++i) words[n++] = r.get();
    // The places depend on the form, not on which flags are set. With two fixed words and two for
    // flag 0x20 they are 3, 4 and 6; with one and three they are 2, 3 and 6. Both end at 8 words,
    // the size of the array. If kModeForty alone is set, the count is still 8 and the places
    // passed over stay zero.
    const unsigned at30 = n, at20 = n + 1, at40 = at20 + static_cast<unsigned>(t.twenty_words);
    if ((flags & kModeOneExtra) != 0) {
      words[at30] = r.get();
      n = at30 + 1;
    }
    if ((flags & kModeTwenty) != 0) {
      for (int i = 0; i < t.twenty_words; ++i) words[at20 + static_cast<unsigned>(i)] = r.get();
      n = at40;
    }
    if ((flags & kModeForty) != 0) {
      words[at40] = r.get();
      words[at40 + 1] = r.get();
      n = at40 + 2;
    }
    if (failed()) return false;
    // The same group number twice in one event makes the whole event bad, so the number is entered
    // before anything is written for it.
    if (!st.found.add(g)) {
      if (trace >= 5) std::printf("Gsphere-format: Bad event group %x (%x) already found\n", g, d);
      o = Outcome::kBad;
      return false;
    }
    if (trace >= 5) std::printf("Gsphere-format: %s %p n %u group %u\n", kind, static_cast<const void*>(r.q), n, g);
    return put_group(w, g, words, n, o) != nullptr;
  }

  bool bgo_group() {
    if (t.bgo_as_ge) return ge_group("Gsphere-format-BGO: ptr");
    const uint16_t d = r.get();
    const uint16_t a = r.get(), b = r.get();
    if (failed()) return false;
    // The two values go to places 6 and 7, where a germanium group of this form has its kModeForty
    // pair, so both kinds of group can be read alike. The number is not entered in st.found.
    const uint16_t words[8] = {d, 0, 0, 0, 0, 0, a, b};
    if (trace >= 5) std::printf("Gsphere-format-BGO: ptr %p n %d group %d\n", static_cast<const void*>(r.q), 8, d & 0xFF);
    return put_group(w, d & 0xFFu, words, 8, o) != nullptr;
  }

  // A neutron (5 words) or Microball (3 words) detector's group, created
  // with zeros at the detector's first value in the event.
  uint16_t* detector_group(uint16_t** slot, unsigned g, unsigned n) {
    // Later values of the detector are stored through the kept pointer, straight into the group
    // already written, so the stations of one detector may come in any order.
    if (*slot == nullptr) {
      static const uint16_t zeros[8] = {};
      *slot = put_group(w, g, zeros, n, o);
      if (*slot != nullptr) st.set_groups[st.n_set_groups++] = slot;
    }
    return *slot;
  }
  bool neutron_value(unsigned det, unsigned word, uint16_t v) {
    // A detector beyond the table is passed over without failing the event. The highest group here
    // is 221 + 31 = 252, below the trigger group 255.
    if (det >= 32) return true;
    uint16_t* grp = detector_group(&st.nwall_groups[det], 221 + det, 5);
    if (grp == nullptr) return false;
    grp[word - 1] = v;
    return true;
  }
  bool microball_value(unsigned det, unsigned word, uint16_t v) {
    if (det >= 96) return true;
    uint16_t* grp = detector_group(&st.mball_groups[det], 121 + det, 3);
    if (grp == nullptr) return false;
    grp[word - 1] = v;
    return true;
  }
  // Stations shared by both FERA decodings: neutrons 50..58 (and 49 in the
  // older one), 81..88, Microball 97..102, 113..118, 129..134.  False when
  // the station is none of them.
  bool shared_station(unsigned vsn, const uint16_t* dw, unsigned cnt, bool old, bool* ok) {
    *ok = true;
    // Each data word has its channel in bits 11 to 14 and its value in the low 11 bits: 0x1A05 is
    // channel 3, value 0x205. An unknown station is noticed at the first word, so one with no data
    // words returns true.
    for (unsigned k = 0; k < cnt; ++k) {
      const unsigned ch = (dw[k] >> 11) & 0xF;
      const uint16_t v = dw[k] & 0x7FF;
      unsigned det, word;
      if ((vsn >= 50 && vsn <= 58) || (old && vsn == 49)) {
        // Both tables are indexed by station - 49. Station 57 has index 8: word 4, detectors from
        // 16 up, so its channel 3 is detector 19 in group 240.
        static const unsigned words[10] = {1, 2, 3, 1, 2, 3, 4, 5, 4, 5};  // stations 49..58
        static const bool plus16[10] = {false, false, false, true, true, true, false, false, true, true};
        det = ch + (plus16[vsn - 49] ? 16 : 0);
        word = words[vsn - 49];
        if (!neutron_value(det, word, v)) *ok = false;
      } else if (!old && vsn >= 81 && vsn <= 88) {
        // Stations 81 to 84 give words 1 to 4 of detectors 0 to 15, and 85 to 88 the same words of
        // detectors 16 to 31. Station 86, channel 2, is word 2 of detector 18.
        det = ch + (vsn >= 85 ? 16 : 0);
        word = (vsn - 81) % 4 + 1;
        if (!neutron_value(det, word, v)) *ok = false;
      } else if ((vsn >= 97 && vsn <= 102) || (vsn >= 113 && vsn <= 118) || (vsn >= 129 && vsn <= 134)) {
        // The three station ranges give words 1, 2 and 3 of the same 96 detectors, six stations of
        // 16 channels each. Station 114, channel 5, is word 2 of detector 21, in group 142.
        const unsigned base = vsn >= 129 ? 129 : vsn >= 113 ? 113 : 97;
        det = (vsn - base) * 16 + ch;
        word = base == 97 ? 1 : base == 113 ? 2 : 3;
        if (!microball_value(det, word, v)) *ok = false;
      } else {
        return false;
      }
      if (!*ok) return true;
    }
    return true;
  }

  bool channel_group(unsigned g, const int* table, int slots, unsigned nwords, const uint16_t* dw, unsigned cnt) {
    uint16_t words[9] = {};
    // A channel seen twice keeps its last value, and one not seen stays 0. The group is written
    // even if no channel was kept.
    for (unsigned k = 0; k < cnt; ++k) {
      const int s = table[(dw[k] >> 11) & 0xF];
      if (s >= 0 && s < slots) words[s] = dw[k] & 0x7FF;
    }
    return put_group(w, g, words, nwords, o) != nullptr;
  }

  // The FERA block of gsphere-format-fera, behind 0xFF00.
  bool fera_block() {
    const uint16_t count = r.get();
    // Here the low byte counts the words that follow, and consumed keeps pace with the reader by
    // hand, so every word read or skipped below must be added to it. In fera_old_block the same
    // byte counts modules.
    st.num_elements = count & 0xFF;
    const bool t2003 = form == Form::kFera2003;
    const int* ion = t2003 ? ion2003 : ion2006;
    int consumed = 0;
    if ((flags & kModeSimpleFera) != 0) {
      while (consumed < st.num_elements) {
        // Braces evaluate their elements from left to right, so the three reads keep the record's
        // order. A count that is no multiple of 3 is rounded up: 7 reads three groups.
        const uint16_t words[3] = {r.get(), r.get(), r.get()};
        consumed += 3;
        if (failed()) return false;
        if (put_group(w, words[0] & 0xFFu, words, 3, o) == nullptr) return false;
      }
      return true;
    }
    while (consumed < st.num_elements) {
      const uint16_t* hdr = r.q;
      const uint16_t h = r.get();
      const unsigned vsn = h & 0xFF;
      if (failed()) return false;
      if (trace >= 5) std::printf("Gsphere-format: evptr %p vsn %u nwords %u\n", static_cast<const void*>(hdr), vsn, (h >> 11) & 0xFu);
      // This station has its own layout: the header, two words passed over, then four patterns,
      // each followed by one word per set bit, lowest bit first. A first pattern of 0x0005 fills
      // cde[0] and cde[2]. The arrays outlive the event, so they are cleared first.
      if (vsn == 49) {
        std::memset(st.cde, 0, sizeof st.cde);
        std::memset(st.cdt, 0, sizeof st.cdt);
        r.skip(2);
        consumed += 3;
        uint16_t* const targets[4] = {st.cde, st.cde + 16, st.cdt, st.cdt + 16};
        for (uint16_t* target : targets) {
          const uint16_t pattern = r.get();
          ++consumed;
          for (int b = 0; b < 16; ++b)
            if ((pattern >> b) & 1) {
              target[b] = r.get();
              ++consumed;
            }
        }
        if (failed()) return false;
        for (unsigned i = 0; i < 32; ++i) {
          if (st.cde[i] == 0 && st.cdt[i] == 0) continue;
          if (trace >= 5) std::printf("Gsphere-format: vsn %u group %u cde %04x cdt %04x\n", vsn, 256 + i, st.cde[i], st.cdt[i]);
          const uint16_t pair[2] = {st.cde[i], st.cdt[i]};
          if (put_group(w, 256 + i, pair, 2, o) == nullptr) return false;
        }
        continue;
      }
      // These two stations have their count in bits 8 to 11 and one more word behind the header;
      // the others have it in bits 11 to 14. Header 0x0419 is station 25 with 4 data words, so 6
      // words are consumed.
      const bool subaddressed = vsn == 24 || vsn == 25;
      const unsigned cnt = subaddressed ? (h >> 8) & 0xF : (h >> 11) & 0xF;
      const int extra = subaddressed ? 1 : 0;
      // A station 25 that would run past the block's count ends the block here without failing the
      // event; what was written before it stays.
      if (vsn == 25 && consumed + 1 + extra + static_cast<int>(cnt) > st.num_elements) return true;
      consumed += 1 + extra + static_cast<int>(cnt);
      r.skip(static_cast<unsigned>(extra));
      uint16_t dw[16];
      for (unsigned k = 0; k < cnt; ++k) dw[k] = r.get();
      if (failed()) return false;
      switch (vsn) {
        case 21:
          if (!channel_group(114, cp_fera, 2, 2, dw, cnt)) return false;
          break;
        case 22:
          if (!channel_group(111, cp_fera, 2, 2, dw, cnt)) return false;
          break;
        case 23:
          if (!channel_group(112, cp_fera, 2, 2, dw, cnt)) return false;
          break;
        case 24: {
          uint16_t words[4] = {};
          // Stays false when every data word was the sub-address 5 value meant for group 113, and
          // then no group 115 is written. A station without data words still gets one, all zeros.
          bool other = cnt == 0;
          for (unsigned k = 0; k < cnt; ++k) {
            const unsigned sa = (dw[k] >> 12) & 7;
            const uint16_t v = dw[k] & 0xFFF;
            if (t2003 && sa == 5) {
              // The value belongs in word 4 of station 25's group, and either station may come
              // first: it is stored there if a group is known, else held for it.
              if (st.ic_outgroup != nullptr)
                st.ic_outgroup[4] = v;
              else
                st.keepword5 = v;
              continue;
            }
            other = true;
            if (sa < 4) words[sa] = v;
          }
          if (other && put_group(w, 115, words, 4, o) == nullptr) return false;
          break;
        }
        case 25: {
          uint16_t words[9] = {};
          for (unsigned k = 0; k < cnt; ++k) {
            const int s = ion[(dw[k] >> 12) & 7];
            if (s >= 0) words[s] = dw[k] & 0xFFF;
          }
          // A held value means that station 24 came first. It is used once and cleared, and the
          // group is then not remembered, since its word 4 is already filled.
          const bool held = st.keepword5 != 0;
          if (held) {
            words[4] = static_cast<uint16_t>(st.keepword5);
            st.keepword5 = 0;
          }
          uint16_t* grp = put_group(w, 113, words, 9, o);
          if (grp == nullptr) return false;
          if (!held) st.ic_outgroup = grp;
          break;
        }
        default: {
          bool ok;
          // The result is ignored: an unknown station's words have been read and counted by now,
          // so it is simply passed over. A failed write comes back through ok.
          shared_station(vsn, dw, cnt, false, &ok);
          if (!ok) return false;
        }
      }
    }
    return true;
  }

  // The older FERA decoding (gsphere-format-feraold): num_elements modules.
  bool fera_old_block() {
    const uint16_t count = r.get();
    st.num_elements = count & 0xFF;
    for (int m = 0; m < st.num_elements; ++m) {
      const uint16_t h = r.get();
      const unsigned vsn = h & 0xFF;
      const unsigned cnt = (h >> 11) & 0xF;
      uint16_t dw[16];
      for (unsigned k = 0; k < cnt; ++k) dw[k] = r.get();
      if (failed()) return false;
      if (trace >= 5) std::printf("Gsphere-format: word1=@%x, group=@%x\n", h, vsn);
      bool ok = true;
      switch (vsn) {
        // Stations 21, 22, 23 and 25 go to groups other than those in fera_block, so the two
        // switches can't be merged. Station 21 is group 111 here and 114 there.
        case 21: ok = channel_group(111, cp_old, 5, 5, dw, cnt); break;
        case 22: ok = channel_group(112, cp_old, 5, 5, dw, cnt); break;
        case 23: ok = channel_group(113, ion_old, 5, 5, dw, cnt); break;
        case 24: {
          static const int direct[16] = {0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
          ok = channel_group(115, direct, 4, 4, dw, cnt);
          break;
        }
        case 25: {
          static const int direct[16] = {0, 1, 2, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
          ok = channel_group(114, direct, 6, 6, dw, cnt);
          break;
        }
        default:
          shared_station(vsn, dw, cnt, true, &ok);
      }
      if (!ok) return false;
    }
    return true;
  }

  // A block of elements behind its mark: each a detector word w and
  // `words` - 1 further words, the group (w & 0xFF) + `base` of them all.
  bool element_block(unsigned count, unsigned words, unsigned base) {
    for (unsigned k = 0; k < count; ++k) {
      uint16_t element[5];
      for (unsigned i = 0; i < words; ++i) element[i] = r.get();
      if (failed()) return false;
      // The duplicate check uses the number with base added, in the same list as the germanium
      // groups, so a clash between the two kinds makes the event bad too.
      const unsigned g = (element[0] & 0xFFu) + base;
      if (!st.found.add(g)) {
        o = Outcome::kBad;
        return false;
      }
      if (put_group(w, g, element, words, o) == nullptr) return false;
    }
    return true;
  }

  // Microball (0xFF00: a count in the low byte) and neutron (0xFF11: a
  // count word) blocks of gsphere-format-uball.
  bool uball_blocks() {
    if (r.next_is(0xFF00)) {
      r.get();
      if (!element_block(r.get() & 0xFFu, 4, 111)) return false;
    }
    if (r.next_is(0xFF11)) {
      r.get();
      if (!element_block(r.get(), 5, 210)) return false;
    }
    return true;
  }

  // The whole event from its header to (not including) its closing word.
  Outcome translate(const uint16_t* header) {
    const uint16_t* h = header;
    const unsigned clean_ge = h[1] & 0xFF, dirty_ge = h[2] >> 8, bgo_only = h[2] & 0xFF;
    st.found.clear();
    if (!w.begin_event()) return Outcome::kNoRoom;
    if (t.trigger_words == 9) {
      const uint16_t trig[9] = {static_cast<uint16_t>(clean_ge), static_cast<uint16_t>(bgo_only), h[3], h[4], h[5], h[6], h[7],
                                h[8], h[9]};
      put_group(w, 255, trig, 9, o);
    } else {
      const uint16_t trig[5] = {h[3], h[4], h[5], h[6], h[7]};
      put_group(w, 255, trig, 5, o);
    }
    if (trace >= 4 && form == Form::kFormat)
      std::printf("Gsphere-format: evheader %p Clean %u dirty %u BGO_Only %u\n", static_cast<const void*>(header), clean_ge,
                  dirty_ge, bgo_only);
    if (trace >= 4 && t.tail != Traits::kNone) std::printf("Gsphere-format: clean_ge (2) =%u\n", clean_ge);
    for (unsigned i = 0; i < clean_ge && o == Outcome::kGood; ++i) ge_group("Gsphere-format: ptr");
    if (trace >= 4 && t.tail == Traits::kFera && o == Outcome::kGood)
      std::printf("Gsphere-format: clean_ge end n %u group %u\n", clean_ge, clean_ge != 0 ? st.found.list[st.found.ngroups - 1] : 0u);
    // The header's dirty and BGO-only counts are followed only when the mode flags say so;
    // otherwise no words are read for them, and the next block is looked for right behind the
    // groups before.
    if ((flags & kModeDirty) != 0)
      for (unsigned i = 0; i < dirty_ge && o == Outcome::kGood; ++i) ge_group("Gsphere-format-Dirty: ptr");
    if ((flags & kModeBgoOnly) != 0)
      for (unsigned i = 0; i < bgo_only && o == Outcome::kGood; ++i) bgo_group();
    if (o == Outcome::kGood && t.tail != Traits::kNone) {
      // This must come before any station is decoded, because the pointers and the held value are
      // still those of an earlier event.
      st.clear_detector_groups();
      st.keepword5 = 0;
      st.ic_outgroup = nullptr;
      if (trace >= 5 && t.tail == Traits::kFera && r.q < r.last) std::printf("External Header?   %04x ...\n", *r.q);
      if (t.tail == Traits::kMicroball) {
        uball_blocks();
      } else if (r.next_is(0xFF00)) {
        r.get();
        if (t.tail == Traits::kFera)
          fera_block();
        else
          fera_old_block();
      }
    }
    // Catches a short read after the last group, such as a missing count word, which no earlier
    // check has seen.
    failed();
    return o;
  }
};

// The older forms' header checks: false when the event is bad.
bool header_ok(const Traits& t, const uint16_t* header, const uint16_t* last) {
  // The caller has already made sure that nwords fits the block and covers the header, so
  // header[1] and the closing word can be read here.
  const unsigned nwords = header[0] & 0xFFF;
  if (static_cast<int>(nwords) > t.max_nwords) return false;
  if (*last != 0xFFFF) return false;
  if ((header[1] & 0xFF) > 20) return false;
  return true;
}

}  // namespace

void forget_told_cut() { told_cut = false; }

int translate_event(Form form, int stream, short* out, short* outend) {
  const Traits t = traits_of(form);
  const int trace = gsphere::trace();
  Writer w(out, outend);
  Input in;
  if (trace >= 5)
    std::printf("Gsphere-format: inbuf %p evheader %p evstart %04x nwords %d inend %p\n", static_cast<void*>(inbuf),
                static_cast<const void*>(in.p), in.p != nullptr && in.p < in.end ? *in.p : 0u,
                in.p != nullptr && in.p < in.end ? *in.p & 0xFFF : 0, static_cast<void*>(inend));
  for (;;) {
    if (in.at_end()) {
      const int r = in.fetch(stream);
      if (r <= 0) {
        st.seek_ffff = false;  // the next run starts afresh
        // Events already written are handed over first, and the end or error code is returned only
        // when there are none.
        return w.events() != 0 ? w.finish() : r;
      }
      continue;
    }
    // The search may cross into further blocks: at a block's end the flag stays set while the next
    // one is fetched.
    if (st.seek_ffff) {
      while (in.p < in.end && *in.p != 0xFFFF) ++in.p;
      if (in.p >= in.end) continue;
      ++in.p;
      st.seek_ffff = false;
      continue;
    }
    const uint16_t* header;
    if (t.max_nwords == 0) {
      // gsphere-format-fera: a header, or the closing word of the event
      // before with a header behind it; anything else ends the block.
      const uint16_t word = *in.p;
      if ((word >> 12) == 8) {
        header = in.p;
      } else if (word == 0xFFFF && in.p + 1 < in.end && (in.p[1] >> 12) == 8) {
        header = in.p + 1;
      } else {
        in.p = in.end;
        continue;
      }
    } else {
      if ((*in.p >> 12) != 8) {
        ++in.p;
        continue;
      }
      header = in.p;
    }
    const unsigned nwords = header[0] & 0xFFF;
    // nwords counts the header and the closing word too: 0x8014 is 20 words, the last at
    // header[19]. This check comes before any other header word is read. A length of 0 gives no
    // next position, so the rest of the block is given up without a bad count.
    if (nwords == 0 || static_cast<std::size_t>(in.end - header) < nwords) {
      // The event would end beyond the block's data.
      if (nwords != 0) cut_event();
      in.p = in.end;
      continue;
    }
    const uint16_t* last = header + nwords - 1;
    const bool too_short = nwords < static_cast<unsigned>(t.header_words) + 1;
    if (too_short || (t.max_nwords != 0 && !header_ok(t, header, last))) {
      ++badevents;
      // The length of a rejected header is not used to move on; the search starts again at the
      // word behind it.
      in.p = header + 1;
      st.seek_ffff = t.resume_after_ffff;
      continue;
    }
    if (trace >= 5) {
      if (t.tail == Traits::kFera) {
        std::printf("Gsphere-format-Event: evheader %p evstart %d nwords %u inend %p\n", static_cast<const void*>(header),
                    header[0] >> 12, nwords, static_cast<const void*>(in.end));
        std::printf("Gsphere-format: %p nwords=%u out=%p clean_ge =%d Event %d\n", static_cast<const void*>(header), nwords,
                    static_cast<void*>(w.position()), header[1] & 0xFF, goodevents);
      } else {
        std::printf("Gsphere-format: evheader %p out %p\n", static_cast<const void*>(header), static_cast<void*>(w.position()));
      }
    }
    Event ev{t, form, in.flags, trace, EventReader{header + t.header_words, last}, w};
    const std::size_t before = w.used_bytes();
    // The position passed on is the event's start including a closing word in front of it, so that
    // reading from there finds the header again.
    if (end_event(ev.translate(header), w, before, in.p + 1 == header ? in.p : header)) return w.finish();
    if (t.resume_after_ffff) {
      in.p = ev.r.q;
      st.seek_ffff = true;
    } else if (t.max_nwords != 0) {
      // The closing 0xFFFF needs no special step, as its top four bits are not 8 and the header
      // search passes over it.
      in.p = ev.r.q;  // gsphere-format-feraold: behind the last word read
    } else {
      // The next round expects this word to be 0xFFFF with a header behind it. The last event of a
      // block leaves nothing behind it, which ends the block.
      in.p = last;  // gsphere-format-fera: the event's closing word
    }
  }
}

}  // namespace gsphere
