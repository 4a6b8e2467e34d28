// The DAQ-control library's state as the tests start from it.
#pragma once

#include "daqcontrol.h"

namespace daqtest {

// Empties the cache and the current server.
inline void reset() {
  DaqCloseSOAPHost();
  for (int i = 0; i < 4; ++i) {
    DaqRemoveSOAP(pDAQsoaps[i]);
    DaqDestroyServer(DAQservers[i]);
  }
  nextServer = 0;
}

}  // namespace daqtest
