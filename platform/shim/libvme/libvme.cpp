// The simulated VME master windows: anonymous memory, reserved lazily, one
// mapping per window.
#include "libvme.h"

#include <sys/mman.h>

#include <cerrno>
#include <set>
#include <string>

#include "devsim.h"

// Carries no state: its address serves as the non-null handle that the later calls check for.
struct vme_bus {
  int dummy = 0;
};

struct vme_master_window {
  uint64_t vme_address = 0;
  int modifier = 0;
  size_t size = 0;
  // Null until the first successful map. Later maps of the same window return this same address,
  // so what was written through an earlier one is still there.
  void* mapped = nullptr;
};

namespace {

devsim::Journal journal("libvme");

struct Failures {
  bool init = false;
  // Address modifiers, not addresses: one entry fails each window created or mapped with that
  // modifier.
  std::set<int64_t> create, map;
};

const Failures& failures() {
  // The scenario is parsed once, by the first call that gets here; later changes to it go unseen.
  static const Failures f = [] {
    Failures f;
    for (const devsim::Line& line : devsim::scenario("libvme")) {
      const auto& w = line.words;
      int64_t m = 0;
      if (w.size() == 2 && w[0] == "fail" && w[1] == "init") f.init = true;
      else if (w.size() == 3 && w[0] == "fail" && w[1] == "create" && devsim::number(w[2], m)) f.create.insert(m);
      else if (w.size() == 3 && w[0] == "fail" && w[1] == "map" && devsim::number(w[2], m)) f.map.insert(m);
      else devsim::refuse("libvme", line, "not understood");
    }
    return f;
  }();
  return f;
}

}  // namespace

extern "C" {

int vme_init(vme_bus_handle_t* bus) {
  if (failures().init) {
    journal.note("init: failed");
    errno = ENODEV;
    return -1;
  }
  static vme_bus the_bus;
  *bus = &the_bus;
  journal.note("init");
  return 0;
}

int vme_master_window_create(vme_bus_handle_t bus, vme_master_handle_t* window, uint64_t vme_address,
                             int modifier, size_t size, int flags, void* physical_address) {
  if (bus == nullptr || window == nullptr || size == 0 || physical_address != nullptr ||
      failures().create.count(modifier)) {
    journal.note("create 0x%llx am 0x%x size 0x%zx flags 0x%x: failed",
                 static_cast<unsigned long long>(vme_address), modifier, size, flags);
    // Bad arguments give EINVAL; a physical address asked for, or a modifier named in the
    // scenario, gives ENOMEM.
    errno = bus == nullptr || window == nullptr || size == 0 ? EINVAL : ENOMEM;
    return -1;
  }
  *window = new vme_master_window{vme_address, modifier, size, nullptr};
  journal.note("create 0x%llx am 0x%x size 0x%zx flags 0x%x", static_cast<unsigned long long>(vme_address),
               modifier, size, flags);
  return 0;
}

void* vme_master_window_map(vme_bus_handle_t bus, vme_master_handle_t window, int flags) {
  // The null test of the window must come first, since the scenario lookup reads its modifier.
  if (bus == nullptr || window == nullptr || failures().map.count(window->modifier)) {
    journal.note("map am 0x%x: failed", window ? window->modifier : 0);
    errno = bus == nullptr || window == nullptr ? EINVAL : ENOMEM;
    return nullptr;
  }
  if (window->mapped == nullptr) {
    // MAP_NORESERVE sets no swap aside, so a large window costs just the pages touched. On failure
    // errno is the one mmap set and the window stays unmapped, so a later call tries again.
    void* p = mmap(nullptr, window->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    window->mapped = p;
  }
  journal.note("map am 0x%x flags 0x%x", window->modifier, flags);
  return window->mapped;
}

}
