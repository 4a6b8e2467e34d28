// Selects the dts-oakridge build of the tape library (dts_variant.cpp).
#pragma once
#define DTS_BUILD_OAKRIDGE 1
