/* A test's hold on a test plug-in or user sort at a chosen call: while the
 * file "<name>.hold" in the sort directory holds the number k, the k-th
 * call of hold_at (counted by the caller) waits, and the file
 * "<name>.holding", holding k, is there meanwhile.  The test ends the hold
 * by removing "<name>.hold", or by replacing it (atomically) with a later
 * number, which holds that call in turn.  While it waits, `poll` (when not
 * null) is called every 10 ms: a user sort answers the sort's commands
 * there (check_commands), so that a held sort can still be stopped.  C, for
 * the plug-ins and user sorts built from tests/support/zqplugins. */
#pragma once

#include <stdio.h>
#include <unistd.h>

/* The number "<path>" holds, or 0 when there is none. */
static long hold_number(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  long at = 0;
  if (fscanf(f, "%ld", &at) != 1) at = 0;
  fclose(f);
  return at;
}

static void hold_at(const char* dir, const char* name, long k, void (*poll)(void)) {
  char hold[300], holding[300], part[310];
  snprintf(hold, sizeof hold, "%s/%s.hold", dir, name);
  if (k == 0 || hold_number(hold) != k) return;
  snprintf(holding, sizeof holding, "%s/%s.holding", dir, name);
  snprintf(part, sizeof part, "%s.part", holding);
  FILE* f = fopen(part, "w");
  if (f != NULL) {
    fprintf(f, "%ld\n", k);
    fclose(f);
    rename(part, holding);
  }
  while (hold_number(hold) == k) {
    if (poll != NULL) poll();
    usleep(10000);
  }
  unlink(holding);
}
