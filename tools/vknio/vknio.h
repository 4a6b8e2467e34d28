// What the two stand-ins for the event builder's outside workers share:
// attaching the control block and the pools as a worker does, and the
// program's name from the name it was started under.
#pragma once

#include <string>

namespace vknio {

// The last part of argv[0].
std::string program_name(const char* argv0);

// Attaches "/vkncontrol" and the pools, checks the build stamp (exit 8 on a
// mismatch) and records the pid file `pidname`; false after a message when
// the block or the pools cannot be had.
bool attach(const char* task, const char* pidname);

// The worker's state word: read, and answer.
int state(volatile int& word);
void answer(volatile int& word, int value, const char* program);

}  // namespace vknio
