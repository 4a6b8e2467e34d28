// ZQsortCompressFile <file>: compresses a block file block by block into
// <file>.cz and removes <file> once every block was written and the output
// was flushed and closed without error.  A run that converts no block (a
// file that is no block file, an empty or an already compressed one) fails
// and writes no output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "byteorder.h"
#include "czblock.h"
#include "cztool.h"
#include "fdio.h"
#include "ts_block_header.h"

int main(int argc, char** argv) {
  const char* file = cz::tool_argument(argc, argv, "ZQsortCompressFile <file>");
  if (file == nullptr) return 8;
  const std::string in_name = file;
  const std::string out_name = in_name + ".cz";

  cz::OutputFile out(out_name);
  const int in = cz::open_tool_files(in_name, out);
  if (in < 0) return 255;
  std::printf("Compressing from %s to %s ...\n", in_name.c_str(), out_name.c_str());
  std::fflush(stdout);

  std::vector<unsigned char> inbuf(cz::kMaxBlockContent);
  std::vector<unsigned char> outbuf(cz::kCzHeaderSize + cz::kMaxPayload);
  int blocks = 0;
  bool complete = false;  // the input ended right after a whole block
  bool failed = false;    // the output is not to be trusted
  for (;;) {
    ssize_t r = blockfile::read_full(in, inbuf.data(), TS_BLOCK_HEADER_SIZE);
    if (r < 0) {
      std::perror("Input File read");
      break;
    }
    if (r == 0) {
      complete = true;
      break;
    }
    if (r < TS_BLOCK_HEADER_SIZE) {
      std::printf("***error: block %d cut short\n", blocks + 1);
      break;
    }
    if (std::memcmp(inbuf.data(), cz::kCzName, 8) == 0) {
      std::printf("... File %s already compressed ...\n", in_name.c_str());
      break;
    }
    ts_block_header h;
    std::memcpy(&h, inbuf.data(), sizeof h);
    int32_t nbytes = h.nbytes;
    if (h.TSEndian == 256)
      nbytes = static_cast<int32_t>(plosk::bswap32(static_cast<uint32_t>(nbytes)));
    else if (h.TSEndian != 1)
      std::printf("***error: bad header format\n");
    if (!ts_block_nbytes_fits(nbytes)) {
      // The block's length cannot be known: stop here and keep the input.
      std::printf("***error: bad block length %d in block %d\n", nbytes, blocks + 1);
      break;
    }
    std::size_t area = static_cast<std::size_t>(ts_block_length(nbytes) - TS_BLOCK_HEADER_SIZE);
    r = blockfile::read_full(in, inbuf.data() + TS_BLOCK_HEADER_SIZE, area);
    if (r < 0) {
      std::perror("Input File read");
      break;
    }
    if (static_cast<std::size_t>(r) < area) {
      std::printf("***error: block %d cut short\n", blocks + 1);
      break;
    }
    int length = TS_BLOCK_HEADER_SIZE + nbytes;
    if (do_compress(inbuf.data(), outbuf.data() + cz::kCzHeaderSize, &length,
                    cz::kMaxPayload) != cz::kCzOk) {
      std::printf("***error: block %d does not compress into %d bytes\n", blocks + 1,
                  cz::kMaxPayload);
      failed = true;
      break;
    }
    cz::store_cz_header(outbuf.data(), static_cast<uint32_t>(length));
    if (!out.write(outbuf.data(), static_cast<std::size_t>(cz::kCzHeaderSize + length))) {
      failed = true;
      break;
    }
    ++blocks;
  }
  cz::tool_finished(blocks);
  if (blocks == 0 && !failed) {
    cz::nothing_converted(out_name);
    failed = true;
  }

  // The input goes only when the output holds every block for certain.
  if (!failed && !out.sync()) failed = true;
  if (!out.close()) failed = true;
  if (complete && !failed && ::unlink(in_name.c_str()) != 0) std::perror("Input File delete");
  ::close(in);
  return failed ? 255 : 0;
}
