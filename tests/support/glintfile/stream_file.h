// A Glint stream file made and mapped by a test, which plays its writer (the
// snooper): blocks published into slot write_index, as glint_stream.h says.
// For tests that run isolated: private_stream_dirs() gives the test its own
// /usr/tmp (the older readers' directory) beside the private /var/tmp.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "glint_stream.h"
#include "testsupport.h"

namespace glinttest {

// Inside tests/support/isolate, whose /var/tmp is private already (with a
// clone or build below it kept in sight): /usr/tmp made through an overlay
// of /usr whose upper layer lies in the private /tmp (so nothing is created
// on the host).  False when the test does not run isolated.
inline bool private_stream_dirs() {
  if (!plosk::test::on_tmpfs("/var/tmp")) return false;
  struct stat st {};
  if (stat("/usr/tmp", &st) == 0) return mount("tmpfs", "/usr/tmp", "tmpfs", 0, "mode=1777") == 0;
  mkdir("/tmp/usr-overlay", 0700);
  mkdir("/tmp/usr-overlay/upper", 0755);
  mkdir("/tmp/usr-overlay/work", 0700);
  if (mount("overlay", "/usr", "overlay", 0,
            "lowerdir=/usr,upperdir=/tmp/usr-overlay/upper,workdir=/tmp/usr-overlay/work") != 0)
    return false;
  return mkdir("/usr/tmp", 01777) == 0 && chmod("/usr/tmp", 01777) == 0;
}

class StreamFile {
 public:
  // Stream `stream` of the files named `prefix` (GLINT_STREAM_PREFIX,
  // GLINT_OLD_STREAM_PREFIX), with slots of `slot` bytes; `bytes` gives
  // another file size (one no reader of that slot size accepts).
  explicit StreamFile(int stream, const char* prefix = GLINT_STREAM_PREFIX, int slot = GLINT_SLOT_BYTES,
                      size_t bytes = 0)
      : slot_(slot), bytes_(bytes != 0 ? bytes : GLINT_FILE_BYTES(slot)) {
    path_ = std::string(prefix) + std::to_string(stream);
    unlink(path_.c_str());
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, static_cast<off_t>(bytes_)) == 0) {
      void* at = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (at != MAP_FAILED) map_ = static_cast<unsigned char*>(at);
    }
    close(fd);
  }
  ~StreamFile() {
    if (map_ != nullptr) munmap(map_, bytes_);
    unlink(path_.c_str());
  }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  bool ok() const { return map_ != nullptr; }
  glint_stream_header* h() { return reinterpret_cast<glint_stream_header*>(map_); }
  const std::string& path() const { return path_; }

  // Publishes a block (at most a slot of it) into slot write_index.
  void publish(const void* data, size_t n) {
    const int w = h()->write_index;
    if (n > static_cast<size_t>(slot_)) n = static_cast<size_t>(slot_);
    std::memcpy(map_ + GLINT_SLOT_OFFSET(slot_, w), data, n);
    h()->length[w] = static_cast<int32_t>(n);
    __atomic_store_n(&h()->write_index, (w + 1) % GLINT_SLOTS, __ATOMIC_RELEASE);
  }
  void publish(const std::vector<unsigned char>& block) { publish(block.data(), block.size()); }
  // A block of `n` bytes of value (seed + i).
  void publish(int n, unsigned char seed) {
    std::vector<unsigned char> b(static_cast<size_t>(n > 0 ? n : 0));
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(seed + i);
    publish(b);
  }

 private:
  std::string path_;
  int slot_;
  size_t bytes_;
  unsigned char* map_ = nullptr;
};

}  // namespace glinttest
