// Selects the dts-raw16 build of the tape library (dts_variant.cpp).
#pragma once
#define DTS_BUILD_RAW16 1
