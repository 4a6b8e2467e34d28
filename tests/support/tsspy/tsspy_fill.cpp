// tsspy_fill: makes the TSspy ring (System V segment 0x1ae7d, tsspy_ring.h)
// with a chosen header, ages and buffer contents, and can act as its writer:
// the stand-in for the acquisition's writer, which lies outside the system.
//
//   tsspy_fill [--size BYTES] [--offset O] [--number N] [--length L]
//              [--next I] [--max M] [--age A] [--ages a,b,...]
//              [--words I:w,w,...]... [--garbage SEED] [--write K]
//   tsspy_fill --remove
//
// A segment left by an earlier run is removed first.  Defaults: 4 buffers
// of 1024 bytes from the first multiple of 64 after the ages, a segment
// just large enough, every other field 0.  --garbage fills the whole
// segment with pseudo-random bytes first; the fields given explicitly are
// stored over them.  --ages sets the ages of buffers 0, 1, ...; --words puts
// 16-bit words (hexadecimal) at the start of buffer I.  --write K then
// writes K buffers as the writer does, from the next index on: word 0 of
// each is its age's low 16 bits, word j (j >= 1) is j; then its age (the
// current age + 1) is stored, then the next index and the current age move
// on.  The segment stays when the program ends.  Exit status 0, 2 on a
// usage or system error.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tsspy_ring.h"

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "tsspy_fill: %s\nusage: tsspy_fill [--size BYTES] [--offset O] [--number N] [--length L] [--next I] "
               "[--max M] [--age A] [--ages a,b,...] [--words I:w,w,...]... [--garbage SEED] [--write K]\n"
               "       tsspy_fill --remove\n",
               why);
  std::exit(2);
}

// A number in C notation; one above 2^63 - 1 (an age) keeps its 64 bits.
long long number_of(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long long v = text[0] == '-' ? std::strtoll(text.c_str(), &end, 0)
                                      : static_cast<long long>(std::strtoull(text.c_str(), &end, 0));
  if (errno != 0 || end == text.c_str() || *end != '\0') usage(("not a number: " + text).c_str());
  return v;
}

std::vector<long long> list_of(const std::string& text, int base) {
  std::vector<long long> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    errno = 0;
    const long long v = item[0] == '-' ? std::strtoll(item.c_str(), &end, base)
                                        : static_cast<long long>(std::strtoull(item.c_str(), &end, base));
    if (item.empty() || errno != 0 || *end != '\0') usage(("not a list of numbers: " + text).c_str());
    out.push_back(v);
    at = comma + 1;
  }
  return out;
}

void remove_ring() {
  const int id = shmget(TSSPY_KEY, 0, 0);
  if (id >= 0 && shmctl(id, IPC_RMID, nullptr) != 0) {
    std::perror("tsspy_fill: shmctl");
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<long long> size, offset, number, length, next, max, age, garbage;
  std::vector<long long> ages;
  std::vector<std::pair<long long, std::vector<long long>>> words;
  long long writes = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--remove") {
      if (argc != 2) usage("--remove stands alone");
      remove_ring();
      return 0;
    }
    if (i + 1 >= argc) usage(("no value for " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--size") size = number_of(v);
    else if (a == "--offset") offset = number_of(v);
    else if (a == "--number") number = number_of(v);
    else if (a == "--length") length = number_of(v);
    else if (a == "--next") next = number_of(v);
    else if (a == "--max") max = number_of(v);
    else if (a == "--age") age = number_of(v);
    else if (a == "--garbage") garbage = number_of(v);
    else if (a == "--write") writes = number_of(v);
    else if (a == "--ages") ages = list_of(v, 0);
    else if (a == "--words") {
      const size_t colon = v.find(':');
      if (colon == std::string::npos) usage("--words I:w,w,...");
      words.emplace_back(number_of(v.substr(0, colon)), list_of(v.substr(colon + 1), 16));
    } else {
      usage(("unknown option " + a).c_str());
    }
  }

  // The layout the ring is made with (what the header says may differ).
  const long long n = number.value_or(4);
  const long long len = length.value_or(1024);
  const long long first = offset.value_or((static_cast<long long>(TSSPY_AGE_OFFSET(n > 0 ? n : 0)) + 63) / 64 * 64);
  const long long bytes = size.value_or(first + (n > 0 ? n : 0) * len);
  if (bytes < 1 || bytes > (1LL << 30)) usage("segment size out of range");

  remove_ring();
  const int id = shmget(TSSPY_KEY, static_cast<size_t>(bytes), IPC_CREAT | IPC_EXCL | 0644);
  if (id < 0) {
    std::perror("tsspy_fill: shmget");
    return 2;
  }
  auto* seg = static_cast<unsigned char*>(shmat(id, nullptr, 0));
  if (seg == reinterpret_cast<unsigned char*>(-1)) {
    std::perror("tsspy_fill: shmat");
    return 2;
  }
  const size_t total = static_cast<size_t>(bytes);
  auto put = [&](size_t at, const void* v, size_t width) {
    if (at + width <= total) std::memcpy(seg + at, v, width);
  };
  auto put32 = [&](size_t at, long long v) {
    const int32_t x = static_cast<int32_t>(v);
    put(at, &x, 4);
  };
  auto put64 = [&](size_t at, long long v) {
    const uint64_t x = static_cast<uint64_t>(v);
    put(at, &x, 8);
  };

  if (garbage) {
    uint64_t s = static_cast<uint64_t>(*garbage) * 0x9e3779b97f4a7c15ull + 1;
    for (size_t i = 0; i < total; ++i) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      seg[i] = static_cast<unsigned char>(s);
    }
  }
  if (!garbage || offset) put32(offsetof(tsspy_area_header, buffers_offset), first);
  if (!garbage || number) put32(offsetof(tsspy_area_header, number_of_buffers), n);
  if (!garbage || length) put32(offsetof(tsspy_area_header, buffer_length), len);
  if (!garbage || next) put32(offsetof(tsspy_area_header, next_index), next.value_or(0));
  if (!garbage || max) put32(offsetof(tsspy_area_header, max), max.value_or(0));
  if (!garbage || age) put64(offsetof(tsspy_area_header, current_age), age.value_or(0));
  for (size_t i = 0; i < ages.size(); ++i) put64(TSSPY_AGE_OFFSET(i), ages[i]);
  for (const auto& [buffer, list] : words) {
    for (size_t w = 0; w < list.size(); ++w) {
      const uint16_t x = static_cast<uint16_t>(list[w]);
      put(static_cast<size_t>(first + buffer * len) + 2 * w, &x, 2);
    }
  }

  // The writer: contents first, then the buffer's age, then the header.
  if (writes > 0 && (n <= 0 || (n & (n - 1)) != 0 || total < TSSPY_HEADER_SIZE))
    usage("--write needs a header and a power-of-2 number of buffers");
  int32_t index = static_cast<int32_t>(next.value_or(0)) & static_cast<int32_t>(n - 1);
  uint64_t current = static_cast<uint64_t>(age.value_or(0));
  for (long long k = 0; k < writes; ++k) {
    const uint64_t stamp = current + 1;
    const size_t start = static_cast<size_t>(first + index * len);
    for (long long w = 0; 2 * w + 2 <= len; ++w) {
      const uint16_t x = static_cast<uint16_t>(w == 0 ? stamp : static_cast<uint64_t>(w));
      put(start + 2 * static_cast<size_t>(w), &x, 2);
    }
    if (TSSPY_AGE_OFFSET(index) + 8 <= total)
      __atomic_store_n(reinterpret_cast<uint64_t*>(seg + TSSPY_AGE_OFFSET(index)), stamp, __ATOMIC_RELEASE);
    index = (index + 1) & static_cast<int32_t>(n - 1);
    current = stamp;
    put32(offsetof(tsspy_area_header, next_index), index);
    __atomic_store_n(reinterpret_cast<uint64_t*>(seg + offsetof(tsspy_area_header, current_age)), current,
                     __ATOMIC_RELEASE);
  }
  shmdt(seg);
  return 0;
}
