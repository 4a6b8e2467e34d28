// Fuzz entry point of vhsdaq's spectrum definitions, against a memory
// spectrum store of its own (libbraskel's three calls, below).  The
// input's first byte, when even, makes the rest a spectrum-definition file
// read by the "read definitions" action; when odd, the rest is a series of
// actions, one a line: "-NAME" releases a spectrum, "*" releases them all,
// anything else defines one.  Whatever the input, every entry of the table
// maps a live mapping of its spectrum's name that holds its length, is
// counted into at its first and its last channel, and once the table is
// cleared no mapping is left.
//
// The store: a name "s<digits>" lists a spectrum of 4 * (digits % 4096 + 1)
// bytes, "t<digits>" one of digits % 4 bytes (too short for a count);
// other names are not listed.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "braskel.h"
#include "fuzz_support.h"
#include "vhsdaq_program.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "vhsdaq_spectra_fuzz: %s\n", what);
  std::abort();
}

struct Mapping {
  std::string name;
  size_t bytes;
};
std::map<void*, Mapping> mappings;
std::map<std::string, size_t> latest;  // bytes of each name's latest mapping

// The size the store lists for a name; -1 when it lists none.
long listed(const char* name) {
  if ((name[0] != 's' && name[0] != 't') || name[1] == '\0' || std::strlen(name) > 12) return -1;
  long digits = 0;
  for (const char* p = name + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    digits = digits * 10 + (*p - '0');
  }
  return name[0] == 's' ? 4 * (digits % 4096 + 1) : digits % 4;
}

int trace_level = 0;

}  // namespace

extern "C" {

void* sasBraskel(const char* name) {
  const long bytes = listed(name);
  if (bytes < 0) return nullptr;
  void* p = std::malloc(static_cast<size_t>(bytes) + 1);
  mappings[p] = Mapping{name, static_cast<size_t>(bytes)};
  latest[name] = static_cast<size_t>(bytes);
  return p;
}

int sasGetSpecLen(const char* name) {
  const auto at = latest.find(name);
  if (at != latest.end()) return static_cast<int>(at->second);
  const long bytes = listed(name);
  return bytes < 0 ? 0 : static_cast<int>(bytes);
}

int sasReleaseSpecMem(const char* name, void* address) {
  const auto at = mappings.find(address);
  if (at == mappings.end() || at->second.name != name) fail("a mapping released that is not one of the name");
  std::free(address);
  mappings.erase(at);
  return 0;
}

void sasBraskelPort(int) {}

}  // extern "C"

namespace plosk::vhsdaq {

Program& program() {
  static Program* const p = [] {
    auto* made = new Program;
    made->DACQ_Trace.bind(&trace_level);
    return made;
  }();
  return *p;
}

void say(const char*, ...) {}

}  // namespace plosk::vhsdaq

namespace {

using namespace plosk::vhsdaq;

void check_table() {
  SpectrumTable& t = program().spectra;
  for (int g = 0; g < kGroups; ++g)
    for (int i = 0; i < kItems; ++i) {
      const MappedSpectrum m = t.mapped(g, i);
      if (!m) continue;
      const auto at = mappings.find(m.counts);
      if (at == mappings.end()) fail("an entry maps no live mapping");
      if (at->second.name != m.entry->name) fail("an entry maps another spectrum's counts");
      if (m.entry->length < 1 || size_t{m.entry->length} * 4 > at->second.bytes)
        fail("an entry longer than its mapping");
      add_value(m, m.entry->offset, false);
      add_value(m, 0xFFFFFFFFu, false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  trace_level = data[0] >> 7;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    static const std::string path = plosk::fuzz::scratch_dir() + "/spectra.def";
    FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) fail("cannot write the definition file");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    dacq_read_spectrum_definitions(path.c_str());
    std::remove(path.c_str());
  } else {
    size_t at = 0;
    while (at <= text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      if (line == "*")
        dacq_release_all_spectra();
      else if (!line.empty() && line[0] == '-')
        dacq_release_spectrum(line.c_str() + 1);
      else
        dacq_define_spectrum(line.c_str());
      at = end + 1;
    }
  }
  check_table();
  dacq_clear_spectra_table();
  if (!mappings.empty()) fail("a mapping left once the table is cleared");
  latest.clear();
  return 0;
}
