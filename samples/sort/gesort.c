/* A small user sort: the energy of every germanium detector of an event
 * into its own spectrum "geNN" (NN = the detector, two digits; 16384
 * channels of 32 bits, made before the sort), at the detector's 14-bit
 * energy.  Detectors without a spectrum are left out; "gesort: ..." lines
 * say what it found and sorted.
 *
 * Two layouts of the events, one build each:
 *  - gesort.so: the VKN translator's map (.zqsort.cf) puts detector c into
 *    group 1, item c;
 *  - gesort_es.so (built with GESORT_GROUP_PER_DETECTOR): the event
 *    builder's Tarquen event output of a cluster of single-parameter
 *    instances puts detector c into group c, item 0.
 *
 * Built in build/lib/samples/; loaded with "e load <path>/gesort". */
#include <stdio.h>
#include <stdint.h>

#include "libzqsort.h"
#include "sort_user.h"

#define DETECTORS 16
#define CHANNELS 16384

int autogain_period = 0;
int perform_autogain(void) { return 0; }

static int32_t* spectrum[DETECTORS];
static long long events, hits;

static void count(int c, uint16_t word) {
  unsigned energy = word & 0x3FFF;
  if (energy != 0 && spectrum[c] != NULL) {
    ++spectrum[c][energy];
    ++hits;
  }
}

#ifdef GESORT_GROUP_PER_DETECTOR
static void* ge[DETECTORS]; /* slots: group c of the current event */
static void bind_groups(void) {
  for (int c = 0; c < DETECTORS; ++c) groups_addr[c] = &ge[c];
}
static void sort_event(void) {
  for (int c = 0; c < DETECTORS; ++c) {
    const uint16_t* w = (const uint16_t*)ge[c];
    if (w != NULL && ((w[0] >> 8) & 0x3F) >= 1) count(c, w[1]);
  }
}
#else
static void* ge; /* slot: group 1 of the current event */
static void bind_groups(void) { groups_addr[1] = &ge; }
static void sort_event(void) {
  if (ge == NULL) return;
  const uint16_t* w = (const uint16_t*)ge;
  int n = (w[0] >> 8) & 0x3F;
  for (int c = 0; c < n && c < DETECTORS; ++c) count(c, w[1 + c]);
}
#endif

int event_init(void) {
  int found = 0;
  for (int c = 0; c < DETECTORS; ++c) {
    char name[8];
    snprintf(name, sizeof name, "ge%02d", c);
    int32_t* base = (int32_t*)spectrum_base(name);
    spectrum[c] = base == (int32_t*)-1 ? NULL : base;
    if (spectrum[c] != NULL) ++found;
  }
  bind_groups();
  printf("gesort: %d detector spectra found\n", found);
  return found > 0 ? 0 : 1;
}

int event_exec(void) {
  /* Once a sort, not once a block: each event clears the slots of the
   * groups the previous event filled, also across blocks, and the init
   * empties those lists without clearing the slots. */
  tarquen_unpack_init();
  while (get_block() != NULL) {
    while (tarquen_unpack() == 1) {
      ++events;
      sort_event();
    }
  }
  printf("gesort: %lld events, %lld detector hits sorted\n", events, hits);
  return 0;
}
