// Selects the dts-raw build of the tape library (dts_variant.cpp).
#pragma once
#define DTS_BUILD_RAW 1
