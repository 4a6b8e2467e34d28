// The ring's fields are read in place: the writer may change them while
// they are read, so each is loaded once, the ages with acquire ordering.
#include "ring.h"

#include <cstring>

#include "tsspy_ring.h"

namespace peek {

namespace {

// Prints a snapshot of a ring that another process may be writing, checking offsets against the
// segment size before it reads there. print_ring loads the header through field, lists the ages
// through age_at, then finds the newest buffer and dumps its first words. What can be shown is
// printed before fail reports a header that does not fit.
constexpr int kDumpWords = 64;

// Each call is a separate load, so values from several calls may belong to different moments of
// the writer.
int32_t field(const unsigned char* segment, size_t offset) {
  return __atomic_load_n(reinterpret_cast<const int32_t*>(segment + offset), __ATOMIC_RELAXED);
}

// Acquire ordering keeps the reads that follow, such as the buffer's words, from moving ahead of
// the age.
uint64_t age_at(const unsigned char* segment, size_t offset) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(segment + offset), __ATOMIC_ACQUIRE);
}

int fail(FILE* out, FILE* err, const char* format, auto... values) {
  std::fflush(out);
  std::fprintf(err, "peek: ");
  std::fprintf(err, format, values...);
  return 1;
}

}  // namespace

int print_ring(const unsigned char* segment, size_t size, uintptr_t address, FILE* out, FILE* err) {
  std::fprintf(out, "Shared buffer area located at 0x%lx\n", static_cast<unsigned long>(address));
  if (size < TSSPY_HEADER_SIZE)
    return fail(out, err, "the segment of %zu bytes is shorter than the %d-byte ring header\n", size,
                TSSPY_HEADER_SIZE);

  const int32_t offset = field(segment, offsetof(tsspy_area_header, buffers_offset));
  const int32_t number = field(segment, offsetof(tsspy_area_header, number_of_buffers));
  const int32_t length = field(segment, offsetof(tsspy_area_header, buffer_length));
  const int32_t next = field(segment, offsetof(tsspy_area_header, next_index));
  const int32_t max = field(segment, offsetof(tsspy_area_header, max));
  const uint64_t current = age_at(segment, offsetof(tsspy_area_header, current_age));
  std::fprintf(out, "current control information\n");
  std::fprintf(out, "offset=%d number=%d length=%d next=%d max=%d age=%lld\n", offset, number, length, next, max,
               static_cast<long long>(current));

  // The ages that lie inside the segment.
  const size_t room = (size - TSSPY_HEADER_SIZE) / 8;
  // A header with 16 buffers in a segment with room for 10 ages lists 10, then fails below.
  const size_t shown = number <= 0 ? 0 : static_cast<size_t>(number) < room ? static_cast<size_t>(number) : room;
  for (size_t i = 0; i < shown; ++i)
    std::fprintf(out, " %lld", static_cast<long long>(age_at(segment, TSSPY_AGE_OFFSET(i))));
  std::fprintf(out, "\n");
  if (number <= 0) return fail(out, err, "the header gives %d buffers: the ring has none\n", number);
  if (shown < static_cast<size_t>(number))
    return fail(out, err, "the segment of %zu bytes holds the ages of %zu buffers, the header gives %d\n", size, shown,
                number);

  // The most recently completed buffer, the one before the next index.
  const uint32_t index = (static_cast<uint32_t>(next) - 1u) & (static_cast<uint32_t>(number) - 1u);
  // The mask keeps index at most number - 1, so this age lies among those just checked. It wraps
  // properly for a power of two: with 8 buffers, next 0 gives 7 and next 3 gives 2.
  const uint64_t age = age_at(segment, TSSPY_AGE_OFFSET(index));
  if (age == 0) return 0;
  // Computed in 64 bits, because length times index can exceed 32 bits.
  const long long start = static_cast<long long>(offset) + static_cast<long long>(length) * index;
  std::fprintf(out, "buffer %u, age %lld, address 0x%lx\n", index, static_cast<long long>(age),
               static_cast<unsigned long>(address + static_cast<uintptr_t>(start)));
  if (start < 0 || static_cast<unsigned long long>(start) >= size)
    return fail(out, err, "buffer %u at byte %lld lies outside the segment of %zu bytes\n", index, start, size);
  // Counts whole words: 101 bytes left give 50. The check above ensures start is below size, so
  // the subtraction cannot wrap.
  const size_t left = (size - static_cast<size_t>(start)) / 2;
  const int words = left < kDumpWords ? static_cast<int>(left) : kDumpWords;
  for (int w = 0; w < words; ++w) {
    // Copied with memcpy because start may be odd.
    int16_t word;
    std::memcpy(&word, segment + start + 2 * w, sizeof word);
    // Sign extension shows a negative word with eight digits: -2 prints as 0xfffffffe.
    std::fprintf(out, " 0x%x", static_cast<unsigned>(static_cast<int32_t>(word)));
  }
  std::fprintf(out, "\n");
  if (words < kDumpWords)
    return fail(out, err, "buffer %u leaves the segment after %d of its first %d words\n", index, words, kDumpWords);
  return 0;
}

}  // namespace peek
