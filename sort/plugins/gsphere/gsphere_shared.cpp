// The read mode and the per-block mode flags of the Gammasphere plug-ins.
#include "byteorder.h"
#include "gsphere_shared.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "sort_input_plugin.h"

namespace gsphere {

std::atomic<int> devread{kReadNormal};
std::atomic<int> modeflags{0};
const event_data_record* instart = nullptr;

namespace {

// One entry per host buffer; the host has 16 input buffers, so the table
// never needs to forget one that is still waiting.
struct Entry {
  const void* buffer = nullptr;
  int flags = 0;
};
std::mutex lock;
std::array<Entry, 64> table;
std::size_t next_free = 0;

}  // namespace

void carry_modeflags(const void* buffer, int flags) {
  modeflags.store(flags, std::memory_order_release);
  std::lock_guard<std::mutex> hold(lock);
  for (Entry& e : table)
    if (e.buffer == buffer) {
      e.flags = flags;
      return;
    }
  table[next_free] = {buffer, flags};
  next_free = (next_free + 1) % table.size();
}

int block_modeflags(const void* buffer) {
  {
    std::lock_guard<std::mutex> hold(lock);
    for (const Entry& e : table)
      if (e.buffer == buffer && buffer != nullptr) return e.flags;
  }
  return modeflags.load(std::memory_order_acquire);
}

void forget_blocks() {
  std::lock_guard<std::mutex> hold(lock);
  table.fill(Entry{});
  next_free = 0;
}

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

}  // namespace gsphere

namespace gsphere {

namespace {
void swap_words(void* data, int bytes) { plosk::swap16_words(data, bytes > 0 ? static_cast<std::size_t>(bytes) / 2 : 0); }
}  // namespace

void be_words_to_host(void* data, int bytes) {
  if constexpr (std::endian::native == std::endian::little) swap_words(data, bytes);
}
void le_words_to_host(void* data, int bytes) {
  if constexpr (std::endian::native == std::endian::big) swap_words(data, bytes);
}

}  // namespace gsphere
