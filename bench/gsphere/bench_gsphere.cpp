// A Gammasphere translator's speed in MB of input per second, beside memcpy
// of the same bytes into the same event buffers in the same run (the
// machine's limit for moving the data once).  Built once per translator
// (GSPHERE_FORM, GSPHERE_NAME).  Input: generated records of 16384 bytes, as
// the handlers deliver them (words in this machine's order): 1-8 germanium
// groups an event with the mode flags 0x70, and the auxiliary blocks the
// form has (ion chamber, PPAC and Microball stations; Microball and neutron
// blocks), or prescan and skim events.
//
//   bench_gsphere_<form>_translator [MB]      (default 32 MB of input)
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
#include "translator_runs.h"

namespace {

using Blocks = std::vector<std::vector<uint64_t>>;
using gsphere::Form;
using gsphere_test::Words;

constexpr int kFlags = 0x70;

std::vector<uint64_t> block_of(const Words& w) {
  std::vector<uint64_t> b((w.size() + 3) / 4, 0);
  std::memcpy(b.data(), w.data(), 2 * w.size());
  return b;
}

gsphere_test::Event event_of(Form form, std::mt19937& rng) {
  const int fixed = form == Form::kFormat || form == Form::kFormat10 ? 1 : 2;
  const int twenty = fixed == 1 ? 3 : 2;
  gsphere_test::Event e;
  e.header_words = form == Form::kFormat ? 8 : 10;
  const int n = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < n; ++k)
    e.clean.push_back(gsphere_test::ge_group(static_cast<uint16_t>(0x0100 | (1 + 13 * k + rng() % 13)), fixed, kFlags, twenty,
                                             static_cast<uint16_t>(rng())));
  auto chan = [](int ch, unsigned v) { return static_cast<uint16_t>((ch << 11) | (v & 0x7FF)); };
  if (form == Form::kFera2003 || form == Form::kFera2006) {
    // An ion chamber, a PPAC pair and a few Microball hits.
    Words m{static_cast<uint16_t>((2 << 8) | 25), 0, static_cast<uint16_t>((1 << 12) | (rng() & 0xFFF)),
            static_cast<uint16_t>((2 << 12) | (rng() & 0xFFF)), static_cast<uint16_t>((2 << 11) | 21), chan(0, rng()), chan(1, rng()),
            static_cast<uint16_t>((3 << 11) | 97), chan(3, rng()), chan(5, rng()), chan(9, rng())};
    e.tail = {0xFF00, static_cast<uint16_t>(m.size())};
    e.tail.insert(e.tail.end(), m.begin(), m.end());
  } else if (form == Form::kFeraOld) {
    e.tail = {0xFF00, 2, static_cast<uint16_t>((2 << 11) | 21), chan(0, rng()), chan(1, rng()), static_cast<uint16_t>((2 << 11) | 97),
              chan(3, rng()), chan(5, rng())};
  } else if (form == Form::kUball) {
    e.tail = {0xFF00, 2, 0x0001, 1, 2, 3, 0x0002, 4, 5, 6, 0xFF11, 1, 0x0005, 1, 2, 3, 4};
  }
  return e;
}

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

Blocks make_input(Form form, std::size_t bytes) {
  std::mt19937 rng(7);
  Blocks blocks;
  std::size_t total = 0;
  const bool events = form != Form::kFmaPrescan && form != Form::kUballPrescan && form != Form::kSkim;
  while (total < bytes) {
    Words w;
    for (;;) {
      const Words e = events ? event_of(form, rng).words() : prescan_event(form, rng);
      if (w.size() + e.size() + 1 > (16384 - 22) / 2) break;
      w.insert(w.end(), e.begin(), e.end());
    }
    w.push_back(0);
    if (!events) w.resize(8192, 0);
    total += 2 * w.size();
    blocks.push_back(block_of(w));
  }
  return blocks;
}

}  // namespace

int main(int argc, char** argv) {
  const double mb = argc > 1 ? std::atof(argv[1]) : 32;
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  gsphere::forget_blocks();
  gsphere::modeflags.store(kFlags);  // the blocks carry no record of their own
  const Blocks blocks = make_input(Form::GSPHERE_FORM, static_cast<std::size_t>(mb * 1e6));
  return translator_runs::print_speed(GSPHERE_NAME, blocks) ? 0 : 1;
}
