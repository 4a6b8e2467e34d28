// What a sort of VKN block files must see, computed straight from the
// files: the parameter items (label, value) that the test disc plug-in's
// translator makes of them (every ADC word outside trace blocks; a 4-byte
// remainder past the last whole word is ignored), counted and summed as the
// counting user sort counts them ("countsort.out").  Shared by the data
// path's tests and benchmark.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "blockfile.h"

namespace zqtest {

struct SortCounts {
  uint64_t blocks = 0, items = 0, sum = 0, squares = 0;
  std::map<int, uint64_t> per_label;
  SortCounts& operator+=(const SortCounts& o) {
    blocks += o.blocks;
    items += o.items;
    sum += o.sum;
    squares += o.squares;
    for (const auto& [l, n] : o.per_label) per_label[l] += n;
    return *this;
  }
  bool operator==(const SortCounts& o) const {
    return items == o.items && sum == o.sum && squares == o.squares && per_label == o.per_label;
  }
};

// Calls `item(label, value)` for every item of one block's data.
template <class F>
void for_each_item(const unsigned char* p, size_t n, F&& item) {
  const size_t words = n / 8;
  for (size_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    const unsigned type = static_cast<unsigned>(w >> 62);
    if (type == 1) {
      i += (w >> 34) & 0x3FFF;  // the trace words
      continue;
    }
    if (type == 3) item(static_cast<unsigned>(w >> 48) & 0xFFF, static_cast<unsigned>(w >> 32) & 0xFFFF);
  }
}

// The counts of a plain block file, of its data blocks `first` to `last`
// (1-based); `error` set when it does not read.
inline SortCounts counts_of_file(const std::string& path, std::string* error = nullptr, uint64_t first = 1,
                                 uint64_t last = UINT64_MAX) {
  SortCounts c;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot open " + path;
    return c;
  }
  blockfile::Reader reader(fd, 8);
  blockfile::Block b;
  blockfile::Status st;
  uint64_t n = 0;
  while ((st = reader.next(b)) == blockfile::Status::kBlock) {
    ++n;
    if (n < first || n > last) continue;
    ++c.blocks;
    for_each_item(b.data.data(), b.data.size(), [&](unsigned label, unsigned value) {
      const uint64_t key = (uint64_t{label} << 16) | value;
      ++c.items;
      c.sum += key;
      c.squares += key * key;
      ++c.per_label[static_cast<int>(label)];
    });
  }
  if (st == blockfile::Status::kBad && error != nullptr) *error = reader.message();
  ::close(fd);
  return c;
}

// The counts the counting user sort wrote ("countsort.out").
inline SortCounts counts_of_sort(const std::string& path) {
  SortCounts c;
  std::ifstream in(path);
  if (!in) c.items = UINT64_MAX;
  std::string key;
  while (in >> key) {
    if (key == "label") {
      int l;
      uint64_t n;
      in >> l >> n;
      c.per_label[l] = n;
      continue;
    }
    uint64_t v;
    in >> v;
    if (key == "blocks") c.blocks = v;
    if (key == "items") c.items = v;
    if (key == "sum") c.sum = v;
    if (key == "squares") c.squares = v;
  }
  return c;
}

}  // namespace zqtest
