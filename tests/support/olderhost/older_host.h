// A host of the older input plug-in contract (sort_input_older_plugin.h),
// for the tests of the plug-ins built for it: the globals and functions
// such a host exports (its four input buffers through input_buffer_address,
// the control table, the sort log), and a plug-in loaded as it loads one:
// the seven medium entries bound by name, no translator entries.  A test
// program links this library (with ENABLE_EXPORTS) in place of a current
// stand-in host.
#pragma once

#include <string>
#include <vector>

#include "sort_input_older_plugin.h"

namespace older_host {

// Bytes of each input buffer: the header and the largest block a plug-in
// of the older contract reads (32768 bytes).
constexpr int kBufferBytes = OLDER_BLOCK_HEADER_BYTES + 32768;

// The lines sort_message received.
extern std::string sortlog;

// A fresh host: the control table cleared (input trace 0, no run record),
// basedir set, the buffers filled with 0xA5 and their guards set, the run
// state going, the sort log empty.
void reset(const std::string& sortdir);
// The buffer `k` (0..3) and whether every buffer's guard behind its end is
// still intact (nothing was written past a buffer).
unsigned char* buffer(int k);
bool guards_intact();

// A block as a read left it in a buffer: the read's result, and the bytes
// it covers (header and data).
struct Block {
  int result = 0;
  std::vector<unsigned char> bytes;
};

class Plugin {
 public:
  // Loads "<path>" with immediate binding and binds the entries; ok()
  // says whether all seven were there.
  explicit Plugin(const std::string& path);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Whether the object also has translator entries (which this host never
  // calls).
  bool has_translator_entries() const;

  int init() { return init_(); }
  int open(int stream) { return open_(stream); }
  int close(int stream, int mode) { return close_(stream, mode); }
  int flush(int stream, int mode) { return flush_(stream, mode); }
  int setpos(int stream, int block) { return setpos_(stream, block); }
  int command(int number, char* text) { return command_(number, text); }
  // Reads into the next of the four buffers, in turn, as the host does.
  Block read(int stream);
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
  bool ok_ = false;
  std::string error_;
  int next_buffer_ = 0;
  input_handler_init_fn init_ = nullptr;
  input_handler_open_fn open_ = nullptr;
  older_input_handler_read_fn read_ = nullptr;
  input_handler_close_fn close_ = nullptr;
  input_handler_flush_fn flush_ = nullptr;
  input_handler_setpos_fn setpos_ = nullptr;
  input_handler_command_fn command_ = nullptr;
};

}  // namespace older_host
