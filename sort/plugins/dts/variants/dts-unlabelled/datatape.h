// Selects the dts-unlabelled build of the tape library (dts_variant.cpp).
#pragma once
#define DTS_BUILD_UNLABELLED 1
