// ZQspeccopy: copies the counts of a sort's spectra between their disc
// spectrum files and the shared-memory spectrum store, or zeroes the counts
// in the store.  The pieces are here so that the tests can reach them; the
// program is speccopy_main.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace speccopy {

inline constexpr const char* kVersion = "3.0";
inline constexpr int kMaxEntries = 4096;
inline constexpr int kMaxName = 63;
inline constexpr int kMaxLine = 255;
inline constexpr uint32_t kChunk = 8192;

// Exit statuses.
inline constexpr int kDone = 0;
inline constexpr int kOldFormat = 1;
inline constexpr int kFailed = 8;

// One line of the spectrum list.
struct SpecEntry {
  char name[kMaxName + 1] = {};
  int32_t dimension = 1;
  int32_t precision = 0;
  int32_t type = 0;
  int32_t base[3] = {};
  int32_t range[3] = {};
  int32_t ondisc = 0;         // directory entry type of the disc file; 0 = not found
  uint8_t* address = nullptr; // counts in the mapped spectra object
  uint32_t space = 0;         // bytes of counts, from the list
  int32_t discbased = 0;      // the list's disc-update flag
  uint32_t length = 0;        // bytes to copy: the smaller of space and the store's size
  uint32_t lead = 0;          // bytes of the store's area ahead of the counts
  uint32_t stored = 0;        // the store's size of the area
  bool mismatch = false;      // the store's area is neither the counts nor header and counts
};

struct Options {
  int direction = -1;     // 1: write disc from memory, 0: read disc into memory
  int reads = 0, writes = 0;
  bool newsetup = false;  // with -r: zero instead of reading
  bool memonly = true;    // skip the entries whose disc-update flag is set
  bool have_path = false;
  std::string path;       // -p
  bool have_disc = false;
  std::string disc;       // -d
  bool have_shm = false;
  std::string shm;        // -s
};

// Trace level from the value of TRACE (null when unset).
int trace_level(const char* value);

// Parses the arguments; true to go on, else *status holds the exit status
// (the messages are printed).
bool parse_options(int argc, char** argv, Options* opt, int* status);

// The directory the paths are built from: `path` as it is when absolute,
// else home + "/" + path.
std::string absolute_directory(const std::string& path, const std::string& home);
// "/" + server + "/" + directory, or the directory alone for no server or
// "direct".
std::string disc_path(const Options& opt, const std::string& directory);
// ("/" + server, or "/sort") + "/" + directory.
std::string shm_path(const Options& opt, const std::string& directory);

// Reads the spectrum list; kDone, or the exit status after the message.
int read_specinfo(FILE* in, int trace, std::vector<SpecEntry>* list);

// Whether an entry takes part in the copy.
inline bool qualifies(const SpecEntry& e, bool memonly) { return !memonly || e.discbased == 0; }

// Index of the first entry of that name, or -1.
int spectrum_requested(const std::vector<SpecEntry>& list, const char* name, int trace);

// A spectrum record of the store, as the pairing needs it.
struct StoreRecord {
  std::string name;
  int32_t index = -1;
  uint32_t offset = 0;
  uint32_t size = 0;
};

// Offset of the spectrum records in a user object of that version.
uint32_t records_offset(int32_t version);

// The records of a mapped user object of `length` bytes that lie inside it
// (free records left out).
std::vector<StoreRecord> store_records(const uint8_t* user, uint32_t length);

// Pairs each qualifying entry with the placed record of its name: sets
// length, lead and mismatch, and gives the index of the record (or -1) per
// entry.  An area one header larger than the space holds the header first.
// *extent: bytes of the spectra object the paired areas need.
std::vector<int> pair_entries(std::vector<SpecEntry>* list, bool memonly,
                              const std::vector<StoreRecord>& records, uint64_t* extent);

// Copies `length` bytes between memory and the open file at `offset`, in
// chunks of at most kChunk bytes; false when any chunk failed (reported
// with `file`).  Reads print a progress line before each chunk.
bool write_disc(int fd, const std::string& file, uint64_t offset, const uint8_t* from, uint32_t length);
bool read_disc(int fd, const std::string& file, uint64_t offset, uint8_t* to, uint32_t length);

// The standard error report: text, a colon, a blank and the system's text.
void report_errno(const std::string& text, int err);

int speccopy_main(int argc, char** argv);

}  // namespace speccopy
