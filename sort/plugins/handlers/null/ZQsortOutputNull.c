/* ZQsortOutputNull, the output plug-in a sort's output stream loads when no
 * other is named: it takes every block and writes nothing, so that a sort
 * without output runs through.  It serves any NULL, DISC or NET record. */
#include "sort_output_plugin.h"

int output_handler_init(int stream) {
  (void)stream;
  output_handler_type = NULL_HANDLER;
  return 1;
}

int output_handler_open(int stream) {
  (void)stream;
  return 0;
}

int output_handler_write(int stream, void* buffer, int bytes) {
  (void)stream;
  (void)buffer;
  return bytes;
}

int output_handler_close(int stream) {
  (void)stream;
  return 0;
}

int output_handler_flush(int stream) {
  (void)stream;
  return 0;
}

int output_handler_setpos(int stream, int position) {
  (void)stream;
  (void)position;
  return 1;
}

int output_handler_command(int command, char* text) {
  (void)command;
  (void)text;
  return 1;
}
