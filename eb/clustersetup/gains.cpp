/*
 * Loads per-label gain coefficients from a text file into the control block's arrays.
 * gainsfile_read supplies the arrays and read_gains opens the file, takes lines through read_line
 * and closes it. The open file and its line count are globals shared by these functions, so one
 * file is read at a time. Reading does not call reset_gains, so labels absent from the file keep
 * their earlier values, and read_gains returns 0 even when it fails.
 */
#include "gains.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ebcommon.h"

using clustersetup::diag_on;
using clustersetup::diagnostics;

extern "C" {
FILE* filefp = nullptr;
int fileline = 0;
}

extern "C" int gainsfile_open(const char* name) {
  fileline = 0;
  const char* path = eb::locate_configfile(name);
  if (diag_on(2)) {
    if (path != nullptr)
      std::printf("%s locate_configfile: ret %s\n", diagnostics.task, path);
    else
      std::printf("%s locate_configfile: ret %x\n", diagnostics.task, 0);
  }
  if (path == nullptr) {
    errno = ENOENT;
    std::perror("Gains File Stat");
    return -1;
  }
  filefp = std::fopen(path, "re");
  if (filefp == nullptr) {
    std::perror("Gains File Open");
    return -1;
  }
  return 0;
}

extern "C" void gainsfile_close(void) {
  if (filefp != nullptr) std::fclose(filefp);
  filefp = nullptr;
}

// The buffer must hold 128 bytes. Blank and # lines are skipped but still counted, so fileline
// matches the file in messages.
extern "C" int read_line(char* buffer) {
  if (filefp == nullptr) return 0;
  while (std::fgets(buffer, 128, filefp) != nullptr) {
    ++fileline;
    buffer[std::strcspn(buffer, "\r\n")] = '\0';
    if (buffer[0] == '\0' || buffer[0] == '#') continue;
    return 1;
  }
  return 0;
}

namespace clustersetup {

void reset_gains(const GainTables& t) {
  for (int l = 0; l < GAIN_LABELS; ++l) {
    t.enable[l] = 0;
    t.a[l] = 0.0f;
    t.b[l] = 1.0f;
    t.c[l] = 0.0f;
  }
}

int read_gains(const GainTables& t) {
  const char* task = diagnostics.task;
  if (gainsfile_open("gains") != 0) {
    std::printf("%s Gains: Error opening gains file ... proceeding without gain matching ...\n", task);
    return 0;
  }
  char line[128];
  while (read_line(line) != 0) {
    if (diag_on(2)) std::printf("%s Read gainsfile line %d: %s\n", task, fileline, line);
    Scanner s(line);
    int label = 0;
    float g[3] = {0, 0, 0};
    int n = 0;
    // n counts the numbers read, label included, so g[n - 1] is the next coefficient. "12 0.5 1.0"
    // stops at n = 3, which ends the whole read; lines stored before it stay.
    if (s.number(&label)) {
      ++n;
      while (n < 4 && s.real(&g[n - 1])) ++n;
    }
    if (n < 4) {
      std::printf("%s Gains: read error ... nparams=%d instead of 4\n", task, n);
      gainsfile_close();
      return 0;
    }
    if (label < 0 || label >= GAIN_LABELS) {
      std::printf("%s Gains: line %d: label %d outside 0..%d, line skipped\n", task, fileline, label, GAIN_LABELS - 1);
      continue;
    }
    // A label given twice keeps the values of its last line.
    t.a[label] = g[0];
    t.b[label] = g[1];
    t.c[label] = g[2];
    t.enable[label] = 1;
    if (diag_on(0))
      std::printf("%s Gains: Label=%d A=%f B=%f C=%f\n", task, label, static_cast<double>(g[0]),
                  static_cast<double>(g[1]), static_cast<double>(g[2]));
  }
  gainsfile_close();
  return 0;
}

}  // namespace clustersetup

extern "C" int gainsfile_read(void) {
  EBshared* b = eb::ebsh;
  if (b == nullptr) return 0;
  return clustersetup::read_gains({b->paramGainEnable, b->paramGainA, b->paramGainB, b->paramGainC});
}
