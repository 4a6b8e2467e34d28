// The output buffers of a filter stage: words are copied from the offset up
// to the end (8 bytes before the fill limit), the filled buffer is handed on
// with the bytes written and the next free one taken.
#include <cstdio>

#include "filters.h"
#include "wordops.h"

namespace prefilter {

int Output::length() const { return base_ != nullptr ? static_cast<int>(write_ - data_) : 0; }

bool Output::next() {
  if (base_ != nullptr) {
    io_.hand_on(base_, length());
    base_ = nullptr;
  }
  char* b = io_.take_output();
  if (b == nullptr) {
    std::printf("%s: buffer get failure!\n", name_);
    return false;
  }
  if (!io_.output_going()) {
    std::printf("%s: SystemState=%d Not Going!\n", name_, io_.system_state());
    io_.return_output(b);
    return false;
  }
  const Settings s = io_.settings();
  const long room = (static_cast<long>(s.fill) - 8 - s.offset) / 8 * 8;
  if (s.offset < 0 || room < 8) {
    std::printf("%s: no room for data in a buffer (offset %d, fill %d)\n", name_, s.offset, s.fill);
    io_.return_output(b);
    return false;
  }
  base_ = b;
  data_ = reinterpret_cast<unsigned char*>(b) + s.offset;
  write_ = data_;
  end_ = data_ + room;
  return true;
}

bool Output::put(uint64_t w) {
  if (base_ == nullptr) return false;
  words::store(write_, w);
  write_ += 8;
  if (write_ >= end_) return next();
  return true;
}

bool Output::put_block(const unsigned char* w, size_t n) {
  if (base_ == nullptr) return false;
  const size_t bytes = 8 * n;
  if (bytes > static_cast<size_t>(end_ - data_)) {
    std::printf("%s: a block of %zu words does not fit a buffer, left out\n", name_, n);
    return true;
  }
  if (write_ + bytes > end_) {
    words::store(write_, 0);
    if (!next()) return false;
  }
  std::memcpy(write_, w, bytes);
  write_ += bytes;
  return true;
}

void Output::finish() {
  if (base_ == nullptr) return;
  io_.hand_on(base_, length());
  base_ = nullptr;
}

}  // namespace prefilter
