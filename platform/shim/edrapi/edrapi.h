// The three calls of the digital-I/O board library that the Muxport package
// makes: find the board, read and write one of its 8-bit ports.
//
// This build has no board: the library drives a simulated board wired to a
// simulated MPX device (edrapi_sim.h), which answers the package's
// hand-shake as the device does.
#pragma once

#include <cstdint>

extern "C" {

// EDRE_Query(0, 15, 0) answers the board number (0 or more), or a negative
// value when no board is present.
int32_t EDRE_Query(uint32_t board, uint32_t query, uint32_t parameter);
// Port calls answer 0 for success, a negative code for failure.
int32_t EDRE_DioRead(uint32_t board, uint32_t port, uint32_t* value);
int32_t EDRE_DioWrite(uint32_t board, uint32_t port, uint32_t value);

}
