// What the vhsdaq tests read back from dlreceiver's recordings: one file
// per connection, the Restart block followed by fixed-length transfers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "byteorder.h"
#include "data_link.h"
#include "testsupport.h"

namespace vhsdaq_test {

struct Connection {
  std::vector<uint8_t> restart;              // empty without one
  std::vector<std::vector<uint8_t>> blocks;  // whole transfers, header included
  size_t tail = 0;                           // bytes of a last, incomplete transfer
};

// The recording of one connection; the block length from the Restart
// (bytes 12-15, big-endian), or `block_size` without a Restart.
inline Connection read_connection(const std::string& path, bool restart = true, size_t block_size = 0) {
  const std::string raw = plosk::test::read_file(path);
  Connection c;
  size_t at = 0;
  if (restart && raw.size() >= plosk::datalink::kRestartSize) {
    c.restart.assign(raw.begin(), raw.begin() + plosk::datalink::kRestartSize);
    block_size = plosk::load_be32(c.restart.data() + 12);
    at = plosk::datalink::kRestartSize;
  }
  if (block_size == 0) return c;
  for (; at + block_size <= raw.size(); at += block_size) c.blocks.emplace_back(raw.begin() + at, raw.begin() + at + block_size);
  c.tail = raw.size() - at;
  return c;
}

// The recordings PREFIX.0, PREFIX.1, ... that exist.
inline std::vector<Connection> read_connections(const std::string& prefix) {
  std::vector<Connection> all;
  for (int n = 0;; ++n) {
    const std::string path = prefix + "." + std::to_string(n);
    if (::access(path.c_str(), F_OK) != 0) break;
    all.push_back(read_connection(path));
  }
  return all;
}

// The 32-bit words of a block's data (behind its header, hdr_datalength
// bytes).
inline std::vector<uint32_t> block_words(const std::vector<uint8_t>& block) {
  const uint32_t length = plosk::load_be32(block.data() + 16);
  std::vector<uint32_t> w;
  for (uint32_t i = 0; i + 4 <= length && 32 + i + 4 <= block.size(); i += 4) w.push_back(plosk::load_le32(block.data() + 32 + i));
  return w;
}

}  // namespace vhsdaq_test
