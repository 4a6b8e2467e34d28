/*
 * Plays the master's part towards spooldriver processes through a shared memory segment and
 * SIGUSR1. A Segment must exist before a Driver is built on it and must outlive it, because the
 * Driver keeps a reference and reads its entry through that. Building a Driver forks and execs the
 * program; request fields are then filled with plain stores, and a store to the entry's state
 * followed by a signal hands them over. Answers come back as a changed state, a count raised in
 * the signal handler, or a posted data lock, and collect turns the entry into a Result.
 */
#include "spoolmaster.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "blockfile.h"
#include "fdio.h"
#include "vkngen.h"
#include "trusted_files.h"

namespace spoolmaster {

namespace {

// One count for the whole process: the handler does not record which child sent the signal.
// Waiting code compares it with a value taken earlier and never resets it.
std::atomic<int> g_wakeups{0};
// The handler may interrupt any code, so the counter must not hide a lock that the interrupted
// thread could be holding.
static_assert(std::atomic<int>::is_always_lock_free);

void on_usr1(int) { g_wakeups.fetch_add(1, std::memory_order_relaxed); }

// Without a handler SIGUSR1 would end this process, so this runs before a child is forked.
// SA_RESTART lets interrupted system calls such as read resume where the system supports it.
void install_handler() {
  static bool done = false;
  if (done) return;
  struct sigaction sa {};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  done = true;
}

// Fields in the segment are plain integers that another process also reads and writes; the atomic
// view gives single accesses to them a memory order without changing the layout.
template <class T>
std::atomic_ref<T> shared(T& v) {
  return std::atomic_ref<T>(v);
}

// The field always ends in a zero byte and holds no remains of an older, longer text. With size 8,
// "ABCDEFGHIJ" is stored as "ABCDEFG" plus the terminator. The size must be at least 1.
void put_text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

std::string object(int key) { return "/SHM_" + std::to_string(key); }

// sem_timedwait takes an absolute CLOCK_REALTIME time with nanoseconds below one second, hence the
// carry. At 10.9 s with a timeout of 1250 ms, ns is 1150000000, so the seconds grow by 1 + 1 to 12
// and 150000000 ns remain: 12.15 s.
timespec deadline(std::chrono::milliseconds timeout) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  long long ns = t.tv_nsec + static_cast<long long>(timeout.count() % 1000) * 1000000LL;
  t.tv_sec += static_cast<time_t>(timeout.count() / 1000 + ns / 1000000000LL);
  t.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return t;
}

// The deadline is fixed once, outside the loop, so interruptions by signals do not lengthen the
// wait. Any error other than EINTR, the timeout included, gives false.
bool sem_wait_until(sem_t* s, std::chrono::milliseconds timeout) {
  timespec t = deadline(timeout);
  for (;;) {
    if (sem_timedwait(s, &t) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGTERM (15) gives 143.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

int wakeups() { return g_wakeups.load(std::memory_order_relaxed); }

std::string default_program() {
  char self[PATH_MAX];
  // readlink does not terminate its result, so one byte is kept back for the zero added below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "spooldriver";
  self[n] = 0;
  std::string s(self);
  return s.substr(0, s.rfind('/') + 1) + "spooldriver";
}

const char* request_name(int code) {
  switch (code) {
    case ts::kMountVolume: return "mount";
    case ts::kOpenFile: return "open";
    case ts::kCloseFile: return "close";
    case ts::kExecuteCommand: return "execute";
    case ts::kInitialiseVolume: return "initialise";
    case ts::kIdentifyVolume: return "identify";
    case ts::kWriteBlock: return "write";
    case ts::kDeallocateDrive: return "deallocate";
    case ts::kAllocateDrive: return "allocate";
    case ts::kDismountVolume: return "dismount";
    default: return "code";
  }
}

// Writes the blocks through the block-file writer into an anonymous memory file and reads them
// back in pieces of block_size. The payload is what remains after the header, rounded down to
// whole 8-byte words.
std::vector<std::vector<unsigned char>> run_blocks(int count, int block_size, uint64_t seed) {
  int fd = memfd_create("run_blocks", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  vkngen::Options go;
  go.seed = seed;
  vkngen::Generator gen(go);
  blockfile::Writer w(fd, block_size);
  size_t words = static_cast<size_t>(block_size - blockfile::kHeaderSize) / 8;
  for (int b = 0; b < count; ++b) {
    std::vector<uint64_t> data = gen.block(words);
    if (!w.write_block({reinterpret_cast<const unsigned char*>(data.data()), data.size() * 8}, b))
      throw std::runtime_error(w.error());
  }
  std::vector<std::vector<unsigned char>> out(static_cast<size_t>(count), std::vector<unsigned char>(block_size));
  // Reading has to start at the first block, not where writing left the file offset.
  lseek(fd, 0, SEEK_SET);
  for (auto& blk : out)
    if (blockfile::read_full(fd, blk.data(), blk.size()) != static_cast<ssize_t>(blk.size()))
      throw std::runtime_error("run_blocks: short read");
  close(fd);
  return out;
}

// Reading stops at the first status that is not a block. The numbers collected up to then are
// returned even when ok becomes false.
std::vector<int> block_numbers(const std::vector<unsigned char>& data, bool* ok) {
  int fd = memfd_create("block_numbers", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  blockfile::write_full(fd, data.data(), data.size());
  lseek(fd, 0, SEEK_SET);
  blockfile::Reader r(fd);
  blockfile::Block b;
  std::vector<int> numbers;
  blockfile::Status st;
  while ((st = r.next(b)) == blockfile::Status::kBlock) numbers.push_back(b.header.blockno);
  close(fd);
  if (ok) *ok = st == blockfile::Status::kEnd;
  return numbers;
}

// --- segment -------------------------------------------------------------------

Segment::Segment(const SegmentOptions& o) : key_(o.key) {
  // The driver takes a device path of at most 23 characters; a longer one
  // would reach it cut, as the path of another device.
  for (size_t d = 0; d < o.devices.size() && d < ts::kDevices; ++d)
    if (o.devices[d].name.size() > static_cast<size_t>(ts::kDeviceNameChars))
      throw std::runtime_error("device " + std::to_string(d) + ": name " + o.devices[d].name + " is longer than " +
                               std::to_string(ts::kDeviceNameChars) + " characters");
  std::string name = object(o.key);
  // Removing the old name first lets O_EXCL succeed and guarantees a fresh object. A process that
  // still maps the old one keeps its own memory and does not see this segment.
  shm_unlink(name.c_str());
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("shm_open " + name + ": " + std::strerror(errno));
  // A new object has length zero. Extending it fills it with zeros, so every field not set below
  // starts at zero.
  if (ftruncate(fd, ts::kSegmentSize) != 0) {
    close(fd);
    shm_unlink(name.c_str());
    throw std::runtime_error("ftruncate " + name + ": " + std::strerror(errno));
  }
  void* p = mmap(nullptr, ts::kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid without the descriptor.
  close(fd);
  if (p == MAP_FAILED) {
    shm_unlink(name.c_str());
    throw std::runtime_error("mmap " + name + ": " + std::strerror(errno));
  }
  seg_ = static_cast<ts::segment*>(p);
  ts::status_table& st = seg_->status;
  st.logging_mask = static_cast<int32_t>(o.logging);
  st.reporting_mask = static_cast<int32_t>(o.reporting);
  st.spoolwright_options = o.options;
  st.default_record_length = o.default_record_length;
  st.file_size_kib = o.file_size_kib;
  // Devices beyond the table's kDevices entries are ignored.
  for (size_t d = 0; d < o.devices.size() && d < ts::kDevices; ++d) {
    ts::device_names_entry& e = seg_->device_names[d];
    put_text(e.device_name, sizeof e.device_name, o.devices[d].name);
    put_text(e.device_type, sizeof e.device_type, o.devices[d].type);
    put_text(e.device_info, sizeof e.device_info, o.devices[d].info);
  }
  // The second argument makes the semaphores usable across processes; without it the driver and
  // this process could not wait on each other.
  for (auto& e : seg_->driver_table) sem_init(&e.data_lock, 1, 1);
  for (auto& s : seg_->stream_table) sem_init(&s.stream_lock, 1, 1);
}

// The drivers must have ended by now: destroying a semaphore that someone waits on is undefined.
// The semaphores live in the mapping, so they go before munmap.
Segment::~Segment() {
  for (auto& e : seg_->driver_table) sem_destroy(&e.data_lock);
  for (auto& s : seg_->stream_table) sem_destroy(&s.stream_lock);
  munmap(seg_, ts::kSegmentSize);
  shm_unlink(object(key_).c_str());
}

// --- driver ---------------------------------------------------------------------

Driver::Driver(Segment& seg, int index, const StartOptions& o) : seg_(seg), index_(index) {
  install_handler();
  std::vector<std::string> args;
  args.push_back(o.program.empty() ? default_program() : o.program);
  if (o.default_args) {
    args.push_back(std::to_string(index));
    args.push_back(std::to_string(seg.key()));
  }
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int log = -1;
  if (!o.log.empty()) {
    std::string why;
    log = plosk::files::create_file(o.log.c_str(), O_WRONLY | O_TRUNC, 0644, why);
    if (log < 0) throw std::runtime_error("open " + why);
  }
  // The pipe closes on exec: its end tells that the child runs the driver
  // (before, the child still carries this process's handlers).
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    close(exec_pipe[0]);
    // A signal mask survives exec. Signals blocked in the calling thread would otherwise stay
    // blocked in the driver, and SIGUSR1 might never reach it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (o.file_size_limit != RLIM_INFINITY) {
      rlimit rl{o.file_size_limit, o.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    int err = 0;
    // The directory changes before the exec, so a relative program path is looked up from the new
    // directory.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) err = errno;
    // A test tool: the driver is the program its own command line names,
    // run as the user who runs the tool.
    if (!err) execv(argv[0], argv.data());
    if (!err) err = errno;
    ssize_t w = ::write(exec_pipe[1], &err, sizeof err);
    (void)w;
    // _exit skips exit handlers and stdio buffers copied from the parent, which exit would run and
    // flush a second time.
    _exit(127);
  }
  // While the parent held this write end open, the read below would never see the end of the pipe.
  close(exec_pipe[1]);
  if (log >= 0) close(log);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(exec_pipe[0]);
  // Bytes arrive only when chdir or execv failed; a successful exec gives 0. The child is reaped
  // here because the destructor does not run for a constructor that throws.
  if (n > 0) {
    wait_exit(std::chrono::seconds(5));
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(err));
  }
}

Driver::~Driver() {
  if (running()) stop(SIGTERM);
}

// Also reaps the child: the first call after its end stores the decoded status and sets pid_ to
// -1, so a process number the system may reuse is not waited for again.
bool Driver::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

// Looks for SIGUSR1 in the caught-signal mask under /proc. Exec resets handlers to the default and
// the constructor waits for the exec, so a set bit comes from the driver's own handler, not from
// an inherited one.
bool Driver::wait_ready(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string path = "/proc/" + std::to_string(pid_) + "/status";
  while (std::chrono::steady_clock::now() < end) {
    if (!running()) return false;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        // The mask is hexadecimal with signal n at bit n - 1: where SIGUSR1 is 10, the bit tested
        // is 0x200.
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if (mask & (1ull << (SIGUSR1 - 1))) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A driver that has already ended gives its stored status at once, whatever the timeout.
int Driver::wait_exit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// A sig of 0 sends nothing and just waits. When the timeout passes, the driver is killed with
// SIGKILL and -1 is returned in place of the 137 that such a death would decode to.
int Driver::stop(int sig, std::chrono::milliseconds timeout) {
  if (!running()) return status_;
  if (sig) kill(pid_, sig);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a handler for a signal that comes outside a call
  // it knows to block only when the thread's next intercepted call
  // returns: one that comes just before the driver's sigsuspend waits
  // until another signal ends it.  The signal is sent again meanwhile.
  int r = -1;
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    r = wait_exit(std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(500)));
    if (r != -1 || std::chrono::steady_clock::now() > end) break;
    if (sig) kill(pid_, sig);
  }
#else
  int r = wait_exit(timeout);
#endif
  // pid_ is tested as well because kill with a pid of -1 would signal every process this user may
  // signal.
  if (r == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
    return -1;
  }
  return r;
}

// The stored length counts the bytes put_text kept, not those of the full name. These plain stores
// must come before request, whose release store of the state publishes them.
void Driver::set_volume(const std::string& name) {
  put_text(entry().volume_name, sizeof entry().volume_name, name);
  entry().volume_length = static_cast<int32_t>(std::min(name.size(), sizeof entry().volume_name - 1));
}

void Driver::set_file(const std::string& name) {
  put_text(entry().file_name, sizeof entry().file_name, name);
  entry().file_name_length = static_cast<int32_t>(std::min(name.size(), sizeof entry().file_name - 1));
}

void Driver::set_info_text(const std::string& text) {
  put_text(entry().info_text, sizeof entry().info_text, text);
  entry().info_length = static_cast<int32_t>(std::min(text.size(), sizeof entry().info_text - 1));
}

void Driver::set_open(int mode, int label_type, int record_length, int block_length) {
  entry().open_mode = mode;
  entry().label_type = label_type;
  entry().record_length = record_length;
  entry().block_length = block_length;
}

void Driver::set_density(int density) { entry().density = density; }

// The state is loaded first, with acquire, so the reads of the other fields cannot move ahead of
// it. strnlen bounds the text in case the driver filled the field without a terminator.
Result Driver::collect(bool woke) {
  Result r;
  ts::driver_entry& e = entry();
  r.done = true;
  r.woke_master = woke;
  r.state = shared(e.state).load(std::memory_order_acquire);
  r.status = static_cast<uint32_t>(shared(e.status).load(std::memory_order_relaxed));
  r.info.assign(e.info_text, strnlen(e.info_text, sizeof e.info_text));
  r.info_length = e.info_length;
  return r;
}

Result Driver::request(int code, std::chrono::milliseconds timeout) {
  ts::driver_entry& e = entry();
  // Taken before the signal goes out; taken later, a quick answer could already be in the count
  // and would be missed.
  int before = wakeups();
  // The state is stored before the signal, so a driver woken by it finds the new code.
  shared(e.state).store(code, std::memory_order_release);
  kill(pid_, SIGUSR1);
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool woke = wakeups() > before;
    if (shared(e.state).load(std::memory_order_acquire) != code || woke) return collect(woke);
    // An empty Result has done false and state -1, which tells a timeout or an ended driver from
    // an answer.
    if (std::chrono::steady_clock::now() > end || !running()) return Result{};
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// No new code is posted, so there is no state change to look for and only a raised count ends the
// wait well.
Result Driver::signal_again(std::chrono::milliseconds timeout) {
  int before = wakeups();
  kill(pid_, SIGUSR1);
  auto end = std::chrono::steady_clock::now() + timeout;
  while (wakeups() == before) {
    if (std::chrono::steady_clock::now() > end || !running()) return Result{};
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return collect(true);
}

Result Driver::write(std::span<const unsigned char> block, std::chrono::milliseconds timeout) {
  return write_length(block, static_cast<int32_t>(block.size()), timeout);
}

// The lock is a semaphore used as a baton: it goes from 1 to 0 here, the driver's post makes it 1,
// the second wait takes it to 0 while the result is read, and the last post leaves it at 1.
Result Driver::write_length(std::span<const unsigned char> block, int32_t length, std::chrono::milliseconds timeout) {
  ts::driver_entry& e = entry();
  // Without the lock the entry is left untouched, since the driver may still be using the previous
  // block.
  if (!sem_wait_until(&e.data_lock, timeout)) return Result{};
  std::memcpy(e.data, block.data(), std::min(block.size(), sizeof e.data));
  e.data_length = length;
  shared(e.state).store(ts::kWriteBlock, std::memory_order_release);
  kill(pid_, SIGUSR1);
  // The driver posts the lock once the state is stored.
  bool posted = false;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!posted && std::chrono::steady_clock::now() < end) {
    // Short waits of 100 ms let the loop notice a driver that ended without posting, instead of
    // sitting out the full timeout.
    posted = sem_wait_until(&e.data_lock, std::chrono::milliseconds(100));
    if (!posted && !running()) break;
  }
  if (!posted) return Result{};
  ++lock_posts_;
  // The signal count is not consulted on this path, so woke_master is false here even if the
  // driver signalled.
  Result r = collect(false);
  sem_post(&e.data_lock);  // free for the next block
  return r;
}

}  // namespace spoolmaster
