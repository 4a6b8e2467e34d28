// Fuzz entry point of the group configuration reader: the input is a
// configuration file, read with the EXOGAM and the TIGRESS syntax; every
// value handed over must lie in the syntax's ranges, and every group begun
// must end with the count of its items.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "group_config.h"

namespace {

struct Checked : group_config::GroupConfigTables {
  const group_config::GroupConfigSyntax* s = nullptr;
  int open = -1, items = 0;
  void group_begin(int g) override {
    if (open >= 0 || g < 0 || g > group_config::kMaxGroup) abort();
    open = g;
    items = 0;
  }
  void item(int g, int k, int v) override {
    if (g != open || k != items || k >= s->max_items || v < 0 || v > s->value_max) abort();
    ++items;
  }
  void group_end(int g, int n) override {
    if (g != open || n != items) abort();
    open = -1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const group_config::GroupConfigSyntax syntaxes[2] = {
      {"Exogam", "INIT", "ADC address", 16383, 63, false, false},
      {"Tigress", "Tigress init", "Tig channel", 189, 32, true, true}};
  plosk::fuzz::QuietStdout quiet;
  for (const auto& s : syntaxes) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f == nullptr) {
      if (size == 0) continue;
      abort();
    }
    Checked c;
    c.s = &s;
    const int r = group_config::read_group_config(f, s, c, 2);
    std::fclose(f);
    if ((r != 0 && r != -1) || c.open >= 0) abort();
  }
  return 0;
}
