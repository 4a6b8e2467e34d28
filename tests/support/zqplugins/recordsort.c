/* A user sort code that records every event block it is given (built as
 * ZQsortEvent.so in lib/zqrecord/), for conservation tests of the input
 * plug-ins through the real sort: each block get_block gives is appended to
 * "recordsort.part" in the sort directory as a 32-bit length in bytes
 * (this machine's order) and the bytes from eventptr to eventend, as the
 * user code sees them.  The end of the sort (its flush hook) renames the
 * file "recordsort.out", so that a test reads it only once it is whole.
 * It reads no event itself: the test parses the blocks by the rules of the
 * format under test.  Each block counts in the event statistics' blocks
 * read; "recordsort.delay" in the sort directory, when present at set-up,
 * holds microseconds the code waits after each block (tests that stop a
 * sort half-way).  "recordsort.hold", when present at set-up, holds the code
 * with a block it was given, before it records it (hold_file.h: the k-th
 * block since set-up), answering the sort's commands meanwhile.  "recordsort.rewindnow", when it appears, makes the
 * code forget what it recorded and rewind the input (rewind_files, as the
 * gain matching does) after the next block; the file is removed. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include "hold_file.h"
#include "sort_user.h"

int autogain_period = 0;
int perform_autogain(void) { return 0; }

static FILE* record;
static unsigned delay_us;
static int holds;  /* "recordsort.hold" was there at set-up */
static long given; /* blocks given since set-up */

static void path_of(const char* name, char* out, size_t size) { snprintf(out, size, "%s/%s", basedir, name); }

static void at_end(void) {
  char part[300], done[300];
  path_of("recordsort.part", part, sizeof part);
  path_of("recordsort.out", done, sizeof done);
  if (record != NULL) {
    if (fclose(record) != 0) printf("recordsort: closing %s failed\n", part);
    record = NULL;
  }
  if (rename(part, done) != 0) printf("recordsort: cannot rename %s\n", part);
}

/* The sort's commands, answered while the code is held (the host's). */
int check_commands(void);
static void answer_commands(void) { (void)check_commands(); }

int event_init(void) {
  char part[300];
  path_of("recordsort.part", part, sizeof part);
  if (record != NULL) fclose(record);
  record = fopen(part, "wb");
  if (record == NULL) return 2;
  char path[300], text[32] = "";
  path_of("recordsort.delay", path, sizeof path);
  FILE* f = fopen(path, "r");
  if (f != NULL) {
    if (fgets(text, sizeof text, f) == NULL) text[0] = '\0';
    fclose(f);
  }
  delay_us = (unsigned)atoi(text);
  path_of("recordsort.hold", path, sizeof path);
  holds = access(path, F_OK) == 0;
  given = 0;
  flush_hook_add(at_end);
  return 0;
}

int event_exec(void) {
  char rewind_now[300];
  path_of("recordsort.rewindnow", rewind_now, sizeof rewind_now);
  while (get_block() != NULL) {
    if (holds) hold_at(basedir, "recordsort", ++given, answer_commands);
    const char* from = (const char*)eventptr;
    const char* to = (const char*)eventend;
    const uint32_t n = to > from ? (uint32_t)(to - from) : 0;
    if (record != NULL && (fwrite(&n, sizeof n, 1, record) != 1 || fwrite(from, 1, n, record) != n))
      printf("recordsort: write failed\n");
    blocks_input[current_stream - 1] += 1;
    if (delay_us != 0) wait_abit(delay_us % 1000000u, delay_us / 1000000u);
    if (unlink(rewind_now) == 0) {
      if (record != NULL && (fflush(record) != 0 || ftruncate(fileno(record), 0) != 0))
        printf("recordsort: forgetting the record failed\n");
      if (record != NULL) rewind(record);
      rewind_files();
    }
  }
  return 0;
}
