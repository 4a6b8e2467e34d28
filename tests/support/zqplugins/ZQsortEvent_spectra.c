/* A test user sort code that uses libzqsort, built as
 * ZQsortEvent_spectra.so: its set-up (event_init) looks up the spectra
 * "e2" and "e1" of the store (in that order), then sorts an event block of
 * its own through the unpacker, incrementing e1 at the value of parameter 5
 * in every event it unpacks.
 *
 * The file "zqtest_spectra" in basedir holds "n v": the block has n events
 * of parameter 5 = v, preceded by two junk items (counted as a bad event
 * start), then one event with parameter 5 twice (a repeated item; the slot
 * holds the second), one with a long group numbered 100 before it (bad
 * data), and a last event that runs past the block's end (not sorted: the
 * unpacker returns 0).  So e1 channel v gains n + 2.
 * event_exec runs get_block until it returns 0. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libzqsort.h"
#include "sort_user.h"

int autogain_period = 0;
int perform_autogain(void) { return 0; }

static uint16_t block[65536];

int event_init(void) {
  char path[200];
  int n = 0, v = 0;
  snprintf(path, sizeof path, "%s/zqtest_spectra", basedir);
  FILE* f = fopen(path, "r");
  if (f == NULL || fscanf(f, "%d %d", &n, &v) != 2 || n < 0 || n > 8000) {
    if (f != NULL) fclose(f);
    return 5;
  }
  fclose(f);
  int32_t* e2 = (int32_t*)spectrum_base("e2");
  int32_t* e1 = (int32_t*)spectrum_base("e1");
  if (e1 == (int32_t*)-1 || e2 == (int32_t*)-1) return 6;

  size_t w = 0;
  block[w++] = 0x1234, block[w++] = 1, block[w++] = 0x0002, block[w++] = 3;
  for (int i = 0; i < n; ++i) block[w++] = 0xFFFF, block[w++] = 8, block[w++] = 5, block[w++] = (uint16_t)v;
  block[w++] = 0xFFFF, block[w++] = 12, block[w++] = 5, block[w++] = 1, block[w++] = 5, block[w++] = (uint16_t)v;
  block[w++] = 0xFFFF, block[w++] = 16, block[w++] = 0x8002, block[w++] = 100, block[w++] = 9, block[w++] = 9;
  block[w++] = 5, block[w++] = (uint16_t)v;
  block[w++] = 0xFFFF, block[w++] = 12, block[w++] = 5, block[w++] = (uint16_t)v;

  wordstruct* p5 = NULL;
  simples_addr[5] = &p5;
  tarquen_unpack_init();
  eventstart = eventptr = (int32_t*)block;
  eventend = (int32_t*)(block + w);
  int events = 0;
  while (tarquen_unpack() == 1) {
    ++events;
    if (p5 != NULL) ++e1[p5->data];
  }
  simples_addr[5] = NULL;
  eventstart = eventptr = eventend = NULL;
  printf("Test sort code: %d events sorted into e1 channel %d\n", events, v);
  return 0;
}

int event_exec(void) {
  while (get_block() != NULL) {
  }
  return 0;
}
