// The device interface of the DOV-OVE boards' driver as the board access
// layer calls it: the devices "\\.\VHSADAC_0" to "\\.\VHSADAC_64", opened
// as existing files, their I/O controls and the read of the RTDEx stream,
// with the calling thread's last-error code and its text.
//
// This build has no boards and no driver: the calls drive a simulated
// compact-PCI crate of DOV-OVE and VHS-DAC boards (vhsadac_sim.h), which
// answers every request in the forms below.
//
// Request forms (sizes in bytes, words little-endian):
//
//   IOCTL_SET_FPGA_BITSTREAM     in: 4-byte length n, n bitstream bytes; out: 4-byte status
//   IOCTL_GET_BOARD_ID           out: 6 bytes, byte 5 the board identifier
//   IOCTL_GET_HSREG              in: 4-byte register byte offset; out: 4-byte value
//   IOCTL_WRITE_SET_HSREG        in: offset, value; out: 4 bytes (ignored)
//   IOCTL_READ_FPGA_MEM          in: memory offset, remaining length; out: the chunk
//   IOCTL_WRITE_FPGA_MEM         in: memory offset, remaining length; the chunk
//                                is passed as the output buffer
//   IOCTL_GET_RTDEX_ERROR        out: two 32-bit counts, RX overrun, TX underrun
//   IOCTL_RTDEX_RESET            in: 2 bytes
//   IOCTL_SET_SINGLE_PAGE_MODE,
//   IOCTL_SET_DUAL_PAGE_MODE     no data
//   IOCTL_SET_BOTH_PAGE          in: 16-bit value
//   IOCTL_RTDEX_READ_LENGTH      in: 4-byte length in 32-bit words
//
// A request whose buffers do not have these sizes fails with
// ERROR_INVALID_PARAMETER (ERROR_INSUFFICIENT_BUFFER for a short output).
#pragma once

#include <cstdint>
#include <string>

namespace vhsadac {

using HANDLE = intptr_t;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;

constexpr uint32_t IOCTL_SET_FPGA_BITSTREAM = 0x80002000;
constexpr uint32_t IOCTL_GET_BOARD_ID = 0x80002004;
constexpr uint32_t IOCTL_GET_HSREG = 0x80002008;
constexpr uint32_t IOCTL_WRITE_SET_HSREG = 0x8000200C;
constexpr uint32_t IOCTL_READ_FPGA_MEM = 0x80002011;
constexpr uint32_t IOCTL_WRITE_FPGA_MEM = 0x80002016;
constexpr uint32_t IOCTL_GET_RTDEX_ERROR = 0x80002030;
constexpr uint32_t IOCTL_RTDEX_RESET = 0x80002034;
constexpr uint32_t IOCTL_SET_SINGLE_PAGE_MODE = 0x80002047;
constexpr uint32_t IOCTL_SET_DUAL_PAGE_MODE = 0x8000204B;
constexpr uint32_t IOCTL_SET_BOTH_PAGE = 0x80002054;
constexpr uint32_t IOCTL_RTDEX_READ_LENGTH = 0x80002090;

// System error codes the calls leave behind.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_READY = 21;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_IO_DEVICE = 1117;

// Opens an existing device for reading and writing, shared for reading and
// writing; INVALID_HANDLE_VALUE (ERROR_FILE_NOT_FOUND) when there is none.
HANDLE CreateFile(const char* name);
bool CloseHandle(HANDLE handle);

// One I/O control; *returned gets the bytes of output.  False with the
// last-error code set on failure.
bool DeviceIoControl(HANDLE handle, uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                     uint32_t* returned);

// Reads the RTDEx stream; *read gets the bytes delivered.
bool ReadFile(HANDLE handle, void* buffer, uint32_t size, uint32_t* read);

// The last-error code of the calling thread, and the system's text for a
// code (without a trailing newline).
uint32_t GetLastError();
std::string ErrorText(uint32_t code);

}  // namespace vhsadac
