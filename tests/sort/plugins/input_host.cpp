// The stand-in host of input_host.h.
#include "input_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>

namespace input_host {
std::deque<std::vector<uint64_t>> queued;  // blocks still to come
std::vector<uint64_t> current;            // the block being translated
std::string sortlog;
std::string disc_path;
std::mutex sortlog_lock;
bool checking = true;
// Blocks handed out and not yet given back. In a list, a block keeps its address while others come
// and go.
std::list<std::vector<uint64_t>> held;
// Blocks given back, kept allocated for a while so that a late read meets the overwritten words
// instead of freed memory.
std::list<std::vector<uint64_t>> released;
}  // namespace input_host

// Each block is led by a two-byte size, low byte first, in units of 8 bytes: 02 00 announces 16
// bytes. If just 10 bytes remain, the block takes those and the last 6 of its 16 stay zero. A size
// of 0 queues an empty block, and a single byte left at the end is ignored.
void input_host::queue_blocks(const uint8_t* data, std::size_t size) {
  queued.clear();
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t n = static_cast<std::size_t>(data[at]) | (static_cast<std::size_t>(data[at + 1]) << 8);
    at += 2;
    n = n * 8 < size - at ? n * 8 : size - at;
    std::vector<uint64_t> block((n + 7) / 8);
    if (n != 0) std::memcpy(block.data(), data + at, n);
    queued.push_back(std::move(block));
    at += n;
  }
}

using namespace input_host;

extern "C" {
sort_cntl_struct* sort_cntl = nullptr;
char basedir[128];
short* inbuf = nullptr;
short* inptr = nullptr;
short* inend = nullptr;
int goodevents = 0, badevents = 0;
int translated_block_hwm = SORT_TRANSLATED_BLOCK_HWM;
int input_blocks_read = 0;
int input_handler_type = 0;
intptr_t discfd = -1;
int cz_compressed = 0;
int gz_compressed = 0;
int bz_compressed = 0;
int input_run_state = HS_GOING;
int input_streams_supported_by_handler = 1;
int native_handler = 0;
int input_eof_reached = 0, input_eof_code = 0, input_restart = 0, translator_eof_reached = 0;

void sort_message(const char* text, int) {
  // Messages may come from more than one thread; they are joined without a separator.
  std::lock_guard<std::mutex> hold(sortlog_lock);
  sortlog += text;
}
void byteswap(void* data, int count, int size) {
  // Other sizes, a count of zero or less and null data leave the memory as it is.
  if ((size != 2 && size != 4 && size != 8) || count <= 0 || data == nullptr) return;
  auto* p = static_cast<unsigned char*>(data);
  for (int i = 0; i < count; ++i, p += size) std::reverse(p, p + size);
}
int wait_msecs(unsigned int ms) {
  usleep(ms * 1000);
  return 0;
}
int wait_abit(unsigned int microseconds, unsigned int seconds) {
  sleep(seconds);
  usleep(microseconds);
  return 0;
}
void* print_lines(const void* address, int count) { return static_cast<char*>(const_cast<void*>(address)) + count; }
// Gives the block inbuf names back: its words are overwritten, so that a
// translator that still reads a block it gave back reads nonsense.
static void release_inbuf() {
  if (inbuf == nullptr) return;
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (reinterpret_cast<short*>(it->data()) != inbuf) continue;
    if (checking) std::fill(it->begin(), it->end(), 0xDEADDEADDEADDEADull);
    // Splicing moves the list node without copying, so pointers into the block stay valid until
    // more than 64 blocks have been released and it is the oldest.
    released.splice(released.end(), held, it);
    if (released.size() > 64) released.pop_front();
    break;
  }
  inbuf = nullptr;
}
int input_get_next_block(int) {
  // The previous block is given back first, so a translator must be done with it before asking for
  // the next.
  release_inbuf();
  if (queued.empty()) {
    inbuf = inptr = inend = nullptr;
    return 0;
  }
  held.push_back(std::move(queued.front()));
  queued.pop_front();
  // A separate copy, which stays readable when the block itself is overwritten on its return.
  if (checking) current = held.back();
  std::vector<uint64_t>& b = held.back();
  inbuf = inptr = reinterpret_cast<short*>(b.data());
  inend = reinterpret_cast<short*>(b.data() + b.size());
  return static_cast<int>(b.size() * 8);
}
int input_return_block(int) {
  release_inbuf();
  return 0;
}
intptr_t discfileopen(int) {
  const int fd = open(disc_path.c_str(), O_RDONLY);
  return fd < 0 ? -1 : fd;
}
int discfileread(intptr_t fd, void* buffer, int length) {
  return static_cast<int>(read(static_cast<int>(fd), buffer, static_cast<std::size_t>(length)));
}
void discfileclose(intptr_t fd) { close(static_cast<int>(fd)); }
}  // extern "C"
