/*
 * Plays the outside partners of the merge program over POSIX shared memory, network variables and
 * signals. Segment creates or attaches the status, buffer and link tables and the buffer area;
 * LinkTask fills a free buffer there, marks it full, publishes its number in the link's ring and
 * sends SIGIO. The merge is another process, so flags and ring indexes are accessed atomically,
 * and a buffer must be complete before the write index that announces it moves. post_action hands
 * over commands through network variables and waits for them to be cleared. StreamMaker generates
 * the items a caller then passes to LinkTask.
 */
#include "mergefeed.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "data_link.h"
#include "trelm.h"
#include "trelm_store.h"
#include "vkndata.h"
#include "vkngen.h"

namespace mergefeed {

using namespace plosk::mergeseg;
namespace dl = plosk::datalink;

namespace {

// Maps a shared memory object read-write, throwing on failure. When creating, the old name is
// unlinked first and O_EXCL insists on a new object; a process that still maps the old one keeps
// it and does not see this one.
unsigned char* map_object(const std::string& name, size_t size, bool create) {
  if (create) shm_unlink(name.c_str());
  int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600);
  if (fd < 0) throw std::runtime_error("shm_open " + name + ": " + std::strerror(errno));
  if (create && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    throw std::runtime_error("ftruncate " + name + ": " + std::strerror(errno));
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid without the descriptor.
  close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("mmap " + name + ": " + std::strerror(errno));
  return static_cast<unsigned char*>(p);
}

std::string object(int key) { return "/SHM_" + std::to_string(key); }

// Gives atomic access to plain integers in shared memory, whose layout is fixed and cannot hold
// std::atomic members.
template <class T>
std::atomic_ref<T> at(T& v) {
  return std::atomic_ref<T>(v);
}

}  // namespace

Segment::Segment(const SegmentOptions& o, bool create) : o_(o) {
  seg_ = map_object(object(o.key), kSegmentSize, create);
  if (!create) {
    // An attached segment belongs to whoever made it, so the destructor must not remove it.
    keep_ = true;
    // The sizes come from the status table, not from the caller: area_size_ below is worked out
    // from them and has to match what the creator mapped.
    o_.buffer_kib = status()[kBufferKiB];
    o_.links = status()[kLinksConfigured];
  } else {
    std::memset(seg_, 0, kSegmentSize);
    int32_t* st = status();
    int tables = o.tables < 0 ? o.links : o.tables;
    st[kBufferKiB] = o.buffer_kib;
    st[kBufferTableOffset] = static_cast<int32_t>(default_layout::kBufferTableOffset);
    // An offset of 0 means the link has no table, and link() turns it into a null pointer.
    for (int i = 0; i < kMaxLinks; ++i)
      st[kLinkTableOffset0 + i] = i < tables ? static_cast<int32_t>(default_layout::link_table_offset(i)) : 0;
    st[kLinksConfigured] = o.links;
    st[kLoggingMask] = static_cast<int32_t>(o.logging);
    st[kReportingMask] = static_cast<int32_t>(o.reporting);
    for (int i = 0; i < kMaxLinks; ++i) buffers()->free_count[i] = i < o.links ? kBuffersPerLink : 0;
    // Needs the offsets stored above, since link() looks them up in the status table.
    for (int i = 0; i < tables; ++i) link(i)->enabled = 1;
  }
  // Must follow both branches, as attaching only learns buffer_kib and links from the mapped
  // segment.
  area_size_ = buffer_area_size(o_.buffer_kib, o_.links);
  area_ = map_object(object(o.key + 1), area_size_, create);
}

Segment::~Segment() {
  munmap(seg_, kSegmentSize);
  munmap(area_, area_size_);
  if (!keep_) {
    shm_unlink(object(o_.key).c_str());
    shm_unlink(object(o_.key + 1).c_str());
  }
}

buffer_table* Segment::buffers() {
  return reinterpret_cast<buffer_table*>(seg_ + status()[kBufferTableOffset]);
}

link_table* Segment::link(int i) {
  int32_t off = status()[kLinkTableOffset0 + i];
  return off ? reinterpret_cast<link_table*>(seg_ + off) : nullptr;
}

// Widened before multiplying, so a large area does not overflow int.
unsigned char* Segment::buffer(int b) { return area_ + static_cast<size_t>(b) * static_cast<size_t>(buffer_bytes()); }

LinkTask::LinkTask(Segment& s, int link, pid_t merge) : s_(s), link_(link), merge_(merge) {}

void LinkTask::signal() const {
  // kill() gives special meaning to pids of 0 and below (process groups, or every process), and
  // pid 1 is init, so those never get a signal.
  if (merge_ > 1) kill(merge_, SIGIO);
}

// Each link owns kBuffersPerLink consecutive buffers starting at link_ * kBuffersPerLink, and a
// flag of 0 means free. The acquire load keeps the refill from starting before the flag has been
// seen as 0.
int LinkTask::free_buffer() {
  buffer_table* bt = s_.buffers();
  for (int i = 0; i < kBuffersPerLink; ++i) {
    int b = link_ * kBuffersPerLink + i;
    if (at(bt->flags[b]).load(std::memory_order_acquire) == 0) return b;
  }
  return -1;
}

// Writes the header, the items and the end word into the buffer, leaving its flag and the ring
// alone. Items beyond max_items() are not written, so callers split longer runs. With 4 KiB
// buffers that is (4096 - 32) / 8 - 1 = 507 items; they end at byte 4088, which leaves room for
// the end word.
void LinkTask::fill(int b, std::span<const LinkItem> items, uint32_t datalength_override) {
  unsigned char* p = s_.buffer(b);
  size_t n = std::min(items.size(), static_cast<size_t>(s_.max_items()));
  dl::transfer_block_header h{};
  h.hdr_flags = dl::kFlagNoAck;
  h.hdr_stream = 1;
  // 256 is what a 16-bit 1 looks like with its bytes swapped.
  h.hdr_endian = foreign_ ? 256 : 1;
  h.hdr_sequence = seq_;
  h.hdr_blocklength = static_cast<uint32_t>(s_.buffer_bytes());
  // Counts the end word: 3 items give 3 * 8 + 4 = 28. An override of 0 means none.
  h.hdr_datalength = datalength_override ? datalength_override : static_cast<uint32_t>(n * 8 + 4);
  h.hdr_id1 = dl::kId1;
  h.hdr_id2 = dl::kId2;
  dl::encode(h, p);
  auto* w = reinterpret_cast<uint32_t*>(p + 32);
  for (size_t i = 0; i < n; ++i) {
    w[2 * i] = foreign_ ? __builtin_bswap32(items[i].w0) : items[i].w0;
    w[2 * i + 1] = foreign_ ? __builtin_bswap32(items[i].w1) : items[i].w1;
  }
  // All ones reads the same in either byte order, so it needs no swap for a foreign link.
  w[2 * n] = 0xFFFFFFFF;
}

// Every check that can fail comes before the first change to shared state or seq_, so after a
// false the caller can offer the same items again.
bool LinkTask::put(std::span<const LinkItem> items, bool end_word) {
  link_table* lt = s_.link(link_);
  if (!lt) return false;
  int wr = at(lt->write_index).load(std::memory_order_relaxed);
  int rd = at(lt->read_index).load(std::memory_order_acquire);
  int next = wr == kRingEntries - 1 ? 0 : wr + 1;
  // One ring slot always stays empty; otherwise a full ring would have equal indexes and look
  // empty.
  if (next == rd) return false;
  int b = free_buffer();
  if (b < 0) return false;
  fill(b, items);
  // The end word remains in the buffer, but the length no longer covers it.
  if (!end_word) {
    dl::transfer_block_header h = dl::decode_header(s_.buffer(b));
    h.hdr_datalength -= 4;
    dl::encode(h, s_.buffer(b));
  }
  ++seq_;
  buffer_table* bt = s_.buffers();
  at(bt->flags[b]).store(1, std::memory_order_release);
  at(bt->free_count[link_]).fetch_sub(1, std::memory_order_acq_rel);
  at(lt->ring[wr]).store(b, std::memory_order_relaxed);
  // The release store publishes the buffer contents, the flag and the ring slot together; moved
  // earlier, the merge could read a stale slot.
  at(lt->write_index).store(next, std::memory_order_release);
  signal();
  return true;
}

// Tries at least once, even with a timeout of 0. For a link without a table put() keeps failing,
// so the whole timeout passes.
bool LinkTask::put_wait(std::span<const LinkItem> items, std::chrono::milliseconds timeout, bool end_word) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!put(items, end_word)) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Pending SIGIOs do not queue but collapse into one, so the wake-up is repeated.
    signal();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool LinkTask::drained() {
  link_table* lt = s_.link(link_);
  return !lt || at(lt->read_index).load(std::memory_order_acquire) == at(lt->write_index).load(std::memory_order_acquire);
}

// Leaves flags, free count and sequence number untouched. The link must have a table and the ring
// a free slot, as neither is checked here.
void LinkTask::put_raw_entry(int32_t buffer) {
  link_table* lt = s_.link(link_);
  int wr = at(lt->write_index).load(std::memory_order_relaxed);
  at(lt->ring[wr]).store(buffer, std::memory_order_relaxed);
  at(lt->write_index).store(wr == kRingEntries - 1 ? 0 : wr + 1, std::memory_order_release);
  signal();
}

// --- master --------------------------------------------------------------------

void clear_netvars() {
  for (auto& v : plosk::trelm::list_variables()) plosk::trelm::remove(v.name);
}

int get_int(const std::string& name, int index) {
  int v = 0;
  readNetInt(name.c_str(), index, 1, &v);
  return v;
}

void set_int(const std::string& name, int value, int index) { assignNetInt(name.c_str(), index, 1, value); }
void set_string(const std::string& name, const std::string& value) { assignNetString(name.c_str(), 0, 1, value.c_str()); }
void set_ulong(const std::string& name, unsigned long value) { assignNetULong(name.c_str(), 0, 1, value); }

// The order matters: parameter, action code and signal number are all in place before kill(), so
// the handler finds them complete. A missing variable or a failed kill gives false at once; after
// a timeout the variables keep their values.
bool post_action(pid_t merge, int sig, int action, const std::string& parameter, std::chrono::milliseconds timeout) {
  set_string("EXEC_Parameter", parameter);
  int* act = getNetIntMem("EXEC_Action");
  int* sg = getNetIntMem("EXEC_Signal");
  if (!act || !sg) return false;
  at(*act).store(action, std::memory_order_release);
  at(*sg).store(sig, std::memory_order_release);
  if (kill(merge, sig) != 0) return false;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (at(*sg).load(std::memory_order_acquire) != 0 || at(*act).load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// --- streams ---------------------------------------------------------------------

struct StreamMaker::Impl {
  explicit Impl(const vkngen::Options& o) : gen(o) {}
  vkngen::Generator gen;
  std::vector<uint64_t> words;
};

namespace {

vkngen::Options generator_options(const StreamOptions& o) {
  vkngen::Options g;
  g.seed = o.seed;
  g.start_time = o.start;
  g.sync_grid = o.grid;
  g.mean_gap = o.mean_gap;
  g.pileup = o.pileup;
  g.trace = o.trace;
  g.range_error = o.range_error;
  g.channels = o.channels;
  return g;
}

// Splits the words into items and appends them to out. times and item_words get one entry per
// item, while items gets one per word: a plain word followed by a trace header with 100 samples
// adds 102 items, 2 times and the sizes 1 and 101.
void append(const std::vector<uint64_t>& words, const std::vector<uint64_t>& times, Stream& out) {
  size_t i = 0, k = 0;
  while (i < words.size()) {
    uint64_t w = words[i];
    size_t n = vkn::word_type(w) == vkn::kTrace ? 1 + vkn::trace_length(w) : 1;
    for (size_t j = 0; j < n && i + j < words.size(); ++j) out.items.push_back(link_item(words[i + j]));
    out.times.push_back(k < times.size() ? times[k] : UINT64_MAX);
    out.item_words.push_back(static_cast<int>(n));
    i += n;
    ++k;
  }
}

}  // namespace

StreamMaker::StreamMaker(const StreamOptions& o) : impl_(std::make_shared<Impl>(generator_options(o))) {}

uint64_t StreamMaker::last_time() const { return impl_->gen.last_time(); }

// The loop stops once the newest item is at or past until, so that item can lie beyond it. The
// times match the items only as long as each next_item() call adds one item, because append()
// pairs them by position.
void StreamMaker::run_until(uint64_t until, Stream& out) {
  std::vector<uint64_t> words, times;
  while (impl_->gen.last_time() < until) {
    uint64_t t;
    impl_->gen.next_item(words, &t);
    times.push_back(t);
  }
  append(words, times, out);
}

void StreamMaker::finish(uint64_t time, Stream& out) {
  std::vector<uint64_t> words, times;
  impl_->gen.finish_grid(time, words, times);
  append(words, times, out);
}

}  // namespace mergefeed
