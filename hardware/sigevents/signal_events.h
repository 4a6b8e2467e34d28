// What the Windows console programs of the acquisition computer (execwatch,
// vhsdaq) share: the three named events that stand for the signals INT,
// USR1 and USR2 ("Sig<pid>_INT", "Sig<pid>_USR1", "Sig<pid>_USR2"), and the
// way they report a failed system call.
#pragma once

#include <string>

#include "win.h"

namespace plosk::sigevents {

enum Signal : int { kNone = 0, kInt = 1, kUsr1 = 2, kUsr2 = 3 };

// "%s failed with error %d: %s\n" on standard output; with `log` also to
// the message logger (class 9, severity 5) and cut to 160 characters,
// otherwise to 255.
void error_report(const char* what, int code, const std::string& text, bool log = true);
// The same for the calling thread's last named-object error.
void win_error_report(const char* what);

class SignalEvents {
 public:
  // Creates the events of this process (auto-reset, not set), printing
  // "Creating Signal Events", then "Done" or "Finished with errors"; each
  // failure is reported ("Creating event SigINT" ...) and logged.
  void create();
  // Waits up to 1 ms for one of them: its signal, or kNone (a failed wait
  // is reported as "wait error").
  Signal wait();
  // The events go (the last holder removes them).
  void close();

 private:
  win::HANDLE events_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace plosk::sigevents
