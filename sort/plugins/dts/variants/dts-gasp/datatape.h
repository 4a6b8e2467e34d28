// Selects the dts-gasp build of the tape library (dts_variant.cpp).
#pragma once
#define DTS_BUILD_GASP 1
