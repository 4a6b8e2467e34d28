/*
 * Sends SCSI commands, tape operations and data blocks to one open tape descriptor and turns each
 * outcome into a condition value. sc_open must come first: it sets descriptor_ and chooses, by the
 * SG version, which of two calls sc_scsicmd uses. With SG_IO a command that went through is
 * followed by a Request Sense, whose decoded answer becomes the result; the legacy call brings its
 * sense data back in the request buffer. Tape operations go through MTIOCTOP instead and are
 * judged by the on-line bit. Sense checks overwrite the process-wide Driver_Info, so its text
 * belongs to the latest check.
 */
#include "scsi_tape.h"

#include <fcntl.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <sys/mtio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "scsisim.h"
#include "taskfw.h"

namespace plosk::spool {

namespace fw = plosk::taskfw;

namespace {

constexpr unsigned char kInquiry[6] = {0x12, 0, 0, 0, 0x38, 0};
// Byte 4 is the allocation length. sc_scsi_check sends this block unchanged with a buffer of
// kSenseSize bytes, so 0x1D here and 29 there must stay equal; the public sense, inquiry and mode
// operations patch byte 4 in their own copy.
constexpr unsigned char kRequestSense[6] = {0x03, 0, 0, 0, 0x1D, 0};
constexpr unsigned char kModeSense[6] = {0x1A, 0, 0, 0, 0x0C, 0};
constexpr unsigned char kTestUnitReady[6] = {0, 0, 0, 0, 0, 0};
constexpr int kSenseSize = 29;
constexpr int kLegacyRequest = 280;
// The legacy request begins with two 32-bit words; the 272 bytes after them carry the command in
// and the data or sense bytes out.
constexpr int kLegacyData = kLegacyRequest - 8;
constexpr int kModeSenseTries = 5;

// The facility of a condition value (bits 16 to 31).
constexpr uint32_t facility_of(condition c) { return c >> 16; }

// Rows are searched from the top and the first match wins, so the -1 row of a key has to stay
// behind its specific rows or it would hide them.
struct sense_row {
  unsigned key;
  int ascq;  // -1: any other value
  condition value;
  // Null makes decode_into_info use the sense-key text in its place.
  const char* text;
};

// The request-sense decoder's table; the legacy decoder differs for key 0.
constexpr sense_row kSense[] = {
    {0, 0x0001, 0x0F090032, "File Mark encouterd during read"},
    {0, 0x0002, 0x0F070001, "End of medium"},
    {0, 0x0004, 0x0F090011, "Beginning of medium"},
    {0, 0x3B01, 0x0F070001, "Tape position error"},
    {0, -1, 0x0F070001, "No Sense"},
    {1, -1, 0x0F070001, nullptr},
    {2, 0x0400, 0x0F070032, "Logical unit not ready"},
    {2, 0x0401, 0x0F070032, "Logical unit not ready"},
    {2, -1, 0x0F070032, "Not Ready"},
    {3, 0x1101, 0x0F030022, "Hard read error"},
    {3, 0x3B02, 0x0F030032, "PEOT error"},
    {3, 0x0C00, 0x0F030012, "Hard write error"},
    {3, -1, 0x0F030002, "Medium Error"},
    {4, 0x0900, 0x0F070012, "Track following error"},
    {4, 0x4080, 0x0F070022, "DPath error or underrun"},
    {4, 0x4081, 0x0F070022, "DPath error or underrun"},
    {4, -1, 0x0F070002, "hardware Error"},
    {5, 0x1A00, 0x0F050012, "Parameter list error in CDB"},
    {5, 0x2000, 0x0F050032, "Illegal operation code"},
    {5, 0x2400, 0x0F050022, "Invalid field in CDB"},
    {5, 0x2500, 0x0F050042, "Logical unit not supported"},
    {5, 0x2600, 0x0F050052, "Invalid field in parameter list"},
    {5, -1, 0x0F050002, "Illegal request"},
    {6, 0x2900, 0x0F060020, "Power on or SCSI reset occurred"},
    {6, 0x2A01, 0x0F060030, "Mode Select parameters changed"},
    {6, 0x2800, 0x0F060010, "Tape may have been changed"},
    {6, -1, 0x0F060002, "Unit Attention"},
    {7, 0x2700, 0x0F060010, "Tape write protected"},
    {7, -1, 0x0F060052, "Data Protected"},
    {8, 0x0005, 0x0F060042, "End of data on a read operation"},
    {8, -1, 0x0F060042, "Blank Check"},
    {9, -1, 0x0F070001, nullptr},
    {11, 0x4500, 0x0F080012, "Reselect failed"},
    {11, 0x4700, 0x0F080032, "SCSI error during write"},
    {11, 0x4800, 0x0F080022, "SCSI error during read"},
    {11, 0x4900, 0x0F080002, "Invalid message"},
    {11, -1, 0x0F080002, "Aborted command"},
    {13, 0x3B02, 0x0F030032, "PEOT during write operation"},
    {13, -1, 0x0F030032, "Volume overflow"},
};

// Driver_Info: the sense-key text and the decoded text (or the sense-key
// text again for the keys without one), cut to the field.
condition decode_into_info(const unsigned char* sense, bool legacy) {
  // The key is the low half of byte 2, the additional code is byte 12 and its qualifier byte 13,
  // so at least 14 bytes must be readable. Key 3 with bytes 0x3B and 0x02 gives 0x3B02, hence
  // "PEOT error" and 0x0F030032.
  const unsigned key = sense[2] & 0x0Fu;
  const unsigned ascq = static_cast<unsigned>(sense[12]) * 256u + sense[13];
  char key_text[32];
  std::snprintf(key_text, sizeof key_text, legacy ? "Sense Key = %x: " : "Sense Key = %x", key);
  fw::report(fw::kDebug, "%s", key_text);
  const sense_decoding d = decode_sense(key, ascq, legacy);
  const char* text = d.text ? d.text : key_text;
  fw::report(fw::kDebug, "%s", text);
  std::snprintf(Driver_Info, sizeof Driver_Info, "%s%s", key_text, text);
  // Measured after the formatting, so the length matches the text even when it was cut.
  driver_info_len = static_cast<int>(std::strlen(Driver_Info));
  return d.value;
}

// Gives the sense checks a success text to start from, so that a check with nothing to decode does
// not leave the text of an earlier error behind.
void start_info() {
  std::snprintf(Driver_Info, sizeof Driver_Info, "%s", "Operation Successfully Completed");
  driver_info_len = static_cast<int>(std::strlen(Driver_Info));
}

// An answer that says it is longer than the buffer it was read into was
// cut there: say so (the declared length is byte `at` plus `extra`).
void report_cut(const char* what, const unsigned char* data, int size, int at, int extra) {
  // The length byte itself must lie inside the buffer before it is read. For sense data with 24 in
  // byte 7, the declared length is 24 + 8 = 32, and a 29-byte buffer draws the warning. The data
  // and the result stay as they are.
  if (size <= at) return;
  const int declared = data[at] + extra;
  if (declared > size) fw::report(fw::kWarning, "%s answer of %d bytes cut to the %d bytes asked for", what, declared, size);
}

}  // namespace

// Legacy special cases come first; any other key-0 code falls through to the shared table, so
// 0x0001 is a file mark for both decoders. Key 3 with 0x1100 passes the specific rows and stops at
// the -1 row, giving 0x0F030002.
sense_decoding decode_sense(unsigned key, unsigned ascq, bool legacy) {
  key &= 0x0Fu;
  if (key == 0) {
    // The decoders differ in what they make of key 0.
    if (legacy) {
      if (ascq == 0x0003) return {0x0F070001, "SetMark encountered"};
      // The table has no row for this code under key 0, so the other decoder answers 0x0F070001,
      // "No Sense".
      if (ascq == 0x0005) return {0x0F060042, "End of data"};
      // Differs from the table row in the text only; the value is the same.
      if (ascq == 0x3B01) return {0x0F070001, "No Sense"};
    }
  }
  for (const sense_row& r : kSense)
    if (r.key == key && (r.ascq < 0 || static_cast<unsigned>(r.ascq) == ascq)) return {r.value, r.text};
  return {0x0F070001, "Sense key not decoded"};  // keys 10, 12, 14, 15
}

// The sense pointer is read only for a non-zero status. With status 0 the success text from
// start_info stands.
condition linux_sc_scsi_check(int status, const unsigned char* sense) {
  start_info();
  if (status == 0) return kDeviceSuccess;
  return decode_into_info(sense, true);
}

scsi_tape::~scsi_tape() = default;

// Can be called again while open: the descriptor is kept and `path` is not opened, but the SG
// version and the block size are set anew.
condition scsi_tape::sc_open(const char* path) {
  fw::report(fw::kTrace, "Entered int scsi_tape:: sc_open with arg %s.", path);
  condition result = kDeviceSuccess;
  // The st driver allows one open at a time (a second one is busy): a
  // descriptor already open is kept.
  if (descriptor_ < 0) {
    int fd = scsisim::open(path, O_RDWR | O_CLOEXEC);
    // A write-protected tape or a device without write permission can still be read, so these two
    // errors get a second try read-only. Any other error is reported at once.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = scsisim::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Saved before the report, since calls made there may change errno.
      const int err = errno;
      fw::report(fw::kDeviceFailure, "Error %d in int scsi_tape:: sc_open opening %s ", err, path);
      result = err == EIO ? kOffline : system_error(err);
    } else {
      descriptor_ = fd;
    }
  }
  if (descriptor_ >= 0) {
    int version = 0;
    // SG numbers its versions as 30000 for 3.0.0, the first with the SG_IO header used here. A
    // lower number or a failed query leaves -1, which sends sc_scsicmd to the legacy call.
    if (scsisim::ioctl(descriptor_, SG_GET_VERSION_NUM, &version) != 0 || version <= 29999) {
      sg_version_ = -1;
    } else {
      sg_version_ = version;
      fw::report(fw::kDebug, "st driver supports SG_IO interface - SG Version %d", version);
    }
    sc_command(kSetBlockSize, 0);  // variable block size; the result does not matter
  }
  fw::report(fw::kTrace, "Exiting int scsi_tape:: sc_open with return code = %x", result);
  return result;
}

condition scsi_tape::sc_close() {
  fw::trace("Entering int scsi_tape:: sc_close");
  if (descriptor_ >= 0) scsisim::close(descriptor_);
  // Makes a repeated close do nothing and lets the next sc_open open its path afresh.
  descriptor_ = -1;
  fw::report(fw::kTrace, "Exiting int scsi_tape:: sc_close with return code = %x", kDeviceSuccess);
  return kDeviceSuccess;
}

// Only the on-line bit counts: 0x41000000 (beginning of tape and on line) passes, 0x40000000 alone
// gives kNotReady.
condition scsi_tape::sc_comcheck(uint32_t status_word) {
  return (status_word & kOnLine) ? kDeviceSuccess : kNotReady;
}

// On the SG_IO path this method and sc_scsi_check call each other: a command that went through
// triggers a Request Sense, which comes back here. The test for the Request Sense operation code
// ends that recursion; without it each sense request would ask for another.
condition scsi_tape::sc_scsicmd(const unsigned char* cdb, int cdb_length, unsigned char* data, int data_length,
                                int traced, int direction) {
  fw::report(fw::kTrace, "Entered int scsi_tape:: sc_scsicmd with arg %x %d %d.", cdb[0], data_length, traced);
  condition result = kDeviceSuccess;
  // Both command areas rely on this limit: the SG_IO path copies into a 16-byte array, the legacy
  // path into the request behind its 8-byte head.
  cdb_length = std::clamp(cdb_length, 0, 16);
  data_length = std::max(data_length, 0);
  if (sg_version_ < 0) {
    unsigned char request[kLegacyRequest] = {};
    const uint32_t words[2] = {static_cast<uint32_t>(cdb_length), 256u};
    std::memcpy(request, words, sizeof words);
    std::memcpy(request + 8, cdb, static_cast<size_t>(cdb_length));
    int rc = scsisim::ioctl(descriptor_, SCSI_IOCTL_SEND_COMMAND, request);
    if (rc < 0) {
      const int err = errno;
      result = system_error(err);
      fw::report(fw::kDeviceFailure, "ioctl return status %x %x", result, err);
    } else {
      // On a failed command the sense bytes stand where data would otherwise be, directly behind
      // the two words. A check condition, status 2, is within the low four bits kept here.
      result = linux_sc_scsi_check(rc & 0x0F, request + 8);
      if (data) {
        // The request's data area holds 272 bytes: a longer buffer gets
        // what there is.
        if (data_length > kLegacyData) {
          fw::report(fw::kWarning, "Answer of %d bytes asked for cut to the %d bytes of the legacy call", data_length,
                     kLegacyData);
          data_length = kLegacyData;
        }
        // Copied whatever the sense check said, so a caller has to look at the result before using
        // the buffer.
        std::memcpy(data, request + 8, static_cast<size_t>(data_length));
      }
    }
  } else {
    sg_io_hdr_t h{};
    unsigned char sense[32] = {};
    unsigned char command[16] = {};
    std::memcpy(command, cdb, static_cast<size_t>(cdb_length));
    // The SG driver requires this letter to recognise the header layout.
    h.interface_id = 'S';
    // A zero length overrides `direction`: Test Unit Ready passes no buffer and must be sent as a
    // command without a data phase.
    h.dxfer_direction = data_length == 0 ? SG_DXFER_NONE : direction ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    h.cmd_len = static_cast<unsigned char>(cdb_length);
    h.mx_sb_len = sizeof sense;
    h.dxfer_len = static_cast<unsigned>(data_length);
    h.dxferp = data_length ? data : nullptr;
    h.cmdp = command;
    h.sbp = sense;
    // In milliseconds, so a command may take 20 seconds.
    h.timeout = 20000;
    if (scsisim::ioctl(descriptor_, SG_IO, &h) < 0) {
      const int err = errno;
      result = system_error(err);
      fw::report(fw::kDeviceFailure, "ioctl return status %x %x", result, err);
    } else if (h.info & SG_INFO_CHECK) {
      // The flag covers a non-zero SCSI, host or driver status. No Request Sense follows in this
      // case, and Driver_Info is not touched.
      result = kOpenFailure;
    } else if (cdb[0] != kRequestSense[0]) {
      // The sense the drive reports after the command decides it.
      result = sc_scsi_check(2);
    }
  }
  fw::report(fw::kTrace, "Exiting int scsi_tape:: sc_scsicmd with return code = %x", result);
  return result;
}

// Fetches fresh sense data and decodes it with the non-legacy texts. After a good command the
// drive typically answers with key 0 and code 0, which becomes "No Sense" and 0x0F070001. If the
// request itself fails, its condition is returned and nothing is decoded.
condition scsi_tape::sc_scsi_check(int what) {
  start_info();
  if (what != 2) return kDeviceSuccess;
  unsigned char sense[kSenseSize] = {};
  condition c = sc_scsicmd(kRequestSense, 6, sense, kSenseSize, 5, 0);
  if (!succeeded(c)) return c;
  report_cut("Request Sense", sense, kSenseSize, 7, 8);
  return decode_into_info(sense, false);
}

condition scsi_tape::sc_command(short operation, int count) {
  fw::report(fw::kTrace, "Entered int scsi_tape:: sc_command with arg %d %d.", operation, count);
  if (operation < 1 || operation > 32) {
    fw::report(fw::kDeviceFailure, "sc_command received bad command = %d", operation);
    return kBadTapeOperation;
  }
  mtop op{};
  op.mt_op = operation;
  op.mt_count = count;
  // EIO does not end the method: the drive status read next decides, so the result then depends on
  // the on-line bit. Other errors return their own condition.
  if (scsisim::ioctl(descriptor_, MTIOCTOP, &op) != 0 && errno != EIO) {
    const int err = errno;
    fw::report(fw::kDeviceFailure, "ioctl return status %x %x", system_error(err), err);
    return system_error(err);
  }
  mtget g{};
  if (scsisim::ioctl(descriptor_, MTIOCGET, &g) != 0) {
    const int err = errno;
    fw::report(fw::kDeviceFailure, "Unable to obtain controller status %x %x", system_error(err), err);
    return system_error(err);
  }
  fw::report(fw::kDebug, "mt_type = %lx; mt_dsreg = %lx; mt_erreg = %lx; mt_resid = %lx; mt_gstat = %lx", g.mt_type,
             g.mt_dsreg, g.mt_erreg, g.mt_resid, g.mt_gstat);
  condition result = sc_comcheck(static_cast<uint32_t>(g.mt_gstat));
  fw::report(fw::kTrace, "Exiting int scsi_tape:: sc_command with return code = %x", result);
  return result;
}

// Hands out the raw word without judging the on-line bit, and leaves `general` unchanged on
// failure.
bool scsi_tape::drive_status(uint32_t& general) {
  mtget g{};
  if (scsisim::ioctl(descriptor_, MTIOCGET, &g) != 0) return false;
  general = static_cast<uint32_t>(g.mt_gstat);
  return true;
}

namespace {

// The end of a short transfer: the error register decides.
condition short_transfer(int fd, scsi_tape& self, const char* what, long count, int severity) {
  // Reached when the device moved fewer bytes than asked for, without an error. The count goes to
  // the log only; the caller gets just a condition. The descriptor is passed in because this
  // function is outside the class and cannot reach descriptor_.
  fw::report(fw::kDeviceFailure, "%s failed %lx", what, count);
  mtget g{};
  if (scsisim::ioctl(fd, MTIOCGET, &g) != 0) {
    const int err = errno;
    fw::report(fw::kDeviceFailure, "Unable to obtain controller status %x %x", system_error(err), err);
    return system_error(err);
  }
  condition c = self.sc_comcheck(static_cast<uint32_t>(g.mt_erreg));
  fw::report(severity, "mt_type = %lx; mt_dsreg = %lx; mt_erreg = %lx; mt_resid = %lx", g.mt_type, g.mt_dsreg,
             g.mt_erreg, g.mt_resid);
  fw::report(severity, "mt_fileno = %x; mt_blkno = %x", g.mt_fileno, g.mt_blkno);
  return c;
}

}  // namespace

condition scsi_tape::sc_Read(char* buffer, int length) {
  // A negative length would turn into a huge size_t in the call below.
  if (length < 0) return kInvalidBlockLength;
  ssize_t n = scsisim::read(descriptor_, buffer, static_cast<size_t>(length));
  // Only a block of exactly `length` bytes succeeds. A file mark reads as 0 bytes and so ends in
  // short_transfer, as does a block shorter than the buffer.
  if (n == length) return kOperationSuccess;
  if (n < 0) {
    const int err = errno;
    fw::report(fw::kDeviceFailure, "Read failed %x %x", system_error(err), err);
    return system_error(err);
  }
  return short_transfer(descriptor_, *this, "Read", static_cast<long>(n), 19);
}

condition scsi_tape::sc_Write(const char* buffer, int length) {
  if (length < 0) return kInvalidBlockLength;
  ssize_t n = scsisim::write(descriptor_, buffer, static_cast<size_t>(length));
  if (n == length) return kOperationSuccess;
  // A full tape, which the st driver reports as ENOSPC, leaves here with the system error, not
  // through short_transfer.
  if (n < 0) {
    const int err = errno;
    fw::report(fw::kDeviceFailure, "Write failed %x %x", system_error(err), err);
    return system_error(err);
  }
  return short_transfer(descriptor_, *this, "Write", static_cast<long>(n), 20);
}

condition scsi_tape::sc_TestUnitReady(int) {
  condition c = sc_scsicmd(kTestUnitReady, 6, nullptr, 0, 5, 0);
  if (!succeeded(c)) fw::report(fw::kDeviceFailure, "Test Unit Ready failed %x", c);
  return c;
}

condition scsi_tape::sc_Unload() {
  // The drive is off line once the tape is out: the on-line check of the
  // other tape operations would call every unload a failure.  An unload
  // the driver carried out succeeds; a failed one is checked as they are.
  condition c = kDeviceSuccess;
  mtop op{};
  op.mt_op = kTakeOffline;
  op.mt_count = 1;
  // When the first try fails, the operation is issued a second time through sc_command, and that
  // result is returned.
  if (scsisim::ioctl(descriptor_, MTIOCTOP, &op) != 0) c = sc_command(kTakeOffline, 1);
  if (!succeeded(c)) fw::report(fw::kDeviceFailure, "Unload failed %x", c);
  return c;
}

// Sets the density with a tape operation; no SCSI Mode Select command is sent.
condition scsi_tape::sc_ModeSelect(short density) {
  condition c = sc_command(kSetDensity, density);
  if (!succeeded(c)) fw::report(fw::kDeviceFailure, "density set failed %x", c);
  return c;
}

condition scsi_tape::sc_Inquiry(scsi_buffer& out, int size) {
  // The lower limit covers the eight bytes logged below without a test; the upper one is the
  // largest length that fits byte 4 of the command.
  size = std::clamp(size, 8, 255);
  out = std::make_unique<unsigned char[]>(static_cast<size_t>(size));
  unsigned char cdb[6];
  std::memcpy(cdb, kInquiry, 6);
  cdb[4] = static_cast<unsigned char>(size);
  condition c = sc_scsicmd(cdb, 6, out.get(), size, 5, 0);
  if (!succeeded(c)) {
    out.reset();
    // Every failure becomes this one value here, whereas sc_ModeSense and sc_RequestSense pass on
    // the command's own condition.
    return kOperationFailure;
  }
  const unsigned char* b = out.get();
  fw::report(17, "Inquiry %x %x %x %x %x %x %x %x", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  // The revision field ends at byte 32 + 4 = 36. These fields carry no NUL, so the precisions in
  // the formats bound the reads.
  if (size >= 36) {
    fw::report(17, "Vendor ID: %.8s", reinterpret_cast<const char*>(b + 8));
    fw::report(17, "Product ID: %.16s", reinterpret_cast<const char*>(b + 16));
    fw::report(17, "Product Revision Level: %.4s", reinterpret_cast<const char*>(b + 32));
  }
  report_cut("Inquiry", b, size, 4, 5);
  // Type 1 is a sequential-access device. The upper three bits of the byte are the peripheral
  // qualifier, so a non-zero qualifier warns too; the result is not changed.
  if (b[0] != 1)
    fw::report(fw::kWarning, "Invalid peripheral device type or device not connected to the logical unit - %x", b[0]);
  return c;
}

condition scsi_tape::sc_ModeSense(scsi_buffer& out, int size) {
  size = std::clamp(size, 4, 255);
  out = std::make_unique<unsigned char[]>(static_cast<size_t>(size));
  unsigned char cdb[6];
  std::memcpy(cdb, kModeSense, 6);
  cdb[4] = static_cast<unsigned char>(size);
  // A unit attention (or another facility-6 condition) asks for the
  // command again; a drive that keeps answering so is given up on.
  condition c = 0x0F060002;
  // The starting value has facility 0x0F06 so that the first pass runs. Success or a condition of
  // another facility ends the loop at once; otherwise the last answer stands after five tries.
  for (int tries = 0; facility_of(c) == 0x0F06 && tries < kModeSenseTries; ++tries)
    c = sc_scsicmd(cdb, 6, out.get(), size, 5, 0);
  if (!succeeded(c)) {
    out.reset();
    fw::report(fw::kDeviceFailure, "mode sense failed %x at step 2", c);
    return c;
  }
  const unsigned char* b = out.get();
  fw::report(18, "Mode Sense returned %x %x %x %x", b[0], b[1], b[2], b[3]);
  fw::report(18, "Media Type; %x", b[1]);
  fw::report(18, "%s", (b[2] & 0x80) ? "Tape write protected" : "Tape NOT write protected");
  fw::report(18, "%s", (b[2] & 0x70) ? "buffered mode enabled" : "buffered mode disabled");
  // Byte 3 is the length of the block descriptors. The first one fills bytes 4 to 11, so the
  // buffer needs 12 bytes; its last three bytes are the block length, where 0x00 0x80 0x00 means
  // 32768.
  if (b[3] != 0 && size >= 12) {
    fw::report(18, "density code %x", b[4]);
    fw::report(18, "block length %x", (b[9] << 16) | (b[10] << 8) | b[11]);
  }
  return c;
}

// Returns the raw sense bytes. With SG_IO nothing is decoded into Driver_Info, and no second sense
// request follows that could replace the data.
condition scsi_tape::sc_RequestSense(scsi_buffer& out, int size) {
  size = std::clamp(size, 8, 255);
  out = std::make_unique<unsigned char[]>(static_cast<size_t>(size));
  unsigned char cdb[6];
  std::memcpy(cdb, kRequestSense, 6);
  cdb[4] = static_cast<unsigned char>(size);
  condition c = sc_scsicmd(cdb, 6, out.get(), size, 5, 0);
  if (!succeeded(c)) {
    out.reset();
    fw::report(fw::kDeviceFailure, "Request Sense failed %x at step 2", c);
    return c;
  }
  const unsigned char* b = out.get();
  fw::report(21, "Request Sense returned %x %x %x %x %x %x %x %x", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  report_cut("Request Sense", b, size, 7, 8);
  // The fields below reach up to byte 28, so they are read only from a buffer of at least 29
  // bytes.
  if (size >= kSenseSize) {
    fw::report(21, "Request Sense returned %x %x %x %x", b[8], b[9], b[10], b[11]);
    fw::report(21, "Media Type; %x", b[1]);
    if (!(b[0] & 0x80)) fw::report(21, "Note - The valid bit is NOT set");
    fw::report(21, "Sense Key: %x", b[2] & 0x0F);
    fw::report(21, "Additional Sense Code: %x", b[12]);
    fw::report(21, "Additional Sense Code Qualifier: %x", b[13]);
    fw::report(21, "Sub-Assembly Code: %x", b[14]);
    fw::report(21, "%x %x %x", b[15], b[16], b[17]);
    fw::report(21, "Internal Status Code: %x", b[18]);
    fw::report(21, "Tape Motion Hours: %d", (b[19] << 8) | b[20]);
    // The top byte is widened to unsigned first, because shifting a value of 0x80 or more left by
    // 24 would overflow an int.
    fw::report(21, "Power On Hours: %d", static_cast<int>((uint32_t(b[21]) << 24) | (b[22] << 16) | (b[23] << 8) | b[24]));
    fw::report(21, "Tape Remaining: %d", static_cast<int>((uint32_t(b[25]) << 24) | (b[26] << 16) | (b[27] << 8) | b[28]));
  }
  return c;
}

}  // namespace plosk::spool
