// The VME master-window calls of the board's bus library that the
// Vmewindow package makes: open the bus, create a master window of a VME
// address range with one address modifier, map it into the process.
// Calls that fail return -1 (or a null address) with errno set.
//
// This build has no VME bus: the windows are simulated (caenvme-like
// memory that reads 0 until written, one store per window).  The scenario
// file "libvme.scenario" of the simulation folder (devsim.h) can make a
// call fail, one item per line:
//
//   fail init                 vme_init fails (ENODEV)
//   fail create MODIFIER      creating the window of that modifier fails
//   fail map MODIFIER         mapping it gives a null address
//
// The journal "libvme.journal" gets a line per call.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct vme_bus* vme_bus_handle_t;
typedef struct vme_master_window* vme_master_handle_t;

// Address modifiers of the windows.
enum {
  VME_A32UD = 0x09,
  VME_A24UD = 0x39,
  VME_A16U = 0x29,
};

// The widest data cycle a window may use.
enum {
  VME_CTL_MAX_DW_16 = 0x10,
  VME_CTL_MAX_DW_32 = 0x20,
};

int vme_init(vme_bus_handle_t* bus);
int vme_master_window_create(vme_bus_handle_t bus, vme_master_handle_t* window, uint64_t vme_address,
                             int modifier, size_t size, int flags, void* physical_address);
void* vme_master_window_map(vme_bus_handle_t bus, vme_master_handle_t window, int flags);

}
