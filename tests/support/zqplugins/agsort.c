/* A user sort code with gain matching for the sort's event process (built
 * as ZQsortEvent.so in lib/zqagsort/): one detector "g1" with coefficients
 * 0/1/0 and control peaks 1000 and 2000 (half-width 30), gain matched every
 * autogain_period = 10 event blocks through libzqsort's autogain.  Each
 * event block adds two lines of the detector, whose raw channels are 1010
 * and 2020 (the detector's gain has drifted by 1 %), to the gain spectrum
 * as a symmetric shape of height 200, so the centroids are exactly 1010
 * and 2020.  The spectrum holds raw channels: autogain tracks the peaks'
 * measured places and calcgain applies the coefficients to them, so once
 * the coefficients are matched nothing moves any more.
 *
 * At the end of the sort (a flush hook) it writes "agsort.out" in the sort
 * directory: the blocks it saw and the coefficients ("blocks N" and
 * "gains a b c"). */
#include <stdio.h>
#include <string.h>

#include "libzqsort.h"
#include "sort_user.h"

#define CHANNELS 4096

int autogain_period = 10;

static int g1[CHANNELS];
static gaintable gains;
static peaktable peak[2], save[2];
static long blocks;

int perform_autogain(void) {
  (void)autogain(0, "g1", g1, CHANNELS, &gains, peak, save);
  return 0;
}

static void plant(double raw) {
  static const int shape[] = {200, 120, 40, 10};
  const int c = (int)(raw + 0.5);
  if (c < 4 || c >= CHANNELS - 4) return;
  g1[c] += shape[0];
  for (int d = 1; d < 4; ++d) {
    g1[c - d] += shape[d];
    g1[c + d] += shape[d];
  }
}

static void at_end(void) {
  char path[300];
  snprintf(path, sizeof path, "%s/agsort.out", basedir);
  FILE* f = fopen(path, "w");
  if (f == NULL) return;
  fprintf(f, "blocks %ld\ngains %f %f %f\n", blocks, gains.a, gains.b, gains.c);
  fclose(f);
}

int event_init(void) {
  const peaktable4 control = {1000, 30, 2000, 30};
  autogain_set(control, 100, 0.2f);
  gains.a = 0;
  gains.b = 1;
  gains.c = 0;
  peak[0].peak = save[0].peak = 1000;
  peak[1].peak = save[1].peak = 2000;
  peak[0].width = peak[1].width = save[0].width = save[1].width = 30;
  memset(g1, 0, sizeof g1);
  blocks = 0;
  flush_hook_add(at_end);
  return 0;
}

int event_exec(void) {
  while (get_block() != NULL) {
    ++blocks;
    blocks_input[current_stream - 1] += 1;
    plant(1010);
    plant(2020);
  }
  return 0;
}
