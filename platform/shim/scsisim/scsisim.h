// The device calls of a SCSI tape driver: those of the tape device layer
// (tapedev.h: the system's, or the simulated drives), and on a simulated
// drive the SCSI pass-through requests as well, answered by a SCSI target
// that stands in front of the drive:
//
//   SG_GET_VERSION_NUM        the SG driver version (default 30536)
//   SG_IO                     TEST UNIT READY, REQUEST SENSE, INQUIRY and
//                             MODE SENSE(6); any other command ends with a
//                             check condition (illegal request)
//   SCSI_IOCTL_SEND_COMMAND   the same commands through the legacy call;
//                             a command with sense to report ends with a
//                             check condition and the sense in the data
//   MTIOCTOP MTSETDENSITY     taken and remembered (reported by MODE SENSE)
//
// The target's sense: "not ready" (key 2, 04 00) while the drive is off
// line, else "no sense", unless the file NAME.scsi of the simulation folder
// (read at each open, one item a line) says otherwise:
//   sense K AAQQ        every sense answer carries key K (hex) and the
//                       additional sense code and qualifier AAQQ (hex)
//   sgversion N         the SG driver version answered
//   openerror NAME      every open fails with that errno (EIO, EACCES,
//                       EBUSY, ENOENT, ENXIO)
//   inquirylength N     the INQUIRY answer declares N bytes (default 56)
//   senselength N       the sense answer declares N bytes (default 29)
// An answer is never copied past the length the caller declared; the rest
// is left over in the request's residual count.
//
// Every SCSI request is journalled in NAME.journal beside the drive's own
// lines: "sg_io <command>", "legacy <command>", "sg version N",
// "setdensity N", with <command> one of "test unit ready", "request sense",
// "inquiry", "mode sense" or "opcode XX".
#pragma once

#include <sys/types.h>

namespace scsisim {

int open(const char* path, int flags);
ssize_t read(int fd, void* buffer, size_t size);
ssize_t write(int fd, const void* data, size_t size);
int ioctl(int fd, unsigned long request, void* argument);
int close(int fd);

}  // namespace scsisim
