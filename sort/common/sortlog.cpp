// The sort log (the table's `sortlog_file`) and the handler side of the
// handler-to-scheduler message channel.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "peer_text.h"
#include "trusted_files.h"
#include "zqcommon.h"

extern "C" {

int sortlog_OK = 1;

void sort_message(const char* text, int raw) {
  if (text == nullptr) return;
  // The sort's own texts may span lines; any other control character
  // (a carriage return, an escape) is written escaped.  Peer texts reach
  // here only through commands, which hold no control character.
  std::string line = plosk::text::escaped(text, true);
  if (raw == 0) {
    char when[26];
    sort_time_text(when);
    line = std::string(when) + "  " + line;
  }
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  if (sortlog_OK == 0 || sort_cntl == nullptr) return;
  const int key = sort_cntl->zqsort_syssemkey;
  if (sema_lock(key, SYSSEM_LOG_LOCK) != 0) return;  // the sort is gone: standard output only
  char path[sizeof sort_cntl->sortlog_file + 1];
  std::snprintf(path, sizeof path, "%.*s", static_cast<int>(sizeof sort_cntl->sortlog_file),
                sort_cntl->sortlog_file);
  std::string why = "cannot take the rights of the base directory's writer";
  int fd = -1;
  {
    // In the base directory, with the rights of whoever named it.
    plosk::files::FileRights rights(sort_basedir_writer());
    if (rights.ok()) fd = plosk::files::create_file(path, O_WRONLY | O_APPEND, 0644, why);
  }
  if (fd < 0) {
    std::fprintf(stderr, "Opening sortlog: %s\n", why.c_str());
    sortlog_OK = 0;
  } else {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  sema_unlock(key, SYSSEM_LOG_LOCK);
}

namespace {

// The first steps of a message: channel taken, text placed, marked, posted.
int post_message(const char* buffer) {
  if (sort_cntl == nullptr || buffer == nullptr || buffer[0] == '\0') return -1;
  const int key = sort_cntl->zqsort_syssemkey;
  if (sema_wait(key, SYSSEM_CHANNEL_FREE) != 0) return -1;
  std::snprintf(sort_cntl->scheduler_command_message, sizeof sort_cntl->scheduler_command_message, "%s",
                buffer + 1);
  __atomic_store_n(&sort_cntl->scheduler_command_source, 1, __ATOMIC_RELEASE);
  return sema_post(key, SYSSEM_MESSAGE_WAITING);
}

}  // namespace

int send_command(char* buffer) {
  if (post_message(buffer) != 0) return -1;
  const int key = sort_cntl->zqsort_syssemkey;
  if (sema_wait(key, SYSSEM_REPLY_READY) != 0) return -1;
  // The reply is short ("OK", "ERROR"); the caller's buffer holds 256 bytes.
  size_t n = strnlen(sort_cntl->scheduler_response_message, 254);
  std::memcpy(buffer + 1, sort_cntl->scheduler_response_message, n);
  buffer[n + 1] = '\0';
  return sema_post(key, SYSSEM_REPLY_TAKEN);
}

int send_command_nowait(char* buffer) { return post_message(buffer); }

}  // extern "C"
