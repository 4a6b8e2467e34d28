// The scheduler's command thread.
#pragma once

namespace zqsched {

// Serves handler messages and queue commands until close-down.
void* command_thread(void*);

}  // namespace zqsched
