/*
 * Writes and reads a stream of blocks, each a header followed by a data area, and converts data
 * items between byte orders. Writer builds a block in its buffer, swaps header or items as needed
 * and writes it in one piece. Reader checks each header before trusting its length, skips padding
 * and hands out the data in native order. Both sides remember the length of the last data block,
 * because a padding block takes its size from it, so blocks have to be handled in stream order.
 */
#include "blockfile.h"

#include "byteorder.h"
#include "fdio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace blockfile {

// Reverses whole items in place. Other item sizes change nothing, and bytes after the last whole
// item stay: 10 bytes with item 4 swap two items and leave the last 2.
void swap_items(std::span<unsigned char> data, int item) {
  if (item != 2 && item != 4 && item != 8) return;
  std::size_t n = data.size() / static_cast<std::size_t>(item);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char* p = data.data() + i * item;
    std::reverse(p, p + item);
  }
}

// Copies the bytes instead of casting the pointer, so p needs no alignment.
ts_block_header load_header(const unsigned char* p) {
  ts_block_header h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

void store_header(unsigned char* p, const ts_block_header& h) { std::memcpy(p, &h, sizeof h); }

// Swaps the numeric fields as a machine of the other order would store them; the name is plain
// bytes and stays. A 1 in a 16-bit field becomes 256.
ts_block_header foreign_header(const ts_block_header& h) {
  ts_block_header f = h;
  f.blockno = static_cast<int32_t>(plosk::bswap32(static_cast<uint32_t>(h.blockno)));
  f.QXdatastreamno = static_cast<int16_t>(plosk::bswap16(static_cast<uint16_t>(h.QXdatastreamno)));
  f.streamno = static_cast<int16_t>(plosk::bswap16(static_cast<uint16_t>(h.streamno)));
  f.TSEndian = static_cast<int16_t>(plosk::bswap16(static_cast<uint16_t>(h.TSEndian)));
  f.DataEndian = static_cast<int16_t>(plosk::bswap16(static_cast<uint16_t>(h.DataEndian)));
  f.nbytes = static_cast<int32_t>(plosk::bswap32(static_cast<uint32_t>(h.nbytes)));
  return f;
}

ts_block_header data_header(int32_t nbytes, int32_t blockno, int16_t data_endian,
                            int16_t qxstream, int16_t stream) {
  ts_block_header h;
  std::memcpy(h.name, TS_BLOCK_DATA_NAME, 8);
  h.blockno = blockno;
  h.QXdatastreamno = qxstream;
  h.streamno = stream;
  h.TSEndian = kSameOrder;
  h.DataEndian = data_endian;
  h.nbytes = nbytes;
  return h;
}

// --- writer ---------------------------------------------------------------

Writer::Writer(int fd, int block_size, int16_t data_endian, int item)
    : fd_(fd), block_size_(block_size), data_endian_(data_endian), item_(item),
      buf_(kMaxBlock, 0) {
  // Any other size falls back to 65536.
  if (block_size_ != 16384 && block_size_ != 32768 && block_size_ != 65536) block_size_ = 65536;
}

bool Writer::put(const unsigned char* p, std::size_t n) {
  if (!write_full(fd_, p, n)) {
    error_ = std::string("write failed: ") + std::strerror(errno);
    return false;
  }
  // Counts only writes that succeeded in full; after a failure some bytes may be in the file that
  // are not counted.
  written_ += static_cast<int64_t>(n);
  return true;
}

bool Writer::write_block(std::span<const unsigned char> data, int32_t blockno, int16_t qxstream,
                         int16_t stream) {
  if (data.size() > static_cast<std::size_t>(block_size_ - kHeaderSize)) {
    error_ = "block data of " + std::to_string(data.size()) + " bytes exceed a " +
             std::to_string(block_size_) + "-byte block";
    return false;
  }
  // Only blocks that may need swapping must hold whole items, as swap_items would leave a tail in
  // the wrong order.
  if ((data_endian_ == kOtherOrder || foreign_) && data.size() % static_cast<std::size_t>(item_) != 0) {
    error_ = "block data are not whole " + std::to_string(item_) + "-byte items";
    return false;
  }
  int32_t nbytes = static_cast<int32_t>(data.size());
  int length = ts_block_length(nbytes);
  // The buffer is reused, so clearing it keeps bytes of an earlier block out of the area after the
  // data.
  std::fill(buf_.begin(), buf_.begin() + length, 0);
  ts_block_header h = data_header(nbytes, blockno, data_endian_, qxstream, stream);
  store_header(buf_.data(), foreign_ ? foreign_header(h) : h);
  if (!data.empty()) std::memcpy(buf_.data() + kHeaderSize, data.data(), data.size());
  // Data of the other order: reversed items, whether the writer says so in
  // DataEndian or is a machine of that order (whose 1 reads as 256).
  if ((data_endian_ == kOtherOrder) != foreign_)
    swap_items({buf_.data() + kHeaderSize, data.size()}, item_);
  if (!put(buf_.data(), static_cast<std::size_t>(length))) return false;
  // Set only after a successful write, so write_padding copies the size of a block that is in the
  // file.
  last_length_ = length;
  return true;
}

// Writes zeros as long as the last data block, since Reader skips padding by that length and does
// not look at the nbytes stored here.
bool Writer::write_padding() {
  if (last_length_ == 0) {
    error_ = "a padding block needs a data block before it";
    return false;
  }
  std::fill(buf_.begin(), buf_.begin() + last_length_, 0);
  ts_block_header h = data_header(last_length_ - kHeaderSize, 0);
  std::memcpy(h.name, TS_BLOCK_PADDING_NAME, 8);
  store_header(buf_.data(), foreign_ ? foreign_header(h) : h);
  return put(buf_.data(), static_cast<std::size_t>(last_length_));
}

// --- reader ---------------------------------------------------------------

Reader::Reader(int fd, int item) : fd_(fd), item_(item == 2 || item == 4 ? item : 8), buf_(kMaxBlock) {}

// Returns true for a short read as well, with the number of bytes in got; the caller decides
// whether that is an end or a cut. The offset moves by what was read.
bool Reader::read_full(unsigned char* p, std::size_t n, std::size_t& got) {
  ssize_t r = blockfile::read_full(fd_, p, n);
  if (r < 0) {
    got = 0;
    message_ = std::string("***error: block file read: ") + std::strerror(errno);
    return false;
  }
  got = static_cast<std::size_t>(r);
  offset_ += r;
  return true;
}

Status Reader::next(Block& out) {
  // Both the end and an error set ended_, so kBad is returned once and later calls give kEnd.
  if (ended_) return Status::kEnd;
  auto bad = [&](std::string msg) {
    ended_ = true;
    message_ = std::move(msg);
    return Status::kBad;
  };
  for (;;) {
    int64_t at = offset_;
    std::size_t got = 0;
    if (!read_full(buf_.data(), kHeaderSize, got)) return bad(message_);
    // No bytes at a block boundary is the normal end; a partial header is an error.
    if (got == 0) {
      ended_ = true;
      return Status::kEnd;
    }
    if (got < static_cast<std::size_t>(kHeaderSize))
      return bad("***error: block header cut short at offset " + std::to_string(at));
    ts_block_header h = load_header(buf_.data());
    if (std::memcmp(h.name, TS_BLOCK_PADDING_NAME, 8) == 0) {
      // Padding: as long as the last data block of this stream.
      std::size_t rest = last_length_ > 0 ? static_cast<std::size_t>(last_length_ - kHeaderSize) : 0;
      if (!read_full(buf_.data() + kHeaderSize, rest, got)) return bad(message_);
      if (got < rest)
        return bad("***error: padding block cut short at offset " + std::to_string(at));
      ++paddings_;
      continue;
    }
    if (std::memcmp(h.name, "WUXA", 4) != 0)
      return bad("***error: bad block name \"" + std::string(h.name, 8) + "\" at offset " +
                 std::to_string(at));
    if (h.TSEndian != kSameOrder) return bad(kBadHeaderFormat);
    if (h.DataEndian != kSameOrder && h.DataEndian != kOtherOrder)
      return bad("***error: bad data byte order " + std::to_string(h.DataEndian) +
                 " at offset " + std::to_string(at));
    // The length comes from the file, so it is tested before it decides how much is read into the
    // buffer.
    if (!ts_block_nbytes_fits(h.nbytes))
      return bad("***error: block length " + std::to_string(h.nbytes) +
                 " does not fit its block at offset " + std::to_string(at));
    int length = ts_block_length(h.nbytes);
    std::size_t area = static_cast<std::size_t>(length - kHeaderSize);
    // Reads the whole area, also the part beyond nbytes, so that the next call starts at a header.
    if (!read_full(buf_.data() + kHeaderSize, area, got)) return bad(message_);
    if (got < area)
      return bad("***error: block cut short at offset " + std::to_string(at));
    // Rounds down to whole items: 21 bytes with item 8 deliver 16. The header passed out still
    // says 21.
    std::size_t deliver = static_cast<std::size_t>(h.nbytes) & ~static_cast<std::size_t>(item_ - 1);
    std::span<unsigned char> data(buf_.data() + kHeaderSize, deliver);
    if (h.DataEndian == kOtherOrder) swap_items(data, item_);
    last_length_ = length;
    ++blocks_;
    out.header = h;
    out.length = length;
    // The span points into buf_, so it holds only until the next call.
    out.data = data;
    out.offset = at;
    return Status::kBlock;
  }
}

}  // namespace blockfile
