// The tape device calls: the system's, or the simulated drives of tapesim.
#include "tapedev.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tapesim.h"

namespace tapedev {

namespace {

// The number alone tells the two kinds apart, so system descriptors are expected to stay below
// 16384.
constexpr int kFirstDescriptor = 0x4000;

// The drives of the process by simulation folder and name, and the open
// descriptors.  A drive keeps its position while the process lives.
struct Simulation {
  std::mutex lock;
  // Owns the drives; the table of open descriptors only borrows them. Nothing is removed from
  // here, so those pointers stay good.
  std::map<std::string, std::unique_ptr<tapesim::Drive>> drives;
  std::map<int, tapesim::Drive*> open;
  // Only counts up, so a closed descriptor is never handed out again and its late use ends in
  // EBADF instead of reaching another drive.
  int next = kFirstDescriptor;
};

Simulation& sim() {
  static Simulation s;
  return s;
}

// The caller must hold the lock, since the table may change under another thread.
tapesim::Drive* find(int fd) {
  const auto it = sim().open.find(fd);
  return it != sim().open.end() ? it->second : nullptr;
}

bool simulated(int fd) { return fd >= kFirstDescriptor; }

// Backward spacing is the forward call with the count negated: MTBSF with 2 becomes
// space_files(-2). Operations not listed fail with EINVAL.
int control(tapesim::Drive& d, const mtop& op) {
  switch (op.mt_op) {
    case MTREW: return d.rewind();
    case MTOFFL: return d.unload();
    case MTWEOF: return d.write_marks(op.mt_count);
    case MTFSF: return d.space_files(op.mt_count);
    case MTBSF: return d.space_files(-op.mt_count);
    case MTFSR: return d.space_blocks(op.mt_count);
    case MTBSR: return d.space_blocks(-op.mt_count);
    case MTEOM: return d.end_of_data();
    case MTNOP: return d.nop();
    case MTSETBLK: return d.set_block_size(op.mt_count);
    default: errno = EINVAL; return -1;
  }
}

}  // namespace

// Asks the environment anew at each call; an empty value counts as unset.
const char* simulation_folder() {
  const char* f = std::getenv("PLOSK_TAPESIM");
  return f != nullptr && *f != '\0' ? f : nullptr;
}

int open(const char* path, int flags) {
  const char* folder = simulation_folder();
  if (folder == nullptr) return ::open(path, flags | O_CLOEXEC);
  Simulation& s = sim();
  std::lock_guard<std::mutex> hold(s.lock);
  const std::string name = tapesim::drive_name(path);
  // The newline keeps folder and name apart, so that "a" with "bc" and "ab" with "c" give
  // different keys.
  const std::string key = std::string(folder) + "\n" + name;
  auto& drive = s.drives[key];
  // Made at the first open of the drive and found again at later ones, even if that first open
  // fails below.
  if (!drive) drive = std::make_unique<tapesim::Drive>(folder, name);
  // O_WRONLY and O_RDWR both ask for a writable drive. A refused open uses up no descriptor
  // number.
  if (drive->open((flags & O_ACCMODE) != O_RDONLY) != 0) return -1;
  const int fd = s.next++;
  s.open[fd] = drive.get();
  return fd;
}

ssize_t read(int fd, void* buffer, size_t size) {
  // System descriptors leave before the lock is taken, so a slow real device does not hold up the
  // simulated ones.
  if (!simulated(fd)) return ::read(fd, buffer, size);
  std::lock_guard<std::mutex> hold(sim().lock);
  tapesim::Drive* d = find(fd);
  if (d == nullptr) return errno = EBADF, -1;
  return d->read(buffer, size);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (!simulated(fd)) return ::write(fd, data, size);
  std::lock_guard<std::mutex> hold(sim().lock);
  tapesim::Drive* d = find(fd);
  if (d == nullptr) return errno = EBADF, -1;
  return d->write(data, size);
}

int ioctl(int fd, unsigned long request, void* argument) {
  if (!simulated(fd)) return ::ioctl(fd, request, argument);
  std::lock_guard<std::mutex> hold(sim().lock);
  tapesim::Drive* d = find(fd);
  if (d == nullptr) return errno = EBADF, -1;
  if (request == MTIOCTOP) return control(*d, *static_cast<const mtop*>(argument));
  if (request == MTIOCGET) {
    const tapesim::Status st = d->status();
    mtget* g = static_cast<mtget*>(argument);
    *g = mtget{};
    g->mt_type = MT_ISSCSI2;
    g->mt_resid = st.resid;
    g->mt_fileno = st.file_number;
    g->mt_blkno = st.block_number;
    long bits = 0;
    // The GMT macros mask their argument with one status bit; given all ones, they yield that bit,
    // ready to be merged.
    if (st.online) bits |= GMT_ONLINE(~0L);
    if (!st.online) bits |= GMT_DR_OPEN(~0L);
    if (st.bot) bits |= GMT_BOT(~0L);
    if (st.eof) bits |= GMT_EOF(~0L);
    if (st.eod) bits |= GMT_EOD(~0L);
    if (st.protect) bits |= GMT_WR_PROT(~0L);
    g->mt_gstat = bits;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

off_t lseek(int fd, off_t offset, int whence) {
  // On a simulated drive this does nothing and reports offset 0, without looking the descriptor
  // up; the tape is positioned through MTIOCTOP.
  if (!simulated(fd)) return ::lseek(fd, offset, whence);
  return 0;
}

int close(int fd) {
  if (!simulated(fd)) return ::close(fd);
  std::lock_guard<std::mutex> hold(sim().lock);
  tapesim::Drive* d = find(fd);
  if (d == nullptr) return errno = EBADF, -1;
  // Only the descriptor goes; the drive object stays in the table for the next open.
  sim().open.erase(fd);
  d->close();
  return 0;
}

}  // namespace tapedev
