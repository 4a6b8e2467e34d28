/*
 * Fills one table of channel names and labels, from a built-in rule or from a file, and looks
 * labels up by name. fileread links the two: both fillers set it to 1 on success, the file reader
 * clears it first, and a lookup that finds it 0 fills the built-in map. The table has no lock, so
 * it has to be filled before concurrent lookups start.
 */
#include "vxiconfig.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

using clustersetup::diag_on;
using clustersetup::diagnostics;

extern "C" {
struct vxiconfig VXIconfig[VXI_ENTRIES];
int fileread = 0;
char VXIfile[256];
}

extern "C" int fillconfigarray(void) {
  for (int e = 0; e < VXI_BUILTIN_ENTRIES; ++e) {
    // Entry 69 becomes VXI2.c5, since 69 / 32 is 2 and 69 % 32 is 5.
    std::snprintf(VXIconfig[e].name, sizeof VXIconfig[e].name, "VXI%d.c%d", e / 32, e % 32);
    VXIconfig[e].label = e;
  }
  fileread = 1;
  return 0;
}

extern "C" int read_vxiconfig(void) { return fillconfigarray(); }

extern "C" int read_vxiconfigfile(const char* path) {
  const char* task = diagnostics.task;
  // Cleared before the null test, so a failed read leaves it 0 and the next VXIlabel writes the
  // built-in map over entries 0..2047.
  fileread = 0;
  if (path == nullptr) return -1;
  if (diag_on(2)) std::printf("%s Read VXIconfigfile: %s\n", task, path);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    int err = errno;
    std::printf("%s VXIconfig File Open %s: %s\n", task, path, std::strerror(err));
    return -1;
  }
  char line[128];
  int lineno = 0;
  int n = 0;
  bool full_reported = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    ++lineno;
    if (diag_on(2)) std::printf("%s Read VXIconfig file line %d: %s\n", task, lineno, line);
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\0') continue;
    clustersetup::Scanner s(line);
    if (s.at_end()) continue;
    char name[32];
    bool too_long = false;
    int v[6];
    int fields = 0;
    if (s.word(name, sizeof name, &too_long)) {
      ++fields;
      while (fields < 7 && s.number(&v[fields - 1])) ++fields;
    }
    if (fields < 7) {
      std::fclose(f);
      return -1;
    }
    // The fifth field of the line, after the name and three numbers.
    const int label = v[3];
    if (too_long || label < 0 || label >= VXI_ENTRIES) {
      if (too_long)
        std::printf("%s VXIconfig line %d: channel name longer than 31 characters, line skipped\n", task, lineno);
      else
        std::printf("%s VXIconfig line %d: label %d of %s outside 0..4095, line skipped\n", task, lineno, label, name);
      continue;
    }
    if (n >= VXI_ENTRIES) {
      if (!full_reported)
        std::printf("%s VXIconfig line %d: the table holds %d entries, further lines skipped\n", task, lineno,
                    VXI_ENTRIES);
      full_reported = true;
      continue;
    }
    std::memcpy(VXIconfig[n].name, name, sizeof name);
    VXIconfig[n].label = label;
    if (diag_on(2)) std::printf("%s VXIconfig: index %d name %s label %d\n", task, n, name, label);
    ++n;
  }
  std::fclose(f);
  fileread = 1;
  return 0;
}

extern "C" int VXIlabel(const char* name) {
  if (fileread == 0) fillconfigarray();
  if (name == nullptr) return -1;
  // The first match wins when a name stands in the table twice.
  for (int e = 0; e < VXI_ENTRIES; ++e)
    if (std::strncmp(VXIconfig[e].name, name, sizeof VXIconfig[e].name) == 0 &&
        std::strlen(name) < sizeof VXIconfig[e].name)
      return VXIconfig[e].label;
  return -1;
}
