/* Links against one relocatable dts build: it must report version 1, and
   its dtslabel must answer 0 without reaching the drive (no journal in the
   simulation folder named by PLOSK_TAPESIM). */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "dts.h"

int main(void) {
  const char* folder = getenv("PLOSK_TAPESIM");
  char journal[512];
  struct stat st;
  int version = dtsversion();
  int label = dtslabel(1, "DATA01", "st0");
  printf("dtsversion() = %d, dtslabel = %d\n", version, label);
  if (version != 1 || label != 0) return 1;
  if (folder == NULL) return 2;
  snprintf(journal, sizeof journal, "%s/nst0.journal", folder);
  if (stat(journal, &st) == 0) return 3;
  return 0;
}
