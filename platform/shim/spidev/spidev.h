// The spidev calls of the board's SPI layer: open a bus device, its mode,
// bit-order and speed ioctls, SPI_IOC_MESSAGE transfers, close.  Two back
// ends: the device (the calls themselves, on the path under the device
// root of devsim.h) and a simulation of the board's eight AD9252 ADCs and
// two clock chips, which takes the same ioctls and transfer records.
//
// The simulation answers "/dev/spidev32766.0" to ".7" (the ADCs) and
// "/dev/spidev32765.0" and ".1" (the clock chips).  An ADC decodes each
// chip-select frame as AD9252 instructions (16 bits: read bit, byte count
// - 1, 13-bit address; data bytes at descending addresses) over 8192
// registers that read 0 until written, except register 0 (0x18; a write
// of a soft-reset bit reads back 0x18 again on the next read) and register
// 0xFF (a written transfer bit clears itself).  A clock chip takes 32-bit
// words (register = low 4 bits).  Scenario "spidev.scenario" of the
// simulation folder, one item per line:
//
//   missing DEVICE            the device cannot be opened (ENOENT)
//   register CHIP ADDR VALUE  an ADC register's value
//   stuck CHIP                the ADC keeps its reset and transfer bits
//   fail DEVICE               transfers to the device fail (EIO)
//   speed DEVICE HZ           the device keeps this speed whatever is set
//   mode DEVICE MODE          ... this mode
//
// Journal "spidev.journal": "open DEV", "close DEV", "set DEV mode|lsb
// |speed V", and "message DEV" followed by each transfer, " tx HH .." or
// " rx N", transfers joined by " ;" (a transfer with both: "tx .. rx N").
#pragma once

#include <cstdint>

namespace spidev {

enum class Backend { device, simulated };

// The back end of the calls that follow (the device unless chosen).
void select(Backend backend);

int open(const char* path, int flags);
int ioctl(int fd, unsigned long request, void* argument);
int close(int fd);

}  // namespace spidev
