// What the parts of the board access layer share.
#pragma once

#include <cstdint>

#include "dovove.h"

namespace dovove::detail {

// A line on standard output, flushed at once so that it keeps its order
// with the caller's own output.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One I/O control; on failure prints "<name> failed:  <last-error>" and
// returns false.
bool control(HANDLE handle, uint32_t code, const char* name, const void* in, uint32_t in_size, void* out,
             uint32_t out_size, uint32_t* returned = nullptr);

// A register read and write that tell a failed request (after its line)
// from the data.
bool readRegister(HANDLE handle, uint32_t offset, uint32_t& value);
bool writeRegister(HANDLE handle, uint32_t offset, uint32_t value);

// Moves an idle board to `state` under its mutex; a board in another state
// gets the last error "busy" and the claim fails.
bool claim(board_node* node, int state);

}  // namespace dovove::detail

#ifdef DOVOVE_FULL
#include <span>
#include <string>

namespace dovove::detail {

// The FPGA part a bitstream file names: 0 with the values of its 'b'
// header fields as text, 8 when the file does not begin with the
// bitstream mark or a header field runs past the end of the file.
int bitstreamPart(std::span<const uint8_t> file, std::string& part);

}  // namespace dovove::detail
#endif
