// The tape device calls of the sort's tape library: open a tape device
// file, read and write one block per call, the magnetic-tape control
// requests (MTIOCTOP with struct mtop, MTIOCGET with struct mtget), lseek
// and close, with the meaning the Linux st driver gives them.
//
// Two back ends.  Normally these are the system calls on the device files.
// With PLOSK_TAPESIM set to a folder (read at each open), every tape device
// is a simulated drive of tapesim.h whose tape image, scenario and journal
// are files of that folder; its descriptors are numbers of its own (from
// 0x4000 up) that only these calls understand.  lseek on a simulated drive
// changes nothing and answers 0, as on a character device.
#pragma once

#include <sys/types.h>

namespace tapedev {

// The simulation folder, or null when the devices are real.
const char* simulation_folder();

int open(const char* path, int flags);
ssize_t read(int fd, void* buffer, size_t size);
ssize_t write(int fd, const void* data, size_t size);
int ioctl(int fd, unsigned long request, void* argument);
off_t lseek(int fd, off_t offset, int whence);
int close(int fd);

}  // namespace tapedev
