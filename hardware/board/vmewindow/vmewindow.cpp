// The Vmewindow package: single VME cycles on the board's bus as plain
// memory accesses inside three master windows (A32, A24, A16) mapped at
// load.  The command's address modifier selects the window; every access
// through a window uses the modifier the window was made with.  Addresses
// outside the selected window are refused; a modifier that selects no
// window reads all ones and writes nothing.
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "libvme.h"
#include "tclhw.h"
#include "vme_args.h"

namespace {

vme_bus_handle_t VMEHandle = nullptr;

uint64_t VMEA32VMEBase = 0;
uint8_t* VMEA32Base = nullptr;
uint32_t VMEA32Size = 0x5800000;
uint64_t VMEA24VMEBase = 0;
uint8_t* VMEA24Base = nullptr;
uint32_t VMEA24Size = 0x1000000;
uint64_t VMEA16VMEBase = 0;
uint8_t* VMEA16Base = nullptr;
uint32_t VMEA16Size = 0x10000;

bool mapped = false;

struct Window {
  const char* name;
  uint64_t& vme_base;
  uint8_t*& base;
  uint32_t& size;
  int modifier;
  int max_width;
  int selectors[4];
};

Window windows[] = {
    {"A32", VMEA32VMEBase, VMEA32Base, VMEA32Size, VME_A32UD, VME_CTL_MAX_DW_32, {0x09, 0x0A, 0x0D, 0x0E}},
    {"A24", VMEA24VMEBase, VMEA24Base, VMEA24Size, VME_A24UD, VME_CTL_MAX_DW_32, {0x39, 0x3A, 0x3D, 0x3E}},
    {"A16", VMEA16VMEBase, VMEA16Base, VMEA16Size, VME_A16U, VME_CTL_MAX_DW_16, {0x29, 0x2D, 0x29, 0x2D}},
};

// The window a modifier selects, or null.
const Window* select(uint32_t modifier) {
  for (const Window& w : windows)
    for (int s : w.selectors)
      if (static_cast<uint32_t>(s) == modifier) return &w;
  return nullptr;
}

bool inside(const Window& w, uint32_t address, int width) {
  return address >= w.vme_base && address - w.vme_base + static_cast<uint64_t>(width) <= w.size;
}

// The window's memory for an access of `width` bytes, or null.
volatile uint8_t* place(uint32_t address, uint32_t modifier, int width) {
  const Window* w = select(modifier);
  if (w == nullptr || w->base == nullptr || !inside(*w, address, width)) return nullptr;
  return w->base + (address - w->vme_base);
}

// Bus words need not be aligned in the window.
typedef uint16_t __attribute__((aligned(1))) u16_any;
typedef uint32_t __attribute__((aligned(1))) u32_any;

uint32_t VME_Read8(uint32_t address, uint32_t modifier) {
  volatile uint8_t* p = place(address, modifier, 1);
  return p ? *p : 0xFF;
}
uint32_t VME_Read16(uint32_t address, uint32_t modifier) {
  volatile uint8_t* p = place(address, modifier, 2);
  return p ? *reinterpret_cast<volatile u16_any*>(p) : 0xFFFF;
}
uint32_t VME_Read32(uint32_t address, uint32_t modifier) {
  volatile uint8_t* p = place(address, modifier, 4);
  return p ? *reinterpret_cast<volatile u32_any*>(p) : 0xFFFFFFFFu;
}
int VME_Write8(uint32_t address, uint32_t modifier, uint32_t data) {
  if (volatile uint8_t* p = place(address, modifier, 1)) *p = static_cast<uint8_t>(data);
  return 0;
}
int VME_Write16(uint32_t address, uint32_t modifier, uint32_t data) {
  if (volatile uint8_t* p = place(address, modifier, 2)) *reinterpret_cast<volatile u16_any*>(p) = static_cast<uint16_t>(data);
  return 0;
}
int VME_Write32(uint32_t address, uint32_t modifier, uint32_t data) {
  if (volatile uint8_t* p = place(address, modifier, 4)) *reinterpret_cast<volatile u32_any*>(p) = data;
  return 0;
}

// A selected window must hold the whole access.
bool addressable(const vme_args::Args& a) {
  const Window* w = select(a.modifier);
  return w == nullptr || inside(*w, a.address, a.width);
}

int rdVMECmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  vme_args::Args a;
  if (!vme_args::parse(vme_args::Cycle::read, argc, argv, a) || !addressable(a)) return tclhw::fail_bare(interp);
  uint32_t data = a.width == 1 ? VME_Read8(a.address, a.modifier)
                  : a.width == 2 ? VME_Read16(a.address, a.modifier)
                                 : VME_Read32(a.address, a.modifier);
  return tclhw::answer(interp, "%d 0x%x", 0, data);
}

int wtVMECmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  vme_args::Args a;
  if (!vme_args::parse(vme_args::Cycle::write, argc, argv, a) || !addressable(a)) return tclhw::fail_bare(interp);
  if (a.width == 1) VME_Write8(a.address, a.modifier, a.data);
  else if (a.width == 2) VME_Write16(a.address, a.modifier, a.data);
  else VME_Write32(a.address, a.modifier, a.data);
  return tclhw::answer(interp, "%d", 0);
}

// The block commands check their options but make no bus cycle: the
// status -1 says so, and a read lists `length` zero words.
int rdblkVMECmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  vme_args::Args a;
  if (!vme_args::parse(vme_args::Cycle::block_read, argc, argv, a)) return tclhw::fail_bare(interp);
  tclhw::Answer out;
  out.printf("%d", -1);
  for (uint32_t i = 0; i < a.length; ++i) out.printf(" 0x%x", 0u);
  return out.done(interp);
}

int wtblkVMECmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  vme_args::Args a;
  if (!vme_args::parse(vme_args::Cycle::block_write, argc, argv, a)) return tclhw::fail_bare(interp);
  return tclhw::answer(interp, "%d", -1);
}

int stVMECmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  return tclhw::answer(interp, "%d mvme5500", 0);
}

constexpr tclhw::Command kCommands[] = {
    {"rdVME", rdVMECmd}, {"wtVME", wtVMECmd}, {"rdblkVME", rdblkVMECmd}, {"wtblkVME", wtblkVMECmd}, {"stVME", stVMECmd},
};

// Opens the bus and maps the three windows; false (with the reason on
// standard error) fails the load.
bool map_windows() {
  if (vme_init(&VMEHandle) != 0) {
    std::perror("Error in vme_init");
    return false;
  }
  for (Window& w : windows) {
    vme_master_handle_t window = nullptr;
    char what[64];
    if (vme_master_window_create(VMEHandle, &window, w.vme_base, w.modifier, w.size, w.max_width, nullptr) != 0) {
      std::snprintf(what, sizeof what, "Error in vme_master_window_create for %s", w.name);
      std::perror(what);
      return false;
    }
    void* base = vme_master_window_map(VMEHandle, window, 0);
    if (base == nullptr) {
      std::snprintf(what, sizeof what, "Error in vme_master_window_map for %s", w.name);
      std::perror(what);
      return false;
    }
    w.base = static_cast<uint8_t*>(base);
    tclhw::say("Mapped VME %s address 0x%llx to virtual address 0x%llx for 0x%x bytes\n", w.name,
               static_cast<unsigned long long>(w.vme_base),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(base)), w.size);
  }
  return true;
}

}  // namespace

// Registers the commands, maps the windows (once per process) and provides
// the package; the load fails when the bus or a window cannot be had.
extern "C" int Vmewindow_Init(Tcl_Interp* interp) {
  if (!tclhw::init_stubs(interp)) return TCL_ERROR;
  tclhw::register_commands(interp, kCommands);
  if (!mapped) {
    if (!map_windows()) return TCL_ERROR;
    mapped = true;
  }
  return tclhw::provide(interp, "Vmewindow");
}
