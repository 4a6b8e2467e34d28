// The shared objects between the Lumenctl package and the laser DAQ driver:
// the control block and queue mappings, two events and three semaphores.
// Whichever side comes first creates them; the other opens them.
#pragma once

#include <cstdint>

#include "laser_statics.h"
#include "win.h"

namespace plosk::laser {

struct Link {
  win::HANDLE statics_map = nullptr;
  win::HANDLE queue_map = nullptr;
  LaserStatics* statics = nullptr;
  unsigned char* queue = nullptr;
  win::HANDLE run_event = nullptr;   // "/Run_Sem"
  win::HANDLE data_event = nullptr;  // "/Data_Sem"
  win::HANDLE command = nullptr;     // "/Cmnd_Sem"
  win::HANDLE control = nullptr;     // "/Ctrl_Sem"
  win::HANDLE state = nullptr;       // "/State_Sem"
};

enum class AttachStep { done, create_mapping, map_view, sync_objects };

// Maps "SHM_Statics" and "SHM_Queue" (creating them when missing); opens the
// synchronisation objects when the control block says they exist, else
// creates them and records that in the block.  On failure the step that
// failed, with its error in win::GetLastError(); what was attached stays
// in `link` (release it with detach).
AttachStep attach(Link& link);
void detach(Link& link);

}  // namespace plosk::laser
