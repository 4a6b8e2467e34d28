/* A test user sort code for the sort's event process, built as
 * ZQsortEvent.so (and as ZQsortEvent_noinit.so without event_init).  It
 * binds every function and global the event process exports to user code
 * (so that loading it with immediate binding fails when the host lacks
 * one).  event_init makes a 64-byte localdata segment; event_exec runs
 * get_block until it returns 0.
 *
 * A file "zqtest_user_init" in basedir steers event_init: a number n makes
 * it fail with n; "segv" or "fpe" makes it fault (at source line 42 of
 * "sortfile"). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sort_user.h"
#include "faults.h"

__attribute__((used)) static const void* const host_symbols[] = {
    (const void*)&get_block,     (const void*)&put_block,          (const void*)&pass_block,
    (const void*)&sort_flush,    (const void*)&flush_hook_add,     (const void*)&rewind_files,
    (const void*)&dummy_event_exec, (const void*)&event_initialise_outhwm, (const void*)&event_flush_buffers,
    (const void*)&wait_output_buffers_free, (const void*)&release_current_input_buffer,
    (const void*)&buffer_status, (const void*)&current_runfile_status, (const void*)&event_sortword_init,
    (const void*)&set_event_pause, (const void*)&event_pause,     (const void*)&do_event_pause,
    (const void*)&event_close_down, (const void*)&create_localdata_segment, (const void*)&matherr,
    (const void*)&sort_message,  (const void*)&print_lines,        (const void*)&byteswap,
    (const void*)&wait_abit,     (const void*)&wait_msecs,         (const void*)&sort_cntl,
    (const void*)&basedir,       (const void*)&simples,            (const void*)&simples_addr,
    (const void*)&groups,        (const void*)&groups_addr,        (const void*)&simples_found,
    (const void*)&groups_found,  (const void*)&TSInEvent,          (const void*)&TS,
    (const void*)&triggers,      (const void*)&trigger_length,     (const void*)&linenumber,
    (const void*)&linenumber_file, (const void*)&maxmemspace,      (const void*)&localdata,
    (const void*)&nthgainblock,  (const void*)&all_gains_found,    (const void*)&nbadspectra,
    (const void*)&trace,         (const void*)&soap_port,          (const void*)&perform_autogain_ptr,
    (const void*)&event_exec_ptr, (const void*)&event_init_ptr,    (const void*)&discspecbase_ptr,
    (const void*)&discspecblocks_ptr, (const void*)&autogain_period_ptr, (const void*)&specnames_ptr,
    (const void*)&eventbuf,      (const void*)&eventstart,         (const void*)&eventptr,
    (const void*)&eventend,      (const void*)&current_stream,     (const void*)&stream,
    (const void*)&pass_through,  (const void*)&outbuf1,            (const void*)&outptr4,
    (const void*)&outhwm2,       (const void*)&outend3,            (const void*)&nblock4,
    (const void*)&out_block_header, (const void*)&stats,           (const void*)&blocks_input,
    (const void*)&blocks_output, (const void*)&events_input,       (const void*)&events_output,
    (const void*)&exec_fptr};

int autogain_period = 0;

int perform_autogain(void) { return 0; }

#ifndef TEST_NO_INIT
int event_init(void) {
  char path[200], how[32] = "";
  snprintf(path, sizeof path, "%s/zqtest_user_init", basedir);
  FILE* f = fopen(path, "r");
  if (f != NULL) {
    if (fscanf(f, "%31s", how) != 1) how[0] = '\0';
    fclose(f);
  }
  linenumber = 42;
  if (strcmp(how, "segv") == 0) fault_segv(1);
  if (strcmp(how, "fpe") == 0) return fault_fpe(1);
  if (atoi(how) != 0) return atoi(how);
  if (localdata == NULL && create_localdata_segment(64) != 0) return 7;
  printf("Test sort code set up: localdata %p\n", localdata);
  return 0;
}
#endif

int event_exec(void) {
  while (get_block() != NULL) {
  }
  printf("Test sort code: event_exec returns\n");
  return 0;
}
