// The SCSI command layer of the tape classes: the descriptor of the Linux
// tape device, data blocks read and written on it, tape operations
// (MTIOCTOP, with MTIOCGET for the drive status) and SCSI commands through
// SG_IO or, with an old SG driver, the legacy SCSI_IOCTL_SEND_COMMAND call.
// Every operation returns a condition value; the sense checks leave the
// decoded text in Driver_Info.
//
// The device calls go through the tape device layer (scsisim.h): the
// system's calls, or a simulated drive when PLOSK_TAPESIM names a folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "condition.h"

namespace plosk::spool {

// Tape operations of the Linux magnetic-tape interface used here.
enum tape_op : short {
  kSpaceFilesForward = 1,
  kSpaceFilesBackward = 2,
  kSpaceBlocksForward = 3,
  kSpaceBlocksBackward = 4,
  kWriteMarks = 5,
  kRewind = 6,
  kTakeOffline = 7,
  kEndOfData = 12,
  kSetBlockSize = 20,
  kSetDensity = 21,
};

// Bits of the general status word of MTIOCGET.
constexpr uint32_t kOnLine = 0x01000000;
constexpr uint32_t kAtBOT = 0x40000000;

// The condition value and text of sense key `key` with the additional
// sense code and qualifier `ascq` (code x 256 + qualifier).  `legacy`
// selects the decoder of the legacy call, whose key-0 texts differ.  The
// text is null for the keys without one (1 and 9).
struct sense_decoding {
  condition value;
  const char* text;
};
sense_decoding decode_sense(unsigned key, unsigned ascq, bool legacy);

// Decodes the sense data of a legacy command (status 0: nothing to decode)
// into Driver_Info; returns the condition value.
condition linux_sc_scsi_check(int status, const unsigned char* sense);

using scsi_buffer = std::unique_ptr<unsigned char[]>;

class scsi_tape {
 public:
  virtual ~scsi_tape();

  virtual condition sc_scsicmd(const unsigned char* cdb, int cdb_length, unsigned char* data, int data_length,
                               int traced, int direction);
  // 0x0F070001 when the word has the on-line bit, else 0x0F070032.
  virtual condition sc_comcheck(uint32_t status_word);
  // 2: decode the drive's current sense data; 0: nothing to decode.
  virtual condition sc_scsi_check(int what);
  virtual condition sc_open(const char* path);
  virtual condition sc_close();
  // The out-buffer operations put a new buffer of `size` bytes into `out`
  // (freed and emptied on failure).
  virtual condition sc_Inquiry(scsi_buffer& out, int size);
  virtual condition sc_ModeSelect(short density);
  virtual condition sc_ModeSense(scsi_buffer& out, int size);
  virtual condition sc_RequestSense(scsi_buffer& out, int size);
  virtual condition sc_Write(const char* buffer, int length);
  virtual condition sc_Read(char* buffer, int length);
  virtual condition sc_TestUnitReady(int unused = 0);
  virtual condition sc_Unload();
  virtual condition sc_command(short operation, int count);

  // The general status word of MTIOCGET; false when the request fails
  // (errno set).
  bool drive_status(uint32_t& general);
  bool is_open() const { return descriptor_ >= 0; }
  int sg_version() const { return sg_version_; }

 protected:
  int descriptor_ = -1;  // -1: not open (0 is a valid descriptor)
  int sg_version_ = -1;  // -1: the legacy command call
};

}  // namespace plosk::spool
