// The simulated tape drive over an image file (format in tapesim.h).
#include "tapesim.h"
#include "trusted_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tapesim {

namespace {

// The bytes are widened to uint32_t before they are shifted, since a plain uint8_t becomes a
// signed int and a high byte of 0x80 or more shifted by 24 would not fit it. Bytes 00 02 00 00
// give 512.
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// True only when all `size` bytes were read: short reads go on where they stopped, and the end of
// the file counts as failure. The offset is passed along, so the descriptor's own file position
// plays no part.
bool pread_all(int fd, void* buffer, size_t size, off_t offset) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// On false, some of the bytes may already be in the file; append cuts them off again.
bool pwrite_all(int fd, const void* data, size_t size, off_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

Item Item::block(const void* bytes, size_t size) {
  Item item;
  const auto* p = static_cast<const uint8_t*>(bytes);
  item.data.assign(p, p + size);
  return item;
}

// Entries before the damaged one stay in `items`. With a 3-byte block first, its word is at byte
// 8, its data at 12 to 14, and the next word at 15.
Parsed parse(const uint8_t* data, size_t size) {
  Parsed out;
  if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    out.damaged = true;
    out.why = "not a tape image (first line)";
    return out;
  }
  size_t at = sizeof kMagic;
  while (at < size) {
    if (size - at < 4) {
      out.damaged = true;
      out.why = "entry word cut short at byte " + std::to_string(at);
      return out;
    }
    const uint32_t w = get_le32(data + at);
    // Tested before the range check below, which would otherwise refuse the mark word as larger
    // than kMaxBlock.
    if (w == kMarkWord) {
      out.items.push_back(Item::tape_mark());
      at += 4;
      continue;
    }
    if (w == 0 || w > kMaxBlock) {
      out.damaged = true;
      out.why = "bad entry word " + std::to_string(w) + " at byte " + std::to_string(at);
      return out;
    }
    // Compares with what is left instead of adding `w` to `at`; at least 4 bytes are known to
    // remain here, so the subtraction cannot wrap.
    if (size - at - 4 < w) {
      out.damaged = true;
      out.why = "block cut short at byte " + std::to_string(at);
      return out;
    }
    out.items.push_back(Item::block(data + at + 4, w));
    at += 4 + static_cast<size_t>(w);
  }
  return out;
}

// The inverse of parse for blocks of 1 to kMaxBlock bytes. Sizes are not checked here: an empty
// block would get the word 0, which parse reports as damage.
std::vector<uint8_t> encode(const std::vector<Item>& items) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  for (const Item& item : items) {
    uint8_t word[4];
    put_le32(word, item.mark ? kMarkWord : static_cast<uint32_t>(item.data.size()));
    out.insert(out.end(), word, word + 4);
    if (!item.mark) out.insert(out.end(), item.data.begin(), item.data.end());
  }
  return out;
}

bool read_image(const std::string& path, Parsed& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The parentheses around the first argument keep this line from being read as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out = parse(bytes.data(), bytes.size());
  return true;
}

bool write_image(const std::string& path, const std::vector<Item>& items) {
  const std::vector<uint8_t> bytes = encode(items);
  std::string why;
  return plosk::files::replace_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                    0644, why);
}

// "/dev/tape/x" gives "tape_x", "/tmp/st1" gives "st1", and a name without a slash stays as it is.
// The result never holds a slash, so the files built from it lie directly in the simulation
// folder.
std::string drive_name(const char* device_path) {
  std::string p = device_path != nullptr ? device_path : "";
  if (p.rfind("/dev/", 0) == 0) {
    p = p.substr(5);
  } else if (const size_t slash = p.rfind('/'); slash != std::string::npos) {
    p = p.substr(slash + 1);
  }
  std::replace(p.begin(), p.end(), '/', '_');
  if (p.empty() || p == "." || p == "..") p = "tape";
  return p;
}

std::string image_path(const std::string& folder, const std::string& name) { return folder + "/" + name + ".tape"; }
std::string journal_path(const std::string& folder, const std::string& name) {
  return folder + "/" + name + ".journal";
}

Drive::Drive(std::string folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}

Drive::~Drive() {
  if (image_fd_ >= 0) ::close(image_fd_);
}

// The format brings no newline. At most 254 characters are kept, which leaves room for it: a text
// of 300 is cut to 254, the newline goes to index 254, and 255 bytes are written.
void Drive::note(const char* format, ...) {
  char line[256];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  std::string why;  // a journal that cannot be written is left out
  const int fd = plosk::files::create_file(journal_path(folder_, name_).c_str(), O_WRONLY | O_APPEND, 0644, why);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t w = ::write(fd, line, static_cast<size_t>(n));
  ::close(fd);
}

// errno is set last because note makes system calls that may change it. Callers return this result
// directly.
int Drive::fail(int error, const char* what) {
  note("%s: failed %s", what, strerrorname_np(error) != nullptr ? strerrorname_np(error) : "?");
  errno = error;
  return -1;
}

// Everything but the offline count goes back to its default first, so an item taken out of the
// file, or a missing file, has its effect at the next open.
void Drive::read_scenario() {
  protect_ = false;
  read_errors_.clear();
  write_limit_ = -1;
  std::ifstream in(folder_ + "/" + name_ + ".scenario");
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string key;
    long value = 0;
    if (!(words >> key)) continue;
    if (key == "protect") {
      protect_ = true;
    } else if (key == "offline" && (words >> value)) {
      // Taken once per process, so that reopening does not reset it.
      if (!offline_read_) offline_left_ = static_cast<int>(value);
      offline_read_ = true;
    } else if (key == "readerror" && (words >> value) && value >= 0) {
      read_errors_.push_back(static_cast<size_t>(value));
    } else if (key == "writelimit" && (words >> value)) {
      write_limit_ = value;
    } else {
      // Also reached by a known key whose number is missing, or by a negative readerror; the line
      // is then left out and reading goes on.
      std::fprintf(stderr, "tapesim: %s.scenario: line not understood: %s\n", name_.c_str(), line.c_str());
    }
  }
}

// Builds the index from the entry words alone; block data stays in the file until read asks for
// it. Damage is not a failure here: it returns true with damaged_ set and the entries before the
// damage usable.
bool Drive::load_index() {
  entries_.clear();
  damaged_ = false;
  valid_end_ = 0;
  uint8_t magic[sizeof kMagic];
  if (!pread_all(image_fd_, magic, sizeof magic, 0) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
    damaged_ = true;
    return true;
  }
  struct stat st {};
  if (::fstat(image_fd_, &st) != 0) return false;
  off_t at = sizeof kMagic;
  valid_end_ = at;
  while (at < st.st_size) {
    uint8_t word[4];
    if (st.st_size - at < 4 || !pread_all(image_fd_, word, 4, at)) {
      damaged_ = true;
      break;
    }
    const uint32_t w = get_le32(word);
    if (w == kMarkWord) {
      entries_.push_back({true, 0, at});
      at += 4;
    } else if (w == 0 || w > kMaxBlock || st.st_size - at - 4 < static_cast<off_t>(w)) {
      damaged_ = true;
      break;
    } else {
      entries_.push_back({false, w, at});
      at += 4 + static_cast<off_t>(w);
    }
    // Reached only after a whole entry, so after a break valid_end_ still points to the start of
    // the damaged one.
    valid_end_ = at;
  }
  return true;
}

bool Drive::loaded() { return image_fd_ >= 0; }

// Works on a drive already open too: the old descriptor is closed and the image looked up again,
// which is how a newly placed tape is noticed.
int Drive::open(bool writable) {
  read_scenario();
  note("open %s", writable ? "rw" : "ro");
  if (image_fd_ >= 0) {
    ::close(image_fd_);
    image_fd_ = -1;
  }
  const std::string path = image_path(folder_, name_);
  // Opened for reading and writing whatever `writable` says; that argument counts only for the
  // journal and the protect check below. A symbolic link is refused, and so counts as no tape.
  image_fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (image_fd_ < 0) {
    // No tape: the device opens, and the drive says it is not on line.
    entries_.clear();
    position_ = 0;
    after_mark_ = false;
    ++open_count_;
    return 0;
  }
  struct stat st {};
  ::fstat(image_fd_, &st);
  // Device and inode number tell one tape from another: the same file opened again keeps the
  // position, while a new file put in its place starts at entry 0.
  if (st.st_dev != image_dev_ || st.st_ino != image_ino_) {
    position_ = 0;  // another tape: at its beginning
    after_mark_ = false;
  }
  image_dev_ = st.st_dev;
  image_ino_ = st.st_ino;
  load_index();
  // The same file may have become shorter since the last open: position 5 with 3 entries left
  // becomes 3. Other methods rely on position_ never passing entries_.size().
  if (position_ > entries_.size()) position_ = entries_.size();
  if (writable && protect_) {
    ::close(image_fd_);
    image_fd_ = -1;
    return fail(EROFS, "open");
  }
  ++open_count_;
  return 0;
}

// The position, the index and the image's identity stay, so the next open can go on from the same
// place. Until then loaded() is false and the tape operations fail with EIO.
void Drive::close() {
  note("close");
  if (image_fd_ >= 0) ::close(image_fd_);
  image_fd_ = -1;
}

ssize_t Drive::read(void* buffer, size_t size) {
  if (!loaded()) return fail(EIO, "read");
  if (position_ >= entries_.size()) {
    // Blank tape after the recorded data, or a damaged stretch.
    return fail(EIO, "read");
  }
  // The entry is passed although it failed, so the next read gets the one after it. With
  // "readerror 1", reading from the beginning gives entry 0, then EIO, then entry 2. Marks can be
  // named as well as blocks.
  if (std::find(read_errors_.begin(), read_errors_.end(), position_) != read_errors_.end()) {
    ++position_;
    after_mark_ = false;
    return fail(EIO, "read");
  }
  // The position moves before the outcome is known, so a mark, a block too long for the buffer and
  // a failed file read all leave the tape after the entry.
  const Entry& e = entries_[position_++];
  if (e.mark) {
    after_mark_ = true;
    note("read mark");
    // 0 cannot be mistaken for a block, since neither load_index nor write lets in a block of
    // length 0.
    return 0;
  }
  after_mark_ = false;
  if (e.length > size) {
    // The block is passed, as the st driver does when the buffer is short.
    return fail(ENOMEM, "read");
  }
  if (!pread_all(image_fd_, buffer, e.length, e.offset + 4)) return fail(EIO, "read");
  note("read %u", e.length);
  return static_cast<ssize_t>(e.length);
}

// Writing on tape ends the recorded data there, so everything from the position on is cut off, a
// damaged tail included. With a 100-byte block at byte 8, position 1 cuts the file at 112. The
// index changes only after ftruncate has succeeded.
int Drive::truncate_here() {
  const off_t at = position_ < entries_.size() ? entries_[position_].offset : valid_end_;
  if (::ftruncate(image_fd_, at) != 0) return -1;
  entries_.resize(position_);
  valid_end_ = at;
  damaged_ = false;
  return 0;
}

// Call truncate_here first: it makes valid_end_ the end of the file and position_ equal to
// entries_.size(), which the new index entry relies on. If the word or the data cannot be written,
// the file is cut back and the index is untouched.
int Drive::append(bool mark, const void* data, uint32_t length) {
  const off_t at = valid_end_;
  uint8_t word[4];
  put_le32(word, mark ? kMarkWord : length);
  if (!pwrite_all(image_fd_, word, 4, at) || (!mark && !pwrite_all(image_fd_, data, length, at + 4))) {
    // Saved because ftruncate may change errno.
    const int error = errno != 0 ? errno : EIO;
    [[maybe_unused]] const int t = ::ftruncate(image_fd_, at);
    errno = error;
    return -1;
  }
  entries_.push_back({mark, length, at});
  valid_end_ = at + 4 + (mark ? 0 : static_cast<off_t>(length));
  ++position_;
  after_mark_ = mark;
  return 0;
}

ssize_t Drive::write(const void* data, size_t size) {
  if (!loaded()) return fail(EIO, "write");
  if (protect_) return fail(EROFS, "write");
  if (size == 0 || size > kMaxBlock) return fail(EINVAL, "write");
  // After the write the image holds position_ + 1 entries, since what follows is cut off. With
  // "writelimit 3", a write at position 2 passes and one at 3 gives ENOSPC. Checking before
  // truncate_here leaves the old data in place on refusal.
  if (write_limit_ >= 0 && static_cast<long>(position_) + 1 > write_limit_) return fail(ENOSPC, "write");
  if (truncate_here() != 0 || append(false, data, static_cast<uint32_t>(size)) != 0) return fail(errno, "write");
  note("write %zu", size);
  return static_cast<ssize_t>(size);
}

int Drive::write_marks(int count) {
  char what[32];
  std::snprintf(what, sizeof what, "weof %d", count);
  if (!loaded()) return fail(EIO, what);
  if (protect_) return fail(EROFS, what);
  if (count < 0) return fail(EINVAL, what);
  if (truncate_here() != 0) return fail(errno, what);
  for (int i = 0; i < count; ++i) {
    // Checked for each mark, so those before the limit stay on the tape: 2 marks at position 2
    // with a limit of 3 write one, then fail.
    if (write_limit_ >= 0 && static_cast<long>(position_) + 1 > write_limit_) return fail(ENOSPC, what);
    if (append(true, nullptr, 0) != 0) return fail(errno, what);
  }
  note("%s", what);
  return 0;
}

int Drive::rewind() {
  if (!loaded()) return fail(EIO, "rewind");
  position_ = 0;
  after_mark_ = false;
  note("rewind");
  return 0;
}

int Drive::unload() {
  if (!loaded()) return fail(EIO, "unload");
  ::close(image_fd_);
  image_fd_ = -1;
  const std::string path = image_path(folder_, name_);
  const std::string out = folder_ + "/" + name_ + ".unloaded";
  // rename replaces the NAME.unloaded of an earlier unload, so only the last unloaded tape is
  // kept.
  if (::rename(path.c_str(), out.c_str()) != 0) return fail(errno, "unload");
  entries_.clear();
  position_ = 0;
  after_mark_ = false;
  // With the identity forgotten, the next open takes whatever image it finds as a newly loaded
  // tape.
  image_dev_ = 0;
  image_ino_ = 0;
  note("unload");
  return 0;
}

// Only marks are counted; blocks are passed over. On block, mark, block, mark, "fsf 1" from 0 ends
// at 2, after the mark, while "bsf 1" from 3 ends at 1, before it. "fsf 3" from 0 passes both
// marks and fails at the end with resid_ 1.
int Drive::space_files(int count) {
  char what[32];
  std::snprintf(what, sizeof what, "%s %d", count >= 0 ? "fsf" : "bsf", count >= 0 ? count : -count);
  resid_ = 0;
  if (!loaded()) return fail(EIO, what);
  if (count >= 0) {
    int left = count;
    while (left > 0) {
      if (position_ >= entries_.size()) {
        resid_ = left;
        return fail(EIO, what);
      }
      if (entries_[position_++].mark) --left;
    }
    after_mark_ = count > 0 ? true : after_mark_;
  } else {
    int left = -count;
    while (left > 0) {
      if (position_ == 0) {
        resid_ = left;
        after_mark_ = false;
        return fail(EIO, what);
      }
      if (entries_[--position_].mark) --left;
    }
    // On the beginning side of the last mark passed.
    after_mark_ = position_ > 0 && entries_[position_ - 1].mark;
  }
  note("%s", what);
  return 0;
}

// Marks stop the motion and are not counted as done. On block, mark, block, "fsr 3" from 0 passes
// one block, ends at 2 behind the mark and leaves resid_ 2; "bsr 2" from 3 ends at 1 in front of
// it with resid_ 1.
int Drive::space_blocks(int count) {
  char what[32];
  std::snprintf(what, sizeof what, "%s %d", count >= 0 ? "fsr" : "bsr", count >= 0 ? count : -count);
  resid_ = 0;
  if (!loaded()) return fail(EIO, what);
  if (count >= 0) {
    for (int left = count; left > 0; --left) {
      if (position_ >= entries_.size()) {
        resid_ = left;
        return fail(EIO, what);
      }
      if (entries_[position_].mark) {
        // A tape mark stops the spacing; the tape stands after it.
        ++position_;
        after_mark_ = true;
        resid_ = left;
        return fail(EIO, what);
      }
      ++position_;
    }
  } else {
    for (int left = -count; left > 0; --left) {
      if (position_ == 0) {
        resid_ = left;
        return fail(EIO, what);
      }
      if (entries_[position_ - 1].mark) {
        // Stops on the beginning side of the mark.
        --position_;
        resid_ = left;
        after_mark_ = position_ > 0 && entries_[position_ - 1].mark;
        return fail(EIO, what);
      }
      --position_;
    }
  }
  after_mark_ = position_ > 0 && entries_[position_ - 1].mark;
  note("%s", what);
  return 0;
}

int Drive::end_of_data() {
  if (!loaded()) return fail(EIO, "eom");
  position_ = entries_.size();
  after_mark_ = position_ > 0 && entries_[position_ - 1].mark;
  note("eom");
  return 0;
}

int Drive::nop() {
  note("nop");
  return 0;
}

// The size is noted but kept nowhere: each block has the length it was written with.
int Drive::set_block_size(int size) {
  note("setblk %d", size);
  if (size < 0) return fail(EINVAL, "setblk");
  return 0;
}

Status Drive::status() {
  Status s;
  s.online = loaded();
  // Only a status request on a loaded drive uses up the count; reads, writes and motion ask
  // loaded() and are not held back. With "offline 2" the third such request says online.
  if (s.online && offline_left_ > 0) {
    --offline_left_;
    s.online = false;
  }
  note("status %s", s.online ? "online" : "offline");
  if (!loaded()) return s;
  s.bot = position_ == 0;
  s.eof = after_mark_;
  s.eod = position_ >= entries_.size();
  s.protect = protect_;
  // Both numbers are counted afresh from the beginning of the tape. On block, block, mark, block,
  // position 4 gives file 1, block 1.
  for (size_t i = 0; i < position_ && i < entries_.size(); ++i) {
    if (entries_[i].mark) {
      ++s.file_number;
      s.block_number = 0;
    } else {
      ++s.block_number;
    }
  }
  // Only the spacing operations set this, so it lasts through reads, writes and rewinds until the
  // next one.
  s.resid = resid_;
  return s;
}

}  // namespace tapesim
