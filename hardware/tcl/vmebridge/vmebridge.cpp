// The Vmebridge package: single and block VME cycles through a USB or PCI
// VME bridge, and through it to digitisers on four optical links.
//
// An address with bit 31 clear is a bridge address.  With bit 31 set, bits
// 20-23 name the optical link (0 to 3) and bits 16-19 the board on it; the
// cycle goes to that board with the low 16 bits of the address, or, when
// the board cannot be opened, to the bridge with the link and board fields
// and bit 31 cleared.  The bridge and the boards are opened by the first
// command that needs them and stay open until rstVME.
#include <array>
#include <cstdint>
#include <cstring>

#include "caenvme.h"
#include "tclhw.h"
#include "vme_args.h"

namespace {

constexpr int kLinks = 4, kBoardsPerLink = 20;

int32_t bridge_handle = -1;
std::array<std::array<int32_t, kBoardsPerLink>, kLinks> link_handles;
bool started = false;

void firmware_release(int32_t handle, bool always_code) {
  char release[CAENVME_ReleaseSize] = "";
  const int rc = CAENVME_BoardFWRelease(handle, release);
  if (always_code) {
    tclhw::say("CAENVME_BoardFWRelease returns code %d\n", rc);
    tclhw::say("CAENVME firmware release %s\n", release);
  } else if (rc != 0) {
    tclhw::say("CAENVME_BoardFWRelease returns code %d\n", rc);
  } else {
    tclhw::say("CAENVME firmware release %s\n", release);
  }
}

// The bridge's handle, opened if needed: the V2718, else the V1718; -1
// when neither answers.
int32_t open_bridge() {
  if (bridge_handle != -1) return bridge_handle;
  int32_t handle = -1;
  int rc = CAENVME_Init(1, 0, 0, &handle);
  if (rc == 0) {
    tclhw::say("CAENVME_Init connected to V2718\n");
  } else {
    tclhw::say("CAENVME_Init returns code %d for V2718\n", rc);
    rc = CAENVME_Init(0, 0, 0, &handle);
    if (rc != 0) {
      tclhw::say("CAENVME_Init returns code %d for V1718\n", rc);
      tclhw::say("CAENVME_Init cannot find an USB/PCI VME Bridge\n");
      return -1;
    }
    tclhw::say("CAENVME_Init connected to V1718\n");
  }
  bridge_handle = handle;
  firmware_release(handle, false);
  return bridge_handle;
}

// The handle of a digitiser on an optical link, opened if needed; -1 when
// it cannot be opened.
int32_t open_board(int link, int board) {
  int32_t& entry = link_handles[static_cast<size_t>(link)][static_cast<size_t>(board)];
  if (entry != -1) return entry;
  tclhw::say("Looking for CAEN V1724 optical link\n");
  int32_t handle = -1;
  const int rc = CAENVME_Init(1, static_cast<short>(link), static_cast<short>(board), &handle);
  if (rc != 0) {
    tclhw::say("CAENVME_Init link %d board %d returns code %d for V1724\n", link, board, rc);
    return -1;
  }
  tclhw::say("CAENVME_Init link %d board %d connected to V1724\n", link, board);
  firmware_release(handle, true);
  entry = handle;
  return entry;
}

// The handle and the address of a cycle at `address`; false ends the
// command (a link beyond the table, or no bridge).
bool route(uint32_t address, int32_t& handle, uint32_t& cycle_address) {
  handle = -1;
  cycle_address = address;
  if (address & 0x80000000u) {
    const int link = static_cast<int>((address >> 20) & 0xF);
    const int board = static_cast<int>((address >> 16) & 0xF);
    if (link >= kLinks) return false;
    handle = open_board(link, board);
    if (handle != -1) {
      cycle_address = address & 0xFFFF;
      return true;
    }
    cycle_address = address & 0x7F00FFFF;
  }
  handle = open_bridge();
  return handle != -1;
}

// The options, handle and address of a cycle command; false ends it with
// neither a result nor an error code.
bool prepare(vme_args::Cycle cycle, int argc, const char* argv[], vme_args::Args& a, int32_t& handle,
             uint32_t& address) {
  return vme_args::parse(cycle, argc, argv, a) && route(a.address, handle, address);
}

int rdVMECmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  vme_args::Args a;
  int32_t handle;
  uint32_t address;
  if (!prepare(vme_args::Cycle::read, argc, argv, a, handle, address)) return tclhw::fail_bare(interp);
  uint32_t data = 0;
  const int rc = CAENVME_ReadCycle(handle, address, &data, static_cast<int>(a.modifier), a.width);
  return tclhw::answer(interp, "%d 0x%x", rc, data & vme_args::mask(a.width));
}

int wtVMECmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  vme_args::Args a;
  int32_t handle;
  uint32_t address;
  if (!prepare(vme_args::Cycle::write, argc, argv, a, handle, address)) return tclhw::fail_bare(interp);
  const uint32_t data = a.data & vme_args::mask(a.width);
  const int rc = CAENVME_WriteCycle(handle, address, &data, static_cast<int>(a.modifier), a.width);
  return tclhw::answer(interp, "%d", rc);
}

int rdblkVMECmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  vme_args::Args a;
  int32_t handle;
  uint32_t address;
  if (!prepare(vme_args::Cycle::block_read, argc, argv, a, handle, address)) return tclhw::fail_bare(interp);
  std::array<uint8_t, vme_args::kMaxLength * 4> buffer{};
  const int size = static_cast<int>(a.length) * a.width;
  int count = 0;
  const int rc = CAENVME_BlockReadCycle(handle, address, buffer.data(), size, static_cast<int>(a.modifier),
                                        a.width, &count);
  // The library's count never lists more than the buffer holds.
  if (count < 0) count = 0;
  if (count > size) count = size;
  tclhw::Answer out;
  out.printf("%d", rc);
  for (int i = 0; i + a.width <= count; i += a.width) {
    uint32_t word = 0;
    std::memcpy(&word, buffer.data() + i, static_cast<size_t>(a.width));
    out.printf(" 0x%x", word & vme_args::mask(a.width));
  }
  return out.done(interp);
}

int wtblkVMECmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  vme_args::Args a;
  int32_t handle;
  uint32_t address;
  if (!prepare(vme_args::Cycle::block_write, argc, argv, a, handle, address)) return tclhw::fail_bare(interp);
  // The first word is the data, the others are zero.
  std::array<uint8_t, vme_args::kMaxLength * 4> buffer{};
  const uint32_t first = a.data & vme_args::mask(a.width);
  std::memcpy(buffer.data(), &first, static_cast<size_t>(a.width));
  int count = 0;
  const int rc = CAENVME_BlockWriteCycle(handle, address, buffer.data(), static_cast<int>(a.length) * a.width,
                                         static_cast<int>(a.modifier), a.width, &count);
  return tclhw::answer(interp, "%d", rc);
}

int stVMECmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  const int32_t handle = open_bridge();
  if (handle == -1) return tclhw::fail_bare(interp);
  uint8_t record[CAENVME_BusStateSize] = {};
  CAENVME_BusState(handle, record);
  int16_t width;
  uint32_t w0, w4, w8;
  std::memcpy(&width, record + 30, 2);
  std::memcpy(&w0, record + 0, 4);
  std::memcpy(&w4, record + 4, 4);
  std::memcpy(&w8, record + 8, 4);
  return tclhw::answer(interp, "%d Vmebridge %d 0x%x 0x%x 0x%x", 0, width, w0, w4, w8);
}

int rstVMECmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  if (bridge_handle != -1) {
    CAENVME_End(bridge_handle);
    tclhw::say("CAENVME disconnected from V1718/V2718\n");
    bridge_handle = -1;
  }
  for (int l = 0; l < kLinks; ++l) {
    for (int b = 0; b < kBoardsPerLink; ++b) {
      int32_t& entry = link_handles[static_cast<size_t>(l)][static_cast<size_t>(b)];
      if (entry == -1) continue;
      CAENVME_End(entry);
      tclhw::say("CAENVME link %d board %d disconnected from V1724\n", l, b);
      entry = -1;
    }
  }
  return tclhw::answer_zero(interp);
}

constexpr tclhw::Command kCommands[] = {
    {"rdVME", rdVMECmd},       {"wtVME", wtVMECmd}, {"rdblkVME", rdblkVMECmd},
    {"wtblkVME", wtblkVMECmd}, {"stVME", stVMECmd}, {"rstVME", rstVMECmd},
};

void startup() {
  bridge_handle = -1;
  for (auto& link : link_handles) link.fill(-1);
  char release[CAENVME_ReleaseSize] = "";
  const int rc = CAENVME_SwRelease(release);
  if (rc != 0) tclhw::say("CAENVME_SwRelease returns code %d\n", rc);
  else tclhw::say("CAENVME software release %s\n", release);
}

}  // namespace

// Registers the commands and provides the package, then starts (once per
// process: a second interpreter shares the bridge).
extern "C" int Vmebridge_Init(Tcl_Interp* interp) {
  if (!tclhw::init_stubs(interp)) return TCL_ERROR;
  tclhw::register_commands(interp, kCommands);
  const int rc = tclhw::provide(interp, "Vmebridge");
  if (!started) {
    started = true;
    startup();
  }
  return rc;
}
