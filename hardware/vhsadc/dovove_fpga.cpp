// FPGA memory, the CPLD bytes and the FPGA configuration (full build).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "dovove.h"
#include "dovove_internal.h"

namespace dovove {

namespace {

constexpr uint32_t kChunk = 0x3FF0000;  // bytes of one memory request at most

// The requests of a memory transfer, one chunk each; the data travel in
// the output buffer both ways.
int memory_transfer(HANDLE handle, uint32_t code, const char* name, uint32_t offset, uint32_t length,
                    uint8_t* buffer) {
  int64_t total = 0;
  uint32_t remaining = length;
  while (remaining > 0) {
    const uint32_t chunk = std::min(remaining, kChunk);
    const uint32_t in[2] = {offset, remaining};
    uint32_t got = 0;
    if (!detail::control(handle, code, name, in, sizeof in, buffer, chunk, &got)) return -1;
    total += got;
    offset += chunk;
    buffer += chunk & ~3u;
    remaining -= chunk;
  }
  return static_cast<int>(total);
}

constexpr uint8_t kBitstreamMark[13] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};

// Sends a bitstream request's buffer (its length word first) to a claimed
// board and returns the board to idle: the driver's status, or -1.
int send_bitstream(HANDLE handle, board_node* node, std::vector<uint8_t>& buffer) {
  uint8_t status[4] = {};
  int result = -1;
  if (detail::control(handle, vhsadac::IOCTL_SET_FPGA_BITSTREAM, "IOCTL_SET_FPGA_BITSTREAM", buffer.data(),
                      static_cast<uint32_t>(buffer.size()), status, sizeof status)) {
    result = static_cast<int>(status[0] | status[1] << 8 | status[2] << 16 | static_cast<uint32_t>(status[3]) << 24);
  } else {
    setBoardError(node, kErrorIoctl);
  }
  setBoardState(node, kStateIdle);
  return result;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

namespace detail {

int bitstreamPart(std::span<const uint8_t> file, std::string& part) {
  part.clear();
  if (file.size() < sizeof kBitstreamMark || std::memcmp(file.data(), kBitstreamMark, sizeof kBitstreamMark) != 0)
    return 8;
  size_t at = sizeof kBitstreamMark;
  for (int field = 0; field < 4; ++field) {
    // A key byte and a 16-bit big-endian length, of which the low byte counts.
    if (file.size() - at < 3) return 8;
    const uint8_t key = file[at];
    const size_t length = file[at + 2];
    if (length == 0) break;
    at += 3;
    if (file.size() - at < length) return 8;
    if (key == 'b') {
      const auto* value = reinterpret_cast<const char*>(file.data() + at);
      part.append(value, strnlen(value, length));
    }
    at += length;
  }
  return 0;
}

}  // namespace detail

int Vhsadac16_ReadFpgaMem(HANDLE handle, uint32_t offset, uint32_t length, void* buffer) {
  return memory_transfer(handle, vhsadac::IOCTL_READ_FPGA_MEM, "IOCTL_READ_FPGA_MEM", offset, length,
                         static_cast<uint8_t*>(buffer));
}

int Vhsadac16_WriteFpgaMem(HANDLE handle, uint32_t offset, uint32_t length, const void* buffer) {
  // The driver takes the data from the output buffer and does not change it.
  return memory_transfer(handle, vhsadac::IOCTL_WRITE_FPGA_MEM, "IOCTL_WRITE_FPGA_MEM", offset, length,
                         static_cast<uint8_t*>(const_cast<void*>(buffer)));
}

int Vhsadac16_GetCpldRegs(HANDLE handle, uint8_t bytes[6]) {
  board_node* node = findBoard(handle);
  if (node == nullptr) return -3;
  if (!detail::claim(node, kStateCpldRead)) return -2;
  uint8_t id[6] = {};
  int result = 0;
  if (!detail::control(handle, vhsadac::IOCTL_GET_BOARD_ID, "IOCTL_GET_BOARD_ID", nullptr, 0, id, sizeof id)) {
    setBoardError(node, kErrorIoctl);
    result = -1;
  } else {
    const uint8_t order[6] = {0, 1, 2, 4, 3, 5};
    for (int i = 0; i < 6; ++i) bytes[i] = id[order[i]];
  }
  setBoardState(node, kStateIdle);
  return result;
}

int Vhsadac16_FpgaLoad(HANDLE handle, const char* path) {
  std::unique_ptr<std::FILE, FileCloser> file(path ? std::fopen(path, "rb") : nullptr);
  if (!file) {
    detail::report("Error, File not found!\n");
    return 1;
  }
  // The request's buffer: the file's size as a 32-bit word, then the file.
  std::vector<uint8_t> buffer(4);
  std::vector<uint8_t> chunk(65536);
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0)
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  if (std::ferror(file.get())) {
    detail::report("Error, File not found!\n");
    return 1;
  }
  const size_t size = buffer.size() - 4;
  if (size > UINT32_MAX - 4) return 8;
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(size >> (8 * i));

  std::string part;
  if (detail::bitstreamPart(std::span<const uint8_t>(buffer).subspan(4), part) != 0) return 8;
  uint8_t cpld[6] = {};
  if (Vhsadac16_GetCpldRegs(handle, cpld) != 0) return 6;
  const char* text = fpgaPartText(cpld[5]);
  if (text == nullptr) return 4;
  if (part.find(text) == std::string::npos) return 7;

  board_node* node = findBoard(handle);
  if (node == nullptr) return 3;
  if (!detail::claim(node, kStateFpgaLoad)) return 2;
  return send_bitstream(handle, node, buffer);
}

int Vhsadac16_FpgaReset(HANDLE handle, const uint8_t* bytes, int length) {
  if (length < 0 || (length > 0 && bytes == nullptr)) return -1;
  board_node* node = findBoard(handle);
  if (node == nullptr) return -3;
  if (!detail::claim(node, kStateFpgaLoad)) return -2;
  std::vector<uint8_t> buffer(static_cast<size_t>(length) + 4);
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i));
  if (length > 0) std::memcpy(buffer.data() + 4, bytes, static_cast<size_t>(length));
  return send_bitstream(handle, node, buffer);
}

}  // namespace dovove
