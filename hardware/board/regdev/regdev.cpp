// The register packages of the read-out boards: 32-bit registers of a
// board's register device, register n at byte 4 x n.  One source, built
// once per board (RegdevVesk, RegdevTamby, RegdevQuil, RegdevDroskel); each
// build names its package, the device word of its messages, its device file
// and the device its open-failure message names.  The device is opened by
// the first command and stays open until a transfer fails.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "devsim.h"
#include "tclhw.h"

#ifndef REGDEV_PACKAGE
#error "REGDEV_PACKAGE, REGDEV_WORD, REGDEV_DEVICE, REGDEV_DEVICE_NAMED and REGDEV_INIT name the build"
#endif

namespace {

int XVESK_Handle = -1;
int32_t XVESKVerbose = 0;  // nothing reads it

constexpr const char* kGet = REGDEV_WORD "_Get";
constexpr const char* kSet = REGDEV_WORD "_Set";

// Register n lies at byte 4 x n of a 32-bit offset: higher numbers have no
// register of their own.
constexpr uint32_t kRegisters = 0x40000000;

// The options of Get and Set; TCL_OK or the failure.
int parse(Tcl_Interp* interp, int argc, const char* argv[], bool set, uint32_t& address, uint32_t& data) {
  const char* name = set ? kSet : kGet;
  bool has_address = false, has_data = false;
  const tclhw::Options status = tclhw::parse_options(argc, argv, 1, [&](char letter, const char* value) {
    const auto v = static_cast<uint32_t>(tclhw::to_integer(value));
    if (letter == 'a') address = v, has_address = true;
    else if (letter == 'd' && set) data = v, has_data = true;
    else return false;
    return true;
  });
  if (status != tclhw::Options::ok) return tclhw::options_failed(interp, status, name);
  if (!has_address || address >= kRegisters) return tclhw::bad_value(interp, name);
  if (set && !has_data) return tclhw::no_data(interp, name);
  return TCL_OK;
}

bool connect(Tcl_Interp* interp) {
  if (XVESK_Handle != -1) return true;
  XVESK_Handle = ::open(devsim::device_path(REGDEV_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
  if (XVESK_Handle < 0) {
    XVESK_Handle = -1;
    tclhw::fail(interp, "Unable to connect to %s", REGDEV_DEVICE_NAMED);
    return false;
  }
  return true;
}

// One register transfer; a failure closes the device so that the next
// command opens it again.
int transfer(Tcl_Interp* interp, const char* name, uint32_t address, uint32_t& value, bool write) {
  if (!connect(interp)) return TCL_ERROR;
  const off_t offset = static_cast<off_t>(address) * 4;
  const off_t at = ::lseek(XVESK_Handle, offset, SEEK_SET);
  ssize_t n = -1;
  if (at == offset) n = write ? ::write(XVESK_Handle, &value, 4) : ::read(XVESK_Handle, &value, 4);
  if (at == offset && n == 4) return TCL_OK;
  ::close(XVESK_Handle);
  XVESK_Handle = -1;
  return tclhw::returned(interp, name, static_cast<uint32_t>(at), static_cast<uint32_t>(n));
}

int XVESK_GetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  uint32_t address = 0, data = 0;
  if (parse(interp, argc, argv, false, address, data) != TCL_OK) return TCL_ERROR;
  uint32_t value = 0;
  if (transfer(interp, kGet, address, value, false) != TCL_OK) return TCL_ERROR;
  return tclhw::answer(interp, "0x%x", value);
}

int XVESK_SetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  uint32_t address = 0, data = 0;
  if (parse(interp, argc, argv, true, address, data) != TCL_OK) return TCL_ERROR;
  if (transfer(interp, kSet, address, data, true) != TCL_OK) return TCL_ERROR;
  return tclhw::answer_zero(interp);
}

int XVESK_VerboseCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return tclhw::verbose_command(interp, argc, argv, XVESKVerbose);
}

constexpr tclhw::Command kCommands[] = {
    {REGDEV_PACKAGE "_Verbose", XVESK_VerboseCmd},
    {REGDEV_PACKAGE "_Get", XVESK_GetCmd},
    {REGDEV_PACKAGE "_Set", XVESK_SetCmd},
};

tclhw::Package package{REGDEV_PACKAGE, REGDEV_PACKAGE " package 1.0", kCommands, nullptr};

}  // namespace

// The device is opened by the first command.
extern "C" int REGDEV_INIT(Tcl_Interp* interp) { return tclhw::load_banner_first(interp, package); }
