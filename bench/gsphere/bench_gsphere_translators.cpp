// The Gammasphere translators' speed in MB of input per second, each beside
// memcpy of the same bytes into the same event buffers in the same run (the
// machine's limit for moving the data once).  Input: generated records of
// each form, 16384 bytes each, as the handlers deliver them (words in this
// machine's order): 1-8 germanium groups an event with the mode flags 0x70,
// auxiliary blocks where the form has them.
//
//   bench_gsphere_translators [MB]      (default 32 MB of input per form)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "gsphere/gsphere_gen.h"
#include "gsphere_shared.h"
#include "gsphere_translator.h"
#include "input_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using Blocks = std::vector<std::vector<uint64_t>>;
using gsphere::Form;
using gsphere_test::Words;

// The value goes both into the generated germanium groups and into gsphere::modeflags in main. The
// two must agree, because the generated records bring no mode flags of their own.
constexpr int kFlags = 0x70;

// Rounds up to whole 8-byte units and leaves the spare words zero: 5 words give (5 + 3) / 4 = 2
// units, the last three words 0. The words are copied as they lie in memory, with no byte swap.
std::vector<uint64_t> block_of(const Words& w) {
  std::vector<uint64_t> b((w.size() + 3) / 4, 0);
  std::memcpy(b.data(), w.data(), 2 * w.size());
  return b;
}

// Builds one event for the record forms. The prescan and skim forms go through prescan_event
// instead, and forms without an auxiliary block here keep the tail as constructed.
gsphere_test::Event event_of(Form form, std::mt19937& rng) {
  const int fixed = form == Form::kFormat || form == Form::kFormat10 ? 1 : 2;
  const int twenty = fixed == 1 ? 3 : 2;
  gsphere_test::Event e;
  e.header_words = form == Form::kFormat ? 8 : 10;
  const int n = 1 + static_cast<int>(rng() % 8);
  // Each group draws its number from its own span of 13, so no number repeats within an event: k =
  // 0 gives 1 to 13, k = 7 gives 92 to 104. All stay below 0x100 and so leave the 0x0100 bit
  // alone.
  for (int k = 0; k < n; ++k)
    e.clean.push_back(gsphere_test::ge_group(static_cast<uint16_t>(0x0100 | (1 + 13 * k + rng() % 13)), fixed, kFlags, twenty,
                                             static_cast<uint16_t>(rng())));
  // Channel number from bit 11 up, value in the low 11 bits: channel 3 with value 5 gives 0x1805.
  // The mask keeps a full-width random number out of the channel bits.
  auto chan = [](int ch, unsigned v) { return static_cast<uint16_t>((ch << 11) | (v & 0x7FF)); };
  if (form == Form::kFera2003 || form == Form::kFera2006) {
    // An ion chamber, a PPAC pair and a few Microball hits.
    Words m{static_cast<uint16_t>((2 << 8) | 25), 0, static_cast<uint16_t>((1 << 12) | (rng() & 0xFFF)),
            static_cast<uint16_t>((2 << 12) | (rng() & 0xFFF)), static_cast<uint16_t>((2 << 11) | 21), chan(0, rng()), chan(1, rng()),
            static_cast<uint16_t>((3 << 11) | 97), chan(3, rng()), chan(5, rng()), chan(9, rng())};
    // The second word is the number of words that follow, 11 for this list. Taking it from m keeps
    // it right when the list changes.
    e.tail = {0xFF00, static_cast<uint16_t>(m.size())};
    e.tail.insert(e.tail.end(), m.begin(), m.end());
  } else if (form == Form::kFeraOld) {
    // Here the second word counts groups, not words: 2 groups, each a header and two channel
    // words, six words in all. A header's bits from 11 up give the number of its channel words.
    e.tail = {0xFF00, 2, static_cast<uint16_t>((2 << 11) | 21), chan(0, rng()), chan(1, rng()), static_cast<uint16_t>((2 << 11) | 97),
              chan(3, rng()), chan(5, rng())};
  } else if (form == Form::kUball) {
    // Two groups of four words follow the first marker and its count, then one group of five words
    // follows the second.
    e.tail = {0xFF00, 2, 0x0001, 1, 2, 3, 0x0002, 4, 5, 6, 0xFF11, 1, 0x0005, 1, 2, 3, 4};
  }
  return e;
}

// Any form other than the two prescan ones ends up as a skim event, so make_input must send only
// the three non-record forms here.
Words prescan_event(Form form, std::mt19937& rng) {
  if (form == Form::kFmaPrescan) {
    gsphere_test::FmaPrescanEvent p;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k)
      p.ge.push_back({static_cast<uint16_t>(0x0100 | (1 + 13 * k + rng() % 13)), static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())});
    p.neutrons = {{static_cast<uint16_t>(rng() % 30), static_cast<uint16_t>(rng())}};
    p.fma = true;
    return p.words();
  }
  if (form == Form::kUballPrescan) {
    gsphere_test::UballPrescanEvent u;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) u.ge.push_back({1 + k % 6, 1 + 13 * k + static_cast<int>(rng() % 13), static_cast<uint16_t>(rng()), 0});
    u.protons = {{static_cast<uint16_t>((3 << 9) | (rng() & 0x1FF)), 1}};
    return u.words();
  }
  gsphere_test::SkimEvent s;
  const int n = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < n; ++k) s.hits.push_back({static_cast<uint16_t>(rng()), static_cast<uint16_t>(1 + 13 * k + rng() % 13)});
  return s.words();
}

// The fixed seed gives every run of a form the same input. Whole blocks are added until the total
// reaches the wanted size, so the last one may pass it.
Blocks make_input(Form form, std::size_t bytes) {
  std::mt19937 rng(7);
  Blocks blocks;
  std::size_t total = 0;
  const bool events = form != Form::kFmaPrescan && form != Form::kUballPrescan && form != Form::kSkim;
  while (total < bytes) {
    Words w;
    for (;;) {
      const Words e = events ? event_of(form, rng).words() : prescan_event(form, rng);
      // The limit is (16384 - 22) / 2 = 8181 words, with one kept for the closing zero. An event
      // that doesn't fit is dropped, not carried over to the next block.
      if (w.size() + e.size() + 1 > (16384 - 22) / 2) break;
      w.insert(w.end(), e.begin(), e.end());
    }
    w.push_back(0);
    // Prescan and skim blocks are filled with zeros to the full 8192 words, 16384 bytes. Blocks of
    // the other forms end after their closing zero.
    if (!events) w.resize(8192, 0);
    total += 2 * w.size();
    blocks.push_back(block_of(w));
  }
  return blocks;
}

double seconds_of(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Times one pass over all blocks. The queue, input pointers, counters and translator state are
// global, so they are set afresh before each pass, and before the clock starts so that copying the
// blocks into the queue isn't timed.
double translate(Form form, const Blocks& blocks, std::vector<short>& out) {
  input_host::queued.assign(blocks.begin(), blocks.end());
  inbuf = inptr = inend = nullptr;
  goodevents = badevents = 0;
  gsphere::translator_init(form);
  const auto t0 = Clock::now();
  // Each call overwrites the same output buffer; a result of 0 or less ends the pass.
  while (gsphere::translate(form, 1, out.data(), out.data() + out.size()) > 0) {
  }
  return seconds_of(t0);
}


}  // namespace

int main(int argc, char** argv) {
  const double mb = argc > 1 ? std::atof(argv[1]) : 32;
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  gsphere::forget_blocks();
  gsphere::modeflags.store(kFlags);
  struct Named {
    Form form;
    const char* name;
  } forms[] = {{Form::kFormat, "gsphere-format"},
               {Form::kFormat10, "gsphere-format10"},
               {Form::kUball, "gsphere-format-uball"},
               {Form::kFeraOld, "gsphere-format-feraold"},
               {Form::kFera2003, "gsphere-format-fera 2003"},
               {Form::kFera2006, "gsphere-format-fera 2006"},
               {Form::kFmaPrescan, "fma-prescan"},
               {Form::kUballPrescan, "uball-prescan"},
               {Form::kSkim, "skim"}};
  std::vector<short> out(32768 / 2);
  std::printf("Gammasphere translators, %.0f MB of generated records per form, 32 KiB event buffers\n", mb);
  std::printf("%-26s %10s %12s %8s %10s %12s\n", "translator", "MB/s", "memcpy MB/s", "ratio", "events", "events/s");
  for (const Named& f : forms) {
    const Blocks blocks = make_input(f.form, static_cast<std::size_t>(mb * 1e6));
    std::size_t bytes = 0;
    for (const auto& b : blocks) bytes += b.size() * 8;
    // Larger than any real time, so the first repetition always replaces both.
    double tt = 1e30, tc = 1e30;
    long events = 0;
    // The least of three times is kept for each side. Translation and copy alternate, so a slow
    // spell of the machine tends to touch both.
    for (int rep = 0; rep < 3; ++rep) {
      const double t = translate(f.form, blocks, out);
      // Must be read before the next pass, as translate sets the counter back to zero.
      events = goodevents;
      tt = t < tt ? t : tt;
      const double c = input_host::copy_seconds(blocks, out);
      tc = c < tc ? c : tc;
    }
    // The ratio of times tc / tt equals translator speed over memcpy speed: 0.01 s for the copy
    // and 0.02 s for the translator give 0.5.
    std::printf("%-26s %10.0f %12.0f %8.3f %10ld %12.3g\n", f.name, bytes / tt / 1e6, bytes / tc / 1e6, tc / tt, events,
                events / tt);
    // The count is that of the last repetition alone, and refused events don't change the exit
    // status.
    if (badevents != 0) std::printf("  (%d events refused)\n", badevents);
  }
  return 0;
}
