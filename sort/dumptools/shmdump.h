// What the two dump tools share: the control segment of a live sort (read
// only, never created) or its image "ZQdump", the printout of the control
// table, the hexadecimal dump around the current event, the names file
// "adcwords" and the decoder of an event or output buffer.
//
// The table's addresses are absolute addresses of the segment at
// SORT_CONTROL_ADDRESS; they are followed only after they are found inside
// the segment's bytes, through the copy or mapping held here, wherever that
// lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sort_cntl_struct.h"

namespace zqdump {

class SegmentSource {
 public:
  SegmentSource() = default;
  ~SegmentSource();
  SegmentSource(const SegmentSource&) = delete;
  SegmentSource& operator=(const SegmentSource&) = delete;

  // The live segment of the sort of `key` (POSIX object, else SysV),
  // mapped read-only; false when there is none of the segment's size.
  bool attach_live(int key);
  // The image file: exactly one segment's bytes.  False with the reason
  // (errno set for a system error, 0 for a file of another size).
  bool read_image(const std::string& path, std::string* error);
  // A segment's bytes held here, or held by the caller for as long as this
  // source is used (for tests and fuzzing).
  void use_bytes(std::vector<uint8_t> bytes);
  void use_view(const uint8_t* segment_bytes);

  bool live() const { return live_; }
  const uint8_t* base() const { return base_; }
  // A copy of the control table.
  sort_cntl_struct table() const;
  // The bytes at segment address `address` to `address + length`, or null
  // when they are not all inside the segment.
  const uint8_t* at(uint32_t address, size_t length) const;

 private:
  void release();
  const uint8_t* base_ = nullptr;
  std::vector<uint8_t> image_;
  bool live_ = false, posix_ = false;
};

// The tools' command line: [ -v | -h ] [ -d [dumpfile] ] [ -e ] path for
// ZQsortShmDump, [ -v | -h ] [ -d [dumpfile] ] [ -o<stream> ] path for
// ZQsortShmEventDump.  -d takes the next argument as the file's name unless
// that is the last argument (the sort directory).
struct ToolOptions {
  std::string path;
  bool dump = false;
  std::string dumpfile;
  bool hex = false;  // -e
  int stream = 0;    // -o<stream>
};
// -1 when the tool goes on; else its exit status after -v (the usage that
// plosk::cli::usage recorded, on standard output).  A wrong command line
// ends the program (what is wrong, then the usage, status 8).  `letter` is
// the tool's own option, 'e' or 'o'.
int parse_options(int argc, char** argv, char letter, const char* default_dumpfile, ToolOptions* options);

// Both tools' attach: the live segment of the sort whose directory is
// `directory` (key from its ".key"), else its image "ZQdump", with the
// tools' messages; false when neither can be read.
bool attach_sort(const std::string& directory, SegmentSource& segment);

// Prints the control table (ZQsortShmDump's listing).
void print_table(const sort_cntl_struct& t, FILE* out);
// The 512 bytes around the event stream's read position.
void print_event_hex(const SegmentSource& segment, const sort_cntl_struct& t, FILE* out);

// The names file: data words, group items and extended-group items.
class Names {
 public:
  enum Kind { WORD = 0, GROUP = 1, EXTGROUP = 2 };
  static constexpr size_t kMostEntries = 1365;
  // Reads `path`; a missing file leaves the table empty.
  void load(const std::string& path);
  // Adds one line as the file gives it; false when it is ignored.
  bool add_line(const std::string& line);
  std::string word(int number) const;
  std::string group(Kind kind, int number) const;
  std::string item(Kind kind, int group, int item) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int kind, a, b;
    std::string name;
  };
  std::vector<Entry> entries_;
};

// ZQsortShmEventDump's listing of the most recent event buffer (stream 0)
// or of output stream 1-4's most recent output buffer.
void decode_buffer(const SegmentSource& segment, const sort_cntl_struct& t, int stream, const Names& names, FILE* out);
// The decoding of `count` 16-bit words of buffer data.
void decode_words(const uint16_t* words, size_t count, const Names& names, FILE* out);

}  // namespace zqdump
