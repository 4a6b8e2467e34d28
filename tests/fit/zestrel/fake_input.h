// A spectrum of the program held in memory, with failures on demand, for
// tests and the fuzz target of the program's flow.
#pragma once

#include <string>
#include <vector>

#include "program.h"
#include "synthetic.h"

namespace plosk::fit::test {

class FakeInput : public SpectrumInput {
 public:
  std::string name = "s1";
  int first = 0;
  std::vector<int32_t> counts;
  int ylength = 0;
  bool connected = true;
  bool on_disc = false;  // the name is a spectrum file on disc
  int fail_srtit = 0, fail_sinq = 0, fail_sread = 0;
  int sread_calls = 0, sread_first = -1, sread_count = -1;

  FakeInput() {
    peakgen::Planted p;
    p.peaks = {{150.0, 4.0, 20000.0}, {300.0, 5.0, 8000.0}};
    p.background = {25};
    counts = peakgen::make_counts(p, 0, 1024, 17);
  }
  int sexpt() override { return connected ? 0 : 0x1001A; }
  int sname(const char* n, int length, int& id) override {
    if (std::string(n, static_cast<size_t>(length)) != name) return 0x30004;
    id = 1;
    return 0;
  }
  int srtit(int) override { return fail_srtit; }
  int sinq(int, int& xf, int& xl, int& yf, int& yl) override {
    xf = first, xl = static_cast<int>(counts.size()), yf = 0, yl = ylength;
    return fail_sinq;
  }
  int sread(int, int f, int count, int32_t* out) override {
    ++sread_calls;
    sread_first = f, sread_count = count;
    if (fail_sread) return fail_sread;
    for (int i = 0; i < count; ++i) out[i] = counts[static_cast<size_t>(f - first + i)];
    return 0;
  }
  std::string serror() override { return "Channel outside the spectrum"; }
  bool disc_file(const std::string& n) override { return on_disc && n == name; }
};

}  // namespace plosk::fit::test
