// Selects the dts-in2p3 build of the tape library (dts_variant.cpp).
#pragma once
#define DTS_BUILD_IN2P3 1
