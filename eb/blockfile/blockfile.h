// Block files: a sequence of blocks, each a 24-byte ts_block_header, its
// data and filler up to the block length that its nbytes gives (16384,
// 32768 or 65536).  Padding blocks "^^^^^^^^" are as long as the last data
// block of the stream and are skipped by readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ts_block_header.h"

namespace blockfile {

inline constexpr int kHeaderSize = TS_BLOCK_HEADER_SIZE;
inline constexpr int kMaxBlock = 65536;
inline constexpr int16_t kSameOrder = 1;
inline constexpr int16_t kOtherOrder = 256;

// Message of a header whose TSEndian is not 1.
inline constexpr const char* kBadHeaderFormat = "***error: bad header format";

// Reverses in place each of the whole `item` byte items in data (2, 4 or 8).
void swap_items(std::span<unsigned char> data, int item);

// A header as read, fields in this machine's order when TSEndian is 1.
ts_block_header load_header(const unsigned char* p);
void store_header(unsigned char* p, const ts_block_header& h);
// The same header with every field byte-reversed (as the other order writes it).
ts_block_header foreign_header(const ts_block_header& h);
// A filled data-block header ("WUXADATA", TSEndian 1).
ts_block_header data_header(int32_t nbytes, int32_t blockno, int16_t data_endian = kSameOrder,
                            int16_t qxstream = 1, int16_t stream = 1);

// Writes blocks to a descriptor.  Every block is written whole, with the
// length its nbytes gives, so that every reader of the format finds the
// next header.
class Writer {
 public:
  // `block_size` (16384, 32768 or 65536) bounds the data of one block to
  // block_size - 24 bytes.  `data_endian` kOtherOrder writes the data with
  // every `item`-byte item reversed and says so in DataEndian, as a machine
  // of the other byte order would.
  Writer(int fd, int block_size, int16_t data_endian = kSameOrder, int item = 8);
  // Writes one data block; false (with error()) when the data do not fit the
  // block size, are not whole items in the other order, or the write fails.
  bool write_block(std::span<const unsigned char> data, int32_t blockno, int16_t qxstream = 1,
                   int16_t stream = 1);
  // Writes a padding block as long as the last data block (nbytes = its data
  // area, so tools that size blocks by nbytes agree).  Refused before the
  // first data block.
  bool write_padding();
  // Writes every block as a machine of the other byte order would: header
  // fields byte-reversed (TSEndian reads 256) and the data items reversed.
  // Fixtures for readers and tools; this system's readers refuse such
  // headers, the compression tools take their length.
  void set_foreign(bool on) { foreign_ = on; }
  const std::string& error() const { return error_; }
  int block_size() const { return block_size_; }
  int64_t bytes_written() const { return written_; }

 private:
  bool put(const unsigned char* p, std::size_t n);
  int fd_;
  int block_size_;
  int16_t data_endian_;
  int item_;
  bool foreign_ = false;
  int last_length_ = 0;
  int64_t written_ = 0;
  std::string error_;
  std::vector<unsigned char> buf_;
};

// One block as delivered by the reader.
struct Block {
  ts_block_header header;           // as read (the header is never swapped)
  int length = 0;                   // block length L on the file
  std::span<const unsigned char> data;  // nbytes rounded down to whole items
  int64_t offset = 0;               // file offset of the header
};

enum class Status { kBlock, kEnd, kBad };

// Reads blocks from a descriptor by the rules of the format.  End of file at
// a header is the normal end.  A name not starting "WUXA", a TSEndian other
// than 1 ("***error: bad header format"), a DataEndian other than 1 or 256,
// an nbytes that does not fit its block, or a block cut short is a bad
// block: the file ends there, message().
class Reader {
 public:
  // `item` is the data item size of the format: 8 for VKN words (swapped
  // end for end in 8-byte items, nbytes delivered in whole words); 2 for
  // the 16-bit formats of the sort's translators.
  explicit Reader(int fd, int item = 8);
  Status next(Block& out);
  const std::string& message() const { return message_; }
  int blocks() const { return blocks_; }
  int paddings() const { return paddings_; }

 private:
  bool read_full(unsigned char* p, std::size_t n, std::size_t& got);
  int fd_;
  int item_;
  int last_length_ = 0;
  int blocks_ = 0;
  int paddings_ = 0;
  int64_t offset_ = 0;
  bool ended_ = false;
  std::string message_;
  std::vector<unsigned char> buf_;
};

}  // namespace blockfile
