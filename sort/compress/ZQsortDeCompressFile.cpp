// ZQsortDeCompressFile <file>: expands a ".cz" file into a block file: the
// name without ".cz", or <file>.dz for any other name.  The input stays.  A
// run that expands no block (a file that is no ".cz" file, or an empty one)
// fails and writes no output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "byteorder.h"
#include "czblock.h"
#include "cztool.h"
#include "fdio.h"
#include "ts_block_header.h"

namespace {

constexpr std::size_t kOutputBuffer = 66000;

// Hexadecimal dump, 32 bytes a line, bytes in buffer order.
void print_lines(const unsigned char* buffer, int bytes) {
  // Output goes in full lines, so bytes is in effect rounded up to a multiple of 32.
  for (int i = 0; i < bytes; i += 32) {
    std::printf("EB translate %p:", static_cast<const void*>(buffer + i));
    for (int g = 0; g < 8; ++g) {
      const unsigned char* p = buffer + i + g * 4;
      std::printf(" %02x%02x%02x%02x", p[0], p[1], p[2], p[3]);
    }
    std::printf("\n");
  }
}

const char* decode_error(int rc) {
  return rc == cz::kCzOutputFull ? "no end before the block's largest length"
                                 : "payload ends too soon";
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = cz::tool_argument(argc, argv, "ZQsortDeCompressFile <file>");
  if (file == nullptr) return 8;
  const std::string in_name = file;
  std::string out_name;
  // "run5.cz" becomes "run5", while "run5" becomes "run5.dz".
  if (in_name.size() >= 3 && in_name.compare(in_name.size() - 3, 3, ".cz") == 0)
    out_name = in_name.substr(0, in_name.size() - 3);
  else
    out_name = in_name + ".dz";

  cz::OutputFile out(out_name);
  const int in = cz::open_tool_files(in_name, out);
  if (in < 0) return 255;
  std::printf("DeCompressing from %s to %s ...\n", in_name.c_str(), out_name.c_str());

  // Compressed header, payload and the zero bytes the decoder may read past it.
  std::vector<unsigned char> inbuf(cz::kCzHeaderSize + cz::kMaxPayload + cz::kPayloadSlack);
  std::vector<unsigned char> outbuf(kOutputBuffer);
  // Counts the blocks already written; messages print blocks + 1, the number of the block in hand
  // counted from 1.
  int blocks = 0;
  bool failed = false;
  for (;;) {
    ssize_t r = blockfile::read_full(in, inbuf.data(), cz::kCzHeaderSize);
    if (r < 0) {
      std::perror("Input File read");
      break;
    }
    // Zero bytes at a block boundary is the regular end of the input. A partial header, tested
    // next, means that the file was cut off.
    if (r == 0) break;
    if (r < cz::kCzHeaderSize) {
      std::printf("***error: block %d cut short\n", blocks + 1);
      break;
    }
    uint32_t payload = 0;
    cz::CzHeader hs = cz::load_cz_header(inbuf.data(), &payload);
    // Found in the first block, this ends the loop with blocks still 0, and the run then fails
    // below.
    if (hs == cz::CzHeader::kNotCompressed) {
      std::printf("... File %s already decompressed ...\n", in_name.c_str());
      break;
    }
    if (hs == cz::CzHeader::kBadOrder) {
      std::printf("***error: bad header format\n");
      std::fflush(stdout);
      out.close();
      ::close(in);
      return 255;
    }
    // The length comes from the file and has to be checked before the read, because inbuf has room
    // for kMaxPayload bytes and no more. The comparison is unsigned, so a huge value cannot pass
    // as a negative one.
    if (payload == 0 || payload > static_cast<uint32_t>(cz::kMaxPayload)) {
      std::printf("***error: bad payload length %u in block %d\n", payload, blocks + 1);
      failed = true;
      break;
    }
    r = blockfile::read_full(in, inbuf.data() + cz::kCzHeaderSize, payload);
    if (r < 0) {
      std::perror("Input File read");
      break;
    }
    if (static_cast<uint32_t>(r) < payload) {
      std::printf("***error: block %d cut short\n", blocks + 1);
      break;
    }
    // Must be done for each block: inbuf is reused, and a longer payload before this one would
    // leave its own bytes where the decoder may read ahead.
    std::memset(inbuf.data() + cz::kCzHeaderSize + payload, 0, cz::kPayloadSlack);

    int decoded = 0;
    int rc = do_decompress(inbuf.data() + cz::kCzHeaderSize, outbuf.data(), &decoded,
                           static_cast<int>(payload), cz::kMaxBlockContent);
    // Besides a decoder error, a result too short to hold a block header is refused, since the
    // header is taken from outbuf next.
    if (rc != cz::kCzOk || decoded < TS_BLOCK_HEADER_SIZE) {
      std::printf("***error: block %d does not decode: %s\n", blocks + 1,
                  rc != cz::kCzOk ? decode_error(rc) : "shorter than a block header");
      failed = true;
      break;
    }
    // Clears what the previous block left behind the decoded bytes, so that padding written up to
    // the block's length is zero.
    std::memset(outbuf.data() + decoded, 0, outbuf.size() - static_cast<std::size_t>(decoded));
    ts_block_header h;
    std::memcpy(&h, outbuf.data(), sizeof h);
    int32_t nbytes = h.nbytes;
    // 256 is 0x0100, a 1 seen in the opposite byte order. Only the local copy of nbytes is
    // swapped, to compute the length; the block itself is written in the byte order it was decoded
    // in.
    if (h.TSEndian == 256) {
      nbytes = static_cast<int32_t>(plosk::bswap32(static_cast<uint32_t>(nbytes)));
    } else if (h.TSEndian != 1) {
      std::printf("***error: bad header format\n");
      std::printf("%d records processed len %d-%d\n", blocks, nbytes, static_cast<int>(payload));
      print_lines(inbuf.data(), 64);
      print_lines(outbuf.data(), 64);
    }
    if ((h.TSEndian == 1 || h.TSEndian == 256) && decoded != TS_BLOCK_HEADER_SIZE + nbytes)
      std::printf("***error: block %d decoded to %d bytes, its header gives %d\n", blocks + 1,
                  decoded, TS_BLOCK_HEADER_SIZE + nbytes);
    std::size_t length = static_cast<std::size_t>(ts_block_length(nbytes));
    if (!out.write(outbuf.data(), length)) {
      failed = true;
      break;
    }
    ++blocks;
  }
  cz::tool_finished(blocks);
  // An empty input, for example, reaches this point with no block and no error, and is turned into
  // a failure with exit code 255.
  if (blocks == 0 && !failed) {
    cz::nothing_converted(out_name);
    failed = true;
  }
  // Closing can still report a write error, so its result counts towards the exit code.
  if (!out.close()) failed = true;
  ::close(in);
  return failed ? 255 : 0;
}
