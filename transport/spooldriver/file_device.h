// The devices that need no tape: `file` writes each tape file as a run file
// on disc, one directory per volume below a base directory, plain or
// gzip-compressed, optionally as a numbered series; `sink` accepts every
// request and throws the data away, pausing per block like a tape.
#pragma once

#include <string>

#include "runfile.h"
#include "tape.h"

namespace plosk::spool {

class file : public virtual tape {
 public:
  // `base`: the base directory of the volumes (a relative one is taken
  // relative to the working directory at construction).
  explicit file(const char* base);
  ~file() override;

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
  condition qeb_init(const char* volume, short label_type, short density, const char* expected) override;

  // Enters the base directory.
  virtual condition fl_setup();
  // Creates (when missing) and enters a directory.
  virtual condition tape_open(const char* path);
  // Reports the system error of errno.
  virtual void report_Error();
  // Tape positioning has no meaning on disc.
  using tape::qeb_skipblock;
  using tape::qeb_skipfile;
  using tape::qeb_writeFM;
  virtual condition qeb_skipfile() { return kUnsupported; }
  virtual condition qeb_skipblock() { return kUnsupported; }
  virtual condition qeb_writeFM() { return kUnsupported; }

  const std::string& base_directory() const { return base_; }
  // The path of the open run file (empty when none is open).
  std::string run_file_path() const { return run_.is_open() ? run_.path() : std::string(); }

 private:
  // Closes the run file; false when it does not end cleanly (reported).
  bool close_run();
  // Volumes and run files lie below the base directory even when the
  // master asks for one before it allocated the drive: the base directory
  // is entered first.
  condition enter_base();

  std::string base_;
  bool base_entered_ = false;
  RunFile run_;
};

class sink : public virtual tape {
 public:
  explicit sink(const char* device) : tape(device) {}

  condition qeb_load() override { return kDeviceSuccess; }
  condition qeb_allocate() override { return kDeviceSuccess; }
  condition qeb_deallocate() override { return kDeviceSuccess; }
  condition qeb_mount(const char*) override { return kDeviceSuccess; }
  condition qeb_identify() override { return kDeviceSuccess; }
  condition qeb_unload() override { return kDeviceSuccess; }
  condition qeb_write(char* data, int length) override;
  condition qeb_read(char* buffer, int length) override;
  condition qeb_rewind() override { return kDeviceSuccess; }
  condition qeb_openfile(short mode, short label_type, int record_length, int block_length,
                         const char* name) override;
  condition qeb_closefile() override;
  condition qeb_close() override { return kDeviceSuccess; }
  condition qeb_init(const char* volume, short label_type, short density, const char* expected) override;
  using tape::qeb_skipblock;
  using tape::qeb_skipfile;
  using tape::qeb_writeFM;
  virtual condition qeb_skipfile() { return kDeviceSuccess; }
  virtual condition qeb_skipblock() { return kDeviceSuccess; }
  virtual condition qeb_writeFM() { return kDeviceSuccess; }

  // Milliseconds slept per block read or written.
  short delay() const { return delay_; }

 private:
  void pause() const;
  short delay_ = 3;
};

// The sink's delay by the density of an initialise request (0 to 4).
constexpr short kSinkDelay[5] = {3, 30, 15, 10, 3};

}  // namespace plosk::spool
