// The waits of the tape library and of the tape plug-ins (for a tape to be
// loaded).  ZQSORT_WAIT_DIVISOR (read once) divides every wait, for tests.
// A plug-in's wait is slept in slices of at most a second, the host's run
// state looked at after each, so that a stop, flush or exit ends it at once.
#pragma once

namespace tapewait {

// The divisor of every wait (1 unless ZQSORT_WAIT_DIVISOR says more).
int divisor();

// Sleeps `seconds` (divided); true as soon as `*run_state` is 1 (stopped),
// 6 (flushing) or 7 (exiting) after a slice, else false after the whole wait.
bool wait_unless_stopped(int seconds, const int* run_state);

// True when `state` means that nothing should wait for a tape.
inline bool stopping(int state) { return state == 1 || state == 6 || state == 7; }

}  // namespace tapewait
