// Output routines of the server: standard error, and the message logger
// (class 4, spectrum service) for log lines and, with a negative debug
// mask, for debug lines.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vastrel.h"
#include "vorsk.h"

namespace {

constexpr int kMessageId = 0;
constexpr int kSource = 0;
constexpr int kDebugSeverity = 2;

// Debug lines: at most 255 characters, one trailing line end stripped;
// to the logger when the mask is negative, bit 0x4000 is clear and the
// logger was contacted, else to standard error.
void debug_sink(const char* text) {
  char line[256];
  snprintf(line, sizeof line, "%s", text);
  size_t n = strlen(line);
  const bool had_newline = n > 0 && line[n - 1] == '\n';
  if (had_newline) line[--n] = '\0';
  if (sasDebug < 0 && !(sasDebug & SAS_DEBUG_LOG_ECHO) && sasLogging) {
    msgDefineMessage(kMessageId, MSG_C_SPECTRUM, kDebugSeverity, kSource, line);
    return;
  }
  if (had_newline) {
    line[n] = '\n';
    line[n + 1 < sizeof line ? n + 1 : n] = '\0';
  }
  Report(line);
}

void log_sink(int severity, const char* line) {
  if (!sasLogging) return;
  if (msgDefineMessage(kMessageId, MSG_C_SPECTRUM, severity, kSource, line) == -1) {
    char text[64];
    snprintf(text, sizeof text, "SAS: Couldn't log message (Errno: %d).\n", errno);
    Report(text);
  }
}

}  // namespace

extern "C" {

void Report(const char* text) {
  if (!text) return;
  const size_t n = strlen(text);
  fputs(text, stderr);
  if (n == 0 || text[n - 1] != '\n') fputc('\n', stderr);
  fflush(stderr);
}

void printErr(const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  Report(text);
}

void leave(int status) {
  errno = SASerrno;
  printErr("%s\nSpectrum Access Server Exiting\n", errmsg ? errmsg : "");
  fflush(stdout);
  exit(status);
}

void sasInitLogging(void) {
  sasSetDebugSink(debug_sink);
  sasSetLogSink(log_sink);
  const char* host = getenv("VELMO_MESSAGELOGGER");
  sasLogging = msgInitialise(host) != -1 ? 1 : 0;
  char inserted[300];
  if (sasLogging && host)
    snprintf(inserted, sizeof inserted, " \"%.256s\"", host);
  else if (sasLogging)
    snprintf(inserted, sizeof inserted, " (default)");
  else
    snprintf(inserted, sizeof inserted, " not");
  printf("Message logger%s contacted.\n", inserted);
  fflush(stdout);
}

}  // extern "C"
