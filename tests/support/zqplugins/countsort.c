/* A small user sort code for the sort's event process (built as
 * ZQsortEvent.so in lib/zqcount/): it walks every event of every block
 * get_block gives, counts the blocks, events and parameter items it sees,
 * and fills spectra from the items (label, value):
 *   - NSPEC 1-D spectra "e0".."e<NSPEC-1>" of 4096 channels: spectrum
 *     label % NSPEC at channel value >> 4;
 *   - one 2-D spectrum "ee" of 256 x 256: x = label & 255, y = value >> 8.
 * NSPEC is read from the file "countsort.nspec" in the sort directory at
 * set-up (default 4, at most 16384); "countsort.delay" there, when present,
 * holds microseconds the code waits after each block (tests that must stop
 * a sort half-way); "countsort.rewind" holds a block number: after that
 * many blocks the code forgets what it counted and rewinds the input once
 * (rewind_files), as the gain matching does; "countsort.rewindnow", when it
 * appears, does the same after the next block (the file is removed, so a
 * test can ask for a rewind at any time); "countsort.hold", when present at
 * set-up, holds the code with a block it was given (hold_file.h: the k-th
 * block since set-up, before it is walked), answering the sort's commands
 * meanwhile.
 *
 * With pass-through on (e setpass 1) every block is also passed on to the
 * output streams unchanged (pass_block).
 *
 * At the end of the sort (a flush hook) it writes "countsort.out" in the
 * sort directory: the counts and a checksum of the items seen (the sum of
 * (label << 16 | value) over all items, and the sum of its squares, both
 * modulo 2^64), then one line per label that was seen: "label L N" with
 * the number of items of that label.  When the file "countsort.spectra" in
 * the sort directory names a spectrum directory of the spectrum server
 * (through libqx, EXPERIMENTDIR and CAPABILITIES as usual), the spectra are
 * written there too, as <directory>/e<k> (32-bit) and <directory>/ee
 * (32-bit), which must exist. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hold_file.h"
#include "qx.h"
#include "sort_user.h"

#define MAXSPEC 16384
#define CHANNELS 4096

int autogain_period = 0;
int perform_autogain(void) { return 0; }

static int nspec = 4;
static unsigned delay_us;
static long rewind_at;
static int rewound;
static int holds;     /* "countsort.hold" was there at set-up */
static long given;    /* blocks given since set-up */
static uint32_t* spec1d; /* nspec x CHANNELS */
static uint32_t spec2d[256 * 256];
static uint64_t items, events, blocks, sum, squares;
static uint64_t per_label[4096];

/* Whether `name` exists in the sort directory; it is removed. */
static int take_flag_file(const char* name) {
  char path[300];
  snprintf(path, sizeof path, "%s/%s", basedir, name);
  return unlink(path) == 0;
}

static void read_setting(const char* name, char* out, size_t size) {
  char path[300];
  out[0] = '\0';
  snprintf(path, sizeof path, "%s/%s", basedir, name);
  FILE* f = fopen(path, "r");
  if (f == NULL) return;
  if (fgets(out, (int)size, f) == NULL) out[0] = '\0';
  fclose(f);
  out[strcspn(out, "\r\n")] = '\0';
}

static void write_spectra(const char* dir) {
  const char* exp = getenv("EXPERIMENTDIR");
  const char* caps = getenv("CAPABILITIES");
  /* The event process may have connected the experiment already (libzqsort
   * does at each load); then the connection in place serves. */
  if (exp != NULL && QXsetExperimentPath(exp) == 0) (void)QXconnectExperiment(caps ? caps : "capabilities");
  char name[400];
  for (int k = 0; k < nspec; ++k) {
    snprintf(name, sizeof name, "%s/e%d", dir, k);
    if (QXwrite1dSpectrum(name, 0, CHANNELS, spec1d + (size_t)k * CHANNELS, 4) != 0)
      printf("countsort: %s: %s\n", name, QXerrorMessage(QXerrno));
  }
  snprintf(name, sizeof name, "%s/ee", dir);
  if (QXwrite2dSpectrum(name, 0, 256, 0, 256, spec2d, 4) != 0)
    printf("countsort: %s: %s\n", name, QXerrorMessage(QXerrno));
}

static void forget(void) {
  memset(spec1d, 0, (size_t)nspec * CHANNELS * sizeof *spec1d);
  memset(spec2d, 0, sizeof spec2d);
  items = events = blocks = sum = squares = 0;
  memset(per_label, 0, sizeof per_label);
}

static void at_end(void) {
  char path[300], dir[200];
  snprintf(path, sizeof path, "%s/countsort.out", basedir);
  FILE* f = fopen(path, "w");
  if (f != NULL) {
    fprintf(f, "blocks %llu\nevents %llu\nitems %llu\nsum %llu\nsquares %llu\n", (unsigned long long)blocks,
            (unsigned long long)events, (unsigned long long)items, (unsigned long long)sum,
            (unsigned long long)squares);
    for (int l = 0; l < 4096; ++l)
      if (per_label[l] != 0) fprintf(f, "label %d %llu\n", l, (unsigned long long)per_label[l]);
    fclose(f);
  }
  read_setting("countsort.spectra", dir, sizeof dir);
  if (dir[0] != '\0') write_spectra(dir);
}

/* The sort's commands, answered while the code is held (the host's). */
int check_commands(void);
static void answer_commands(void) { (void)check_commands(); }

int event_init(void) {
  char text[32];
  read_setting("countsort.nspec", text, sizeof text);
  if (text[0] != '\0') nspec = atoi(text);
  if (nspec < 1 || nspec > MAXSPEC) return 2;
  read_setting("countsort.delay", text, sizeof text);
  delay_us = (unsigned)atoi(text);
  read_setting("countsort.rewind", text, sizeof text);
  rewind_at = atol(text);
  rewound = 0;
  read_setting("countsort.hold", text, sizeof text);
  holds = text[0] != '\0';
  given = 0;
  free(spec1d);
  spec1d = calloc((size_t)nspec * CHANNELS, sizeof *spec1d);
  if (spec1d == NULL) return 3;
  forget();
  flush_hook_add(at_end);
  return 0;
}

int event_exec(void) {
  while (get_block() != NULL) {
    if (holds) hold_at(basedir, "countsort", ++given, answer_commands);
    ++blocks;
    blocks_input[current_stream - 1] += 1;
    const uint16_t* p = (const uint16_t*)eventptr;
    const uint16_t* const end = (const uint16_t*)eventend;
    /* The counts of a block are kept in locals (the stores into the arrays
     * cannot then make the loop reload them). */
    uint64_t n_items = items, n_events = events, s = sum, sq = squares;
    uint32_t* const s1 = spec1d;
    const unsigned n = (unsigned)nspec;
    while (p + 2 <= end && p[0] == 0xFFFF && p[1] != 0) {
      const uint16_t* const next = p + p[1] / 2;
      if (next > end || p[1] < 4) break;
      ++n_events;
      for (const uint16_t* q = p + 2; q + 2 <= next; q += 2) {
        const unsigned label = q[0] & 0x3FFF, value = q[1];
        const uint64_t key = ((uint64_t)label << 16) | value;
        ++n_items;
        s += key;
        sq += key * key;
        ++per_label[label & 4095];
        ++s1[(size_t)(label % n) * CHANNELS + (value >> 4)];
        ++spec2d[(label & 255) * 256 + (value >> 8)];
      }
      p = next;
    }
    items = n_items;
    events = n_events;
    sum = s;
    squares = sq;
    events_input[current_stream - 1] = (int64_t)events;
    if (pass_through) pass_block();
    if (delay_us != 0) wait_abit(delay_us % 1000000u, delay_us / 1000000u);
    if (!rewound && rewind_at > 0 && (long)blocks == rewind_at) {
      rewound = 1;
      forget();
      rewind_files();
    } else if (take_flag_file("countsort.rewindnow")) {
      forget();
      rewind_files();
    }
  }
  /* The scheduler's flush has run the end-of-sort hook. */
  return 0;
}
