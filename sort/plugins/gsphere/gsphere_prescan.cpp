// The Gammasphere prescan (FMA and Microball) and skim translators: events
// of tapes already reduced by an earlier pass, in records without a record
// header.
#include <cstdio>

#include "gsphere_input.h"
#include "gsphere_translator.h"

namespace gsphere {

namespace {

using tarquen::Writer;

// The duplicate check's table is kept in one static object, so its arrays aren't zeroed for each
// event. The prescan and skim translators both use it without a lock, so two translations must not
// run at the same time.
struct State {
  GroupsFound found;
};
State st;

// Reads bounded by the block's end: a read past it marks the event cut.
struct Entries : EventReader {
  // The first failure sticks: put_group writes this only when it fails, and group() does nothing
  // once it is no longer kGood. A cut is kept apart from it because the caller drops a cut event
  // without counting it bad.
  Outcome o = Outcome::kGood;
  bool cut() const { return short_read; }
};

// One group after the duplicate check.
uint16_t* group(Writer& w, Entries& e, unsigned g, const uint16_t* words, unsigned n) {
  if (e.o != Outcome::kGood) return nullptr;
  if (!st.found.add(g)) {
    e.o = Outcome::kBad;
    return nullptr;
  }
  return put_group(w, g, words, n, e.o);
}

// Turns one event, whose header is h and whose entries follow in e, into groups. The header's
// nibbles and bytes say how many entries of each kind to read: h[4] = 0x1230 means one alpha, two
// protons, three neutrons and no FMA entry. Each loop stops at the first failure.
Outcome fma_event(const uint16_t* h, Entries& e, Writer& w, int trace) {
  const unsigned clean = h[2] >> 8, total = h[2] & 0xFF, lowres = h[3] >> 8, bgo = h[3] & 0xFF;
  const unsigned nalphas = h[4] >> 12, nprotons = (h[4] >> 8) & 0xF, nneutrons = (h[4] >> 4) & 0xF, fma = h[4] & 0xF;
  if (trace >= 5) std::printf("Gsphere-format: fma %x n %x p %x a %x\n", fma, nneutrons, nprotons, nalphas);
  const uint16_t trig[8] = {static_cast<uint16_t>(total),     static_cast<uint16_t>(clean),     static_cast<uint16_t>(bgo),
                            static_cast<uint16_t>(lowres),    static_cast<uint16_t>(fma != 0),  static_cast<uint16_t>(nneutrons),
                            static_cast<uint16_t>(nprotons),  static_cast<uint16_t>(nalphas)};
  // Group 255 goes straight to put_group, so it isn't entered in the duplicate table.
  put_group(w, 255, trig, 8, e.o);
  if (trace >= 4) std::printf("Gsphere-format: clean_ge_fold =%u\n", clean);
  for (unsigned i = 0; i < clean && e.o == Outcome::kGood; ++i) {
    const uint16_t d = e.get();
    // A braced list is evaluated left to right, which keeps the reads in tape order; function
    // arguments would not promise that. Bit 8 of d says whether a third word exists: d = 0x3105
    // gives group 5, first word 3 and two more words read.
    const uint16_t words[3] = {static_cast<uint16_t>((d >> 12) & 7), e.get(), (d & 0x100) != 0 ? e.get() : uint16_t{0}};
    // Tested before the group is written, since a read past the end yields 0 and would otherwise
    // pass for data.
    if (e.cut()) return Outcome::kBad;
    if (trace >= 5) std::printf("Gsphere-format: group=%d side=%d ... \n", d & 0x7F, words[0]);
    group(w, e, d & 0x7Fu, words, (d & 0x100) != 0 ? 3 : 2);
  }
  struct Kind {
    unsigned count, base;
    const char* name;
  } kinds[3] = {{nneutrons, 221, "Neutrons"}, {nprotons, 121, "Protons"}, {nalphas, 256, "Alphas"}};
  // The order of the table is the order of the entries in the block. A group number is the base
  // plus the id's low seven bits, so proton id 5 becomes group 126, and the duplicate check runs
  // across all three kinds.
  for (const Kind& k : kinds) {
    if (trace >= 4) std::printf("Gsphere-format: %p %s =%u\n", static_cast<const void*>(e.q), k.name, k.count);
    for (unsigned i = 0; i < k.count && e.o == Outcome::kGood; ++i) {
      const uint16_t id = e.get();
      const uint16_t energy = e.get();
      if (e.cut()) return Outcome::kBad;
      if (trace >= 5) std::printf("Gsphere-format: %p group=%u\n", static_cast<const void*>(e.q), k.base + (id & 0x7Fu));
      group(w, e, k.base + (id & 0x7Fu), &energy, 1);
    }
  }
  // Any nonzero value means exactly one two-word entry; the value itself is not a count.
  if (fma != 0 && e.o == Outcome::kGood) {
    if (trace >= 4) std::printf("Gsphere-format: %p FMA =%u\n", static_cast<const void*>(e.q), fma);
    const uint16_t words[2] = {e.get(), e.get()};
    if (e.cut()) return Outcome::kBad;
    group(w, e, 254, words, 2);
  }
  return e.o;
}

// Works like fma_event but with a seven-word header, and the last trigger word can be filled in
// only after the proton and alpha entries have been read.
Outcome uball_event(const uint16_t* h, Entries& e, Writer& w, int trace) {
  const unsigned before = h[2] >> 8, after = h[2] & 0xFF, dirty = h[3] >> 8, cbgo = h[3] & 0xFF;
  const unsigned nprotons = h[6] >> 12, nalphas = (h[6] >> 8) & 0xF, ndisc = (h[6] >> 4) & 0xF, nraw = h[6] & 0xF;
  const uint16_t trig[11] = {static_cast<uint16_t>(before), static_cast<uint16_t>(after), static_cast<uint16_t>(dirty),
                             static_cast<uint16_t>(cbgo),   h[4],                        h[5],
                             static_cast<uint16_t>(nprotons), static_cast<uint16_t>(nalphas), static_cast<uint16_t>(ndisc),
                             static_cast<uint16_t>(nraw),   0};
  // The address is kept because the eleventh word, written as 0 here, is replaced further down.
  uint16_t* trigger = put_group(w, 255, trig, 11, e.o);
  if (trace >= 4) std::printf("Gsphere-format: clean_ge (2) =%u\n", after);
  for (unsigned n = 0; n < after && e.o == Outcome::kGood; ++n) {
    const uint16_t d = e.get();
    const uint16_t high = e.get(), side = e.get();
    if (e.cut()) return Outcome::kBad;
    unsigned ring = 0, det = 0;
    for (unsigned k = 1; k <= 6; ++k) {
      // Taken as a signed 16-bit number, d is -(1000 * ring + detector). For d = 63500 the
      // difference from 65536 is 2036, so k = 2 leaves 36: ring 2, detector 36. The ranges for
      // different k don't overlap, so at most one fits. The arithmetic must be signed because i
      // goes negative for larger k.
      const long i = 65536L - d - 1000L * k;
      if (i >= 1 && i <= 110) {
        ring = k;
        det = static_cast<unsigned>(i);
        break;
      }
    }
    if (trace >= 5) std::printf("Gsphere-format: hit_pattern=@%x, group=@%x\n", ring, det);
    if (ring == 0) return Outcome::kBad;  // a detector word of no ring: the event cannot be placed
    const uint16_t words[3] = {static_cast<uint16_t>(ring), high, side};
    group(w, e, det, words, 3);
  }
  for (unsigned pora = 0; pora < 2; ++pora) {
    const unsigned count = pora == 0 ? nprotons : nalphas;
    if (trace >= 4) std::printf(pora == 0 ? "Gsphere-format: protons =%u\n" : "Gsphere-format: alphass =%u\n", count);
    for (unsigned n = 0; n < count && e.o == Outcome::kGood; ++n) {
      const uint16_t p = e.get(), second = e.get();
      if (e.cut()) return Outcome::kBad;
      if (trace >= 5) std::printf("Gsphere-format: %p, group=%d\n", static_cast<const void*>(e.q), 110 + (p >> 9));
      // The top seven bits of p select the group and the low nine are data: p = 0x0605 gives group
      // 113 and value 5. The first word tells protons (0) from alphas (1), which share the same
      // group numbers.
      const uint16_t words[3] = {static_cast<uint16_t>(pora), static_cast<uint16_t>(p & 0x1FF), second};
      group(w, e, 110u + (p >> 9), words, 3);
    }
  }
  // Past this point trigger can't be null, because put_group sets an outcome other than kGood
  // whenever it returns null.
  if (e.o != Outcome::kGood) return e.o;
  const uint16_t ids = e.get();
  if (e.cut()) return Outcome::kBad;
  if (trace >= 4) std::printf("Gsphere-format: disc neutrons =%u id %04x\n", ndisc, ids);
  trigger[10] = ids;
  if (trace >= 4) std::printf("Gsphere-format: neutrons =%u\n", nraw);
  for (unsigned n = 0; n < nraw && e.o == Outcome::kGood; ++n) {
    const uint16_t r = e.get();
    const uint16_t words[4] = {e.get(), e.get(), e.get(), e.get()};
    if (e.cut()) return Outcome::kBad;
    // r is a full word, so the sum may exceed the largest group number; the duplicate check lets
    // such a number through and put_group then refuses the event.
    group(w, e, 210u + r, words, 4);
  }
  return e.o;
}

}  // namespace

// Searches the block for the 0xFFFF word that starts an event, translates the event and goes on
// from where its reads stopped. Since the position comes from the reads and not from nwords, the
// search also finds the next event after a refused one.
int translate_prescan(Form form, int stream, short* out, short* outend) {
  const bool fma = form == Form::kFmaPrescan;
  const int header_words = fma ? 5 : 7;
  const int trace = gsphere::trace();
  Writer w(out, outend);
  Input in;
  for (;;) {
    if (in.at_end()) {
      const int r = in.fetch(stream);
      if (r <= 0) {
        if (trace >= 1) std::printf(fma ? "Input_get_next_block: ret=%d\n" : "input_get_next_block: ret=%d\n", r);
        // Events already written are handed over first; the host's end value is returned only when
        // the buffer holds none.
        return w.events() != 0 ? w.finish() : r;
      }
      continue;
    }
    if (*in.p != 0xFFFF) {
      ++in.p;
      continue;
    }
    const uint16_t* h = in.p;
    if (in.end - h < header_words) {
      in.p = in.end;  // a header cut by the block's end
      continue;
    }
    // The two forms keep the length in opposite bytes of h[1]: 0x1200 is 18 words for FMA but 0,
    // the end of the events, for Microball.
    const unsigned nwords = fma ? h[1] >> 8 : h[1] & 0xFF;
    if (nwords == 0) {
      in.p = in.end;  // the record's events end
      continue;
    }
    const unsigned clean = fma ? h[2] >> 8 : h[2] & 0xFF;
    if (trace >= 5) {
      if (fma)
        std::printf("Gsphere-format: evheader %p nwords=%u, clean_ge =%u\n", static_cast<const void*>(h), nwords, clean);
      else
        std::printf("Gsphere-format: evheader->nwords=%u, clean_ge =%u\n", nwords, clean);
      std::printf("Gsphere-format: evheader %p out %p\n", static_cast<const void*>(h), static_cast<void*>(w.position()));
    }
    // An implausible header counts as a bad event, and only the header is skipped, so the search
    // resumes right behind it.
    if (nwords > 128 || clean > 20) {
      ++badevents;
      in.p = h + header_words;
      continue;
    }
    // Without this, the group numbers of the previous event would be refused as duplicates in this
    // one.
    st.found.clear();
    const std::size_t before = w.used_bytes();
    Entries e;
    e.q = h + header_words;
    e.last = in.end;
    Outcome o = !w.begin_event() ? Outcome::kNoRoom : fma ? fma_event(h, e, w, trace) : uball_event(h, e, w, trace);
    // Must come before end_event, which would count the event as bad because the event functions
    // return kBad on a cut.
    if (e.cut()) {
      // The entries reach past the block's end: dropped, the next block.
      w.drop_event();
      in.p = in.end;
      continue;
    }
    if (end_event(o, w, before, h)) return w.finish();
    in.p = e.q;
  }
}

// An event here is a count n, then n energies, then n detector words, with no start marker. After
// an unusable count there is nothing to search for, so the rest of the block is given up.
int translate_skim(int stream, short* out, short* outend) {
  const int trace = gsphere::trace();
  Writer w(out, outend);
  Input in;
  for (;;) {
    if (in.at_end()) {
      const int r = in.fetch(stream);
      if (r <= 0) return w.events() != 0 ? w.finish() : r;
      continue;
    }
    const uint16_t* at = in.p;
    const unsigned n = *in.p;
    // This one test covers all the reads below, so they need no EventReader. The subtraction can't
    // go negative because at is before the end.
    if (n == 0 || n > 20 || static_cast<std::size_t>(in.end - at - 1) < 2 * n) {
      in.p = in.end;  // the record's events end (or the event is cut by the block's end)
      continue;
    }
    const uint16_t* energy = at + 1;
    const uint16_t* detector = energy + n;
    st.found.clear();
    const std::size_t before = w.used_bytes();
    Outcome o = Outcome::kGood;
    if (!w.begin_event()) o = Outcome::kNoRoom;
    for (unsigned j = 0; j < n && o == Outcome::kGood; ++j) {
      const unsigned g = detector[j] & 0xFF;
      if (!st.found.add(g)) {
        o = Outcome::kBad;
        break;
      }
      const unsigned m = (detector[j] >> 8) & 0x7F;
      // Bit 15 is the sign of the seven-bit offset m around 128: 0x8305 gives group 5 with 125,
      // and 0x0305 gives group 5 with 131. The result stays within 1..255.
      const uint16_t words[2] = {energy[j], static_cast<uint16_t>((detector[j] & 0x8000) != 0 ? 128 - m : 128 + m)};
      put_group(w, g, words, 2, o);
    }
    if (end_event(o, w, before, at)) return w.finish();
    // The event's size is known from n, so a refused event is stepped over whole and the next one
    // is still found.
    in.p = detector + n;
    if (trace >= 5) std::printf("Gsphere-format: next_event");
  }
}

// Sets the read mode that goes with the form, so it has to run before translate() is called with
// that same form. The release store lets a thread that loads the mode with acquire also see what
// was written before it.
int translator_init(Form form) {
  forget_told_cut();
  switch (form) {
    case Form::kFmaPrescan:
    case Form::kUballPrescan: devread.store(kReadPrescanSwap, std::memory_order_release); break;
    case Form::kSkim: devread.store(kReadRaw, std::memory_order_release); break;
    default: devread.store(kReadNormal, std::memory_order_release);
  }
  return 0;
}

int translate(Form form, int stream, short* out, short* outend) {
  switch (form) {
    case Form::kFmaPrescan:
    case Form::kUballPrescan: return translate_prescan(form, stream, out, outend);
    case Form::kSkim: return translate_skim(stream, out, outend);
    default: return translate_event(form, stream, out, outend);
  }
}

}  // namespace gsphere
