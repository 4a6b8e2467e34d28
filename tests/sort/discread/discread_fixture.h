// Fixtures of the disc reader's tests and fuzz entry point: block files of
// generated VKN data written plain, gzip, bzip2 and ".cz", and a reader that
// reads a file through the disc reader the way a disc plug-in does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace discread_test {

using Bytes = std::vector<unsigned char>;

// Blocks of generated data: each the 24-byte header and its data, as a
// ".cz" payload decodes to it.
std::vector<Bytes> make_blocks(int count, uint64_t seed);
// The block file of the blocks: each padded to the length its nbytes gives.
Bytes plain_file(const std::vector<Bytes>& blocks);
Bytes gzip_of(const Bytes& content);
// `block100k` 1..9: the bzip2 block size (1 makes several bzip2 blocks of
// a few hundred kilobytes of content).
Bytes bzip2_of(const Bytes& content, int block100k = 9);
// One ".cz" block of the content; `foreign` writes it as a machine of the
// other byte order does (byte-order word 256, length swapped).
Bytes cz_block(const Bytes& block, bool foreign = false);
Bytes cz_file(const std::vector<Bytes>& blocks);
// A ".cz" header with any byte-order word and payload length.
Bytes cz_header(uint16_t order, uint32_t length);

void write_bytes(const std::string& path, const Bytes& b);

// How reading a file through the disc reader ended.
enum class End { kEnd, kShort, kError, kBadBlock };
const char* end_name(End e);

struct ReadBack {
  std::vector<Bytes> blocks;  // header and data of each block read
  End end = End::kEnd;
};

// Reads the open file (handle `h`) into `buffer` (`size` bytes) as a disc
// plug-in does: a ".cz" file a
// whole decoded block per read, other files the 24-byte header and then
// the rest of the block its nbytes gives (a block longer than the buffer is
// a bad block).  Counts input_blocks_read as the
// host does.  A short read is followed by one more read, whose -1 counts.
ReadBack read_blocks(intptr_t h, unsigned char* buffer, int size, int most_blocks = 1 << 20);

// Descriptors the process has open.
int open_descriptors();

}  // namespace discread_test
