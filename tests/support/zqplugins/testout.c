/* A test output plug-in for the sort's output process, a disc plug-in that
 * writes each block it is given to the file of its stream's output record
 * (relative names in basedir).  Every entry prints "testout: <entry> stream
 * <s>" so that tests can follow the calls.  It binds every host global an
 * output plug-in may use.
 *
 * Record file names that start with "openfail" fail the open; "full" files
 * take two blocks, then fail with ENOSPC; "zero" files answer every write
 * with 0; a write to a "crash" file dereferences a null pointer; a write to
 * a "hang" file sleeps 8 s first (longer than the close-down waits for a
 * stream's thread); a write to a "slow" file sleeps 2 s first (longer than
 * the flush waits for the stream's file to close).  Plug-in commands: "crash" dereferences a null pointer; any other
 * text is answered 1.  Built as testout.so, and as testout_noflush.so
 * without output_handler_flush. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include "sort_output_plugin.h"
#include "faults.h"

__attribute__((used)) static const void* const host_symbols[] = {
    (const void*)&sort_cntl,       (const void*)&basedir,        (const void*)&output_handler_type,
    (const void*)&output_deferred_close, (const void*)&output_run_state, (const void*)&discfd,
    (const void*)&output_file_open, (const void*)&newrunfile,    (const void*)&newdevice,
    (const void*)&revokerunfile,   (const void*)&stream_pid,     (const void*)&sort_message,
    (const void*)&wait_abit,       (const void*)&gzopen,         (const void*)&gzwrite,
    (const void*)&gzclose};

static int written[4];

/* The record's file name, which may fill its field. */
static const char* record_file(int stream) {
  static char name[sizeof sort_cntl->output[0].data_record.file_name + 1];
  memcpy(name, sort_cntl->output[stream - 1].data_record.file_name, sizeof name - 1);
  name[sizeof name - 1] = '\0';
  return name;
}

int output_handler_init(int stream) {
  printf("testout: init stream %d\n", stream);
  output_handler_type = DISC_HANDLER;
  return 1;
}

int output_handler_open(int stream) {
  printf("testout: open stream %d file %s\n", stream, record_file(stream));
  if (strncmp(record_file(stream), "openfail", 8) == 0) {
    errno = ENOENT;
    return -1;
  }
  char path[400];
  const char* name = record_file(stream);
  if (name[0] == '/')
    snprintf(path, sizeof path, "%s", name);
  else
    snprintf(path, sizeof path, "%s/%s", basedir, name);
  discfd[stream - 1] = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  written[stream - 1] = 0;
  return discfd[stream - 1] < 0 ? -1 : 0;
}

int output_handler_write(int stream, void* buffer, int bytes) {
  printf("testout: write stream %d bytes %d\n", stream, bytes);
  const char* name = record_file(stream);
  if (strncmp(name, "zero", 4) == 0) return 0;
  if (strncmp(name, "crash", 5) == 0) fault_segv(bytes);
  if (strncmp(name, "hang", 4) == 0) sleep(8);
  if (strncmp(name, "slow", 4) == 0) sleep(2);
  if (strncmp(name, "full", 4) == 0 && written[stream - 1] >= 2) {
    errno = ENOSPC;
    return -1;
  }
  ssize_t n = write((int)discfd[stream - 1], buffer, (size_t)bytes);
  if (n > 0) ++written[stream - 1];
  return (int)n;
}

int output_handler_close(int stream) {
  printf("testout: close stream %d\n", stream);
  if (discfd[stream - 1] >= 0) close((int)discfd[stream - 1]);
  discfd[stream - 1] = -1;
  return 0;
}

#ifndef TEST_NO_FLUSH
int output_handler_flush(int stream) {
  printf("testout: flush stream %d\n", stream);
  fflush(stdout);
  return 0;
}
#endif

int output_handler_setpos(int stream, int position) {
  printf("testout: setpos stream %d position %d\n", stream, position);
  return position == 0 ? 0 : 1;
}

int output_handler_command(int command, char* text) {
  printf("testout: command %d %s\n", command, text);
  fflush(stdout);
  if (strcmp(text, "crash") == 0) fault_segv(command);
  return 1;
}
