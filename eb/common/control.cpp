// The control block and the run-state vocabulary.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ebcommon.h"
#include "vorsk.h"

namespace eb {

EBshared* ebsh = nullptr;

int control_space_init() {
  if (ebsh != nullptr) return 1;  // already attached by this process
  ebsh = static_cast<EBshared*>(create_shared_memory(
      "/vkncontrol", reinterpret_cast<void*>(EB_CONTROL_ADDRESS), sizeof(EBshared)));
  return ebsh != nullptr;
}

int control_space_attach() {
  if (ebsh != nullptr) return 0;
  int err = 0;
  ebsh = static_cast<EBshared*>(
      attach_shared_memory("/vkncontrol", reinterpret_cast<void*>(EB_CONTROL_ADDRESS), sizeof(EBshared), &err));
  return ebsh != nullptr ? 0 : err;
}

bool command_accepted(int command, int system) {
  switch (command) {
    case INITIALISE: return system != GOING;
    case GO: return system >= INITIALISED && system != GOING;
    case STOP: return system >= INITIALISED;
    case EXIT: return true;
    default: return false;
  }
}

int state_set(int newstate) {
  if (!command_accepted(newstate, state_read(ebsh->systemState))) return -1;
  state_write(ebsh->new_state, newstate);
  return 0;
}

void version_check(const char* taskname, std::time_t stamp) {
  if (ebsh->version == static_cast<int>(static_cast<uint32_t>(stamp))) return;
  // Printed as the format gives it, with the newline that ctime ends with.
  char when[64];
  std::snprintf(when, sizeof when, "%s", std::ctime(&stamp));
  std::printf("VKN_EB %s version %s MISMATCH\n", taskname, when);
  std::fflush(stdout);
  // The logger takes one line without line ends.
  when[strcspn(when, "\n")] = '\0';
  char text[512];
  std::snprintf(text, sizeof text, "VKN_EB %s version %s MISMATCH", taskname, when);
  logMessage(MSG_S_INFORMATION, "", text, "");
  // A block of version 0 was made just now, by this process: no master has
  // set up an event builder.  What this process made goes again.
  if (ebsh->version == 0)
    std::printf("VKN_EB %s: no event builder runs: VKNmain makes the control block and starts the workers\n",
                taskname);
  remove_created_shared_memory();
  std::fflush(stdout);
  std::exit(8);
}

const char* state_name(int state) { return state >= 0 && state < N_STATES ? eb_run_state_names[state] : "UNKNOWN"; }

}  // namespace eb
