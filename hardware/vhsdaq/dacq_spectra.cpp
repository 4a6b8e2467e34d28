// vhsdaq's spectrum definitions: spectra of the memory spectrum store
// mapped by name (libbraskel) into entries of the spectrum table, and
// released again.  Only the control thread changes the table; each
// mapping is taken away from the acquisition threads before it goes.
#include <cstdio>
#include <cstring>
#include <string>

#include "braskel.h"
#include "vhsdaq_program.h"

namespace plosk::vhsdaq {

namespace {

// Unmaps what the entry held (it stays named).
bool release_entry(int group, int item) {
  SpectrumTable& t = program().spectra;
  uint32_t* old = t.withdraw(group, item);
  if (old == nullptr) return false;
  sasReleaseSpecMem(t.entry(group, item).name, old);
  return true;
}

// The entry (group, item) counting into the spectrum `name`, zeroed.
void define(const char* name, int group, int item, uint32_t offset, uint32_t shift) {
  if (std::strlen(name) > static_cast<size_t>(kNameMax) || group < 0 || group >= kGroups || item < 0 ||
      item >= kItems) {
    say("%s Spectrum %s refused: group %d item %d (groups 0-%d, items 0-%d, names of at most %d characters)\n",
        kName, name, group, item, kGroups - 1, kItems - 1, kNameMax);
    return;
  }
  void* counts = sasBraskel(name);
  const int bytes = counts ? sasGetSpecLen(name) : 0;
  if (counts == nullptr || bytes < 4) {
    if (counts) sasReleaseSpecMem(name, counts);
    say("%s Failed to allocate space for spectrum %s\n", kName, name);
    return;
  }
  const uint32_t length = static_cast<uint32_t>(bytes) / 4;
  release_entry(group, item);  // a spectrum defined here before goes first
  std::memset(counts, 0, static_cast<size_t>(length) * 4);
  program().spectra.publish(group, item, static_cast<uint32_t*>(counts), length, offset, shift, name);
  if (tracing())
    say("Spectrum %s 0x%lx %u (group=%d item=%d offset=%d shift=%d) setup and zeroed\n", name,
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(counts)), length, group, item,
        static_cast<int>(offset), static_cast<int>(shift));
}

}  // namespace

void dacq_define_spectrum(const char* text) {
  char name[256];
  int group = 0, item = 0, offset = 0, shift = 0;
  if (std::sscanf(text, "%255s %d %d %d %d", name, &group, &item, &offset, &shift) != 5) {
    say("%s Spectrum definition not understood: %s\n", kName, text);
    return;
  }
  define(name, group, item, static_cast<uint32_t>(offset), static_cast<uint32_t>(shift));
}

void dacq_read_spectrum_definitions(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    say("Unable to open spectrum definition file %s\n", path);
    return;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    char name[256];
    int group = 0, item = 0, offset = 0, shift = 0, ignored = 0;
    const int n = std::sscanf(line, "%255s %i %i %i %i %i", name, &group, &item, &offset, &shift, &ignored);
    if (n == EOF || n <= 0) continue;  // an empty line
    if (n < 5) {
      line[std::strcspn(line, "\n")] = '\0';
      say("%s Spectrum definition not understood: %s\n", kName, line);
      continue;
    }
    define(name, group, item, static_cast<uint32_t>(offset), static_cast<uint32_t>(shift));
  }
  std::fclose(f);
}

void dacq_release_spectrum(const char* name) {
  SpectrumTable& t = program().spectra;
  for (int g = 0; g < kGroups; ++g) {
    for (int i = 0; i < kItems; ++i) {
      const SpectrumEntry& e = t.entry(g, i);
      if (e.counts.load() == nullptr || std::strcmp(e.name, name) != 0) continue;
      release_entry(g, i);
      t.forget(g, i);
      if (tracing()) say("Spectrum %s now released\n", name);
      return;
    }
  }
  if (tracing()) say("Spectrum %s not released because not allocated\n", name);
}

void dacq_release_all_spectra() {
  SpectrumTable& t = program().spectra;
  for (int g = 0; g < kGroups; ++g)
    for (int i = 0; i < kItems; ++i)
      if (release_entry(g, i)) t.forget(g, i);
  say("All spectra now released\n");
}

void dacq_clear_spectra_table() {
  SpectrumTable& t = program().spectra;
  for (int g = 0; g < kGroups; ++g) {
    for (int i = 0; i < kItems; ++i) {
      release_entry(g, i);  // no mapping is left behind
      t.forget(g, i);
    }
  }
  say("Spectra table initialised\n");
}

}  // namespace plosk::vhsdaq
