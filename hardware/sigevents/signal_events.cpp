// The named signal events and the failure reports (signal_events.h).
#include "signal_events.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vorsk.h"

namespace plosk::sigevents {

namespace {

constexpr int kClass = 9, kError = 5;

}  // namespace

void error_report(const char* what, int code, const std::string& text, bool log) {
  char line[256];
  std::snprintf(line, log ? 160 : 255, "%s failed with error %d: %s\n", what, code, text.c_str());
  std::fputs(line, stdout);
  std::fflush(stdout);
  if (log) {
    line[std::strcspn(line, "\n")] = '\0';
    msgDefineMessage(0, kClass, kError, 0, line);
  }
}

void win_error_report(const char* what) {
  const uint32_t e = win::GetLastError();
  error_report(what, static_cast<int>(e), win::ErrorText(e));
}

void SignalEvents::create() {
  std::printf("Creating Signal Events\n");
  static const char* const kinds[3] = {"INT", "USR1", "USR2"};
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    char name[64], what[64];
    std::snprintf(name, sizeof name, "Sig%d_%s", static_cast<int>(getpid()), kinds[i]);
    events_[i] = win::CreateEvent(false, false, name);
    if (!events_[i]) {
      std::snprintf(what, sizeof what, "Creating event Sig%s", kinds[i]);
      win_error_report(what);
      ok = false;
    }
  }
  std::printf(ok ? "Done\n" : "Finished with errors\n");
  std::fflush(stdout);
}

Signal SignalEvents::wait() {
  win::HANDLE present[3];
  Signal number[3];
  uint32_t n = 0;
  for (int i = 0; i < 3; ++i) {
    if (events_[i]) {
      present[n] = events_[i];
      number[n++] = static_cast<Signal>(i + 1);
    }
  }
  if (n == 0) {
    usleep(1000);
    return kNone;
  }
  const uint32_t r = win::WaitForMultipleObjects(n, present, false, 1);
  if (r == win::WAIT_TIMEOUT) return kNone;
  if (r == win::WAIT_FAILED || r >= n) {
    win_error_report("wait error");
    return kNone;
  }
  return number[r];
}

void SignalEvents::close() {
  for (win::HANDLE& h : events_) {
    if (h) win::CloseHandle(h);
    h = nullptr;
  }
}

}  // namespace plosk::sigevents
