// The device interface of the tape driver: the sixteen operations that
// every device class carries out for the request dispatcher.  Each returns
// a condition value (condition.h).
#pragma once

#include "condition.h"

namespace plosk::spool {

class qeb {
 public:
  virtual ~qeb() = default;
  virtual condition qeb_load() = 0;        // open the device, make the loaded medium ready
  virtual condition qeb_allocate() = 0;    // take the drive
  virtual condition qeb_deallocate() = 0;  // give the drive back
  virtual condition qeb_mount(const char* volume) = 0;
  virtual condition qeb_identify() = 0;    // read the volume name from the label
  virtual condition qeb_unload() = 0;
  virtual condition qeb_write(char* data, int length) = 0;
  virtual condition qeb_read(char* buffer, int length) = 0;
  virtual condition qeb_rewind() = 0;
  virtual condition qeb_openfile(short mode, short label_type, int record_length, int block_length,
                                 const char* name) = 0;
  virtual condition qeb_closefile() = 0;
  virtual condition qeb_close() = 0;
  virtual condition qeb_init(const char* volume, short label_type, short density, const char* expected) = 0;
  virtual condition qeb_skipfile(short direction, short count) = 0;
  virtual condition qeb_writeFM(int count) = 0;
  virtual condition qeb_skipblock(short direction, short count) = 0;
};

// Open modes: 0 append, 1 read, 2 write; 8, 9, 10 the same for label type 8.
constexpr short kModeAppend = 0, kModeRead = 1, kModeWrite = 2;
constexpr short kModeAppend8 = 8, kModeRead8 = 9, kModeWrite8 = 10;
// Label types.
constexpr short kAnsiLabels = 2, kUnlabelled = 8;

}  // namespace plosk::spool
