// Explicit byte-order helpers.  Records that a file or wire format gives in a
// fixed byte order are converted field by field with these, never by
// overlaying a native structure.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace plosk {

static_assert(std::endian::native == std::endian::little, "this build runs little-endian");

constexpr uint16_t bswap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
constexpr uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint64_t bswap64(uint64_t v) { return __builtin_bswap64(v); }

inline uint16_t load_be16(const void* p) { uint16_t v; std::memcpy(&v, p, 2); return bswap16(v); }
inline uint32_t load_be32(const void* p) { uint32_t v; std::memcpy(&v, p, 4); return bswap32(v); }
inline uint64_t load_be64(const void* p) { uint64_t v; std::memcpy(&v, p, 8); return bswap64(v); }
inline uint16_t load_le16(const void* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t load_le32(const void* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t load_le64(const void* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

inline void store_be16(void* p, uint16_t v) { v = bswap16(v); std::memcpy(p, &v, 2); }
inline void store_be32(void* p, uint32_t v) { v = bswap32(v); std::memcpy(p, &v, 4); }
inline void store_be64(void* p, uint64_t v) { v = bswap64(v); std::memcpy(p, &v, 8); }
inline void store_le16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_le32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_le64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Reverses the bytes of each of `words` 16-bit (32-bit) words at `data`, in
// place: a block of another machine's words turned into this one's.
inline void swap16_words(void* data, std::size_t words) {
  auto* p = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i < words; ++i, p += 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    v = bswap16(v);
    std::memcpy(p, &v, 2);
  }
}
inline void swap32_words(void* data, std::size_t words) {
  auto* p = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i < words; ++i, p += 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    v = bswap32(v);
    std::memcpy(p, &v, 4);
  }
}

}  // namespace plosk
