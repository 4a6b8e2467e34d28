// Selects the dts-gsphere build of the tape library (dts_variant.cpp).
#pragma once
#define DTS_BUILD_GSPHERE 1
