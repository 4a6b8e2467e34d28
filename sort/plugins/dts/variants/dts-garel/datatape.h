// Selects the dts-garel build of the tape library (dts_variant.cpp).
#pragma once
#define DTS_BUILD_GAREL 1
