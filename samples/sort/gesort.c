/* A small user sort: the energy of every germanium detector of an event
 * into its own spectrum.  The VKN translator's map (.zqsort.cf) puts
 * detector c into group 1, item c; the sort increments spectrum "geNN"
 * (NN = c, two digits; 16384 channels of 32 bits, made before the sort) at
 * the detector's 14-bit energy.  Detectors without a spectrum are left out;
 * "gesort: ..." lines say what it found and sorted.
 *
 * Built as build/lib/samples/gesort.so; loaded with "e load <path>/gesort". */
#include <stdio.h>
#include <stdint.h>

#include "libzqsort.h"
#include "sort_user.h"

#define DETECTORS 16
#define CHANNELS 16384

int autogain_period = 0;
int perform_autogain(void) { return 0; }

static int32_t* spectrum[DETECTORS];
static void* ge;            /* slot: group 1 of the current event */
static long long events, hits;

int event_init(void) {
  int found = 0;
  for (int c = 0; c < DETECTORS; ++c) {
    char name[8];
    snprintf(name, sizeof name, "ge%02d", c);
    int32_t* base = (int32_t*)spectrum_base(name);
    spectrum[c] = base == (int32_t*)-1 ? NULL : base;
    if (spectrum[c] != NULL) ++found;
  }
  groups_addr[1] = &ge;
  printf("gesort: %d detector spectra found\n", found);
  return found > 0 ? 0 : 1;
}

int event_exec(void) {
  while (get_block() != NULL) {
    tarquen_unpack_init();
    while (tarquen_unpack() == 1) {
      ++events;
      if (ge == NULL) continue;
      const uint16_t* w = (const uint16_t*)ge;
      int n = (w[0] >> 8) & 0x3F;
      for (int c = 0; c < n && c < DETECTORS; ++c) {
        unsigned energy = w[1 + c] & 0x3FFF;
        if (energy != 0 && spectrum[c] != NULL) {
          ++spectrum[c][energy];
          ++hits;
        }
      }
    }
  }
  printf("gesort: %lld events, %lld detector hits sorted\n", events, hits);
  return 0;
}
