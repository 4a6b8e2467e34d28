// The TSspy ring reader: the on-line transport over the acquisition's
// System V ring (tsspy_ring.h).  The segment is attached read-only and the
// writer is never waited for: a buffer is copied, and the copy is handed
// on only when the buffer's age is the same after the copy as before it and
// the writer has not started on that buffer meanwhile (its next index does
// not point at it).  Only stream 1 is served.
//
// The header comes from another process, so its layout is checked against
// the segment's size at open, and reads keep to the layout found then.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "glint_transport.h"
#include "tsspy_ring.h"

namespace {

int shmid = -1;
const unsigned char* shm_bufferarea = nullptr;
const unsigned char* baseaddress = nullptr;
size_t segment_bytes = 0;
int32_t buffers_offset = 0;
int32_t number_of_buffers = 0;
int32_t buffer_length = 0;
int32_t next_index = 0;
uint64_t current_age = 0;

const tsspy_area_header* header() { return reinterpret_cast<const tsspy_area_header*>(baseaddress); }

uint64_t age_of(int i) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(baseaddress + TSSPY_AGE_OFFSET(i)), __ATOMIC_ACQUIRE);
}
int32_t writer_index() { return __atomic_load_n(&header()->next_index, __ATOMIC_ACQUIRE); }

void out_of_range(const char* call) {
  errno = EINVAL;
  char text[64];
  std::snprintf(text, sizeof text, "%s - stream number out of range", call);
  std::perror(text);
}

// The header's layout fits the segment: a power-of-2 number of buffers,
// their ages and the buffers inside it.
bool layout_fits(const tsspy_area_header& h, size_t size, const char** why) {
  const long long n = h.number_of_buffers;
  const long long length = h.buffer_length == 0 ? TSSPY_DEFAULT_LENGTH : h.buffer_length;
  if (size < TSSPY_HEADER_SIZE) *why = "segment smaller than its header";
  else if (n <= 0 || (n & (n - 1)) != 0 || n > (1 << 20)) *why = "number of buffers not a power of 2";
  else if (static_cast<long long>(TSSPY_AGE_OFFSET(n)) > static_cast<long long>(size)) *why = "ages beyond the segment";
  else if (length < 0) *why = "negative buffer length";
  else if (h.buffers_offset < 0 || h.buffers_offset + n * length > static_cast<long long>(size))
    *why = "buffers beyond the segment";
  else if (h.next_index < 0 || h.next_index >= n) *why = "next index outside the ring";
  else return true;
  return false;
}

}  // namespace

extern "C" {

int glintOpen(int stream) {
  if (stream != 1) {
    out_of_range("glintOpen");
    return -1;
  }
  if (baseaddress != nullptr) {
    shmdt(baseaddress);
    baseaddress = shm_bufferarea = nullptr;
  }
  shmid = shmget(TSSPY_KEY, 0, 0400);
  if (shmid < 0) {
    std::perror("shmget");
    return -1;
  }
  void* at = shmat(shmid, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) {
    std::perror("shmat");
    return -1;
  }
  shmid_ds ds{};
  if (shmctl(shmid, IPC_STAT, &ds) != 0) {
    std::perror("shmctl");
    shmdt(at);
    return -1;
  }
  baseaddress = shm_bufferarea = static_cast<const unsigned char*>(at);
  segment_bytes = ds.shm_segsz;
  std::printf("TSspy Shared buffer area (shmid %d) located at 0x%p\n", shmid, at);
  tsspy_area_header h;
  std::memcpy(&h, baseaddress, segment_bytes < sizeof h ? segment_bytes : sizeof h);
  const char* why = "";
  if (segment_bytes < sizeof h || !layout_fits(h, segment_bytes, &why)) {
    std::printf("TSspy ring refused: %s (segment of %zu bytes)\n", why, segment_bytes);
    std::fflush(stdout);
    shmdt(baseaddress);
    baseaddress = shm_bufferarea = nullptr;
    return -1;
  }
  buffers_offset = h.buffers_offset;
  number_of_buffers = h.number_of_buffers;
  buffer_length = h.buffer_length == 0 ? TSSPY_DEFAULT_LENGTH : h.buffer_length;
  next_index = writer_index();
  if (next_index < 0 || next_index >= number_of_buffers) next_index = 0;
  current_age = __atomic_load_n(&header()->current_age, __ATOMIC_ACQUIRE);
  std::printf("TSspy Current age %lld index %d\n", static_cast<long long>(current_age), next_index);
  std::fflush(stdout);
  return 0;
}

int glintRead(int stream, void* buffer, int maxsize) {
  if (stream != 1) {
    out_of_range("glintRead");
    return -1;
  }
  if (baseaddress == nullptr || buffer == nullptr) return -1;
  for (;;) {
    const int i = next_index;
    const uint64_t a = age_of(i);
    if (a == 0 || writer_index() == i) return 0;
    if (current_age > a) return 0;
    int length = buffer_length;
    if (maxsize < length) length = maxsize;
    if (length <= 0) return 0;
    length &= ~3;
    // 32-bit words, from the buffer as it is now; each load is ordered
    // before the second look at the age (plain loads on this machine).
    const auto* from = reinterpret_cast<const uint32_t*>(baseaddress + buffers_offset + static_cast<size_t>(i) * buffer_length);
    auto* to = static_cast<uint32_t*>(buffer);
    for (int w = 0; w < length / 4; ++w) to[w] = __atomic_load_n(from + w, __ATOMIC_ACQUIRE);
    if (age_of(i) == a && writer_index() != i) {
      current_age = a;
      next_index = (i + 1) & (number_of_buffers - 1);
      return length;
    }
    // The writer reused the buffer during the copy: copy it again.
  }
}

int glintClose(int stream) {
  if (stream != 1) {
    out_of_range("glintClose");
    return -1;
  }
  return 0;
}

}  // extern "C"
