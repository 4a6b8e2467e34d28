// The VKNIAccess package: the control byte of the VKN interface module, read
// and written over TCP, and its status and version bytes.  Each command is
// one short frame (C0 A8 00 01, a 16-bit big-endian count of the bytes that
// follow, the function byte) and, for the read commands, a one-byte reply.
#include <algorithm>
#include <array>
#include <cstdint>

#include "tclhw.h"
#include "xport.h"
#include "xport_package.h"

namespace {

xport_package::ModuleLink module;

enum Function : uint8_t { kWriteControl = 1, kReadControl = 2, kStatus = 3, kVersion = 4 };

// Holds a frame and afterwards the reply.
std::array<uint8_t, 16> buffer{};

// Sends the frame of `function` (with `value` for a write) and receives
// `reply` bytes; the library's code.
int exchange(uint8_t function, uint8_t value, int reply) {
  const bool write = function == kWriteControl;
  const uint8_t frame[] = {0xC0, 0xA8, 0x00, 0x01, 0x00, static_cast<uint8_t>(write ? 2 : 1), function, value};
  const size_t length = write ? 8 : 7;
  std::copy(frame, frame + length, buffer.begin());
  int n = static_cast<int>(length);
  return XportTxData(buffer, &n, reply);
}

int VKNI_ConfigureCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return module.configure(interp, argc, argv, "VKNI_Configure");
}

int VKNI_InitCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  return module.init(interp, "VKNI");
}

int VKNI_VerboseCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return tclhw::verbose_command(interp, argc, argv, module.verbose);
}

int VKNI_WriteControlCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc != 2) return tclhw::wrong_count(interp, "VKNI_Control");
  const auto value = static_cast<uint8_t>(tclhw::to_integer(argv[1]));
  const int rc = exchange(kWriteControl, value, 0);
  if (rc != 0) return tclhw::returned(interp, "VKNI_WriteControl", static_cast<uint32_t>(rc));
  return tclhw::answer_zero(interp);
}

// The read commands ignore any argument words.
int read_byte(Tcl_Interp* interp, uint8_t function, const char* name) {
  const int rc = exchange(function, 0, 1);
  if (rc != 0) return tclhw::returned(interp, name, static_cast<uint32_t>(rc));
  return tclhw::answer(interp, "%u", static_cast<unsigned>(buffer[0]));
}

int VKNI_ReadControlCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  return read_byte(interp, kReadControl, "VKNI_ReadControl");
}
int VKNI_StatusCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  return read_byte(interp, kStatus, "VKNI_Status");
}
int VKNI_VersionCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  return read_byte(interp, kVersion, "VKNI_Version");
}

constexpr tclhw::Command kCommands[] = {
    {"VKNIAccess_Init", VKNI_InitCmd},
    {"VKNIAccess_Verbose", VKNI_VerboseCmd},
    {"VKNIAccess_Configure", VKNI_ConfigureCmd},
    {"VKNIAccess_ReadControl", VKNI_ReadControlCmd},
    {"VKNIAccess_WriteControl", VKNI_WriteControlCmd},
    {"VKNIAccess_Status", VKNI_StatusCmd},
    {"VKNIAccess_Version", VKNI_VersionCmd},
};

tclhw::Package package{"VKNIAccess", "VKNIAccess package 1.0", kCommands, nullptr};

}  // namespace

extern "C" int Vkniaccess_Init(Tcl_Interp* interp) { return tclhw::load(interp, package); }
