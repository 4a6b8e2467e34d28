// The outside side of the tape driver, for tests, benchmarks and operators:
// a fake tape-server master that creates the tape task segment, fills the
// status table and the device names, starts spooldriver processes as its
// children (the driver takes its parent for its master and signals it), posts
// one request at a time into a driver's entry with SIGUSR1, hands write
// blocks over under the entry's data lock, and reads back the state, the
// condition value and the information text.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tape_segment.h"

namespace spoolmaster {

namespace ts = plosk::tapeseg;

struct Device {
  std::string name;  // device path (at most 23 characters)
  std::string type;  // "dlt", "exabyte", "scsitape", "sink" or "file"
  std::string info;  // the file device's base directory
};

struct SegmentOptions {
  int key = ts::kDefaultKey;
  uint32_t reporting = 0x80FFF8;
  uint32_t logging = 0x1F0;
  int32_t options = 0;                 // kOptionGzip: gzip run files
  int32_t default_record_length = 16384;
  int32_t file_size_kib = ts::kNoNumbering;
  std::vector<Device> devices;         // entries 0, 1, ...
};

// The segment "/SHM_<key>": created (replacing an old one) and laid out, with
// the data and stream locks set up (value 1); removed when the object goes.
class Segment {
 public:
  explicit Segment(const SegmentOptions& o);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  ts::segment& get() { return *seg_; }
  ts::status_table& status() { return seg_->status; }
  ts::driver_entry& entry(int d) { return seg_->driver_table[d]; }
  int key() const { return key_; }

 private:
  int key_;
  ts::segment* seg_ = nullptr;
};

// What a request left in the entry.
struct Result {
  bool done = false;     // the driver answered within the time allowed
  int32_t state = -1;
  uint32_t status = 0;
  std::string info;
  int32_t info_length = -1;
  bool woke_master = false;  // the driver signalled the master (no work needed)
};

struct StartOptions {
  std::string program;             // default: spooldriver next to this program
  std::vector<std::string> args;   // default: the index and the key
  bool default_args = true;        // false: exactly `args`
  std::string log;                 // standard output and error of the driver (empty: inherited)
  rlim_t file_size_limit = RLIM_INFINITY;
  std::string cwd;                 // working directory of the driver (empty: this one)
};

// One spooldriver process, the master's child.
class Driver {
 public:
  Driver(Segment& seg, int index, const StartOptions& o = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  pid_t pid() const { return pid_; }
  // True once the driver has its handlers in place (SIGUSR1 caught), false
  // when it ended or did not get there within `timeout`.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();
  // Sends `sig` and waits for the end; the exit status, 128 + signal, or -1
  // when it did not end within `timeout`.
  int stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the end without signalling.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The request fields.
  void set_volume(const std::string& name);
  void set_file(const std::string& name);
  void set_info_text(const std::string& text);  // the expected volume of an initialise
  void set_open(int mode, int label_type = 2, int record_length = 0, int block_length = 0);
  void set_density(int density);

  // Posts a request code, signals the driver and waits until the state
  // changes or the driver signals back.
  Result request(int code, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Signals the driver again without a new request (a repeated signal) and
  // waits for it to signal back.
  Result signal_again(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // A write request: takes the data lock, fills the block, posts the
  // request and waits for the driver to hand the lock back.  A `length`
  // above the data area's size is written into data_length as it is, with
  // only what fits copied (bad requests).
  Result write(std::span<const unsigned char> block, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Result write_length(std::span<const unsigned char> block, int32_t length,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Data-lock hand-backs seen after write requests.
  int lock_posts() const { return lock_posts_; }
  ts::driver_entry& entry() { return seg_.entry(index_); }

 private:
  Result collect(bool woke);
  Segment& seg_;
  int index_;
  pid_t pid_ = -1;
  int status_ = -1;
  int lock_posts_ = 0;
};

// SIGUSR1 signals this process (the master) has received from its drivers.
int wakeups();

// Path of the spooldriver program next to the running program.
std::string default_program();

// The blocks of a run as the tape server receives them: `count` block-file
// blocks of `block_size` bytes (16384, 32768 or 65536; numbered 0, 1, ...)
// of generated VKN data.
std::vector<std::vector<unsigned char>> run_blocks(int count, int block_size = 16384, uint64_t seed = 1);
// The block numbers of the block-file blocks in `data` in order; `ok`
// false when the data do not end at a block boundary.
std::vector<int> block_numbers(const std::vector<unsigned char>& data, bool* ok = nullptr);

// Human-readable text of a request code ("allocate", "write", ...).
const char* request_name(int code);

}  // namespace spoolmaster
