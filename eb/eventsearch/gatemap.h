// The gate maps of the 2-D gate actions: each action's polygons rasterised
// into a 2-D spectrum of one byte per cell (the number of the gate that
// covers the cell, 0 for none) in the spectra directory's "maps" folder.
#pragma once

#include "inpoly.h"

namespace es {

// Builds the map `file` of rx x ry cells from `ngates` polygons (gates[g]
// with npairs[g] points); rows bx .. rx-1 and columns by .. ry-1 are
// tested.  0, or -1 after the spectrum library's message.
int map2d_create(const char* file, const plosk::gates::window (*gates)[32], const int* npairs, int ngates, int bx,
                 int rx, int by, int ry);

// The spectrum library's last error for `file`, on standard error.
void setup_error(const char* file);

}  // namespace es
