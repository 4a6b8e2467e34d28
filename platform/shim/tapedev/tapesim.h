// The simulated tape drive: a tape image file that holds blocks and tape
// marks, and a drive that moves over it as the Linux st driver moves over a
// tape (one block per read or write, tape marks read as 0 bytes, spacing
// with residual counts, rewind, unload, status with the on-line bit).  The
// same drive serves the sort's tape library (through tapedev.h) and the tape
// driver's SCSI layer, which maps its commands onto these operations.
//
// Image file (little-endian):
//   bytes 0-7   "PLTAPE1\n"
//   then entries one after another, each beginning with a 32-bit word:
//     0xFFFFFFFF            a tape mark
//     1 .. 16777216         a data block of that many bytes, which follow
//   The end of the file is the end of the recorded data (blank tape after
//   it).  Anything else (another word, an entry cut short, a wrong first
//   line) makes the tape unreadable from that entry on: the drive gives EIO
//   there, as on a damaged stretch of real tape.
//
// Files of a drive named NAME (the device path after "/dev/", "/" made "_":
// /dev/nst0 is "nst0") in the simulation folder:
//   NAME.tape      the image of the tape in the drive; none: no tape loaded.
//                  An unload renames it NAME.unloaded; a test loads a tape
//                  by putting a new NAME.tape in place.
//   NAME.scenario  optional, read at each open, one item a line:
//                    protect          the tape is write-protected
//                    offline N        the first N status requests of the
//                                     process say "not on line"
//                    readerror K      reading entry K (0-based) fails (EIO)
//                    writelimit N     a write or mark that would make the
//                                     image hold more than N entries fails
//                                     (ENOSPC: the end of the tape)
//   NAME.journal   one line appended for every operation: "open ro",
//                  "open rw", "close", "read N", "read mark", "write N",
//                  "weof N", "rewind", "unload", "fsf N", "bsf N", "fsr N",
//                  "bsr N", "eom", "nop", "setblk N", "status online" or
//                  "status offline", each failed one followed by
//                  ": failed <errno name>".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tapesim {

constexpr char kMagic[8] = {'P', 'L', 'T', 'A', 'P', 'E', '1', '\n'};
constexpr uint32_t kMarkWord = 0xFFFFFFFFu;
constexpr uint32_t kMaxBlock = 16u << 20;

// One entry of an image.
struct Item {
  bool mark = false;
  std::vector<uint8_t> data;  // a block's bytes (empty for a mark)
  static Item block(const void* bytes, size_t size);
  static Item tape_mark() { return Item{true, {}}; }
};

// An image parsed from memory: its entries up to the first damaged one.
struct Parsed {
  std::vector<Item> items;
  bool damaged = false;  // something other than a whole entry follows them
  std::string why;       // what, when damaged
};
Parsed parse(const uint8_t* data, size_t size);

// The bytes of an image holding `items`.
std::vector<uint8_t> encode(const std::vector<Item>& items);

// Whole image files, for tests and tools: false (errno set) when the file
// cannot be read or written; `read_image` fills `out` also for a damaged file.
bool read_image(const std::string& path, Parsed& out);
bool write_image(const std::string& path, const std::vector<Item>& items);

// The drive name of a device path, and the files of a drive in `folder`.
std::string drive_name(const char* device_path);
std::string image_path(const std::string& folder, const std::string& name);
std::string journal_path(const std::string& folder, const std::string& name);

// Drive status, as MTIOCGET gives it.
struct Status {
  bool online = false;     // a tape is loaded and ready
  bool bot = false;        // at the beginning of the tape
  bool eof = false;        // right after a tape mark
  bool eod = false;        // at the end of the recorded data
  bool protect = false;    // write-protected
  int file_number = 0;     // tape marks before the position
  int block_number = 0;    // blocks since the last tape mark
  int resid = 0;           // count not done by the last spacing operation
};

// One drive of the simulation folder.  Its position lasts for the life of
// the process (a no-rewind device keeps its place between opens) and goes
// back to the beginning when another tape is loaded.  Every call returns 0
// (or a count) or -1 with errno set, like the system calls it stands for.
class Drive {
 public:
  Drive(std::string folder, std::string name);
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  int open(bool writable);
  void close();
  ssize_t read(void* buffer, size_t size);
  ssize_t write(const void* data, size_t size);
  int write_marks(int count);
  int rewind();
  int unload();
  int space_files(int count);    // forward (count > 0) or backward
  int space_blocks(int count);   // forward (count > 0) or backward
  int end_of_data();
  int nop();
  int set_block_size(int size);
  Status status();

 private:
  struct Entry {
    bool mark;
    uint32_t length;
    off_t offset;  // of the entry's word
  };
  bool loaded();                 // a tape is in the drive (the image opened)
  bool load_index();
  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int fail(int error, const char* what);
  int truncate_here();
  int append(bool mark, const void* data, uint32_t length);
  void read_scenario();

  std::string folder_, name_;
  int image_fd_ = -1;
  dev_t image_dev_ = 0;
  ino_t image_ino_ = 0;
  std::vector<Entry> entries_;
  off_t valid_end_ = 0;    // end of the last whole entry
  bool damaged_ = false;   // something unreadable follows the entries
  size_t position_ = 0;    // index of the next entry
  bool after_mark_ = false;
  int resid_ = 0;
  bool protect_ = false;
  int offline_left_ = 0;
  bool offline_read_ = false;
  std::vector<size_t> read_errors_;
  long write_limit_ = -1;
  int open_count_ = 0;
};

}  // namespace tapesim
