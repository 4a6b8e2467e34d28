// The tape device classes.  `tape` joins the device interface `qeb`, the
// SCSI command layer `scsi_tape` and the label builder `ansi_label`, and
// keeps the process's driver-table entry up to date through its accessors;
// `DLT_c` and `EXABYTE_c` are its drive-specific forms, and the disc and
// sink devices (file_device.h) derive from it too, so that the accessors
// serve them all.
//
// The tape operations proper (positioning, labels, the SCSI commands that
// reach the drive) live in tape_ops.cpp.
#pragma once

#include <memory>
#include <string>

#include "ansi_label.h"
#include "condition.h"
#include "qeb.h"
#include "scsi_tape.h"
#include "tape_segment.h"

namespace plosk::spool {

// Records the accessors exchange with the driver-table entry.
struct s_tape_info {
  char volume_name[32];
  char file_name[32];
  short open_mode;
  short label_type;
  int block_length;
  int record_length;
  int tape_info_word;
  int file_counter;
};
struct s_data_info {
  int blocks;
  int bytes;
  int kilobytes;
  int not_copied;
  int data_info_word;
};
struct s_tape_status {
  int tape_length;
  int remaining;
  int status_3;
  int status_4;
};

class tape : public virtual qeb, public virtual scsi_tape, public ansi_label {
 public:
  explicit tape(const char* device);

  // The sixteen operations of a generic SCSI tape drive.
  condition qeb_load() override;
  condition qeb_allocate() override;
  condition qeb_deallocate() override;
  condition qeb_mount(const char* volume) override;
  condition qeb_identify() override;
  condition qeb_unload() override;
  condition qeb_write(char* data, int length) override;
  condition qeb_read(char* buffer, int length) override;
  condition qeb_rewind() override;
  condition qeb_openfile(short mode, short label_type, int record_length, int block_length,
                         const char* name) override;
  condition qeb_closefile() override;
  condition qeb_close() override;
  condition qeb_init(const char* volume, short label_type, short density, const char* expected) override;
  condition qeb_skipfile(short direction, short count) override;
  condition qeb_writeFM(int count) override;
  condition qeb_skipblock(short direction, short count) override;

  virtual condition obtain_tape_info();
  // Accessors of the process's driver-table entry.  Texts are cut to their
  // field; setters of a text also store its length.
  virtual void set_file_name(const char* name);
  virtual void get_file_name(char* out);  // at least 28 bytes
  virtual void clear_file_name();
  virtual void set_scsi_data();
  virtual void clear_scsi_data();
  virtual void set_tape_name(const char* name);
  virtual void get_tape_name(char* out);  // at least 8 bytes
  virtual void clear_tape_name();
  virtual void set_tape_info(const s_tape_info& info);
  virtual void get_tape_info(s_tape_info& info);
  virtual void clear_tape_info();
  virtual void set_driver_info();
  virtual void clear_driver_info();
  virtual void get_tape_status(s_tape_status& status);
  virtual void set_tape_status(const s_tape_status& status);
  virtual void clear_tape_status();
  virtual void get_data_info(s_data_info& info);
  virtual void set_data_info(const s_data_info& info);
  virtual void clear_data_info();
  virtual void set_file_info(const char* name, short label_type, short mode, int block_length, int record_length);
  virtual void clear_file_info();

  const std::string& device_path() const { return device_path_; }

 protected:
  // Adds one block of `length` bytes to the data information (blocks,
  // bytes and kilobytes, each modulo 2^32).
  void count_block(int length);
  // The entry's tape length (no accessor sets it).
  void store_tape_length(int length);
  // The operations shared by the classes, with the class named in traces.
  condition openfile_as(const char* cls, short mode, short label_type, int record_length, int block_length,
                        const char* name);
  condition init_as(const char* cls, const char* volume, short label_type, short density, const char* expected);
  // The initialise of DLT_c and EXABYTE_c.
  condition drive_init(const char* cls, const char* volume, short label_type, short density, const char* expected);
  // Reads an 80-byte label into `block` (zeroed first).
  condition read_label(char* block);
  // Writes a label from a builder and frees it.
  condition write_label(char* label);
  // The BOT bit of the drive status; the one-block backspace that the
  // test is known by is still issued and its result ignored.
  condition test_bot(const char* cls, bool& at_bot);
  // True when mode-sense data say the cartridge is write-protected.
  bool write_protected() const;
  // obtain_tape_info, with the class named in traces.
  condition obtain_as(const char* cls);
  // The remaining count of the sense data for the tape status.
  virtual int remaining_from_sense(const unsigned char* sense) const;

  std::string device_path_;
  int write_counter_ = 0;  // writes since the last open or refresh
  std::unique_ptr<unsigned char[]> sense_;       // 29 bytes once filled
  std::unique_ptr<unsigned char[]> mode_sense_;  // 12 bytes
  std::unique_ptr<unsigned char[]> inquiry_;     // 56 bytes
  int sense_length_ = 0;
  int mode_sense_length_ = 0;
  int inquiry_length_ = 0;
};

// Drive-specific forms of `tape`.
class DLT_c : public virtual tape {
 public:
  explicit DLT_c(const char* device) : tape(device) {}
  condition qeb_init(const char* volume, short label_type, short density, const char* expected) override;
  condition qeb_openfile(short mode, short label_type, int record_length, int block_length,
                         const char* name) override;
  condition obtain_tape_info() override;

 protected:
  int remaining_from_sense(const unsigned char* sense) const override;
};

class EXABYTE_c : public virtual tape {
 public:
  explicit EXABYTE_c(const char* device) : tape(device) {}
  condition qeb_init(const char* volume, short label_type, short density, const char* expected) override;
  condition qeb_openfile(short mode, short label_type, int record_length, int block_length,
                         const char* name) override;
  condition obtain_tape_info() override;
};

// The expected volume name with which DLT_c::qeb_init relabels any tape.
constexpr const char* kForcedRelabel = "Velmo";

}  // namespace plosk::spool
