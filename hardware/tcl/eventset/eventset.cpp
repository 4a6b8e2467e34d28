// The Eventset package: `SetEvent name` raises a named event of this
// machine, the way a front-end signals vhsdaq or execwatch
// ("Sig<pid>_USR1" and its siblings).
#include "tclhw.h"
#include "win.h"

namespace {

namespace win = plosk::win;

int SetEvent_Cmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc > 2) return tclhw::fail_bare(interp);
  // Without a name the open fails like that of an unknown name.
  win::HANDLE event = win::OpenEvent(argc > 1 ? argv[1] : "");
  bool ok = event != nullptr && win::SetEvent(event);
  const uint32_t error = win::GetLastError();
  if (event) win::CloseHandle(event);
  if (!ok) {
    tclhw::say("Error %d - %s\n", static_cast<int>(error), win::ErrorText(error).c_str());
    return tclhw::fail_bare(interp);
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

constexpr tclhw::Command kCommands[] = {{"SetEvent", SetEvent_Cmd}};

tclhw::Package package{"Eventset", nullptr, kCommands, nullptr};

}  // namespace

extern "C" int Eventset_Init(Tcl_Interp* interp) { return tclhw::load(interp, package); }
