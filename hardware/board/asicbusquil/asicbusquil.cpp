// The AsicbusQuil package: 8-bit registers of the ASICs on the board's I2C
// buses, through i2c-dev (the device, or its simulation chosen by
// PLOSK_I2CDEV).  "-c" gives the bus (bits 8-15) and the ASIC's address
// (bits 0-7); every command opens the bus device, addresses the ASIC,
// transfers one register and closes the device again.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>

#include "i2cdev.h"
#include "tclhw.h"

namespace {

// The slave-address ioctl of i2c-dev the package uses (I2C_SLAVE_FORCE:
// the address is taken even where a kernel driver holds it).
constexpr unsigned long kI2cSlave = 0x0706;

int IICfh = -1;
int32_t XQUILASICVerbose = 0;  // nothing reads it

struct Request {
  uint32_t id = 0;
  uint32_t reg = 0;
  uint32_t count = 1;  // accepted; one register is always transferred
  uint32_t value = 0;
  bool has_value = false;
};

void choose_backend() {
  static bool chosen = false;
  if (chosen) return;
  chosen = true;
  const int b = tclhw::choose_backend_or_first("PLOSK_I2CDEV", {"device", "simulated"});
  i2cdev::select(b == 1 ? i2cdev::Backend::simulated : i2cdev::Backend::device);
}

// The options; TCL_OK or the failure.  Words that are no option and
// letters not taken fail with the Get message in both commands.
int parse(Tcl_Interp* interp, int argc, const char* argv[], bool set, const char* name, Request& r) {
  const tclhw::Options status = tclhw::parse_options(argc, argv, 1, [&](char letter, const char* value) {
    const auto v = static_cast<uint32_t>(tclhw::to_integer(value));
    switch (letter) {
      case 'c': r.id = v; break;
      case 'a': r.reg = v; break;
      case 'l': r.count = v; break;
      case 'v':
        if (!set) return false;
        r.value = v;
        r.has_value = true;
        break;
      default: return false;
    }
    return true;
  });
  if (status == tclhw::Options::bad_parameter) return tclhw::bad_parameter(interp, "XQUILASIC_Get");
  if (status != tclhw::Options::ok) return tclhw::bad_value(interp, name);
  // An 8-bit bus number beside the 8-bit address, and a register byte:
  // wider values would reach another bus or register.  (The slave ioctl
  // refuses addresses beyond 7 bits.)
  if (r.id > 0xFFFF || r.reg > 0xFF) return tclhw::bad_value(interp, name);
  if (set && !r.has_value) return tclhw::no_data(interp, name);
  return TCL_OK;
}

void disconnect() {
  if (IICfh != -1) i2cdev::close(IICfh);
  IICfh = -1;
}

// Opens the bus of `id` and addresses its ASIC.
bool connect(Tcl_Interp* interp, uint32_t id) {
  char device[32];
  std::snprintf(device, sizeof device, "/dev/i2c/%u", (id >> 8) & 0xFF);
  if (IICfh != -1) return true;
  choose_backend();
  IICfh = i2cdev::open(device, O_RDWR);
  if (IICfh < 0) {
    IICfh = -1;
    tclhw::fail(interp, "Cannot connect to I2C Master Device %s", device);
    return false;
  }
  if (i2cdev::ioctl(IICfh, kI2cSlave, id & 0xFF) < 0) {
    disconnect();
    tclhw::fail(interp, "Cannot set I2C address");
    return false;
  }
  return true;
}

int XQUILASIC_GetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Request r;
  r.id = 0x0050;
  if (parse(interp, argc, argv, false, "XQUILASIC_Get", r) != TCL_OK) return TCL_ERROR;
  if (!connect(interp, r.id)) return TCL_ERROR;
  const uint8_t reg = static_cast<uint8_t>(r.reg);
  if (i2cdev::write(IICfh, &reg, 1) != 1) {
    disconnect();
    return tclhw::fail(interp, "I2C write failed");
  }
  uint8_t byte = 0;
  const ssize_t n = i2cdev::read(IICfh, &byte, 1);
  if (n != 1) {
    disconnect();
    return tclhw::fail(interp, "XQUILASIC_Get: Unable to read I2C data (0x%x 0x%x)", static_cast<uint32_t>(n), r.reg);
  }
  disconnect();
  return tclhw::answer(interp, "%d 0x%x", static_cast<int>(n), byte);
}

int XQUILASIC_SetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Request r;
  if (parse(interp, argc, argv, true, "XQUILASIC_Set", r) != TCL_OK) return TCL_ERROR;
  if (!connect(interp, r.id)) return TCL_ERROR;
  const uint8_t bytes[2] = {static_cast<uint8_t>(r.reg), static_cast<uint8_t>(r.value)};
  const ssize_t n = i2cdev::write(IICfh, bytes, 2);
  disconnect();
  if (n != 2)
    return tclhw::fail(interp, "XQUILASIC_Get: Unable to write I2C data (0x%x 0x%x)", static_cast<uint32_t>(n), r.reg);
  return tclhw::answer_zero(interp);
}

int XQUILASIC_VerboseCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return tclhw::verbose_command(interp, argc, argv, XQUILASICVerbose);
}

constexpr tclhw::Command kCommands[] = {
    {"AsicbusQuil_Verbose", XQUILASIC_VerboseCmd},
    {"AsicbusQuil_Get", XQUILASIC_GetCmd},
    {"AsicbusQuil_Set", XQUILASIC_SetCmd},
};

tclhw::Package package{"AsicbusQuil", "AsicbusQuil package 1.0", kCommands, nullptr};

}  // namespace

// No device is opened at load.
extern "C" int Asicbusquil_Init(Tcl_Interp* interp) { return tclhw::load_banner_first(interp, package); }
