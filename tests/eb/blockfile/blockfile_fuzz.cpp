// Fuzz entry point of the block-file reader and the VKN word decoding of
// what it delivers.  The input is a block file with each block's filler
// left out: a 24-byte header and the data its nbytes gives (a padding block
// "^^^^^^^^": its header alone); the entry point puts the filler back (zeros
// up to the block's length) before the reader sees the file, so that
// mutations land on headers and data rather than on filler.  Where a header gives no length (a byte-order word other
// than 1 or 256, or an nbytes that fits no block) the rest of the input
// follows as it is.  The reader runs over the file with 8-byte and with
// 2-byte items and must deliver whole blocks of the format, in order, each
// inside its block, and end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "blockfile.h"
#include "byteorder.h"
#include "ts_block_header.h"
#include "vkndata.h"

namespace {

// Files are cut at 1 MiB: more blocks only repeat what the reader did.
constexpr size_t kMostFile = size_t{1} << 20;

std::vector<unsigned char> with_filler(const uint8_t* data, size_t size) {
  std::vector<unsigned char> file;
  size_t at = 0;
  while (at < size && file.size() < kMostFile) {
    if (size - at < TS_BLOCK_HEADER_SIZE) {
      file.insert(file.end(), data + at, data + size);
      break;
    }
    ts_block_header h;
    std::memcpy(&h, data + at, sizeof h);
    int32_t nbytes = h.nbytes;
    if (h.TSEndian == 256) nbytes = static_cast<int32_t>(plosk::bswap32(static_cast<uint32_t>(nbytes)));
    if ((h.TSEndian != 1 && h.TSEndian != 256) || !ts_block_nbytes_fits(nbytes)) {
      file.insert(file.end(), data + at, data + size);
      break;
    }
    const bool padding = std::memcmp(h.name, TS_BLOCK_PADDING_NAME, 8) == 0;
    const size_t given = TS_BLOCK_HEADER_SIZE + (padding ? 0 : static_cast<size_t>(nbytes));
    const size_t stored = std::min(given, size - at);
    file.insert(file.end(), data + at, data + at + stored);
    at += stored;
    if (stored < given) break;  // cut short
    file.resize(file.size() - stored + static_cast<size_t>(ts_block_length(nbytes)), 0);
  }
  return file;
}

void read_all(int fd, size_t file_size, int item) {
  if (lseek(fd, 0, SEEK_SET) != 0) abort();
  blockfile::Reader r(fd, item);
  blockfile::Block b;
  vkn::TimeAssembler ta;
  int64_t last = -1;
  // Every block takes at least 16384 bytes of the file.
  const size_t most = file_size / 16384 + 1;
  for (size_t n = 0;; ++n) {
    const blockfile::Status s = r.next(b);
    if (s != blockfile::Status::kBlock) {
      if (s == blockfile::Status::kBad && r.message().empty()) abort();
      // A reader that has ended stays ended.
      if (r.next(b) == blockfile::Status::kBlock) abort();
      return;
    }
    if (n >= most) abort();
    if (b.length != 16384 && b.length != 32768 && b.length != 65536) abort();
    if (b.offset <= last || static_cast<size_t>(b.offset) + static_cast<size_t>(b.length) > file_size) abort();
    last = b.offset;
    if (b.data.size() > static_cast<size_t>(b.length - TS_BLOCK_HEADER_SIZE) || b.data.size() % item != 0) abort();
    if (item != 8) continue;
    std::vector<uint64_t> words(b.data.size() / 8);
    for (size_t k = 0; k < words.size(); ++k) words[k] = vkn::load_word(b.data.data() + 8 * k);
    for (size_t k = 0; k < words.size();) {
      const size_t step = vkn::item_words(words, k);
      if (step == 0 || k + step > words.size()) abort();
      ta.observe(words[k]);
      (void)vkn::pileup_channel(words[k]);
      k += step;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> file = with_filler(data, size);
  static const int fd = memfd_create("blockfile_fuzz", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  if (!file.empty() && pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) abort();
  read_all(fd, file.size(), 8);
  read_all(fd, file.size(), 2);
  return 0;
}
