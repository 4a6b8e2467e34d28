// The scheduler's command thread.
#pragma once

namespace zqsched {

// Serves handler messages, SOAP requests and queue commands until close-down.
void* command_thread(void*);

}  // namespace zqsched
