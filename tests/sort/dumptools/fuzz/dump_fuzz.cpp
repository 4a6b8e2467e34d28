// Fuzz entry point of the dump tools' reading of a segment image: shorter
// inputs are the data of the event buffer and of an output buffer that a
// well-formed table names; inputs of a whole table or more replace the
// table, the rest being the buffers' data.  Every listing runs on it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "shmdump.h"

namespace {

constexpr uint32_t buffer_address(int n) {
  return SORT_CONTROL_ADDRESS + SORT_BUFFERS_START + static_cast<uint32_t>(n) * SORT_BUFFER_SIZE;
}

sort_cntl_struct well_formed() {
  sort_cntl_struct t{};
  t.version = SORT_VERSION;
  t.buffers_start = SORT_BUFFERS_START;
  t.event_buffer_ready[16] = buffer_address(16);
  t.event_data_length[16] = 0;
  t.output_buffer_ready[0][4] = buffer_address(32);
  t.event[0].eventstart = buffer_address(16) + 24;
  t.event[0].eventptr = buffer_address(16) + 24 + 300;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zqdump::Names names = [] {
    zqdump::Names n;
    for (const char* line : {"word 5 Energy", "group 3 0 Si[0]", "group 3 1 Si[1]", "extgroup 12 0 Ex[0]"})
      n.add_line(line);
    return n;
  }();
  // One image for every input: only the table and the two buffers change.
  static std::vector<uint8_t> image(SORT_CONTROL_SIZE, 0);
  sort_cntl_struct t = well_formed();
  size_t used = 0;
  if (size >= sizeof t) {
    std::memcpy(&t, data, sizeof t);
    used = sizeof t;
  }
  std::memcpy(image.data(), &t, sizeof t);
  // The data, then the end of a listing (an event of length 0), so that
  // what follows the input is not listed word by word.
  const size_t bytes = std::min<size_t>(size - used, 65536 - 4);
  const uint16_t end[2] = {0xFFFF, 0};
  for (int n : {16, 32}) {
    uint8_t* at = image.data() + (buffer_address(n) - SORT_CONTROL_ADDRESS) + 24;
    std::memset(at, 0, 65536);
    std::memcpy(at, data + used, bytes);
    std::memcpy(at + bytes, end, sizeof end);
  }
  if (used == 0) {
    t.event_data_length[16] = static_cast<int32_t>(bytes + sizeof end);
    std::memcpy(image.data(), &t, sizeof t);
  }
  zqdump::SegmentSource segment;
  segment.use_view(image.data());
  const sort_cntl_struct table = segment.table();
  FILE* out = plosk::fuzz::sink();
  zqdump::print_table(table, out);
  zqdump::print_event_hex(segment, table, out);
  for (int stream = 0; stream <= 4; ++stream) zqdump::decode_buffer(segment, table, stream, names, out);
  return 0;
}
