// Selects the dts-venla build of the tape library (dts_variant.cpp).
#pragma once
#define DTS_BUILD_VENLA 1
