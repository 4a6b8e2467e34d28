// Names and directory look-ups of the memory spectrum store.
#include "vastreldir.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "trelm.h"

extern "C" {

// Orders entries by at most kNameSize name bytes; NameOnlycompare must keep the same order, or a
// search of a block sorted with this one misses entries.
int NameLengthcompare(const void* a, const void* b) {
  return strncmp(static_cast<const NameLengthEntry*>(a)->name,
                 static_cast<const NameLengthEntry*>(b)->name, plosk::vastrel::kNameSize);
}

// bsearch passes the key first, so the first argument is a bare string and only the second an
// entry.
int NameOnlycompare(const void* name, const void* entry) {
  return strncmp(static_cast<const char*>(name), static_cast<const NameLengthEntry*>(entry)->name,
                 plosk::vastrel::kNameSize);
}

}  // extern "C"

namespace plosk::vastrel {

// Escaping '%' as well as '/' keeps names distinct: with port 0, "a/b" gives "/a%2Fb.0" but
// "a%2Fb" gives "/a%252Fb.0". An empty result means refused.
std::string object_name(std::string_view spectrum, int port) {
  if (spectrum.empty() || spectrum.size() > kMaxSpectrumName) return {};
  std::string out = "/";
  for (char c : spectrum) {
    if (c == '/')
      out += "%2F";
    else if (c == '%')
      out += "%25";
    else if (c == '\0')
      return {};
    else
      out += c;
  }
  out += '.';
  out += std::to_string(port);
  return out;
}

std::string block_index_name(int port) { return std::string(kBlockIndexName) + "." + std::to_string(port); }

std::string block_array_name(int block, int port) {
  return std::string(kBlockArrayName) + std::to_string(block) + "." + std::to_string(port);
}

// The binary search spans all kEntriesPerBlock slots, so unused ones must sort correctly too.
const NameLengthEntry* find_in_block(const NameLengthEntry* block, const char* name) {
  return static_cast<const NameLengthEntry*>(
      bsearch(name, block, kEntriesPerBlock, sizeof(NameLengthEntry), NameOnlycompare));
}

std::optional<int32_t> lookup_length(std::string_view name, int port) {
  if (name.empty() || name.size() >= kNameSize) return std::nullopt;
  const std::string key(name);
  auto index = trelm::find(block_index_name(port), NetVarType::Int, 1);
  if (!index) return std::nullopt;
  // This is the last block's number, not a count: 0 still searches block 0, a negative value none.
  const int32_t last = std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(index->data))
                           .load(std::memory_order_acquire);
  for (int b = 0; b <= last && b < kServerBlocks; ++b) {
    auto view = trelm::find(block_array_name(b, port), NetVarType::Block, kBlockBytes);
    if (!view) continue;
    NameLengthEntry copy[kEntriesPerBlock];
    memcpy(copy, view->data, sizeof copy);
    // Terminators are forced in the private copy, leaving the shared block unchanged.
    for (auto& e : copy) e.name[kNameSize - 1] = '\0';
    // A match whose length is zero or less doesn't count, and later blocks are still tried.
    if (const NameLengthEntry* e = find_in_block(copy, key.c_str()); e && e->length > 0) return e->length;
  }
  return std::nullopt;
}

}  // namespace plosk::vastrel
