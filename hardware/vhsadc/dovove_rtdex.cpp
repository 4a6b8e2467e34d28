// The RTDEx streaming readout (acquisition build).
#include <algorithm>

#include "dovove.h"
#include "dovove_internal.h"

namespace dovove {

namespace {

// Streams data from a board in pieces: each piece is announced to the device by a length request
// and then fetched by a device read. The read takes the board from idle to reading and back under
// its mutex, and leaves the requested and received byte counts in the node, where they outlive a
// failed read.
constexpr unsigned kChunk = 0x3F00000;  // bytes of one device read at most

}  // namespace

int RTDExSetReadLength(HANDLE handle, unsigned length) {
  // The length goes out in 32-bit words, rounded down: 4096 bytes become 1024 words, and so do
  // 4098.
  const uint32_t words = length / 4;
  return detail::control(handle, vhsadac::IOCTL_RTDEX_READ_LENGTH, "IOCTL_RTDEX_READ_LENGTH", &words, sizeof words,
                         nullptr, 0)
             ? 1
             : 0;
}

// A device read that delivers nothing ends the read as one that stopped
// short of its length, rather than asking again for ever.
unsigned RTDExReadBuffer(HANDLE handle, void* buffer, unsigned length) {
  if (length == 0) return 0;
  board_node* node = findBoard(handle);
  if (node == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> guard(node->mutex);
  if (node->state != kStateIdle) {
    node->last_error = kErrorBusy;
    return 0;
  }
  node->state = kStateRtdexRead;
  node->rtdex_read = 0;
  node->rtdex_requested = static_cast<int>(length);
  auto* at = static_cast<uint8_t*>(buffer);
  unsigned remaining = length;
  unsigned read = 0;
  int stop = -1;  // the last error of a read that stopped
  while (remaining > 3) {
    if (node->state != kStateRtdexRead) {
      stop = kErrorShortRead;
      break;
    }
    // Whole words only, so up to three bytes at the end are not asked for: a length of 4098 gives
    // one chunk of 4096 and a result of 4096.
    const unsigned chunk = remaining > kChunk ? kChunk : remaining & ~3u;
    if (!RTDExSetReadLength(handle, chunk)) {
      stop = kErrorIoctl;
      break;
    }
    uint32_t got = 0;
    if (!vhsadac::ReadFile(handle, at, chunk, &got)) {
      const uint32_t code = vhsadac::GetLastError();
      detail::report("[RTDExReadBuffer] ERROR! RTDExReadFile error! ErrNo: %d\n", static_cast<int>(code));
      detail::report("%s\n", vhsadac::ErrorText(code).c_str());
      stop = kErrorRead;
      break;
    }
    if (got == 0) {
      stop = kErrorShortRead;
      break;
    }
    // A count above the chunk would make the unsigned remainder wrap. A smaller one is fine, as
    // the loop asks for the rest.
    got = std::min<uint32_t>(got, chunk);
    read += got;
    node->rtdex_read = static_cast<int>(read);
    remaining -= got;
    at += got;
  }
  if (stop < 0 && node->state == kStateRtdexRead) {
    node->state = kStateIdle;
    return read;
  }
  node->last_error = stop < 0 ? kErrorShortRead : stop;
  node->state = kStateIdle;
  // A read that stopped early returns 0 even when some bytes arrived; their number stays in
  // rtdex_read.
  return 0;
}

int RTDExReset(HANDLE handle, uint8_t a, uint8_t b) {
  const uint8_t in[2] = {a, b};
  return detail::control(handle, vhsadac::IOCTL_RTDEX_RESET, "IOCTL_RTDEX_RESET", in, sizeof in, nullptr, 0) ? 0
                                                                                                             : -1;
}

int RTDExGetErrors(HANDLE handle, uint32_t counts[2]) {
  uint32_t out[2] = {0, 0};
  if (!detail::control(handle, vhsadac::IOCTL_GET_RTDEX_ERROR, "IOCTL_GET_RTDEX_ERROR", nullptr, 0, out,
                       sizeof out))
    return -1;
  counts[0] = out[0];
  counts[1] = out[1];
  return 0;
}

}  // namespace dovove
