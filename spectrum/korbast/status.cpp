// Status word, error texts and the output routines of the spectrum library.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "korbast.h"
#include "window.h"

extern "C" {

// SASerrno and errmsg change together: sasFail and sasSetError set both, and sasClearStatus resets
// both. SASerrno holds what sas_status_word makes of a code, so sasWriteString masks it with
// 0xFFFF before passing it to sasSetError again.
int32_t SASerrno = 0;
const char* errmsg = "OK";
int32_t sasDebug = 0;
int32_t sasLogging = 0;
const int sasTypeSize[7] = {plosk::spectrum::kTypeSize[0], plosk::spectrum::kTypeSize[1], plosk::spectrum::kTypeSize[2],
                            plosk::spectrum::kTypeSize[3], plosk::spectrum::kTypeSize[4], plosk::spectrum::kTypeSize[5],
                            plosk::spectrum::kTypeSize[6]};

}  // extern "C"

namespace {

// After a failure errmsg points here, so the next failure overwrites the text. A caller that needs
// it longer has to copy it. Texts over 511 characters are cut.
char errmsg_buffer[512];
sasDebugSink debug_sink = nullptr;
sasLogSink log_sink = nullptr;

}  // namespace

extern "C" {

void sasSetDebugSink(sasDebugSink sink) { debug_sink = sink; }
void sasSetLogSink(sasLogSink sink) { log_sink = sink; }

void sasDebugMessage(const char* format, ...) {
  char buffer[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  if (debug_sink) {
    debug_sink(buffer);
  } else {
    fputs(buffer, stdout);
    fflush(stdout);
  }
}

// Joins the parts as "name: text, (detail)" and leaves out those that are null or empty. With
// neither name nor text, the detail stands alone without parentheses.
void sasLogMessage(int severity, const char* name, const char* detail, const char* text) {
  std::string line = name ? name : "";
  if (text && *text) {
    if (!line.empty()) line += ": ";
    line += text;
  }
  if (detail && *detail) {
    if (!line.empty()) {
      line += ", (";
      line += detail;
      line += ")";
    } else {
      line += detail;
    }
  }
  if (sasDebug & SAS_DEBUG_LOG_ECHO) sasDebugMessage("%s\n", line.c_str());
  if (log_sink) log_sink(severity, line.c_str());
}

void sasFail(int32_t code, int severity, const char* name, const char* detail,
             const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(errmsg_buffer, sizeof errmsg_buffer, format, ap);
  va_end(ap);
  errmsg = errmsg_buffer;
  SASerrno = plosk::spectrum::sas_status_word(code);
  // Name and detail reach just the log record; errmsg carries the formatted text alone. The status
  // is set whether or not logging is on.
  if (sasLogging) sasLogMessage(severity, name, detail, errmsg_buffer);
}

void sasClearStatus(void) {
  SASerrno = 0;
  errmsg = "OK";
}

// The time is UTC, as in "05-Mar-2024 07:08:09". The result is a static buffer that the next call
// overwrites.
const char* sasDateString(void) {
  // Formatted by hand so that the month is English whatever the locale and
  // the text always takes 20 characters.
  static char buffer[21];
  static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  const unsigned year = static_cast<unsigned>(tm.tm_year + 1900) % 10000u;
  snprintf(buffer, sizeof buffer, "%02u-%s-%04u %02u:%02u:%02u", static_cast<unsigned>(tm.tm_mday) % 100u,
           months[static_cast<unsigned>(tm.tm_mon) % 12u], year, static_cast<unsigned>(tm.tm_hour) % 100u,
           static_cast<unsigned>(tm.tm_min) % 100u, static_cast<unsigned>(tm.tm_sec) % 100u);
  return buffer;
}

int sasClearMem(void* address, int length) {
  if (sasDebug & SAS_DEBUG_CLEARING) sasDebugMessage("sasClearMem: clearing %p for %d bytes\n", address, length);
  // A negative length would turn into a huge size_t, so it clears nothing, and the call still
  // returns 0.
  if (address && length > 0) memset(address, 0, static_cast<size_t>(length));
  if (sasDebug & SAS_DEBUG_CLEARING) sasDebugMessage("sasClearMem: status %s\n", "OK");
  return 0;
}

}  // extern "C"

// Sets the status without a log record. The text must not be errmsg_buffer itself, since snprintf
// may not read from its own target; sasWriteString passes a copy.
extern "C" void sasSetError(int32_t code, const char* text) {
  snprintf(errmsg_buffer, sizeof errmsg_buffer, "%s", text ? text : "");
  errmsg = errmsg_buffer;
  SASerrno = plosk::spectrum::sas_status_word(code);
}

// The window engine reports through these (window.h).
void sasWindowFailToStatus(int32_t code, const char* text, int severity, const char* name,
                           const char* value) {
  sasFail(code, severity, name ? name : "", value ? value : "", "%s", text ? text : "");
}

void sasWindowDebugLine(const char* line) { sasDebugMessage("%s", line); }
