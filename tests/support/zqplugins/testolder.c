/* A test input plug-in of the older contract (sort_input_older_plugin.h):
 * the seven medium entries, no translator.  Its initialisation stamps the
 * host's four input buffers; its reads answer, one by one, the numbers in
 * the file "testolder.results" of the sort directory (read at each open),
 * then 0.  For an answer n of a whole block (above 28, at most 24 + 65536,
 * n - 28 a multiple of 8) the buffer holds behind its header (n - 28) / 8
 * events of one parameter item each (address k % 16, value 100 * block +
 * k, k counting the events of the block) and the end marker; for any other
 * answer nothing is written.  Medium "NULL". */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define PLOSK_OLDER_INPUT_CONTRACT 1
#include "sort_input_older_plugin.h"

static int results[64];
static int count, next;

int input_handler_init(void) {
  for (int i = 0; i < OLDER_INPUT_BUFFERS; ++i) {
    char* b = input_buffer_address[i];
    if (b == NULL) continue;
    const int16_t one = 1;
    memcpy(b, "QXEVENTD", 8);
    memcpy(b + 12, &one, 2);
    memcpy(b + 14, &one, 2);
  }
  input_handler_type = NULL_HANDLER;
  sort_message("Starting test older input handler ...\n", 0);
  return 1;
}

int input_handler_open(int stream) {
  (void)stream;
  char path[300];
  snprintf(path, sizeof path, "%s/testolder.results", basedir);
  count = next = 0;
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  while (count < 64 && fscanf(f, "%d", &results[count]) == 1) ++count;
  fclose(f);
  return 0;
}

int input_handler_read(int stream, void* buffer) {
  (void)stream;
  if (next >= count) return 0;
  const int n = results[next++];
  if (n > 28 && n <= OLDER_BLOCK_HEADER_BYTES + SORT_EVENT_DATA_BYTES && (n - 28) % 8 == 0) {
    uint16_t* w = (uint16_t*)((char*)buffer + OLDER_BLOCK_HEADER_BYTES);
    for (int k = 0; k < (n - 28) / 8; ++k) {
      *w++ = 0xFFFF;
      *w++ = 8;
      *w++ = (uint16_t)(k % 16);
      *w++ = (uint16_t)(100 * next + k);
    }
    *w++ = 0xFFFF;
    *w = 0;
  }
  return n;
}

int input_handler_close(int stream, int mode) {
  (void)stream, (void)mode;
  return 0;
}
int input_handler_setpos(int stream, int block) {
  (void)stream, (void)block;
  return 0;
}
int input_handler_flush(int stream, int mode) {
  (void)stream, (void)mode;
  return 0;
}
int input_handler_command(int command, char* text) {
  (void)command, (void)text;
  return 1;
}
