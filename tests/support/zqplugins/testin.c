/* A test input plug-in for the sort's input process.  It binds every host
 * function and global an input plug-in may use (so that loading it with
 * immediate binding fails when the host lacks one), calls a few of them at
 * init, and serves no data: every open finds nothing to read.
 *
 * Plug-in commands (i command n text): "crash" dereferences a null pointer
 * inside the entry; "fpe" divides by zero; any other text is answered 1 and
 * replaced by "testin <text>".  Built as testin.so, as testin_noinit.so
 * without input_handler_init, and as testin_noread.so without
 * input_handler_read and the translator entries (a plug-in of neither
 * input contract). */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "sort_input_plugin.h"
#include "faults.h"

__attribute__((used)) static const void* const host_symbols[] = {
    (const void*)&sort_cntl,          (const void*)&basedir,
    (const void*)&input_run_state,    (const void*)&input_handler_type,
    (const void*)&input_streams_supported_by_handler, (const void*)&input_deferred_close,
    (const void*)&native_handler,     (const void*)&translated_block_hwm,
    (const void*)&inbuf,              (const void*)&inptr,
    (const void*)&inend,              (const void*)&input_buffer_address,
    (const void*)&goodevents,         (const void*)&badevents,
    (const void*)&goodblocks,         (const void*)&badblocks,
    (const void*)&input_goodevents_translated, (const void*)&input_badevents_translated,
    (const void*)&input_eof_reached,  (const void*)&input_eof_code,
    (const void*)&translator_eof_reached, (const void*)&input_restart,
    (const void*)&input_blocks_read,  (const void*)&discfd,
    (const void*)&cz_compressed,      (const void*)&input_get_next_block,
    (const void*)&input_return_block, (const void*)&discfileopen,
    (const void*)&discfileread,       (const void*)&discfileclose,
    (const void*)&dts_get_bailout_status, (const void*)&sort_message,
    (const void*)&print_lines,        (const void*)&byteswap,
    (const void*)&wait_abit,          (const void*)&wait_msecs};

#ifndef TEST_NO_INIT
int input_handler_init(void) {
  unsigned short w = 0x0102;
  byteswap(&w, 1, 2);
  wait_msecs(0);
  wait_abit(0, 0);
  char line[200];
  snprintf(line, sizeof line, "Test input handler loaded: base %s, bailout %d, swap %04x, hwm %d\n", basedir,
           dts_get_bailout_status(), w, translated_block_hwm);
  sort_message(line, 1);
  input_handler_type = DISC_HANDLER;
  return 1;
}
#endif

int input_handler_open(int stream) {
  printf("testin: open stream %d\n", stream);
  return 1;
}

#ifndef TEST_NO_READ
int input_handler_read(int stream, void* buffer, int* data_offset) {
  (void)stream;
  (void)buffer;
  *data_offset = 0;
  return 0;
}
#endif

int input_handler_close(int stream, int mode) {
  printf("testin: close stream %d mode %d\n", stream, mode);
  return 0;
}

int input_handler_setpos(int stream, int block) {
  printf("testin: setpos stream %d block %d\n", stream, block);
  return 0;
}

int input_handler_flush(int stream, int mode) {
  printf("testin: flush stream %d mode %d\n", stream, mode);
  fflush(stdout);
  return 0;
}

int input_handler_command(int command, char* text) {
  if (strcmp(text, "crash") == 0) fault_segv(command);
  if (strcmp(text, "fpe") == 0) return fault_fpe(command);
  char copy[200];
  snprintf(copy, sizeof copy, "%s", text);
  snprintf(text, 256, "testin %s", copy);
  return 1;
}

#ifndef TEST_NO_READ
int tarquen_translator_init(void) { return 0; }

int tarquen_translator(int stream, short* out, short* outend) {
  (void)out;
  (void)outend;
  return input_get_next_block(stream);
}
#endif
