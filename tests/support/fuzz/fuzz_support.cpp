#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace plosk::fuzz {

namespace {

std::string dir;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void remove_dir() { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

const std::string& scratch_dir() {
  if (dir.empty()) {
    // Under $TMPDIR when set: scripts/fuzz gives each run a folder of its own
    // and removes it, since a run that ends by a crash or a time-out does not
    // get here.
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/plosk-fuzz.XXXXXX";
    if (!mkdtemp(d.data())) abort();
    dir = d;
    atexit(remove_dir);
  }
  return dir;
}

FILE* sink() {
  static FILE* f = fopen("/dev/null", "w");
  if (!f) abort();
  return f;
}

namespace {

int saved_stdout = -1;
int null_fd = -1;

}  // namespace

QuietStdout::QuietStdout() {
  if (saved_stdout < 0) {
    saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 3);
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  fflush(stdout);
  dup2(null_fd, 1);
}

QuietStdout::~QuietStdout() {
  fflush(stdout);
  dup2(saved_stdout, 1);
}

GuardedBuffer::~GuardedBuffer() {
  if (map_ != nullptr) munmap(map_, map_size_);
}

unsigned char* GuardedBuffer::get(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (size > usable_) {
    if (map_ != nullptr) munmap(map_, map_size_);
    usable_ = (size + page - 1) / page * page;
    map_size_ = usable_ + page;
    map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) abort();
    if (mprotect(static_cast<char*>(map_) + usable_, page, PROT_NONE) != 0) abort();
  }
  return static_cast<unsigned char*>(map_) + usable_ - size;
}

}  // namespace plosk::fuzz
