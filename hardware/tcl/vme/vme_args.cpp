// The options of the VME cycle commands.
#include "vme_args.h"

#include <cerrno>
#include <cstdlib>

namespace vme_args {

namespace {

// Text after the number is ignored, so "12abc" gives 12, and a negative number wraps to 32 bits:
// "-1" gives 0xFFFFFFFF.
bool scan(const char* word, int base, uint32_t& value) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(word, &end, base);
  if (end == word) return false;
  // Out of range the conversion saturates, as the scan does.
  value = static_cast<uint32_t>(static_cast<unsigned long long>(v));
  return true;
}

}  // namespace

bool scan_i(const char* word, uint32_t& value) { return scan(word, 0, value); }

bool parse(Cycle cycle, int argc, const char* const argv[], Args& args) {
  const bool block = cycle == Cycle::block_read || cycle == Cycle::block_write;
  const bool write = cycle == Cycle::write || cycle == Cycle::block_write;
  args = Args{};
  args.modifier = block ? 0x0B : 0x09;
  uint32_t bits = 32;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] != '-') continue;
    if (i + 1 >= argc) return false;
    // Stepping over the value here keeps one such as "-1" from being taken for an option of its
    // own.
    const char* value = argv[++i];
    switch (word[1]) {
      case 'a': scan_i(value, args.address); break;
      case 'm': scan_i(value, args.modifier); break;
      case 'w': scan(value, 10, bits); break;
      case 'd':
        if (write) {
          scan_i(value, args.data);
          // Set even when the word holds no number, so a lone "-d x" passes the check below with
          // data 0.
          args.has_data = true;
        }
        break;
      case 'l':
        if (block) scan_i(value, args.length);
        break;
      default: break;  // not an option of this command: its value goes with it
    }
  }
  // The division truncates before the check: 16 gives 2 and 39 gives 4, while 7 gives 0 and is
  // refused.
  const int32_t width = static_cast<int32_t>(bits) / 8;
  if (width != 1 && width != 2 && width != 4) return false;
  args.width = width;
  // The length is unsigned, so "-1" arrives as 0xFFFFFFFF and fails the upper bound.
  if (block && (args.length < 1 || args.length > kMaxLength)) return false;
  if (write && !args.has_data) return false;
  return true;
}

}  // namespace vme_args
