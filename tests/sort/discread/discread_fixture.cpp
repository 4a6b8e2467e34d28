/*
 * Makes the disc reader's test input in memory and reads files back through that reader. The
 * generated blocks are the common source: they are padded into a plain block file, which can be
 * packed as gzip or bzip2, or each is compressed by itself into a ".cz" block. Reading back drops
 * the padding, so its result compares directly with the generated blocks. It relies on
 * cz_compressed as the open left it, so the file has to be opened first.
 */
#include "discread_fixture.h"

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "blockfile.h"
#include "byteorder.h"
#include "czblock.h"
#include "discfile.h"
#include "sort_input_plugin.h"
#include "vkngen.h"

namespace discread_test {

// With 14 blocks the seven lengths come round twice, with a new seed for each block. Lengths 16360
// and 65512 plus the 24-byte header fill 16384 and 65536 bytes exactly, the case without padding.
std::vector<Bytes> make_blocks(int count, uint64_t seed) {
  // Data areas of all three block lengths, and one block without data.
  static const int lengths[] = {20000, 9000, 40000, 0, 16360, 65512, 128};
  std::vector<Bytes> blocks;
  for (int i = 0; i < count; ++i) {
    const int length = lengths[i % (sizeof lengths / sizeof lengths[0])];
    Bytes data = vkngen::block_data(65536, seed + static_cast<uint64_t>(i));
    data.resize(static_cast<std::size_t>(length), 0);
    Bytes b(blockfile::kHeaderSize + data.size());
    blockfile::store_header(b.data(), blockfile::data_header(length, i + 1));
    if (!data.empty()) std::memcpy(b.data() + blockfile::kHeaderSize, data.data(), data.size());
    blocks.push_back(std::move(b));
  }
  return blocks;
}

Bytes plain_file(const std::vector<Bytes>& blocks) {
  Bytes out;
  for (const Bytes& b : blocks) {
    const int nbytes = static_cast<int>(b.size()) - blockfile::kHeaderSize;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(ts_block_length(nbytes)), 0);
    std::memcpy(out.data() + at, b.data(), b.size());
  }
  return out;
}

Bytes gzip_of(const Bytes& content) {
  // compressBound allows for the zlib wrapper; the 64 bytes more cover the longer gzip header and
  // trailer, so that one deflate call with Z_FINISH reaches the end.
  uLongf n = compressBound(static_cast<uLong>(content.size())) + 64;
  Bytes out(n);
  z_stream z{};
  // 15 is the largest window, and the 16 added to it makes zlib write a gzip wrapper.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  z.next_in = const_cast<unsigned char*>(content.data());
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes bzip2_of(const Bytes& content, int block100k) {
  unsigned int n = static_cast<unsigned int>(content.size() + content.size() / 100 + 1024);
  Bytes out(n);
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                               const_cast<char*>(reinterpret_cast<const char*>(content.data())),
                               static_cast<unsigned int>(content.size()), block100k, 0, 30) != BZ_OK)
    throw std::runtime_error("BZ2_bzBuffToBuffCompress");
  out.resize(n);
  return out;
}

Bytes cz_header(uint16_t order, uint32_t length) {
  Bytes h(cz::kCzHeaderSize, 0);
  std::memcpy(h.data(), cz::kCzName, 8);
  // Copied in this machine's byte order; a header of the other order is made by passing swapped
  // values.
  std::memcpy(h.data() + 16, &order, 2);
  std::memcpy(h.data() + 20, &length, 4);
  return h;
}

Bytes cz_block(const Bytes& block, bool foreign) {
  Bytes payload(cz::kMaxPayload + cz::kPayloadSlack);
  int length = static_cast<int>(block.size());
  if (do_compress(block.data(), payload.data(), &length, cz::kMaxPayload) != cz::kCzOk)
    throw std::runtime_error("do_compress");
  const uint32_t n = static_cast<uint32_t>(length);
  // 256 is the 16-bit word 1 with its bytes exchanged. Only the header is swapped; the payload is
  // the same.
  Bytes out = foreign ? cz_header(256, plosk::bswap32(n)) : cz_header(1, n);
  out.insert(out.end(), payload.begin(), payload.begin() + length);
  return out;
}

Bytes cz_file(const std::vector<Bytes>& blocks) {
  Bytes out;
  for (const Bytes& b : blocks) {
    Bytes c = cz_block(b);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

void write_bytes(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

const char* end_name(End e) {
  switch (e) {
    case End::kEnd: return "end";
    case End::kShort: return "short";
    case End::kError: return "error";
    case End::kBadBlock: return "bad block";
  }
  return "?";
}

ReadBack read_blocks(intptr_t h, unsigned char* buf, int size, int most_blocks) {
  ReadBack r;
  // The extra read tells a file that just stops from one whose reader fails after handing out its
  // last bytes. It may overwrite the start of the buffer, which is free as the partial block is
  // dropped.
  auto after_short = [&] { return discfileread(h, buf, 1) < 0 ? End::kError : End::kShort; };
  while (static_cast<int>(r.blocks.size()) < most_blocks) {
    if (cz_compressed) {
      const int n = discfileread(h, buf, size);
      if (n <= 0) {
        r.end = n == 0 ? End::kEnd : End::kError;
        return r;
      }
      r.blocks.emplace_back(buf, buf + n);
    } else {
      const int n = discfileread(h, buf, blockfile::kHeaderSize);
      if (n == 0) return r;
      if (n < 0) {
        r.end = End::kError;
        return r;
      }
      if (n < blockfile::kHeaderSize) {
        r.end = after_short();
        return r;
      }
      const ts_block_header hd = blockfile::load_header(buf);
      // nbytes comes from the file, so its range and the block length it gives are checked before
      // the second read uses them; what passes fits the buffer.
      if (std::memcmp(hd.name, "WUXA", 4) != 0 || hd.TSEndian != 1 || !ts_block_nbytes_fits(hd.nbytes) ||
          ts_block_length(hd.nbytes) > size) {
        r.end = End::kBadBlock;
        return r;
      }
      const int rest = ts_block_length(hd.nbytes) - blockfile::kHeaderSize;
      const int m = discfileread(h, buf + blockfile::kHeaderSize, rest);
      if (m < 0) {
        r.end = End::kError;
        return r;
      }
      if (m < rest) {
        r.end = after_short();
        return r;
      }
      r.blocks.emplace_back(buf, buf + blockfile::kHeaderSize + hd.nbytes);
    }
    // Raised after a whole block only, so a failure in the second block finds the count at 1.
    ++input_blocks_read;
  }
  return r;
}

int open_descriptors() {
  // The count includes the directory's dot entries and the descriptor opened here, so only the
  // difference between two calls has a meaning.
  DIR* d = opendir("/proc/self/fd");
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

}  // namespace discread_test
