// The i2c-dev calls of the board's ASIC bus package: open a bus device, set
// the slave address (I2C_SLAVE or I2C_SLAVE_FORCE), plain reads and writes, close.  Two back
// ends: the device (the calls themselves, on the path under the device
// root of devsim.h) and simulated buses of ASICs with 256 byte registers
// each, addressed by a register-pointer byte.
//
// The simulation answers "/dev/i2c/N" for every bus N.  An ASIC takes a
// write as the register pointer followed by values stored from it upwards;
// a read gives the registers from the pointer upwards.  Registers read 0
// until written.  Slave address 0 (the general call) takes writes and
// stores nothing.  Scenario "i2cdev.scenario" of the simulation folder, one
// item per line:
//
//   missing BUS                  the bus device cannot be opened (ENOENT)
//   asic BUS ADDRESS             an ASIC on that bus; once any is named,
//                                only the named ones answer (others: ENXIO)
//   register BUS ADDRESS REG V   a register's value (the ASIC answers)
//   failread BUS ADDRESS         reads of that ASIC fail (EIO)
//
// Journal "i2cdev.journal": "open DEV", "slave DEV 0x%x" (I2C_SLAVE; with
// " force" for I2C_SLAVE_FORCE), "write DEV 0x%x
// HH ..", "read DEV 0x%x N: HH ..", "close DEV", with ": failed" where a
// call fails.
#pragma once

#include <sys/types.h>

namespace i2cdev {

enum class Backend { device, simulated };

// The back end of the calls that follow (the device unless chosen).
void select(Backend backend);

int open(const char* path, int flags);
int ioctl(int fd, unsigned long request, unsigned long argument);
ssize_t read(int fd, void* buffer, size_t size);
ssize_t write(int fd, const void* buffer, size_t size);
int close(int fd);

}  // namespace i2cdev
