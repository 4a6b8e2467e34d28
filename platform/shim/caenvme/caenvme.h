// The VME bridge library the Vmebridge package calls: a USB or PCI bridge
// (type 1 or 0) and digitisers on its optical links, reached through
// handles.  Every call returns 0 for success or a negative code.
//
// This build has no bridge: the library is a simulated bridge with a VME
// crate behind it and digitisers on four optical links.  What the
// simulation holds and how a test shapes it is said in caenvme.cpp.
#pragma once

#include <cstdint>

extern "C" {

enum {
  CAENVME_Success = 0,
  CAENVME_BusError = -1,
  CAENVME_CommError = -2,
  CAENVME_GenericError = -3,
  CAENVME_InvalidParam = -4,
};

// Room for the release texts.
enum { CAENVME_ReleaseSize = 64 };

// The size of the record of CAENVME_BusState.
enum { CAENVME_BusStateSize = 40 };

int CAENVME_SwRelease(char* release);
int CAENVME_BoardFWRelease(int32_t handle, char* release);
// Board type 1 (V2718; also a digitiser on an optical link) or 0 (V1718).
int CAENVME_Init(int board_type, short link, short board, int32_t* handle);
int CAENVME_End(int32_t handle);
// Single cycles of `width` bytes (1, 2 or 4), the datum in the low bytes of
// *data in the host's byte order.
int CAENVME_ReadCycle(int32_t handle, uint32_t address, void* data, int modifier, int width);
int CAENVME_WriteCycle(int32_t handle, uint32_t address, const void* data, int modifier, int width);
// Block cycles of `size` bytes in items of `width` bytes; *count gets the
// bytes transferred.
int CAENVME_BlockReadCycle(int32_t handle, uint32_t address, void* buffer, int size, int modifier,
                           int width, int* count);
int CAENVME_BlockWriteCycle(int32_t handle, uint32_t address, const void* buffer, int size,
                            int modifier, int width, int* count);
// The state of the bus lines after the last cycle: a 40-byte record (the
// address at byte 0, the datum at 4, the modifier at 8, each 32 bits; the
// width in bytes as a 16-bit number at byte 30).
int CAENVME_BusState(int32_t handle, void* record);

}
